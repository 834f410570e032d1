#include "remote/targets/sftp/sftp.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <deque>

#include "remote/store/runtime.h"
#include "remote/targets/blocking.h"
#include "remote/targets/sftp/client.h"

namespace kestrin_remote::sftp {

namespace {

using store::Bytes;
using store::Result;
using store::StoreError;
using K = StoreError::Kind;

constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const Pin& bytes) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kB64[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kB64[(acc << (6 - bits)) & 63]);
  return out;
}

// A control character (U+0000-U+001F, U+007F-U+009F) anywhere in the text;
// U+0080-U+009F are the two-byte sequences C2 80 to C2 9F.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

StoreError bad_key() { return StoreError::other("bad_key"); }

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

}  // namespace

store::Result<std::optional<Pin>> parse_pin(std::string_view text) {
  if (text.empty()) return std::optional<Pin>{};
  const auto invalid = std::unexpected(StoreError::other("config_invalid"));
  if (text.size() < 7 || text.substr(0, 7) != "SHA256:") return invalid;
  const std::string_view rest = text.substr(7);
  Pin pin{};
  std::size_t n = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : rest) {
    const auto at = kB64.find(c);
    if (at == std::string_view::npos) return invalid;
    acc = (acc << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (n >= pin.size()) return invalid;
      pin[n++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  if (n != pin.size() || base64(pin) != rest) return invalid;
  return std::optional<Pin>(pin);
}

std::string fingerprint_text(const Pin& digest) { return "SHA256:" + base64(digest); }

store::Result<void> key_ok(std::string_view key) {
  if (key.empty() || key.front() == '/') return std::unexpected(bad_key());
  if (key.find('\\') != std::string_view::npos || has_control(key)) {
    return std::unexpected(bad_key());
  }
  std::size_t segments = 0, start = 0;
  while (true) {
    const auto slash = key.find('/', start);
    const std::string_view seg =
        key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    ++segments;
    if (seg.empty() || seg == "." || seg == ".." || (seg.size() >= 5 && seg.ends_with(".part"))) {
      return std::unexpected(bad_key());
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (key.size() > store::kMaxKeyBytes || segments > 64) return std::unexpected(K::too_large);
  return {};
}

store::Result<void> path_ok(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\\') != std::string_view::npos ||
      has_control(path)) {
    return std::unexpected(bad_key());
  }
  std::size_t start = 1;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const auto seg = path.substr(start, slash - start);
    if (seg == "." || seg == "..") return std::unexpected(bad_key());
    start = slash + 1;
  }
  return {};
}

bool Handler::check_server_key(const Pin& key_digest) const {
  const std::string text = fingerprint_text(key_digest);
  const auto read = parse_pin(text);
  if (pin && read && *read && **read == *pin) return true;
  seen->set(text);
  return false;
}

namespace {

// Whether the server's disk was found full, shared by the connections of one
// store. Uploads that fill the disk fail together, and each removes its
// partial upload, which frees room the others then find: once one of them
// found the disk full, every upload failing while any of them is still
// under way failed for want of room too, in whatever order they are judged.
class Room {
 public:
  // One upload under way, as long as it lives.
  class Upload {
   public:
    explicit Upload(Room& room) : room_(room) {
      std::lock_guard lock(room_.mutex_);
      ++room_.uploads_;
    }
    ~Upload() {
      std::lock_guard lock(room_.mutex_);
      if (--room_.uploads_ == 0) room_.full_ = false;
    }
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

   private:
    Room& room_;
  };

  // Notes what a failed upload found (before it removed its partial upload)
  // and gives whether the disk counts as full for it.
  bool full(bool found) {
    std::lock_guard lock(mutex_);
    if (found) full_ = true;
    return full_;
  }

 private:
  std::mutex mutex_;
  std::size_t uploads_ = 0;
  bool full_ = false;
};

}  // namespace

struct SftpStore::Conn {
  ssh_session ssh = nullptr;
  std::unique_ptr<client::Channel> channel;
  std::string base;  // the remote folder, trailing "/" removed
  // Where what the server refuses is noted, in words.
  std::shared_ptr<Seen> seen;
  // Whether the server's disk was found full, for every connection.
  std::shared_ptr<Room> room;
  // The connection's socket, for `sever`.
  targets::SpareSocket spare;
  std::atomic<bool> severed{false};

  ~Conn() {
    channel.reset();
    if (ssh) {
      // The SSH client closes a socket it was handed only when the
      // connection failed under it; after a goodbye it leaves it open, and
      // the server's session with it. Closed here then, when it is still
      // this connection's socket.
      const socket_t fd = ssh_get_fd(ssh);
      ssh_disconnect(ssh);
      ssh_free(ssh);
      if (fd != SSH_INVALID_SOCKET && spare.same(fd)) ::close(fd);
    }
  }

  // Notes what the server refused when `e` is denied: the action, on the
  // path. Gives `e`.
  StoreError refused(StoreError e, std::string_view action, std::string_view path) const {
    if (e == K::denied && seen) {
      seen->refuse("the server refused to " + std::string(action) + " " + std::string(path) +
                   ": permission denied");
    }
    return e;
  }

  // Ends the connection from any thread: every call blocked on its socket
  // returns at once, and no request goes out on it again.
  void sever() {
    severed = true;
    spare.sever();
  }

  // Whether requests can still go out on it.
  bool usable() const {
    return !severed.load() && ssh != nullptr && ssh_is_connected(ssh) && channel &&
           !channel->broken();
  }
};

namespace {

using Conn = SftpStore::Conn;
using client::Attrs;

// What connecting takes, shared by every connection of one store.
struct Settings {
  std::string host;
  unsigned int port = 22;
  std::string user;
  secrets::Secret password;
  std::optional<Pin> pin;
  std::chrono::seconds timeout{10};
  std::string folder;
  std::shared_ptr<Seen> seen;
  std::shared_ptr<Room> room = std::make_shared<Room>();
};

// One connection and the thread its requests run on. The thread is
// declared after the connection: dropped first, it finishes its requests.
struct Slot {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<targets::Lane> lane;
};

store::Duration limit_of(std::chrono::seconds timeout) {
  return std::chrono::duration_cast<store::Duration>(timeout);
}

// Runs a request on the connection's thread and waits for it without
// blocking the run time. Abandoned (by a deadline), it stops waiting; a
// request already running ends on its thread, and its result is dropped.
template <class T>
asio::awaitable<Result<T>> on_lane(std::shared_ptr<targets::Lane> lane, std::shared_ptr<Conn> conn,
                                   std::function<Result<T>(Conn&)> job) {
  std::function<Result<T>()> body = [conn, job = std::move(job)]() -> Result<T> {
    // A connection that dropped while idle fails at once, as lost (the
    // connect request itself starts without one).
    if (conn->ssh != nullptr && !conn->usable()) return std::unexpected(StoreError(K::connect));
    return job(*conn);
  };
  // Abandoned while it runs, the request's connection is ended under it, so
  // that it returns whatever the server does (a server that stopped
  // answering would keep it waiting).
  std::function<void()> interrupt = [conn] { conn->sever(); };
  co_return co_await lane->run<T>(std::move(body), std::move(interrupt));
}

// The TCP connection to the server, made here rather than by the SSH client
// so that it can be ended from another thread (`Conn::sever`) at any time,
// the connect itself included. Waits at most `timeout`.
Result<int> dial(Conn& c, const std::string& host, unsigned int port,
                 std::chrono::seconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::unexpected(K::connect);
  }
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::optional<StoreError> failure;
  int connected = -1;
  for (addrinfo* a = found; a != nullptr && connected < 0 && !c.severed.load(); a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      // In short steps, so that a connection severed meanwhile stops it.
      r = -1;
      while (!c.severed.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          failure = K::timeout;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) r = 0;
        break;
      }
    }
    if (r == 0) {
      connected = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (connected < 0) return std::unexpected(failure.value_or(K::connect));
  // The SSH client works the socket in its own way from here on.
  const int flags = ::fcntl(connected, F_GETFL);
  if (flags >= 0) (void)::fcntl(connected, F_SETFL, flags & ~O_NONBLOCK);
  if (!c.spare.keep(connected)) {
    ::close(connected);
    return std::unexpected(K::connect);
  }
  // Severed while the descriptor was being kept: ended like any other.
  if (c.severed.load()) c.spare.sever();
  return connected;
}

// The SSH connection, the host key, the password and the SFTP channel.
Result<void> connect_body(Conn& c, const Settings& s) {
  init_once();
  c.ssh = ssh_new();
  if (c.ssh == nullptr) return std::unexpected(K::connect);
  const long secs = static_cast<long>(s.timeout.count());
  const bool no = false;
  const std::uint64_t rekey_bytes = 1073741824;
  const std::uint32_t rekey_secs = 3600;
  const int nodelay = 1;  // a request goes out at once, not when more follow
  ssh_options_set(c.ssh, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(c.ssh, SSH_OPTIONS_NODELAY, &nodelay);
  ssh_options_set(c.ssh, SSH_OPTIONS_HOST, s.host.c_str());
  ssh_options_set(c.ssh, SSH_OPTIONS_PORT, &s.port);
  ssh_options_set(c.ssh, SSH_OPTIONS_USER, s.user.c_str());
  ssh_options_set(c.ssh, SSH_OPTIONS_TIMEOUT, &secs);
  ssh_options_set(c.ssh, SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
  // In seconds: libssh keeps it in milliseconds, and a value past what an
  // int holds there would start a new key exchange before every packet.
  ssh_options_set(c.ssh, SSH_OPTIONS_REKEY_TIME, &rekey_secs);
  // The algorithm preferences; a name the client does not know is refused.
  if (ssh_options_set(c.ssh, SSH_OPTIONS_KEY_EXCHANGE,
                      "curve25519-sha256,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
                      "ecdh-sha2-nistp521") != SSH_OK ||
      ssh_options_set(c.ssh, SSH_OPTIONS_HOSTKEYS,
                      "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,"
                      "ecdsa-sha2-nistp521,rsa-sha2-256,rsa-sha2-512") != SSH_OK) {
    return std::unexpected(K::unsupported);
  }
  // Dialled once nothing can fail before the SSH client takes the socket:
  // from then on the connection's end closes it (see ~Conn).
  auto fd = dial(c, s.host, s.port, s.timeout);
  if (!fd) return std::unexpected(fd.error());
  socket_t socket = *fd;
  ssh_options_set(c.ssh, SSH_OPTIONS_FD, &socket);
  if (ssh_connect(c.ssh) != SSH_OK) return std::unexpected(K::connect);
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(c.ssh, &key) != SSH_OK) return std::unexpected(K::connect);
  unsigned char* hash = nullptr;
  std::size_t hash_len = 0;
  const int hashed = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len);
  ssh_key_free(key);
  if (hashed != 0 || hash_len != 32) {
    if (hash) ssh_clean_pubkey_hash(&hash);
    return std::unexpected(K::connect);
  }
  Pin digest{};
  std::copy(hash, hash + 32, digest.begin());
  ssh_clean_pubkey_hash(&hash);
  const Handler handler{s.seen, s.pin};
  if (!handler.check_server_key(digest)) {
    return std::unexpected(handler.pin ? K::host_key_changed : K::no_pin);
  }
  // The wiped buffer's own text, ended by a zero: no copy of it is made.
  const int signed_in = ssh_userauth_password(c.ssh, nullptr, s.password.data());
  // A connection lost (or a server that fell silent) while signing in is no
  // refusal of the password: only the server's own answer is.
  if (signed_in == SSH_AUTH_ERROR) return std::unexpected(K::connect);
  if (signed_in != SSH_AUTH_SUCCESS) {
    if (s.seen) s.seen->refuse("the server refused the user name or password");
    return std::unexpected(K::denied);
  }
  auto channel = client::Channel::open(c.ssh, static_cast<int>(secs * 1000));
  if (!channel) return std::unexpected(channel.error());
  c.channel = std::move(*channel);
  if (!c.channel->has_extension("posix-rename@openssh.com", "1")) {
    return std::unexpected(K::unsupported);
  }
  return {};
}

// A new connection of the store, on a thread of its own.
asio::awaitable<Result<std::shared_ptr<Slot>>> connect_slot(std::shared_ptr<const Settings> s) {
  auto slot = std::make_shared<Slot>();
  slot->conn = std::make_shared<Conn>();
  slot->conn->base = s->folder;
  slot->conn->seen = s->seen;
  slot->conn->room = s->room;
  slot->lane = std::make_shared<targets::Lane>("kestrin-sftp");
  std::function<Result<void>(Conn&)> job = [s](Conn& c) { return connect_body(c, *s); };
  auto made =
      co_await store::within(limit_of(s->timeout), on_lane<void>(slot->lane, slot->conn, job));
  if (!made) co_return std::unexpected(made.error());
  co_return slot;
}

}  // namespace

struct SftpStore::Pool {
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex)
        : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    std::shared_ptr<Slot> slot;  // handed over by `give`
    bool woken = false;
  };

  std::shared_ptr<const Settings> settings;
  std::mutex mutex;
  std::vector<std::shared_ptr<Slot>> idle;
  std::size_t open = 0;     // connections made and not let go, idle or in use
  std::size_t opening = 0;  // connections being made
  // Connections at most: fewer once a further one failed.
  std::size_t cap = kMaxSessions;
  std::deque<std::shared_ptr<Waiter>> waiters;

  // A connection for one operation: an idle one, a new one while fewer than
  // `cap` are open, or the next one given back.
  asio::awaitable<Result<std::shared_ptr<Slot>>> take();
  // Gives a connection back once its operation's requests have all ended:
  // to the first waiter, or to the idle ones; one that is no longer usable
  // is let go, and the first waiter looks again.
  void give(std::shared_ptr<Slot> slot);
  // A waiter that gives up: out of the queue, and what it was handed goes
  // to the next one.
  void leave(const std::shared_ptr<Waiter>& waiter);
  // Gives a connection back once the requests queued on its thread ended
  // (an operation that was abandoned while its request ran).
  void give_after(std::shared_ptr<Pool> self, std::shared_ptr<Slot> slot,
                  const asio::any_io_executor& ex);
};

