// Moving a folder tree, a whole vault, or a vault's index: by rename or by a
// verified copy, under the vault's lock, and what a refused or failed move
// leaves (nothing changed).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "engine/core/manifest.h"
#include "engine/index/journal.h"
#include "engine/upkeep/relocate.h"
#include "engine/vault/tests/vault_fixture.h"

namespace kestrin::relocate {
namespace {

using namekey::testing::mode_of;
using namekey::testing::UmaskGuard;
using vault::Vault;
using vault::testing::outcome;

// A rename that always meets another volume.
int cross_device(const char*, const char*) {
  // EXDEV is what rename reports when source and target lie on different file systems. It is the
  // error that sends a move to its copying route, so one temporary folder is enough to test both
  // routes.
  errno = EXDEV;
  return -1;
}

// Replaces the rename alone. Tests that need a fixed amount of free space, or a look at files
// while they are being copied, fill in the other two calls themselves.
MoveCalls copying() { return MoveCalls{.rename = cross_device, .available = {}, .copied = {}}; }

// Every file below `root` (symbolic links as "->target"), relative, with its
// content; folders as "name/".
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Relative names let the tree at the old place be compared directly with the tree at the new
    // one.
    const std::string rel = fs::relative(e.path(), root).string();
    // Links are tested first because is_directory follows them: a link to a folder would otherwise
    // be listed as a folder.
    if (e.is_symlink()) {
      out[rel] = "->" + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      // The slash keeps empty folders visible and apart from empty files, which have the same
      // empty content: "empty/" beside "sub/deeper/c" in the sample.
      out[rel + "/"] = "";
    } else {
      out[rel] = std::string(base::as_text(base::read_file(e.path()).value()));
    }
  }
  return out;
}

// Two kinds of test share this fixture: plain trees made by sample and compared through tree, and
// real vaults made by vault_with_a_file, which count as moved intact when expect_vault_works can
// open them and restore their one file.
class RelocateTest : public vault::testing::VaultTest {
 protected:
  void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(base::replace_file(p, base::as_bytes(text)).has_value());
  }
  // A small tree: nested files, an empty folder, a symbolic link and lock
  // files at two depths.
  fs::path sample(const std::string& name) {
    const fs::path root = tmp_ / name;
    // The sample holds five regular files of 5 + 5000 + 0 + 0 + 0 = 5005 bytes, the figures that
    // the reports and the free space message are checked against. A change here changes those too.
    write(root / "a.txt", "alpha");
    write(root / "sub/b.bin", std::string(5000, 'b'));
    write(root / "sub/deeper/c", "");
    write(root / "vault.lock", "");
    write(root / "sub/vault.lock", "");
    fs::create_directories(root / "empty");
    fs::create_symlink("a.txt", root / "link");
    ::chmod((root / "sub/b.bin").c_str(), 0640);
    return root;
  }
  std::vector<std::string> leftovers(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.path().filename().string().starts_with(".ksmove-")) out.push_back(e.path());
    return out;
  }

  // A vault holding one captured file, closed again; answers its revision.
  std::int64_t vault_with_a_file(manifest::IndexLocation where = manifest::IndexLocation::Beside) {
    // The vault is local to this helper, so its lock is released on return. A move made while it
    // was still open would be refused as in use.
    auto made = Vault::create_with_encryption(vault_dir(), vault::testing::kVaultId, "v",
                                              "1765670400", where, volume_root(), keys(), false);
    EXPECT_TRUE(made.has_value()) << outcome(made);
    Vault& v = *made;
    protect(v, folder("docs"));
    base::Bytes container;
    // The capture takes the encoded container next to the plain content, so the content is encoded
    // first; a later restore has to turn it back into kContent.
    EXPECT_TRUE(kestrin_codec::encode_inner(kestrin_codec::Source::memory(base::as_bytes(kContent)),
                                            container, kestrin_codec::EncodeOptions{}, nullptr)
                    .has_value());
    const auto pending = vault::testing::pending_capture(vault::testing::add_path(v, 0, "f.txt"),
                                                         base::as_bytes(kContent), container,
                                                         index::kCryptoPlain, v.next_generation());
    auto id = journal::capture(v.index().connection(), v.store(), pending);
    EXPECT_TRUE(id.has_value()) << outcome(id);
    return id.value_or(-1);
  }
  // The vault at `dir` opens for writing and restores the revision whole.
  void expect_vault_works(const fs::path& dir, const fs::path& central, std::int64_t rev) {
    // Opening takes the vault's lock and the return releases it, which lets tests call this
    // between two moves.
    auto v = Vault::open(dir, central, keys());
    ASSERT_TRUE(v.has_value()) << outcome(v);
    // A new target for each call, since some tests restore the same revision after every step.
    const fs::path target = tmp_ / ("restored-" + std::to_string(++restores_));
    auto r = v->restore(rev, target, false);
    ASSERT_TRUE(r.has_value()) << outcome(r);
    EXPECT_EQ(std::string(base::as_text(base::read_file(target).value())), kContent);
  }
  fs::path central_index(const fs::path& central) const {
    // The last folder carries the vault's id and holds just this vault's index; the folders above
    // it can be shared. Tests use parent_path() of this path to check that folder's mode and its
    // removal.
    return central / ".kestrin/indexes" / std::string(vault::testing::kVaultId) / "index.sqlite";
  }

  static constexpr std::string_view kContent = "the one file of this vault\n";
  int restores_ = 0;
};

