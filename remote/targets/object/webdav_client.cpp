#include "remote/targets/object/webdav_client.h"

#include <unordered_set>

#include "remote/targets/object/xml.h"

namespace kestrin_remote::object {

namespace {

// The properties a listing and a size query ask for.
constexpr std::string_view kPropfind =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/><D:getcontentlength/></D:prop>"
    "</D:propfind>";

// Deepest folder nesting a listing walks, and most folders it visits.
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxFolders = 1'000'000;

class WebdavClient : public ObjectClient {
 public:
  explicit WebdavClient(WebdavConfig config) : config_(std::move(config)) {
    if (!config_.user.empty()) {
      session_.auth.kind = http::Auth::Kind::basic;
      session_.auth.user = config_.user;
      session_.auth.password = config_.password;
    }
    session_.timeout = config_.timeout + std::chrono::seconds(2);
    base_path_ = config_.endpoint.path + "/" + (config_.root.empty() ? "" : config_.root + "/");
    body_ = Bytes(kPropfind.begin(), kPropfind.end());
  }

  ClientResult<std::uint64_t> stat(const std::string& key, const Cancel& cancel) override {
    auto answer = propfind(key, "0", cancel);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status != 207) return std::unexpected(http::status_error(*answer));
    auto entries = xml::dav_multistatus(answer->body);
    if (!entries || entries->empty()) return std::unexpected(ClientError{});
    const auto& e = entries->front();
    // A collection is a folder, not an object.
    if (e.collection) return std::unexpected(ClientError::of(ClientError::Kind::not_found));
    if (!e.length) return std::unexpected(ClientError{});
    return *e.length;
  }

  ClientResult<Bytes> read(const std::string& key, std::uint64_t length,
                           const Cancel& cancel) override {
    http::Request r;
    r.method = "GET";
    r.url = url(key);
    r.headers.push_back("Range: bytes=0-" + std::to_string(length - 1));
    r.max_answer = length;
    r.cap_is_error = false;
    auto answer = http::perform(session_, r, cancel);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status == 416) return Bytes{};
    if (answer->status != 200 && answer->status != 206) {
      return std::unexpected(http::status_error(*answer));
    }
    return std::move(answer->body);
  }

