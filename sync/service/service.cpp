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
#include "sync/msg/wire.h"
#include "sync/service/disc.h"
#include "sync/service/helpers.h"

namespace kestrin_sync::service {

namespace base = kestrin::base;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kNsPerSec = 1'000'000'000;

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

IoError spawn_failed() { return IoError::custom(base::IoKind::Other, "failed to spawn thread"); }

// Reads a key file of exactly `size` bytes. A missing file or one of another
// length asks for a new key (none); any other failure to read it is an error
// that stops the start, so a key that is only unreadable for now is never
// replaced by a new identity.
std::expected<std::optional<base::Bytes>, IoError> read_key_file(const fs::path& path,
                                                                 std::size_t size) {
  auto bytes = base::read_file(path, 4096);
  if (!bytes) {
    if (bytes.error().kind == base::IoKind::NotFound) return std::optional<base::Bytes>{};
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
  volatile std::uint8_t* p = b.data();
  for (std::size_t i = 0; i < b.size(); ++i) p[i] = 0;
}

json::Value opt_text(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}
json::Value opt_u64(const std::optional<std::uint64_t>& n) {
  return n ? json::Value(*n) : json::Value(nullptr);
}
json::Value role_text(Role r) {
  return json::Value(r == Role::Read ? "read" : r == Role::Write ? "write" : "none");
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
    stopped_ = true;
  }
  cv_.notify_all();
}

bool Kick::stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

void Kick::wait(std::uint64_t seen, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return stopped_ || count_ != seen; });
}

std::uint64_t Env::wall_secs() { return now(); }
std::int64_t Env::mono_ns() { return base::monotonic_ns(); }

IoError unsupported() { return IoError::custom(base::IoKind::Unsupported, "unsupported"); }

Served Operations::serve_join(SyncService& s, net::Stream stream, const base::Bytes& body) {
  return s.serve_join(std::move(stream), body);
}
Served Operations::pairing_gate(SyncService& s, net::Stream stream, const base::Bytes& body) {
  return s.pairing_gate(std::move(stream), body);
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

struct SyncService::Exchanges {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
  bool closed = false;

  // One more, unless the service has stopped.
  bool enter() {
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
    const std::size_t own = t_exchange == this ? 1 : 0;
    cv.wait_for(lock, limit, [&] { return running <= own; });
  }
};

std::expected<void, IoError> SyncService::spawn_detached(std::function<void()> fn) {
  auto count = exchanges_;
  if (!count->enter())
    return std::unexpected(IoError::custom(base::IoKind::Other, "the service has stopped"));
  try {
    std::thread([self = shared_from_this(), count, fn = std::move(fn)]() mutable {
      count->run(fn);
    }).detach();
  } catch (const std::system_error&) {
    count->leave();
    return std::unexpected(IoError::custom(base::IoKind::Other, "failed to spawn thread"));
  }
  return {};
}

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
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()).context(data_dir.string()));
  if (::chmod(data_dir.c_str(), 0700) != 0) {
    return std::unexpected(IoError::last().context(data_dir.string()));
  }

  auto svc = std::make_shared<SyncService>(Private{}, data_dir, std::move(device_name),
                                           std::move(options), std::move(deps));

  auto device = read_key_file(data_dir / "device.key", 64);
  if (!device) return std::unexpected(device.error());
  if (*device) {
    std::copy_n((*device)->begin(), 32, svc->private_.data());
    std::copy_n((*device)->begin() + 32, 32, svc->public_.begin());
    wipe(**device);
  } else {
    auto pair = net::generate_keypair();
    if (!pair) return std::unexpected(pair.error());
    base::Bytes both(64);
    std::copy_n(pair->private_key.data(), 32, both.begin());
    std::copy_n(pair->public_key.begin(), 32, both.begin() + 32);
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
    std::copy_n(fresh->begin(), 32, svc->presence_key_.data());
    wipe(*fresh);
    if (!w) return std::unexpected(w.error().context("write presence.key"));
  }

  auto loaded = load_store(data_dir, svc->env_->wall_secs());
  svc->store_ = std::move(loaded.store);
  svc->store_damaged_ = loaded.outcome == LoadOutcome::Damaged;
  svc->load_invites();

  std::vector<Share> shares;
  bool any_trusted = false;
  {
    std::lock_guard lock(svc->mu_);
    shares = svc->store_.shares;
    any_trusted = std::any_of(svc->store_.peers.begin(), svc->store_.peers.end(),
                              [](const Peer& p) { return p.trusted; });
  }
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
  return svc;
}