TEST_F(RelocateTest, MoveTreeRefusesBadTargetsAndChangesNothing) {
  const fs::path src = sample("src");
  write(tmp_ / "full/x", "x");
  write(tmp_ / "plain-file", "f");
  struct Case {
    const char* name;
    fs::path from;
    fs::path to;
    std::string message;
  };
  const std::vector<Case> cases{
      {"into its own subfolder", src, src / "sub/inner", "invalid path encoding or target"},
      {"onto itself", src, src, "invalid path encoding or target"},
      {"to its own parent", src / "sub", src, "invalid path encoding or target"},
      {"the same place spelled otherwise", src, src / "sub/..", "invalid path encoding or target"},
      {"a source that is no folder", tmp_ / "plain-file", tmp_ / "elsewhere",
       "invalid path encoding or target"},
      {"a missing source", tmp_ / "missing", tmp_ / "elsewhere", "invalid path encoding or target"},
      {"a target with an entry", src, tmp_ / "full",
       "filesystem operation failed: the new folder is not empty"},
  };
  // Taken over the whole temporary folder, so it would also show a target or parent folder that a
  // refused move had created.
  const auto before = tree(tmp_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked once with the real rename and once with the copying route: a refusal must not depend
    // on which way the move would have gone.
    EXPECT_EQ(outcome(move_tree(c.from, c.to, {})), c.message);
    EXPECT_EQ(outcome(move_tree(c.from, c.to, {}, copying())), c.message);
    EXPECT_EQ(tree(tmp_.path()), before);
  }
}

TEST_F(RelocateTest, OneVolumeMoveIsOneRenameIntoAnEmptyFolder) {
  const fs::path src = sample("src");
  const auto content = tree(src);
  // The target exists but is empty, which is allowed; the refusal of "full" in the test above is
  // about its entry, not about its existence.
  fs::create_directories(tmp_ / "dest");
  auto r = move_tree(src, tmp_ / "dest", {});
  ASSERT_TRUE(r.has_value()) << outcome(r);
  // The rename carried every regular file, the lock files too.
  EXPECT_EQ(*r, (MoveReport{5, 5005, true}));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(tree(tmp_ / "dest"), content);
}

