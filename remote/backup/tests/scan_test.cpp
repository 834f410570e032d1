/*
 * Checks how a vault folder becomes a sorted list of keyed entries, and the smaller rules around
 * it: which paths are accepted, how a file is fingerprinted, and how target space is summed. Each
 * scan test builds a vault on disk with put or the engine fixture, then compares scan's keys,
 * sizes or error word with what it laid down. The fingerprint tests need the fixed keys from
 * support.h, since one expected hash is written out in full. Every temporary folder belongs to its
 * own test, so the tests share no files.
 */
#include "remote/backup/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "engine/vault/tests/vault_capture_fixture.h"
#include "remote/backup/state.h"
#include "remote/backup/tests/support.h"
#include "testing/temp_dir.h"

namespace kestrin_remote::backup {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::TempDir;

// Makes the parent folders first, so a case can name a nested file in one step. A second call on
// the same path replaces the content, which the fingerprint loops use.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Keeps the order of the list, so comparing the result also checks how scan sorts.
std::vector<std::string> keys_of(const std::vector<ScanEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.key);
  return out;
}

// A vault the engine made and captured into, scanned as a backup sees it.
class ScanVaultTest : public kestrin::vault::testing::CaptureVaultTest {};

TEST_F(ScanVaultTest, CarriesTheManifestAndEveryStoredFileOfAnEngineVault) {
  auto v = vault_with_docs(false);
  // Random bytes hardly compress, and the fixed seed gives the same ones on each run.
  std::mt19937_64 rng(7);
  std::string noise(200'000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  write(docs() / "big.bin", noise);
  write(docs() / "small.txt", "a small text\n");
  write(docs() / "more.txt", "another small text\n");
  std::int64_t now = 1'750'000'000 * kestrin::vault::testing::kSecond;
  capture_docs(v, now);

  auto list = scan(vault_dir());
  ASSERT_TRUE(list.has_value()) << list.error().word();

  // What a plain walk of the four folders finds, every temporary aside.
  std::vector<std::string> expected{"kestrin.json"};
  for (const char* folder : {"objects", "packs", "bpacks", "commits"}) {
    // The recursive iterator throws on a folder that does not exist, so one the capture did not
    // create is passed over.
    if (!fs::exists(vault_dir() / folder)) continue;
    for (const auto& e : fs::recursive_directory_iterator(vault_dir() / folder)) {
      if (e.is_regular_file() && !e.path().filename().string().ends_with(".tmp")) {
        expected.push_back(fs::relative(e.path(), vault_dir()).string());
      }
    }
  }
  // Sorting puts the manifest between commits/ and objects/, the place scan has to give it too.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys_of(*list), expected);
  // The expected list comes from the same disk, so it would also match if the capture had stored
  // nothing. These two checks rule that out.
  EXPECT_TRUE(std::any_of(list->begin(), list->end(),
                          [](const ScanEntry& e) { return e.key.starts_with("objects/"); }));
  EXPECT_TRUE(std::any_of(list->begin(), list->end(),
                          [](const ScanEntry& e) { return e.key.starts_with("commits/"); }));
  EXPECT_TRUE(fs::exists(vault_dir() / "index"));  // there, and not carried
  for (const ScanEntry& e : *list) {
    // The manifest is the one key that may come through without being write-once.
    EXPECT_TRUE(write_once(e.key) || e.key == "kestrin.json") << e.key;
    EXPECT_TRUE(allowed(e.key)) << e.key;
    EXPECT_EQ(e.path, vault_dir() / e.key);
    EXPECT_EQ(e.size, fs::file_size(e.path));
  }
}

// Of twelve files three are left. The endings .tmp and .part drop a file, while t.p stays; folders
// named spool, index or backup are passed over even below objects and packs.
TEST(Scan, SkipsWorkFilesAndSortsByKeyBytes) {
  TempDir dir("scan");
  const fs::path v = dir / "vault";
  put(v / "kestrin.json", "{}");
  put(v / "objects" / "ab" / "x.tmp", "");
  put(v / "objects" / "ab" / "y.part", "");
  put(v / "objects" / "ab" / "t.p", "12");
  put(v / "objects" / "spool" / "a", "");
  put(v / "objects" / "index" / "a", "");
  put(v / "packs" / "backup" / "a", "");
  put(v / "commits" / "a", "1");
  put(v / "index" / "live.sqlite", "");
  put(v / "spool" / "a", "");
  put(v / "vault.lock", "");
  put(v / "other" / "a", "");
  // The trailing slash must not leak into the keys, which stay relative to the vault.
  auto list = scan(v.string() + "/");
  ASSERT_TRUE(list.has_value()) << list.error().word();
  EXPECT_EQ(keys_of(*list),
            (std::vector<std::string>{"commits/a", "kestrin.json", "objects/ab/t.p"}));
  // The last key is objects/ab/t.p, whose content "12" is two bytes long.
  EXPECT_EQ(list->back().size, 2u);
}

// Each case spoils a fresh, valid vault in one way, and the whole scan must fail rather than leave
// the bad entry out. A manifest that is missing or is a folder gives local_io; the other cases
// give config_invalid.
TEST(Scan, RefusesWhatCannotBeCarriedSafely) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> make;
    std::string_view word;
  };
  const std::vector<Case> cases = {
      {"no manifest", [](const fs::path& v) { fs::remove(v / "kestrin.json"); }, "local_io"},
      {"link under packs",
       [](const fs::path& v) {
         fs::create_directories(v / "packs");
         // The link points at a file that exists, so it is refused for being a link and not for
         // dangling.
         fs::create_symlink(v / "kestrin.json", v / "packs" / "l");
       },
       "config_invalid"},
      {"linked folder",
       [](const fs::path& v) { fs::create_directory_symlink(v / "other", v / "objects"); },
       "config_invalid"},
      {"reserved device name", [](const fs::path& v) { put(v / "objects" / "aux.dat", ""); },
       "config_invalid"},
      {"part marker", [](const fs::path& v) { put(v / "commits" / "x~p1", ""); }, "config_invalid"},
      {"version marker",
       [](const fs::path& v) { put(v / "objects" / ("a.__ksb_" + std::string(64, 'a')), ""); },
       "config_invalid"},
      {"backslash", [](const fs::path& v) { put(v / "objects" / "a\\b", ""); }, "config_invalid"},
      {"name that is not UTF-8", [](const fs::path& v) { put(v / "objects" / "a\xff", ""); },
       "config_invalid"},
      {"pipe",
       [](const fs::path& v) {
         fs::create_directories(v / "bpacks");
         // A fatal assertion leaves only this lambda, not the test around it.
         ASSERT_EQ(::mkfifo((v / "bpacks" / "p").c_str(), 0600), 0);
       },
       "config_invalid"},
      {"manifest not a file",
       [](const fs::path& v) {
         fs::remove(v / "kestrin.json");
         fs::create_directory(v / "kestrin.json");
       },
       "local_io"},
  };
  for (const auto& c : cases) {
    TempDir dir("scan");
    const fs::path v = dir / "vault";
    put(v / "kestrin.json", "{}");
    // Gives the linked folder case a real directory to point at. The folder objects is not made
    // here, so the link can take that name.
    fs::create_directories(v / "other");
    c.make(v);
    auto r = scan(v);
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error().word(), c.word) << c.label;
  }
}

