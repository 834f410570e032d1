#pragma once
// A client of the read-only web view's server for its tests: a live server on
// a thread, and one exchange over a real socket.

#include <atomic>
#include <cstdint>
#include <expected>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/writer.h"
#include "view/local.h"

namespace kestrin_view::local::testing {

// The bound port and the token of the start line.
struct Address {
  std::uint16_t port = 0;
  std::string token;
};

// Learns the address from the start line.
class StartLine final : public Writer {
 public:
  std::expected<void, kestrin::base::IoError> write(std::string_view text) override;
  std::future<Address> address() { return address_.get_future(); }

 private:
  std::mutex mutex_;
  std::string text_;
  bool told_ = false;
  std::promise<Address> address_;
};

struct Response {
  int status = 0;
  std::string head;  // status line and headers, as received
  std::string body;
};

// Connects to 127.0.0.1:port, sends the bytes as they are and reads until the
// server closes. `close_early` ends our side after sending.
Response exchange(std::uint16_t port, std::string_view bytes, bool close_early = false);

// The value of a header of the answer, "<none>" when it has none.
std::string header(const Response& r, std::string_view name);

// `serve` on a thread, stopped and joined at the end of the test.
class LiveServer {
 public:
  explicit LiveServer(Opener opener, std::uint16_t port = 0,
                      std::optional<std::string> key_backup = std::nullopt);
  ~LiveServer();
  std::uint16_t port() const { return address_.port; }
  const std::string& token() const { return address_.token; }
  const std::expected<void, std::string>& result() const { return result_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(address_.port); }
  // The header line of the cookie the page is given.
  std::string cookie() const {
    return "Cookie: " + cookie_name(address_.port) + "=" + address_.token + "\r\n";
  }

 private:
  Opener opener_;
  std::atomic<bool> stop_{false};
  StartLine line_;
  std::promise<void> done_;
  std::expected<void, std::string> result_;
  Address address_;
  std::thread thread_;
};

// An opener that always fails with the text.
Opener failing(std::string text);

}  // namespace kestrin_view::local::testing
