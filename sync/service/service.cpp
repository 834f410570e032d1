/*
 * Runs the sync service of one device: it loads the keys and the store from the data folder, opens
 * the listener when the device needs one, and keeps one round thread for each share it does not
 * own. Incoming connections go from the accept loop to detached threads that are counted in
 * Exchanges, while an offers thread retries what failed to start. Loops sleep on the kick and
 * leave when stopping_ is set, and shutdown stops and collects them in a fixed order. The store
 * and the notes are guarded by mu_, the thread table by threads_mu_.
 */
#include "sync/service/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "base/time.h"
#include "sync/blocks/paths.h"
#include "sync/discover/discover.h"
#include "sync/groups/manager.h"
#include "sync/service/disc.h"
#include "sync/service/helpers.h"
#include "sync/service/notices.h"
#include "sync/service/profile.h"
#include "sync/service/sharing.h"

namespace kestrin_sync::service {

namespace base = kestrin::base;
namespace fs = std::filesystem;

namespace {

// Linux takes at most 15 characters for a thread name and refuses a longer one; the result is
// dropped, so keep new names within that length.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// A thread of the service that the system would not start.
IoError spawn_failed() {
  return IoError::custom(base::IoKind::Other,
                         "thread_start_failed: the system would not start a thread for the sync "
                         "service");
}

// Why the listener does not run when its thread could not be started.
constexpr std::string_view kNoListenerThread =
    "thread_start_failed: the system would not start a thread for the sync listener";

// Reads a key file of exactly `size` bytes. A missing file or one of another
// length asks for a new key (none); any other failure to read it is an error
// that stops the start, so a key that is only unreadable for now is never
// replaced by a new identity.
std::expected<std::optional<base::Bytes>, IoError> read_key_file(const fs::path& path,
                                                                 std::size_t size) {
  // The limit lies well above the 64 and 32 bytes asked for, so a file of a slightly wrong length
  // is still read and reaches the size test below.
  auto bytes = base::read_file(path, 4096);
  if (!bytes) {
    if (bytes.error().kind == base::IoKind::NotFound) return std::optional<base::Bytes>{};
    // An oversized file is told apart by the text of the error alone, so this wording has to stay
    // in step with base::read_file. Otherwise such a file would stop the start instead of asking
    // for a new key.
    if (bytes.error().text == "file exceeds size limit") return std::optional<base::Bytes>{};
    return std::unexpected(bytes.error().context(path.string()));
  }
  if (bytes->size() != size) {
    std::fill(bytes->begin(), bytes->end(), 0);
    return std::optional<base::Bytes>{};
  }
  return std::optional<base::Bytes>(std::move(*bytes));
}

void wipe(base::Bytes& b) {
  // Writing through a volatile pointer keeps the compiler from dropping the zeroes as dead stores
  // to a buffer that is about to be freed.
  volatile std::uint8_t* p = b.data();
  for (std::size_t i = 0; i < b.size(); ++i) p[i] = 0;
}

}  // namespace

// ---- options, kick, env, operations ------------------------------------------------

Options Options::defaults() {
  Options o;
  o.port = port_from_text(std::getenv("KESTRIN_SYNC_PORT"));
  return o;
}

std::uint64_t Kick::value() {
  std::lock_guard lock(mu_);
  return count_;
}

void Kick::raise() {
  {
    std::lock_guard lock(mu_);
    ++count_;
  }
  cv_.notify_all();
}

void Kick::stop() {
  {
    std::lock_guard lock(mu_);
    // Nothing here takes the flag back, so a wait that begins after the stop returns at once too.
    stopped_ = true;
  }
  cv_.notify_all();
}

bool Kick::stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

// Sleeps until the count differs from `seen`, the stop comes or the limit passes; the caller is
// not told which. With `seen` at 4 and the count already raised to 5, it returns without sleeping,
// so a raise between value() and this call is not lost. The predicate also absorbs spurious
// wakeups.
void Kick::wait(std::uint64_t seen, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return stopped_ || count_ != seen; });
}