TEST(Scan, BoundsFilesAndWaitingPaths) {
  TempDir dir("scan");
  const fs::path v = dir / "vault";
  put(v / "kestrin.json", "{}");
  for (int i = 0; i < 4; ++i) put(v / "objects" / ("d" + std::to_string(i)) / "f", "");
  // Manifest and four files: five.
  EXPECT_TRUE(scan(v, 5).has_value());
  // The manifest counts towards the bound, so four files under objects are already one too many.
  EXPECT_EQ(scan(v, 4).error().word(), "too_large");
  // One folder with more entries than the bound fails once it is listed.
  for (int i = 0; i < 6; ++i) fs::create_directories(v / "packs" / ("e" + std::to_string(i)));
  // The six new folders hold no files, so the file count is still five and within the bound. The
  // refusal has to come from the paths waiting to be visited.
  EXPECT_EQ(scan(v, 6).error().word(), "too_large");
}

// Segments are judged one by one: empty, "." and ".." fail, as does one ending in a dot or a
// blank, though a blank inside is fine. Device names fail in either case and with an extension
// (con.txt, x/Com1), but COM0, COM10 and console are ordinary names. The bytes c2 85 encode a
// control character and fail; c2 a0, a no-break space, passes.
TEST(SafePath, Rules) {
  // The longest path accepted; the table adds one byte to it for the refused case.
  const std::string long_ok(4096, 'a');
  struct Case {
    std::string text;
    bool safe;
  } cases[] = {
      {"", false},        {"a//b", false},       {"/a", false},          {"a/", false},
      {"a/./b", false},   {"a/..", false},       {"a.", false},          {"a /b", false},
      {"a:b", false},     {"a\\b", false},       {long_ok + "a", false}, {"a\tb", false},
      {"a\x7f", false},   {"a\xc2\x85", false},  {"a\xc2\xa0", true},    {"con.txt", false},
      {"x/Com1", false},  {"lpt9.log", false},   {"NUL", false},         {"COM0", true},
      {"COM10", true},    {"console", true},     {"a b/c.d", true},      {long_ok, true},
      {"objects/ab/cd", true}, {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_path(c.text), c.safe) << c.text;
}

// The suffix counts only with exactly 64 hex digits, upper case included, at the very end. With 63
// digits, 65 digits or a g among them the path comes back unchanged.
TEST(LogicalPath, StripsOnlyAWholeVersionSuffix) {
  const std::string hex64(64, 'A');
  EXPECT_EQ(logical_path("kestrin.json.__ksb_" + hex64), "kestrin.json");
  EXPECT_EQ(logical_path("kestrin.json.__ksb_" + hex64.substr(1)), "kestrin.json.__ksb_" + hex64.substr(1));
  EXPECT_EQ(logical_path("kestrin.json.__ksb_" + hex64 + "0"), "kestrin.json.__ksb_" + hex64 + "0");
  std::string with_g = hex64;
  with_g[10] = 'g';
  EXPECT_EQ(logical_path("k.__ksb_" + with_g), "k.__ksb_" + with_g);
  // One suffix is taken off per call, so a doubled one leaves the inner suffix in place.
  EXPECT_EQ(logical_path("a.__ksb_" + hex64 + ".__ksb_" + hex64), "a.__ksb_" + hex64);

  // allowed must give the same answer for a key with and without its version suffix.
  for (std::string_view k : {"index/00000000000000000007.sqlite", "kestrin.json", "objects/a",
                             "packs/p", "bpacks/b", "commits/1/a.c"}) {
    EXPECT_TRUE(allowed(k)) << k;
    EXPECT_TRUE(allowed(std::string(k) + ".__ksb_" + hex64)) << k;
  }
  // Near misses: index takes only an .sqlite file directly below it, and the manifest name must
  // match to its end.
  for (std::string_view k : {"index/a/b.sqlite", "spool/x", "index/x", "kestrin.jsonx", "catalog"}) {
    EXPECT_FALSE(allowed(k)) << k;
  }
}

TEST(Fingerprint, HashesPiecesOfEightMiB) {
  TempDir dir("fp");
  const std::size_t mib16 = 16u << 20;
  struct Case {
    std::size_t size;
    // Sizes round up to whole pieces, so 16 MiB is two and one byte more makes three. An empty
    // file still has one piece.
    std::size_t parts;
  } cases[] = {{0, 1}, {1, 1}, {8u << 20, 1}, {mib16, 2}, {mib16 + 1, 3}};
  for (const auto& c : cases) {
    const fs::path p = dir / "f";
    put(p, kestrin::base::as_text(testing::pattern(c.size)));
    auto fp = fingerprint(p, testing::keys());
    // The outer result carries errors, the inner optional says whether the file was there; both
    // must hold before the fields are read.
    ASSERT_TRUE(fp.has_value() && fp->has_value()) << c.size;
    EXPECT_EQ((*fp)->part_hashes.size(), c.parts) << c.size;
    EXPECT_EQ((*fp)->size, c.size);
    EXPECT_EQ((*fp)->keyed_hash, testing::keys().hash(testing::pattern(c.size)));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The time keeps its nanoseconds, so it has to equal what stat reports for the same file.
    EXPECT_EQ((*fp)->modified, (FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}));
  }
  // The empty file's one piece is the keyed hash of nothing.
  put(dir / "e", "");
  EXPECT_EQ(fingerprint(dir / "e", testing::keys())->value().part_hashes,
            std::vector<std::string>{testing::keys().hash("")});
}

