/*
 * Supplies the fixed inputs of the backup tests. The seed and target id lead to one set of keys,
 * which options copies into each set of options, so hashes are the same on every run and can be
 * written into tests.
 */
#pragma once
// What the backup tests share: one target's keys from a fixed seed, and
// options built around them.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "remote/backup/keys.h"
#include "remote/backup/options.h"

namespace kestrin_remote::backup::testing {

inline constexpr std::string_view kTargetId = "0123456789abcdef";
inline constexpr std::string_view kVault = "3b241101-e2bb-4255-8caf-4136c566a962";

// The seed 00 01 02 ... 1f.
inline std::array<std::uint8_t, kSeedLength> seed() {
  std::array<std::uint8_t, kSeedLength> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

inline const BackupKeys& keys() {
  // Derived on the first call and kept until the process ends, so the reference stays valid.
  static const BackupKeys k = BackupKeys::derive(seed(), kTargetId);
  return k;
}

// The paths start out empty; a test sets those it needs.
inline BackupOptions options(bool encrypt = false, Compression c = Compression::Auto) {
  return BackupOptions{.keep_list = {},
                       .vault_folder = {},
                       .index_snapshot = {},
                       .state_file = {},
                       .folder = {},
                       .vault_id = std::string(kVault),
                       .target_id = std::string(kTargetId),
                       .keys = keys(),
                       .cancel = std::make_shared<std::atomic<bool>>(false),
                       .concurrency = 4,
                       .encrypt = encrypt,
                       .full = false,
                       .compression = c};
}

// The bytes i % 251 for i in [0, n).
inline kestrin::base::Bytes pattern(std::size_t n) {
  kestrin::base::Bytes b(n);
  // 8 MiB is no multiple of 251: the second 8 MiB piece starts at value 188 and the third at 125,
  // so full pieces differ and a mix-up changes their hashes.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

}  // namespace kestrin_remote::backup::testing