std::uint64_t Env::wall_secs() { return now(); }
std::int64_t Env::mono_ns() { return base::monotonic_ns(); }

IoError unsupported() { return IoError::custom(base::IoKind::Unsupported, "unsupported"); }

// The default operations hand each call straight back to the service. The constructor uses the
// Operations from Deps instead when one is given, which is why the loops go through ops_ and do
// not call their own methods directly.
Served Operations::serve_join(SyncService& s, net::Stream stream, const base::Bytes& body,
                              Strangers::Place place) {
  return s.serve_join(std::move(stream), body, std::move(place));
}
Served Operations::pairing_gate(SyncService& s, net::Stream stream, const base::Bytes& body,
                                Strangers::Place place) {
  return s.pairing_gate(std::move(stream), body, std::move(place));
}
Served Operations::serve_leave(SyncService& s, net::Channel& ch, const msg::Hello& h) {
  return s.serve_leave(ch, h);
}
Served Operations::serve_keep(SyncService& s, net::Channel& ch, const msg::Hello& h) {
  return s.serve_keep(ch, h);
}
Served Operations::serve_create(SyncService& s, net::Channel& ch, const msg::Hello& h) {
  return s.serve_create(ch, h);
}
Served Operations::serve_offers(SyncService& s, net::Channel& ch, const msg::Hello& h) {
  return s.serve_offers(ch, h);
}
Served Operations::serve_trusted_join(SyncService& s, net::Channel& ch, const msg::Hello& h) {
  return s.serve_trusted_join(ch, h);
}
Served Operations::serve_bench(SyncService& s, net::Channel& ch, const msg::Hello& h) {
  return s.serve_bench(ch, h);
}
Served Operations::serve_fetch_session(SyncService& s, net::Channel& ch, const msg::Hello& h) {
  return s.serve_fetch_session(ch, h);
}
Served Operations::owner_round(SyncService& s, net::Channel& ch, const msg::Hello& h) {
  return s.owner_round(ch, h);
}
void Operations::learn_presence(SyncService& s, const net::PublicKey& key, std::uint32_t v,
                                const std::optional<std::string>& presence) {
  s.learn_presence(key, v, presence);
}
std::optional<std::string> Operations::end_reason(SyncService& s, const std::string& share,
                                                  const net::PublicKey& key) {
  return s.end_reason(share, key);
}
std::optional<std::string> Operations::held_reason(SyncService& s, const std::string& share) {
  return s.held_reason(share);
}
std::expected<RoundCounts, IoError> Operations::member_round(SyncService& s, const Share& share,
                                                             const Peer& owner) {
  return s.member_round(share, owner);
}
void Operations::refresh_offers(SyncService& s) { s.refresh_offers(); }

// ---- construction and lifecycle -----------------------------------------------------

namespace {

// The exchange count the current thread is counted in, if any: a stop that
// comes from inside an exchange does not wait for that exchange.
thread_local const void* t_exchange = nullptr;
// How long a stop waits for the exchanges that still run.
constexpr auto kExchangeWait = std::chrono::seconds(5);

}  // namespace

// Counts the work on detached threads, which nothing can join. Each thread holds it by its own
// shared_ptr, so the mutex and the condition variable are still there when the thread leaves after
// the service is gone. Every successful enter() needs exactly one leave(), which run() makes
// itself.
struct SyncService::Exchanges {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
  bool closed = false;

