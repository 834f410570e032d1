#include "remote/targets/ftps/store.h"

#include <algorithm>
#include <mutex>

#include "base/utf8.h"
#include "remote/targets/ftps/client.h"

namespace kestrin_remote::ftps {

namespace {

using store::Bytes;
using store::Duration;
using store::Result;
using store::StoreError;
using K = StoreError::Kind;

// One logged-in control connection.
struct Session {
  std::unique_ptr<Client> client;
  std::shared_ptr<Rejected> rejected;
  bool mlsd = false;
  std::optional<std::string> cwd;  // the folder the connection stands in, when known

  // The store's error for a failure of this connection.
  StoreError error(const Failure& f) const {
    if (rejected && rejected->get()) return StoreError::other("tls_untrusted");
    if (f.kind == Failure::Kind::too_large) return K::too_large;
    return store::reason(ftp_code(f));
  }
};

bool refused(const Failure& f) { return f.is_reply(550) || f.is_reply(553); }

// Whether a folder path may be sent: absolute, no ".." segment, no CR/LF/NUL.
bool sendable_folder(std::string_view path) {
  if (path.empty() || path.front() != '/' || !safe_arg(path)) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return true;
}

std::string parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Moves the connection into an absolute folder, making missing folders on
// the way when `create` is set.
asio::awaitable<Out<void>> dir(Session& s, const std::string& path, bool create) {
  if (!sendable_folder(path)) co_return std::unexpected(Failure{Failure::Kind::config});
  if (s.cwd == path) co_return Out<void>{};
  s.cwd.reset();
  auto cwd = co_await s.client->command("CWD", path, {250, 200});
  if (cwd) {
    s.cwd = path;
    co_return Out<void>{};
  }
  if (!create || !cwd.error().is_reply(550)) co_return std::unexpected(cwd.error());
  auto root = co_await s.client->command("CWD", "/", {250, 200});
  if (!root) co_return std::unexpected(root.error());
  std::size_t start = 1;
  while (start < path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string segment = path.substr(start, slash - start);
    start = slash + 1;
    if (segment.empty() || segment == ".") continue;
    auto in = co_await s.client->command("CWD", segment, {250, 200});
    if (in) continue;
    if (!in.error().is_reply(550)) co_return std::unexpected(in.error());
    auto made = co_await s.client->command("MKD", segment, {257, 200});
    if (!made) co_return std::unexpected(made.error());
    in = co_await s.client->command("CWD", segment, {250, 200});
    if (!in) co_return std::unexpected(in.error());
  }
  s.cwd = path;
  co_return Out<void>{};
}

// The entries of the folder the connection stands in, "." and ".." left out.
asio::awaitable<Out<std::vector<Entry>>> entries(Session& s) {
  auto text = co_await s.client->read_data(s.mlsd ? "MLSD" : "LIST", "", kMaxListing);
  if (!text) co_return std::unexpected(text.error());
  if (!kestrin::base::is_valid_utf8(*text))
    co_return std::unexpected(Failure{Failure::Kind::listing});
  std::vector<Entry> out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::optional<Entry> e = s.mlsd ? parse_mlsd(line) : parse_unix(line);
    if (!e && !s.mlsd) e = parse_dos(line);
    if (!e) co_return std::unexpected(Failure{Failure::Kind::listing});
    if (e->type == Entry::Type::skip || e->name == "." || e->name == "..") continue;
    if (out.size() >= kMaxEntries) co_return std::unexpected(Failure{Failure::Kind::too_large});
    out.push_back(std::move(*e));
  }
  co_return out;
}

// Whether `name` is in `folder`, to tell a refusal (550 or 553 for a thing
// that exists) from a missing thing. A folder that cannot be entered is
// looked for in its own parent: missing there means missing; present means
// the server refuses it.
asio::awaitable<Result<std::optional<Entry::Type>>> present(Session& s, std::string folder,
                                                            std::string name, int depth = 0) {
  auto in = co_await dir(s, folder, false);
  if (!in) {
    if (!refused(in.error()) || folder == "/" || depth > 64) {
      co_return std::unexpected(s.error(in.error()));
    }
    auto up = co_await present(s, parent_of(folder), name_of(folder), depth + 1);
    if (!up) co_return std::unexpected(up.error());
    if (*up) co_return std::unexpected(s.error(in.error()));
    co_return std::optional<Entry::Type>{};
  }
  auto listed = co_await entries(s);
  if (!listed) co_return std::unexpected(s.error(listed.error()));
  for (const auto& e : *listed) {
    if (e.name == name) co_return std::optional<Entry::Type>(e.type);
  }
  co_return std::optional<Entry::Type>{};
}

}  // namespace