TEST_F(RelocateTest, ACopyAcrossVolumesCarriesFilesAndFoldersButNoLinksOrSkippedNames) {
  const fs::path src = sample("src");
  // The name is skipped at any depth: both vault.lock files are left out, so the report counts 5 -
  // 2 = 3 files. The size stays 5005 because the lock files are empty.
  const std::string skip[] = {"vault.lock"};
  auto r = move_tree(src, tmp_ / "new/parent/dest", skip, copying());
  ASSERT_TRUE(r.has_value()) << outcome(r);
  EXPECT_EQ(*r, (MoveReport{3, 5005, false}));
  // The source goes as a whole, together with the link and the lock files that were not carried
  // over.
  EXPECT_FALSE(fs::exists(src));
  const fs::path dest = tmp_ / "new/parent/dest";
  EXPECT_EQ(tree(dest), (std::map<std::string, std::string>{{"a.txt", "alpha"},
                                                            {"empty/", ""},
                                                            {"sub/", ""},
                                                            {"sub/b.bin", std::string(5000, 'b')},
                                                            {"sub/deeper/", ""},
                                                            {"sub/deeper/c", ""}}));
  struct stat st {};
  ASSERT_EQ(::stat((dest / "sub/b.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(leftovers(dest).empty());
}

// A copy carries each folder's permission bits as it carries each file's,
// whatever the umask: a private folder stays private at its new place.
TEST_F(RelocateTest, ACopyAcrossVolumesKeepsTheFoldersModes) {
  // Under this umask a folder made with the usual 0777 ends as 0755. None of the four modes below
  // is 0755, so the test passes only if each mode is set on purpose.
  const UmaskGuard open_umask(022);
  const fs::path src = sample("src");
  const std::map<std::string, mode_t> modes{
      {"", 0700}, {"sub", 0750}, {"sub/deeper", 0711}, {"empty", 0705}};
  for (const auto& [rel, mode] : modes) ASSERT_EQ(::chmod((src / rel).c_str(), mode), 0) << rel;
  const fs::path dest = tmp_ / "new/dest";
  auto r = move_tree(src, dest, {}, copying());
  ASSERT_TRUE(r.has_value()) << outcome(r);
  // The empty name stands for the root of the tree, so the mode of the target folder itself is
  // checked along with those below it.
  for (const auto& [rel, mode] : modes) EXPECT_EQ(mode_of(dest / rel), mode) << rel;
  EXPECT_TRUE(fs::is_regular_file(dest / "sub/deeper/c"));
}

TEST_F(RelocateTest, ACopyNeedsTheTreeSizePlusTheMarginFree) {
  for (std::uint64_t spare : {std::uint64_t{0}, std::uint64_t{1}}) {
    const fs::path src = sample("src" + std::to_string(spare));
    const auto content = tree(src);
    const std::uint64_t size = tree_size(src).value().second;
    // The refusal text below spells out 5005, so the size is pinned before it is used.
    ASSERT_EQ(size, 5005u);
    MoveCalls calls = copying();
    // Exactly enough, or one byte short.
    calls.available = [&](const fs::path&) -> std::expected<std::uint64_t, base::IoError> {
      // With spare 0 the volume offers 5005 bytes plus the margin, which is just enough; with
      // spare 1 it offers one byte less and the move must be refused.
      return size + kRoomMargin - spare;
    };
    const fs::path dest = tmp_ / ("dest" + std::to_string(spare));
    auto r = move_tree(src, dest, {}, calls);
    if (spare == 0) {
      ASSERT_TRUE(r.has_value()) << outcome(r);
      EXPECT_EQ(tree(dest), content);
    } else {
      EXPECT_EQ(outcome(r),
                "filesystem operation failed: not enough free space there: 5005 bytes "
                "needed, " +
                    std::to_string(size + kRoomMargin - 1) + " free");
      // The room is checked before anything is made, so a refusal leaves no target folder behind.
      EXPECT_FALSE(fs::exists(dest));
      EXPECT_EQ(tree(src), content);
    }
  }
}

TEST_F(RelocateTest, ACopyThatDiffersFromItsSourceIsRolledBack) {
  const fs::path src = sample("src");
  const auto content = tree(src);
  MoveCalls calls = copying();
  calls.copied = [](const fs::path& temporary) {
    // Of the sample's files only sub/b.bin is this large, so the other copies stay true and the
    // failure comes from one file in the middle of a tree.
    if (fs::file_size(temporary) < 5000) return;
    auto fd = base::open_fd(temporary, O_WRONLY | O_APPEND);
    ASSERT_TRUE(fd.has_value());
    // One byte more than the source, 5001 instead of 5000, written after the copy and before it is
    // compared.
    ASSERT_TRUE(base::write_all(fd->get(), base::as_bytes("!")).has_value());
  };
  EXPECT_EQ(outcome(move_tree(src, tmp_ / "dest", {}, calls)),
            "object or marker is damaged: a copied file does not match its source");
  EXPECT_FALSE(fs::exists(tmp_ / "dest"));
  EXPECT_EQ(tree(src), content);
  // Searches the whole temporary folder, since temporary files could be left beside the target as
  // well as in it.
  EXPECT_TRUE(leftovers(tmp_.path()).empty());
}

class VaultMove : public RelocateTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VaultMove, ByRenameOrCopyAndTheVaultOpensThere) {
  const bool copy = GetParam();
  const UmaskGuard open_umask(022);
  const std::int64_t rev = vault_with_a_file();
  const fs::path dest = tmp_ / "elsewhere/vault";
  auto r =
      move_vault(vault_dir(), volume_root(), dest, volume_root(), copy ? copying() : MoveCalls{});
  ASSERT_TRUE(r.has_value()) << outcome(r);
  // A copy and a rename must both end in a working vault; the report tells which way was taken.
  EXPECT_EQ(r->renamed, !copy);
  // Either way the report counts the vault's files, whichever way they went.
  EXPECT_GT(r->files, 0u);
  EXPECT_GT(r->bytes, 0u);
  EXPECT_FALSE(fs::exists(vault_dir()));
  // The umask of 022 would leave a newly made folder at 0755, so the copying run passes only if
  // the vault's folders are closed explicitly.
  EXPECT_EQ(mode_of(dest), 0700u);
  EXPECT_EQ(mode_of(dest / "index"), 0700u);
  expect_vault_works(dest, volume_root(), rev);
}

INSTANTIATE_TEST_SUITE_P(Ways, VaultMove, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "Copy" : "Rename");
});

