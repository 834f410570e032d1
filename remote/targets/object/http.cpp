/*
 * Runs one blocking HTTP request with libcurl and turns the outcome into a Response or a
 * ClientError. perform builds a fresh easy handle for the call, lets on_write collect the body in
 * the response and lets on_progress watch the cancel flag. A transfer that breaks goes through
 * transport_error, while an error status still comes back as a Response, which status_error can
 * turn into a failure. The other functions are stateless helpers for hashing, percent-coding and
 * splitting an endpoint URL.
 */
#include "remote/targets/object/http.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "remote/targets/object/xml.h"

namespace kestrin_remote::object::http {

namespace {

void global_init() {
  // The process-wide defaults of libcurl and its TLS layer, set once; when
  // another part of the process set them first, that stays.
  static std::once_flag once;
  // Threads that arrive together wait here until the one running the setup has finished.
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    xml::init();
  });
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  Bytes* body;
  std::uint64_t max;
  bool cap_is_error;
  bool over = false;
};

// Keeps at most max bytes over all chunks. With max 10, 8 bytes held and 5 offered, room is 2: two
// bytes are kept, over is set, and the 0 returned makes curl stop with CURLE_WRITE_ERROR. An
// answer of exactly max bytes does not count as over.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // The inner min keeps this unsigned subtraction from wrapping below zero.
  const std::uint64_t room = sink->max - std::min<std::uint64_t>(sink->max, sink->body->size());
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, n));
  sink->body->insert(sink->body->end(), data, data + take);
  if (take < n) {
    // Enough: the transfer ends here.
    sink->over = true;
    return 0;
  }
  return n;
}

// A non-zero return makes curl abort the transfer; perform then fails with a ClientError that
// carries no mark, because transport_error has no case for that code.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Cancel*>(user)->load() ? 1 : 0;
}

// Codes without a case, such as the write error of an overlong answer, leave the ClientError at
// its defaults.
ClientError transport_error(CURLcode code) {
  ClientError e;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      e.connect = true;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      e.timed_out = true;
      break;
    // Kept apart from the TLS failures below because storage_code has a separate word for a
    // certificate that did not verify.
    case CURLE_PEER_FAILED_VERIFICATION:
      e.tls_untrusted = true;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      e.tls_failed = true;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      e.kind = ClientError::Kind::config_invalid;
      break;
    default:
      break;
  }
  return e;
}

}  // namespace

ClientResult<Response> perform(const Session& session, const Request& request,
                               const Cancel& cancel) {
  // Comes before curl_easy_init, which would otherwise run curl's global setup itself, outside the
  // once flag.
  global_init();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return std::unexpected(ClientError{});
  CURL* c = easy.get();
  Response response;
  // The sink points into response, and curl holds a pointer to the sink, so both must stay in
  // place until the transfer ends.
  Sink sink{&response.body, request.max_answer, request.cap_is_error};

  std::unique_ptr<curl_slist, ListFree> headers;
  auto add = [&](const std::string& h) {
    curl_slist* l = curl_slist_append(headers.get(), h.c_str());
    // The append returns the head of the same list, so the old pointer is released first; a plain
    // reset would free the nodes that were just extended.
    if (l != nullptr) {
      (void)headers.release();
      headers.reset(l);
    }
  };
  // Only headers that are sent go into the list: a signed request signs
  // every one of them, so none may merely switch one of curl's own off.
  for (const auto& h : request.headers) add(h);
  std::unique_ptr<curl_slist, ListFree> connect_to;
  for (const auto& h : session.connect_to) {
    curl_slist* l = curl_slist_append(connect_to.get(), h.c_str());
    if (l != nullptr) {
      (void)connect_to.release();
      connect_to.reset(l);
    }
  }

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // The custom method changes only the word sent; without NOBODY curl would wait for a body that a
  // HEAD answer never has.
  if (request.head) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (request.body != nullptr) {
    // The size is given because the body may contain NUL bytes. curl does not copy the body, so
    // request.body must stay alive and unchanged until perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // curl calls the progress function only when NOPROGRESS is off, so cancelling depends on this
  // line.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<Cancel*>(&cancel));
  const long limit = static_cast<long>(session.timeout.count());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limit);
  // Certificates are checked against the system's trusted roots.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // A redirect would carry the credentials elsewhere: none is followed.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);

  const Auth& auth = session.auth;
  if (auth.kind != Auth::Kind::none) {
    curl_easy_setopt(c, CURLOPT_USERNAME, auth.user.c_str());
    // The secret text is NUL-terminated; curl keeps a copy for the request.
    curl_easy_setopt(c, CURLOPT_PASSWORD, auth.password.data());
    if (auth.kind == Auth::Kind::basic) {
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    } else {
      // curl computes the signature itself, taking the user name set above as the key id and the
      // password as the key.
      curl_easy_setopt(c, CURLOPT_AWS_SIGV4, auth.sigv4.c_str());
    }
  }

  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    // Both conditions matter: over shows that the write error came from the cap, and cap_is_error
    // decides whether a cut answer may pass as a success.
    if (code == CURLE_WRITE_ERROR && sink.over && !request.cap_is_error) {
      // Cut at the cap on purpose: the answer so far is the result.
    } else {
      return std::unexpected(transport_error(code));
    }
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  // curl reports -1 when the length is unknown, so content_length stays empty then instead of
  // turning into a huge unsigned number.
  curl_off_t length = -1;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    response.content_length = static_cast<std::uint64_t>(length);
  }
  return response;
}

