// Forgetting a folder: every revision and event of its files leaves the
// vault, through the same crash-safe path as eviction.

#include <algorithm>
#include <system_error>

#include "base/time.h"
#include "engine/blocks/blocks.h"
#include "engine/index/journal.h"
#include "engine/upkeep/compact.h"
#include "engine/upkeep/evict.h"
#include "engine/vault/vault.h"
#include "engine/vault/vault_detail.h"
#include "engine/vault/vault_state.h"

namespace kestrin::vault {

namespace {

// Bytes the vault's stored content takes on disk now: loose objects, commit
// markers, small-object packs and block packs.
std::uint64_t stored_footprint(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const char* sub : {"objects", "commits", "packs", "bpacks"}) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir / sub, ec);
    if (ec) continue;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code st;
      if (!it->is_regular_file(st) || st) continue;
      const std::uintmax_t size = it->file_size(st);
      if (!st) total = base::saturating_add(total, std::uint64_t{size});
    }
  }
  return total;
}

constexpr std::string_view kNodesOfRoot = "SELECT id FROM nodes WHERE root_id = ?1";

}  // namespace

Result<ForgetReport> Vault::forget_folder(const fs::path& folder) {
  if (auto r = require_writable(); !r) return std::unexpected(r.error());
  auto root = std::find_if(s_->roots_.begin(), s_->roots_.end(),
                           [&](const Root& r) { return detail::same_path(r.path, folder); });
  if (root == s_->roots_.end()) return ForgetReport{};
  if (s_->frozen_) return std::unexpected(Error(Error::Frozen));
  const std::int64_t root_id = root->id;
  if (root->active) {
    if (auto r = unprotect(root->path); !r) return std::unexpected(r.error());
  }

  const std::uint64_t before = stored_footprint(s_->dir_);
  sqlite::Connection& conn = s_->index_.connection();
  // One durable step records the intent: every revision of the folder's
  // files is being evicted, and their events are gone. What follows only
  // finishes that intent, and the next writable open finishes it too.
  auto marked = journal::durable(conn, [&](sqlite::Connection& c) -> Result<std::uint64_t> {
    auto st = c.prepare(std::string("SELECT count(*) FROM revisions WHERE node_id IN (") +
                        std::string(kNodesOfRoot) + ")");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(root_id); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    auto count = st->get_int(0);
    if (!count) return std::unexpected(count.error());
    st->reset();
    auto r = c.execute(std::string("UPDATE revisions SET state = ?2 WHERE node_id IN (") +
                           std::string(kNodesOfRoot) + ")",
                       root_id, index::kStateEvicting);
    if (!r) return std::unexpected(r.error());
    r = c.execute(
        std::string("DELETE FROM node_events WHERE node_id IN (") + std::string(kNodesOfRoot) + ")",
        root_id);
    if (!r) return std::unexpected(r.error());
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, *count));
  });
  if (!marked) return std::unexpected(marked.error());

  auto evicted = evict::resume(s_->index_, s_->store_);
  if (!evicted) return std::unexpected(evicted.error());
  if (auto r = compact::compact(s_->index_, s_->store_, s_->generation_, &s_->pack_shapes_); !r)
    return std::unexpected(r.error());
  if (auto r = blocks::collect(conn, s_->store_, s_->generation_, s_->manifest_.codec.level, false);
      !r)
    return std::unexpected(r.error());
  if (auto r = s_->index_.reclaim(); !r) return std::unexpected(r.error());

  const std::uint64_t after = stored_footprint(s_->dir_);
  return ForgetReport{true, *marked, before > after ? before - after : 0};
}

}  // namespace kestrin::vault