TEST_F(RelocateTest, TheLockIsHeldUntilTheVaultIsWholeAtItsNewPlace) {
  const std::int64_t rev = vault_with_a_file();
  {
    // A writer that holds the vault stops the move before anything moves.
    auto open = Vault::open(vault_dir(), volume_root(), keys());
    ASSERT_TRUE(open.has_value()) << outcome(open);
    EXPECT_EQ(outcome(move_vault(vault_dir(), volume_root(), tmp_ / "dest", volume_root())),
              "the vault is in use by another process");
    EXPECT_FALSE(fs::exists(tmp_ / "dest"));
  }
  // While files are being copied, neither the old place nor the new one can
  // be opened for writing.
  std::vector<std::string> seen;
  // The vault opened in the block above is closed by now; were it still open, this move would be
  // refused as well.
  MoveCalls calls = copying();
  const fs::path old_place = vault_dir(), new_place = tmp_ / "dest";
  calls.copied = [&](const fs::path&) {
    // The call comes for each copied file, and one look is enough. It runs inside the move, at a
    // moment when the vault is incomplete at its new place.
    if (!seen.empty()) return;
    seen.push_back(outcome(lock(old_place)));
    // The new place must be locked before its files arrive, or another process could open a half
    // copied vault there.
    seen.push_back(outcome(lock(new_place)));
  };
  auto r = move_vault(vault_dir(), volume_root(), new_place, volume_root(), calls);
  ASSERT_TRUE(r.has_value()) << outcome(r);
  EXPECT_EQ(seen, (std::vector<std::string>{"the vault is in use by another process",
                                            "the vault is in use by another process"}));
  expect_vault_works(new_place, volume_root(), rev);
}

TEST_F(RelocateTest, ACentralIndexFollowsTheVaultToAnotherCentralRoot) {
  const std::int64_t rev = vault_with_a_file(manifest::IndexLocation::Central);
  ASSERT_TRUE(fs::exists(central_index(volume_root())));
  const fs::path other_root = tmp_ / "other-volume";
  fs::create_directories(other_root);
  const UmaskGuard open_umask(022);
  auto r = move_vault(vault_dir(), volume_root(), other_root / "vault", other_root, copying());
  ASSERT_TRUE(r.has_value()) << outcome(r);
  EXPECT_FALSE(fs::exists(central_index(volume_root())));
  // The folder named after the vault goes along with the index, so no empty folder stays under the
  // old central root.
  EXPECT_FALSE(fs::exists(central_index(volume_root()).parent_path()));
  EXPECT_EQ(mode_of(central_index(other_root).parent_path()), 0700u);
  expect_vault_works(other_root / "vault", other_root, rev);
}

