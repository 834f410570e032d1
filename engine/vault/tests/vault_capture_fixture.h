#pragma once
// Helpers for the tests of the capture tick and the queue: files in the
// protected tree, ticks on a fake clock until the queue is empty, and
// looks into the index.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "engine/index/tests/index_fixture.h"
#include "engine/restore/restore.h"
#include "engine/vault/tests/vault_fixture.h"
#include "engine/vault/vault.h"

namespace kestrin::vault::testing {

inline constexpr std::int64_t kSecond = 1'000'000'000;
inline constexpr std::int64_t kHour = 3600 * kSecond;

class CaptureVaultTest : public VaultTest {
 protected:
  // Writes a file as an editor would, without syncing it.
  fs::path write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    EXPECT_TRUE(out.good()) << path;
    return path;
  }

  // The folder most tests protect.
  fs::path docs() { return folder("docs"); }
  // A new vault, plain or encrypted, protecting docs().
  Vault vault_with_docs(bool encrypt) {
    Vault v = create(encrypt);
    protect(v, docs());
    return v;
  }
  // Reconciles docs() and ticks until everything queued is captured.
  std::vector<TickReport> capture_docs(Vault& v, std::int64_t& now) {
    EXPECT_TRUE(v.reconcile(docs(), now).has_value());
    return settle(v, now);
  }

  // Ticks once a second from `now` until nothing is pending (at most a
  // minute); answers the reports. `now` is left at the last tick.
  std::vector<TickReport> settle(Vault& v, std::int64_t& now) {
    std::vector<TickReport> reports;
    for (int i = 0; i < 60 && (i == 0 || v.pending() > 0); ++i) {
      now += kSecond;
      auto r = v.tick(now);
      EXPECT_TRUE(r.has_value()) << outcome(r);
      if (!r) break;
      reports.push_back(std::move(*r));
    }
    EXPECT_EQ(v.pending(), 0u);
    return reports;
  }

  static TickReport total(const std::vector<TickReport>& reports) {
    TickReport sum;
    for (const TickReport& r : reports) {
      sum.revisions.insert(sum.revisions.end(), r.revisions.begin(), r.revisions.end());
      sum.unchanged += r.unchanged;
      sum.requeued += r.requeued;
      sum.failed += r.failed;
      for (const auto& [k, n] : r.failed_by) sum.failed_by[k] += n;
      sum.skipped_empty += r.skipped_empty;
      sum.evicted += r.evicted;
      sum.paused_low_disk = sum.paused_low_disk || r.paused_low_disk;
    }
    return sum;
  }

  // The newest event of the file's node, as (kind, other node) or (0, 0).
  static std::pair<std::int64_t, std::int64_t> newest_event(const Vault& v, std::int64_t node) {
    auto e = v.index().latest_event(node);
    EXPECT_TRUE(e.has_value());
    if (!e || !*e) return {0, 0};
    return {(*e)->kind, (*e)->other_node.value_or(0)};
  }

  static std::int64_t node_of(const Vault& v, const fs::path& path) {
    auto h = v.history(path);
    EXPECT_TRUE(h.has_value() && !h->empty()) << path;
    return h && !h->empty() ? h->front().node_id : -1;
  }

  // The content of a revision, rebuilt through its chain.
  std::string content_of(const Vault& v, std::int64_t revision_id) {
    restore::Spool spool(v.spool_dir());
    auto m = restore::materialize_revision(v.index(), v.store(), revision_id, spool);
    EXPECT_TRUE(m.has_value()) << outcome(m);
    if (!m) return "<failed>";
    auto bytes = base::read_file(m->first);
    return bytes ? std::string(base::as_text(*bytes)) : "<unreadable>";
  }

  std::int64_t count(const Vault& v, std::string_view sql) {
    return std::stoll(index::testing::one_text(v.index().connection(), sql));
  }
};

}  // namespace kestrin::vault::testing
