// The server console's front end and sign-in: Host and peer filters, the
// POST guard, request limits, sessions, the lock-out and the password file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/writer.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"
#include "view/setup.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrin_view::setup;
using Instant = std::chrono::steady_clock::time_point;
using kestrin::testing::tcp_exchange;

// Several tests spell this port out in their Host and Origin strings, so a new value here must be
// carried into those literals too. The host table also needs its other port, 47112, to stay
// different from it.
constexpr std::uint16_t kPort = 47111;
// At 21 characters it clears the minimum of 10, so a refusal in a test that uses it comes from
// something other than length. The cross-site login case repeats it literally in its JSON body.
constexpr std::string_view kPassword = "correct horse battery";
constexpr std::string_view kClient = "192.168.1.20";

// A clock that moves only when told.
struct ManualClock {
  // Shared, so that a clock function handed to a console keeps the counter alive by itself, and
  // atomic, because the lock-out test signs in from twelve threads that may read the time at once.
  std::shared_ptr<std::atomic<std::int64_t>> seconds =
      std::make_shared<std::atomic<std::int64_t>>(0);
  // The returned function holds the counter, not a copied time, so a later advance() is seen by a
  // console that was opened before it.
  Clock clock() const {
    auto s = seconds;
    return [s]() { return Instant{} + std::chrono::hours(1) + std::chrono::seconds(s->load()); };
  }
  void advance(std::int64_t by) { seconds->fetch_add(by); }
};

// A console without a listener, its setup code read from its start line.
struct Console {
  // Members are destroyed in reverse order. The console was given a pointer to `out` and works in
  // `dir`, so `setup` has to stay declared after both, or it would outlive what it uses.
  kestrin::testing::TempDir dir{"console"};
  ManualClock time;
  kestrin::base::StringWriter out;
  std::shared_ptr<Setup> setup;
  std::string code;

  // Without an argument the password file goes into the console's own temporary folder. A test
  // passes another folder to control whether saving can work, as with one that does not exist yet.
  explicit Console(fs::path sync_folder = {}) {
    Options options;
    options.data_folder = dir.path();
    options.folders_root = dir / "folders";
    options.sync_data_folder = sync_folder.empty() ? dir.path() : sync_folder;
    options.port = kPort;
    options.out = &out;
    options.clock = time.clock();
    reopen(options);
  }
  // Replaces the running console, as a restart would. `out` keeps the text of earlier starts, so
  // the search runs from the end to find the newest code: the phrase is 22 characters long and the
  // code is the 8 after it. A start that prints no code leaves the old one in `code`.
  void reopen(Options options) {
    auto opened = Setup::open(std::move(options));
    EXPECT_TRUE(opened.has_value());
    setup = *opened;
    const auto at = out.text().rfind("first-time setup code ");
    code = at == std::string::npos ? std::string() : out.text().substr(at + 22, 8);
  }
  // First setup; the session cookie's token.
  std::string set_up() {
    // The cookie begins with "kss=", 4 characters, followed by a token of 64, which is what the
    // substr takes. This works once per console: a second first_setup is answered with "already
    // set up".
    const Answer a = setup->first_setup(kClient, code, kPassword);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(a.cookie.has_value());
    return a.cookie ? a.cookie->substr(4, 64) : std::string();
  }
};

// Builds the request directly, without read_request, so nothing trims or checks it on the way.
// Header names are therefore given in lower case, the form in which the tests look them up.
Request request(std::string method, std::string target,
                std::vector<std::pair<std::string, std::string>> headers, std::string body = {}) {
  return Request{std::move(method), std::move(target), std::move(headers), std::move(body), {}};
}

