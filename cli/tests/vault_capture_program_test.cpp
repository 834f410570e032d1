// Capture, history and restore through the built kestrin-cli, end to end
// in a temporary folder, and readers of a vault that was moved.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/blake3.h"
#include "cli/tests/vault_program_fixture.h"
#include "testing/text_match.h"

namespace kestrin_cli::testing {
namespace {

// Turns one byte in the middle of every stored object and pack.
void damage_stored_content(const fs::path& vault) {
  for (const char* folder : {"objects", "packs", "bpacks"}) {
    if (!fs::exists(vault / folder)) continue;
    for (const auto& e : fs::recursive_directory_iterator(vault / folder)) {
      if (!e.is_regular_file()) continue;
      std::string bytes = read_all(e.path());
      if (bytes.empty()) continue;
      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
      write_file(e.path(), bytes);
    }
  }
}

struct HistoryLine {
  std::string id;
  std::string size;
  std::string kind;
};

std::vector<HistoryLine> history_lines(const std::string& out) {
  const std::string line(
      R"((-?\d+) seq=\d+ captured_ns=-?\d+ size=(-?\d+) stored=-?\d+ kind=(full|delta) state=-?\d+\n)");
  std::vector<HistoryLine> lines;
  std::string rest;
  for (const auto& m : kestrin::testing::match_run(out, line, rest)) {
    lines.push_back({m[1], m[2], m[3]});
  }
  EXPECT_EQ(rest, "") << "unexpected history output";
  return lines;
}

TEST_F(VaultProgram, CaptureListAndRestore) {
  const fs::path vault = dir / "v";
  const fs::path docs = dir / "docs";
  create(vault);
  fs::create_directories(docs);
  ASSERT_EQ(cli({"protect", vault.string(), docs.string()}).code, 0);

  const std::string first = "the first words\n";
  std::string large;
  for (int i = 0; large.size() < 200'000; ++i) large += std::to_string(i * 7919 % 10007) + ",";
  write_file(docs / "a.txt", first);
  write_file(docs / "b.csv", large);

  Ran scan = cli({"scan", vault.string()});
  EXPECT_EQ(scan.code, 0) << scan.err;
  EXPECT_EQ(scan.out,
            "captured=2 unchanged=0 deferred=0 requeued=0 failed=0 evicted=0 pending=0 "
            "skipped_empty=0\n");
  EXPECT_EQ(scan.err, "");

  Ran status = cli({"status", vault.string()});
  EXPECT_TRUE(status.out.starts_with(
      "folders=1 files=2 revisions=2 raw_bytes=" + std::to_string(first.size() + large.size()) +
      " stored_bytes="))
      << status.out;
  EXPECT_TRUE(status.out.ends_with(" unhealthy=0\n" + docs.string() + "\n")) << status.out;

  Ran history = cli({"history", vault.string(), (docs / "a.txt").string()});
  EXPECT_EQ(history.code, 0) << history.err;
  auto lines = history_lines(history.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size, std::to_string(first.size()));
  EXPECT_EQ(lines[0].kind, "full");
  const std::string first_id = lines[0].id;

  Ran never = cli({"history", vault.string(), (docs / "never.txt").string()});
  EXPECT_EQ(never.code, 1) << never.err;
  EXPECT_EQ(never.out, "");
  EXPECT_EQ(never.err, "kestrin-cli: no history for " + (docs / "never.txt").string() + "\n");

  // The same bytes come back, with their size and digest on the result line.
  const fs::path target = dir / "out" / "a.txt";
  fs::create_directories(target.parent_path());
  Ran restored = cli({"restore", vault.string(), first_id, target.string()});
  EXPECT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(restored.out, "restored " + first_id + " size=" + std::to_string(first.size()) +
                              " blake3=" + kestrin::base::blake3(first).hex() + " deltas=0\n");
  EXPECT_EQ(read_all(target), first);

  // An existing target is never overwritten without --replace.
  write_file(target, "mine");
  Ran exists = cli({"restore", vault.string(), first_id, target.string()});
  EXPECT_EQ(exists.code, 3);
  EXPECT_EQ(exists.err, "kestrin-cli: restore target already exists\n");
  EXPECT_EQ(read_all(target), "mine");
  Ran replaced = cli({"restore", vault.string(), first_id, target.string(), "--replace"});
  EXPECT_EQ(replaced.code, 0) << replaced.err;
  EXPECT_EQ(read_all(target), first);

  // A second revision; the first still restores as it was.
  write_file(docs / "a.txt", first + "and more\n");
  EXPECT_EQ(cli({"scan", vault.string()}).code, 0);
  lines = history_lines(cli({"history", vault.string(), (docs / "a.txt").string()}).out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].id, first_id);
  const fs::path older = dir / "out" / "older.txt";
  EXPECT_EQ(cli({"restore", vault.string(), first_id, older.string()}).code, 0);
  EXPECT_EQ(read_all(older), first);

  lines = history_lines(cli({"history", vault.string(), (docs / "b.csv").string()}).out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(cli({"restore", vault.string(), lines[0].id, (dir / "out" / "b.csv").string()}).code,
            0);
  EXPECT_EQ(read_all(dir / "out" / "b.csv"), large);

  Ran unknown = cli({"restore", vault.string(), "999999", (dir / "out" / "x").string()});
  EXPECT_EQ(unknown.code, 5);
  EXPECT_TRUE(unknown.err.starts_with("kestrin-cli: revision cannot be restored: ")) << unknown.err;

  {
    // While another process writes to the vault, scan waits for nobody;
    // the readers carry on.
    auto held = hold(vault);
    Ran busy = cli({"scan", vault.string()});
    EXPECT_EQ(busy.code, 6);
    EXPECT_EQ(busy.out, "");
    EXPECT_EQ(busy.err, "kestrin-cli: the vault is in use by another process\n");
    EXPECT_EQ(cli({"restore", vault.string(), first_id, (dir / "out" / "held.txt").string()}).code,
              0);
  }

  // A damaged object is reported as such, and nothing is published.
  damage_stored_content(vault);
  const fs::path spoiled = dir / "out" / "spoiled.txt";
  Ran damaged = cli({"restore", vault.string(), first_id, spoiled.string()});
  EXPECT_EQ(damaged.code, 5) << damaged.err;
  EXPECT_TRUE(damaged.err.starts_with("kestrin-cli: ")) << damaged.err;
  EXPECT_FALSE(fs::exists(spoiled));
}

TEST_F(VaultProgram, ScanSaysWhichFilesLieTooDeepToBeRecorded) {
  const fs::path vault = dir / "v";
  const fs::path docs = dir / "docs";
  create(vault);
  fs::path deep = docs;
  for (int i = 0; i < 64; ++i) deep /= "d";
  write_file(deep / "far.txt", "far away\n");
  write_file(docs / "near.txt", "near\n");
  ASSERT_EQ(cli({"protect", vault.string(), docs.string()}).code, 0);
  Ran scan = cli({"scan", vault.string()});
  EXPECT_EQ(scan.code, 0) << scan.err;
  EXPECT_EQ(scan.out,
            "captured=1 unchanged=0 deferred=0 requeued=0 failed=0 evicted=0 pending=0 "
            "skipped_empty=0\n"
            "warning: 1 file(s) skipped: they lie deeper than 64 names below their protected "
            "folder, more than an encrypted vault can record\n");
}

TEST_F(VaultProgram, ReadersFollowAMovedVault) {
  const fs::path vault = dir / "data" / "v";
  const fs::path docs = dir / "docs";
  create(vault);
  fs::create_directories(docs);
  write_file(docs / "a.txt", "kept\n");
  ASSERT_EQ(cli({"protect", vault.string(), docs.string()}).code, 0);
  ASSERT_EQ(cli({"scan", vault.string()}).code, 0);
  ASSERT_EQ(cli({"relocate", "vault", vault.string(), (dir / "big").string()}).code, 0);

  // The old path leads to the vault for the readers...
  auto lines = history_lines(cli({"history", vault.string(), (docs / "a.txt").string()}).out);
  ASSERT_EQ(lines.size(), 1u);
  Ran restored = cli({"restore", vault.string(), lines[0].id, (dir / "a.txt").string()});
  EXPECT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(read_all(dir / "a.txt"), "kept\n");
  EXPECT_EQ(cli({"status", vault.string()}).code, 0);
  // ...but the writer's scan opens only the folder it is given.
  Ran scan = cli({"scan", vault.string()});
  EXPECT_EQ(scan.code, 1);
  EXPECT_TRUE(scan.err.starts_with("kestrin-cli: filesystem operation failed: ")) << scan.err;
}

// A vault made beside one that was relocated shares the folder, and so the
// marker, of the moved one: every command on it still reads and moves it,
// not the moved vault.
TEST_F(VaultProgram, ASiblingOfAMovedVaultIsItself) {
  const fs::path v = dir / "data" / "v";
  const fs::path v2 = dir / "data" / "v2";
  const fs::path docs = dir / "docs";
  const fs::path docs2 = dir / "docs2";
  const std::string id = create(v);
  write_file(docs / "a.txt", "of the first vault\n");
  write_file(docs / "b.txt", "also of the first vault\n");
  ASSERT_EQ(cli({"protect", v.string(), docs.string()}).code, 0);
  ASSERT_EQ(cli({"scan", v.string()}).code, 0);
  ASSERT_EQ(cli({"relocate", "vault", v.string(), (dir / "big").string()}).code, 0);
  const fs::path big = dir / "big" / "Kestrin" / "vault";

  const std::string id2 = create(v2);
  write_file(docs2 / "c.txt", "of the second vault\n");
  ASSERT_EQ(cli({"protect", v2.string(), docs2.string()}).code, 0);
  ASSERT_EQ(cli({"scan", v2.string()}).code, 0);

  Ran status = cli({"status", v2.string()});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("folders=1 files=1 revisions=1 ")) << status.out;
  EXPECT_TRUE(status.out.ends_with("\n" + docs2.string() + "\n")) << status.out;
  auto lines = history_lines(cli({"history", v2.string(), (docs2 / "c.txt").string()}).out);
  ASSERT_EQ(lines.size(), 1u);
  Ran restored = cli({"restore", v2.string(), lines[0].id, (dir / "c.txt").string()});
  EXPECT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(read_all(dir / "c.txt"), "of the second vault\n");
  // The moved vault is still found from its old path.
  Ran old = cli({"status", v.string()});
  EXPECT_TRUE(old.out.starts_with("folders=1 files=2 revisions=2 ")) << old.out;

  // relocate moves the vault it is given; the marker now records that move,
  // and the user is told that the first one's old path leads nowhere.
  Ran moved = cli({"relocate", "vault", v2.string(), (dir / "other").string()});
  EXPECT_EQ(moved.code, 0) << moved.err;
  EXPECT_EQ(moved.err, "kestrin-cli: note: " + (dir / "data" / "location.json").string() +
                           " now records this move; " + v.string() + " no longer leads to " +
                           big.string() + "\n");
  EXPECT_FALSE(fs::exists(v2));
  EXPECT_NE(read_all(dir / "other" / "Kestrin" / "vault" / "kestrin.json").find(id2),
            std::string::npos);
  EXPECT_NE(read_all(big / "kestrin.json").find(id), std::string::npos);
  Ran second = cli({"status", v2.string()});
  EXPECT_TRUE(second.out.starts_with("folders=1 files=1 revisions=1 ")) << second.out;
  // The first vault's old path no longer leads to the second vault.
  EXPECT_NE(cli({"status", v.string()}).code, 0);
  EXPECT_EQ(cli({"status", big.string()}).code, 0);
}

}  // namespace
}  // namespace kestrin_cli::testing