SyncService::~SyncService() { shutdown(); }

void SyncService::shutdown() {
  std::map<std::string, std::thread> members;
  std::thread offers;
  std::thread accept;
  {
    std::lock_guard lock(threads_mu_);
    if (shut_) return;
    shut_ = true;
    stopping_ = true;
    members = std::move(members_);
    offers = std::move(offers_);
    accept = std::move(accept_);
  }
  kick_.stop();
  // No exchange starts from here on; those that run are waited for below.
  exchanges_->close();
  const auto self = std::this_thread::get_id();
  auto finish = [&](std::thread& t) {
    if (!t.joinable()) return;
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
  flush_traffic();
}

std::string SyncService::device_id() const { return service::device_id(public_); }

fs::path SyncService::data_dir() const { return data_dir_; }

fs::path SyncService::share_dir(const std::string& share_id) const {
  return fs::path(data_dir_) / "shares" / share_id;
}

std::vector<net::SocketAddr> SyncService::my_addrs() const {
  if (local_only_) return {net::SocketAddr::v4({127, 0, 0, 1}, my_port())};
  return local_addrs(my_port());
}

// ---- the host's callback and the groups manager -------------------------------------

void SyncService::set_notifier(std::function<void(Event)> callback) {
  std::function<void(Event)> old;
  std::lock_guard lock(notifier_mu_);
  old = std::exchange(notifier_, std::move(callback));
}

void SyncService::tell(Event event) {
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
    auto aside = set_aside(data_dir_, env_->wall_secs());
    if (!aside) return std::unexpected(aside.error());
    store_damaged_ = false;
  }
  return save_store(data_dir_, store_);
}

std::shared_ptr<std::mutex> SyncService::folder_lock(const std::string& share_id) {
  std::lock_guard lock(locks_mu_);
  auto& slot = share_locks_[share_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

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
  if (it->v == v) {
    if (addrs.empty() || addrs == it->addrs) return;
    it->addrs = addrs;
  } else {
    it->v = v;
    if (!addrs.empty()) it->addrs = addrs;
  }
  (void)save_locked();
}

std::vector<net::SocketAddr> SyncService::peer_addrs(const Store& store, const Peer& peer) {
  if (!peer.addrs.empty()) return peer.addrs;
  for (const auto& s : store.shares) {
    if (!s.owner && !s.peers.empty() && s.peers.front() == peer.id) return s.owner_addrs;
  }
  return {};
}

// ---- listener and dispatch -------------------------------------------------------

void SyncService::ensure_listener() {
  if (listening_.exchange(true)) return;
  auto fail = [&](int code) {
    listening_ = false;
    std::lock_guard lock(mu_);
    listen_error_ = IoError::from_errno(code).message();
  };
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno);
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port_);
  in.sin_addr.s_addr = htonl(local_only_ ? INADDR_LOOPBACK : INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::listen(fd.get(), 64) != 0) {
    return fail(errno);
  }
  socklen_t len = sizeof in;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&in), &len);
  bound_port_ = ntohs(in.sin_port);
  {
    std::lock_guard lock(mu_);
    listen_error_.reset();
  }
  {
    std::lock_guard lock(threads_mu_);
    if (shut_) return;
    try {
      accept_ = std::thread([this, f = std::move(fd)]() mutable { accept_loop(std::move(f)); });
    } catch (const std::system_error&) {
      listening_ = false;
      return;
    }
  }
  // The presence record is announced only while the listener runs.
  discovery_start();
}

std::optional<std::string> SyncService::listen_error() {
  std::lock_guard lock(mu_);
  return listen_error_;
}