  // One more, unless the service has stopped.
  bool enter() {
    // The test and the increment share one lock with close(), so an exchange is either counted
    // before the close, and waited for, or refused.
    std::lock_guard lock(mu);
    if (closed) return false;
    ++running;
    return true;
  }
  void leave() {
    {
      std::lock_guard lock(mu);
      --running;
    }
    cv.notify_all();
  }
  // Runs the work of an entered exchange and leaves it; what the work holds
  // is dropped before.
  void run(std::function<void()>& fn) {
    // The mark stays set while `fn` runs and while its captures are destroyed. Should that release
    // the last reference to the service, its destructor runs shutdown on this thread, and wait()
    // has to know that one of the running exchanges is its own.
    const void* outer = std::exchange(t_exchange, this);
    fn();
    fn = nullptr;
    t_exchange = outer;
    leave();
  }
  void close() {
    std::lock_guard lock(mu);
    closed = true;
  }
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    // A caller inside an exchange cannot wait for itself. With three running and one of them its
    // own, the wait ends when the count is down to one; a caller from outside waits for zero.
    // After the limit it gives up and leaves the rest running.
    const std::size_t own = t_exchange == this ? 1 : 0;
    cv.wait_for(lock, limit, [&] { return running <= own; });
  }
};

// Runs `fn` on a detached thread that shutdown waits for. The thread holds a shared_ptr to the
// service, so `fn` itself may use a raw pointer. The service must already be owned by a
// shared_ptr, or shared_from_this throws; the constructor and the destructor therefore cannot use
// this.
std::expected<void, IoError> SyncService::spawn_detached(std::function<void()> fn) {
  auto count = exchanges_;
  // Entered before the thread exists, so a shutdown cannot slip in between and miss it. A thread
  // that fails to start gives its place back in the catch below.
  if (!count->enter())
    return std::unexpected(IoError::custom(base::IoKind::Other, "the service has stopped"));
  try {
    std::thread([self = shared_from_this(), count, fn = std::move(fn)]() mutable {
      count->run(fn);
    }).detach();
  } catch (const std::system_error&) {
    count->leave();
    return std::unexpected(spawn_failed());
  }
  return {};
}

// A requested version above kVersion is cut down to it. Discovery given in Deps is used even for a
// local-only service; without it, a local-only service keeps an empty starter_ and others get
// mDNS.
SyncService::SyncService(Private, fs::path data_dir, std::string name, Options options, Deps deps)
    : data_dir_(data_dir.string()),
      name_(std::move(name)),
      folders_root_(std::move(options.folders_root)),
      nas_root_(std::move(options.nas_root)),
      version_(std::min(options.version, kVersion)),
      port_(options.port),
      local_only_(options.local_only),
      placeholder_layer_(options.placeholder_layer),
      env_(deps.env ? std::move(deps.env) : std::make_shared<Env>()),
      ops_(deps.ops ? std::move(deps.ops) : std::make_shared<Operations>()),
      disc_(std::make_unique<Disc>()),
      sharing_(std::make_unique<Sharing>()),
      notices_(std::make_unique<Notices>()),
      exchanges_(std::make_shared<Exchanges>()) {
  if (deps.discovery) {
    starter_ = std::move(deps.discovery);
  } else if (!local_only_) {
    starter_ = [](discover::Mdns::Callback cb) { return discover::Mdns::start(std::move(cb)); };
  }
}

std::expected<std::shared_ptr<SyncService>, IoError> SyncService::start(const fs::path& data_dir,
                                                                        std::string device_name) {
  return start_with(data_dir, std::move(device_name), Options::defaults());
}

