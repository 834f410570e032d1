#include "remote/targets/object/s3_client.h"

#include <unordered_set>

#include "remote/targets/object/xml.h"

namespace kestrin_remote::object {

namespace {

const Bytes kEmpty;

// A listing never has more pages than this; a service that keeps sending
// them is broken.
constexpr std::size_t kMaxPages = 1'000'000;

}  // namespace

S3Client::S3Client(S3Config config) : config_(std::move(config)) {
  session_.auth.kind = http::Auth::Kind::sigv4;
  session_.auth.user = config_.access_key;
  session_.auth.password = config_.secret_key;
  session_.auth.sigv4 = "aws:amz:" + config_.region + ":s3";
  // The request's own limit, a little beyond the store's deadline.
  session_.timeout = config_.timeout + std::chrono::seconds(2);
  session_.connect_to = config_.connect_to;
}

std::string S3Client::url(const std::string& key, std::string_view query) const {
  std::string out = config_.endpoint.scheme + "://";
  // The empty key names the bucket itself (for listings), not the root.
  const std::string object =
      key.empty() ? std::string() : (config_.root.empty() ? key : config_.root + "/" + key);
  if (config_.virtual_host) {
    out += config_.bucket + "." + config_.endpoint.host + config_.endpoint.path + "/";
  } else {
    out +=
        config_.endpoint.host + config_.endpoint.path + "/" + http::encode(config_.bucket, false);
    if (!object.empty() || !query.empty()) out += "/";
  }
  out += http::encode(object, true);
  if (!query.empty()) {
    out += "?";
    out += query;
  }
  return out;
}

http::Request S3Client::request(std::string method, const std::string& url,
                                const Bytes* body) const {
  http::Request r;
  r.method = std::move(method);
  r.url = url;
  r.body = body;
  // curl signs every x-amz- header; the payload's hash is not added by it.
  r.headers.push_back("x-amz-content-sha256: " + http::sha256_hex(body ? *body : kEmpty));
  if (!config_.fixed_date.empty()) r.headers.push_back("x-amz-date: " + config_.fixed_date);
  return r;
}

ClientResult<std::uint64_t> S3Client::stat(const std::string& key, const Cancel& cancel) {
  auto r = request("HEAD", url(key), nullptr);
  r.head = true;
  auto answer = http::perform(session_, r, cancel);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected(http::status_error(*answer));
  if (!answer->content_length) return std::unexpected(ClientError{});
  return *answer->content_length;
}

ClientResult<http::Response> S3Client::get_range(const std::string& key, std::uint64_t offset,
                                                 std::uint64_t length, const Cancel& cancel) const {
  auto r = request("GET", url(key), nullptr);
  // A header of its own (not curl's range option), so that it is signed.
  r.headers.push_back("Range: bytes=" + std::to_string(offset) + "-" +
                      std::to_string(offset + length - 1));
  r.max_answer = length;
  r.cap_is_error = false;
  return http::perform(session_, r, cancel);
}

ClientResult<Bytes> S3Client::read(const std::string& key, std::uint64_t length,
                                   const Cancel& cancel) {
  auto answer = get_range(key, 0, length, cancel);
  if (!answer) return std::unexpected(answer.error());
  // An empty object has no byte 0: the range cannot be met.
  if (answer->status == 416) return Bytes{};
  if (answer->status != 200 && answer->status != 206) {
    return std::unexpected(http::status_error(*answer));
  }
  return std::move(answer->body);
}

ClientResult<void> S3Client::write(const std::string& key, const Bytes& bytes,
                                   const Cancel& cancel) {
  auto answer = http::perform(session_, request("PUT", url(key), &bytes), cancel);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected(http::status_error(*answer));
  return {};
}

ClientResult<void> S3Client::create_folder(const std::string&, const Cancel&) {
  // A bucket has no folders; keys with "/" need nothing made first.
  return {};
}

ListResult S3Client::list(const std::string& folder, const EntrySink& sink, const Cancel& cancel) {
  const std::string below = config_.root.empty() ? "" : config_.root + "/";
  const std::string prefix = below + folder;
  std::string token;
  std::unordered_set<std::string> tokens;
  for (std::size_t page = 0;; ++page) {
    const bool started = page > 0;
    auto in_stream = [&](ClientError e) {
      e.in_stream = started;
      return e;
    };
    if (page >= kMaxPages) return std::unexpected(in_stream(ClientError{}));
    // The query's parameters in the order signing puts them.
    std::string query;
    if (!token.empty()) query += "continuation-token=" + http::encode(token, false) + "&";
    query += "list-type=2&prefix=" + http::encode(prefix, false);
    auto r = request("GET", url("", query), nullptr);
    auto answer = http::perform(session_, r, cancel);
    if (!answer) return std::unexpected(in_stream(answer.error()));
    if (answer->status != 200) return std::unexpected(in_stream(http::status_error(*answer)));
    auto parsed = xml::s3_list_page(answer->body);
    if (!parsed) return std::unexpected(in_stream(ClientError{}));
    for (auto& key : parsed->keys) {
      // Keys outside the root are not the target's; with the root's prefix
      // asked for, the service sends none.
      if (!key.starts_with(below)) continue;
      Entry e;
      e.path = key.substr(below.size());
      e.type = !e.path.empty() && e.path.back() == '/' ? Entry::Type::folder : Entry::Type::file;
      if (e.path.empty()) continue;
      if (auto taken = sink(std::move(e)); !taken) return std::unexpected(taken.error());
    }
    if (!parsed->truncated) return {};
    // A truncated page must lead on to a page not seen yet.
    if (parsed->next_token.empty() || !tokens.insert(parsed->next_token).second) {
      ClientError e;
      e.in_stream = true;
      return std::unexpected(e);
    }
    token = parsed->next_token;
  }
}

ClientResult<void> S3Client::remove(const std::string& key, const Cancel& cancel) {
  auto answer = http::perform(session_, request("DELETE", url(key), nullptr), cancel);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 204 || answer->status == 200 || answer->status == 404) return {};
  return std::unexpected(http::status_error(*answer));
}

}  // namespace kestrin_remote::object
