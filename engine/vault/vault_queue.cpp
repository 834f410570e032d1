// Queueing changed files and reconciling protected folders with the disk:
// the capture queue and its groups, node creation for new paths, the walk
// of a folder, and the node events of deletions, moves and returns.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/time.h"
#include "base/utf8.h"
#include "engine/capture/capture.h"
#include "engine/capture/schedule.h"
#include "engine/index/pathid.h"
#include "engine/vault/vault.h"
#include "engine/vault/vault_detail.h"
#include "engine/vault/vault_state.h"

namespace kestrin::vault {

static_assert(kMaxSealedNames == capture::kMaxRecordComponents);

namespace {

constexpr std::string_view kExcludeExtra = "exclude_extra";
constexpr std::string_view kInsertEvent =
    "INSERT INTO node_events(node_id, at_ns, kind, other_node) VALUES (?1, ?2, ?3, ?4)";

std::vector<fs::path> parts_of(const fs::path& p) {
  std::vector<fs::path> parts;
  for (const fs::path& part : p) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

bool normal_name(const fs::path& part) {
  return part != "." && part != ".." && !part.has_root_directory() && !part.has_root_name();
}

std::string text_of(const fs::path& name) { return base::lossy_utf8(name.native()); }

bool inside(const fs::path& path, const fs::path& folder) {
  return detail::same_path(path, folder) || detail::below(path, folder).has_value();
}

// A node whose newest event says its file is gone.
bool gone(const std::optional<index::NodeEvent>& e) {
  return e && (e->kind == index::kEventDeleted || e->kind == index::kEventMovedAway);
}

// The modification time a reconcile compares: 0 before the epoch.
std::int64_t walk_mtime(const struct stat& st) {
  const std::int64_t t = capture::mtime_ns_of(st);
  return t < 0 ? 0 : t;
}

Error io_error(base::IoError e) { return Error::io(std::move(e)); }

// A folder that vanished, or was replaced by something that is no folder
// (a file, a symbolic link), between being listed and being read.
bool folder_gone(const base::IoError& e) {
  return e.kind == base::IoKind::NotFound || e.kind == base::IoKind::NotADirectory ||
         e.os_code == ELOOP;
}

bool inside_any(const fs::path& path, const std::vector<fs::path>& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const fs::path& f) { return inside(path, f); });
}

// Records the node of the folder `levels` names above `path`.
void remember(std::unordered_map<std::string, std::int64_t>& nodes, const fs::path& path,
              std::size_t levels, std::int64_t node) {
  fs::path folder = path;
  for (std::size_t i = 0; i < levels; ++i) folder = folder.parent_path();
  nodes.insert_or_assign(folder.native(), node);
}

// The rows a walk adds (nodes of new paths, deletion events) go to the
// index in transactions of many files each instead of one per row. A crash
// takes away only rows that the next walk makes again.
class WalkWrites {
 public:
  explicit WalkWrites(sqlite::Connection& conn) : conn_(conn) { open(); }
  ~WalkWrites() { (void)close(); }
  WalkWrites(const WalkWrites&) = delete;
  WalkWrites& operator=(const WalkWrites&) = delete;

  // Called once per file looked at: ends the transaction after every
  // kFiles files and starts the next.
  Result<void> step() {
    if (!tx_ || ++files_ < kFiles) return {};
    files_ = 0;
    if (auto r = close(); !r) return r;
    open();
    return {};
  }
  Result<void> close() {
    if (!tx_) return {};
    auto r = tx_->commit();
    tx_.reset();  // rolls back what a failed commit left open
    return r;
  }

 private:
  static constexpr std::size_t kFiles = 4096;
  void open() {
    // Inside the caller's transaction, or when none can begin, each row
    // goes on its own as before.
    if (conn_.in_transaction()) return;
    if (auto tx = conn_.begin(sqlite::TxKind::Immediate)) tx_.emplace(std::move(*tx));
  }
  sqlite::Connection& conn_;
  std::optional<sqlite::Transaction> tx_;
  std::size_t files_ = 0;
};

// The node's id, added when there is none: inside the walk's transaction
// when one is open, else in a transaction of its own.
Result<std::int64_t> add_node(const index::Index& index, const index::NodeInput& node) {
  sqlite::Connection& conn = index.connection();
  if (!conn.in_transaction()) return index.upsert_node(node);
  auto find = conn.cached(index::kFindNodeSql);
  if (!find) return std::unexpected(find.error());
  auto insert = conn.cached(index::kInsertNodeSql);
  if (!insert) return std::unexpected(insert.error());
  return index::insert_node(*find, *insert, node);
}

}  // namespace