std::expected<std::shared_ptr<SyncService>, IoError> SyncService::start_with(
    const fs::path& data_dir, std::string device_name, Options options, Deps deps) {
  // The data folder holds the device's private key and the peers' presence
  // keys: it is the user's alone.
  std::error_code ec;
  // An existing folder is not an error, so only `ec` is tested and not the returned bool. The
  // chmod after it applies to a folder that was already there as well.
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()).context(data_dir.string()));
  if (::chmod(data_dir.c_str(), 0700) != 0) {
    return std::unexpected(IoError::last().context(data_dir.string()));
  }
  // Before the identity is read: the folder is this service's alone, or the
  // start fails (WouldBlock) while another service uses it; a profile being
  // installed is waited for.
  auto in_use = use_data_dir(data_dir);
  if (!in_use) return std::unexpected(in_use.error());

  auto svc = std::make_shared<SyncService>(Private{}, data_dir, std::move(device_name),
                                           std::move(options), std::move(deps));
  // The claim on the folder now lives in the service. From here on an error return drops svc,
  // whose destructor runs shutdown and so ends the threads started up to that point.
  svc->in_use_ = std::move(*in_use);

  auto device = read_key_file(data_dir / "device.key", 64);
  if (!device) return std::unexpected(device.error());
  if (*device) {
    // device.key holds 64 bytes: the private key in bytes 0 to 31, then the public key in 32 to
    // 63. The branch that makes a new pair writes the same layout.
    std::copy_n((*device)->begin(), 32, svc->private_.data());
    std::copy_n((*device)->begin() + 32, 32, svc->public_.begin());
    wipe(**device);
  } else {
    auto pair = net::generate_keypair();
    if (!pair) return std::unexpected(pair.error());
    base::Bytes both(64);
    std::copy_n(pair->private_key.data(), 32, both.begin());
    std::copy_n(pair->public_key.begin(), 32, both.begin() + 32);
    // The pair is stored before the service takes it on. A failed write stops the start, so the
    // device does not run under an identity that the next start would not find.
    auto w = write_private(data_dir / "device.key", both);
    wipe(both);
    if (!w) return std::unexpected(w.error().context("write device.key"));
    svc->private_ = pair->private_key;
    svc->public_ = pair->public_key;
  }

  auto presence = read_key_file(data_dir / "presence.key", 32);
  if (!presence) return std::unexpected(presence.error());
  if (*presence) {
    std::copy_n((*presence)->begin(), 32, svc->presence_key_.data());
    wipe(**presence);
  } else {
    auto fresh = random(32);
    if (!fresh) return std::unexpected(fresh.error());
    auto w = write_private(data_dir / "presence.key", *fresh);
    // Copied before the result of the write is looked at, so that the buffer can be wiped on both
    // outcomes.
    std::copy_n(fresh->begin(), 32, svc->presence_key_.data());
    wipe(*fresh);
    if (!w) return std::unexpected(w.error().context("write presence.key"));
  }

  auto loaded = load_store(data_dir, svc->env_->wall_secs());
  svc->store_ = std::move(loaded.store);
  // Remembered for save_locked, which must move the damaged file aside before it writes a new one.
  svc->store_damaged_ = loaded.outcome == LoadOutcome::Damaged;
  svc->load_invites();

  // Copies are taken under the lock because the steps below, such as start_listener, lock mu_
  // themselves.
  std::vector<Share> shares;
  bool any_trusted = false;
  {
    std::lock_guard lock(svc->mu_);
    shares = svc->store_.shares;
    any_trusted = std::any_of(svc->store_.peers.begin(), svc->store_.peers.end(),
                              [](const Peer& p) { return p.trusted; });
  }
  // One of these is enough to need the listener: a folders root, an owned share, an on-demand
  // share or a trusted peer. Without any of them no port is opened at the start.
  const bool needs_listener =
      svc->folders_root_.has_value() ||
      std::any_of(shares.begin(), shares.end(), [](const Share& s) { return s.owner; }) ||
      std::any_of(shares.begin(), shares.end(), [](const Share& s) { return s.on_demand; }) ||
      any_trusted;
  if (needs_listener) svc->ensure_listener();
  svc->discovery_start();

  {
    std::lock_guard lock(svc->threads_mu_);
    try {
      // The thread gets a raw pointer because a shared_ptr held by the loop would keep the service
      // from ever being released. Shutdown joins the thread instead.
      SyncService* raw = svc.get();
      svc->offers_ = std::thread([raw] { raw->offers_loop(); });
    } catch (const std::system_error&) {
      return std::unexpected(spawn_failed());
    }
  }
  for (const auto& s : shares) {
    if (s.owner) continue;
    if (auto r = svc->spawn_member(s.id); !r) return std::unexpected(r.error());
  }
  // Landing files left by a process that ended while it landed them. A
  // thread that cannot be started leaves them to the rounds.
  if (!shares.empty()) {
    SyncService* raw = svc.get();
    (void)svc->spawn_detached([raw, shares] { raw->take_up_left_landings(shares); });
  }
  return svc;
}

