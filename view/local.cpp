// The read-only local web view: listener, request reading, routing, the
// vault answer and the response writer.

#include "view/local.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/blake3.h"
#include "base/bytes.h"
#include "base/file.h"
#include "base/json.h"
#include "base/random.h"
#include "base/secret.h"
#include "base/utf8.h"
#include "base/writer.h"
#include "engine/vault/vault.h"
#include "view/http.h"

namespace kestrin_view::local {

namespace {

namespace fs = std::filesystem;
namespace json = kestrin::json;
using http::ascii_lower;
using http::kCss;
using http::kHtml;
using http::kJavaScript;
using http::kJson;
using http::kText;
using http::trim;
using kestrin::base::IoError;
using kestrin::base::UniqueFd;

constexpr std::chrono::milliseconds kIdlePause{50};
constexpr std::chrono::milliseconds kAcceptFailurePause{200};
// A client that stops reading our answer is given up after this long.
constexpr std::chrono::seconds kWriteTimeout{5};
// The answer to a connection that no thread can be started for.
constexpr std::string_view kNoThread = "no thread can be started for the request; try again";
// Bytes of a request left unread when its answer is done, taken off the
// socket before it is closed so that the close does not reset the
// connection under the answer.
constexpr std::size_t kDrainLimit = 64 * 1024;
// How long a connection refused for want of a thread waits for the client
// to close its side after the answer (the accept loop waits with it).
constexpr std::chrono::milliseconds kRefuseWait{2000};

std::string error_json(std::string_view text) {
  return json::to_string(json::Value(json::Object{{"error", json::Value(text)}}));
}

// Paths as text: bytes that are not UTF-8 shown as U+FFFD.
std::string path_text(const fs::path& p) { return kestrin::base::lossy_utf8(p.native()); }

// One vault answer at a time: the opener and the key store behind it serve
// one caller.
std::mutex vault_mutex;

// The vault answer, tagged with a hash of its bytes: a page that already
// holds the same answer (it names the tag) is told so in a few bytes and
// spared reading megabytes again.
Answer vault_answer(const Opener& opener, const Site& site,
                    const std::optional<std::string>& if_none_match) {
  std::expected<std::string, std::string> body;
  {
    std::lock_guard lock(vault_mutex);
    auto vault = opener();
    if (vault) {
      body = snapshot(*vault, running_executable(), site.key_backup);
    } else {
      body = std::unexpected(std::move(vault.error()));
    }
  }  // the vault is closed here, before anything is written
  if (!body) return {500, kJson, error_json(body.error()), {}};
  const std::string tag =
      "\"" + kestrin::base::Blake3().update(*body).finalize().hex().substr(0, 32) + "\"";
  if (if_none_match == tag) return {304, kJson, {}, "ETag: " + tag + "\r\n"};
  return {200, kJson, std::move(*body), "ETag: " + tag + "\r\n"};
}

bool same_token(std::string_view given, std::string_view token) {
  return given.size() == token.size() &&
         kestrin::base::constant_time_equal(kestrin::base::as_bytes(given),
                                            kestrin::base::as_bytes(token));
}

// The value of `name` in a query ("a=1&t=x"), when it is there.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
  }
  return std::nullopt;
}