asio::awaitable<Result<std::shared_ptr<Slot>>> SftpStore::Pool::take() {
  const auto ex = co_await asio::this_coro::executor;
  while (true) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        co_return slot;
      }
      if (open + opening < cap) {
        ++opening;
      } else {
        waiter = std::make_shared<Waiter>(ex);
        waiters.push_back(waiter);
      }
    }
    if (!waiter) {
      Result<std::shared_ptr<Slot>> made = std::unexpected(K::timeout);
      try {
        made = co_await connect_slot(settings);
      } catch (...) {
        std::lock_guard lock(mutex);
        --opening;
        throw;
      }
      std::lock_guard lock(mutex);
      --opening;
      if (made) {
        ++open;
        co_return made;
      }
      // The server takes no more connections than it has (a limit of its
      // own, or a failure of this one): the store makes do with those. A
      // refused host key fails the operation, whatever is open already.
      cap = std::max<std::size_t>(open, 1);
      const StoreError e = made.error();
      if ((open == 0 && opening == 0) || e == K::host_key_changed || e == K::no_pin) {
        co_return std::unexpected(e);
      }
      continue;
    }
    std::error_code ec;
    try {
      co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
      leave(waiter);
      throw;
    }
    {
      std::lock_guard lock(mutex);
      if (waiter->slot) co_return std::move(waiter->slot);
      if (waiter->woken) continue;  // one was let go: look again
    }
    // Cancelled while it waited.
    leave(waiter);
    co_return std::unexpected(K::timeout);
  }
}

