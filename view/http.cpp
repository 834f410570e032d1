// Shared HTTP helpers of the web surfaces.

#include "view/http.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

#include "base/utf8.h"

namespace kestrin_view::http {

using kestrin::base::IoError;

// The result is a view into the bytes of s and must not outlive them; empty or all-blank input
// gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlank);
  // Both positions are inclusive, hence the + 1: for " ab " first is 1 and last is 2, which gives
  // length 2.
  return s.substr(first, last - first + 1);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Head read_head(std::string_view text) {
  const std::string valid = kestrin::base::lossy_utf8(text);
  std::string_view rest = valid;
  // Takes one line off the front of rest. Without a CR LF the whole remainder is the last line and
  // rest becomes empty, which ends the header loop.
  const auto next_line = [&rest]() {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    return line;
  };
  Head head;
  const std::string_view first = next_line();
  const auto blank = first.find(' ');
  // "GET /a HTTP/1.1" gives method "GET" and target "/a", and the version is dropped. A line
  // without a space becomes the method as a whole and leaves the target empty.
  head.method = std::string(first.substr(0, blank));
  if (blank != std::string_view::npos) {
    const std::string_view after = first.substr(blank + 1);
    head.target = std::string(after.substr(0, after.find(' ')));
  }
  while (!rest.empty()) {
    const std::string_view line = next_line();
    if (line.empty()) break;  // the end of the head
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The split is at the first colon, so "Host: localhost:80" keeps "localhost:80" as its value.
    // The parts are copied because the views point into a local string.
    head.headers.emplace_back(ascii_lower(trim(line.substr(0, colon))),
                              std::string(trim(line.substr(colon + 1))));
  }
  return head;
}

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    default:
      return "Internal Server Error";
  }
}

std::expected<void, IoError> send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      // A signal before any byte was taken is no failure. Other errors end the loop, and bytes
      // sent earlier stay sent.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    // send may take less than it was given: if 4 of 10 bytes went out, the next round offers the
    // other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoError> respond(int fd, int status, std::string_view content_type,
                                     std::string_view body, std::string_view fixed,
                                     std::string_view extra) {
  std::string head;
  head.reserve(512);
  head += "HTTP/1.1 " + std::to_string(status) + " ";
  head += reason(status);
  head += "\r\nContent-Type: ";
  head += content_type;
  head += "\r\nContent-Length: " + std::to_string(body.size());
  head += "\r\nCache-Control: no-store";
  head += "\r\nX-Content-Type-Options: nosniff";
  head += "\r\nReferrer-Policy: no-referrer\r\n";
  // The line above already ends in CR LF, so an empty argument adds nothing and leaves no blank
  // line that would end the head early.
  head += fixed;
  head += "Content-Security-Policy: ";
  head += kPolicy;
  head += "\r\n";
  head += extra;
  head += "Connection: close\r\n\r\n";
  if (auto r = send_all(fd, head); !r) return r;
  return send_all(fd, body);
}

void refuse(int fd, int status, std::string_view content_type, std::string_view body,
            std::string_view fixed, std::chrono::milliseconds wait) {
  constexpr std::size_t kLimit = 1 << 20;
  // If the answer could not be sent there is nothing to protect from a reset, so the draining is
  // skipped. Closing fd stays with the caller.
  if (!respond(fd, status, content_type, body, fixed, {})) return;
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char sink[4096];
  std::size_t read = 0;
  while (read < kLimit) {
    // Worked out anew each round against a fixed deadline, so a client that sends a little at a
    // time cannot stretch the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    // Must not block even if poll's report no longer holds, or the deadline would be missed.
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;  // the client closed its side, or the connection failed
    read += static_cast<std::size_t>(n);
  }
}

}  // namespace kestrin_view::http
