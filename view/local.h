#pragma once
// The read-only local web view behind `kestrin-cli serve`: a small HTTP/1.1
// server bound to 127.0.0.1 that answers a few connections side by side with
// an embedded page and one JSON route, "/api/vault".
//
// Only the user who started it is served: a random token made at start is
// shown in the printed address, traded by the page for a cookie, and every
// request that carries neither is refused.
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
#include <optional>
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
// The whole head of a request must arrive within this time of the accept.
inline constexpr std::chrono::seconds kHeadDeadline{5};
// Connections read and answered at once; more wait for a free slot.
inline constexpr int kConnectionSlots = 8;

// The embedded assets, served byte for byte.
extern const std::string_view kPage;    // "/" and "/index.html"
extern const std::string_view kScript;  // "/app.js"
extern const std::string_view kWorker;  // "/list.js"
extern const std::string_view kStyle;   // "/style.css"

// Opens the vault read-only for one request; a failure is the text to show.
using Opener = std::function<std::expected<kestrin::vault::Vault, std::string>()>;

// What a request is checked against and what the vault answer adds, fixed
// when the server starts.
struct Site {
  std::uint16_t port = 0;  // the bound port the Host header must name
  std::string token;       // the secret of the address shown at start
  // The key backup folder the view was started with; the restore commands
  // the page copies name it.
  std::optional<std::string> key_backup;
};

// The name of the cookie that carries the token (one per port, as cookies
// do not tell ports apart).
std::string cookie_name(std::uint16_t port);

// Binds 127.0.0.1:`port` (0: the system picks one), makes the token, writes
// "serving http://127.0.0.1:{port}/?t={token} (this computer only)" to `out`
// and answers connections until `stop` is set (read before each accept). A
// failure to bind or to set the listener up is the error text; nothing is
// served then.
std::expected<void, std::string> serve(std::uint16_t port, const Opener& opener,
                                       const std::atomic<bool>& stop, Writer& out,
                                       std::optional<std::string> key_backup = std::nullopt);

// Reads one request head from an accepted connection (blocking; the whole
// head within `deadline`) and answers it; the caller closes the connection.
void handle(int connection, const Site& site, const Opener& opener,
            std::chrono::steady_clock::time_point deadline);

// The answer to one complete request head; whatever follows its blank line
// (body bytes that came with it) is not looked at.
struct Answer {
  int status = 200;
  std::string_view content_type;
  std::string body;
  std::string headers;  // more header lines, each ending in CR LF
};
Answer answer(std::string_view head, const Site& site, const Opener& opener);

// The vault answer of "/api/vault" (compact JSON), with `cli` as the path of
// the program to run for a restore and the key backup folder its command
// names; a failure is the engine error's text.
std::expected<std::string, std::string> snapshot(
    const kestrin::vault::Vault& vault, std::string_view cli,
    const std::optional<std::string>& key_backup = std::nullopt);

// The path of the running executable as text; empty when it cannot be found.
std::string running_executable();

// Writes one complete response: status line, the fixed header set and any
// `extra` header lines, body.
std::expected<void, kestrin::base::IoError> respond(int connection, int status,
                                                    std::string_view content_type,
                                                    std::string_view body,
                                                    std::string_view extra = {});

}  // namespace kestrin_view::local