// The value of the cookie `name` in a Cookie header ("a=1; b=2").
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    const std::string_view pair = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == name) {
      return trim(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// A token of 32 hex digits from the system's generator.
std::string new_token() {
  std::uint8_t raw[16];
  kestrin::base::random_bytes(raw);
  std::string token = kestrin::base::to_hex(kestrin::base::ByteView(raw, sizeof raw));
  kestrin::base::wipe(raw, sizeof raw);
  return token;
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
// limit (a bad request); nothing when reading failed or the deadline passed
// first, and the connection is to be closed without a word.
std::optional<std::string> read_head(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string head;
  char buf[kReadChunk];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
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

// The connections being served, and room for more.
struct Slots {
  std::mutex mu;
  std::condition_variable freed;
  int busy = 0;
};

struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace

std::string running_executable() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return path_text(exe);
}

std::string cookie_name(std::uint16_t port) { return "kestrin_view_" + std::to_string(port); }

std::expected<std::string, std::string> snapshot(const kestrin::vault::Vault& vault,
                                                 std::string_view cli,
                                                 const std::optional<std::string>& key_backup) {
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
    // A file gone from the disk: its newest event is a deletion or a move
    // away, and says when.
    json::Value deleted;
    if (!file.events.empty() && (file.events.back().kind == kestrin::index::kEventDeleted ||
                                 file.events.back().kind == kestrin::index::kEventMovedAway)) {
      deleted = json::Value(file.events.back().at_ns / 1'000'000);
    }
    file_list.emplace_back(json::Object{
        {"folder", std::move(position)},
        {"relative", json::Value(path_text(file.relative))},
        {"path", json::Value(path_text(file.path))},
        {"deleted_ms", std::move(deleted)},
        {"revisions", json::Value(std::move(revisions))},
    });
  }

  const json::Value answer(json::Object{
      {"name", json::Value(vault.name())},
      {"vault", json::Value(path_text(vault.dir()))},
      {"cli", json::Value(cli)},
      {"key_backup", key_backup ? json::Value(*key_backup) : json::Value()},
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

Answer answer(std::string_view raw_head, const Site& site, const Opener& opener) {
  const http::Head head = http::read_head(raw_head);
  const std::string_view method = head.method;
  const std::string_view target = head.target;

  // The first Host header, and the first cookie of ours in any Cookie header.
  const std::string cookie = cookie_name(site.port);
  std::optional<std::string> host;
  std::optional<std::string> cookie_token;
  std::optional<std::string> if_none_match;
  for (const auto& [name, value] : head.headers) {
    if (name == "host" && !host) {
      host = ascii_lower(value);
    } else if (name == "cookie" && !cookie_token) {
      if (auto v = cookie_value(value, cookie)) cookie_token = std::string(*v);
    } else if (name == "if-none-match" && !if_none_match) {
      if_none_match = value;
    }
  }
  const std::string port_text = std::to_string(site.port);
  if (!host || (*host != "127.0.0.1:" + port_text && *host != "localhost:" + port_text)) {
    return {403, kText, "forbidden", {}};
  }

  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  const bool page = path == "/" || path == "/index.html";
  // The address shown at start: its token becomes the cookie, and the
  // browser is sent on to the page without it in the address bar.
  if (const auto given = query_value(query, "t");
      page && method == "GET" && given && same_token(*given, site.token)) {
    return {303, kText, "see /",
            "Location: /\r\nSet-Cookie: " + cookie + "=" + site.token +
                "; Path=/; HttpOnly; SameSite=Strict\r\n"};
  }
  if (!cookie_token || !same_token(*cookie_token, site.token)) return {403, kText, "forbidden", {}};
  if (method != "GET") return {405, kText, "read-only", {}};

  if (page) return {200, kHtml, std::string(kPage), {}};
  if (path == "/app.js") return {200, kJavaScript, std::string(kScript), {}};
  if (path == "/list.js") return {200, kJavaScript, std::string(kWorker), {}};
  if (path == "/style.css") return {200, kCss, std::string(kStyle), {}};
  if (path == "/api/vault") return vault_answer(opener, site, if_none_match);
  return {404, kText, "not found", {}};
}

std::expected<void, IoError> respond(int connection, int status, std::string_view content_type,
                                     std::string_view body, std::string_view extra) {
  return http::respond(connection, status, content_type, body, {}, extra);
}

void handle(int connection, const Site& site, const Opener& opener,
            std::chrono::steady_clock::time_point deadline) {
  const std::optional<std::string> head = read_head(connection, deadline);
  if (!head) return;
  if (head->empty()) {
    (void)respond(connection, 400, kText, "bad request");
  } else {
    const Answer a = answer(*head, site, opener);
    (void)respond(connection, a.status, a.content_type, a.body, a.headers);
  }
  finish(connection);
}

std::expected<void, std::string> serve(std::uint16_t port, const Opener& opener,
                                       const std::atomic<bool>& stop, Writer& out,
                                       std::optional<std::string> key_backup) {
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
  const Site site{ntohs(bound.sin_port), new_token(), std::move(key_backup)};
  (void)out.write("serving http://127.0.0.1:" + std::to_string(site.port) + "/?t=" + site.token +
                  " (this computer only)\n");

  // Each connection is read and answered on a thread of its own, a few at
  // once, so that a client slow to send its head holds only its own slot.
  auto slots = std::make_shared<Slots>();
  std::vector<Worker> workers;
  const auto reap = [&workers]() {
    std::erase_if(workers, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
  };
  while (!stop.load()) {
    reap();
    {
      std::unique_lock lock(slots->mu);
      if (!slots->freed.wait_for(lock, kIdlePause,
                                 [&] { return slots->busy < kConnectionSlots; })) {
        continue;
      }
    }
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Nothing waiting: back as soon as a client comes, or to look at
        // the stop flag.
        pollfd p{listener.get(), POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(kIdlePause.count()));
      } else {
        std::this_thread::sleep_for(kAcceptFailurePause);
      }
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + kHeadDeadline;
    if (!set_blocking(connection.get(), true) ||
        !set_timeout(connection.get(), SO_SNDTIMEO, kWriteTimeout)) {
      continue;
    }
    {
      std::lock_guard lock(slots->mu);
      ++slots->busy;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<UniqueFd>(std::move(connection));
    try {
      std::thread thread([held, &site, &opener, deadline, slots, done]() {
        ::pthread_setname_np(::pthread_self(), "kestrin-view");
        handle(held->get(), site, opener, deadline);
        done->store(true);
        {
          std::lock_guard lock(slots->mu);
          --slots->busy;
        }
        slots->freed.notify_all();
      });
      workers.push_back(Worker{std::move(thread), std::move(done)});
    } catch (const std::system_error&) {
      // No thread to serve it: the request is refused at once, and the
      // connection closed only once the client has the answer.
      http::refuse(held->get(), 503, kText, kNoThread, {}, kRefuseWait);
      held.reset();
      std::lock_guard lock(slots->mu);
      --slots->busy;
    }
  }
  for (Worker& w : workers) w.thread.join();
  return {};
}

}  // namespace kestrin_view::local