// A 401 or 507 gets no kind here; storage_code recognises both from http_status alone.
ClientError status_error(const Response& r) {
  ClientError e;
  e.http_status = static_cast<int>(r.status);
  if (auto code = xml::s3_error_code(r.body)) {
    if (*code == "SignatureDoesNotMatch") {
      e.code = ServiceCode::signature_does_not_match;
    } else if (*code == "InvalidAccessKeyId") {
      e.code = ServiceCode::invalid_access_key_id;
    } else if (*code == "InvalidToken") {
      e.code = ServiceCode::invalid_token;
    } else if (*code == "ExpiredToken") {
      e.code = ServiceCode::expired_token;
    } else if (*code == "SlowDown") {
      e.code = ServiceCode::slow_down;
    } else {
      e.code = ServiceCode::other;
    }
  }
  switch (r.status) {
    case 404:
      e.kind = ClientError::Kind::not_found;
      break;
    case 403:
      e.kind = ClientError::Kind::denied;
      break;
    case 405:
    case 501:
      e.kind = ClientError::Kind::unsupported;
      break;
    case 429:
      e.kind = ClientError::Kind::rate_limited;
      break;
    case 408:
    case 500:
    case 502:
    case 503:
    case 504:
      e.temporary = true;
      break;
    default:
      break;
  }
  // Runs after the switch so that the code outranks the status: a 503 with SlowDown is marked
  // temporary, but its kind becomes rate_limited, which storage_code tests first.
  if (e.code == ServiceCode::slow_down) e.kind = ClientError::Kind::rate_limited;
  return e;
}

std::string sha256_hex(const Bytes& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  return kestrin::base::to_hex(kestrin::base::ByteView(digest, n));
}

// Works on bytes, not characters, so each byte of a UTF-8 sequence gets its own escape. A space
// (0x20) becomes "%20", its digits taken from the high and the low four bits.
std::string encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '_' || b == '.' ||
                            b == '~' || (keep_slash && b == '/');
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0, while "%4" is
    // refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = digit(text[i + 1]);
    const int lo = digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<Endpoint> parse_endpoint(std::string_view url) {
  Endpoint e;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  e.scheme = std::string(url.substr(0, sep));
  for (char& ch : e.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (e.scheme != "http" && e.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  const auto slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // No user information, query or fragment in an endpoint.
  if (host.empty() || host.find_first_of("@?#") != std::string_view::npos ||
      path.find_first_of("?#") != std::string_view::npos) {
    return std::nullopt;
  }
  // Refuses blanks and control characters up to 0x20, so no line break can get into the host.
  for (const char ch : host) {
    if (static_cast<unsigned char>(ch) <= 0x20) return std::nullopt;
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  e.host = std::string(host);
  e.path = std::string(path);
  return e;
}

}  // namespace kestrin_remote::object::http
