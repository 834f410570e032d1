#pragma once
// One HTTP request over libcurl, for the S3 and WebDAV clients: the answer's
// status and body, or a client failure with the transport's marks. Requests
// are blocking; the cancel flag ends a running one within moments.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/secret.h"
#include "remote/targets/object/client.h"

namespace kestrin_remote::object::http {

// How a session signs in.
struct Auth {
  enum class Kind : std::uint8_t { none, basic, sigv4 };
  Kind kind = Kind::none;
  std::string user;                      // the user name, or the access key id
  kestrin::base::SecretString password;  // the password, or the secret access key
  std::string sigv4;                     // "aws:amz:<region>:s3"
};

// What every request of one client shares.
struct Session {
  Auth auth;
  // The limit of one request, beyond the store's own deadline (which
  // cancels it first).
  std::chrono::milliseconds timeout{10'000};
  // Host and port pairs reached at another address instead ("HOST:PORT:
  // ADDRESS:PORT"), for tests that stand in for a named server.
  std::vector<std::string> connect_to;
};

struct Request {
  std::string method;
  std::string url;
  std::vector<std::string> headers;
  const Bytes* body = nullptr;  // sent whole when given
  bool head = false;            // no answer body expected
  // The most answer bytes kept. With `cap_is_error` a longer answer fails;
  // otherwise it is cut there and the cut answer returned.
  std::uint64_t max_answer = 64u << 20;
  bool cap_is_error = true;
};

struct Response {
  long status = 0;
  Bytes body;
  std::optional<std::uint64_t> content_length;
};

// Runs the request. Transport failures fail with their marks; every HTTP
// status is a response.
ClientResult<Response> perform(const Session& session, const Request& request,
                               const Cancel& cancel);

// The failure an error status stands for: 404 not_found, 401 with its
// status, 403 denied, 405/501 unsupported, 429 rate_limited, 408 and 5xx
// temporary; an S3 error document's code is read from the body.
ClientError status_error(const Response& response);

// The lower-case hex SHA-256 of the bytes.
std::string sha256_hex(const Bytes& bytes);

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - _ . ~),
// and "/" too unless `keep_slash`.
std::string encode(std::string_view text, bool keep_slash);
// Decodes %XX escapes; none when one is malformed.
std::optional<std::string> decode(std::string_view text);

// A parsed http or https URL: the scheme, the host (with its port) and the
// path (without a trailing "/").
struct Endpoint {
  std::string scheme;
  std::string host;
  std::string path;
};
std::optional<Endpoint> parse_endpoint(std::string_view url);

}  // namespace kestrin_remote::object::http
