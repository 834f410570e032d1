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

#include "base/blake3.h"
#include "engine/crypto/tests/namekey_support.h"
#include "engine/index/index.h"
#include "engine/index/journal.h"
#include "engine/index/pathid.h"
#include "engine/vault/vault.h"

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

  Vault create(bool encrypt = true) {
    auto v = Vault::create_with_encryption(vault_dir(), kVaultId, "test vault", "1765670400",
                                           manifest::IndexLocation::Beside, volume_root(), keys(),
                                           encrypt);
    EXPECT_TRUE(v.has_value()) << outcome(v);
    return std::move(*v);
  }
  Vault open() {
    auto v = Vault::open(vault_dir(), volume_root(), keys());
    EXPECT_TRUE(v.has_value()) << outcome(v);
    return std::move(*v);
  }
  Vault open_read_only() {
    auto v = Vault::open_read_only(vault_dir(), volume_root(), keys());
    EXPECT_TRUE(v.has_value()) << outcome(v);
    return std::move(*v);
  }

  // A folder below data(), made with its parents.
  fs::path folder(const std::string& relative) {
    fs::path p = data() / relative;
    fs::create_directories(p);
    return p;
  }

  std::int64_t protect(Vault& v, const fs::path& p) {
    auto id = v.protect(p);
    EXPECT_TRUE(id.has_value()) << outcome(id);
    return id.value_or(-1);
  }

  manifest::Manifest stored_manifest() const {
    auto bytes = base::read_file(vault_dir() / "kestrin.json");
    EXPECT_TRUE(bytes.has_value());
    auto m = manifest::read(base::ByteView(*bytes));
    EXPECT_TRUE(m.has_value()) << outcome(m);
    return *m;
  }
  std::string manifest_text() const {
    auto bytes = base::read_file(vault_dir() / "kestrin.json");
    return bytes ? std::string(base::as_text(*bytes)) : std::string("<unreadable>");
  }

  TempDir tmp_;
  MemoryKeyStore store_;
};

// ---- index content as captures write it ---------------------------------------------

// The node of `relative` below the folder at `position`, made with its folders
// as queueing makes them (same lookup keys, tokens and sealed names).
inline std::int64_t add_path(const Vault& v, std::size_t position, const fs::path& relative) {
  const Root& root = v.roots().at(position);
  std::optional<std::int64_t> parent;
  std::vector<fs::path> parts(relative.begin(), relative.end());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i].native();
    auto key = pathid::lookup_key(pathid::OsName::from_unix_bytes(base::as_bytes(name)),
                                  root.name_rules());
    EXPECT_TRUE(key.has_value());
    const names::Token token =
        v.names().token(parent.has_value(), parent.value_or(root.id), base::as_bytes(*key));
    auto found = v.index().find_node(root.id, parent, token);
    EXPECT_TRUE(found.has_value());
    if (*found) {
      parent = **found;
      continue;
    }
    auto sealed = v.names().seal(names::NameCipher::aad(base::as_bytes(kVaultId), "node", token),
                                 base::as_bytes(name));
    EXPECT_TRUE(sealed.has_value());
    auto id = v.index().upsert_node(index::NodeInput{
        .root_id = root.id,
        .parent_id = parent,
        .name_os = *sealed,
        .lookup_key = base::Bytes(token.begin(), token.end()),
        .kind = i + 1 == parts.size() ? index::kNodeFile : index::kNodeFolder,
    });
    EXPECT_TRUE(id.has_value()) << outcome(id);
    parent = *id;
  }
  return parent.value_or(-1);
}

struct RevisionShape {
  std::int64_t size = 10;
  std::int64_t stored_size = 8;
  std::int64_t state = index::kStateCommitted;
  std::int64_t crypto = index::kCryptoPlain;
};

inline std::int64_t add_revision(const Vault& v, std::int64_t node, std::int64_t seq,
                                 RevisionShape shape = {}) {
  index::RevisionInput r;
  r.node_id = node;
  r.seq = seq;
  r.captured_ns = 1000 + seq;
  r.mtime_ns = 500 + seq;
  r.size = shape.size;
  r.blake3 = base::Bytes(32, static_cast<std::uint8_t>(node));
  r.object_id = base::Bytes(32, static_cast<std::uint8_t>(seq));
  r.codec = index::kCodecFull;
  r.level = 3;
  r.crypto = shape.crypto;
  r.stored_size = shape.stored_size;
  r.state = shape.state;
  auto id = index::insert_revision_on(v.index().connection(), r);
  EXPECT_TRUE(id.has_value()) << outcome(id);
  return id.value_or(-1);
}

// A full revision of `content` for the journal, stored as `stored` (the
// container, sealed when `crypto` is 1).
inline journal::PendingCapture pending_capture(std::int64_t node, base::ByteView content,
                                               base::Bytes stored, std::int64_t crypto,
                                               std::uint64_t generation) {
  const base::Hash32 hash = base::blake3(content);
  journal::PendingCapture p;
  p.revision.node_id = node;
  p.revision.seq = 1;
  p.revision.size = static_cast<std::int64_t>(content.size());
  p.revision.blake3 = base::Bytes(hash.bytes.begin(), hash.bytes.end());
  p.revision.codec = index::kCodecFull;
  p.revision.level = 3;
  p.revision.crypto = crypto;
  p.revision.state = index::kStateCommitted;
  p.bytes = std::move(stored);
  p.generation = generation;
  return p;
}

inline void add_event(const Vault& v, std::int64_t node, std::int64_t kind,
                      std::optional<std::int64_t> other = std::nullopt) {
  auto r = v.index().connection().execute(
      "INSERT INTO node_events(node_id, at_ns, kind, other_node) VALUES (?1, ?2, ?3, ?4)", node,
      std::int64_t{7}, kind, other);
  EXPECT_TRUE(r.has_value()) << outcome(r);
}

}  // namespace kestrin::vault::testing