TEST_F(RelocateTest, AnIndexMovesAroundAndBackAndTheVaultOpensEachTime) {
  const std::int64_t rev = vault_with_a_file();
  const fs::path beside = vault_dir() / "index/live.sqlite";
  const fs::path own = tmp_ / "index-folder";
  struct Step {
    manifest::IndexLocation location;
    std::optional<fs::path> folder;
    fs::path path;
  };
  // Each step starts where the one before ended: beside the vault, central, a named folder and
  // back beside it. Reordering them changes which pair of places is tested.
  const std::vector<Step> steps{
      {manifest::IndexLocation::Central, std::nullopt, central_index(volume_root())},
      {manifest::IndexLocation::Folder, own,
       own / std::string(vault::testing::kVaultId) / "index.sqlite"},
      {manifest::IndexLocation::Beside, std::nullopt, beside},
  };
  fs::path previous = beside;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.path.string());
    auto r = move_index(vault_dir(), volume_root(), s.location, s.folder);
    ASSERT_TRUE(r.has_value()) << outcome(r);
    EXPECT_EQ(r->files, 1u);
    // Compared before expect_vault_works opens the vault for writing, after which the index file
    // could have another size.
    EXPECT_EQ(r->bytes, fs::file_size(s.path));
    // An index is copied even when both places are on one volume, so the report does not claim a
    // rename.
    EXPECT_FALSE(r->renamed);
    EXPECT_EQ(stored_manifest().index.location, s.location);
    EXPECT_EQ(stored_manifest().index.folder,
              s.folder ? std::optional(s.folder->string()) : std::nullopt);
    // SQLite keeps -wal and -shm files beside a database in WAL mode. One left at the old place
    // could later be taken for part of a new database of that name.
    for (const char* suffix : {"", "-wal", "-shm"})
      EXPECT_FALSE(fs::exists(previous.string() + suffix)) << suffix;
    if (previous != beside) {
      EXPECT_FALSE(fs::exists(previous.parent_path()));
    }
    expect_vault_works(vault_dir(), volume_root(), rev);
    previous = s.path;
  }

  // Already there: nothing changes, the manifest not by a byte.
  const std::string manifest = manifest_text();
  auto same = move_index(vault_dir(), volume_root(), manifest::IndexLocation::Beside, std::nullopt);
  ASSERT_TRUE(same.has_value()) << outcome(same);
  // Asking for the place the index already has is a success with an empty report, not a refusal
  // because an index is there.
  EXPECT_EQ(*same, MoveReport{});
  EXPECT_EQ(manifest_text(), manifest);
}

// The folder that holds nothing but the vault's index is the vault's own,
// wherever it goes: made private, whatever the umask. The folders around it
// (the volume's shared central folder, a folder the user named) are not the
// vault's to close. Back beside the vault, its index folder ends private even
// when it was already there, open.
TEST_F(RelocateTest, TheIndexFolderIsPrivateWhereverTheIndexGoes) {
  const UmaskGuard open_umask(022);
  const std::int64_t rev = vault_with_a_file();
  const fs::path beside = vault_dir() / "index";
  const fs::path own = tmp_ / "index-folder";
  struct Step {
    const char* name;
    manifest::IndexLocation location;
    std::optional<fs::path> folder;
    fs::path index_folder;
    // Runs after the step before and just ahead of this move, because the state it checks or
    // prepares does not exist when the list is built.
    std::function<void()> before;
  };
  const std::vector<Step> steps{
      {"central", manifest::IndexLocation::Central, std::nullopt,
       central_index(volume_root()).parent_path(), [] {}},
      {"a folder of the user's", manifest::IndexLocation::Folder, own,
       own / std::string(vault::testing::kVaultId), [] {}},
      {"beside, made anew", manifest::IndexLocation::Beside, std::nullopt, beside,
       [&] { ASSERT_FALSE(fs::exists(beside)); }},
      {"central again", manifest::IndexLocation::Central, std::nullopt,
       central_index(volume_root()).parent_path(), [] {}},
      {"beside, found open", manifest::IndexLocation::Beside, std::nullopt, beside,
       [&] {
         ASSERT_TRUE(fs::create_directory(beside));
         // An existing folder keeps its mode when a move merely finds it, so 0755 stays unless the
         // move closes it.
         ASSERT_EQ(::chmod(beside.c_str(), 0755), 0);
       }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.before();
    auto r = move_index(vault_dir(), volume_root(), s.location, s.folder);
    ASSERT_TRUE(r.has_value()) << outcome(r);
    // Read before the vault is opened, so the mode seen is the work of the move and not of the
    // opening.
    EXPECT_EQ(mode_of(s.index_folder), 0700u);
    expect_vault_works(vault_dir(), volume_root(), rev);
  }
}

TEST_F(RelocateTest, RefusedIndexMovesLeaveTheVaultAsItWas) {
  const std::int64_t rev = vault_with_a_file();
  const fs::path beside = vault_dir() / "index/live.sqlite";
  struct Case {
    const char* name;
    manifest::IndexLocation location;
    std::optional<fs::path> folder;
    fs::path central;
    std::string message;
  };
  // Lies exactly where the central index would go under that root. The move must refuse it instead
  // of replacing it, whatever the file holds.
  write(central_index(tmp_ / "occupied"), "something");
  const std::vector<Case> cases{
      {"a folder location without a folder", manifest::IndexLocation::Folder, std::nullopt,
       volume_root(), "invalid path encoding or target"},
      {"a relative folder", manifest::IndexLocation::Folder, fs::path("rel/dir"), volume_root(),
       "invalid path encoding or target"},
      {"a central root inside the vault", manifest::IndexLocation::Central, std::nullopt,
       vault_dir() / "inner", "invalid path encoding or target"},
      {"an index already at the target", manifest::IndexLocation::Central, std::nullopt,
       tmp_ / "occupied", "filesystem operation failed: an index is already there"},
  };
  const std::string manifest = manifest_text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The central root differs from case to case, since two of the refusals depend on it alone.
    EXPECT_EQ(outcome(move_index(vault_dir(), c.central, c.location, c.folder)), c.message);
    EXPECT_EQ(manifest_text(), manifest);
    EXPECT_TRUE(fs::exists(beside));
  }
  // The refused root was not even created, which tree checks on the vault alone would show less
  // plainly.
  EXPECT_FALSE(fs::exists(vault_dir() / "inner"));
  expect_vault_works(vault_dir(), volume_root(), rev);
}