void SftpStore::Pool::leave(const std::shared_ptr<Waiter>& waiter) {
  std::shared_ptr<Slot> handed;
  {
    std::lock_guard lock(mutex);
    std::erase(waiters, waiter);
    handed = std::move(waiter->slot);
  }
  if (handed) give(std::move(handed));
}

void SftpStore::Pool::give(std::shared_ptr<Slot> slot) {
  std::shared_ptr<Waiter> waiter;
  std::shared_ptr<Slot> dropped;
  {
    std::lock_guard lock(mutex);
    if (!slot->conn->usable()) {
      --open;
      dropped = std::move(slot);
    }
    if (!waiters.empty()) {
      waiter = std::move(waiters.front());
      waiters.pop_front();
      waiter->woken = true;
      waiter->slot = std::move(slot);
    } else if (slot) {
      idle.push_back(std::move(slot));
    }
  }
  if (waiter) waiter->timer.expires_at(asio::steady_timer::time_point::min());
  // A connection let go closes here, its thread idle.
  dropped.reset();
}

void SftpStore::Pool::give_after(std::shared_ptr<Pool> self, std::shared_ptr<Slot> slot,
                                 const asio::any_io_executor& ex) {
  // The slot goes to the lane and back without being let go there: the
  // last reference to it may be the one that drops the lane itself.
  auto lane = slot->lane;
  lane->trip(
      ex, [] {},
      [self = std::move(self), slot = std::move(slot)]() mutable { self->give(std::move(slot)); });
}

