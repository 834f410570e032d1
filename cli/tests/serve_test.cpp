// The read-only web view's server: a live listener on a port the system
// picks, spoken to over real sockets, and the vault answer of a small vault.

#include "cli/serve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "cli/lib.h"
#include "engine/vault/tests/vault_fixture.h"
#include "testing/text_match.h"

namespace kestrin_cli::serve {
namespace {

namespace fs = std::filesystem;
using kestrin::base::UniqueFd;
using kestrin::vault::Vault;

// Learns the bound port from the start line.
class StartLine final : public Writer {
 public:
  // Pieces are gathered until the text as a whole matches the start line, so it may arrive in
  // several writes. `told_` keeps the promise from being set twice, which would throw. Text that
  // comes before the start line would stop the match for good, and the port would never be told.
  std::expected<void, kestrin::base::IoError> write(std::string_view text) override {
    std::lock_guard lock(mutex_);
    text_.append(text);
    if (told_) return {};
    const auto m = kestrin::testing::match_whole(
        text_, "serving http://127\\.0\\.0\\.1:([0-9]+)/ \\(this computer only\\)\n");
    if (!m.empty()) {
      told_ = true;
      port_.set_value(static_cast<std::uint16_t>(std::stoi(m[1])));
    }
    return {};
  }
  // Can be called once per object, since a promise hands out its future a single time; LiveServer
  // does so before its thread starts.
  std::future<std::uint16_t> port() { return port_.get_future(); }

