#include "worker/serve.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include "base/bytes.h"
#include "base/path.h"
#include "base/time.h"
#include "base/utf8.h"
#include "engine/index/index.h"

namespace kestrin_worker::serve {

namespace {

// The watcher's settle time (its default).
constexpr std::int64_t kHintSettledAgeNs = 1'000'000'000;

using kestrin::error::Error;
using protocol::Reply;
using protocol::Request;
using protocol::Response;
namespace vault = kestrin::vault;
namespace json = kestrin::json;

Response failure(const Error& e) {
  return Response::error(std::string(error_kind(e)), e.message());
}

Response ok(Reply::Kind kind) { return Response::ok(Reply{std::move(kind)}); }

std::string text_of(const fs::path& p) { return kestrin::base::lossy_utf8(p.native()); }

std::int64_t now_or_clock(const std::optional<std::int64_t>& now) {
  return now ? *now : vault::clock_ns();
}

std::uint64_t clamped(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Lower-case hexadecimal of secret bytes, written straight into a wiped text.
kestrin::base::SecretString secret_hex(kestrin::base::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  kestrin::base::SecretString out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::unique_ptr<kestrin::namekey::KeyStore> key_store(protocol::KeyStoreKind kind) {
  if (kind == protocol::KeyStoreKind::Os)
    return std::make_unique<kestrin::namekey::BackupFirstOsStore>();
  return std::make_unique<kestrin::namekey::NoOsStore>();
}

std::optional<fs::path> backup_of(const protocol::Keys& keys) {
  if (!keys.backup_dir) return std::nullopt;
  return fs::path(*keys.backup_dir);
}

// Words for the events a file list reports.
std::string event_word(std::int64_t kind) {
  switch (kind) {
    case kestrin::index::kEventDeleted:
      return "deleted";
    case kestrin::index::kEventMovedAway:
      return "moved";
    case kestrin::index::kEventBack:
      return "back";
    default:
      return "other";
  }
}

protocol::FileInfo file_info(const vault::FileEntry& e) {
  protocol::FileInfo f;
  f.folder = text_of(e.folder);
  f.path = text_of(e.path);
  f.relative = text_of(e.relative);
  f.revisions = e.revisions.size();
  f.healthy = true;
  for (const kestrin::index::Revision& r : e.revisions) {
    f.stored = kestrin::base::saturating_add(f.stored, r.stored_size);
    f.revision_ns.push_back(r.captured_ns);
    f.revision_mtime_ns.push_back(r.mtime_ns);
    if (r.state != kestrin::index::kStateCommitted) f.healthy = false;
  }
  if (!e.revisions.empty()) {
    f.size = e.revisions.back().size;
    f.last_captured_ns = e.revisions.back().captured_ns;
  }
  for (const kestrin::index::NodeEvent& ev : e.events) {
    f.events.push_back(protocol::EventInfo{ev.at_ns, event_word(ev.kind)});
  }
  if (e.moved_to) f.moved_to = text_of(*e.moved_to);
  if (e.moved_from) f.moved_from = text_of(*e.moved_from);
  return f;
}

protocol::FolderInfo folder_info(const vault::FolderFigures& f) {
  return protocol::FolderInfo{
      .path = text_of(f.path),
      .label = f.label,
      .active = f.active,
      .files = f.files,
      .versions = f.versions,
      .raw_bytes = f.raw_bytes,
      .stored_bytes = f.stored_bytes,
      .deleted = f.deleted,
      .moved = f.moved,
      .last_captured_ns = f.last_captured_ns,
      .current_files = f.current_files,
      .current_bytes = f.current_bytes,
  };
}

std::vector<protocol::FolderInfo> folder_infos(const std::vector<vault::FolderFigures>& list) {
  std::vector<protocol::FolderInfo> out;
  out.reserve(list.size());
  for (const vault::FolderFigures& f : list) out.push_back(folder_info(f));
  return out;
}

// ASCII letters folded, everything else compared as it is.
bool contains_folded(std::string_view text, std::string_view needle) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                     [&](char a, char b) { return fold(a) == fold(b); }) != text.end();
}

protocol::TickInfo tick_info(const vault::TickReport& t, std::uint64_t pending) {
  protocol::TickInfo out;
  out.captured = t.revisions;
  out.unchanged = t.unchanged;
  out.deferred = t.deferred;
  out.requeued = t.requeued;
  out.failed = t.failed;
  for (const auto& [word, n] : t.failed_by) out.failed_by[word] = n;
  out.evicted = t.evicted;
  out.cap_exceeded = t.cap_exceeded;
  out.skipped_empty = t.skipped_empty;
  out.skipped_online = t.skipped_online;
  out.paused_low_disk = t.paused_low_disk;
  out.pending = pending;
  return out;
}

json::Value insights_value(const vault::VaultInsights& in) {
  json::Array days;
  for (const auto& d : in.days) {
    days.emplace_back(json::Object{{"date", json::Value(d.date)},
                                   {"versions", json::Value(d.versions)},
                                   {"raw_bytes", json::Value(d.raw_bytes)}});
  }
  json::Array extensions;
  for (const auto& x : in.extensions) {
    extensions.emplace_back(json::Object{{"extension", json::Value(x.extension)},
                                         {"files", json::Value(x.files)},
                                         {"stored_bytes", json::Value(x.stored_bytes)}});
  }
  return json::Object{
      {"files", json::Value(in.files)},
      {"versions", json::Value(in.versions)},
      {"raw_bytes", json::Value(in.raw_bytes)},
      {"stored_bytes", json::Value(in.stored_bytes)},
      {"saved_bytes",
       json::Value(in.raw_bytes > in.stored_bytes ? in.raw_bytes - in.stored_bytes : 0)},
      {"deleted", json::Value(in.deleted)},
      {"moved", json::Value(in.moved)},
      {"days", json::Value(std::move(days))},
      {"extensions", json::Value(std::move(extensions))},
  };
}

protocol::StatusInfo status_info(const std::string& name, const vault::Vault& v,
                                 const vault::VaultStats& stats,
                                 const std::optional<protocol::TickInfo>& last_tick) {
  protocol::StatusInfo s;
  s.last_tick = last_tick;
  s.encrypted = v.encrypted();
  s.vault = name;
  for (const fs::path& f : v.folders()) s.folders.push_back(text_of(f));
  s.files = stats.files;
  s.revisions = stats.revisions;
  s.raw_bytes = stats.raw_bytes;
  s.stored_bytes = stats.stored_bytes;
  s.unhealthy = stats.unhealthy;
  s.pending = v.pending();
  s.frozen = v.frozen();
  s.events = stats.events;
  s.gone = stats.gone;
  s.vault_dir = text_of(v.dir());

  const json::Value* baselines = nullptr;
  for (const json::Member& m : v.manifest().extra) {
    if (m.key == "folder_baselines") baselines = &m.value;
  }
  // Waiting paths by the protected folder that holds them.
  std::map<std::size_t, std::uint64_t> waiting;
  for (const auto& [key, queued] : v.queue()) {
    if (auto located = v.locate_in(queued.path, true)) waiting[located->first] += 1;
  }
  for (std::size_t i = 0; i < v.roots().size(); ++i) {
    const vault::Root& r = v.roots()[i];
    if (!r.active) {
      s.retired.push_back(text_of(r.path));
      continue;
    }
    std::error_code ec;
    if (!fs::is_directory(r.path, ec)) s.unavailable_folders += 1;
    s.pending_by_folder.emplace_back(text_of(r.path), waiting[i]);
    if (baselines != nullptr) {
      if (const json::Value* at = baselines->find(std::to_string(r.id))) {
        if (const std::int64_t* i = at->as_i64()) {
          s.baselines.emplace_back(text_of(r.path), *i);
        } else if (const std::uint64_t* u = at->as_u64();
                   u && *u <= static_cast<std::uint64_t>(INT64_MAX)) {
          s.baselines.emplace_back(text_of(r.path), static_cast<std::int64_t>(*u));
        }
      }
    }
  }
  for (auto& [path, label] : v.folder_labels()) s.labels.emplace_back(text_of(path), label);
  return s;
}

}  // namespace

std::string_view error_kind(const Error& e) {
  switch (e.kind()) {
    case Error::Io:
      return "io";
    case Error::ManifestJson:
      return "manifest_json";
    case Error::Index:
      return "index";
    case Error::ManifestSchema:
      return "manifest_schema";
    case Error::ManifestField:
      return "manifest_field";
    case Error::TooLarge:
      return "too_large";
    case Error::SecretField:
      return "secret_field";
    case Error::IndexSchemaNewer:
      return "index_schema_newer";
    case Error::NameCollision:
      return "name_collision";
    case Error::InvalidIndex:
      return "invalid_index";
    case Error::NameLimits:
      return "name_limits";
    case Error::ParentComponent:
      return "parent_component";
    case Error::InvalidPath:
      return "invalid_path";
    case Error::ObjectMissing:
      return "object_missing";
    case Error::Damaged:
      return "damaged";
    case Error::KeyMismatch:
      return "key_mismatch";
    case Error::KeyNotFound:
      return "key_not_found";
    case Error::KeyBackupFailed:
      return "key_backup_failed";
    case Error::Frozen:
      return "frozen";
    case Error::SourceChanged:
      return "source_changed";
    case Error::NotRestorable:
      return "not_restorable";
    case Error::TargetExists:
      return "target_exists";
    case Error::PublishRefused:
      return "publish_refused";
    case Error::Busy:
      return "vault_busy";
    case Error::ReadOnly:
      return "read_only";
    case Error::InvalidSettings:
      return "invalid_settings";
    case Error::InjectedCrash:
      return "injected_crash";
    case Error::StillProtected:
      return "still_protected";
  }
  return "io";
}

kestrin::base::SecretString Server::answer(std::string_view bytes) {
  kestrin::base::SecretString out;
  auto request = Request::from_json(bytes);
  if (!request) {
    Response::error("bad_request", request.error().message()).to_json(out);
    return out;
  }
  handle(*request).to_json(out);
  return out;
}

std::vector<std::string> Server::open_names() const {
  std::vector<std::string> names;
  for (const auto& [name, held] : vaults_) names.push_back(name);
  return names;
}

Server::Held* Server::find(const std::string& name) {
  auto it = vaults_.find(name);
  return it == vaults_.end() ? nullptr : it->second.get();
}

Response Server::hold(vault::Vault v, const fs::path& root, const protocol::Keys& keys) {
  // A hinted file untouched for the watcher's settle time has settled: it is
  // captured at the watcher's next pass instead of after the scheduler's
  // settle times. The hint's own pass still only counts it.
  v.set_settled_age(kHintSettledAgeNs, kHintSettledAgeNs / 2);
  // The vault id names the vault; a second vault with the same id (a copy
  // of a vault folder) gets a suffix.
  std::string name = v.manifest().vault_id;
  for (int n = 2; vaults_.contains(name); ++n)
    name = v.manifest().vault_id + "-" + std::to_string(n);
  Reply::Opened opened;
  opened.vault = name;
  for (const fs::path& f : v.folders()) opened.folders.push_back(text_of(f));
  vaults_.emplace(name, std::make_unique<Held>(Held{root, keys, std::move(v), std::nullopt}));
  return ok(std::move(opened));
}

Response Server::open(const Request::Open& r) {
  const fs::path root(r.root);
  for (auto& [name, held] : vaults_) {
    if (kestrin::base::same_path(held->root, root)) {
      // Already held here: the same name, with the asked frozen state.
      held->vault.set_frozen(r.frozen);
      held->keys = r.keys;
      Reply::Opened opened;
      opened.vault = name;
      for (const fs::path& f : held->vault.folders()) opened.folders.push_back(text_of(f));
      return ok(std::move(opened));
    }
  }
  const auto store = key_store(r.keys.store);
  auto v = vault::Vault::open(root, fs::path(r.volume_root),
                              vault::KeySources{*store, backup_of(r.keys)});
  if (!v) return failure(v.error());
  v->set_frozen(r.frozen);
  return hold(std::move(*v), root, r.keys);
}

Response Server::create(const Request::Create& r) {
  const fs::path root(r.root);
  kestrin::manifest::IndexLocation location;
  if (r.index_location == "beside") {
    location = kestrin::manifest::IndexLocation::Beside;
  } else if (r.index_location == "central") {
    location = kestrin::manifest::IndexLocation::Central;
  } else {
    return Response::error(
        "bad_request",
        "index_location must be \"beside\" or \"central\", not \"" + r.index_location + "\"");
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return failure(Error::io_errno(ec.value()));
  const auto store = key_store(r.keys.store);
  auto v = vault::Vault::create_with_encryption(
      root, r.vault_id, r.name, r.created, location, fs::path(r.volume_root),
      vault::KeySources{*store, backup_of(r.keys)}, r.encrypt);
  if (!v) return failure(v.error());
  return hold(std::move(*v), root, r.keys);
}

Response Server::handle(const Request& request) {
  // Kinds that name no open vault.
  if (std::holds_alternative<Request::Ping>(request.value)) {
    return ok(Reply::Pong{std::string(protocol::kVersion)});
  }
  if (const auto* r = std::get_if<Request::Open>(&request.value)) return open(*r);
  if (const auto* r = std::get_if<Request::Create>(&request.value)) return create(*r);
  if (std::holds_alternative<Request::ServiceHello>(request.value) ||
      std::holds_alternative<Request::Migrate>(request.value) ||
      std::holds_alternative<Request::ListPending>(request.value) ||
      std::holds_alternative<Request::CancelPending>(request.value) ||
      std::holds_alternative<Request::PurgePending>(request.value) ||
      std::holds_alternative<Request::StoreList>(request.value) ||
      std::holds_alternative<Request::MoveBack>(request.value)) {
    return Response::error("no_service", std::string(kNoService));
  }

  // Every other kind names an open vault first.
  const std::string* name = std::visit(
      [](const auto& k) -> const std::string* {
        if constexpr (requires { k.vault; }) {
          return &k.vault;
        } else {
          return nullptr;
        }
      },
      request.value);
  if (name == nullptr) return Response::error("bad_request", "the request names no vault");
  Held* held = find(*name);
  if (held == nullptr) return Response::error("no_vault", "no open vault is named " + *name);
  vault::Vault& v = held->vault;

  return std::visit(
      [&](const auto& k) -> Response {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Request::Close>) {
          vaults_.erase(*name);
          return ok(Reply::Done{});
        } else if constexpr (std::is_same_v<K, Request::SetFrozen>) {
          v.set_frozen(k.frozen);
          return ok(Reply::Done{});
        } else if constexpr (std::is_same_v<K, Request::Protect>) {
          auto id = v.protect(fs::path(k.folder));
          if (!id) return failure(id.error());
          return ok(Reply::Protected{*id});
        } else if constexpr (std::is_same_v<K, Request::Unprotect>) {
          auto was = v.unprotect(fs::path(k.folder));
          if (!was) return failure(was.error());
          return ok(Reply::Unprotected{*was});
        } else if constexpr (std::is_same_v<K, Request::ForgetFolder>) {
          auto report = v.forget_folder(fs::path(k.folder));
          if (!report) return failure(report.error());
          return ok(Reply::Forgotten{report->found, report->versions, report->freed_bytes});
        } else if constexpr (std::is_same_v<K, Request::Hint>) {
          auto queued = v.queue_path(fs::path(k.path), now_or_clock(k.now_ns), false);
          if (!queued) return failure(queued.error());
          return ok(Reply::Hinted{*queued});
        } else if constexpr (std::is_same_v<K, Request::Gone>) {
          const fs::path path(k.path);
          std::uint64_t recorded = 0;
          if (auto located = v.locate_in(path, true)) {
            auto node = v.resolve_existing(located->first, located->second);
            if (!node) return failure(node.error());
            if (*node) {
              auto noted = v.note_deleted(**node, now_or_clock(k.now_ns));
              if (!noted) return failure(noted.error());
              recorded = *noted ? 1 : 0;
            }
          }
          return ok(Reply::Gone{recorded});
        } else if constexpr (std::is_same_v<K, Request::Reconcile>) {
          auto queued = v.reconcile(fs::path(k.folder), now_or_clock(k.now_ns));
          if (!queued) return failure(queued.error());
          return ok(Reply::Reconciled{*queued, 0, v.pending()});
        } else if constexpr (std::is_same_v<K, Request::Tick>) {
          // Baselines are held by the sync service's first round; this build
          // captures those folders like any other.
          auto report = v.tick(now_or_clock(k.now_ns));
          if (!report) return failure(report.error());
          protocol::TickInfo info = tick_info(*report, v.pending());
          held->last_tick = info;
          return ok(std::move(info));
        } else if constexpr (std::is_same_v<K, Request::Status>) {
          auto stats = v.stats();
          if (!stats) return failure(stats.error());
          return ok(status_info(*name, v, *stats, held->last_tick));
        } else if constexpr (std::is_same_v<K, Request::List>) {
          auto files = v.files();
          if (!files) return failure(files.error());
          protocol::ListInfo out;
          const std::optional<fs::path> under =
              k.under ? std::optional<fs::path>(fs::path(*k.under)) : std::nullopt;
          for (const vault::FileEntry& e : *files) {
            if (under && !kestrin::base::same_path(e.folder, *under) &&
                !kestrin::base::below(e.path, *under).has_value()) {
              continue;
            }
            if (!kestrin::base::is_valid_utf8(e.path.native())) {
              out.non_utf8 += 1;
              continue;
            }
            if (k.filter && !contains_folded(e.relative.native(), *k.filter)) continue;
            if (out.total >= k.offset && out.files.size() < k.limit)
              out.files.push_back(file_info(e));
            out.total += 1;
          }
          return ok(std::move(out));
        } else if constexpr (std::is_same_v<K, Request::History>) {
          auto revisions = v.history(fs::path(k.path));
          if (!revisions) return failure(revisions.error());
          Reply::History out;
          for (const kestrin::index::Revision& r : *revisions) {
            out.revisions.push_back(protocol::RevisionInfo{
                .id = r.id,
                .captured_ns = r.captured_ns,
                .mtime_ns = r.mtime_ns,
                .size = r.size,
                .stored_size = r.stored_size,
                .blake3 = kestrin::base::to_hex(r.blake3),
                .chain_depth = r.chain_depth,
                .pinned = r.pinned,
                .healthy = r.state == kestrin::index::kStateCommitted,
            });
          }
          return ok(std::move(out));
        } else if constexpr (std::is_same_v<K, Request::Restore>) {
          auto report = v.restore(k.revision, fs::path(k.target), k.replace);
          if (!report) return failure(report.error());
          return ok(protocol::RestoredInfo{report->revision_id, clamped(report->size),
                                           report->blake3.hex(), report->deltas});
        } else if constexpr (std::is_same_v<K, Request::Folders>) {
          auto list = v.folder_figures();
          if (!list) return failure(list.error());
          return ok(Reply::Folders{folder_infos(*list)});
        } else if constexpr (std::is_same_v<K, Request::Subfolders>) {
          auto list = v.subfolders(fs::path(k.under));
          if (!list) return failure(list.error());
          return ok(Reply::Folders{folder_infos(*list)});
        } else if constexpr (std::is_same_v<K, Request::Level>) {
          auto view = v.level(fs::path(k.under), k.folders, k.offset, k.limit);
          if (!view) return failure(view.error());
          protocol::FolderLevel out;
          out.folders = folder_infos(view->folders);
          out.more_folders = view->more_folders;
          out.total = view->total;
          for (const vault::FileEntry& e : view->files) out.files.push_back(file_info(e));
          out.non_utf8 = view->non_utf8;
          return ok(std::move(out));
        } else if constexpr (std::is_same_v<K, Request::Insights>) {
          auto in = v.insights(k.offset_min);
          if (!in) return failure(in.error());
          return ok(Reply::Insights{insights_value(*in)});
        } else if constexpr (std::is_same_v<K, Request::Measure>) {
          auto m = v.measure();
          if (!m) return failure(m.error());
          protocol::MeasureInfo out;
          out.cores = m->cores;
          out.threads = m->threads;
          out.sample_bytes = m->sample_bytes;
          out.sample_files = m->sample_files;
          out.media_files = m->media_files;
          for (const auto& t : m->levels)
            out.levels.push_back(protocol::LevelInfo{t.level, t.kib_per_s, t.stored_permille});
          out.recommended = m->recommended;
          return ok(std::move(out));
        } else if constexpr (std::is_same_v<K, Request::SetLabel>) {
          auto r = v.set_label(fs::path(k.folder), k.label);
          if (!r) return failure(r.error());
          return ok(Reply::Done{});
        } else if constexpr (std::is_same_v<K, Request::GetSettings> ||
                             std::is_same_v<K, Request::SetSettings>) {
          if constexpr (std::is_same_v<K, Request::SetSettings>) {
            const protocol::SettingsInfo& s = k.settings;
            auto r = v.set_settings(vault::VaultSettings{
                s.max_revisions, s.max_age_days, s.cap_percent, s.level, s.exclusions, s.method});
            if (!r) return failure(r.error());
          }
          const vault::VaultSettings s = v.settings();
          return ok(protocol::SettingsInfo{s.max_revisions, s.max_age_days, s.cap_percent, s.level,
                                           s.exclusions, s.method});
        } else if constexpr (std::is_same_v<K, Request::Recompress>) {
          const std::optional<fs::path> under =
              k.under ? std::optional<fs::path>(fs::path(*k.under)) : std::nullopt;
          auto r = v.recompress(under, k.after, k.max_bytes);
          if (!r) return failure(r.error());
          return ok(protocol::RecompressInfo{r->total, r->done, r->rewritten, r->failed,
                                             r->bytes_before, r->bytes_after, r->next});
        } else if constexpr (std::is_same_v<K, Request::ExportKey>) {
          const auto store = key_store(held->keys.store);
          auto file = kestrin::namekey::export_key(v.dir(), backup_of(held->keys), *store,
                                                   k.password.view());
          if (!file) return failure(file.error());
          Reply::KeyFile out;
          out.hex = secret_hex(*file);
          kestrin::base::wipe(file->data(), file->size());
          return ok(std::move(out));
        } else if constexpr (std::is_same_v<K, Request::Remotes>) {
          return ok(Reply::Remotes{"[]"});
        } else if constexpr (std::is_same_v<K, Request::SetRemotes> ||
                             std::is_same_v<K, Request::BackupPrepare> ||
                             std::is_same_v<K, Request::BackupRun> ||
                             std::is_same_v<K, Request::BackupCancel>) {
          return Response::error("unsupported", std::string(kNoRemoteBackups));
        } else {
          return Response::error("bad_request", "the request names no vault");
        }
      },
      request.value);
}

}  // namespace kestrin_worker::serve