TEST_F(RelocateTest, AMissingIndexIsNotMovedIntoExistence) {
  vault_with_a_file();
  const fs::path beside = vault_dir() / "index/live.sqlite";
  fs::remove(beside);
  const std::string manifest = manifest_text();
  EXPECT_EQ(outcome(move_index(vault_dir(), volume_root(), manifest::IndexLocation::Central,
                               std::nullopt)),
            "filesystem operation failed: there is no index to move at " + beside.string());
  // Opening a missing SQLite file with the create flag makes an empty database. Finding none here
  // shows that the move did not create an index just to move it.
  EXPECT_FALSE(fs::exists(beside));
  EXPECT_FALSE(fs::exists(central_index(volume_root()).parent_path()));
  EXPECT_EQ(manifest_text(), manifest);
}

TEST_F(RelocateTest, AVaultWhoseCentralIndexCannotFollowStaysWhereItWas) {
  const std::int64_t rev = vault_with_a_file(manifest::IndexLocation::Central);
  const fs::path index_file = central_index(volume_root());
  const fs::path other_root = tmp_ / "other-volume";
  const fs::path dest = other_root / "vault";
  const base::Bytes good = base::read_file(index_file).value();
  struct Case {
    const char* name;
    // Each case spoils the index or its target, and mend undoes exactly that, because the same
    // vault serves all six runs: three cases, by rename and by copy.
    std::function<void()> spoil;  // makes the index unable to follow
    std::function<void()> mend;
    std::string message;
  };
  const std::vector<Case> cases{
      {"the index is missing", [&] { fs::remove(index_file); },
       [&] { ASSERT_TRUE(base::replace_file(index_file, good).has_value()); },
       "filesystem operation failed: there is no index to move at " + index_file.string()},
      {"an index is already at the new place",
       [&] { write(central_index(other_root), "something"); },
       [&] { fs::remove_all(other_root / ".kestrin"); },
       "filesystem operation failed: an index is already there"},
      {"the index is no database", [&] { write(index_file, std::string(8192, 'x')); },
       [&] { ASSERT_TRUE(base::replace_file(index_file, good).has_value()); },
       "index operation failed: file is not a database"},
  };
  for (const bool copy : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (copy ? ", by copy" : ", by rename"));
      c.spoil();
      // The snapshots come after spoil, so they show the spoiled state, which is what the refused
      // move has to leave.
      const auto vault_before = tree(vault_dir());
      // A missing index and an empty one both read as empty bytes below; this flag keeps them
      // apart.
      const bool index_there = fs::exists(index_file);
      const base::Bytes index_before = base::read_file(index_file).value_or(base::Bytes{});
      const MoveCalls calls = copy ? copying() : MoveCalls{};
      EXPECT_EQ(outcome(move_vault(vault_dir(), volume_root(), dest, other_root, calls)),
                c.message);
      ASSERT_TRUE(fs::is_directory(vault_dir()));
      // The index lies outside the vault, so its failure must also undo a vault folder that was
      // already renamed or copied.
      EXPECT_EQ(tree(vault_dir()), vault_before);
      EXPECT_FALSE(fs::exists(dest));
      EXPECT_EQ(fs::exists(index_file), index_there);
      EXPECT_EQ(base::read_file(index_file).value_or(base::Bytes{}), index_before);
      c.mend();
    }
  }
  // After six refused moves and repairs the vault still opens at its old place with its old index.
  expect_vault_works(vault_dir(), volume_root(), rev);
}

