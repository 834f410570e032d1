// The read-only local web view: listener, request reading, routing, the
// vault answer and the response writer.

#include "view/local.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/utf8.h"
#include "base/writer.h"
#include "engine/vault/vault.h"

namespace kestrin_view::local {

namespace {

namespace fs = std::filesystem;
namespace json = kestrin::json;
using kestrin::base::IoError;
using kestrin::base::UniqueFd;

constexpr std::chrono::milliseconds kIdlePause{50};
constexpr std::chrono::milliseconds kAcceptFailurePause{200};
// A client that stops reading our answer is given up after this long.
constexpr std::chrono::seconds kWriteTimeout{5};
// Bytes of a request left unread when its answer is done, taken off the
// socket before it is closed so that the close does not reset the
// connection under the answer.
constexpr std::size_t kDrainLimit = 64 * 1024;

constexpr std::string_view kText = "text/plain";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJavaScript = "text/javascript; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kJson = "application/json";

constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Internal Server Error";
  }
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlank);
  return s.substr(first, last - first + 1);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string error_json(std::string_view text) {
  return json::to_string(json::Value(json::Object{{"error", json::Value(text)}}));
}

// Paths as text: bytes that are not UTF-8 shown as U+FFFD.
std::string path_text(const fs::path& p) { return kestrin::base::lossy_utf8(p.native()); }

Answer vault_answer(const Opener& opener) {
  std::expected<std::string, std::string> body;
  {
    auto vault = opener();
    if (vault) {
      body = snapshot(*vault);
    } else {
      body = std::unexpected(std::move(vault.error()));
    }
  }  // the vault is closed here, before anything is written
  if (!body) return {500, kJson, error_json(body.error())};
  return {200, kJson, std::move(*body)};
}

// send() of every byte, without SIGPIPE when the peer has gone.
std::expected<void, IoError> send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool set_timeout(int fd, int option, std::chrono::seconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count());
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int want = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return want == flags || ::fcntl(fd, F_SETFL, want) == 0;
}

// Ends our side of the connection and takes what the client sent beyond the
// head (already here) off the socket, so that closing it sends no reset.
void finish(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[kReadChunk];
  std::size_t drained = 0;
  while (drained < kDrainLimit) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

// Reads the head: all bytes read once they hold the blank line that ends it;
// the empty text when the client closed first or the head grew past the
// limit (a bad request); nothing when reading failed, the time-out included,
// and the connection is to be closed without a word.
std::optional<std::string> read_head(int fd) {
  std::string head;
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Closed early, or past the limit even when this read ends the head.
    if (n == 0 || head.size() + static_cast<std::size_t>(n) > kMaxHead) return std::string();
    // The end may straddle two reads: look again from just before the new bytes.
    const std::size_t from = head.size() >= 3 ? head.size() - 3 : 0;
    head.append(buf, static_cast<std::size_t>(n));
    if (head.find("\r\n\r\n", from) != std::string::npos) return head;
  }
}

}  // namespace

std::string running_executable() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return path_text(exe);
}

std::expected<std::string, std::string> snapshot(const kestrin::vault::Vault& vault) {
  return snapshot(vault, running_executable());
}

std::expected<std::string, std::string> snapshot(const kestrin::vault::Vault& vault,
                                                 std::string_view cli) {
  auto stats = vault.stats();
  if (!stats) return std::unexpected(stats.error().message());
  std::vector<std::string> folder_texts;
  for (const fs::path& folder : vault.folders()) folder_texts.push_back(path_text(folder));
  auto files = vault.files();
  if (!files) return std::unexpected(files.error().message());

  json::Array folders;
  folders.reserve(folder_texts.size());
  for (const std::string& f : folder_texts) folders.emplace_back(f);

  json::Array file_list;
  file_list.reserve(files->size());
  for (const kestrin::vault::FileEntry& file : *files) {
    const std::string folder = path_text(file.folder);
    json::Value position;  // null unless the folder is listed
    for (std::size_t i = 0; i < folder_texts.size(); ++i) {
      if (folder_texts[i] == folder) {
        position = json::Value(i);
        break;
      }
    }
    json::Array revisions;
    revisions.reserve(file.revisions.size());
    for (const kestrin::index::Revision& r : file.revisions) {
      revisions.emplace_back(json::Object{
          {"id", json::Value(r.id)},
          {"seq", json::Value(r.seq)},
          {"captured_ms", json::Value(r.captured_ns / 1'000'000)},
          {"modified_ms", json::Value(r.mtime_ns / 1'000'000)},
          {"size", json::Value(r.size)},
          {"stored", json::Value(r.stored_size)},
          {"delta", json::Value(r.base_rev.has_value())},
          {"healthy", json::Value(r.state == kestrin::index::kStateCommitted)},
      });
    }
    file_list.emplace_back(json::Object{
        {"folder", std::move(position)},
        {"relative", json::Value(path_text(file.relative))},
        {"path", json::Value(path_text(file.path))},
        {"revisions", json::Value(std::move(revisions))},
    });
  }

  const json::Value answer(json::Object{
      {"name", json::Value(vault.name())},
      {"vault", json::Value(path_text(vault.dir()))},
      {"cli", json::Value(cli)},
      {"frozen", json::Value(vault.frozen())},
      {"stats", json::Value(json::Object{
                    {"folders", json::Value(stats->folders)},
                    {"files", json::Value(stats->files)},
                    {"revisions", json::Value(stats->revisions)},
                    {"raw_bytes", json::Value(stats->raw_bytes)},
                    {"stored_bytes", json::Value(stats->stored_bytes)},
                    {"unhealthy", json::Value(stats->unhealthy)},
                })},
      {"folders", json::Value(std::move(folders))},
      {"files", json::Value(std::move(file_list))},
  });
  return json::to_string(answer);
}

