// A client of the read-only web view's server for its tests.

#include "view/tests/local_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/file.h"
#include "engine/vault/vault.h"
#include "testing/text_match.h"

namespace kestrin_view::local::testing {

using kestrin::base::UniqueFd;
using kestrin::vault::Vault;

std::expected<void, kestrin::base::IoError> StartLine::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  // The line may arrive in pieces, so the text is gathered and matched as a whole each time; a
  // part of the line simply does not match yet.
  text_.append(text);
  // A promise takes its value only once; a second set_value would throw.
  if (told_) return {};
  const auto m = kestrin::testing::match_whole(
      text_,
      "serving http://127\\.0\\.0\\.1:([0-9]+)/\\?t=([0-9a-f]{32}) \\(this computer only\\)\n");
  if (!m.empty()) {
    told_ = true;
    address_.set_value(Address{static_cast<std::uint16_t>(std::stoi(m[1])), m[2]});
  }
  return {};
}

Response exchange(std::uint16_t port, std::string_view bytes, bool close_early) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  // A server that never closes ends the read after 20 seconds instead of hanging the test.
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (!bytes.empty()) {
    // The server may hang up before taking everything, as with a head that is too long.
    // MSG_NOSIGNAL turns that into an error instead of a SIGPIPE, and the answer is still read.
    const ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (close_early) ::shutdown(fd.get(), SHUT_WR);
  std::string all;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  Response r;
  const auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  // Keeps the line end of the last header, which header() needs to find where a value stops.
  r.head = all.substr(0, end + 2);
  r.body = all.substr(end + 4);
  if (r.head.starts_with("HTTP/1.1 ")) r.status = std::stoi(r.head.substr(9, 3));
  return r;
}

std::string header(const Response& r, std::string_view name) {
  // The leading line end makes the name match only at the start of a line; case counts.
  const std::string key = "\r\n" + std::string(name) + ": ";
  const auto at = r.head.find(key);
  if (at == std::string::npos) return "<none>";
  const auto from = at + key.size();
  return r.head.substr(from, r.head.find("\r\n", from) - from);
}

LiveServer::LiveServer(Opener opener, std::uint16_t port, std::optional<std::string> key_backup)
    : opener_(std::move(opener)) {
  auto told = line_.address();
  thread_ = std::thread([this, port, key_backup = std::move(key_backup)] {
    result_ = serve(port, opener_, stop_, line_, key_backup);
    done_.set_value();
  });
  auto finished = done_.get_future();
  // `serve` can return without a start line, as when the port is taken. The port then stays 0,
  // which tests check, and result() holds the error.
  while (told.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (finished.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return;
  }
  address_ = told.get();
}

LiveServer::~LiveServer() {
  stop_ = true;
  // Needed after a failed start too: destroying a joinable thread ends the program.
  thread_.join();
}

Opener failing(std::string text) {
  return [text]() -> std::expected<Vault, std::string> { return std::unexpected(text); };
}

}  // namespace kestrin_view::local::testing
