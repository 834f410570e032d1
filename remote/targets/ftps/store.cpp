#include "remote/targets/ftps/store.h"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <set>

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
  // Whether the server may still be asked to change modes; shared by the
  // store's connections.
  std::shared_ptr<std::atomic<bool>> chmod;

  // The store's error for a failure of this connection.
  StoreError error(const Failure& f) const {
    if (rejected && rejected->get()) return StoreError::other("tls_untrusted");
    if (f.kind == Failure::Kind::too_large) return K::too_large;
    return store::reason(ftp_code(f));
  }
};

bool refused(const Failure& f) { return f.is_reply(550) || f.is_reply(553); }

// Keeps a file or folder the store made to the account it signs in with
// (0600 files, 0700 folders), where the server lets the client choose
// ("SITE CHMOD"). A server that refuses it (vsftpd refuses anonymous users)
// keeps the modes it gives, and is not asked again.
asio::awaitable<Out<void>> keep_private(Session& s, std::string_view mode, std::string_view path) {
  if (!s.chmod || !s.chmod->load()) co_return Out<void>{};
  std::string arg = "CHMOD ";
  arg += mode;
  arg += ' ';
  arg += path;
  auto r = co_await s.client->command("SITE", arg, {200, 250});
  if (r) co_return Out<void>{};
  // Only a connection that failed fails the operation; any other answer
  // than done means the modes are the server's.
  if (r.error().kind != Failure::Kind::reply) co_return std::unexpected(r.error());
  if (r.error().code < 200 || r.error().code > 299) s.chmod->store(false);
  co_return Out<void>{};
}

// Most temporary files of failed uploads kept in mind, and removed after one
// upload.
constexpr std::size_t kMaxLeftovers = 4096;
constexpr std::size_t kLeftoversAtOnce = 8;
// Most folders known to exist kept in mind.
constexpr std::size_t kMaxKnownFolders = 65536;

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
    if (made) {
      auto kept = co_await keep_private(s, "700", segment);
      if (!kept) co_return kept;
    } else if (!refused(made.error())) {
      co_return std::unexpected(made.error());
    }
    // A folder another connection made meanwhile is entered all the same.
    // When it cannot be entered either, the refusal to make it says why;
    // a connection that failed on the way in (a time-out, a lost link) is
    // that failure, which a later try may get past, not a refusal.
    in = co_await s.client->command("CWD", segment, {250, 200});
    if (!in) {
      const bool refused_both = !made && in.error().kind == Failure::Kind::reply;
      co_return std::unexpected(refused_both ? made.error() : in.error());
    }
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

  // The time an operation is given before what its size adds.
  std::chrono::seconds base_limit() const {
    return std::max<std::chrono::seconds>(timeout, kLeastLimit);
  }

  mutable std::mutex seen_mutex;
  std::optional<std::string> seen;

  // Uploads go to a temporary name of their own, so that two never share
  // one: this store's random tag and a count.
  std::uint32_t tag = 0;
  std::atomic<std::uint64_t> uploads{0};
  // The temporary files of uploads that ended without their rename or their
  // removal (a connection that failed under them), for later uploads to
  // remove.
  std::mutex leftover_mutex;
  std::vector<std::string> leftovers;

  // Whether the server may be asked to change modes.
  std::shared_ptr<std::atomic<bool>> chmod = std::make_shared<std::atomic<bool>>(true);

  // Folders this store made or found, which uploads write into without
  // looking first.
  std::mutex folders_mutex;
  std::set<std::string> folders;

  bool knows(const std::string& folder) {
    std::lock_guard lock(folders_mutex);
    return folder == "/" || folders.contains(folder);
  }
  // A folder that exists, and so do the ones above it.
  void know(std::string folder) {
    std::lock_guard lock(folders_mutex);
    if (folders.size() >= kMaxKnownFolders) folders.clear();
    while (folder.size() > 1 && folders.insert(folder).second) {
      const auto slash = folder.rfind('/');
      folder.resize(slash == std::string::npos ? 0 : slash);
    }
  }
  void forget(const std::string& folder) {
    std::lock_guard lock(folders_mutex);
    folders.erase(folder);
  }

  // An operation waiting for a connection another one gives back.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex)
        : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    std::shared_ptr<Session> session;  // handed over by `give`
    bool woken = false;
  };

  // The connections, idle and in use.
  std::mutex mutex;
  std::vector<std::shared_ptr<Session>> idle;
  std::size_t open = 0;     // logged in and not let go, idle or in use
  std::size_t opening = 0;  // being made
  // Connections at most: fewer once the server refused a further one.
  std::size_t cap = kMaxConnections;
  std::deque<std::shared_ptr<Waiter>> waiters;
};