// A host passes as an IP literal, a single label, or a dotted name with a local suffix, compared
// without regard to case, and in each case with exactly this port behind it. The name with a NUL
// inside is given its length, 11, because a view built from the plain literal would end at the NUL
// and test just "nas".
TEST(ConsoleHost, TableOfHostHeaders) {
  struct Case {
    std::string_view host;
    bool ok;
  } const cases[] = {
      {"192.168.1.5:47111", true},
      {"nas.local:47111", true},
      {"nas:47111", true},
      {"nas.LAN:47111", true},
      {"NAS.Home.Arpa:47111", true},
      {"a.b-c.internal:47111", true},
      {"[::1]:47111", true},
      {"127.0.0.1:47111", true},
      {"example.com:47111", false},  // dots, but no local suffix
      {"nas.local", false},          // no port
      {"nas.local:47112", false},    // another port
      {"nas.local:047111", false},   // the port as we write it, no leading zero
      {"a..b.local:47111", false},   // an empty part
      {".local:47111", false},       // nothing before the suffix
      {"nas_box:47111", false},      // not a label character
      {":47111", false},
      {std::string_view("nas\0x:47111", 11), false},
      {"evil.com.local.example:47111", false},
  };
  for (const Case& c : cases) EXPECT_EQ(host_ok(c.host, kPort), c.ok) << c.host;
  // The limit is 63 characters for one label, as in DNS: 64 are refused, and the same label cut by
  // one is accepted.
  const std::string long_label(64, 'a');
  EXPECT_FALSE(host_ok(long_label + ":47111", kPort));
  EXPECT_TRUE(host_ok(long_label.substr(1) + ".local:47111", kPort));
}

TEST(ConsolePeer, OnlyPrivateLoopbackAndSharedAddressesAreAdmitted) {
  struct Case {
    const char* address;
    bool ok;
  } const cases[] = {
      {"192.168.1.20", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"127.0.0.1", true},
      {"169.254.3.4", true},
      {"100.64.0.9", true},
      {"100.127.255.254", true},
      {"100.128.0.1", false},
      {"203.0.113.7", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"::1", true},
      {"fe80::1", false},
      {"fd00::1", false},
      {"::ffff:192.168.1.20", false},
  };
  for (const Case& c : cases) {
    // The storage type is large and aligned enough for both families. A colon occurs only in the
    // IPv6 texts, the mapped one included, so it picks the family, and `size` is that of the
    // concrete structure and not of the storage.
    sockaddr_storage storage{};
    std::size_t size = 0;
    if (std::string_view(c.address).find(':') == std::string_view::npos) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, c.address, &in->sin_addr), 1);
      size = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, c.address, &in6->sin6_addr), 1);
      size = sizeof *in6;
    }
    EXPECT_EQ(peer_admitted(reinterpret_cast<const sockaddr*>(&storage), size), c.ok) << c.address;
  }
  // A family without an IP address has nothing to match against the ranges and is refused.
  sockaddr unix_peer{};
  unix_peer.sa_family = AF_UNIX;
  EXPECT_FALSE(peer_admitted(&unix_peer, sizeof unix_peer));
}

TEST(ConsoleGuard, PostNeedsTheMarkerHeaderAndItsOwnOrigin) {
  Console console;
  const std::string token = console.set_up();
  const std::string cookie = "kss=" + token;
  struct Case {
    const char* what;
    std::optional<std::string> marker;
    std::optional<std::string> origin;
    int status;
  } const cases[] = {
      {"marker, no origin", "1", std::nullopt, 404},
      {"marker, own origin", "1", "http://nas.local:47111", 404},
      {"no marker", std::nullopt, std::nullopt, 403},
      {"marker 2", "2", std::nullopt, 403},
      {"marker with blank inside", "1 1", std::nullopt, 403},
      {"foreign origin", "1", "http://evil.example:47111", 403},
      {"origin in another case", "1", "http://NAS.local:47111", 403},
      {"https origin", "1", "https://nas.local:47111", 403},
      {"null origin", "1", "null", 403},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers{{"host", "nas.local:47111"},
                                                             {"cookie", cookie}};
    if (c.marker) headers.emplace_back("x-kestrin", *c.marker);
    if (c.origin) headers.emplace_back("origin", *c.origin);
    // A path under /api/ that no route takes: 404 once past the guard.
    const Answer a = console.setup->answer(request("POST", "/api/nothing-here", headers, "{}"));
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
  }
  // An Origin with no Host to compare it with is refused, while a request without an Origin passes
  // even when the Host is missing too.
  EXPECT_FALSE(origin_ok("http://nas.local:47111", std::nullopt));
  EXPECT_TRUE(origin_ok(std::nullopt, std::nullopt));

  // The guard holds on the sign-in routes too: a cross-site login is refused
  // before the password is looked at.
  const Answer cross = console.setup->answer(
      request("POST", "/api/login",
              {{"host", "nas.local:47111"}, {"x-kestrin", "1"}, {"origin", "http://evil.example"}},
              "{\"password\":\"correct horse battery\"}"));
  // A wrong password is answered with 403 as well, so the body carries the right one: this 403 can
  // then come from the guard alone, and no session may be handed out with it.
  EXPECT_EQ(cross.status, 403);
  EXPECT_FALSE(cross.cookie.has_value());
}

