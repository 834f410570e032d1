// The server console's front end: listener, peer filter, request reading,
// Host and POST checks, the route table and the answer writer.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/file.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/writer.h"
#include "view/console.h"
#include "view/http.h"
#include "view/setup.h"
#include "view/setup_page.h"

namespace kestrin_view::setup {

namespace {

namespace json = kestrin::json;
using http::ascii_lower;
using http::kJson;
using http::kText;

// Every answer of the console forbids framing as well.
constexpr std::string_view kFixedHeaders = "X-Frame-Options: DENY\r\n";
// The answer to a connection that no thread can be started for.
constexpr std::string_view kNoThread = "no thread can be started for the request; try again";
// How often the accept thread looks at its stop flag.
constexpr int kAcceptPollMs = 100;
// Set as SO_SNDTIMEO, so it limits how long one send may block, not how long the whole answer
// takes. Without it a client that stops reading could hold its thread.
constexpr std::chrono::seconds kWriteTimeout{5};
// How long a connection refused for want of a thread waits for the client
// to close its side after the answer (the accept loop waits with it).
constexpr std::chrono::milliseconds kRefuseWait{2000};

// Built through the JSON writer rather than by joining strings, so that quotes or control
// characters in the text cannot break the document.
std::string error_json(std::string_view text) {
  return json::to_string(json::Value(json::Object{{"error", json::Value(text)}}));
}

Answer text_answer(int status, std::string_view text) {
  return {status, std::string(kText), std::string(text), std::nullopt};
}

Answer json_error(int status, std::string_view text) {
  return {status, std::string(kJson), error_json(text), std::nullopt};
}

Answer json_answer(int status, const json::Value& body) {
  return {status, std::string(kJson), json::to_string(body), std::nullopt};
}

// One part of a host name between dots: 1 to 63 ASCII letters, digits or hyphens. A dot is not
// accepted, so callers split on dots first.
bool label_ok(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  for (const char c : label) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Content-Length as an unsigned decimal with an optional "+"; anything else,
// or a value that overflows, is 0.
std::uint64_t content_length(std::string_view v) {
  // Only one sign is taken off: "+12" reads as 12, while "++12" meets the second "+" in the loop
  // and reads as 0.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. The quotient is
    // the largest n for which n * 10 + digit still fits in 64 bits.
    if (n > (UINT64_MAX - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

// A text field of a JSON body: missing or not a string reads as empty.
std::string_view text_field(const json::Value& body, std::string_view name) {
  // The result is a view of the string held by the JSON value, so the body must outlive it. The
  // routes use it only within their own call.
  const json::Value* v = body.find(name);
  if (v == nullptr) return {};
  const std::string* s = v->as_string();
  return s == nullptr ? std::string_view() : std::string_view(*s);
}

// The address of a connected peer as text; empty when it cannot be read.
std::string peer_text(int fd) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const void* address = nullptr;
  if (peer.ss_family == AF_INET) {
    address = &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr;
  } else if (peer.ss_family == AF_INET6) {
    address = &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
  }
  // The pointer is still null when the peer is neither IPv4 nor IPv6, and the function then
  // returns an empty text.
  if (address == nullptr || ::inet_ntop(peer.ss_family, address, text, sizeof text) == nullptr) {
    return {};
  }
  return text;
}

// How many addresses the setup line names at most.
constexpr std::size_t kPageAddresses = 8;

// One row of the route table. Rows are tried in order within a method; a
// row that needs a session answers 401 without one.
struct Route {
  std::string_view method;
  std::string_view path;
  bool sign_in;
  // A plain function pointer, to which the captureless lambdas below convert; this lets the table
  // be constexpr. The body is a default-constructed value for a GET and for a POST whose body does
  // not parse.
  Answer (*run)(Setup& setup, const Request& request, const json::Value& body);
};

// The status keeps its default of 200 and no cookie is set.
Answer asset(std::string_view type, std::string_view body) {
  Answer a;
  a.content_type = std::string(type);
  a.body = std::string(body);
  return a;
}

// Method and path must match exactly, and the path comes without its query. Setup and login need
// no session because they are the way to get one. A new route that changes something should set
// sign_in, since answer() checks that flag before calling the handler.
constexpr std::array kRoutes{
    Route{"GET", "/", false,
          [](Setup&, const Request&, const json::Value&) {
            return asset("text/html; charset=utf-8", kPage);
          }},
    Route{"GET", "/index.html", false,
          [](Setup&, const Request&, const json::Value&) {
            return asset("text/html; charset=utf-8", kPage);
          }},
    Route{"GET", "/health", false,
          [](Setup&, const Request&, const json::Value&) { return text_answer(200, "ok"); }},
    Route{"GET", "/setup.js", false,
          [](Setup&, const Request&, const json::Value&) {
            return asset("text/javascript; charset=utf-8", kScript);
          }},
    Route{"GET", "/setup.css", false,
          [](Setup&, const Request&, const json::Value&) {
            return asset("text/css; charset=utf-8", kStyle);
          }},
    Route{"POST", "/api/setup", false,
          [](Setup& s, const Request& r, const json::Value& body) {
            return s.first_setup(r.peer, text_field(body, "code"), text_field(body, "password"));
          }},
    Route{"POST", "/api/login", false,
          [](Setup& s, const Request& r, const json::Value& body) {
            return s.login(r.peer, text_field(body, "password"));
          }},
    Route{"POST", "/api/logout", true,
          [](Setup& s, const Request& r, const json::Value&) { return s.logout(r); }},
    Route{"POST", "/api/password", true,
          [](Setup& s, const Request& r, const json::Value& body) {
            return s.change_password(r.peer, text_field(body, "current"),
                                     text_field(body, "password"));
          }},
    Route{"GET", "/api/state", false,
          [](Setup& s, const Request& r, const json::Value&) {
            // Open to everyone so that the page can poll before sign-in; the session check is
            // passed on as a flag that decides how much state_json() tells.
            return json_answer(200, s.state_json(s.signed_in(r)));
          }},
    Route{"POST", "/api/pair/open", true,
          [](Setup& s, const Request&, const json::Value&) { return s.pair_open(); }},
    Route{"POST", "/api/pair/answer", true,
          [](Setup& s, const Request&, const json::Value& body) { return s.pair_answer(body); }},
    Route{"POST", "/api/device/admin", true,
          [](Setup& s, const Request&, const json::Value& body) { return s.device_admin(body); }},
};

constexpr std::string_view kApiPrefix = "/api/";

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view Request::path() const {
  // Without a "?" find() gives npos, and substr then returns the whole target. The view points
  // into the request.
  return std::string_view(target).substr(0, target.find('?'));
}

std::string_view Request::query() const {
  const auto q = target.find('?');
  // Only the first "?" separates: "/a?b?c" has the query "b?c".
  return q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
}

std::expected<std::optional<Request>, IoError> read_request(int fd) {
  timeval tv{};
  // The limit applies to each recv, not to the whole request: every arriving piece starts a new
  // wait.
  tv.tv_sec = static_cast<time_t>(kReadTimeout.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(IoError::last());
  }
  const auto read_some = [fd](std::string& into) -> std::expected<std::size_t, IoError> {
    char chunk[kReadChunk];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // A signal may interrupt recv before any data came; that is not a failure, so the read is
      // repeated. A time-out does come back as an error, and 0 means that the client closed its
      // side.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(IoError::last());
      into.append(chunk, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
  };

  // The head: everything read counts, body bytes that came with it too.
  std::string buffer;
  std::size_t head_end = std::string::npos;
  for (;;) {
    // The whole buffer is searched each time, so a blank line split between two reads is still
    // found. The size limit below keeps the repeated search short.
    if (const auto at = buffer.find("\r\n\r\n"); at != std::string::npos) {
      head_end = at + 4;
      break;
    }
    std::string chunk;
    auto n = read_some(chunk);
    if (!n) return std::unexpected(n.error());
    // Checked before appending, so the buffer stays within kMaxHead. Body bytes that arrive with
    // the head count too. A client that closes before the blank line gets the same result as one
    // with too large a head.
    if (*n == 0 || buffer.size() + *n > kMaxHead) return std::optional<Request>();
    buffer += chunk;
  }

  Request request;
  http::Head head = http::read_head(std::string_view(buffer).substr(0, head_end));
  request.method = std::move(head.method);
  request.target = std::move(head.target);
  request.headers = std::move(head.headers);

  const std::uint64_t length =
      content_length(request.header("content-length").value_or(std::string_view()));
  // Refused before more of the body is read, which also bounds the loop below: it stops at most
  // one chunk past the announced length.
  if (length > kMaxBody) return std::optional<Request>();
  request.body = buffer.substr(head_end);
  // A body can carry a password, and its first bytes may have arrived in this buffer. Wiping must
  // come after the copy into request.body.
  kestrin::base::wipe(buffer.data(), buffer.size());
  while (request.body.size() < length) {
    auto n = read_some(request.body);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::optional<Request>();
  }
  // Drops what came after the announced length: with a length of 10 and 12 bytes received, 10
  // remain. With no Content-Length the body becomes empty.
  request.body.resize(static_cast<std::size_t>(length));
  return std::optional<Request>(std::move(request));
}

bool peer_admitted(const sockaddr* address, std::size_t size) {
  if (address == nullptr) return false;
  // The size is tested before the cast, so a truncated address is refused instead of being read
  // past its end.
  if (address->sa_family == AF_INET && size >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    const std::uint32_t a = ntohl(in->sin_addr.s_addr);
    const auto within = [a](std::uint32_t net, int bits) {
      const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
      return (a & mask) == net;
    };
    return within(0x0A000000, 8) || within(0x7F000000, 8) || within(0xAC100000, 12) ||
           within(0xC0A80000, 16) || within(0xA9FE0000, 16) || within(0x64400000, 10);
  }
  if (address->sa_family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

std::vector<std::string> page_addresses() {
  std::vector<std::string> lan;
  std::vector<std::string> loopback;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      // getifaddrs lists an interface without an address with a null ifa_addr, so that test must
      // come first.
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      if ((i->ifa_flags & IFF_UP) == 0) continue;
      if (!peer_admitted(i->ifa_addr, sizeof(sockaddr_in))) continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
      auto& into = (i->ifa_flags & IFF_LOOPBACK) != 0 ? loopback : lan;
      if (std::find(into.begin(), into.end(), text) == into.end()) into.emplace_back(text);
    }
    ::freeifaddrs(list);
  }
  lan.insert(lan.end(), loopback.begin(), loopback.end());
  if (lan.empty()) lan.emplace_back("127.0.0.1");
  // Cut after the loopback addresses were appended, so they go first: with eight LAN addresses no
  // loopback address is named.
  if (lan.size() > kPageAddresses) lan.resize(kPageAddresses);
  return lan;
}

bool host_ok(std::string_view raw, std::uint16_t port) {
  const std::string host = ascii_lower(raw);
  const std::string suffix = ":" + std::to_string(port);
  // The port is required, and "<=" also refuses a value that is nothing but the port, so the name
  // below has at least one character.
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  const std::string_view name = std::string_view(host).substr(0, host.size() - suffix.size());

  std::string_view bare = name;
  while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
  // inet_pton needs a terminated string, which a view into the middle of the host does not give.
  const std::string bare_text(bare);
  unsigned char parsed[sizeof(in6_addr)];
  // Any literal address passes, not just those of this machine. The brackets are gone by now:
  // "[::1]:47111" is tested as "::1".
  if (::inet_pton(AF_INET, bare_text.c_str(), parsed) == 1 ||
      ::inet_pton(AF_INET6, bare_text.c_str(), parsed) == 1) {
    return true;
  }

  if (label_ok(name)) return true;
  for (const std::string_view local : {".local", ".lan", ".home.arpa", ".internal"}) {
    if (!name.ends_with(local)) continue;
    std::string_view before = name.substr(0, name.size() - local.size());
    if (before.empty()) return false;
    for (;;) {
      const auto dot = before.find('.');
      // Every label in front of the suffix is checked. "my.nas.local" leaves "my.nas", so "my" and
      // then "nas" are tested; "a..local" leaves "a." and fails on the empty label after the dot.
      if (!label_ok(before.substr(0, dot))) return false;
      if (dot == std::string_view::npos) return true;
      before.remove_prefix(dot + 1);
    }
  }
  return false;
}

bool origin_ok(std::optional<std::string_view> origin, std::optional<std::string_view> host) {
  if (!origin) return true;
  if (!host) return false;
  // Compared byte for byte with the Host as received, port included and without lower-casing. The
  // origin "null" that browsers send for opaque origins does not match.
  return *origin == "http://" + std::string(*host);
}

Answer Setup::answer(const Request& request) {
  const auto host = request.header("host");
  // Comes before everything else, so even the static pages are refused under a foreign host name.
  // This stops a web site whose DNS name is pointed at this machine from using the console through
  // a visitor's browser.
  if (!host || !host_ok(*host, port_)) return text_answer(403, "forbidden");
  const bool get = request.method == "GET";
  if (!get && request.method != "POST") return text_answer(405, "method");

  std::optional<json::Value> body;
  if (!get) {
    // A plain HTML form cannot set this header, and a script on another origin needs a preflight
    // first, whose OPTIONS request gets the 405 above.
    if (request.header("x-kestrin") != std::optional<std::string_view>("1") ||
        !origin_ok(request.header("origin"), host)) {
      return text_answer(403, "forbidden");
    }
    auto parsed = json::parse(request.body, 64);
    // A body that does not parse is not refused here; the route runs with a default value. The
    // optional is thus filled for every POST, which the dereference further down relies on.
    body = parsed ? std::move(*parsed) : json::Value();
  }
  const json::Value none;
  const std::string_view path = request.path();
  for (const Route& route : kRoutes) {
    if (route.method != request.method || route.path != path) continue;
    if (route.sign_in && !signed_in(request)) return json_error(401, "sign in first");
    return route.run(*this, request, body ? *body : none);
  }
  if (get && !path.starts_with(kApiPrefix)) return text_answer(404, "not found");
  // Checked before the console's routes are looked up, so without a session a known and an unknown
  // API path get the same 401. A POST to an unknown path outside the prefix also ends here.
  if (!signed_in(request)) return json_error(401, "sign in first");
  if (path.starts_with(kApiPrefix)) {
    const std::string_view route = path.substr(kApiPrefix.size());
    const console::Console api = console();
    // The route is given without its prefix. In the result the body comes first and the status
    // second; an empty result falls through to the 404.
    const auto answered = get ? api.get(route, request.query()) : api.post(route, *body);
    if (answered) return json_answer(answered->second, answered->first);
  }
  return json_error(404, "not found");
}

std::expected<void, IoError> Setup::handle(int fd) {
  auto request = read_request(fd);
  if (!request) return std::unexpected(request.error());
  // Filled in before answer() runs, because the sign-in operations count failures by this address.
  if (*request) (*request)->peer = peer_text(fd);
  const Answer a = *request ? answer(**request) : text_answer(400, "bad request");
  if (*request) {
    // The answer owns its strings, so the body, which may hold a password, can be wiped before the
    // sending starts.
    kestrin::base::wipe((*request)->body.data(), (*request)->body.size());
  }
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(kWriteTimeout.count());
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string cookie = a.cookie ? "Set-Cookie: " + *a.cookie + "\r\n" : std::string();
  return http::respond(fd, a.status, a.content_type, a.body, kFixedHeaders, cookie);
}

std::expected<std::shared_ptr<Setup>, IoError> Setup::start(Options options) {
  auto setup = make(std::move(options));
  if (!setup) return setup;
  Setup& s = **setup;

  // Owned here so that each early return closes the socket; release() later hands it to the
  // object, whose destructor closes it.
  kestrin::base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::unexpected(IoError::last());
  const int on = 1;
  (void)::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(s.options_.port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 128) != 0) {
    return std::unexpected(IoError::last());
  }
  sockaddr_in bound{};
  socklen_t bound_size = sizeof bound;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0) {
    return std::unexpected(IoError::last());
  }
  // Read back from the socket because a requested port of 0 lets the system choose. It must be set
  // before the accept thread starts, since host_ok() compares every Host header with it.
  s.port_ = ntohs(bound.sin_port);
  s.listener_ = listener.release();
  // The thread gets a weak pointer because a shared one would keep the object alive, and the
  // destructor that sets the stop flag would not run.
  std::weak_ptr<Setup> weak = *setup;
  try {
    s.accept_ = std::thread([&s, weak]() { s.accept_loop_from(weak); });
  } catch (const std::system_error&) {
    return std::unexpected(IoError::custom(
        kestrin::base::IoKind::Other,
        "thread_start_failed: the system would not start a thread for the console"));
  }
  // Said once it answers.
  s.announce();
  return setup;
}

void Setup::accept_loop_from(const std::weak_ptr<Setup>& weak) {
  ::pthread_setname_np(::pthread_self(), "kestrin-console");
  while (!stop_.load()) {
    pollfd p{listener_, POLLIN, 0};
    // Waits with a time-out instead of blocking in accept, so that a set stop flag is noticed
    // within about 100 ms.
    const int ready = ::poll(&p, 1, kAcceptPollMs);
    if (ready <= 0) continue;
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    kestrin::base::UniqueFd connection(
        ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC));
    if (!connection) continue;
    // Anybody else is closed on without a byte.
    if (!peer_admitted(reinterpret_cast<const sockaddr*>(&peer), peer_size)) continue;
    // Each connection thread holds a strong reference, so the object outlives the requests being
    // answered. A failed lock means that the last owner is gone and the loop has to end.
    std::shared_ptr<Setup> self = weak.lock();
    if (!self) return;
    // Shared with the thread, so that a thread that cannot be started
    // leaves the connection here to be answered.
    auto held = std::make_shared<kestrin::base::UniqueFd>(std::move(connection));
    try {
      std::thread([self = std::move(self), held]() mutable {
        ::pthread_setname_np(::pthread_self(), "kestrin-console");
        (void)self->handle(held->get());
        *held = kestrin::base::UniqueFd();
        // Dropped only after the connection is closed: if this is the last reference, the
        // destructor runs on this thread and waits for the accept thread, and the client should
        // not wait with it.
        self.reset();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the request is refused at once, and the
      // connection closed only once the client has the answer.
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(kWriteTimeout.count());
      (void)::setsockopt(held->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      // Runs on the accept thread itself, so no other connection is accepted until it returns;
      // hence the time limits.
      http::refuse(held->get(), 503, kText, kNoThread, kFixedHeaders, kRefuseWait);
    }
  }
}

Setup::~Setup() {
  stop_.store(true);
  if (accept_.joinable()) {
    // The last reference can be dropped on the accept thread, and a thread cannot join itself:
    // join() would throw out of the destructor.
    if (accept_.get_id() == std::this_thread::get_id()) {
      accept_.detach();
    } else {
      accept_.join();
    }
  }
  // Closed after the join, so the loop does not poll a descriptor number that the system may
  // already have given to another file. It is still -1 when no listener was bound.
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace kestrin_view::setup