SyncService::~SyncService() { shutdown(); }

// Runs once; a later call, such as the destructor's after an explicit shutdown, returns at the
// flag. The flag is set under threads_mu_, where spawn_member and start_listener test it too, so
// no thread is added to the table after it has been emptied.
void SyncService::shutdown() {
  std::map<std::string, std::thread> members;
  std::thread offers;
  std::thread accept;
  {
    std::lock_guard lock(threads_mu_);
    if (shut_) return;
    shut_ = true;
    stopping_ = true;
    // The threads are moved out so that they can be joined without threads_mu_. A member loop
    // takes that lock as its last step, and joining it with the lock held would deadlock.
    members = std::move(members_);
    offers = std::move(offers_);
    accept = std::move(accept_);
  }
  // Wakes the loops that sleep on the kick. As stopping_ is already set, they leave at their next
  // test instead of sleeping out a wait of up to 30 seconds.
  kick_.stop();
  // No exchange starts from here on; those that run are waited for below.
  exchanges_->close();
  const auto self = std::this_thread::get_id();
  auto finish = [&](std::thread& t) {
    if (!t.joinable()) return;
    // A thread cannot join itself, so when shutdown runs on one of these threads, that one is
    // detached and ends on its own.
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  };
  discovery_stop();
  finish(offers);
  finish(accept);
  for (auto& [id, t] : members) finish(t);
  wait_bench_threads();
  exchanges_->wait(kExchangeWait);
  // Comes last, after the joins and the wait for the exchanges, so that it also takes in what
  // those threads did before they ended.
  flush_traffic();
}

std::string SyncService::device_id() const { return service::device_id(public_); }

fs::path SyncService::data_dir() const { return data_dir_; }

std::expected<fs::path, IoError> SyncService::share_dir(const std::string& share_id) const {
  return blocks::share_folder(fs::path(data_dir_) / "shares", share_id);
}

std::vector<net::SocketAddr> SyncService::my_addrs() const {
  if (local_only_) return {net::SocketAddr::v4({127, 0, 0, 1}, my_port())};
  return local_addrs(my_port());
}

// ---- the host's callback and the groups manager -------------------------------------

void SyncService::set_notifier(std::function<void(Event)> callback) {
  // Declared before the lock, so it is destroyed after the lock is released: whatever the old
  // callback's captures do as they go does not happen under notifier_mu_.
  std::function<void(Event)> old;
  std::lock_guard lock(notifier_mu_);
  old = std::exchange(notifier_, std::move(callback));
}

void SyncService::tell(Event event) {
  // The callback runs with the lock held, so set_notifier waits for a call in progress and the old
  // callback is not called once it has returned. A callback should not come back into tell or
  // set_notifier, which take the same lock.
  std::lock_guard lock(notifier_mu_);
  if (notifier_) notifier_(std::move(event));
}

std::shared_ptr<groups::manager::Manager> SyncService::groups() {
  std::call_once(groups_once_, [&] {
    groups_ = groups::manager::Manager::open((fs::path(data_dir_) / "groups").string());
  });
  return groups_;
}

// ---- state file and lookups ------------------------------------------------------

std::expected<void, IoError> SyncService::save_locked() {
  // A damaged file that could not be set aside at the start is never
  // written over: the save waits until it is out of the way.
  if (store_damaged_) {
    // The caller holds mu_, as note_peer does. The flag is cleared only once the file is out of
    // the way, so a failed attempt is repeated by the next save while the changes stay in memory.
    auto aside = set_aside(data_dir_, env_->wall_secs());
    if (!aside) return std::unexpected(aside.error());
    store_damaged_ = false;
  }
  return save_store(data_dir_, store_);
}