// Methods are compared with their case, so "get" is refused like HEAD, before the path matters.
// Without a session an unknown path under /api/ answers 401 and does not reveal that it is
// unknown, while an unknown page answers 404. Errors under /api/ and for POST are JSON, the others
// plain text.
TEST(ConsoleRoutes, MethodsSignInAndFallbacks) {
  Console console;
  const std::string token = console.set_up();
  const std::pair<std::string, std::string> host{"host", "192.168.1.5:47111"};
  const std::pair<std::string, std::string> session{"cookie", "theme=x; kss=" + token};
  struct Case {
    std::string method;
    std::string target;
    bool with_session;
    int status;
    std::string body;
  } const cases[] = {
      {"HEAD", "/", false, 405, "method"},
      {"get", "/health", false, 405, "method"},
      {"GET", "/health", false, 200, "ok"},
      {"GET", "/health?x=1", false, 200, "ok"},
      {"GET", "/nowhere", false, 404, "not found"},
      {"GET", "/api/folders", false, 401, R"({"error":"sign in first"})"},
      {"GET", "/api/folders", true, 404, R"({"error":"not found"})"},
      {"POST", "/api/nowhere", false, 401, R"({"error":"sign in first"})"},
      {"POST", "/api/nowhere", true, 404, R"({"error":"not found"})"},
      {"POST", "/elsewhere", true, 404, R"({"error":"not found"})"},
      {"POST", "/api/password", false, 401, R"({"error":"sign in first"})"},
  };
  for (const Case& c : cases) {
    // Each request has a good Host and the marker, so a 401 in the table comes from the missing
    // session and not from an earlier check.
    std::vector<std::pair<std::string, std::string>> headers{host, {"x-kestrin", "1"}};
    if (c.with_session) headers.push_back(session);
    const Answer a = console.setup->answer(request(c.method, c.target, headers));
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
  }
  // No Host, or a foreign one, is refused before the method is looked at.
  EXPECT_EQ(console.setup->answer(request("HEAD", "/", {})).status, 403);
  EXPECT_EQ(console.setup->answer(request("GET", "/health", {{"host", "evil.com:47111"}})).status,
            403);
}

