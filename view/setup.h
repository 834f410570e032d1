#pragma once
// The server console's HTTP front end and its sign-in: a small HTTP/1.1
// server on all IPv4 interfaces that the owner of an always-on server reaches
// from a browser on the local network.
//
// Only peers at loopback, private, link-local and shared addresses are
// answered; every request must name this server in its Host header by an
// address or a local name and the bound port, and every POST must carry
// "X-Kestrin: 1" and, when it has an Origin, the origin of its own Host. The
// console is closed behind one password, chosen the first time with a setup
// code that only the server's output shows; a sign-in gives a session cookie
// for 12 hours. Failed attempts of every kind count together per client
// address: an address's fifth starts a lock-out of a minute for that address
// alone, so a stranger on the network locks out only himself. Each failure
// is written to the server's output with the address (never what was typed).
//
// One request per connection, one thread per connection; the sign-in state
// sits behind one mutex, and password hashing runs outside it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <atomic>

#include "base/io_error.h"
#include "view/host_call.h"

struct sockaddr;

namespace kestrin::base {
class Writer;
}
namespace kestrin::json {
class Value;
}
namespace kestrin_sync::service {
class SyncService;
}
namespace kestrin_view::console {
struct Console;
}

namespace kestrin_view::setup {

using kestrin::base::IoError;

// Request limits.
inline constexpr std::size_t kReadChunk = 2048;
inline constexpr std::size_t kMaxHead = 16'384;
inline constexpr std::size_t kMaxBody = 16'384;
inline constexpr std::chrono::seconds kReadTimeout{5};

// Sign-in limits.
inline constexpr std::chrono::seconds kSessionLife{43'200};
inline constexpr std::chrono::seconds kLockOut{60};
inline constexpr std::uint32_t kMaxFailures = 5;
// Client addresses whose failures are remembered one by one. Past that, new
// addresses share one count, so a flood of addresses cannot grow the table;
// the addresses already in it keep their own.
inline constexpr std::size_t kMaxClients = 1024;
inline constexpr std::size_t kMinPassword = 10;  // Unicode scalars

// Password hashing: Argon2id, version 19.
inline constexpr std::uint32_t kArgonMemoryKiB = 19'456;
inline constexpr std::uint32_t kArgonPasses = 2;
inline constexpr std::uint32_t kArgonLanes = 1;
inline constexpr std::size_t kArgonOutput = 32;
inline constexpr std::size_t kSaltBytes = 16;

inline constexpr std::string_view kCookieName = "kss";
inline constexpr std::string_view kSetupFile = "setup.json";

// One parsed request.
struct Request {
  std::string method;
  std::string target;
  // In arrival order; names lower-cased, names and values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // exactly Content-Length bytes
  // The client's address ("192.168.1.20", "::1"); empty when not known.
  std::string peer;

  // The value of the first header of this (lower-case) name.
  std::optional<std::string_view> header(std::string_view name) const;
  // The target up to its first "?", and the text after it.
  std::string_view path() const;
  std::string_view query() const;
};

// Reads one request from a connected socket (setting its read time-out).
// Nothing when the request is malformed or too large (to be answered 400);
// an error when reading failed or timed out (the connection is closed
// without an answer).
std::expected<std::optional<Request>, IoError> read_request(int fd);

// Whether a peer may be answered at all: IPv4 loopback, private (RFC 1918),
// link-local and shared (100.64.0.0/10) addresses, and IPv6 ::1.
bool peer_admitted(const sockaddr* address, std::size_t size);

// The addresses a browser can open the console at, for the setup line: the
// IPv4 addresses of this machine's interfaces that are up and that the peer
// filter admits, loopback last, at most eight; "127.0.0.1" when none can be
// read.
std::vector<std::string> page_addresses();

// Whether a Host header value (as received) names this server at `port`.
bool host_ok(std::string_view host, std::uint16_t port);

// Whether a POST's Origin is its own: none, or "http://" + Host exactly.
bool origin_ok(std::optional<std::string_view> origin, std::optional<std::string_view> host);

// The session token of the request's first Cookie header, when well formed.
std::optional<std::string> session_of(const Request& request);

// `count` bytes from the system's entropy call as lower-case hex, or the
// error "no random source".
std::expected<std::string, IoError> random_hex(std::size_t count);

// The password file: a JSON object whose optional "password" is the hash.
// A missing file reads as no password.
std::expected<std::optional<std::string>, IoError> load(const std::filesystem::path& file);
std::expected<void, IoError> save(const std::filesystem::path& file,
                                  const std::optional<std::string>& hash);

// Hashes a password into a PHC string with a fresh salt, and checks one
// against such a string (any string that does not parse is a mismatch).
std::expected<std::string, std::string> hash_password(std::string_view password);
bool password_matches(std::string_view password, const std::string& hash);

// The length of a text in Unicode scalars.
std::size_t scalar_count(std::string_view utf8);

// One answer: status, content type, body and an optional Set-Cookie value.
struct Answer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::optional<std::string> cookie;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct Options {
  std::filesystem::path data_folder;
  std::filesystem::path folders_root;
  // The folder of the sync service's state; the password file lives there.
  std::filesystem::path sync_data_folder;
  std::uint16_t port = 47'111;  // 0: the system picks one
  kestrin::base::Writer* out = nullptr;
  Clock clock;  // empty: the steady clock
  // The sync service the console shows and changes (the console's API
  // routes are not answered without one), and the way to the vault host.
  std::shared_ptr<kestrin_sync::service::SyncService> sync;
  console::HostCall host;
};

class Setup : public std::enable_shared_from_this<Setup> {
 public:
  // Reads the password file, makes the setup code, binds 0.0.0.0:`port`,
  // writes the setup line (the addresses the console answers on with the
  // bound port, and the setup code while no password is saved) and starts
  // the accept thread.
  static std::expected<std::shared_ptr<Setup>, IoError> start(Options options);
  // The same without a listener: `port` is the one Host headers must name.
  static std::expected<std::shared_ptr<Setup>, IoError> open(Options options);

  ~Setup();
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;

  std::uint16_t port() const { return port_; }

  // Reads one request from an accepted connection, answers it and closes it.
  std::expected<void, IoError> handle(int fd);
  // The answer to one request: Host check, method, POST guard, routes.
  Answer answer(const Request& request);

  // The sign-in operations; `client` is the address whose failures count.
  Answer first_setup(std::string_view client, std::string_view code, std::string_view password);
  Answer login(std::string_view client, std::string_view password);
  Answer change_password(std::string_view client, std::string_view current,
                         std::string_view password);
  Answer new_session();
  Answer logout(const Request& request);
  bool signed_in(const Request& request);

  // The state the page polls: whether setup is needed and, signed in, the
  // server's name, sync listener, pairing, devices, shares and disk space.
  kestrin::json::Value state_json(bool signed_in);
  // The pairing window, the answer to the pairing question, and whether a
  // paired device may add folders here.
  Answer pair_open();
  Answer pair_answer(const kestrin::json::Value& body);
  Answer device_admin(const kestrin::json::Value& body);
  // The context of the console's API routes.
  console::Console console() const;

 private:
  struct Private {};

 public:
  Setup(Private, Options options, std::optional<std::string> hash, std::string code);

 private:
  // The failed attempts of one client address.
  struct Attempts {
    std::uint32_t failures = 0;
    // Password checks under way outside the lock: they count against the
    // failure budget until their result is in, so that attempts started at
    // once cannot get more guesses than the lock-out allows.
    std::uint32_t checking = 0;
    std::optional<std::chrono::steady_clock::time_point> locked_until;
  };
  struct State {
    std::optional<std::string> hash;
    std::map<std::string, std::chrono::steady_clock::time_point> sessions;
    // By client address, at most kMaxClients of them. An entry stays while
    // a check of its client is under way, so a reference taken under the
    // lock still holds when the lock is taken again after the check.
    std::map<std::string, Attempts, std::less<>> attempts;
    // The count shared by the clients that found the table full.
    Attempts shared;
  };

  // Reads the password file and makes the setup code.
  static std::expected<std::shared_ptr<Setup>, IoError> make(Options options);
  // Writes the setup line: the console's addresses, and the setup code
  // while no password is saved.
  void announce();
  std::chrono::steady_clock::time_point now() const;
  // Under the lock: the entry that counts the client's failures, made when
  // the client has none.
  Attempts& attempts_of(std::string_view client);
  // Under the lock: a success clears the failures of the client's entry.
  void clear_failures(std::string_view client, Attempts& attempts);
  // Under the lock: the lock-out answer, when one applies.
  std::optional<Answer> locked_out(Attempts& attempts, std::chrono::steady_clock::time_point now);
  // Under the lock: counts a failure; true when it starts a lock-out.
  bool count_failure(Attempts& attempts);
  // Writes a failed attempt to the server's output.
  void note_failure(std::string_view client, std::string_view what, bool locked);
  void accept_loop_from(const std::weak_ptr<Setup>& weak);

  Options options_;
  std::filesystem::path setup_file_;
  std::string code_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  State state_;
  // Serialises lines to the output, which connection threads share.
  std::mutex out_mutex_;
  std::atomic<bool> stop_{false};
  int listener_ = -1;
  std::thread accept_;
};

}  // namespace kestrin_view::setup