std::vector<std::string> Vault::ignore_patterns() const {
  std::vector<std::string> patterns = schedule::default_ignore();
  auto it = std::find_if(s_->manifest_.extra.begin(), s_->manifest_.extra.end(),
                         [](const json::Member& m) { return m.key == kExcludeExtra; });
  if (it != s_->manifest_.extra.end()) {
    if (const json::Array* list = it->value.as_array()) {
      for (const json::Value& e : *list) {
        if (const std::string* s = e.as_string()) patterns.push_back(*s);
      }
    }
  }
  return patterns;
}

void Vault::source_failure(const fs::path& path, const Error& e) {
  s_->failures_[std::string(failure_kind(e))] += 1;
  s_->failed_paths_.push_back(FailedPath{path, e});
}

// ---- source state ------------------------------------------------------------------

Result<SourceState> Vault::source_meta(const fs::path& path) const {
  auto located = locate_in(path, true);
  if (!located) return std::unexpected(Error(Error::InvalidPath));
  return source_meta_under(s_->roots_[located->first].path, path);
}

std::shared_ptr<const capture::HeldFolder> Vault::State::held_root(const fs::path& root) const {
  if (passes_ == 0) return nullptr;
  if (auto it = held_.find(root); it != held_.end()) return it->second;
  auto held = capture::HeldFolder::open(root);
  if (!held) return nullptr;
  held_.emplace(root, *held);
  return *held;
}

Result<base::UniqueFd> Vault::open_queued(const fs::path& path) const {
  auto located = locate_in(path, true);
  if (!located) return std::unexpected(Error(Error::InvalidPath));
  const fs::path& root = s_->roots_[located->first].path;
  return capture::open_source(root, path, s_->held_root(root).get());
}

Result<SourceState> Vault::source_meta_under(const fs::path& folder, const fs::path& path) const {
  // Reached from the protected folder down without following a link, as
  // the walk reaches it: a link in the protected folder's place makes the
  // folder unreachable, one in place of a folder below it leads nowhere.
  // A file found from the folder held for this pass is there; anything
  // else is looked at again the long way, which tells why.
  if (const auto held = s_->held_root(folder)) {
    if (auto found = capture::metadata_below(*held, path)) return SourceState(*found);
  }
  auto parent = capture::open_parent_beneath(folder, path);
  if (!parent) {
    base::IoError& e = parent.error().error;
    if (e.kind == base::IoKind::InvalidInput) return std::unexpected(Error(Error::InvalidPath));
    // A folder on the way that is gone holds nothing; so does a link below
    // the protected folder.
    if (e.kind == base::IoKind::NotFound || (!parent.error().at_root && e.os_code == ELOOP))
      return SourceState();
    return std::unexpected(io_error(std::move(e)));
  }
  struct stat st {};
  if (::fstatat(parent->folder.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return SourceState(st);
  if (errno != ENOENT) return std::unexpected(io_error(base::IoError::last()));
  // Not found: unless the folder still lists it, in which case the file is
  // being replaced at this moment.
  const int listing_fd = ::dup(parent->folder.get());
  if (listing_fd < 0) return std::unexpected(io_error(base::IoError::last()));
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    ::close(listing_fd);
    return std::unexpected(io_error(base::IoError::last()));
  }
  ::rewinddir(dir);
  bool listed = false;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    if (parent->name == e->d_name) {
      listed = true;
      break;
    }
  }
  const int read_errno = errno;
  ::closedir(dir);
  if (listed) return std::unexpected(Error(Error::SourceChanged));
  if (read_errno != 0) return std::unexpected(io_error(base::IoError::from_errno(read_errno)));
  return SourceState();
}

// ---- queueing --------------------------------------------------------------------