// Writes `data` to one end of a socket pair, closes it, and reads a request
// from the other.
std::expected<std::optional<Request>, kestrin::base::IoError> read_from(const std::string& data) {
  // One thread writes everything before it reads, so the data must fit the socket's buffer, or the
  // send would block for good; the largest here is a little over 16 KB. Shutting down the writing
  // side gives the reader an end of stream, without which a body shorter than announced would be
  // waited for forever. In the result an outer error is a failed read, and an empty optional is a
  // malformed request.
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(::send(pair[0], data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  ::shutdown(pair[0], SHUT_WR);
  auto r = read_request(pair[1]);
  ::close(pair[0]);
  ::close(pair[1]);
  return r;
}

TEST(ConsoleRequest, HeadAndBodyLimits) {
  // A head that reaches 16385 bytes without its blank line is malformed;
  // one that ends at exactly 16384 bytes is read.
  const std::string start = "GET / HTTP/1.1\r\nHost: nas:47111\r\nX-Pad: ";
  const std::string over = start + std::string(kMaxHead + 1 - start.size(), 'a');
  ASSERT_EQ(over.size(), 16'385u);
  auto r = read_from(over);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  // The 4 taken off are the closing "\r\n\r\n". With the 40 characters of `start`, the padding is
  // 16384 - 4 - 40 = 16340, which is also the length of the header value checked below.
  const std::string exact = start + std::string(kMaxHead - 4 - start.size(), 'a') + "\r\n\r\n";
  r = read_from(exact);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->header("x-pad")->size(), kMaxHead - 4 - start.size());

  // A length that is no number, is negative or overflows counts as no body: the request is still
  // read, with an empty one. A valid length above 16384, or one the stream does not fill, makes
  // the whole request malformed. Bytes past the length are left out, so 5 of "hello world" gives
  // "hello".
  struct Case {
    std::string length;
    std::string sent;
    std::optional<std::string> body;  // nothing: malformed
  } const cases[] = {
      {"5", "hello world", "hello"},
      {"+5", "hello", "hello"},
      {"abc", "hello", ""},
      {"+", "hello", ""},
      {"-1", "hello", ""},
      {"99999999999999999999999", "hello", ""},
      {"16385", std::string(16'385, 'x'), std::nullopt},
      {"16384", std::string(16'384, 'x'), std::string(16'384, 'x')},
      {"10", "short", std::nullopt},  // the stream ends first
  };
  for (const Case& c : cases) {
    r = read_from("POST /api/login HTTP/1.1\r\nHost: nas:47111\r\nContent-Length: " + c.length +
                  "\r\n\r\n" + c.sent);
    ASSERT_TRUE(r.has_value()) << c.length;
    ASSERT_EQ(r->has_value(), c.body.has_value()) << c.length;
    if (c.body) {
      EXPECT_EQ((*r)->body, *c.body) << c.length;
    }
  }

  // The request line and header shapes.
  r = read_from("GET /index.html?x=1 HTTP/1.1\r\n  Host :  Nas:47111  \r\nno colon\r\n\r\n");
  // The line without a colon is skipped and does not spoil the request. Blanks around a header's
  // name and value are trimmed, the value keeps its case, and the target is split at the question
  // mark into path and query.
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->method, "GET");
  EXPECT_EQ((*r)->path(), "/index.html");
  EXPECT_EQ((*r)->query(), "x=1");
  EXPECT_EQ((*r)->header("host"), "Nas:47111");
}

// A token is exactly 64 hex digits in either case, so 63, 65 or a "g" gives none. Blanks around a
// pair are trimmed, but "kss =" is a different name from "kss". An empty first kss is not passed
// over in favour of a good second one.
TEST(ConsoleSession, CookieShapes) {
  const std::string good(64, 'a');
  struct Case {
    std::string cookie;
    std::optional<std::string> token;
  } const cases[] = {
      {"kss=" + good, good},
      {"a=1;  kss=" + std::string(64, 'F') + " ; b=2", std::string(64, 'F')},
      {"kss=" + good.substr(1), std::nullopt},
      {"kss=" + good + "a", std::nullopt},
      {"kss=" + good.substr(1) + "g", std::nullopt},
      {"kss=; kss=" + good, std::nullopt},  // the first kss decides
      {"xkss=" + good, std::nullopt},
      {"kss =" + good, std::nullopt},
      {"kss", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_of(request("GET", "/", {{"cookie", c.cookie}})), c.token) << c.cookie;
  }
  // Only the first Cookie header is looked at.
  EXPECT_EQ(session_of(request("GET", "/", {{"cookie", "a=b"}, {"cookie", "kss=" + good}})),
            std::nullopt);
}

TEST(ConsoleSession, ExpiresTwelveHoursAfterItWasMadeAndLogoutEndsIt) {
  Console console;
  const std::string token = console.set_up();
  const Request signed_in = request("GET", "/", {{"cookie", "kss=" + token}});
  // A token of the right shape is not enough; it must be one the console handed out.
  EXPECT_FALSE(
      console.setup->signed_in(request("GET", "/", {{"cookie", "kss=" + std::string(64, '0')}})));

  // Twelve hours are 43200 seconds: the session holds at 43199 and is gone at 43200. The check in
  // between also shows that using a session does not extend it.
  console.time.advance(43'199);
  EXPECT_TRUE(console.setup->signed_in(signed_in));
  console.time.advance(1);
  EXPECT_FALSE(console.setup->signed_in(signed_in));

  const Answer login = console.setup->login(kClient, kPassword);
  ASSERT_EQ(login.status, 200);
  ASSERT_TRUE(login.cookie.has_value());
  // "kss=" and the 64 characters of the token make 68, so the attributes begin there. Max-Age
  // equals the server's own limit, and the first 68 characters are what a browser sends back as
  // its Cookie header.
  EXPECT_EQ(login.cookie->substr(68), "; Max-Age=43200; Path=/; HttpOnly; SameSite=Strict");
  const Request again =
      request("POST", "/api/logout",
              {{"host", "nas:47111"}, {"x-kestrin", "1"}, {"cookie", login.cookie->substr(0, 68)}});
  EXPECT_TRUE(console.setup->signed_in(again));
  const Answer out = console.setup->answer(again);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.cookie, "kss=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_FALSE(console.setup->signed_in(again));
}

// The failure that starts the lock-out is still answered as a failure, and 429 begins with the
// attempt after it. The lock ends 60 seconds after the fifth failure; the refused attempts at 0
// and 59 seconds do not prolong it.
TEST(ConsoleLockOut, FifthFailureIs403ThenLockedForAMinute) {
  Console console;
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(console.setup->first_setup(kClient, "00000000", kPassword).status, 403) << i;
  }
  // Even the right code is refused while locked out.
  Answer a = console.setup->first_setup(kClient, console.code, kPassword);
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.body, R"({"error":"too many attempts, wait a minute"})");
  console.time.advance(59);
  EXPECT_EQ(console.setup->first_setup(kClient, console.code, kPassword).status, 429);
  console.time.advance(1);
  // A blank-surrounded code is accepted; upper case is not the code.
  std::string upper = console.code;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A code made of digits alone has no upper-case form. It would then be the right code, set the
  // console up here and break the checks that follow.
  if (upper != console.code) {
    EXPECT_EQ(console.setup->first_setup(kClient, upper, kPassword).status, 403);
  }
  a = console.setup->first_setup(kClient, "  " + console.code + "\n", kPassword);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(console.setup->first_setup(kClient, console.code, kPassword).body,
            R"({"error":"already set up"})");

  // A success clears the count: four failures, a success, four more do not lock.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(console.setup->login(kClient, "wrong password!").status, 403);
  EXPECT_EQ(console.setup->login(kClient, kPassword).status, 200);
  // The new password is long enough, so the 403 is about the wrong current password and not about
  // length.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(
        console.setup->change_password(kClient, "not the password", "new password here").status,
        403);
  }
  EXPECT_EQ(console.setup->login(kClient, kPassword).status, 200);
}

