#pragma once
// The HTTP/1.1 pieces both web surfaces share: header text helpers, reason
// phrases and the answer writer with its fixed security headers.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io_error.h"

namespace kestrin_view::http {

// The content-security policy of every answer: our own scripts, styles and
// requests only, no frames, no forms posted elsewhere.
inline constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

inline constexpr std::string_view kText = "text/plain";
inline constexpr std::string_view kHtml = "text/html; charset=utf-8";
inline constexpr std::string_view kJavaScript = "text/javascript; charset=utf-8";
inline constexpr std::string_view kCss = "text/css; charset=utf-8";
inline constexpr std::string_view kJson = "application/json";

// `s` without blanks (space, tab, CR, LF, FF, VT) at either end.
std::string_view trim(std::string_view s);
// `s` with ASCII letters lower-cased; other bytes unchanged.
std::string ascii_lower(std::string_view s);
// A request head as both surfaces read it.
struct Head {
  std::string method;
  std::string target;
  // In arrival order; names lower-cased, names and values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
};
// Reads a request head (made valid UTF-8 first, each ill-formed sequence
// becoming U+FFFD): the method and target of the request line, then the
// header lines up to the first empty one; a line without a colon is
// passed over.
Head read_head(std::string_view text);

// The reason phrase of a status; "Internal Server Error" for any we do not use.
std::string_view reason(int status);

// send() of every byte, without SIGPIPE when the peer has gone.
std::expected<void, kestrin::base::IoError> send_all(int fd, std::string_view data);

// Writes one answer as two sends, head then body. The head: status line,
// Content-Type, Content-Length, Cache-Control: no-store, nosniff, no
// referrer, the `fixed` header lines of the surface, the content-security
// policy, the `extra` lines of this answer, Connection: close. Header line
// arguments are whole lines, each ending in CR LF.
std::expected<void, kestrin::base::IoError> respond(int fd, int status,
                                                    std::string_view content_type,
                                                    std::string_view body, std::string_view fixed,
                                                    std::string_view extra);

// Answers a connection that will not be served (no thread can be started
// for it) and readies it for closing: after the answer our side of the
// connection is ended, and what the client sends is read and dropped until
// it closes its side, `wait` has passed or 1 MiB was read, so that closing
// the socket with the request unread sends no reset that would take the
// answer from the client.
void refuse(int fd, int status, std::string_view content_type, std::string_view body,
            std::string_view fixed, std::chrono::milliseconds wait);

}  // namespace kestrin_view::http