void SyncService::accept_loop(base::UniqueFd fd) {
  name_thread("sync-accept");
  while (!stopping_) {
    pollfd p{fd.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, 50);
    if (n <= 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    base::UniqueFd conn(
        ::accept4(fd.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (!conn) continue;
    const auto addr = net::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&peer), len);
    if (!addr || !net::is_private(*addr)) continue;  // closed without a word
    // The connection thread holds the service while it serves; this thread
    // never does, so the service is never released on it.
    auto count = exchanges_;
    if (!count->enter()) break;
    try {
      std::thread([weak = weak_from_this(), count, c = std::move(conn)]() mutable {
        name_thread("sync-conn");
        std::function<void()> serve = [&] {
          if (auto self = weak.lock()) (void)self->serve(net::Stream(std::move(c)));
        };
        count->run(serve);
      }).detach();
    } catch (const std::system_error&) {
      count->leave();
    }
  }
}

Served SyncService::serve(net::Stream stream) {
  auto hello = net::accept_hello(stream);
  if (!hello) return std::unexpected(hello.error());
  switch (hello->kind) {
    case 1:
      return ops_->serve_join(*this, std::move(stream), hello->body);
    case 3:
      return ops_->pairing_gate(*this, std::move(stream), hello->body);
    case 2:
      break;
    default:
      return std::unexpected(IoError::custom(base::IoKind::InvalidData, "unknown connection"));
  }
  auto channel = net::accept(std::move(stream), private_, 2, hello->body, nullptr);
  if (!channel) return std::unexpected(channel.error());
  auto first = recv(*channel);
  if (!first) return std::unexpected(first.error());
  const auto* h = first->get_if<msg::Hello>();
  if (h == nullptr) {
    return std::unexpected(IoError::custom(base::IoKind::InvalidData, "expected hello"));
  }
  ops_->learn_presence(*this, channel->remote_key(), h->v, h->presence);
  return dispatch(*channel, *h);
}

Served SyncService::dispatch(net::Channel& ch, const msg::Hello& h, Route* chosen) {
  auto pick = [&](Route r) {
    if (chosen != nullptr) *chosen = r;
  };
  const net::PublicKey& key = ch.remote_key();
  if (h.leave) return pick(Route::Leave), ops_->serve_leave(*this, ch, h);
  if (h.create && h.keep) return pick(Route::Keep), ops_->serve_keep(*this, ch, h);
  if (h.create) return pick(Route::Create), ops_->serve_create(*this, ch, h);
  if (h.offers) return pick(Route::Offers), ops_->serve_offers(*this, ch, h);
  if (h.join) return pick(Route::TrustedJoin), ops_->serve_trusted_join(*this, ch, h);
  if (auto why = access_reason(h.share, key)) {
    if (!ops_->end_reason(*this, h.share, key)) {
      pick(Route::HeldByAccess);
      return send(ch, Msg(msg::Held{*why}));
    }
  }
  if (h.bench && version_ >= 8) return pick(Route::Bench), ops_->serve_bench(*this, ch, h);
  if (h.fetch) return pick(Route::FetchSession), ops_->serve_fetch_session(*this, ch, h);
  if (auto why = ops_->end_reason(*this, h.share, key)) {
    pick(Route::Ended);
    return send(ch, Msg(msg::Ended{*why}));
  }
  if (auto why = ops_->held_reason(*this, h.share)) {
    pick(Route::Held);
    return send(ch, Msg(msg::Held{*why}));
  }
  pick(Route::OwnerRound);
  return ops_->owner_round(*this, ch, h);
}

std::optional<std::string> SyncService::access_reason(const std::string& share_id,
                                                      const net::PublicKey& key) {
  std::lock_guard lock(mu_);
  for (const auto& s : store_.shares) {
    if (s.id != share_id || !s.owner) continue;
    const auto it = s.access.find(service::device_id(key));
    if (it == s.access.end()) return std::nullopt;
    if (it->second.role == Role::None) return "no_access";
    if (it->second.expires && env_->wall_secs() >= *it->second.expires) return "expired";
    return std::nullopt;
  }
  return std::nullopt;
}

// ---- round threads ------------------------------------------------------------------

std::expected<void, IoError> SyncService::spawn_member(const std::string& share_id) {
  std::lock_guard lock(threads_mu_);
  if (shut_) return {};
  // One member thread per share: a second would run rounds of the same
  // folder side by side.
  if (members_running_.count(share_id) != 0) return {};
  if (auto old = members_.find(share_id); old != members_.end()) {
    if (old->second.joinable()) old->second.join();  // it has ended
    members_.erase(old);
  }
  try {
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
    const std::uint64_t t = env_->wall_secs();
    note(share_id, owner->id, [&](PeerView& v) {
      v.active = false;
      if (result) {
        v.last_sync = t;
        v.error.reset();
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
    ops_->refresh_offers(*this);
    env_->wait_kick(kick_, kick_.value(), std::chrono::milliseconds(30000));
  }
}

void SyncService::note(const std::string& share_id, const std::string& device,
                       const std::function<void(PeerView&)>& change) {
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

// ---- activity and traffic ---------------------------------------------------------

void SyncService::log_event(const std::string& share_id, activity::Event event) {
  if (!valid_share_id(share_id)) return;
  std::vector<activity::Event> one;
  one.push_back(std::move(event));
  (void)activity::append(share_dir(share_id), std::move(one));
}

std::expected<std::vector<activity::Event>, IoError> SyncService::activity(
    const std::string& share_id) {
  {
    std::lock_guard lock(mu_);
    const bool known = std::any_of(store_.shares.begin(), store_.shares.end(),
                                   [&](const Share& s) { return s.id == share_id; });
    if (!known) {
      return std::unexpected(IoError::custom(base::IoKind::NotFound, "no such shared folder"));
    }
  }
  return activity::read_oldest_first(share_dir(share_id));
}

void SyncService::record_traffic(const std::string& share_id, const std::string& device,
                                 const std::string& name, const traffic::Counts& counts) {
  if (counts.is_empty() || !valid_share_id(share_id)) return;
  std::lock_guard lock(traffic_mu_);
  auto it = ledgers_.find(share_id);
  if (it == ledgers_.end()) {
    TrafficLedger entry;
    entry.ledger = traffic::Ledger::load(share_dir(share_id));
    entry.last_save_ns = env_->mono_ns();
    it = ledgers_.emplace(share_id, std::move(entry)).first;
  }
  TrafficLedger& e = it->second;
  e.ledger.add(env_->wall_secs(), device, name, counts);
  e.dirty = true;
  const std::int64_t t = env_->mono_ns();
  if (t - e.last_save_ns >= 60 * kNsPerSec) {
    if (e.ledger.save(share_dir(share_id))) {
      e.last_save_ns = t;
      e.dirty = false;
    }
  }
}

void SyncService::flush_traffic() {
  std::lock_guard lock(traffic_mu_);
  for (auto& [id, e] : ledgers_) {
    if (!e.dirty) continue;
    if (e.ledger.save(share_dir(id))) {
      e.dirty = false;
      e.last_save_ns = env_->mono_ns();
    }
  }
}

json::Value SyncService::traffic(std::uint64_t since) {
  std::vector<std::pair<std::string, std::string>> shares;
  std::map<std::string, std::string> names;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : store_.shares) shares.emplace_back(s.id, s.name);
    for (const auto& p : store_.peers) names.emplace(p.id, p.name);
  }
  const std::uint64_t t_now = env_->wall_secs();
  const std::uint64_t age = t_now > since ? t_now - since : 0;
  const std::uint64_t step = (since != 0 && age <= traffic::kHourKeep) ? 3600 : 86400;
  std::map<std::string, traffic::Counts> all;
  std::map<std::pair<std::uint64_t, std::string>, std::pair<std::uint64_t, std::uint64_t>> series;
  std::vector<std::pair<std::size_t, std::map<std::string, traffic::Counts>>> per_share;
  for (std::size_t i = 0; i < shares.size(); ++i) {
    std::optional<traffic::Ledger> ledger;
    {
      std::lock_guard lock(traffic_mu_);
      if (auto it = ledgers_.find(shares[i].first); it != ledgers_.end()) {
        ledger = it->second.ledger;
      }
    }
    if (!ledger) {
      ledger = valid_share_id(shares[i].first) ? traffic::Ledger::load(share_dir(shares[i].first))
                                               : traffic::Ledger{};
    }
    for (const auto& [id, name] : ledger->names) names.emplace(id, name);
    std::map<std::string, traffic::Counts> mine;
    auto take = [&](const traffic::Bucket& b, std::uint64_t width) {
      if (b.t + width <= since) return;
      mine[b.d] += b.c;
      all[b.d] += b.c;
      auto& point = series[{b.t - b.t % step, b.d}];
      point.first = base::saturating_add(point.first, b.c.rx);
      point.second = base::saturating_add(point.second, b.c.tx);
    };
    for (const auto& b : ledger->days) take(b, traffic::kDay);
    for (const auto& b : ledger->hours) take(b, traffic::kHour);
    per_share.emplace_back(i, std::move(mine));
  }
  auto device_view = [&](const std::string& id, const std::string& name, const traffic::Counts& c) {
    json::Object o{{"id", id}, {"name", name}};
    c.write_flat(o);
    return json::Value(std::move(o));
  };
  auto name_of = [&](const std::string& id) {
    auto it = names.find(id);
    return it == names.end() ? std::string() : it->second;
  };
  traffic::Counts total;
  json::Array devices;
  for (const auto& [id, c] : all) {
    total += c;
    devices.push_back(device_view(id, name_of(id), c));
  }
  json::Array share_views;
  for (const auto& [i, mine] : per_share) {
    json::Array ds;
    for (const auto& [id, c] : mine) ds.push_back(device_view(id, name_of(id), c));
    share_views.push_back(json::Object{
        {"id", shares[i].first}, {"name", shares[i].second}, {"devices", std::move(ds)}});
  }
  json::Array points;
  for (const auto& [key, rxtx] : series) {
    points.push_back(
        json::Object{{"t", key.first}, {"d", key.second}, {"rx", rxtx.first}, {"tx", rxtx.second}});
  }
  return json::Object{{"since", since},
                      {"now", t_now},
                      {"step", step},
                      {"me", device_view(device_id(), name_, total)},
                      {"devices", std::move(devices)},
                      {"shares", std::move(share_views)},
                      {"series", std::move(points)}};
}

// ---- meter -----------------------------------------------------------------------

Meter::Meter(SyncService& service, std::string share, std::string device, std::string device_name)
    : service_(service),
      share_(std::move(share)),
      device_(std::move(device)),
      device_name_(std::move(device_name)) {}

void Meter::rx(std::uint64_t bytes) {
  service_.note(share_, device_, [&](PeerView& v) {
    v.bytes_received = base::saturating_add(v.bytes_received, bytes);
  });
  std::lock_guard lock(counts_mu_);
  counts_.zin = base::saturating_add(counts_.zin, bytes);
}

void Meter::tx(std::uint64_t bytes) {
  service_.note(share_, device_,
                [&](PeerView& v) { v.bytes_sent = base::saturating_add(v.bytes_sent, bytes); });
  std::lock_guard lock(counts_mu_);
  counts_.zout = base::saturating_add(counts_.zout, bytes);
}

void Meter::event(activity::Kind kind, std::string_view path) {
  activity::Event e = activity::Event::at(service_.env().wall_secs(), kind, device_name_);
  e.p = activity::clip(path, activity::kTextLimit);
  std::lock_guard lock(batch_mu_);
  batch_.push(std::move(e));
}

void Meter::push(activity::Event event) {
  std::lock_guard lock(batch_mu_);
  batch_.push(std::move(event));
}

void Meter::add(const traffic::Counts& counts) {
  std::lock_guard lock(counts_mu_);
  counts_ += counts;
}

traffic::Counts Meter::counts() {
  std::lock_guard lock(counts_mu_);
  return counts_;
}

activity::Batch Meter::take_batch() {
  std::lock_guard lock(batch_mu_);
  return std::exchange(batch_, activity::Batch{});
}

// ---- status ---------------------------------------------------------------------

json::Value PeerView::to_json() const {
  return json::Object{
      {"id", id},
      {"name", name},
      {"last_sync", opt_u64(last_sync)},
      {"error", opt_text(error)},
      {"received", received},
      {"sent", sent},
      {"bytes_received", bytes_received},
      {"bytes_sent", bytes_sent},
      {"active", active},
      {"connected", connected},
      {"transfer", json::Object{{"whole", transfer.whole},
                                {"by_blocks", transfer.by_blocks},
                                {"blocks_reused", transfer.blocks_reused},
                                {"blocks_received", transfer.blocks_received},
                                {"wire", transfer.wire},
                                {"manifest", transfer.manifest}}},
      {"role", role_text(role)},
      {"set_role", role_text(set_role)},
      {"expires", opt_u64(expires)},
  };
}

std::vector<PeerView> SyncService::share_peer_views(const Share& share, std::uint64_t t) {
  // The caller holds the service lock.
  std::vector<PeerView> out;
  for (const auto& id : share.peers) {
    PeerView v;
    if (auto it = notes_.find({share.id, id}); it != notes_.end()) v = it->second;
    v.id = id;
    v.name.clear();
    for (const auto& p : store_.peers) {
      if (p.id == id) {
        v.name = p.name;
        break;
      }
    }
    v.connected = v.last_sync && !v.error && (t > *v.last_sync ? t - *v.last_sync : 0) < 26;
    if (share.owner) {
      if (auto a = share.access.find(id); a != share.access.end()) {
        v.set_role = a->second.role;
        v.expires = a->second.expires;
        v.role = (a->second.expires && t >= *a->second.expires) ? Role::None : a->second.role;
      } else {
        v.role = v.set_role = Role::Write;
        v.expires.reset();
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

json::Value SyncService::status(const std::string& reveal) {
  std::lock_guard lock(mu_);
  const std::uint64_t t = env_->wall_secs();
  const std::size_t open_before = sharing_.invites.size();
  std::erase_if(sharing_.invites, [&](const Invite& i) {
    return i.used || (i.view.expires && t >= *i.view.expires);
  });
  if (sharing_.invites.size() != open_before) (void)save_invites_locked();
  const std::string me = device_id();
  std::map<std::string, std::string> names;
  for (const auto& p : store_.peers) names.emplace(p.id, p.name);
  auto name_of = [&](const std::string& id) {
    auto it = names.find(id);
    return it == names.end() ? std::string() : it->second;
  };

  json::Array shares;
  for (const auto& s : store_.shares) {
    auto peers = share_peer_views(s, t);
    json::Array peer_views;
    std::uint64_t connected = 1;
    for (const auto& v : peers) {
      if (v.connected) ++connected;
      peer_views.push_back(v.to_json());
    }
    if (s.ended) connected = 1;
    const std::string owner_id = s.owner ? me : (s.peers.empty() ? std::string() : s.peers[0]);
    const std::string owner_name = s.owner ? name_ : name_of(owner_id);
    json::Value my_role(nullptr);
    if (s.my_access) {
      my_role = (s.my_access->expires && t >= *s.my_access->expires) ? role_text(Role::None)
                                                                     : role_text(s.my_access->role);
    }
    shares.push_back(json::Object{
        {"id", s.id},
        {"name", s.name},
        {"folder", s.folder},
        {"owner", s.owner},
        {"on_demand", s.on_demand},
        {"explorer", explorer_on(s.id)},
        {"explorer_error", nullptr},
        {"peers", std::move(peer_views)},
        {"owner_id", owner_id},
        {"owner_name", owner_name},
        {"devices", static_cast<std::uint64_t>(s.peers.size()) + 1},
        {"connected", connected},
        {"ended", opt_text(s.ended)},
        {"held", opt_text(ops_->held_reason(*this, s.id))},
        {"my_role", std::move(my_role)},
        {"my_expires", s.my_access ? opt_u64(s.my_access->expires) : json::Value(nullptr)},
    });
  }

  json::Array pending;
  for (const auto& p : sharing_.pending) pending.push_back(p.view.to_json());
  json::Array invites;
  for (const auto& i : sharing_.invites) {
    invites.push_back(i.view.to_json(!reveal.empty() && i.view.id == reveal));
  }
  json::Array offered;
  auto recent = [&](const OfferEntry& e) { return (t > e.at ? t - e.at : 0) <= 120; };
  for (const auto& [device, entry] : sharing_.offers) {
    if (!recent(entry)) continue;
    for (const auto& o : entry.list) {
      bool mine = false;
      bool joined = false;
      for (const auto& s : store_.shares) {
        if (s.id != o.id) continue;
        joined = true;
        mine = mine || s.owner;
      }
      if (mine) continue;
      offered.push_back(json::Object{{"device", device},
                                     {"device_name", name_of(device)},
                                     {"share", o.id},
                                     {"name", o.name},
                                     {"files", o.files},
                                     {"bytes", o.bytes},
                                     {"joined", joined}});
    }
  }

  json::Array devices;
  for (const auto& p : store_.peers) {
    const auto seen = sharing_.offers.find(p.id);
    json::Object d{{"id", p.id},
                   {"name", p.name},
                   {"trusted", p.trusted},
                   {"reachable", seen != sharing_.offers.end() &&
                                     (t > seen->second.at ? t - seen->second.at : 0) < 121},
                   {"server", p.kind == std::optional<std::string>("server")},
                   {"admin", p.admin}};
    if (auto web = device_web_page(p.kind, p.addrs)) d.push_back({"web", *web});
    devices.push_back(std::move(d));
  }

  return json::Object{
      {"device_id", me},
      {"device_name", name_},
      {"port", static_cast<std::uint64_t>(port_)},
      {"listening", listening_.load()},
      {"listen_error", opt_text(listen_error_)},
      {"shares", std::move(shares)},
      {"pending", std::move(pending)},
      {"invites", std::move(invites)},
      {"join", sharing_.join ? sharing_.join->to_json() : json::Value(nullptr)},
      {"opening", opening_locked()},
      {"offered", std::move(offered)},
      {"devices", std::move(devices)},
      {"repairs", repairs_view_locked()},
      {"discovery", discovery_view_locked()},
      {"server", server_mode()},
      {"auto_keep", opt_text(store_.auto_keep)},
  };
}

}  // namespace kestrin_sync::service