TEST(ConsoleLockOut, CountsEachClientAddressAlone) {
  Console console;
  const std::string_view stranger = "192.168.1.66";
  const std::string_view owner = "192.168.1.20";
  const std::string_view other = "10.0.0.7";
  for (int i = 1; i <= 5; ++i) {
    // The typed text is one that occurs nowhere else, so finding it in the output later would
    // prove that a guess had been logged.
    EXPECT_EQ(console.setup->first_setup(stranger, "typed-guess", kPassword).status, 403) << i;
  }
  EXPECT_EQ(console.setup->first_setup(stranger, console.code, kPassword).status, 429);
  // The stranger's lock-out is his alone.
  ASSERT_EQ(console.setup->first_setup(owner, console.code, kPassword).status, 200);

  // Each failure is on the output with its address, never with what was typed.
  const std::string& out = console.out.text();
  EXPECT_EQ(out.find("typed-guess"), std::string::npos) << out;
  // All five failures share this beginning, the last one with the lock-out note behind it. The
  // sixth attempt, refused with 429, must add no such line, or the count would be six.
  std::size_t lines = 0;
  for (auto at = out.find("console: wrong setup code from 192.168.1.66"); at != std::string::npos;
       at = out.find("console: wrong setup code from 192.168.1.66", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 5u) << out;
  EXPECT_NE(out.find("console: wrong setup code from 192.168.1.66, locked out for a minute\n"),
            std::string::npos)
      << out;

  // Four wrong passwords of the owner, a success elsewhere that does not
  // clear them, and the fifth locks the owner only.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(console.setup->login(owner, "not it at all").status, 403);
  EXPECT_EQ(console.setup->login(other, kPassword).status, 200);
  EXPECT_EQ(console.setup->login(owner, "not it at all").status, 403);
  EXPECT_EQ(console.setup->login(owner, kPassword).status, 429);
  EXPECT_NE(out.find("console: wrong password from 192.168.1.20, locked out for a minute\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(console.setup->login(other, kPassword).status, 200);
  // The stranger was locked out by wrong setup codes, yet sign-in is refused as well: the lock
  // belongs to the address and not to the kind of attempt. The clock has not moved since, so it
  // still holds.
  EXPECT_EQ(console.setup->login(stranger, kPassword).status, 429);
  console.time.advance(60);
  EXPECT_EQ(console.setup->login(stranger, kPassword).status, 200);
  EXPECT_EQ(console.setup->login(owner, kPassword).status, 200);
}

TEST(ConsoleLockOut, AddressesPastTheTableShareOneCount) {
  Console console;
  // Gives each index its own address by carrying into the third part: 300 becomes 10.0.1.44.
  const auto address = [](std::size_t i) {
    return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  };
  // One failure each is enough to take a place in the table and stays far from the five that lock
  // an address out.
  for (std::size_t i = 0; i < kMaxClients; ++i) {
    ASSERT_EQ(console.setup->first_setup(address(i), "wrong", kPassword).status, 403) << i;
  }
  // The table is full: five new addresses spend one shared budget, and a
  // sixth new one finds it locked.
  for (std::size_t i = kMaxClients; i < kMaxClients + 5; ++i) {
    EXPECT_EQ(console.setup->first_setup(address(i), "wrong", kPassword).status, 403) << i;
  }
  EXPECT_EQ(console.setup->first_setup(address(kMaxClients + 5), console.code, kPassword).status,
            429);
  // The addresses in the table keep their own counts.
  EXPECT_EQ(console.setup->first_setup(address(0), "wrong", kPassword).status, 403);
  // The right code works here although the shared count is locked. It has to come last, since a
  // successful setup ends the use of first_setup on this console.
  EXPECT_EQ(console.setup->first_setup(address(1), console.code, kPassword).status, 200);
}

TEST(ConsoleLockOut, HoldsForAttemptsMadeAtOnce) {
  Console console;
  console.set_up();
  // Twelve wrong passwords at once: however they interleave, no more than
  // five are ever checked before the lock-out starts.
  constexpr int kThreads = 12;
  std::barrier start(kThreads);
  std::vector<int> statuses(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is copied because the loop changes it. The vector has its full size beforehand and each
    // thread writes its own element, so no lock is needed, and join() makes the results visible.
    threads.emplace_back([&, i]() {
      start.arrive_and_wait();
      statuses[static_cast<std::size_t>(i)] =
          console.setup->login(kClient, "guess number " + std::to_string(i)).status;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 403), 5);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kThreads - 5);
  EXPECT_EQ(console.setup->login(kClient, kPassword).status, 429);
  console.time.advance(60);
  EXPECT_EQ(console.setup->login(kClient, kPassword).status, 200);
}

// The texts have characters of one to four bytes: the euro sign is three bytes and counts as 1,
// the emoji of four bytes and the "x" count as 2.
TEST(ConsolePassword, LengthCountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t scalars;
  } const cases[] = {
      {"", 0}, {"abc", 3}, {"\u00e9\u00e9", 2}, {"\u20ac", 1}, {"\U0001F600x", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(scalar_count(c.text), c.scalars) << c.text;

  Console console;
  // Nine characters of two bytes each (18 bytes) are too short, and the
  // refusal does not count as a failure.
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += "\u00e9";
  // Six rounds, one more than the five failures that lock: if a short password counted, the sixth
  // would get 429 and the valid setup after the loop would be refused.
  for (int i = 0; i < 6; ++i) {
    const Answer a = console.setup->first_setup(kClient, console.code, nine);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, R"({"error":"use at least 10 characters"})");
  }
  const std::string ten = nine + "\u00e9";
  EXPECT_EQ(console.setup->first_setup(kClient, console.code, ten).status, 200);
  EXPECT_EQ(console.setup->login(kClient, ten).status, 200);
  // Sign-in does not apply the length rule: a password too short to be set is simply wrong here,
  // with 403 and not 400.
  EXPECT_EQ(console.setup->login(kClient, nine).status, 403);
}

TEST(ConsolePassword, FileSurvivesARestartAndChangesKeepSessions) {
  Console console;
  const std::string token = console.set_up();
  const fs::path file = console.dir / "setup.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Readable and writable by the owner alone, because the file holds the password's hash.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto hash = load(file);
  ASSERT_TRUE(hash.has_value() && hash->has_value());
  EXPECT_TRUE((*hash)->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << **hash;
  // The parameter prefix above is 31 characters, then come 22 for a salt of 16 bytes in unpadded
  // base64, a "$", and 43 for a hash of 32 bytes: 97 in all.
  EXPECT_EQ((*hash)->size(), 31u + 22 + 1 + 43);
  EXPECT_EQ(console.out.text().find("first-time setup code"),
            console.out.text().rfind("first-time setup code"));

  const Answer changed =
      console.setup->change_password(kClient, kPassword, "another long password");
  EXPECT_EQ(changed.status, 200);
  EXPECT_FALSE(changed.cookie.has_value());
  EXPECT_TRUE(console.setup->signed_in(request("GET", "/", {{"cookie", "kss=" + token}})));
  // kPassword is no longer the current password at this point, yet the answer is about the length:
  // the new password is measured before the current one is checked.
  EXPECT_EQ(console.setup->change_password(kClient, kPassword, "short").body,
            R"({"error":"use at least 10 characters"})");

  // A restart reads the new password back: its line names the console's
  // addresses and no setup code.
  const std::size_t before = console.out.text().size();
  // The folder has to be the same one, since setup.json is read from there. No clock is set, so
  // console.time does not drive the console opened here.
  Options options;
  options.sync_data_folder = console.dir.path();
  options.port = kPort;
  options.out = &console.out;
  console.reopen(options);
  const std::string again = console.out.text().substr(before);
  EXPECT_TRUE(again.starts_with("setup page: http://")) << again;
  EXPECT_TRUE(again.ends_with(":" + std::to_string(kPort) +
                              "/ \u2014 sign in with the console's password\n"))
      << again;
  EXPECT_EQ(again.find("setup code"), std::string::npos) << again;
  EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 1);
  // Changing the password kept this session, but a restart ends it: just the password is read back
  // from the file.
  EXPECT_FALSE(console.setup->signed_in(request("GET", "/", {{"cookie", "kss=" + token}})));
  EXPECT_EQ(console.setup->login(kClient, kPassword).status, 403);
  EXPECT_EQ(console.setup->login(kClient, "another long password").status, 200);
}

TEST(ConsolePassword, FileFormAndUnreadableFiles) {
  kestrin::testing::TempDir dir("setup-file");
  const fs::path file = dir / "setup.json";
  ASSERT_TRUE(save(file, std::nullopt).has_value());
  auto text = kestrin::base::read_file(file);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(std::string(text->begin(), text->end()), "{}");
  ASSERT_TRUE(save(file, std::string("$argon2id$x")).has_value());
  text = kestrin::base::read_file(file);
  EXPECT_EQ(std::string(text->begin(), text->end()), "{\n  \"password\": \"$argon2id$x\"\n}");

  // A missing or null password means that none is set, and other keys are ignored. A password of
  // another type, a top level that is no object, or text after the object is an error and is not
  // taken as "no password".
  struct Case {
    std::string content;
    bool ok;
    std::optional<std::string> hash;
  } const cases[] = {
      {" {\"other\": 1} \n", true, std::nullopt},
      {"{\"password\": null}", true, std::nullopt},
      {"{\"password\": \"h\"}", true, "h"},
      {"{\"password\": 5}", false, std::nullopt},
      {"[]", false, std::nullopt},
      {"{} x", false, std::nullopt},
      {"not json", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto bytes = kestrin::base::ByteView(
        reinterpret_cast<const std::uint8_t*>(c.content.data()), c.content.size());
    ASSERT_TRUE(kestrin::base::replace_file(file, bytes).has_value());
    auto r = load(file);
    ASSERT_EQ(r.has_value(), c.ok) << c.content;
    if (c.ok) {
      EXPECT_EQ(*r, c.hash) << c.content;
    } else {
      EXPECT_EQ(r.error().kind, kestrin::base::IoKind::InvalidData) << c.content;
    }
  }
  // The loop leaves "not json" in the file. Opening must fail on it; if it were read as no
  // password, a damaged file would put the console back to first setup with a new code.
  Options options;
  options.sync_data_folder = dir.path();
  EXPECT_FALSE(Setup::open(options).has_value());
}

TEST(ConsolePassword, AFailedSaveLeavesTheConsoleAskingForSetup) {
  kestrin::testing::TempDir dir("setup-unsaved");
  Console console(dir / "missing-folder");
  EXPECT_EQ(console.setup->first_setup(kClient, console.code, kPassword).body,
            R"({"error":"cannot save the password"})");
  // 409 and not 200: a password that could not be saved is not kept in memory either. The setup
  // code stays valid, so the same one works once the folder exists.
  EXPECT_EQ(console.setup->login(kClient, kPassword).status, 409);
  fs::create_directory(dir / "missing-folder");
  EXPECT_EQ(console.setup->first_setup(kClient, console.code, kPassword).status, 200);
}

TEST(ConsoleServer, AnswersOverTcpWithTheFixedHeaders) {
  kestrin::testing::TempDir dir("console-server");
  kestrin::base::StringWriter out;
  Options options;
  options.data_folder = dir.path();
  options.folders_root = dir / "folders";
  options.sync_data_folder = dir.path();
  // Zero lets the system pick a free port, so the real one has to be asked for after the start,
  // and the output can name it only once it is bound.
  options.port = 0;
  options.out = &out;
  auto setup = Setup::start(options);
  ASSERT_TRUE(setup.has_value()) << setup.error().message();
  const std::uint16_t port = (*setup)->port();
  ASSERT_NE(port, 0);
  // The setup line names the port that was bound and addresses to open,
  // loopback among them; the code follows them.
  const std::string& text = out.text();
  ASSERT_TRUE(text.starts_with("setup page: http://")) << text;
  const std::string page = text.substr(0, text.find('\n'));
  EXPECT_NE(
      page.find("http://127.0.0.1:" + std::to_string(port) + "/ \u2014 first-time setup code "),
      std::string::npos)
      << page;
  EXPECT_EQ(page.find('<'), std::string::npos) << page;
  // The Host has to name the bound port, or the host check would refuse each request with 403
  // before its route is reached.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  const std::string health = tcp_exchange(port, "GET /health HTTP/1.1\r\n" + host + "\r\n");
  // Comparing the beginning as one piece fixes the order of the headers as well as their values.
  // The content security policy is checked only up to its first directive.
  EXPECT_TRUE(
      health.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                         "Content-Length: 2\r\nCache-Control: no-store\r\n"
                         "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
                         "X-Frame-Options: DENY\r\nContent-Security-Policy: default-src 'none';"))
      << health;
  EXPECT_TRUE(health.ends_with("\r\nConnection: close\r\n\r\nok")) << health;

  const std::string head = tcp_exchange(port, "HEAD / HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\nmethod"));

  // The request line adds 16 bytes to the padding, 16416 in all, which is past the 16384 allowed
  // for a head. It has no Host either, but the 400 for a malformed head comes first.
  const std::string big = tcp_exchange(port, "GET / HTTP/1.1\r\n" + std::string(16'400, 'a'));
  EXPECT_TRUE(big.starts_with("HTTP/1.1 400 Bad Request\r\n")) << big.substr(0, 100);
  EXPECT_TRUE(big.ends_with("bad request"));

  // The body is 26 bytes long, as announced. Its password is never compared, because nothing has
  // been set up yet and sign-in answers 409 until then.
  const std::string login = tcp_exchange(
      port, "POST /api/login HTTP/1.1\r\n" + host +
                "X-Kestrin: 1\r\nContent-Length: 26\r\n\r\n{\"password\":\"0123456789a\"}");
  EXPECT_TRUE(login.starts_with("HTTP/1.1 409 Conflict\r\n")) << login;
  EXPECT_TRUE(login.ends_with(R"({"error":"set a password first"})")) << login;
}

}  // namespace
