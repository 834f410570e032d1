#pragma once
// Helpers for the tests of the capture tick and the queue: files in the
// protected tree, ticks on a fake clock until the queue is empty, and
// looks into the index.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "engine/vault/tests/vault_fixture.h"
#include "engine/vault/vault.h"

namespace kestrin::vault::testing {

inline constexpr std::int64_t kSecond = 1'000'000'000;
inline constexpr std::int64_t kHour = 3600 * kSecond;

class CaptureVaultTest : public VaultTest {
 protected:
  // Writes a file as an editor would, without syncing it.
  fs::path write(const fs::path& path, std::string_view content);

  // The folder most tests protect.
  fs::path docs() { return folder("docs"); }
  // A new vault, plain or encrypted, protecting docs().
  Vault vault_with_docs(bool encrypt);
  // Reconciles docs() and ticks until everything queued is captured.
  std::vector<TickReport> capture_docs(Vault& v, std::int64_t& now);

  // Ticks once a second from `now` until nothing is pending (at most a
  // minute); answers the reports. `now` is left at the last tick.
  std::vector<TickReport> settle(Vault& v, std::int64_t& now);

  static TickReport total(const std::vector<TickReport>& reports);

  // The newest event of the file's node, as (kind, other node) or (0, 0).
  static std::pair<std::int64_t, std::int64_t> newest_event(const Vault& v, std::int64_t node);

  static std::int64_t node_of(const Vault& v, const fs::path& path);

  // The content of a revision, rebuilt through its chain.
  std::string content_of(const Vault& v, std::int64_t revision_id);

  std::int64_t count(const Vault& v, std::string_view sql);
};

}  // namespace kestrin::vault::testing