 private:
  std::mutex mutex_;
  std::string text_;
  bool told_ = false;
  std::promise<std::uint16_t> port_;
};

// A default Response, with status 0 and both strings empty, stands for an answer without a
// complete head. A test can so tell a dropped connection from an error status.
struct Response {
  int status = 0;
  std::string head;  // status line and headers, as received
  std::string body;
};

// Connects to 127.0.0.1:port, sends the bytes as they are and reads until the
// server closes. `close_early` ends our side after sending.
Response exchange(std::uint16_t port, std::string_view bytes, bool close_early = false) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return a Response.
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  // Bounds each recv, so a server that never closes ends the read loop instead of hanging the
  // test. It has to stay above kReadTimeout, or the silent client would give up by itself before
  // the server drops it.
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop goes on with the rest. With MSG_NOSIGNAL a
    // connection the server has already closed gives an error here instead of a SIGPIPE that ends
    // the test process; what the server answered is still read below.
    const ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closes the sending half alone: the server sees the end of the input, while its answer can
  // still be received.
  if (close_early) ::shutdown(fd.get(), SHUT_WR);
  std::string all;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    // Zero is the server's close, a negative value an error or the time-out; both keep what has
    // arrived so far.
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  Response r;
  const auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  // The head keeps the line end of its last header, which header() needs to find the end of that
  // value. With the blank line found at 40, the head is bytes 0 to 41 and the body starts at 44.
  r.head = all.substr(0, end + 2);
  r.body = all.substr(end + 4);
  // "HTTP/1.1 " is nine characters long, so the three digits at 9 are the code: "HTTP/1.1 404 Not
  // Found" gives 404.
  if (r.head.starts_with("HTTP/1.1 ")) r.status = std::stoi(r.head.substr(9, 3));
  return r;
}

std::string header(const Response& r, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  const auto at = r.head.find(key);
  if (at == std::string::npos) return "<none>";
  const auto from = at + key.size();
  return r.head.substr(from, r.head.find("\r\n", from) - from);
}

// `serve` on a thread, stopped and joined at the end of the test.
class LiveServer {
 public:
  // Returns once the start line has told the port or `serve` has ended, whichever is seen first.
  // In the second case port() stays 0, which is why the tests assert on it before sending
  // anything.
  explicit LiveServer(Opener opener, std::uint16_t port = 0) : opener_(std::move(opener)) {
    auto told = line_.port();
    thread_ = std::thread([this, port] {
      // The result is stored before `done_` is set, so whoever sees the future ready also sees the
      // result.
      result_ = serve(port, opener_, stop_, line_);
      done_.set_value();
    });
    auto finished = done_.get_future();
    // Two futures can't be waited on together, so the port is waited for in steps of 10 ms with a
    // look at the end of `serve` in between. Waiting for the port alone would block forever if
    // `serve` failed before its start line.
    while (told.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      if (finished.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return;
    }
    port_ = told.get();
  }
  ~LiveServer() {
    // The flag has to be set before the join, which waits for `serve` to return. The join in turn
    // keeps the opener, the flag and the writer alive for as long as `serve` uses them.
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // To be read only once `serve` has ended, as when port() is 0; while it runs, the thread may
  // still write the result.
  const std::expected<void, std::string>& result() const { return result_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  Opener opener_;
  std::atomic<bool> stop_{false};
  StartLine line_;
  std::promise<void> done_;
  std::expected<void, std::string> result_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The text is copied into the closure, so the opener can be called for any number of requests and
// fails the same way each time. Tests that don't need a vault use it.
Opener failing(std::string text) {
  return [text]() -> std::expected<Vault, std::string> { return std::unexpected(text); };
}

// ---- requests ----------------------------------------------------------------------

TEST(ServeRequests, HostMethodAndRoutes) {
  LiveServer server(failing("the vault could not be opened"));
  ASSERT_NE(server.port(), 0) << server.result().error();
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string request;
    int status;
    std::string_view type;
    std::string body;  // empty: not compared
  };
  const Case cases[] = {
      // The Host value is compared in lower case, with blanks around it trimmed.
      {"GET / HTTP/1.1\r\nHost: LOCALHOST:" + port + "\r\n\r\n", 200, "text/html; charset=utf-8",
       std::string(kPage)},
      {"GET /index.html HTTP/1.1\r\nhOsT:\t127.0.0.1:" + port + " \r\n\r\n", 200,
       "text/html; charset=utf-8", std::string(kPage)},
      {"GET /app.js?v=2 HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 200,
       "text/javascript; charset=utf-8", std::string(kScript)},
      {"GET /style.css HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 200,
       "text/css; charset=utf-8", std::string(kStyle)},
      // Only this computer's names with the bound port pass.
      {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 403, "text/plain", "forbidden"},
      {"GET / HTTP/1.1\r\nHost: [::1]:" + port + "\r\n\r\n", 403, "text/plain", "forbidden"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:1" + port + "\r\n\r\n", 403, "text/plain", "forbidden"},
      {"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, "text/plain", "forbidden"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", 403, "text/plain", "forbidden"},
      // The first Host header is the one that counts.
      {"GET / HTTP/1.1\r\nHost: evil.example\r\nHost: localhost:" + port + "\r\n\r\n", 403,
       "text/plain", "forbidden"},
      // A Host line in the body bytes that came with the head does not count.
      {"GET / HTTP/1.1\r\nContent-Length: 30\r\n\r\nHost: localhost:" + port + "\r\n\r\n", 403,
       "text/plain", "forbidden"},
      // The Host is checked before the method.
      {"POST / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, "text/plain", "forbidden"},
      {"POST /api/vault HTTP/1.1\r\nHost: localhost:" + port + "\r\nContent-Length: 2\r\n\r\n{}",
       405, "text/plain", "read-only"},
      {"get / HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 405, "text/plain", "read-only"},
      {"HEAD / HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 405, "text/plain", "read-only"},
      {"GET /API/VAULT HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 404, "text/plain",
       "not found"},
      {"GET /api/vault/ HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 404, "text/plain",
       "not found"},
      {"GET /../etc/passwd HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 404, "text/plain",
       "not found"},
      // The opener's failure is the error answer, query or not.
      {"GET /api/vault?t=1 HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 500,
       "application/json", R"({"error":"the vault could not be opened"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Response r = exchange(server.port(), c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "Content-Type"), c.type);
    // The body is what arrived until the close, so an answer cut short or with extra bytes fails
    // here.
    EXPECT_EQ(header(r, "Content-Length"), std::to_string(r.body.size()));
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST(ServeRequests, EveryAnswerCarriesTheHeaderSet) {
  LiveServer server(failing("x"));
  ASSERT_NE(server.port(), 0);
  for (const std::string target : {"/", "/nothing"}) {
    const Response r = exchange(
        server.port(), "GET " + target + " HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n");
    const std::string type = target == "/" ? "text/html; charset=utf-8" : "text/plain";
    const std::string status = target == "/" ? "200 OK" : "404 Not Found";
    // "not found" is nine bytes long.
    const std::string length = target == "/" ? std::to_string(kPage.size()) : "9";
    // The head is compared as one string, so a header that is added, missing, reordered or spelled
    // differently fails the test.
    EXPECT_EQ(r.head,
              "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + length +
                  "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                  "Referrer-Policy: no-referrer\r\nContent-Security-Policy: default-src 'none'; "
                  "script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
                  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
                  "Connection: close\r\n");
  }
}

TEST(ServeRequests, HeadSizeLimitAndEarlyClose) {
  LiveServer server(failing("x"));
  ASSERT_NE(server.port(), 0);
  // A head padded to exactly `total` bytes, ending in the blank line.
  const auto head_of = [&](std::size_t total) {
    std::string h = "GET / HTTP/1.1\r\nHost: " + server.host() + "\r\nX-Pad: ";
    // The 4 leaves room for the closing "\r\n\r\n". With 60 bytes so far and a total of 1000, 936
    // pads are added: 60 + 936 + 4 = 1000. The total must be at least the start plus 4, or the
    // unsigned subtraction wraps around.
    h.append(total - h.size() - 4, 'p');
    h += "\r\n\r\n";
    EXPECT_EQ(h.size(), total);
    return h;
  };
  // The limit itself still passes and one byte more is refused; the blank line counts towards it.
  EXPECT_EQ(exchange(server.port(), head_of(kMaxHead)).status, 200);

  const Response over = exchange(server.port(), head_of(kMaxHead + 1));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "bad request");

  std::string endless = "GET / HTTP/1.1\r\nX-Pad: ";
  // One byte over the limit with no blank line. Our side stays open, so the 400 comes from the
  // size and not from an end of input.
  endless.append(kMaxHead + 1 - endless.size(), 'p');
  EXPECT_EQ(exchange(server.port(), endless).status, 400);

  // The client stops before the blank line.
  const Response cut =
      exchange(server.port(), "GET / HTTP/1.1\r\nHost: " + server.host() + "\r\n", true);
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(cut.body, "bad request");

  // The end of the head split over two sends still ends it.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  // Holds three of the four bytes that end the head, so the server has to look across the boundary
  // of two reads. exchange() can't be used, as it sends without a pause.
  const std::string first = "GET /nothing HTTP/1.1\r\nHost: " + server.host() + "\r\n\r";
  ASSERT_EQ(::send(fd.get(), first.data(), first.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(first.size()));
  // Gives the server time to read the first part alone; without the pause both parts could arrive
  // in one read and the split would go untested.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(::send(fd.get(), "\n", 1, MSG_NOSIGNAL), 1);
  char buf[64] = {};
  // One byte of the zeroed buffer is left as the terminator for the std::string below. MSG_WAITALL
  // waits for the other 63 bytes or the close, and the status line needs 24.
  ASSERT_GT(::recv(fd.get(), buf, sizeof buf - 1, MSG_WAITALL), 0);
  EXPECT_TRUE(std::string(buf).starts_with("HTTP/1.1 404 Not Found\r\n")) << buf;
}

// A client that sends nothing is dropped without an answer when the read
// time-out passes; the next client is served after it.
TEST(ServeRequests, SilentClientIsDroppedAfterTheReadTimeOut) {
  LiveServer server(failing("x"));
  ASSERT_NE(server.port(), 0);
  const auto start = std::chrono::steady_clock::now();
  auto silent = std::async(std::launch::async, [&] { return exchange(server.port(), ""); });
  // Lets the silent client connect first, so the second request is made while the server is
  // already waiting on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Response next =
      exchange(server.port(), "GET /style.css HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n");
  const Response dropped = silent.get();
  const auto waited = std::chrono::steady_clock::now() - start;
  // An empty head means no answer at all, unlike the 400 for a client that ends its side early.
  EXPECT_EQ(dropped.head, "");
  EXPECT_EQ(next.status, 200);
  EXPECT_GE(waited, kReadTimeout - std::chrono::milliseconds(100));
  EXPECT_LT(waited, kReadTimeout + std::chrono::seconds(10));
}

TEST(ServeRequests, PortInUseIsReported) {
  UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  // The port stays 0, so bind picks a free one; getsockname then tells which, in network byte
  // order. The socket stays open until the test ends and so keeps the port taken.
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  socklen_t size = sizeof at;
  ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&at), &size), 0);
  const std::uint16_t port = ntohs(at.sin_port);

  std::atomic<bool> stop{false};
  StringWriter out;
  // Runs on the test's own thread, as `serve` must return by itself here: `stop` is never set.
  auto r = serve(port, failing("x"), stop, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("port " + std::to_string(port) + ": ")) << r.error();
  EXPECT_NE(r.error().find("in use"), std::string::npos) << r.error();
  // No start line may be printed for a port that was not bound.
  EXPECT_EQ(out.text(), "");
}

// ---- the vault answer ------------------------------------------------------------------

class ServeSnapshot : public kestrin::vault::testing::VaultTest {
 protected:
  // Writes a revision row straight into the index, with made-up hashes and no stored content, so
  // sizes, times and state can be chosen freely. Returns the row's id, or -1 after a failed
  // expectation.
  std::int64_t revision(const Vault& v, std::int64_t node, std::int64_t seq,
                        std::int64_t captured_ns, std::int64_t size, std::int64_t stored,
                        std::optional<std::int64_t> base = std::nullopt,
                        std::int64_t state = kestrin::index::kStateCommitted) {
    kestrin::index::RevisionInput r;
    r.node_id = node;
    r.seq = seq;
    r.captured_ns = captured_ns;
    // Just under 2 ms before the capture, so that both times show their rounding: -1'500'000 gives
    // -3'499'999 ns, reported as -1 and -3 ms.
    r.mtime_ns = captured_ns - 1'999'999;
    r.size = size;
    r.blake3 = kestrin::base::Bytes(32, static_cast<std::uint8_t>(seq));
    // Differs between revisions as long as the numbers stay small: node 1 with seq 2 fills the id
    // with 18, node 2 with seq 1 with 33.
    r.object_id = kestrin::base::Bytes(32, static_cast<std::uint8_t>(node * 16 + seq));
    r.base_rev = base;
    r.chain_depth = base ? 1 : 0;
    r.codec = kestrin::index::kCodecFull;
    r.level = 3;
    r.stored_size = stored;
    r.state = state;
    auto id = kestrin::index::insert_revision_on(v.index().connection(), r);
    EXPECT_TRUE(id.has_value());
    return id.value_or(-1);
  }
};

TEST_F(ServeSnapshot, ReportsFoldersFilesAndRevisionsInOrder) {
  const fs::path docs = folder("docs");
  const fs::path photos = folder("photos");
  std::int64_t first = 0, second = 0, third = 0;
  {
    Vault v = create();
    protect(v, docs);
    protect(v, photos);
    const std::int64_t notes = kestrin::vault::testing::add_path(v, 0, "notes/a \"b\".txt");
    const std::int64_t pic = kestrin::vault::testing::add_path(v, 1, "p.jpg");
    // Before 1970: the milliseconds are truncated toward zero.
    first = revision(v, notes, 1, -1'500'000, 10, 8);
    // A base revision makes this one a delta in the answer, while the damaged state of the next
    // makes that one unhealthy.
    second = revision(v, notes, 2, 1'700'000'000'123'456'789, 12, 3, first);
    third = revision(v, pic, 1, 1'700'000'001'000'000'000, 100, 90, std::nullopt,
                     kestrin::index::kStateDamaged);
    // A file whose folder is no longer protected keeps its place with no folder.
    ASSERT_TRUE(v.unprotect(photos).value_or(false));
  }
  // The writing vault went out of scope with the block above, so the snapshot reads what was
  // saved.
  Vault v = open_read_only();
  auto text = snapshot(v, "/usr/bin/kestrin-cli");
  ASSERT_TRUE(text.has_value()) << text.error();
  // The totals follow from the three revisions: 10 + 12 + 100 = 122 raw bytes and 8 + 3 + 90 = 101
  // stored. Both files count, but only `docs` is still a folder. The order of the members is part
  // of the comparison.
  const std::string expected =
      R"({"name":"test vault","vault":)" + kestrin::json::to_string(vault_dir().string()) +
      R"(,"cli":"/usr/bin/kestrin-cli","frozen":false,)"
      R"("stats":{"folders":1,"files":2,"revisions":3,"raw_bytes":122,"stored_bytes":101,"unhealthy":1},)"
      R"("folders":[)" +
      kestrin::json::to_string(docs.string()) +
      R"(],"files":[)"
      R"({"folder":0,"relative":"notes/a \"b\".txt","path":)" +
      kestrin::json::to_string((docs / "notes/a \"b\".txt").string()) +
      R"(,"revisions":[)"
      R"({"id":)" +
      std::to_string(first) +
      R"(,"seq":1,"captured_ms":-1,"modified_ms":-3,"size":10,"stored":8,"delta":false,"healthy":true},)"
      R"({"id":)" +
      std::to_string(second) +
      R"(,"seq":2,"captured_ms":1700000000123,"modified_ms":1700000000121,"size":12,"stored":3,"delta":true,"healthy":true}]},)"
      R"({"folder":null,"relative":"p.jpg","path":)" +
      kestrin::json::to_string((photos / "p.jpg").string()) +
      R"(,"revisions":[)"
      R"({"id":)" +
      std::to_string(third) +
      R"(,"seq":1,"captured_ms":1700000001000,"modified_ms":1700000000998,"size":100,"stored":90,"delta":false,"healthy":false}]}]})";
  EXPECT_EQ(*text, expected);

  // The empty path of an executable that cannot be found stays empty.
  auto unknown = snapshot(v, "");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_NE(unknown->find(R"("cli":"",)"), std::string::npos);
}

TEST_F(ServeSnapshot, FilesStayListedWithoutProtectedFolders) {
  const fs::path docs = folder("docs");
  {
    Vault v = create();
    protect(v, docs);
    revision(v, kestrin::vault::testing::add_path(v, 0, "a.txt"), 1, 5'000'000, 1, 1);
    ASSERT_TRUE(v.unprotect(docs).value_or(false));
  }
  Vault v = open_read_only();
  v.set_frozen(true);
  auto text = snapshot(v, "k");
  ASSERT_TRUE(text.has_value()) << text.error();
  auto parsed = kestrin::json::parse(*text, 16);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed->find("frozen"), kestrin::json::Value(true));
  EXPECT_EQ(*parsed->find("folders"), kestrin::json::Value(kestrin::json::Array{}));
  const auto& files = *parsed->find("files")->as_array();
  ASSERT_EQ(files.size(), 1u);
  // The folder is null because no protected folder is left to point at, yet the path is still the
  // full one.
  EXPECT_TRUE(files[0].find("folder")->is_null());
  EXPECT_EQ(*files[0].find("path")->as_string(), (docs / "a.txt").string());
}

// Each request opens the vault afresh: a change between two requests shows,
// and the answer comes through the live server with the JSON type.
TEST_F(ServeSnapshot, EveryRequestReadsTheVaultAgain) {
  const fs::path docs = folder("docs");
  { Vault v = create(); }
  // Atomic because the opener counts on the server's thread while the test reads here. Declared
  // before the server, which is destroyed first and joins its thread, so the reference stays
  // valid.
  std::atomic<int> opened{0};
  LiveServer server([&]() -> std::expected<Vault, std::string> {
    ++opened;
    auto v = Vault::open_read_only(vault_dir(), volume_root(), keys());
    if (!v) return std::unexpected(v.error().message());
    return std::move(*v);
  });
  ASSERT_NE(server.port(), 0);
  const std::string get = "GET /api/vault HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n";
  const Response before = exchange(server.port(), get);
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(header(before, "Content-Type"), "application/json");
  EXPECT_NE(before.body.find(R"("folders":[])"), std::string::npos) << before.body;
  {
    // Opened for writing between the two requests and closed with the block, so the change is
    // complete before the second one is sent.
    Vault v = open();
    protect(v, docs);
  }
  const Response after = exchange(server.port(), get);
  EXPECT_NE(after.body.find(R"("folders":[)" + kestrin::json::to_string(docs.string()) + "]"),
            std::string::npos)
      << after.body;
  // One opening per request: none at the start of the server, and no vault kept from the first
  // request for the second.
  EXPECT_EQ(opened.load(), 2);
}

}  // namespace
}  // namespace kestrin_cli::serve