// Runs b3sum in keyed mode on a file with the auth key; empty when the tool
// cannot be run.
std::string b3sum_keyed(const fs::path& file, const fs::path& key_file) {
  // With --keyed, b3sum reads the raw key from standard input, so the file to hash goes in as an
  // argument.
  const std::string command = "b3sum --keyed --no-names '" + file.string() + "' < '" +
                              key_file.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[128] = {};
  std::string out;
  if (std::fgets(line, sizeof line, pipe) != nullptr) out = line;
  // popen succeeds even when the tool is missing, because the shell itself starts. The shell's
  // non-zero exit status is what shows it.
  if (::pclose(pipe) != 0) return {};
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Fingerprint, AgreesWithB3sum) {
  TempDir dir("fp");
  const fs::path key_file = dir / "key";
  put(key_file, kestrin::base::as_text(testing::keys().auth_key.span()));
  // One byte over 16 MiB gives pieces of 8 MiB, 8 MiB and one byte.
  const auto bytes = testing::pattern((16u << 20) + 1);
  put(dir / "whole", kestrin::base::as_text(bytes));
  // This first call is only a probe: an empty answer skips the test instead of failing it.
  if (b3sum_keyed(dir / "whole", key_file).empty()) GTEST_SKIP() << "b3sum is not installed";

  auto fp = fingerprint(dir / "whole", testing::keys());
  ASSERT_TRUE(fp.has_value() && fp->has_value());
  EXPECT_EQ((*fp)->keyed_hash, b3sum_keyed(dir / "whole", key_file));
  // Computed once with b3sum as well.
  EXPECT_EQ((*fp)->keyed_hash, "0c77768f0e95e8b7d2514a54c0eb9691480101b78e95b78766c06f55d54d2cae");
  const std::size_t piece = 8u << 20;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t from = i * piece;
    const std::size_t n = std::min(piece, bytes.size() - from);
    // Each piece is hashed as a file of its own, so a part hash must not depend on the piece's
    // position in the whole file.
    put(dir / "piece", kestrin::base::as_text(kestrin::base::ByteView(bytes).subspan(from, n)));
    EXPECT_EQ((*fp)->part_hashes[i], b3sum_keyed(dir / "piece", key_file)) << i;
  }
}