namespace {

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// The folders of an absolute path from the top: "/a", "/a/b", ...
std::vector<std::string> prefixes(const std::string& path) {
  std::vector<std::string> out;
  std::string prefix;
  std::size_t start = 1;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string seg = path.substr(start, slash - start);
    start = slash + 1;
    if (seg.empty()) continue;
    prefix += "/" + seg;
    out.push_back(prefix);
  }
  return out;
}

// Folders and files are the user's alone on the server, as on a share.
constexpr std::uint32_t kFolderMode = 0700;
constexpr std::uint32_t kFileMode = 0600;

Result<void> make_dir(Conn& c, const std::string& path) {
  auto made = c.channel->mkdir(path, kFolderMode);
  if (made || c.channel->broken()) return made;
  // Another writer may have made it meanwhile.
  auto there = std::move(c.channel->lstat({path}).front());
  if (!there) return std::unexpected(c.refused(there.error(), "look up", path));
  if (*there && (*there)->type == Attrs::Type::folder) return {};
  return std::unexpected(c.refused(made.error(), "make the folder", path));
}

// The walk of a folder path: whether every folder of it is there, and the
// attributes of the further paths asked for beside it.
struct Walk {
  bool present = false;
  std::vector<Result<std::optional<Attrs>>> paths;
};