// Gives the same mutex for the same share id each time and makes it on the first call. The caller
// must keep the returned pointer for as long as it holds the lock.
std::shared_ptr<std::mutex> SyncService::folder_lock(const std::string& share_id) {
  std::lock_guard lock(locks_mu_);
  auto& slot = share_locks_[share_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Returns a copy that can be used without mu_; it does not follow later changes to the store.
std::expected<Share, IoError> SyncService::share_by_id(const std::string& share_id) {
  std::lock_guard lock(mu_);
  for (const auto& s : store_.shares) {
    if (s.id == share_id) return s;
  }
  return std::unexpected(IoError::custom(base::IoKind::NotFound, "no such shared folder"));
}

std::expected<std::pair<Share, Peer>, IoError> SyncService::share_and_peer(
    const std::string& share_id, const net::PublicKey& key) {
  std::lock_guard lock(mu_);
  const auto share = std::find_if(store_.shares.begin(), store_.shares.end(),
                                  [&](const Share& s) { return s.id == share_id; });
  if (share == store_.shares.end()) {
    return std::unexpected(IoError::custom(base::IoKind::NotFound, "share removed"));
  }
  const std::string id = service::device_id(key);
  const std::string text = hex(key);
  for (const auto& p : store_.peers) {
    // The id is derived from the key, but the full key has to match as well, and the share must
    // list the device. An unknown share gives NotFound, and a device that fails any of these tests
    // gives PermissionDenied.
    if (p.id != id || p.public_key != text) continue;
    if (std::find(share->peers.begin(), share->peers.end(), id) != share->peers.end()) {
      return std::pair{*share, p};
    }
  }
  return std::unexpected(
      IoError::custom(base::IoKind::PermissionDenied, "not a device of this share"));
}

void SyncService::note_peer(const std::string& device, std::uint32_t v,
                            const std::vector<net::SocketAddr>& addrs) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(store_.peers.begin(), store_.peers.end(),
                         [&](const Peer& p) { return p.id == device; });
  if (it == store_.peers.end()) return;
  // Saves only on a change, and an empty address list never clears known addresses. With 3 stored,
  // a call with 3 and the same addresses writes nothing, while a call with 4 and no addresses
  // stores the 4 and keeps the old addresses.
  if (it->v == v) {
    if (addrs.empty() || addrs == it->addrs) return;
    it->addrs = addrs;
  } else {
    it->v = v;
    if (!addrs.empty()) it->addrs = addrs;
  }
  (void)save_locked();
}

// Falls back on the owner addresses of a share that this peer owns: in a share that is not ours
// the first peer is the owner, the rule member_loop relies on too. It takes no lock, so the store
// passed in must not change meanwhile.
std::vector<net::SocketAddr> SyncService::peer_addrs(const Store& store, const Peer& peer) {
  if (!peer.addrs.empty()) return peer.addrs;
  for (const auto& s : store.shares) {
    if (!s.owner && !s.peers.empty() && s.peers.front() == peer.id) return s.owner_addrs;
  }
  return {};
}

// ---- listener and dispatch -------------------------------------------------------

void SyncService::ensure_listener() {
  // Set before the attempt, so that after a failure retry_listener knows to try again from the
  // offers loop.
  listener_wanted_ = true;
  bool started = false;
  {
    // Held over both the test and the start, so two callers cannot both try to bind the port. It
    // is released before the parts are told and discovery starts.
    std::lock_guard attempt(listen_mu_);
    if (listening_) return;
    started = start_listener();
  }
  tell_parts();
  // The presence record is announced only while the listener runs.
  if (started) discovery_start();
}

bool SyncService::start_listener() {
  // Takes mu_ to record the cause, so it must be called without that lock. The failure of the
  // thread start is likewise reported only after threads_mu_ has been released.
  auto fail = [&](std::string why) {
    std::lock_guard lock(mu_);
    listen_error_ = std::move(why);
    return false;
  };
  auto fail_errno = [&](int code) { return fail(IoError::from_errno(code).message()); };
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail_errno(errno);
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port_);
  in.sin_addr.s_addr = htonl(local_only_ ? INADDR_LOOPBACK : INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::listen(fd.get(), 64) != 0) {
    return fail_errno(errno);
  }
  // With port 0 the system picks a free one, so the address is read back to learn the port
  // actually bound.
  socklen_t len = sizeof in;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&in), &len);
  bool started = false;
  {
    std::lock_guard lock(threads_mu_);
    if (shut_) return false;
    // A thread that cannot be started leaves the port closed (the socket
    // goes with the thread's function) and the listener to the next try.
    try {
      // Assigning over a joinable std::thread would end the process. The listening_ test in
      // ensure_listener keeps a second accept thread from being put here.
      accept_ = std::thread([this, f = std::move(fd)]() mutable { accept_loop(std::move(f)); });
      started = true;
    } catch (const std::system_error&) {
    }
  }
  if (!started) return fail(std::string(kNoListenerThread));
  bound_port_ = ntohs(in.sin_port);
  {
    std::lock_guard lock(mu_);
    listen_error_.reset();
  }
  listening_ = true;
  return true;
}