  ClientResult<void> write(const std::string& key, const Bytes& bytes,
                           const Cancel& cancel) override {
    http::Request r;
    r.method = "PUT";
    r.url = url(key);
    r.body = &bytes;
    auto answer = http::perform(session_, r, cancel);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status == 409) {
      // A folder above is missing (the root folder, for a key without a
      // folder of its own): made, then the write is sent again.
      const auto slash = key.rfind('/');
      auto made = create_folder(slash == std::string::npos ? "" : key.substr(0, slash + 1), cancel);
      if (!made) return std::unexpected(made.error());
      answer = http::perform(session_, r, cancel);
      if (!answer) return std::unexpected(answer.error());
    }
    if (answer->status != 200 && answer->status != 201 && answer->status != 204) {
      return std::unexpected(http::status_error(*answer));
    }
    return {};
  }

  bool can_create_folders() const override { return true; }

  ClientResult<void> create_folder(const std::string& path, const Cancel& cancel) override {
    // The folder's path from the server's top: the root's folders too.
    std::string full = (config_.root.empty() ? "" : config_.root + "/") + path;
    while (!full.empty() && full.back() == '/') full.pop_back();
    std::vector<std::string> chain;  // the folder, then each parent up
    for (std::string at = full; !at.empty();) {
      chain.push_back(at);
      const auto slash = at.rfind('/');
      at = slash == std::string::npos ? std::string() : at.substr(0, slash);
    }
    // The deepest folder first: usually it is there already or its parent
    // is. Walk up while the parent is missing (409), then down again.
    std::size_t i = 0;
    for (; i < chain.size(); ++i) {
      auto made = mkcol(chain[i], cancel);
      if (!made) return std::unexpected(made.error());
      if (*made) break;
    }
    if (i == chain.size()) return std::unexpected(ClientError::of(ClientError::Kind::not_found));
    while (i-- > 0) {
      auto made = mkcol(chain[i], cancel);
      if (!made) return std::unexpected(made.error());
      if (!*made) return std::unexpected(ClientError::of(ClientError::Kind::not_found));
    }
    return {};
  }

  ListResult list(const std::string& folder, const EntrySink& sink, const Cancel& cancel) override {
    struct Pending {
      std::string rel;  // "" or ending in "/"
      std::size_t depth;
    };
    std::vector<Pending> pending{{folder, 0}};
    std::unordered_set<std::string> seen{folder};
    bool started = false;
    std::size_t visited = 0;
    while (!pending.empty()) {
      const Pending at = std::move(pending.back());
      pending.pop_back();
      auto fail = [&](ClientError e) -> ListResult {
        e.in_stream = started;
        return std::unexpected(e);
      };
      if (++visited > kMaxFolders || at.depth > kMaxDepth) {
        return std::unexpected(store::StoreError(store::StoreError::Kind::too_large));
      }
      auto answer = propfind(at.rel, "1", cancel);
      if (!answer) return fail(answer.error());
      if (answer->status != 207) return fail(http::status_error(*answer));
      auto entries = xml::dav_multistatus(answer->body);
      if (!entries) return fail(ClientError{});
      started = true;
      for (auto& e : *entries) {
        auto rel = relative(e.href);
        if (!rel) return fail(ClientError{});
        std::string path = std::move(*rel);
        while (!path.empty() && path.back() == '/') path.pop_back();
        // The folder itself answers first; anything outside it is not
        // below it.
        std::string self = at.rel;
        while (!self.empty() && self.back() == '/') self.pop_back();
        if (path == self) continue;
        if (!at.rel.empty() && !path.starts_with(at.rel)) continue;
        Entry entry;
        entry.path = path;
        if (e.collection) {
          entry.type = Entry::Type::folder;
          if (seen.insert(path + "/").second) pending.push_back({path + "/", at.depth + 1});
        } else {
          entry.type = Entry::Type::file;
        }
        if (auto taken = sink(std::move(entry)); !taken) return std::unexpected(taken.error());
      }
    }
    return {};
  }

  ClientResult<void> remove(const std::string& key, const Cancel& cancel) override {
    http::Request r;
    r.method = "DELETE";
    r.url = url(key);
    auto answer = http::perform(session_, r, cancel);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status == 200 || answer->status == 204 || answer->status == 404) return {};
    return std::unexpected(http::status_error(*answer));
  }

 private:
  std::string url(const std::string& rel) const {
    return config_.endpoint.scheme + "://" + config_.endpoint.host +
           http::encode(base_path_, true) + http::encode(rel, true);
  }

  ClientResult<http::Response> propfind(const std::string& rel, const char* depth,
                                        const Cancel& cancel) {
    http::Request r;
    r.method = "PROPFIND";
    r.url = url(rel);
    r.body = &body_;
    r.headers.push_back(std::string("Depth: ") + depth);
    r.headers.push_back("Content-Type: application/xml; charset=utf-8");
    return http::perform(session_, r, cancel);
  }

  // MKCOL of a folder given from the server's top (below the endpoint's
  // path): true when it is there afterwards, false when its parent is
  // missing.
  ClientResult<bool> mkcol(const std::string& folder, const Cancel& cancel) {
    http::Request r;
    r.method = "MKCOL";
    r.url = config_.endpoint.scheme + "://" + config_.endpoint.host +
            http::encode(config_.endpoint.path + "/" + folder + "/", true);
    auto answer = http::perform(session_, r, cancel);
    if (!answer) return std::unexpected(answer.error());
    // Two writes into one new folder make it at the same time: Apache
    // answers the one that loses the race 403 rather than 405. Asked once
    // more, a folder made meanwhile answers 405; a real refusal stays 403.
    if (answer->status == 403) {
      answer = http::perform(session_, r, cancel);
      if (!answer) return std::unexpected(answer.error());
    }
    // 405: something is there already (a folder, or a file the write will
    // then fail on).
    if (answer->status == 201 || answer->status == 200 || answer->status == 405) return true;
    if (answer->status == 409) return false;
    return std::unexpected(http::status_error(*answer));
  }

  // The path of an answered href relative to the root folder, decoded;
  // none when it lies outside the root or is malformed.
  std::optional<std::string> relative(std::string_view href) const {
    if (const auto sep = href.find("://"); sep != std::string_view::npos) {
      const auto slash = href.find('/', sep + 3);
      href = slash == std::string_view::npos ? std::string_view("/") : href.substr(slash);
    }
    auto decoded = http::decode(href);
    if (!decoded) return std::nullopt;
    std::string path = std::move(*decoded);
    if (path + "/" == base_path_) return std::string();
    if (!path.starts_with(base_path_)) return std::nullopt;
    return path.substr(base_path_.size());
  }

  WebdavConfig config_;
  http::Session session_;
  std::string base_path_;  // "/" + endpoint path + root + "/", decoded
  Bytes body_;
};

}  // namespace

std::shared_ptr<ObjectClient> webdav_client(WebdavConfig config) {
  return std::make_shared<WebdavClient>(std::move(config));
}

}  // namespace kestrin_remote::object