// Whether every folder of an absolute path is a real folder, walking from
// the top with a link-attribute query of each; a missing one is made when
// asked (and so is the rest below it), otherwise the walk ends with the
// folder absent. All queries, and those of `also`, go out together.
Result<Walk> walk(Conn& c, const std::string& folder, bool create, std::vector<std::string> also) {
  if (!path_ok(folder)) return std::unexpected(bad_key());
  std::vector<std::string> paths = prefixes(folder);
  const std::size_t folders = paths.size();
  paths.insert(paths.end(), std::make_move_iterator(also.begin()),
               std::make_move_iterator(also.end()));
  auto answers = c.channel->lstat(paths);
  Walk w;
  for (std::size_t i = 0; i < folders; ++i) {
    const auto& a = answers[i];
    if (!a) return std::unexpected(c.refused(a.error(), "look up", paths[i]));
    if (*a) {
      if ((*a)->type != Attrs::Type::folder) return std::unexpected(bad_key());
      continue;
    }
    if (!create) return w;
    for (std::size_t j = i; j < folders; ++j) {
      if (auto made = make_dir(c, paths[j]); !made) return std::unexpected(made.error());
    }
    break;
  }
  w.present = true;
  w.paths.assign(std::make_move_iterator(answers.begin() + static_cast<std::ptrdiff_t>(folders)),
                 std::make_move_iterator(answers.end()));
  return w;
}

// Whether the answer of a link-attribute query names a regular file (false:
// nothing is there); anything else is bad_key.
Result<bool> regular(const Result<std::optional<Attrs>>& a) {
  if (!a) return std::unexpected(a.error());
  if (!*a) return false;
  if ((*a)->type != Attrs::Type::regular) return std::unexpected(bad_key());
  return true;
}