void SyncService::retry_listener() {
  if (!stopping_ && listener_wanted_ && !listening_) ensure_listener();
}

std::optional<std::string> SyncService::listen_error() {
  std::lock_guard lock(mu_);
  return listen_error_;
}

void SyncService::accept_loop(base::UniqueFd fd) {
  name_thread("sync-accept");
  while (!stopping_) {
    pollfd p{fd.get(), POLLIN, 0};
    // The kick does not wake this loop, so the 50 ms limit is what lets it notice stopping_ soon
    // after a shutdown.
    const int n = ::poll(&p, 1, 50);
    if (n <= 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    base::UniqueFd conn(
        ::accept4(fd.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (!conn) continue;
    const auto addr = net::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&peer), len);
    if (!addr || !net::is_private(*addr)) continue;  // closed without a word
    // A place among the connections whose device is not known yet, maybe
    // taken from another's; none: closed at once, before anything is read
    // or a thread started.
    auto place = strangers_.enter(*addr, conn.get(), paired_address(*addr));
    if (!place) continue;
    // The connection thread holds the service while it serves; this thread
    // never does, so the service is never released on it.
    auto count = exchanges_;
    // Refused only after shutdown has closed the count, so the loop ends; the connection and its
    // place are dropped on the way out.
    if (!count->enter()) break;
    try {
      std::thread([weak = weak_from_this(), count, c = std::move(conn),
                   p = std::move(*place)]() mutable {
        name_thread("sync-conn");
        std::function<void()> serve = [&] {
          // The service may be gone before this thread gets to run; then the lock yields nothing
          // and the connection is closed unserved. The reference is released inside run(), while
          // the thread is still marked as an exchange.
          if (auto self = weak.lock()) (void)self->serve(net::Stream(std::move(c)), std::move(p));
        };
        count->run(serve);
      }).detach();
    } catch (const std::system_error&) {
      count->leave();
    }
  }
}

bool SyncService::paired_address(const net::SocketAddr& addr) {
  const base::ByteView ip = addr.ip();
  std::lock_guard lock(mu_);
  for (const auto& p : store_.peers) {
    for (const auto& a : p.addrs) {
      // Only the family and the IP are compared. An incoming connection comes from a port its
      // system chose, so a peer known at port 4000 still matches when it connects from port 51000.
      if (a.is_v4() == addr.is_v4() && std::ranges::equal(a.ip(), ip)) return true;
    }
  }
  return false;
}

// ---- round threads ------------------------------------------------------------------

std::expected<void, IoError> SyncService::spawn_member(const std::string& share_id) {
  // Success does not mean that a new thread was started: after a shutdown, or with a loop already
  // running for the share, nothing is done.
  std::lock_guard lock(threads_mu_);
  if (shut_) return {};
  // One member thread per share: a second would run rounds of the same
  // folder side by side.
  if (members_running_.count(share_id) != 0) return {};
  if (auto old = members_.find(share_id); old != members_.end()) {
    // Joining under threads_mu_ is possible only because the loop clears its running mark under
    // this lock as its last step. With the mark gone, the old thread needs the lock no more.
    if (old->second.joinable()) old->second.join();  // it has ended
    members_.erase(old);
  }
  try {
    // The mark and the thread are set in one hold of the lock, so even a loop that ends at once
    // cannot clear its mark before both are in place.
    members_running_.insert(share_id);
    members_[share_id] = std::thread([this, share_id] { member_loop(share_id); });
  } catch (const std::system_error&) {
    members_running_.erase(share_id);
    return std::unexpected(spawn_failed());
  }
  return {};
}

bool SyncService::member_running(const std::string& share_id) {
  std::lock_guard lock(threads_mu_);
  return members_running_.count(share_id) != 0;
}

void SyncService::member_loop(std::string share_id) {
  name_thread("sync-member");
  using std::chrono::milliseconds;
  // Each pass reads the share and its owner afresh and works on copies, so the round runs without
  // mu_. The thread ends when the share is removed or ended, or when its owner is no longer among
  // the peers.
  while (!stopping_) {
    std::optional<Share> share;
    std::optional<Peer> owner;
    {
      std::lock_guard lock(mu_);
      for (const auto& s : store_.shares) {
        if (s.id == share_id) {
          share = s;
          break;
        }
      }
      if (share && !share->ended && !share->peers.empty()) {
        for (const auto& p : store_.peers) {
          if (p.id == share->peers.front()) {
            owner = p;
            break;
          }
        }
      }
    }
    if (!share || share->ended || !owner) break;
    if (ops_->held_reason(*this, share_id)) {
      env_->wait_kick(kick_, kick_.value(), milliseconds(15000));
      continue;
    }
    note(share_id, owner->id, [](PeerView& v) { v.active = true; });
    auto result = ops_->member_round(*this, *share, *owner);
    // The owner shows unreachable once a round cannot reach it, and
    // reachable again after one that did.
    if (result) {
      note_reach(owner->id, true);
    } else if (link_failed(result.error())) {
      note_reach(owner->id, false);
    }
    const std::uint64_t t = env_->wall_secs();
    note(share_id, owner->id, [&](PeerView& v) {
      v.active = false;
      if (result) {
        v.last_sync = t;
        v.error.reset();
        // Counters add up over the rounds. A failed round sets only the error and keeps the time
        // and the totals of the earlier ones.
        v.received += result->received;
        v.sent += result->sent;
      } else {
        v.error = result.error().message();
      }
    });
    // A kick raised while the round ran is not seen by this wait.
    env_->wait_kick(kick_, kick_.value(), milliseconds(result ? 5000 : 15000));
  }
  std::lock_guard lock(threads_mu_);
  members_running_.erase(share_id);
}

void SyncService::offers_loop() {
  name_thread("sync-offers");
  while (!stopping_) {
    // What failed to start is tried again at every pass.
    retry_listener();
    if (discovery_error()) discovery_start();
    ops_->refresh_offers(*this);
    env_->wait_kick(kick_, kick_.value(), std::chrono::milliseconds(30000));
  }
}

void SyncService::note(const std::string& share_id, const std::string& device,
                       const std::function<void(PeerView&)>& change) {
  // `change` runs with mu_ held, so it must not call anything that takes that lock. The first note
  // for a share and device creates an empty view to work on.
  std::lock_guard lock(mu_);
  change(notes_[{share_id, device}]);
}

std::optional<PeerView> SyncService::round_note(const std::string& share_id,
                                                const std::string& device) {
  std::lock_guard lock(mu_);
  auto it = notes_.find({share_id, device});
  if (it == notes_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kestrin_sync::service