Answer answer(std::string_view raw_head, std::uint16_t port, const Opener& opener) {
  const std::string head = kestrin::base::lossy_utf8(raw_head);
  std::string_view rest = head;
  const auto next_line = [&rest]() {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    return line;
  };

  const std::string_view first = next_line();
  const auto space = first.find(' ');
  const std::string_view method = first.substr(0, space);
  std::string_view target;
  if (space != std::string_view::npos) {
    target = first.substr(space + 1);
    target = target.substr(0, target.find(' '));
  }

  std::optional<std::string> host;
  while (!rest.empty() && !host) {
    const std::string_view line = next_line();
    if (line.empty()) break;  // the end of the head
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii_lower(trim(line.substr(0, colon))) == "host") {
      host = ascii_lower(trim(line.substr(colon + 1)));
    }
  }
  const std::string port_text = std::to_string(port);
  if (!host || (*host != "127.0.0.1:" + port_text && *host != "localhost:" + port_text)) {
    return {403, kText, "forbidden"};
  }
  if (method != "GET") return {405, kText, "read-only"};

  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/" || path == "/index.html") return {200, kHtml, std::string(kPage)};
  if (path == "/app.js") return {200, kJavaScript, std::string(kScript)};
  if (path == "/style.css") return {200, kCss, std::string(kStyle)};
  if (path == "/api/vault") return vault_answer(opener);
  return {404, kText, "not found"};
}

std::expected<void, IoError> respond(int connection, int status, std::string_view content_type,
                                     std::string_view body) {
  std::string head;
  head.reserve(512);
  head += "HTTP/1.1 " + std::to_string(status) + " ";
  head += reason(status);
  head += "\r\nContent-Type: ";
  head += content_type;
  head += "\r\nContent-Length: " + std::to_string(body.size());
  head += "\r\nCache-Control: no-store";
  head += "\r\nX-Content-Type-Options: nosniff";
  head += "\r\nReferrer-Policy: no-referrer";
  head += "\r\nContent-Security-Policy: ";
  head += kPolicy;
  head += "\r\nConnection: close\r\n\r\n";
  if (auto r = send_all(connection, head); !r) return r;
  return send_all(connection, body);
}

void handle(int connection, std::uint16_t port, const Opener& opener) {
  const std::optional<std::string> head = read_head(connection);
  if (!head) return;
  if (head->empty()) {
    (void)respond(connection, 400, kText, "bad request");
  } else {
    const Answer a = answer(*head, port, opener);
    (void)respond(connection, a.status, a.content_type, a.body);
  }
  finish(connection);
}

std::expected<void, std::string> serve(std::uint16_t port, const Opener& opener,
                                       const std::atomic<bool>& stop, Writer& out) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  if (!listener || ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 128) != 0) {
    return std::unexpected("port " + std::to_string(port) + ": " + IoError::last().message());
  }
  if (!set_blocking(listener.get(), false)) return std::unexpected(IoError::last().message());
  sockaddr_in bound{};
  socklen_t bound_size = sizeof bound;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0) {
    return std::unexpected(IoError::last().message());
  }
  const std::uint16_t actual = ntohs(bound.sin_port);
  (void)out.write("serving http://127.0.0.1:" + std::to_string(actual) +
                  "/ (this computer only)\n");

  while (!stop.load()) {
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      const bool idle = errno == EAGAIN || errno == EWOULDBLOCK;
      std::this_thread::sleep_for(idle ? kIdlePause : kAcceptFailurePause);
      continue;
    }
    if (!set_blocking(connection.get(), true) ||
        !set_timeout(connection.get(), SO_RCVTIMEO, kReadTimeout) ||
        !set_timeout(connection.get(), SO_SNDTIMEO, kWriteTimeout)) {
      continue;
    }
    handle(connection.get(), actual, opener);
  }
  return {};
}

}  // namespace kestrin_view::local
