// Recompression: full revisions stored as loose objects are encoded again at
// the vault's current level, one batch at a time.
//
// A revision is replaced in this order, each step durable before the next:
// the new stored bytes and their commit marker are written; they are read
// back, opened and decoded to the revision's content; the revision's row is
// switched to them in one transaction that also checks it still names the
// old bytes; only then are the old marker and the old object removed (when
// nothing else uses the object). A stop before the switch leaves the old
// revision as it was plus an unused object; a stop after it leaves an unused
// old object. Neither loses content.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/file.h"
#include "base/time.h"
#include "engine/capture/capture.h"
#include "engine/capture/revision_codec.h"
#include "engine/index/journal.h"
#include "engine/restore/restore.h"
#include "engine/vault/vault.h"
#include "engine/vault/vault_detail.h"
#include "engine/vault/vault_state.h"

namespace kestrin::vault {

namespace {

std::uint64_t clamped(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

Result<std::int64_t> count_rows(sqlite::Connection& conn, std::string_view sql,
                                const auto&... args) {
  return sqlite::query_one<std::int64_t>(conn, sql, sqlite::first_int, args...);
}

enum class Outcome { Rewritten, Kept };

struct Rewrite {
  Outcome outcome = Outcome::Kept;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
};

// The commit markers of a batch by the revision they name, read once per
// batch and kept up to date as the batch goes.
using NodeSeq = store::MarkerRevision;
using Markers = store::MarkersByRevision;

// Removes the markers of a revision that name other bytes than `kept` (the
// old bytes of a rewrite, or what a stopped rewrite left), and each such
// object once no revision or journal row names it.
Result<void> tidy(const index::Index& index, const store::ObjectStore& store, Markers& markers,
                  const NodeSeq& slot, const store::ObjectId& kept) {
  auto found = markers.find(slot);
  if (found == markers.end()) return {};
  auto& list = found->second;
  for (auto entry = list.begin(); entry != list.end();) {
    if (entry->object_id == kept) {
      ++entry;
      continue;
    }
    if (auto r = store.backend().remove(entry->key); !r) return std::unexpected(r.error());
    const base::Bytes id(entry->object_id.bytes.begin(), entry->object_id.bytes.end());
    auto sharing =
        count_rows(index.connection(), "SELECT count(*) FROM revisions WHERE object_id = ?1", id);
    if (!sharing) return std::unexpected(sharing.error());
    auto journalled =
        count_rows(index.connection(), "SELECT count(*) FROM journal WHERE object_id = ?1", id);
    if (!journalled) return std::unexpected(journalled.error());
    if (*sharing == 0 && *journalled == 0) {
      if (auto r = store.backend().remove(store::object_key(entry->object_id)); !r)
        return std::unexpected(r.error());
    }
    entry = list.erase(entry);
  }
  return {};
}

}  // namespace

Result<RecompressReport> Vault::recompress(const std::optional<fs::path>& under, std::int64_t after,
                                           std::uint64_t max_bytes, RecompressStops* stops) {
  if (auto r = require_writable(); !r) return std::unexpected(r.error());
  if (under) {
    const bool known = std::any_of(s_->roots_.begin(), s_->roots_.end(), [&](const Root& r) {
      return detail::same_path(r.path, *under);
    });
    if (under->is_relative() || (!known && !locate_in(*under, false)))
      return std::unexpected(Error(Error::InvalidPath));
  }
  auto files = this->files();
  if (!files) return std::unexpected(files.error());

  // The job's items: every revision below the folder, by id.
  std::vector<index::Revision> items;
  for (FileEntry& e : *files) {
    if (under && !detail::same_path(e.path, *under) && !detail::below(e.path, *under)) continue;
    for (index::Revision& r : e.revisions) items.push_back(std::move(r));
  }
  std::sort(items.begin(), items.end(),
            [](const index::Revision& a, const index::Revision& b) { return a.id < b.id; });

  RecompressReport report;
  report.total = items.size();
  auto first = std::upper_bound(items.begin(), items.end(), after,
                                [](std::int64_t a, const index::Revision& r) { return a < r.id; });
  report.done = static_cast<std::uint64_t>(first - items.begin());

  const std::int32_t level = s_->manifest_.codec.level;
  std::optional<Markers> markers;
  std::uint64_t spent = 0;
  auto it = first;
  for (; it != items.end(); ++it) {
    const index::Revision& rev = *it;
    const bool full = rev.state == index::kStateCommitted && rev.codec == index::kCodecFull &&
                      rev.size >= 0 && rev.blake3.size() == 32;
    const bool candidate = full && rev.level != level;
    const std::uint64_t size = clamped(rev.size);
    if (candidate && spent > 0 && base::saturating_add(spent, size) > max_bytes) break;
    std::optional<store::ObjectId> loose_id;
    if (full) {
      auto loose = restore::loose_object(s_->index_, rev);
      if (!loose) return std::unexpected(loose.error());
      loose_id = *loose;
    }
    if (loose_id && !markers) {
      auto read = s_->store_.markers_by_revision();
      if (!read) return std::unexpected(read.error());
      markers = std::move(*read);
    }
    if (loose_id && !candidate) {
      // Already at the level: only what an earlier stopped batch left over.
      if (auto r = tidy(s_->index_, s_->store_, *markers, {rev.node_id, rev.seq}, *loose_id); !r)
        return std::unexpected(r.error());
    }
    if (candidate && loose_id) {
      spent = base::saturating_add(spent, size);
      {
        // One revision; its own failures count and the batch goes on.
        auto one = [&]() -> Result<Rewrite> {
          restore::Spool spool(spool_dir());
          auto staged = restore::materialize_revision(s_->index_, s_->store_, rev.id, spool);
          if (!staged) return std::unexpected(staged.error());
          auto file = base::open_fd(staged->first, O_RDONLY | O_CLOEXEC);
          if (!file) return std::unexpected(Error::io(std::move(file.error())));
          capture::Candidate candidate;
          auto stats =
              codec::encode_full(std::move(*file), candidate.container, level, true, spool_dir());
          if (!stats) return std::unexpected(stats.error());
          base::Hash32 content;
          std::copy(rev.blake3.begin(), rev.blake3.end(), content.bytes.begin());
          capture::CaptureSettings settings;
          settings.spool = spool_dir();
          settings.level = level;
          auto prep = capture::finish(std::move(candidate), rev.node_id, rev.seq, rev.mtime_ns,
                                      size, content, rev.captured_ns, s_->generation_, settings);
          if (!prep) return std::unexpected(prep.error());
          auto* prepared = std::get_if<std::unique_ptr<capture::Prepared>>(&*prep);
          if (prepared == nullptr || !*prepared)
            return std::unexpected(Error::damaged("recompression prepared nothing"));
          capture::Prepared& p = **prepared;
          p.revision.pinned = rev.pinned;
          p.revision.meta = rev.meta;
          if (auto sealed = capture::protect_content(s_->index_, s_->store_, p); !sealed)
            return std::unexpected(sealed.error());
          if (p.bytes.size() >= clamped(rev.stored_size)) return Rewrite{};

          auto id = s_->store_.put_object(p.bytes);
          if (!id) return std::unexpected(id.error());
          const std::uint64_t stored = p.bytes.size();
          const std::uint64_t generation = next_generation();
          if (auto r = s_->store_.commit(generation,
                                         store::CommitMarker{*id, stored, rev.node_id, rev.seq});
              !r) {
            return std::unexpected(r.error());
          }
          if (stops) {
            if (auto r = stops->reached(RecompressPoint::Stored); !r)
              return std::unexpected(r.error());
          }

          // The new bytes must give back the revision's content before the
          // row names them.
          index::Revision renewed = rev;
          renewed.object_id.assign(id->bytes.begin(), id->bytes.end());
          renewed.stored_size = static_cast<std::int64_t>(stored);
          renewed.level = level;
          renewed.crypto = p.revision.crypto;
          {
            restore::Spool check(spool_dir());
            const std::vector<index::Revision> chain{renewed};
            auto proved = restore::materialize(s_->index_, s_->store_, chain, check);
            if (!proved) return std::unexpected(proved.error());
          }

          auto switched =
              journal::durable(s_->index_.connection(), [&](sqlite::Connection& c) -> Result<void> {
                auto r = c.execute(
                    "UPDATE revisions SET object_id = ?1, stored_size = ?2, level = ?3, "
                    "crypto = ?4 WHERE id = ?5 AND object_id = ?6 AND state = ?7",
                    renewed.object_id, renewed.stored_size, renewed.level, renewed.crypto, rev.id,
                    rev.object_id, index::kStateCommitted);
                if (!r) return std::unexpected(r.error());
                if (*r != 1) return std::unexpected(Error(Error::SourceChanged));
                return {};
              });
          if (!switched) return std::unexpected(switched.error());
          if (stops) {
            if (auto r = stops->reached(RecompressPoint::Replaced); !r)
              return std::unexpected(r.error());
          }

          // The old marker and, when nothing else holds it, the old object.
          (*markers)[{rev.node_id, rev.seq}].push_back(
              store::MarkerKey{store::marker_key(generation, *id), *id});
          if (auto r = tidy(s_->index_, s_->store_, *markers, {rev.node_id, rev.seq}, *id); !r)
            return std::unexpected(r.error());
          return Rewrite{Outcome::Rewritten, clamped(rev.stored_size), stored};
        };

        auto done = one();
        if (!done) {
          // A stop acted out by a test ends the batch as a crash would.
          if (done.error().is(Error::InjectedCrash)) return std::unexpected(done.error());
          report.failed += 1;
        } else if (done->outcome == Outcome::Rewritten) {
          report.rewritten += 1;
          report.bytes_before = base::saturating_add(report.bytes_before, done->before);
          report.bytes_after = base::saturating_add(report.bytes_after, done->after);
        }
      }
    }
    report.done += 1;
  }
  if (it != items.end() && it != first) report.next = std::prev(it)->id;
  return report;
}

}  // namespace kestrin::vault