bool Vault::left_out(const fs::path& path) const {
  return inside(path, s_->dir_) || (s_->key_backup_ && inside(path, *s_->key_backup_));
}

std::vector<fs::path> Vault::left_out_of(const fs::path& folder) const {
  std::vector<fs::path> found;
  if (inside(s_->dir_, folder)) found.push_back(s_->dir_);
  if (s_->key_backup_ && inside(*s_->key_backup_, folder)) found.push_back(*s_->key_backup_);
  return found;
}

Result<bool> Vault::queue_path(const fs::path& path, std::int64_t now, bool discover) {
  return queue_path_cached(path, now, discover, nullptr);
}

Result<bool> Vault::queue_path_cached(const fs::path& path, std::int64_t now, bool discover,
                                      std::unordered_map<std::string, std::int64_t>* folder_nodes,
                                      const struct stat* listed) {
  if (auto r = require_writable(); !r) return std::unexpected(r.error());
  if (left_out(path)) return false;
  if (path.empty() || path.filename().empty()) return false;
  if (schedule::is_ignored(text_of(path.filename()), ignore_patterns())) return false;

  auto located = locate_in(path, true);
  if (!located) return false;
  const Root& root = s_->roots_[located->first];
  const std::vector<fs::path> parts = parts_of(located->second);
  if (parts.empty()) return false;
  // Deeper than any walk reaches: the file lists could not show it either.
  if (parts.size() > kMaxRelativeNames) return false;
  // Deeper than a sealed record can name: such a file could never be
  // captured, so it is skipped, and counted for the next tick's report.
  if (s_->store_.content() != nullptr && parts.size() > kMaxSealedNames) {
    s_->skipped_deep_ = base::saturating_add(s_->skipped_deep_, std::uint64_t{1});
    s_->skipped_paths_.emplace_back(path, kSkippedDeep);
    return false;
  }

  if (!std::all_of(parts.begin(), parts.end(), normal_name))
    return std::unexpected(Error(Error::ParentComponent));
  if (listed == nullptr) {
    auto state = source_meta_under(root.path, path);
    if (!state) {
      source_failure(path, state.error());
      return std::unexpected(state.error());
    }
    if (*state && online_only(**state)) return false;
  } else if (online_only(*listed)) {
    return false;
  }

  // Find or make the nodes along the way, starting below the deepest folder
  // this walk has resolved already: the folders down to it passed the checks
  // when it was resolved.
  const pathid::NameRules rules = root.name_rules();
  std::optional<std::int64_t> parent;
  std::size_t first = 0;
  if (folder_nodes) {
    fs::path folder = path.parent_path();
    for (std::size_t up = parts.size() - 1; up > 0; --up, folder = folder.parent_path()) {
      if (auto it = folder_nodes->find(folder.native()); it != folder_nodes->end()) {
        parent = it->second;
        first = up;
        break;
      }
    }
  }
  for (std::size_t i = first; i + 1 < parts.size(); ++i) {
    if (is_skipped_folder(base::as_bytes(parts[i].native()))) return false;
  }
  for (std::size_t i = first; i < parts.size(); ++i) {
    const fs::path& part = parts[i];
    if (!normal_name(part)) return std::unexpected(Error(Error::ParentComponent));
    const base::ByteView raw = base::as_bytes(part.native());
    auto key = pathid::lookup_key(pathid::OsName::from_unix_bytes(raw), rules);
    if (!key) return std::unexpected(key.error());
    const names::Token token =
        s_->names_.token(parent.has_value(), parent.value_or(root.id), base::as_bytes(*key));
    auto found = s_->index_.find_node(root.id, parent, token);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      parent = **found;
      if (folder_nodes && i + 1 < parts.size())
        remember(*folder_nodes, path, parts.size() - 1 - i, *parent);
      continue;
    }
    auto sealed =
        s_->names_.seal(names::NameCipher::aad(s_->names_.vault_id(), "node", token), raw);
    if (!sealed) return std::unexpected(sealed.error());
    auto id = add_node(s_->index_,
                       index::NodeInput{
                           .root_id = root.id,
                           .parent_id = parent,
                           .name_os = std::move(*sealed),
                           .lookup_key = base::Bytes(token.begin(), token.end()),
                           .kind = i + 1 == parts.size() ? index::kNodeFile : index::kNodeFolder,
                       });
    if (!id) return std::unexpected(id.error());
    parent = *id;
    if (folder_nodes && i + 1 < parts.size())
      remember(*folder_nodes, path, parts.size() - 1 - i, *parent);
  }
  const std::int64_t node = *parent;

  std::string top;
  fs::path group_folder = root.path;
  if (parts.size() >= 2) {
    top = text_of(parts[0]);
    std::replace(top.begin(), top.end(), '/', '_');
    group_folder = root.path / parts[0];
  }
  const std::string group = std::to_string(root.id) + ":" + top;
  s_->groups_.try_emplace(group, group_folder);
  const std::string key = group + "/" + std::to_string(node);
  s_->queue_.insert_or_assign(key, Queued{path, node});
  return discover ? s_->scheduler_.discover(key, now) : s_->scheduler_.hint(key, now);
}