TEST_F(RelocateTest, AnIndexThatIsNoDatabaseOrFailsItsCheckIsNotTakenAsTheNewIndex) {
  const fs::path beside = vault_dir() / "index/live.sqlite";
  {
    // Many rows, so that a page in the middle holds only table data.
    vault_with_a_file();
    auto db = sqlite::Connection::open(beside, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.has_value());
    // 400 rows of 500 random bytes make about 200,000 bytes, so a point 20,000 before the end lies
    // well inside the file. The checkpoint moves everything out of the write-ahead log, so that
    // reading the file alone gives the whole database.
    ASSERT_TRUE(
        db->exec_batch("CREATE TABLE filler(x BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                       "SELECT i + 1 FROM n WHERE i < 400) INSERT INTO filler SELECT "
                       "randomblob(500) FROM n; PRAGMA wal_checkpoint(TRUNCATE);")
            .has_value());
  }
  const std::string manifest = manifest_text();
  const base::Bytes good = base::read_file(beside).value();

  struct Case {
    const char* name;
    std::size_t at;  // where garbage is written over the file
    std::size_t length;
    std::string message;
  };
  // Garbage at offset 0 destroys the header, and SQLite refuses the file at once. Garbage in a
  // late page leaves the header whole, so the file opens and just the check of the copy can find
  // the damage.
  const std::vector<Case> cases{
      {"not a database at all", 0, 100, "index operation failed: file is not a database"},
      {"a damaged page", good.size() - 20000, 3000,
       "invalid index: the copied index does not pass its check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes bad = good;
    // A fixed pattern, cut to a byte: 1, 8, 15 and so on, with 7 * 37 + 1 = 260 becoming 4. Each
    // run therefore damages the file in the same way.
    for (std::size_t i = 0; i < c.length; ++i) bad[c.at + i] = static_cast<std::uint8_t>(i * 7 + 1);
    ASSERT_TRUE(base::replace_file(beside, bad).has_value());
    EXPECT_EQ(outcome(move_index(vault_dir(), volume_root(), manifest::IndexLocation::Central,
                                 std::nullopt)),
              c.message);
    // The failed copy must not stay at the target, where a repeated move would be refused because
    // an index is already there.
    EXPECT_FALSE(fs::exists(central_index(volume_root())));
    EXPECT_EQ(manifest_text(), manifest);
  }
}

TEST(RelocateRoom, CountsTheMarginAndNamesBothFigures) {
  MoveCalls calls;
  calls.available = [](const fs::path&) -> std::expected<std::uint64_t, base::IoError> {
    // Ten bytes above the margin: a need of 10 fits and 11 does not. A need of UINT64_MAX - 5 plus
    // the margin would wrap round to the margin less 6, which looks smaller than what is free, so
    // the last check fails without saturation.
    return kRoomMargin + 10;
  };
  EXPECT_TRUE(room("/nonexistent/deeper/still", 10, calls).has_value());
  auto r = room("/nonexistent/deeper/still", 11, calls);
  ASSERT_FALSE(r.has_value());
  // The pointer is null for errors that are no I/O errors, so it is checked before its kind is
  // read.
  ASSERT_NE(r.error().io_error(), nullptr);
  EXPECT_EQ(r.error().io_error()->kind, base::IoKind::StorageFull);
  // The figure named as free is what the volume reported, margin included: 67108864 + 10 =
  // 67108874.
  EXPECT_EQ(r.error().message(),
            "filesystem operation failed: not enough free space there: 11 bytes "
            "needed, 67108874 free");
  // A need near the top of the range saturates instead of wrapping round.
  EXPECT_FALSE(room("/", UINT64_MAX - 5, calls).has_value());
}

}  // namespace
}  // namespace kestrin::relocate
