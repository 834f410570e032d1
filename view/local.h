#pragma once
// The read-only local web view behind `kestrin-cli serve`: a small HTTP/1.1
// server bound to 127.0.0.1 that answers one connection at a time with an
// embedded page and one JSON route, "/api/vault".
//
// The vault is opened read-only afresh for every "/api/vault" request and
// dropped before the answer is written: the view takes no lock, works while
// a watcher holds the vault, and shows the state of the moment. Nothing here
// writes to the vault; the page shows, for each revision, the `restore`
// command a user can run in a terminal.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace kestrin::vault {
class Vault;
}

namespace kestrin::base {
class Writer;
}

namespace kestrin_view::local {

using kestrin::base::Writer;

// Limits of one request.
inline constexpr std::size_t kReadChunk = 2048;
inline constexpr std::size_t kMaxHead = 16'384;
inline constexpr std::chrono::seconds kReadTimeout{5};

// The embedded assets, served byte for byte.
extern const std::string_view kPage;    // "/" and "/index.html"
extern const std::string_view kScript;  // "/app.js"
extern const std::string_view kStyle;   // "/style.css"

// Opens the vault read-only for one request; a failure is the text to show.
using Opener = std::function<std::expected<kestrin::vault::Vault, std::string>()>;

// Binds 127.0.0.1:`port` (0: the system picks one), writes "serving
// http://127.0.0.1:{port}/ (this computer only)" to `out` and answers
// connections until `stop` is set (read before each accept). A failure to
// bind or to set the listener up is the error text; nothing is served then.
std::expected<void, std::string> serve(std::uint16_t port, const Opener& opener,
                                       const std::atomic<bool>& stop, Writer& out);

// Reads one request head from an accepted connection (blocking, with its read
// time-out already set) and answers it; the caller closes the connection.
// `port` is the bound port the Host header must name.
void handle(int connection, std::uint16_t port, const Opener& opener);

// The answer to one complete request head; whatever follows its blank line
// (body bytes that came with it) is not looked at.
struct Answer {
  int status = 200;
  std::string_view content_type;
  std::string body;
};
Answer answer(std::string_view head, std::uint16_t port, const Opener& opener);

// The vault answer of "/api/vault" (compact JSON), with `cli` as the path of
// the program to run for a restore; a failure is the engine error's text.
std::expected<std::string, std::string> snapshot(const kestrin::vault::Vault& vault,
                                                 std::string_view cli);
// The same with the path of the running executable.
std::expected<std::string, std::string> snapshot(const kestrin::vault::Vault& vault);

// The path of the running executable as text; empty when it cannot be found.
std::string running_executable();

// Writes one complete response: status line, the fixed header set, body.
std::expected<void, kestrin::base::IoError> respond(int connection, int status,
                                                    std::string_view content_type,
                                                    std::string_view body);

}  // namespace kestrin_view::local