// A file that is gone is a success holding nothing, so a caller can tell it from an error. The
// link leads to an ordinary file, so following it would have worked; it is refused all the same.
TEST(Fingerprint, VanishedFileIsNothingAndOtherKindsAreRefused) {
  TempDir dir("fp");
  auto gone = fingerprint(dir / "missing", testing::keys());
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(fingerprint(dir.path(), testing::keys()).error().word(), "config_invalid");
  put(dir / "f", "x");
  fs::create_symlink(dir / "f", dir / "l");
  EXPECT_EQ(fingerprint(dir / "l", testing::keys()).error().word(), "config_invalid");
}

TEST(MtimeNs, OnlyFromTheEpochToTheLargestSignedValue) {
  struct stat st {};
  st.st_mtim = {1, 5};
  EXPECT_EQ(mtime_ns(st), 1'000'000'005);
  // One nanosecond before the epoch: -1 s plus 999,999,999 ns.
  st.st_mtim = {-1, 999'999'999};
  EXPECT_FALSE(mtime_ns(st).has_value());
  // 9,223,372,036 s and 854,775,807 ns make exactly INT64_MAX; one nanosecond more no longer fits
  // and gives nothing.
  st.st_mtim = {9'223'372'036, 854'775'807};
  EXPECT_EQ(mtime_ns(st), INT64_MAX);
  st.st_mtim = {9'223'372'036, 854'775'808};
  EXPECT_FALSE(mtime_ns(st).has_value());
}

// An empty folder leaves the vault id alone, with no leading slash. The target id does not appear
// in the result, yet a bad one is refused as well.
TEST(Root, VaultIdUnderTheLayoutFolder) {
  BackupOptions o = testing::options();
  EXPECT_EQ(root(o).value(), testing::kVault);
  o.folder = "team/backups";
  EXPECT_EQ(root(o).value(), "team/backups/" + std::string(testing::kVault));
  struct Case {
    std::string folder, vault, target;
  } bad[] = {{"a//b", std::string(testing::kVault), std::string(testing::kTargetId)},
             {"", "a/b", std::string(testing::kTargetId)},
             {"", "..", std::string(testing::kTargetId)},
             {"", std::string(testing::kVault), ""},
             {"", std::string(testing::kVault), "../x"}};
  for (const auto& c : bad) {
    BackupOptions b = testing::options();
    b.folder = c.folder;
    b.vault_id = c.vault;
    b.target_id = c.target;
    EXPECT_EQ(root(b).error().word(), "config_invalid") << c.folder << c.vault << c.target;
  }
}

TEST(Space, ReportsWhatTheTargetHolds) {
  State s;
  s.seen["a"] = Seen{1, 1, 100};
  s.seen["b"] = Seen{3, 1, 50};
  s.seen["c"] = Seen{2, 1, 7};
  SpaceReport r;
  space(s, r);  // no generations: everything counts as stored
  EXPECT_EQ(r.stored_bytes, 157u);
  EXPECT_EQ(r.full_bytes, 0u);
  EXPECT_EQ(r.kept, 0u);

  // With 3 as the oldest generation kept, only b, last seen in 3, still counts; a and c were last
  // seen before it.
  s.generations[3] = 300'000;
  space(s, r);
  EXPECT_EQ(r.stored_bytes, 50u);
  EXPECT_EQ(r.full_bytes, 50u);
  EXPECT_EQ(r.growth_per_day, 0u);
  EXPECT_EQ(r.kept, 1u);

  // Generation 1 is now the oldest, so all 157 bytes count, c included although generation 2 is
  // not in the list. The 107 bytes beyond the newest generation's 50 are divided by two whole
  // days, the half day being dropped, which gives 53.
  s.generations[1] = 300'000 - 216'000;  // 2.5 days before
  space(s, r);
  EXPECT_EQ(r.stored_bytes, 157u);
  EXPECT_EQ(r.growth_per_day, 107u / 2);
  EXPECT_EQ(r.kept, 2u);

  // The sum stops at the largest value instead of wrapping round to a small one.
  s.seen["d"] = Seen{3, 1, UINT64_MAX};
  space(s, r);
  EXPECT_EQ(r.stored_bytes, UINT64_MAX);
}

TEST(Cancelled, FollowsTheSharedFlag) {
  BackupOptions o = testing::options();
  EXPECT_TRUE(cancelled(o).has_value());
  // Every call of options makes a new flag, so setting this one does not reach other tests.
  o.cancel->store(true);
  EXPECT_EQ(cancelled(o).error().word(), "cancelled");
}

}  // namespace
}  // namespace kestrin_remote::backup