Result<std::optional<Bytes>> get_body(Conn& c, const std::string& key) {
  const std::string path = c.base + "/" + key;
  auto w = walk(c, parent_of(path), false, {path});
  if (!w) return std::unexpected(w.error());
  if (!w->present) return std::optional<Bytes>{};
  auto r = regular(w->paths.front());
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::optional<Bytes>{};
  auto handle = c.channel->open_file(path, client::kRead, std::nullopt);
  if (!handle) {
    if (handle.error() == K::not_found) return std::optional<Bytes>{};
    return std::unexpected(c.refused(handle.error(), "read", path));
  }
  auto bytes = c.channel->read(*handle, (*w->paths.front())->size.value_or(0), kMaxObject);
  // A file read whole is kept whatever its close answers.
  (void)c.channel->close(*handle);
  if (!bytes) return std::unexpected(c.refused(bytes.error(), "read", path));
  return std::optional<Bytes>(std::move(*bytes));
}

// Free space below which an upload that failed is taken for one that found
// no room: other uploads in flight may hold some of what is left.
constexpr std::uint64_t kRoomMargin = 1 << 20;

Result<void> put_body(Conn& c, const std::string& key, const Bytes& bytes) {
  const std::string path = c.base + "/" + key;
  const std::string part = path + ".part";
  auto w = walk(c, parent_of(path), true, {path, part});
  if (!w) return std::unexpected(w.error());
  for (const auto& a : w->paths) {
    if (auto r = regular(a); !r) return std::unexpected(r.error());
  }
  const Room::Upload under_way(*c.room);
  const auto failed = [&](StoreError e) -> Result<void> {
    if (c.channel->broken()) return std::unexpected(e);
    // SFTP has no status for a full disk, only a plain failure: a folder
    // whose file system has no room for the object is a full target. The
    // room is read while the partial upload still takes its share, as it
    // did when the write failed; removing it first would find room that
    // was not there then.
    bool full = false;
    if (e == StoreError::other("server_error")) {
      bool found = false;
      if (c.channel->has_extension("statvfs@openssh.com", "2")) {
        auto room = c.channel->free_bytes(parent_of(path));
        found = room && *room < bytes.size() + kRoomMargin;
      }
      full = c.room->full(found);
    }
    (void)c.channel->remove(part);
    return std::unexpected(full ? StoreError::other("target_full") : e);
  };
  auto handle =
      c.channel->open_file(part, client::kWrite | client::kCreate | client::kTruncate, kFileMode);
  if (!handle) return failed(c.refused(handle.error(), "write", path));
  auto wrote = c.channel->write(*handle, bytes);
  auto closed = c.channel->close(*handle);
  if (!wrote) return failed(c.refused(wrote.error(), "write", path));
  if (!closed) return failed(c.refused(closed.error(), "write", path));
  if (auto moved = c.channel->posix_rename(part, path); !moved) {
    return failed(c.refused(moved.error(), "replace", path));
  }
  return {};
}

// Whether keys below the folder `rel` (relative to the remote folder) can
// begin with the prefix.
bool may_hold(const std::string& rel, const std::string& prefix) {
  const std::string folder = rel + "/";
  return folder.starts_with(prefix) || prefix.starts_with(folder);
}