namespace {

using Shared = BackupStore::Shared;

// A new logged-in connection, into `out`.
asio::awaitable<Result<void>> open_session(std::shared_ptr<Shared> sh,
                                           std::shared_ptr<std::shared_ptr<Session>> out) {
  auto rejected = std::make_shared<Rejected>();
  ClientOptions options{
      sh->host, sh->port, sh->tls,
      sh->pin,  rejected, std::chrono::duration_cast<std::chrono::milliseconds>(sh->timeout)};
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
  s->chmod = sh->chmod;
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
  *out = std::move(s);
  co_return Result<void>{};
}

// Gives a connection back once its operation ended: to the first waiter, or
// to the idle ones. One that failed is let go (closed), and the first waiter
// may open one of its own instead.
void give(const std::shared_ptr<Shared>& sh, std::shared_ptr<Session> session, bool keep) {
  std::shared_ptr<Shared::Waiter> waiter;
  std::shared_ptr<Session> dropped;
  {
    std::lock_guard lock(sh->mutex);
    if (!keep || !session->client->usable()) {
      --sh->open;
      dropped = std::move(session);
    }
    if (!sh->waiters.empty()) {
      waiter = std::move(sh->waiters.front());
      sh->waiters.pop_front();
      waiter->woken = true;
      waiter->session = std::move(session);
    } else if (session) {
      sh->idle.push_back(std::move(session));
    }
  }
  if (waiter) waiter->timer.expires_at(asio::steady_timer::time_point::min());
}

// A waiter that gives up: out of the queue, and what it was handed goes on.
void leave(const std::shared_ptr<Shared>& sh, const std::shared_ptr<Shared::Waiter>& waiter) {
  std::shared_ptr<Session> handed;
  bool woken = false;
  {
    std::lock_guard lock(sh->mutex);
    std::erase(sh->waiters, waiter);
    handed = std::move(waiter->session);
    woken = waiter->woken;
  }
  if (handed) {
    give(sh, std::move(handed), true);
  } else if (woken) {
    // It was woken to open a connection of its own: the next one may.
    std::shared_ptr<Shared::Waiter> next;
    {
      std::lock_guard lock(sh->mutex);
      if (!sh->waiters.empty() && sh->open + sh->opening < sh->cap) {
        next = std::move(sh->waiters.front());
        sh->waiters.pop_front();
        next->woken = true;
      }
    }
    if (next) next->timer.expires_at(asio::steady_timer::time_point::min());
  }
}

// A connection for one operation: an idle one, a new one while fewer than
// the most are open, or the next one given back. A new connection has the
// time of an operation without a size to be made in.
asio::awaitable<Result<std::shared_ptr<Session>>> take(std::shared_ptr<Shared> sh) {
  const auto ex = co_await asio::this_coro::executor;
  while (true) {
    std::shared_ptr<Shared::Waiter> waiter;
    {
      std::lock_guard lock(sh->mutex);
      if (!sh->idle.empty()) {
        auto s = std::move(sh->idle.back());
        sh->idle.pop_back();
        co_return s;
      }
      if (sh->open + sh->opening < sh->cap) {
        ++sh->opening;
      } else {
        waiter = std::make_shared<Shared::Waiter>(ex);
        sh->waiters.push_back(waiter);
      }
    }
    if (!waiter) {
      auto out = std::make_shared<std::shared_ptr<Session>>();
      Result<void> made = std::unexpected(K::timeout);
      try {
        made = co_await store::within(sh->base_limit(), open_session(sh, out));
      } catch (...) {
        std::lock_guard lock(sh->mutex);
        --sh->opening;
        throw;
      }
      std::shared_ptr<Shared::Waiter> next;
      {
        std::lock_guard lock(sh->mutex);
        --sh->opening;
        if (made) {
          ++sh->open;
          co_return std::move(*out);
        }
        // A server that takes no more connections than it has (a limit of
        // its own) leaves the store with those; any other failure is the
        // operation's. Another waiting operation may try on its own.
        if (sh->open == 0 || made.error() != K::connect) {
          if (!sh->waiters.empty()) {
            next = std::move(sh->waiters.front());
            sh->waiters.pop_front();
            next->woken = true;
          }
        } else {
          sh->cap = sh->open;
          continue;
        }
      }
      if (next) next->timer.expires_at(asio::steady_timer::time_point::min());
      co_return std::unexpected(made.error());
    }
    std::error_code ec;
    try {
      co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
      leave(sh, waiter);
      throw;
    }
    {
      std::lock_guard lock(sh->mutex);
      if (waiter->session) co_return std::move(waiter->session);
      if (waiter->woken) continue;  // one was let go: look again
    }
    // Cancelled while it waited.
    leave(sh, waiter);
    co_return std::unexpected(K::timeout);
  }
}

asio::awaitable<Result<std::optional<Bytes>>> get_body(std::shared_ptr<Session> keep,
                                                       std::string path) {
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

// A temporary file of an upload: noted as left over unless the upload
// settles it (renamed over the object, or removed), however the upload
// ends, abandoned included.
class Part {
 public:
  Part(std::shared_ptr<Shared> sh, std::string path) : sh_(std::move(sh)), path_(std::move(path)) {}
  ~Part() {
    if (settled_) return;
    std::lock_guard lock(sh_->leftover_mutex);
    if (sh_->leftovers.size() < kMaxLeftovers) sh_->leftovers.push_back(std::move(path_));
  }
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;
  void settle() { settled_ = true; }

 private:
  std::shared_ptr<Shared> sh_;
  std::string path_;
  bool settled_ = false;
};

// Removes temporary files earlier uploads left behind, a few at a time;
// what is not removed waits for the next upload.
asio::awaitable<void> remove_leftovers(const std::shared_ptr<Shared>& sh, Session& s) {
  std::vector<std::string> some;
  {
    std::lock_guard lock(sh->leftover_mutex);
    while (!sh->leftovers.empty() && some.size() < kLeftoversAtOnce) {
      some.push_back(std::move(sh->leftovers.back()));
      sh->leftovers.pop_back();
    }
  }
  std::size_t done = 0;
  for (; done < some.size() && s.client->usable(); ++done) {
    (void)co_await s.client->command("DELE", some[done], {250, 200});
  }
  if (done < some.size()) {
    std::lock_guard lock(sh->leftover_mutex);
    for (; done < some.size(); ++done) sh->leftovers.push_back(std::move(some[done]));
  }
}

// Makes sure a folder exists: one this store made or found is taken as it
// is, a new one below such a folder is made at once, and any other is
// walked from the top and made where missing.
asio::awaitable<Out<void>> ensure_folder(Shared& sh, Session& s, const std::string& folder) {
  if (sh.knows(folder)) co_return Out<void>{};
  if (!sendable_folder(folder)) co_return std::unexpected(Failure{Failure::Kind::config});
  if (sh.knows(parent_of(folder))) {
    auto made = co_await s.client->command("MKD", folder, {257, 200});
    if (made) {
      auto kept = co_await keep_private(s, "700", folder);
      if (!kept) co_return kept;
      sh.know(folder);
      co_return Out<void>{};
    }
    // Made meanwhile on another connection, or refused: the walk tells.
    if (!refused(made.error())) co_return std::unexpected(made.error());
  }
  auto in = co_await dir(s, folder, true);
  if (!in) co_return in;
  sh.know(folder);
  co_return Out<void>{};
}

asio::awaitable<Result<void>> put_body(std::shared_ptr<Shared> sh, std::shared_ptr<Session> keep,
                                       std::string path, store::SharedBytes bytes) {
  Session& s = *keep;
  const std::string folder = parent_of(path);
  const bool known = sh->knows(folder);
  auto in = co_await ensure_folder(*sh, s, folder);
  if (!in) co_return std::unexpected(s.error(in.error()));
  // Written under a temporary name of its own and renamed over the object,
  // so the object is replaced whole or not at all.
  char tag[32];
  std::snprintf(tag, sizeof tag, "#%08x-%llu", sh->tag,
                static_cast<unsigned long long>(sh->uploads.fetch_add(1)));
  const std::string part = path + tag + std::string(kPartSuffix);
  Part noted(sh, part);
  auto stored = co_await s.client->write_data("STOR", part, *bytes);
  if (!stored && refused(stored.error()) && known) {
    // A folder this store knew may have been removed since: looked into,
    // made again when it is missing, and tried once more.
    sh->forget(folder);
    auto again = co_await ensure_folder(*sh, s, folder);
    if (!again) co_return std::unexpected(s.error(again.error()));
    stored = co_await s.client->write_data("STOR", part, *bytes);
  }
  std::optional<Failure> failed;
  if (!stored) {
    failed = stored.error();
  } else if (auto kept = co_await keep_private(s, "600", part); !kept) {
    failed = kept.error();
  } else if (auto from = co_await s.client->command("RNFR", part, {350}); !from) {
    failed = from.error();
  } else if (auto to = co_await s.client->command("RNTO", path, {250, 200}); !to) {
    failed = to.error();
  }
  if (failed) {
    if (s.client->usable()) {
      auto gone = co_await s.client->command("DELE", part, {250, 200});
      if (gone || refused(gone.error())) noted.settle();
    }
    StoreError e = s.error(*failed);
    // A server that could not write an upload out answers 451 (vsftpd:
    // "Failure writing to local file"): its disk is full.
    if (!stored && failed->is_reply(451) && e == StoreError::other("server_error")) {
      e = StoreError::other("target_full");
    }
    co_return std::unexpected(e);
  }
  noted.settle();
  co_await remove_leftovers(sh, s);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> remove_body(std::shared_ptr<Session> keep, std::string path) {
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
asio::awaitable<Result<std::vector<std::string>>> folder_body(std::shared_ptr<Session> keep,
                                                              std::string abs, bool top) {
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

}  // namespace

BackupStore::BackupStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
BackupStore::~BackupStore() = default;

Result<std::unique_ptr<BackupStore>> BackupStore::make(const profile::Profile& profile,
                                                       const secrets::JobSecrets& secrets,
                                                       const secrets::Source& source) {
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
  sh->tag = static_cast<std::uint32_t>(std::random_device{}());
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
asio::awaitable<store::Result<T>> BackupStore::frame(Duration limit, const Body& body) {
  // The time limit starts once the operation holds a connection.
  auto session = co_await take(shared_);
  if (!session) co_return std::unexpected(session.error());
  Result<T> r = std::unexpected(StoreError::other("failed"));
  try {
    r = co_await store::within(limit, body(*session));
  } catch (...) {
    give(shared_, std::move(*session), false);
    throw;
  }
  // A failed operation's connection is let go, whatever failed: the next
  // operation starts on a connection in a known state.
  give(shared_, std::move(*session), r.has_value());
  co_return r;
}

asio::awaitable<Result<void>> BackupStore::put(std::string key, Bytes bytes) {
  auto shared = std::make_shared<const Bytes>(std::move(bytes));
  co_return co_await put_shared(std::move(key), std::move(shared));
}

asio::awaitable<Result<void>> BackupStore::put_shared(std::string key, store::SharedBytes bytes) {
  if (auto ok = store::valid_key(key); !ok) co_return std::unexpected(ok.error());
  if (bytes->size() > kMaxObject) co_return std::unexpected(StoreError(K::too_large));
  const auto limit = shared_->base_limit() + std::chrono::seconds(bytes->size() / 524288);
  const auto body = [sh = shared_, path = path(key), bytes](std::shared_ptr<Session> s) {
    return put_body(sh, std::move(s), path, bytes);
  };
  co_return co_await frame<void>(limit, body);
}

asio::awaitable<Result<std::optional<Bytes>>> BackupStore::get(std::string key) {
  if (auto ok = store::valid_key(key); !ok) co_return std::unexpected(ok.error());
  const auto limit = shared_->base_limit() + std::chrono::seconds(48);
  const auto body = [path = path(key)](std::shared_ptr<Session> s) {
    return get_body(std::move(s), path);
  };
  co_return co_await frame<std::optional<Bytes>>(limit, body);
}

asio::awaitable<Result<void>> BackupStore::remove(std::string key) {
  if (auto ok = store::valid_key(key); !ok) co_return std::unexpected(ok.error());
  const auto body = [path = path(key)](std::shared_ptr<Session> s) {
    return remove_body(std::move(s), path);
  };
  co_return co_await frame<void>(shared_->base_limit(), body);
}

asio::awaitable<Result<std::vector<std::string>>> BackupStore::list(std::string prefix) {
  if (auto ok = store::valid_prefix(prefix); !ok) co_return std::unexpected(ok.error());
  const Duration limit = shared_->base_limit();
  auto session = co_await take(shared_);
  if (!session) co_return std::unexpected(session.error());
  auto finish = [&](Result<std::vector<std::string>> r) {
    give(shared_, std::move(*session), r.has_value());
    return r;
  };
  using Keys = Result<std::vector<std::string>>;
  try {
    std::vector<std::string> stack{""}, keys;
    std::size_t taken = 0;
    while (!stack.empty()) {
      const std::string rel = std::move(stack.back());
      stack.pop_back();
      if (++taken > kMaxFolders) co_return finish(Keys(std::unexpected(K::too_large)));
      const std::string abs = shared_->folder + "/" + rel;
      auto names = co_await store::within(limit, folder_body(*session, abs, rel.empty()));
      if (!names) co_return finish(std::move(names));
      for (auto& n : *names) {
        const bool is_folder = n.back() == '/';
        if (is_folder) n.pop_back();
        std::string relpath = rel.empty() ? n : rel + "/" + n;
        if (is_folder) {
          if (relpath.size() > store::kMaxKeyBytes || stack.size() >= kMaxFolders) {
            co_return finish(Keys(std::unexpected(K::too_large)));
          }
          if (prefix.starts_with(relpath + "/") || relpath.starts_with(prefix)) {
            stack.push_back(std::move(relpath));
          }
        } else if (relpath.starts_with(prefix)) {
          keys.push_back(std::move(relpath));
          if (keys.size() > kMaxKeys) co_return finish(Keys(std::unexpected(K::too_large)));
        }
      }
    }
    std::sort(keys.begin(), keys.end());
    co_return finish(Keys(std::move(keys)));
  } catch (...) {
    give(shared_, std::move(*session), false);
    throw;
  }
}

}  // namespace kestrin_remote::ftps