struct BackupStore::Shared {
  std::string host;
  std::uint16_t port = 21;
  bool tls = true;
  std::optional<Pin> pin;
  std::string user;
  secrets::Secret password;
  std::string folder;  // without trailing "/"; empty for the server's root
  std::chrono::seconds timeout{10};
  std::chrono::seconds least = kLeastLimit;
  std::shared_ptr<Session> session;

  // The time an operation is given before what its size adds.
  std::chrono::seconds base_limit() const { return std::max(timeout, least); }

  mutable std::mutex seen_mutex;
  std::optional<std::string> seen;
};

namespace {

using Shared = BackupStore::Shared;

// Makes sure the store holds a logged-in connection.
asio::awaitable<Result<void>> connected(std::shared_ptr<Shared> sh) {
  if (sh->session) co_return Result<void>{};
  auto rejected = std::make_shared<Rejected>();
  ClientOptions options{sh->host, sh->port, sh->tls, sh->pin, rejected};
  auto client = co_await Client::connect(std::move(options));
  auto refusal = [&]() -> std::optional<StoreError> {
    auto fp = rejected->get();
    if (!fp) return std::nullopt;
    {
      std::lock_guard lock(sh->seen_mutex);
      sh->seen = *fp;
    }
    // A certificate against the pin is untrusted; without a pin, the user
    // has yet to pin the one the server showed.
    return sh->pin ? StoreError::other("tls_untrusted") : StoreError(K::no_pin);
  };
  if (!client) {
    if (auto e = refusal()) co_return std::unexpected(*e);
    co_return std::unexpected(store::reason(ftp_code(client.error())));
  }
  auto s = std::make_shared<Session>();
  s->client = std::move(*client);
  s->rejected = rejected;
  auto user = co_await s->client->command("USER", sh->user, {230, 331});
  if (!user) co_return std::unexpected(s->error(user.error()));
  if (user->code == 331) {
    auto pass = co_await s->client->command("PASS", sh->password.view(), {230});
    if (!pass) co_return std::unexpected(s->error(pass.error()));
  }
  auto type = co_await s->client->command("TYPE", "I", {200});
  if (!type) co_return std::unexpected(s->error(type.error()));
  auto feat = co_await s->client->command("FEAT", "", {211});
  if (feat) {
    std::string_view rest = feat->text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      const std::string_view word = line.substr(0, line.find_first_of(" \r"));
      std::string upper(word);
      for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      if (upper == "MLST" || upper == "MLSD") s->mlsd = true;
    }
  } else if (!(feat.error().kind == Failure::Kind::reply && feat.error().code >= 500 &&
               feat.error().code <= 504)) {
    co_return std::unexpected(s->error(feat.error()));
  }
  sh->session = std::move(s);
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<Bytes>>> get_body(std::shared_ptr<Shared> sh,
                                                       std::string path) {
  auto c = co_await connected(sh);
  if (!c) co_return std::unexpected(c.error());
  auto keep = sh->session;
  Session& s = *keep;
  const std::string folder = parent_of(path), name = name_of(path);
  // A refusal is looked into: the object (or its folder) is missing, or
  // the server refuses it.
  auto missing_or = [&](const Failure& f, std::string where, std::string what,
                        bool folder_wanted) -> asio::awaitable<Result<std::optional<Bytes>>> {
    if (!refused(f)) co_return std::unexpected(s.error(f));
    auto p = co_await present(s, std::move(where), std::move(what));
    if (!p) co_return std::unexpected(p.error());
    // A folder where the object should be holds no object.
    if (!*p || (!folder_wanted && **p == Entry::Type::folder)) co_return std::optional<Bytes>{};
    co_return std::unexpected(s.error(f));
  };
  auto in = co_await dir(s, folder, false);
  if (!in) {
    if (folder == "/") co_return std::unexpected(s.error(in.error()));
    co_return co_await missing_or(in.error(), parent_of(folder), name_of(folder), true);
  }
  auto size = co_await s.client->command("SIZE", name, {213});
  if (!size) {
    if (refused(size.error())) co_return co_await missing_or(size.error(), folder, name, false);
    // Servers without SIZE still serve the file; a broken connection does not.
    if (size.error().kind != Failure::Kind::reply) co_return std::unexpected(s.error(size.error()));
  }
  auto data = co_await s.client->read_data("RETR", name, kMaxObject);
  if (!data) {
    if (refused(data.error())) co_return co_await missing_or(data.error(), folder, name, false);
    co_return std::unexpected(s.error(data.error()));
  }
  co_return std::optional<Bytes>(Bytes(data->begin(), data->end()));
}

asio::awaitable<Result<void>> put_body(std::shared_ptr<Shared> sh, std::string path, Bytes bytes) {
  auto c = co_await connected(sh);
  if (!c) co_return std::unexpected(c.error());
  auto keep = sh->session;
  Session& s = *keep;
  const std::string folder = parent_of(path), name = name_of(path);
  auto in = co_await dir(s, folder, true);
  if (!in) co_return std::unexpected(s.error(in.error()));
  // Written under a temporary name and renamed over the object, so the
  // object is replaced whole or not at all.
  const std::string part = name + std::string(kPartSuffix);
  auto stored = co_await s.client->write_data("STOR", part, bytes);
  std::optional<Failure> failed;
  if (!stored) {
    failed = stored.error();
  } else if (auto from = co_await s.client->command("RNFR", part, {350}); !from) {
    failed = from.error();
  } else if (auto to = co_await s.client->command("RNTO", name, {250, 200}); !to) {
    failed = to.error();
  }
  if (failed) {
    (void)co_await s.client->command("DELE", part, {250, 200});
    StoreError e = s.error(*failed);
    // A server that could not write an upload out answers 451 (vsftpd:
    // "Failure writing to local file"): its disk is full.
    if (!stored && failed->is_reply(451) && e == StoreError::other("server_error")) {
      e = StoreError::other("target_full");
    }
    co_return std::unexpected(e);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> remove_body(std::shared_ptr<Shared> sh, std::string path) {
  auto c = co_await connected(sh);
  if (!c) co_return std::unexpected(c.error());
  auto keep = sh->session;
  Session& s = *keep;
  auto gone = co_await s.client->command("DELE", path, {250, 200});
  if (gone) co_return Result<void>{};
  if (!refused(gone.error())) co_return std::unexpected(s.error(gone.error()));
  auto p = co_await present(s, parent_of(path), name_of(path));
  if (!p) co_return std::unexpected(p.error());
  if (!*p) co_return Result<void>{};
  co_return std::unexpected(s.error(gone.error()));
}

// One folder of a listing: its files by name, its folders by name and "/".
asio::awaitable<Result<std::vector<std::string>>> folder_body(std::shared_ptr<Shared> sh,
                                                              std::string abs, bool top) {
  if (!sh->session) co_return std::unexpected(StoreError(K::connect));
  auto keep = sh->session;
  Session& s = *keep;
  auto in = co_await dir(s, abs, false);
  if (!in) {
    // The target's folder may not exist yet; a folder found in its parent's
    // listing that cannot be entered is refused, never skipped.
    if (!top || !refused(in.error()) || abs == "/") co_return std::unexpected(s.error(in.error()));
    std::string trimmed = abs;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    auto p = co_await present(s, parent_of(trimmed), name_of(trimmed));
    if (!p) co_return std::unexpected(p.error());
    if (!*p) co_return std::vector<std::string>{};
    co_return std::unexpected(s.error(in.error()));
  }
  auto listed = co_await entries(s);
  if (!listed) co_return std::unexpected(s.error(listed.error()));
  std::vector<std::string> out;
  for (auto& e : *listed) {
    if (e.name.ends_with(kPartSuffix)) continue;
    if (auto ok = store::valid_key(e.name); !ok) co_return std::unexpected(ok.error());
    if (e.name.find('/') != std::string::npos) {
      co_return std::unexpected(StoreError::other("invalid_listing"));
    }
    if (e.type == Entry::Type::folder) {
      out.push_back(e.name + "/");
    } else if (e.type == Entry::Type::file) {
      out.push_back(std::move(e.name));
    } else {
      co_return std::unexpected(StoreError::other("invalid_listing"));
    }
  }
  co_return out;
}

asio::awaitable<Result<void>> connect_body(std::shared_ptr<Shared> sh) {
  co_return co_await connected(std::move(sh));
}

}  // namespace

BackupStore::BackupStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
BackupStore::~BackupStore() = default;

Result<std::unique_ptr<BackupStore>> BackupStore::make(const profile::Profile& profile,
                                                       const secrets::JobSecrets& secrets,
                                                       const secrets::Source& source,
                                                       std::chrono::seconds least) {
  const auto invalid = std::unexpected(StoreError::other("config_invalid"));
  auto sh = std::make_shared<Shared>();
  sh->tls = profile.value("security") != std::optional<std::string>("ftp");
  sh->host = profile.value("host").value_or("");
  const auto port = profile.value("port");
  if (!port) return invalid;
  std::string_view digits = *port;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid;
  }
  const unsigned long number = std::stoul(std::string(digits));
  if (number > 65535) return invalid;
  sh->port = static_cast<std::uint16_t>(number);
  sh->user = profile.value("user").value_or("");
  if (sh->tls && !read_pin(profile.value("tls_pin"), sh->pin)) return invalid;
  auto password = secrets::resolve(profile, secrets, "password", source);
  if (!password) return std::unexpected(StoreError::other("secret_store"));
  if (*password) sh->password = std::move(**password);
  std::string folder = profile.value("folder").value_or("/");
  // Nothing from the profile may add a line to an FTP command.
  if (!safe_arg(sh->host) || !safe_arg(sh->user) || !safe_arg(sh->password.view()) ||
      !sendable_folder(folder)) {
    return invalid;
  }
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  sh->folder = std::move(folder);
  sh->timeout = profile.timeout();
  sh->least = least;
  return std::unique_ptr<BackupStore>(new BackupStore(std::move(sh)));
}

std::string BackupStore::path(std::string_view key) const {
  return shared_->folder + "/" + std::string(key);
}

std::optional<std::string> BackupStore::seen_fingerprint() const {
  std::lock_guard lock(shared_->seen_mutex);
  return shared_->seen;
}

template <class T, class Body>
asio::awaitable<store::Result<T>> BackupStore::frame(Duration limit, Body body) {
  // The time limit starts once the operation holds the connection.
  co_await gate_.acquire();
  Result<T> r = std::unexpected(StoreError::other("failed"));
  try {
    r = co_await store::within(limit, std::move(body));
  } catch (...) {
    shared_->session.reset();
    gate_.release();
    throw;
  }
  if (!r) shared_->session.reset();
  gate_.release();
  co_return r;
}

asio::awaitable<Result<void>> BackupStore::put(std::string key, Bytes bytes) {
  if (auto ok = store::valid_key(key); !ok) co_return std::unexpected(ok.error());
  if (bytes.size() > kMaxObject) co_return std::unexpected(StoreError(K::too_large));
  const auto limit = shared_->base_limit() + std::chrono::seconds(bytes.size() / 524288);
  co_return co_await frame<void>(limit, put_body(shared_, path(key), std::move(bytes)));
}

asio::awaitable<Result<std::optional<Bytes>>> BackupStore::get(std::string key) {
  if (auto ok = store::valid_key(key); !ok) co_return std::unexpected(ok.error());
  const auto limit = shared_->base_limit() + std::chrono::seconds(48);
  co_return co_await frame<std::optional<Bytes>>(limit, get_body(shared_, path(key)));
}

asio::awaitable<Result<void>> BackupStore::remove(std::string key) {
  if (auto ok = store::valid_key(key); !ok) co_return std::unexpected(ok.error());
  co_return co_await frame<void>(shared_->base_limit(), remove_body(shared_, path(key)));
}

asio::awaitable<Result<std::vector<std::string>>> BackupStore::list(std::string prefix) {
  if (auto ok = store::valid_prefix(prefix); !ok) co_return std::unexpected(ok.error());
  const Duration limit = shared_->base_limit();
  co_await gate_.acquire();
  auto finish = [this](auto r) {
    if (!r) shared_->session.reset();
    gate_.release();
    return r;
  };
  try {
    auto c = co_await store::within(limit, connect_body(shared_));
    if (!c) co_return finish(Result<std::vector<std::string>>(std::unexpected(c.error())));
    std::vector<std::string> stack{""}, keys;
    std::size_t taken = 0;
    while (!stack.empty()) {
      const std::string rel = std::move(stack.back());
      stack.pop_back();
      if (++taken > kMaxFolders) {
        co_return finish(Result<std::vector<std::string>>(std::unexpected(K::too_large)));
      }
      auto names = co_await store::within(
          limit, folder_body(shared_, shared_->folder + "/" + rel, rel.empty()));
      if (!names) co_return finish(names);
      for (auto& n : *names) {
        const bool is_folder = n.back() == '/';
        if (is_folder) n.pop_back();
        std::string relpath = rel.empty() ? n : rel + "/" + n;
        if (is_folder) {
          if (relpath.size() > store::kMaxKeyBytes || stack.size() >= kMaxFolders) {
            co_return finish(Result<std::vector<std::string>>(std::unexpected(K::too_large)));
          }
          if (prefix.starts_with(relpath + "/") || relpath.starts_with(prefix)) {
            stack.push_back(std::move(relpath));
          }
        } else if (relpath.starts_with(prefix)) {
          keys.push_back(std::move(relpath));
          if (keys.size() > kMaxKeys) {
            co_return finish(Result<std::vector<std::string>>(std::unexpected(K::too_large)));
          }
        }
      }
    }
    std::sort(keys.begin(), keys.end());
    co_return finish(Result<std::vector<std::string>>(std::move(keys)));
  } catch (...) {
    shared_->session.reset();
    gate_.release();
    throw;
  }
}

}  // namespace kestrin_remote::ftps