Result<std::vector<std::string>> list_body(Conn& c, const std::string& prefix) {
  // The walk starts at the deepest folder the prefix names whole, and goes
  // only into folders whose keys can begin with it; the folders above the
  // start are queried beside the remote folder's own.
  std::string start = prefix;
  while (!start.empty() && start.back() == '/') start.pop_back();
  if (start.size() == prefix.size()) {
    const auto slash = start.rfind('/');
    start.resize(slash == std::string::npos ? 0 : slash);
  }
  std::vector<std::string> above;
  for (std::size_t at = start.find('/'); !start.empty(); at = start.find('/', at + 1)) {
    above.push_back(c.base + "/" + start.substr(0, at));
    if (at == std::string::npos) break;
  }
  auto w = walk(c, c.base + "/", false, above);
  if (!w) return std::unexpected(w.error());
  if (!w->present) return std::vector<std::string>{};
  for (std::size_t i = 0; i < w->paths.size(); ++i) {
    const auto& a = w->paths[i];
    if (!a) return std::unexpected(c.refused(a.error(), "look up", above[i]));
    // Nothing below a folder that is not there, or is no folder (a link is
    // not walked).
    if (!*a || (*a)->type != Attrs::Type::folder) return std::vector<std::string>{};
  }
  std::vector<std::pair<std::string, std::size_t>> stack{{start, above.size()}};
  std::vector<std::string> keys;
  std::size_t count = 0;
  while (!stack.empty()) {
    auto [rel, depth] = std::move(stack.back());
    stack.pop_back();
    if (depth > kMaxDepth) return std::unexpected(K::too_large);
    const std::string folder = c.base + "/" + rel;
    auto handle = c.channel->open_dir(folder);
    if (!handle) return std::unexpected(c.refused(handle.error(), "list the folder", folder));
    std::optional<StoreError> bad;
    while (!bad) {
      auto entries = c.channel->read_dir(*handle);
      if (!entries) {
        bad = c.refused(entries.error(), "list the folder", folder);
        break;
      }
      if (!*entries) break;
      for (const client::Entry& e : **entries) {
        const std::string& name = e.name;
        if (name == "." || name == "..") continue;
        if (++count > kMaxEntries) {
          bad = K::too_large;
          break;
        }
        if (name.size() >= 5 && name.ends_with(".part")) continue;
        if (auto ok = key_ok(name); !ok) {
          bad = ok.error();
          break;
        }
        if (name.find('/') != std::string::npos) {
          bad = bad_key();
          break;
        }
        std::string child = rel.empty() ? name : rel + "/" + name;
        if (e.attrs.type == Attrs::Type::regular) {
          if (child.starts_with(prefix)) keys.push_back(std::move(child));
        } else if (e.attrs.type == Attrs::Type::folder && may_hold(child, prefix)) {
          stack.emplace_back(std::move(child), depth + 1);
        }
      }
    }
    (void)c.channel->close(*handle);
    if (bad) return std::unexpected(*bad);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Removes the object, and an upload of it that a lost connection left
// behind under its temporary name.
Result<void> remove_body(Conn& c, const std::string& key) {
  const std::string path = c.base + "/" + key;
  const std::string part = path + ".part";
  auto w = walk(c, parent_of(path), false, {path, part});
  if (!w) return std::unexpected(w.error());
  if (!w->present) return {};
  const std::string* names[] = {&path, &part};
  for (std::size_t i = 0; i < 2; ++i) {
    auto r = regular(w->paths[i]);
    if (!r) return std::unexpected(r.error());
    if (!*r) continue;
    if (auto removed = c.channel->remove(*names[i]); !removed && removed.error() != K::not_found) {
      return std::unexpected(c.refused(removed.error(), "remove", *names[i]));
    }
  }
  return {};
}

}  // namespace

SftpStore::~SftpStore() {
  // The idle connections close here, each after its thread finished what
  // was handed to it; the pool itself lives on while a connection still
  // comes back to it.
  std::vector<std::shared_ptr<Slot>> idle;
  if (pool_) {
    std::lock_guard lock(pool_->mutex);
    idle.swap(pool_->idle);
  }
}

StoreError SftpStore::classify(StoreError e) const {
  if (seen_ && seen_->get()) return K::host_key_changed;
  return e;
}

std::optional<std::string> SftpStore::refusal() const {
  return seen_ ? seen_->refusal() : std::nullopt;
}

template <class T>
asio::awaitable<Result<T>> SftpStore::frame(std::function<Result<T>(Conn&)> body) {
  const auto ex = co_await asio::this_coro::executor;
  auto slot = co_await pool_->take();
  if (!slot) co_return std::unexpected(classify(slot.error()));
  // The time limit starts once the operation holds a connection.
  Result<T> r = std::unexpected(StoreError::other("failed"));
  try {
    r = co_await store::within(limit_of(timeout_),
                               on_lane<T>((*slot)->lane, (*slot)->conn, std::move(body)));
  } catch (...) {
    pool_->give_after(pool_, std::move(*slot), ex);
    throw;
  }
  // A request that may still run on the connection's thread keeps it until
  // it ends.
  if (!r && r.error() == K::timeout) {
    pool_->give_after(pool_, std::move(*slot), ex);
  } else {
    pool_->give(std::move(*slot));
  }
  if (!r) co_return std::unexpected(classify(r.error()));
  co_return r;
}

// Keys pass the rule every store keeps, then this store's own.
Result<void> SftpStore::check(std::string_view key) {
  if (auto ok = store::valid_key(key); !ok) return ok;
  return key_ok(key);
}

asio::awaitable<Result<void>> SftpStore::put(std::string key, Bytes bytes) {
  co_return co_await put_shared(std::move(key), std::make_shared<const Bytes>(std::move(bytes)));
}

asio::awaitable<Result<void>> SftpStore::put_shared(std::string key, store::SharedBytes bytes) {
  if (auto ok = check(key); !ok) co_return std::unexpected(ok.error());
  if (bytes->size() > kMaxObject) co_return std::unexpected(K::too_large);
  // Named first: g++ 12 mishandles a lambda temporary in a co_await.
  std::function<Result<void>(Conn&)> body = [key = std::move(key), bytes](Conn& c) {
    return put_body(c, key, *bytes);
  };
  co_return co_await frame<void>(std::move(body));
}

asio::awaitable<Result<std::optional<Bytes>>> SftpStore::get(std::string key) {
  if (auto ok = check(key); !ok) co_return std::unexpected(ok.error());
  std::function<Result<std::optional<Bytes>>(Conn&)> body = [key = std::move(key)](Conn& c) {
    return get_body(c, key);
  };
  co_return co_await frame<std::optional<Bytes>>(std::move(body));
}

asio::awaitable<Result<std::vector<std::string>>> SftpStore::list(std::string prefix) {
  std::string_view trimmed = prefix;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (!prefix.empty()) {
    if (trimmed.empty()) co_return std::unexpected(bad_key());
    if (auto ok = check(trimmed); !ok) co_return std::unexpected(ok.error());
  }
  std::function<Result<std::vector<std::string>>(Conn&)> body =
      [prefix = std::move(prefix)](Conn& c) { return list_body(c, prefix); };
  co_return co_await frame<std::vector<std::string>>(std::move(body));
}

asio::awaitable<Result<void>> SftpStore::remove(std::string key) {
  if (auto ok = check(key); !ok) co_return std::unexpected(ok.error());
  std::function<Result<void>(Conn&)> body = [key = std::move(key)](Conn& c) {
    return remove_body(c, key);
  };
  co_return co_await frame<void>(std::move(body));
}

asio::awaitable<Result<store::StorePtr>> open_seen(const profile::Profile& profile,
                                                   const secrets::JobSecrets& secrets,
                                                   std::shared_ptr<Seen> seen,
                                                   const secrets::Source& source) {
  auto pin = parse_pin(profile.value("ssh_pin").value_or(""));
  if (!pin) co_return std::unexpected(pin.error());
  std::string folder = profile.value("path").value_or("/Kestrin");
  if (auto ok = path_ok(folder); !ok) co_return std::unexpected(ok.error());
  const std::string host = profile.value("host").value_or("");
  std::string_view port_text;
  const auto port_field = profile.value("port");
  if (port_field) port_text = *port_field;
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(std::string(port_text)) == 0 || std::stoul(std::string(port_text)) > 65535) {
    co_return std::unexpected(StoreError::other("out_of_range"));
  }
  auto password = secrets::resolve(profile, secrets, "password", source);
  if (!password) co_return std::unexpected(StoreError::other("secret_store"));
  if (!seen) seen = std::make_shared<Seen>();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder == "/") folder.clear();

  auto settings = std::make_shared<Settings>();
  settings->host = host;
  settings->port = static_cast<unsigned int>(std::stoul(std::string(port_text)));
  settings->user = profile.value("user").value_or("");
  if (*password) settings->password = std::move(**password);
  settings->pin = *pin;
  settings->timeout = profile.timeout();
  settings->folder = folder;
  settings->seen = seen;

  auto pool = std::make_shared<SftpStore::Pool>();
  pool->settings = settings;
  auto first = co_await connect_slot(settings);
  if (!first) co_return std::unexpected(first.error());
  pool->open = 1;
  pool->idle.push_back(std::move(*first));
  std::unique_ptr<SftpStore> s(new SftpStore());
  s->pool_ = std::move(pool);
  s->seen_ = std::move(seen);
  s->timeout_ = settings->timeout;
  co_return store::StorePtr(std::move(s));
}

}  // namespace kestrin_remote::sftp
