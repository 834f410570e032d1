// The read-only web view's server: a live listener on a port the system
// picks, spoken to over real sockets.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/writer.h"
#include "view/local.h"
#include "view/tests/local_client.h"

namespace kestrin_view::local {
namespace {

using namespace testing;
using kestrin::base::StringWriter;
using kestrin::base::UniqueFd;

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
  const std::string in = server.cookie();  // the page's cookie
  const std::string wrong = "Cookie: " + cookie_name(server.port()) + "=" +
                            std::string(server.token().size(), '0') + "\r\n";
  const Case cases[] = {
      // The Host value is compared in lower case, with blanks around it trimmed.
      {"GET / HTTP/1.1\r\nHost: LOCALHOST:" + port + "\r\n" + in + "\r\n", 200,
       "text/html; charset=utf-8", std::string(kPage)},
      {"GET /index.html HTTP/1.1\r\nhOsT:\t127.0.0.1:" + port + " \r\n" + in + "\r\n", 200,
       "text/html; charset=utf-8", std::string(kPage)},
      {"GET /app.js?v=2 HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + in + "\r\n", 200,
       "text/javascript; charset=utf-8", std::string(kScript)},
      {"GET /list.js HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + in + "\r\n", 200,
       "text/javascript; charset=utf-8", std::string(kWorker)},
      {"GET /style.css HTTP/1.1\r\nHost: localhost:" + port + "\r\nCookie: a=1; " +
           in.substr(8, in.size() - 10) + "; b=2\r\n\r\n",
       200, "text/css; charset=utf-8", std::string(kStyle)},
      // Only this computer's names with the bound port pass.
      {"GET / HTTP/1.1\r\nHost: localhost\r\n" + in + "\r\n", 403, "text/plain", "forbidden"},
      {"GET / HTTP/1.1\r\nHost: [::1]:" + port + "\r\n" + in + "\r\n", 403, "text/plain",
       "forbidden"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:1" + port + "\r\n" + in + "\r\n", 403, "text/plain",
       "forbidden"},
      {"GET / HTTP/1.1\r\nHost: evil.example\r\n" + in + "\r\n", 403, "text/plain", "forbidden"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n" + in + "\r\n", 403, "text/plain", "forbidden"},
      // The first Host header is the one that counts.
      {"GET / HTTP/1.1\r\nHost: evil.example\r\nHost: localhost:" + port + "\r\n" + in + "\r\n",
       403, "text/plain", "forbidden"},
      // A Host line in the body bytes that came with the head does not count.
      {"GET / HTTP/1.1\r\nContent-Length: 30\r\n" + in + "\r\nHost: localhost:" + port + "\r\n\r\n",
       403, "text/plain", "forbidden"},
      // Without the token, or with another, nothing is served: another user
      // of this computer reaches the port but not the vault.
      {"GET / HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 403, "text/plain", "forbidden"},
      {"GET /api/vault HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 403, "text/plain",
       "forbidden"},
      {"GET /api/vault HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + wrong + "\r\n", 403,
       "text/plain", "forbidden"},
      {"GET /api/vault HTTP/1.1\r\nHost: localhost:" + port + "\r\nCookie: kestrin_view_1" + port +
           "=" + server.token() + "\r\n\r\n",
       403, "text/plain", "forbidden"},
      {"GET /?t=" + std::string(server.token().size(), '0') +
           " HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n",
       403, "text/plain", "forbidden"},
      {"GET /?t=" + server.token().substr(1) + " HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n",
       403, "text/plain", "forbidden"},
      // The token in the address opens only the page, never the vault answer.
      {"GET /api/vault?t=" + server.token() + " HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n",
       403, "text/plain", "forbidden"},
      // The Host and the token are checked before the method.
      {"POST / HTTP/1.1\r\nHost: evil.example\r\n" + in + "\r\n", 403, "text/plain", "forbidden"},
      {"POST /api/vault HTTP/1.1\r\nHost: localhost:" + port + "\r\nContent-Length: 2\r\n\r\n{}",
       403, "text/plain", "forbidden"},
      {"POST /api/vault HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + in +
           "Content-Length: 2\r\n\r\n{}",
       405, "text/plain", "read-only"},
      {"get / HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + in + "\r\n", 405, "text/plain",
       "read-only"},
      {"HEAD / HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + in + "\r\n", 405, "text/plain",
       "read-only"},
      {"GET /API/VAULT HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + in + "\r\n", 404,
       "text/plain", "not found"},
      {"GET /api/vault/ HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + in + "\r\n", 404,
       "text/plain", "not found"},
      {"GET /../etc/passwd HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + in + "\r\n", 404,
       "text/plain", "not found"},
      // The opener's failure is the error answer, query or not.
      {"GET /api/vault?t=1 HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + in + "\r\n", 500,
       "application/json", R"({"error":"the vault could not be opened"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Response r = exchange(server.port(), c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "Content-Type"), c.type);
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
    const Response r =
        exchange(server.port(), "GET " + target + " HTTP/1.1\r\nHost: " + server.host() + "\r\n" +
                                    server.cookie() + "\r\n");
    const std::string type = target == "/" ? "text/html; charset=utf-8" : "text/plain";
    const std::string status = target == "/" ? "200 OK" : "404 Not Found";
    const std::string length = target == "/" ? std::to_string(kPage.size()) : "9";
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
    std::string h =
        "GET / HTTP/1.1\r\nHost: " + server.host() + "\r\n" + server.cookie() + "X-Pad: ";
    h.append(total - h.size() - 4, 'p');
    h += "\r\n\r\n";
    EXPECT_EQ(h.size(), total);
    return h;
  };
  EXPECT_EQ(exchange(server.port(), head_of(kMaxHead)).status, 200);

  const Response over = exchange(server.port(), head_of(kMaxHead + 1));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "bad request");

  std::string endless = "GET / HTTP/1.1\r\nX-Pad: ";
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
  const std::string first =
      "GET /nothing HTTP/1.1\r\nHost: " + server.host() + "\r\n" + server.cookie() + "\r";
  ASSERT_EQ(::send(fd.get(), first.data(), first.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(first.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(::send(fd.get(), "\n", 1, MSG_NOSIGNAL), 1);
  char buf[64] = {};
  ASSERT_GT(::recv(fd.get(), buf, sizeof buf - 1, MSG_WAITALL), 0);
  EXPECT_TRUE(std::string(buf).starts_with("HTTP/1.1 404 Not Found\r\n")) << buf;
}

// The address shown at start trades its token for a cookie that only this
// page's own requests carry, and takes the token out of the address bar.
TEST(ServeRequests, TheTokenOfTheAddressBecomesACookie) {
  LiveServer server(failing("x"));
  ASSERT_NE(server.port(), 0);
  ASSERT_EQ(server.token().size(), 32u);
  const Response r =
      exchange(server.port(),
               "GET /?t=" + server.token() + " HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(header(r, "Location"), "/");
  EXPECT_EQ(header(r, "Set-Cookie"), cookie_name(server.port()) + "=" + server.token() +
                                         "; Path=/; HttpOnly; SameSite=Strict");
  // Two views on the same computer make two tokens.
  LiveServer other(failing("x"));
  EXPECT_NE(other.token(), server.token());
}

// A client that sends nothing, or its head a byte at a time, is dropped
// without an answer when its deadline passes; others are served meanwhile.
TEST(ServeRequests, SlowClientsAreDroppedAndHoldNobodyUp) {
  LiveServer server(failing("x"));
  ASSERT_NE(server.port(), 0);
  const auto start = std::chrono::steady_clock::now();
  auto silent = std::async(std::launch::async, [&] { return exchange(server.port(), ""); });
  std::atomic<bool> cut{false};
  auto trickle = std::async(std::launch::async, [&] {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return false;
    // One byte every 400 ms: each read is quick, the head never ends.
    for (int i = 0; i < 40 && !cut; ++i) {
      if (::send(fd.get(), "G", 1, MSG_NOSIGNAL) != 1) return true;
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 400) > 0) {
        char byte;
        return ::recv(fd.get(), &byte, 1, 0) <= 0;  // hung up on, no answer
      }
    }
    return false;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto asked = std::chrono::steady_clock::now();
  const Response next =
      exchange(server.port(), "GET /style.css HTTP/1.1\r\nHost: " + server.host() + "\r\n" +
                                  server.cookie() + "\r\n");
  EXPECT_EQ(next.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  EXPECT_TRUE(trickle.get()) << "the slow client was not dropped";
  cut = true;
  const Response dropped = silent.get();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(dropped.head, "");
  EXPECT_GE(waited, kHeadDeadline - std::chrono::milliseconds(100));
  EXPECT_LT(waited, kHeadDeadline + std::chrono::seconds(3));
}

TEST(ServeRequests, PortInUseIsReported) {
  UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  socklen_t size = sizeof at;
  ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&at), &size), 0);
  const std::uint16_t port = ntohs(at.sin_port);

  std::atomic<bool> stop{false};
  StringWriter out;
  auto r = kestrin_view::local::serve(port, failing("x"), stop, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("port " + std::to_string(port) + ": ")) << r.error();
  EXPECT_NE(r.error().find("in use"), std::string::npos) << r.error();
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace kestrin_view::local