// ---- reconciling --------------------------------------------------------------------

Result<std::uint64_t> Vault::reconcile(const fs::path& folder, std::int64_t now) {
  if (auto r = require_writable(); !r) return std::unexpected(r.error());
  const Pass pass(*this);

  const Root* chosen = nullptr;
  for (const Root& r : s_->roots_) {
    if (!r.active || !inside(folder, r.path)) continue;
    if (!chosen || r.path.native().size() >= chosen->path.native().size()) chosen = &r;
  }
  if (!chosen) return 0;
  const std::int64_t folder_id = chosen->id;
  const fs::path root_path = chosen->path;

  std::uint64_t accepted = 0;
  std::uint64_t online = 0;
  std::uint64_t looked_at = 0;
  // Folders below `folder` that could not be read: nothing under them is
  // recorded as deleted. Folders that vanished, or became something else,
  // between being listed and being read: what they held is gone.
  std::vector<fs::path> unreadable;
  std::vector<fs::path> vanished;
  // Files queued under the folder before the walk, by path: those the walk
  // does not find are looked at again afterwards, and leave the queue when
  // they are gone (with their folder, say), instead of waiting there for a
  // capture that never comes.
  std::unordered_map<std::string, std::string> queued_before;
  for (const auto& [key, q] : s_->queue_) {
    if (inside(q.path, folder)) queued_before.emplace(q.path.native(), key);
  }
  auto walk = [&]() -> Result<void> {
    WalkWrites writes(s_->index_.connection());
    // Every tracked file with its revisions and events, read once: the walk
    // compares against it and the deletion pass goes through it. The walk
    // adds nodes but no revisions or events, so it stays true throughout.
    auto tracked = files();
    if (!tracked) return std::unexpected(tracked.error());
    std::unordered_map<std::string, std::size_t> by_path;
    by_path.reserve(tracked->size());
    for (std::size_t i = 0; i < tracked->size(); ++i)
      by_path.emplace((*tracked)[i].path.native(), i);
    // Tracked files the walk found as files where the index has them: the
    // deletion pass need not look for them again.
    std::vector<bool> seen(tracked->size(), false);
    std::unordered_map<std::string, std::int64_t> folder_nodes;

    // Each folder is opened once, by its name in its parent folder, which
    // is held open while folders below it wait: neither a link put in a
    // folder's place nor one put in place of a folder above it is followed.
    // The folder the walk starts from is opened by its path.
    struct Waiting {
      fs::path dir;
      std::size_t depth = 0;
      std::shared_ptr<const base::UniqueFd> parent;
    };
    std::vector<Waiting> stack;
    stack.push_back({folder, 0, nullptr});
    auto open_listed = [](const Waiting& w) -> std::expected<base::UniqueFd, base::IoError> {
      if (!w.parent) return base::open_fd(w.dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      return capture::open_folder_at(w.parent->get(), w.dir.filename().native());
    };
    // Lists the folder: every entry, and the folder held for those below it.
    struct Listed {
      std::vector<capture::DirEntry> entries;
      std::shared_ptr<const base::UniqueFd> held;
    };
    auto list = [&](const Waiting& w) -> std::expected<Listed, base::IoError> {
      auto fd = open_listed(w);
      if (!fd) return std::unexpected(std::move(fd.error()));
      auto entries = capture::read_dir_at(fd->get(), w.dir);
      if (!entries) return std::unexpected(std::move(entries.error()));
      return Listed{std::move(*entries), std::make_shared<const base::UniqueFd>(std::move(*fd))};
    };
    while (!stack.empty()) {
      Waiting next = std::move(stack.back());
      stack.pop_back();
      fs::path& dir = next.dir;
      const std::size_t depth = next.depth;
      if (left_out(dir)) continue;
      if (depth == 0 && !detail::same_path(dir, root_path)) {
        // The way down from the protected folder to the folder asked for
        // crosses no link.
        auto parent = capture::open_parent_beneath(root_path, dir);
        if (!parent) return std::unexpected(io_error(std::move(parent.error().error)));
        auto fd = capture::open_folder_at(parent->folder.get(), parent->name);
        if (!fd) return std::unexpected(io_error(std::move(fd.error())));
      }
      if (depth > kMaxWalkDepth) {
        // Below the deepest folder a walk lists: its files are counted and
        // named as left out, never captured.
        auto below = list(next);
        if (!below) continue;
        for (capture::DirEntry& e : below->entries) {
          if (S_ISDIR(e.meta.st_mode)) {
            const fs::path name = e.path.filename();
            if (name.empty() || is_skipped_folder(base::as_bytes(name.native()))) continue;
            stack.push_back({std::move(e.path), depth + 1, below->held});
          } else if (S_ISREG(e.meta.st_mode)) {
            s_->skipped_too_deep_ = base::saturating_add(s_->skipped_too_deep_, std::uint64_t{1});
            s_->skipped_paths_.emplace_back(std::move(e.path), kSkippedTooDeep);
          }
        }
        continue;
      }
      if (s_->walk_hook_) s_->walk_hook_(dir, looked_at, false);
      auto listed = list(next);
      if (!listed) {
        // The folder asked for must be readable; below it, one folder that
        // cannot be read does not stop the rest.
        if (depth == 0) return std::unexpected(io_error(std::move(listed.error())));
        if (folder_gone(listed.error())) {
          vanished.push_back(std::move(dir));
        } else {
          source_failure(dir, io_error(std::move(listed.error())));
          unreadable.push_back(std::move(dir));
        }
        continue;
      }
      for (capture::DirEntry& e : listed->entries) {
        if (S_ISDIR(e.meta.st_mode)) {
          const fs::path name = e.path.filename();
          if (name.empty() || is_skipped_folder(base::as_bytes(name.native()))) continue;
          stack.push_back({std::move(e.path), depth + 1, listed->held});
          continue;
        }
        if (!S_ISREG(e.meta.st_mode)) continue;
        ++looked_at;
        if (!queued_before.empty()) queued_before.erase(e.path.native());
        if (auto w = writes.step(); !w) return w;
        const auto known = by_path.find(e.path.native());
        if (known != by_path.end()) seen[known->second] = true;
        if (online_only(e.meta)) {
          ++online;
          continue;
        }
        // The listing's own look at the file (its link not followed, from
        // its folder) is the one compared, and the one queueing takes.
        if (e.meta.st_size == 0) {
          s_->skipped_empty_ = base::saturating_add(s_->skipped_empty_, std::uint64_t{1});
          s_->skipped_paths_.emplace_back(e.path, kSkippedEmpty);
          continue;
        }
        const struct stat& st = e.meta;
        bool changed = true;
        if (known != by_path.end()) {
          const FileEntry& f = (*tracked)[known->second];
          const index::Revision& newest = f.revisions.back();
          const bool was_gone =
              !f.events.empty() && (f.events.back().kind == index::kEventDeleted ||
                                    f.events.back().kind == index::kEventMovedAway);
          changed = was_gone || newest.mtime_ns != walk_mtime(st) || newest.size < 0 ||
                    newest.size != static_cast<std::int64_t>(st.st_size);
        }
        if (!changed) continue;
        auto queued = queue_path_cached(e.path, now, true, &folder_nodes, &e.meta);
        if (!queued) {
          // One file's trouble is that file's failure; the index's ends the walk.
          const Error& qe = queued.error();
          if (qe.is(Error::Io) || qe.is(Error::SourceChanged) || qe.is(Error::InvalidPath)) {
            continue;  // counted by queue_path with the file's state
          }
          if (qe.is(Error::NameLimits) || qe.is(Error::ParentComponent)) {
            source_failure(e.path, qe);
            continue;
          }
          return std::unexpected(qe);
        }
        if (*queued) ++accepted;
      }
    }
    if (s_->walk_hook_) s_->walk_hook_(folder, looked_at, true);
    sweep_spool(s_->dir_ / kSpoolFolder);

    auto exact = std::find_if(s_->roots_.begin(), s_->roots_.end(), [&](const Root& r) {
      return r.active && detail::same_path(r.path, folder);
    });
    if (exact != s_->roots_.end()) {
      s_->dataless_[exact->id] = online;
      s_->unreachable_.erase(exact->id);
    }

    // Queued files the walk did not find that are gone.
    for (const auto& [path_text, key] : queued_before) {
      const fs::path path(path_text);
      if (inside_any(path, unreadable)) continue;
      auto state = source_meta(path);
      if (state && !state->has_value()) drop_key(key, now);
    }

    // Files the index tracks under this folder that are no longer there.
    for (std::size_t i = 0; i < tracked->size(); ++i) {
      if (seen[i]) continue;
      const FileEntry& f = (*tracked)[i];
      if (!f.events.empty() && f.events.back().kind != index::kEventBack) continue;
      if (!inside(f.path, folder)) continue;
      auto located = locate_in(f.path, true);
      if (!located || s_->unreachable_.contains(s_->roots_[located->first].id)) continue;
      if (inside_any(f.path, unreadable)) continue;
      bool absent = false;
      const auto gone_folder = std::find_if(vanished.begin(), vanished.end(),
                                            [&](const fs::path& v) { return inside(f.path, v); });
      struct stat again {};
      if (gone_folder != vanished.end() &&
          !(::lstat(gone_folder->c_str(), &again) == 0 && S_ISDIR(again.st_mode))) {
        // Not followed through whatever took the folder's place.
        absent = true;
      } else {
        auto state = source_meta(f.path);
        if (!state) {
          const base::IoError* io = state.error().io_error();
          if (io == nullptr || !folder_gone(*io)) {
            source_failure(f.path, state.error());
            continue;
          }
          absent = true;
        } else {
          absent = !state->has_value();
        }
      }
      if (!absent) continue;
      if (auto noted = note_deleted(f.revisions.front().node_id, now); !noted) {
        return std::unexpected(noted.error());
      }
    }
    return writes.close();
  };
  if (auto r = walk(); !r) {
    s_->unreachable_.insert(folder_id);
    source_failure(folder, r.error());
    return std::unexpected(r.error());
  }
  return accepted;
}

// ---- node events -------------------------------------------------------------------

Result<bool> Vault::note_deleted(std::int64_t node, std::int64_t now) {
  auto latest = s_->index_.latest_event(node);
  if (!latest) return std::unexpected(latest.error());
  if (gone(*latest)) return false;
  auto revisions = s_->index_.revisions_for(node);
  if (!revisions) return std::unexpected(revisions.error());
  if (revisions->empty()) return false;
  const index::Revision& newest = revisions->back();

  sqlite::Connection& conn = s_->index_.connection();
  auto inserted = conn.execute(kInsertEvent, node, now, index::kEventDeleted, std::nullopt);
  if (!inserted) return std::unexpected(inserted.error());
  const std::int64_t event_id = conn.last_insert_rowid();

  auto moved_to =
      s_->index_.new_with_content(newest.blake3, base::saturating_add(now, -kMoveWindowNs), node);
  if (!moved_to) return std::unexpected(moved_to.error());
  if (*moved_to) {
    if (auto r = s_->index_.set_moved(event_id, **moved_to); !r) return std::unexpected(r.error());
  }
  return true;
}

Result<void> Vault::note_back(std::int64_t node, std::int64_t now) {
  auto latest = s_->index_.latest_event(node);
  if (!latest) return std::unexpected(latest.error());
  if (!gone(*latest)) return {};
  auto inserted =
      s_->index_.connection().execute(kInsertEvent, node, now, index::kEventBack, std::nullopt);
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

}  // namespace kestrin::vault
