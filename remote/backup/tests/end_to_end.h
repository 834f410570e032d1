#pragma once
// One backup and verify round against any store, for the tests that run it
// on real servers: a small vault backed up (generation 1), one file changed
// and backed up again (generation 2, only the change sent), verified, then
// one byte of one stored object flipped through the store and verified
// again, which must report it tampered.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "remote/backup/run.h"
#include "remote/backup/tests/support.h"
#include "remote/store/store.h"
#include "remote/store/tests/await.h"
#include "testing/temp_dir.h"

namespace kestrin_remote::backup::testing {

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A fixed modification time, so that "changed" never depends on the clock.
inline void set_mtime(const std::filesystem::path& p, std::int64_t secs) {
  struct timespec t[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0) << p;
}

// Runs the round; call it with ASSERT_NO_FATAL_FAILURE.
inline void backup_and_verify(store::RemoteStore& s, bool encrypt = false) {
  namespace fs = std::filesystem;
  using store::testing::await;
  kestrin::testing::TempDir dir("e2e");
  const fs::path vault = dir.path() / "vault";
  const fs::path snapshot = vault / "backup/index.sqlite";
  write_file(vault / "kestrin.json", R"({"v":1})");
  write_file(vault / "objects/ab/cdef01", "first object");
  write_file(vault / "objects/ab/cdef02", std::string(5000, 'x'));
  write_file(vault / "packs/p1.pack", std::string(40'000, 'p'));
  write_file(snapshot, "index snapshot v1");
  for (const char* f : {"kestrin.json", "objects/ab/cdef01", "objects/ab/cdef02", "packs/p1.pack",
                        "backup/index.sqlite"}) {
    ASSERT_NO_FATAL_FAILURE(set_mtime(vault / f, 1'700'000'000));
  }
  BackupOptions o = options(encrypt);
  o.vault_folder = vault;
  o.index_snapshot = snapshot;
  o.state_file = vault / "backup" / (std::string(kTargetId) + ".json");

  auto run = [&]() {
    Progress p;
    return await(run_inner(s, o, nullptr, p));
  };
  auto verify = [&]() {
    Progress p;
    auto st = State::load(o.state_file);
    const State* state = st && *st ? &**st : nullptr;
    return await(verify_inner(s, o, p, state));
  };

  auto first = run();
  ASSERT_TRUE(first.has_value()) << first.error().word();
  EXPECT_EQ(first->generation, 1u);
  EXPECT_EQ(first->uploaded, 5u);  // four files and the snapshot
  EXPECT_EQ(first->reused, 0u);

  // One file changed (and the snapshot, which every run sends when it
  // differs): generation 2 sends only those two.
  write_file(vault / "objects/ab/cdef02", std::string(5000, 'y'));
  ASSERT_NO_FATAL_FAILURE(set_mtime(vault / "objects/ab/cdef02", 1'700'000'100));
  write_file(snapshot, "index snapshot v2");
  auto second = run();
  ASSERT_TRUE(second.has_value()) << second.error().word();
  EXPECT_EQ(second->generation, 2u);
  EXPECT_EQ(second->uploaded, 2u);
  EXPECT_EQ(second->reused, 3u);

  auto checked = verify();
  ASSERT_TRUE(checked.has_value()) << checked.error().word();
  EXPECT_EQ(checked->generation, 2u);
  EXPECT_EQ(checked->entries, 5u);

  // One flipped byte in an object generation 2 still names.
  const std::string name = std::string(kVault) + "/objects/ab/cdef01";
  auto stored = await(s.get(name));
  ASSERT_TRUE(stored.has_value()) << stored.error().word();
  ASSERT_TRUE(stored->has_value()) << name;
  store::Bytes bytes = **stored;
  ASSERT_FALSE(bytes.empty());
  bytes[bytes.size() / 2] ^= 0x01;
  auto put = await(s.put(name, std::move(bytes)));
  ASSERT_TRUE(put.has_value()) << put.error().word();

  auto tampered = verify();
  ASSERT_FALSE(tampered.has_value());
  EXPECT_EQ(tampered.error().word(), "tampered");
}

// A pack damaged on the target is found by verify and stored again by the
// next run, after which verify passes: once with four bytes of its stored
// object changed, once with the object removed. The second copy of a pack
// is stored under its name with the suffix of a versioned name (201
// characters in all): a store must take keys that long. Call it with
// ASSERT_NO_FATAL_FAILURE.
inline void damage_and_heal(store::RemoteStore& s, bool encrypt = true) {
  namespace fs = std::filesystem;
  using store::testing::await;
  kestrin::testing::TempDir dir("heal");
  const fs::path vault = dir.path() / "vault";
  const fs::path snapshot = vault / "backup/index.sqlite";
  const std::string pack = "packs/00000000000000000001/" + std::string(64, 'c') + ".p";
  write_file(vault / "kestrin.json", R"({"v":1})");
  std::string bytes(3000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
  write_file(vault / pack, bytes);
  BackupOptions o = options(encrypt);
  o.vault_folder = vault;
  o.index_snapshot = snapshot;
  o.state_file = vault / "backup" / (std::string(kTargetId) + ".json");
  int runs = 0;
  const auto run = [&]() {
    write_file(snapshot, "index snapshot " + std::to_string(++runs));
    Progress p;
    return await(run_inner(s, o, nullptr, p));
  };
  const auto verify = [&](std::vector<std::string>* damaged) {
    Progress p;
    auto st = State::load(o.state_file);
    const State* state = st && *st ? &**st : nullptr;
    return await(verify_inner(s, o, p, state, damaged));
  };
  // The object that holds the pack in the newest generation.
  const auto pack_object = [&]() -> std::string {
    auto st = State::load(o.state_file);
    if (!st || !*st) return {};
    for (const auto& [name, record] : (*st)->uploaded) {
      if (name.find("/" + pack) != std::string::npos) return name;
    }
    return {};
  };

  auto first = run();
  ASSERT_TRUE(first.has_value()) << first.error().word();
  auto good = verify(nullptr);
  ASSERT_TRUE(good.has_value()) << good.error().word();

  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "changed");
    const std::string name = pack_object();
    ASSERT_FALSE(name.empty());
    if (removed) {
      auto r = await(s.remove(name));
      ASSERT_TRUE(r.has_value()) << r.error().word();
    } else {
      auto stored = await(s.get(name));
      ASSERT_TRUE(stored.has_value()) << stored.error().word();
      ASSERT_TRUE(stored->has_value()) << name;
      store::Bytes changed = **stored;
      ASSERT_GE(changed.size(), 8u);
      for (std::size_t i = 0; i < 4; ++i) changed[changed.size() / 2 + i] ^= 0xFF;
      auto put = await(s.put(name, std::move(changed)));
      ASSERT_TRUE(put.has_value()) << put.error().word();
    }
    std::vector<std::string> damaged;
    auto found = verify(&damaged);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().word(), "tampered");
    EXPECT_EQ(damaged, std::vector<std::string>{pack});

    auto mended = run();
    ASSERT_TRUE(mended.has_value()) << mended.error().word();
    EXPECT_EQ(mended->uploaded, 2u);  // the pack and the snapshot
    EXPECT_NE(pack_object(), name);
    auto checked = verify(nullptr);
    ASSERT_TRUE(checked.has_value()) << checked.error().word();
    EXPECT_EQ(checked->generation, mended->generation);
  }
}

}  // namespace kestrin_remote::backup::testing
