#pragma once
// A small vault in a private temporary folder for the vault tests: the vault
// folder, a key backup folder beside it, a folder tree to protect, a key store
// in memory, and a way to put nodes, revisions and events into the index as
// captures would.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/crypto/tests/namekey_support.h"
#include "engine/index/index.h"
#include "engine/vault/vault.h"

namespace kestrin::journal {
struct PendingCapture;
}

namespace kestrin::vault::testing {

namespace fs = std::filesystem;
using namekey::testing::MemoryKeyStore;
using namekey::testing::TempDir;

inline constexpr std::string_view kVaultId = "3b241101-e2bb-4255-8caf-4136c566a962";

// The engine error's message, or "ok" for a success: one line to compare.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

class VaultTest : public ::testing::Test {
 protected:
  fs::path vault_dir() const { return tmp_ / "vault"; }
  fs::path backup_dir() const { return tmp_ / "keys"; }
  fs::path data() const { return tmp_ / "data"; }
  const fs::path& volume_root() const { return tmp_.path(); }
  KeySources keys() const { return KeySources{store_, backup_dir()}; }

  void SetUp() override {
    fs::create_directories(backup_dir());
    fs::create_directories(data());
  }

  Vault create(bool encrypt = true);
  Vault open();
  Vault open_read_only();

  // A folder below data(), made with its parents.
  fs::path folder(const std::string& relative);

  std::int64_t protect(Vault& v, const fs::path& p);

  manifest::Manifest stored_manifest() const;
  std::string manifest_text() const;

  TempDir tmp_;
  MemoryKeyStore store_;
};

// ---- index content as captures write it ---------------------------------------------

// The node of `relative` below the folder at `position`, made with its folders
// as queueing makes them (same lookup keys, tokens and sealed names).
std::int64_t add_path(const Vault& v, std::size_t position, const fs::path& relative);

struct RevisionShape {
  std::int64_t size = 10;
  std::int64_t stored_size = 8;
  std::int64_t state = index::kStateCommitted;
  std::int64_t crypto = index::kCryptoPlain;
};

std::int64_t add_revision(const Vault& v, std::int64_t node, std::int64_t seq,
                          RevisionShape shape = {});

// A full revision of `content` for the journal, stored as `stored` (the
// container, sealed when `crypto` is 1).
journal::PendingCapture pending_capture(std::int64_t node, base::ByteView content,
                                        base::Bytes stored, std::int64_t crypto,
                                        std::uint64_t generation);

void add_event(const Vault& v, std::int64_t node, std::int64_t kind,
               std::optional<std::int64_t> other = std::nullopt);

}  // namespace kestrin::vault::testing
