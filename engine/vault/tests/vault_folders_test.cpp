// Protected folders: protect, unprotect, labels and the path lookups.

#include <sodium.h>

#include <cctype>
#include <functional>

#include "engine/capture/schedule.h"
#include "engine/core/manifest.h"
#include "engine/crypto/crypto.h"
#include "engine/crypto/names.h"
#include "engine/index/tests/index_fixture.h"
#include "engine/vault/tests/vault_fixture.h"

namespace kestrin::vault::testing {
namespace {

// Reads the index file over a connection of its own, past the vault's list in memory. Retired
// folders keep their row, so their ids appear here too.
std::vector<std::string> root_rows(const fs::path& vault) {
  auto conn = index::testing::raw_open(vault / "index" / "live.sqlite");
  return index::testing::column_texts(conn, "SELECT id FROM roots ORDER BY id");
}

// The pointer leads into `m`, so the manifest must outlive its use; a missing key answers null.
const json::Value* extra_of(const manifest::Manifest& m, std::string_view key) {
  for (const auto& e : m.extra) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

TEST_F(VaultTest, ProtectingTwiceAnswersTheSameIdAndWritesNothing) {
  Vault v = create();
  const std::int64_t id = protect(v, data());
  const std::string after_first = manifest_text();
  EXPECT_EQ(protect(v, data()), id);
  // A trailing slash is another spelling of the same folder and must not make a second root.
  EXPECT_EQ(protect(v, fs::path(data().string() + "/")), id);
  EXPECT_EQ(manifest_text(), after_first);
  EXPECT_EQ(root_rows(vault_dir()), std::vector<std::string>{std::to_string(id)});

  const manifest::Manifest m = stored_manifest();
  ASSERT_EQ(m.folders.size(), 1u);
  EXPECT_EQ(m.folders[0].platform, "linux");
  EXPECT_EQ(m.folders[0].include, std::vector<std::string>{"**"});
  EXPECT_EQ(m.folders[0].exclude, schedule::default_ignore());
  const json::Value* baselines = extra_of(m, "folder_baselines");
  ASSERT_NE(baselines, nullptr);
  // Baselines are keyed by the folder id as decimal text. The ASSERTs end the test before a null
  // pointer would be dereferenced, since a missing key and a value that is no integer both show up
  // as null.
  const json::Value* baseline = baselines->find(std::to_string(id));
  ASSERT_NE(baseline, nullptr);
  ASSERT_NE(baseline->as_i64(), nullptr);
  EXPECT_LT(*baseline->as_i64(), 0);

  // The manifest's copy of the path is a sealing of the same bytes, in Base64.
  const std::string& text = m.folders[0].root_os;
  // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
  // large enough; it is cut to the decoded length afterwards. With no ignore list and no end
  // pointer, libsodium fails on a stray character instead of stopping early.
  base::Bytes sealed(text.size());
  std::size_t length = 0;
  ASSERT_EQ(sodium_base642bin(sealed.data(), sealed.size(), text.data(), text.size(), nullptr,
                              &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  sealed.resize(length);
  auto opened = v.names().open_root(sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(base::as_text(*opened), data().native());
  EXPECT_EQ(v.folders(), std::vector<fs::path>{data()});
  ASSERT_EQ(v.roots().size(), 1u);
  EXPECT_FALSE(v.roots()[0].case_insensitive);
  EXPECT_FALSE(v.roots()[0].norm_insensitive);
  // The same platform that the manifest entry spells "linux" is the number 1 in the root.
  EXPECT_EQ(v.roots()[0].platform, 1);
}

// Unprotecting moves the id to retired_roots and keeps the index row. Protecting the path again
// finds that row, takes the id off the retired list and adds no new row, so what was stored under
// the id still belongs to the folder.
TEST_F(VaultTest, UnprotectThenProtectKeepsTheFolderId) {
  const fs::path a = folder("a");
  const fs::path b = folder("b");
  std::int64_t id_a = 0;
  std::int64_t id_b = 0;
  {
    Vault v = create();
    id_a = protect(v, a);
    id_b = protect(v, b);
    auto gone = v.unprotect(a);
    ASSERT_TRUE(gone.has_value()) << outcome(gone);
    EXPECT_TRUE(*gone);
    EXPECT_EQ(v.folders(), std::vector<fs::path>{b});
    // The temporary manifest lives until the end of the whole expression, which is long enough for
    // the pointer into it.
    EXPECT_EQ(json::to_string(*extra_of(stored_manifest(), "retired_roots")),
              "[" + std::to_string(id_a) + "]");
    // Not protected (any more): false, and the manifest stays as it is.
    const std::string before = manifest_text();
    EXPECT_EQ(outcome(v.unprotect(a)), "ok");
    EXPECT_FALSE(*v.unprotect(a));
    EXPECT_FALSE(*v.unprotect(data() / "elsewhere"));
    EXPECT_EQ(manifest_text(), before);
  }
  {
    // Retirement is remembered across opens.
    Vault v = open();
    EXPECT_EQ(v.folders(), std::vector<fs::path>{b});
    EXPECT_EQ(protect(v, a), id_a);
    // Folder a comes back ahead of b although it was protected last, so the list does not follow
    // the order of the protect calls.
    EXPECT_EQ(v.folders(), (std::vector<fs::path>{a, b}));
  }
  const manifest::Manifest m = stored_manifest();
  EXPECT_EQ(extra_of(m, "retired_roots"), nullptr) << "the key goes with its last id";
  EXPECT_EQ(m.folders.size(), 2u);
  EXPECT_EQ(extra_of(m, "folder_baselines")->as_object()->size(), 2u);
  // Still the first two ids: a third row here would mean that a had been taken for a new folder.
  EXPECT_EQ(root_rows(vault_dir()),
            (std::vector<std::string>{std::to_string(id_a), std::to_string(id_b)}));
}

// Runs every kind of refused path against one vault and compares the full message, then checks
// that none of the attempts left a trace in the index or the manifest.
TEST_F(VaultTest, ProtectRefusesWhatIsNoFolderOfItsOwn) {
  Vault v = create();
  const fs::path file = data() / "file.txt";
  ASSERT_TRUE(base::replace_file(file, base::as_bytes("x")).has_value());
  const fs::path link = data() / "link";
  fs::create_directory_symlink(folder("target"), link);
  fs::create_directories(vault_dir() / "inner");
  // By its text this path lies under the data folder, but it leads into the vault. It shows that
  // the vault check must follow links in the parents and not just compare path texts.
  const fs::path vault_link = data() / "vault-link";
  fs::create_directory_symlink(vault_dir(), vault_link);

  // Each refusal says what the path is.
  const std::string refused = "invalid path encoding or target: ";
  struct Case {
    fs::path path;
    std::string expected;
  };
  // The last case names a folder that exists, yet the ".." alone gets it refused: the path has to
  // be plain as written, not merely resolve to a good folder.
  const Case cases[] = {
      {"relative/folder", refused + "relative/folder is not an absolute, plain path"},
      {data() / "missing", refused + (data() / "missing").string() + " does not exist"},
      {file, refused + file.string() + " is a file, not a folder"},
      {link, refused + link.string() + " is a symbolic link, not a folder"},
      {vault_dir(), refused + vault_dir().string() + " is the vault itself"},
      {vault_dir() / "inner",
       refused + (vault_dir() / "inner").string() + " lies inside the vault"},
      {vault_dir() / "spool",
       refused + (vault_dir() / "spool").string() + " lies inside the vault"},
      {vault_link / "inner", refused + (vault_link / "inner").string() + " lies inside the vault"},
      {data() / "target" / ".." / "target", refused +
                                                (data() / "target" / ".." / "target").string() +
                                                " is not an absolute, plain path"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(v.protect(c.path)), c.expected) << c.path;

  // Here the parent is missing too, which is a filesystem error of kind Io. In the table above,
  // data()/missing has an existing parent and gets the "does not exist" refusal instead.
  auto missing_parent = v.protect(data() / "no" / "such");
  ASSERT_FALSE(missing_parent.has_value());
  EXPECT_EQ(missing_parent.error().kind(), Error::Io);

  EXPECT_TRUE(root_rows(vault_dir()).empty());
  EXPECT_TRUE(stored_manifest().folders.empty());
}

// The temporary folder holds the vault itself. Lying inside the vault is refused, but containing
// it is allowed.
TEST_F(VaultTest, AFolderAroundTheVaultMayBeProtected) {
  Vault v = create();
  EXPECT_GT(protect(v, tmp_.path()), 0);
}

// A protect that fails at the manifest write leaves no row, no entry and no
// baseline, so a retry makes exactly one of each and the next open loads one
// folder.
TEST_F(VaultTest, ProtectIsAllOrNothingWhenTheManifestWriteFails) {
  const fs::path manifest_file = vault_dir() / "kestrin.json";
  const fs::path saved = tmp_ / "kestrin.json.saved";
  {
    Vault v = create();
    const std::string before = manifest_text();
    // A folder where the manifest stands makes its replacement fail.
    fs::rename(manifest_file, saved);
    fs::create_directories(manifest_file / "blocker");
    auto failed = v.protect(data());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), Error::Io);
    // The real manifest must be back before the checks, because both manifest_text and the retry
    // below work on that path.
    fs::remove_all(manifest_file);
    fs::rename(saved, manifest_file);

    // Three places have to agree that nothing happened: the index rows, the vault's list in memory
    // and the manifest text.
    EXPECT_TRUE(root_rows(vault_dir()).empty());
    EXPECT_TRUE(v.folders().empty());
    EXPECT_EQ(manifest_text(), before);

    const std::int64_t id = protect(v, data());
    EXPECT_EQ(root_rows(vault_dir()), std::vector<std::string>{std::to_string(id)});
    const manifest::Manifest m = stored_manifest();
    EXPECT_EQ(m.folders.size(), 1u);
    EXPECT_EQ(extra_of(m, "folder_baselines")->as_object()->size(), 1u);
  }
  // The first vault is closed by now, so this open loads its folders from disk and would show a
  // second root left by the failed attempt.
  Vault v = open();
  EXPECT_EQ(v.roots().size(), 1u);
  EXPECT_EQ(v.folders(), std::vector<fs::path>{data()});
}

TEST_F(VaultTest, UnprotectKeepsTheFolderActiveWhenTheManifestWriteFails) {
  const fs::path manifest_file = vault_dir() / "kestrin.json";
  Vault v = create();
  protect(v, data());
  fs::rename(manifest_file, tmp_ / "saved");
  fs::create_directories(manifest_file / "blocker");
  EXPECT_FALSE(v.unprotect(data()).has_value());
  fs::remove_all(manifest_file);
  fs::rename(tmp_ / "saved", manifest_file);
  EXPECT_EQ(v.folders(), std::vector<fs::path>{data()});
  // Nothing of the failed attempt is written by the next change.
  protect(v, folder("other"));
  EXPECT_EQ(extra_of(stored_manifest(), "retired_roots"), nullptr);
}

// A manifest write can fail after the new manifest is in place (the folder
// sync comes after the rename): a protect or unprotect that reports the
// failure puts the old manifest back, so the file never names a change the
// vault did not make.
TEST_F(VaultTest, AFailureAfterTheManifestIsReplacedPutsTheOldOneBack) {
  const fs::path kept = folder("kept"), old = folder("old"), fresh = folder("new");
  std::vector<std::string> rows;
  std::string before;
  {
    Vault v = create();
    protect(v, kept);
    protect(v, old);
    // Leaves three starting states for the cases below: `kept` is active, `old` is retired but
    // still has its row, and `fresh` is unknown to the vault.
    ASSERT_TRUE(v.unprotect(old).has_value());
    rows = root_rows(vault_dir());
    before = manifest_text();

    // protect answers an id and unprotect a bool; dropping the id lets both fit the one function
    // type in the table.
    const auto ok = [](const Result<std::int64_t>& r) -> Result<bool> {
      if (!r) return std::unexpected(r.error());
      return true;
    };
    struct Case {
      const char* name;
      std::function<Result<bool>()> change;
    };
    // The cases share one vault and run in turn. That works because a failed change has to restore
    // the state exactly, so the next case starts from the same rows and text.
    const std::vector<Case> cases{
        {"protect a new folder", [&] { return ok(v.protect(fresh)); }},
        {"protect a retired folder", [&] { return ok(v.protect(old)); }},
        {"unprotect", [&] { return v.unprotect(kept); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      bool failed = false;
      // The first call really writes the new manifest and then reports an error; the second, which
      // puts the old one back, finds `failed` set and passes its own result through. The writer
      // refers to this round's `failed`, so the next round must install its own before it changes
      // anything.
      v.set_manifest_writer([&](const fs::path& path, const manifest::Manifest& m) -> Result<void> {
        if (auto r = manifest::write_atomic(path, m); !r || failed) return r;
        failed = true;
        return std::unexpected(
            Error::io(base::IoError::custom(base::IoKind::Other, "folder sync failed")));
      });
      EXPECT_EQ(outcome(c.change()), "filesystem operation failed: folder sync failed");
      EXPECT_EQ(manifest_text(), before);
      // A new folder's row has to be gone again, while the retired folder's row must survive its
      // failed protect. Comparing with the rows from before the loop covers both.
      EXPECT_EQ(root_rows(vault_dir()), rows);
      EXPECT_EQ(v.folders(), std::vector<fs::path>{kept});
    }
  }
  Vault v = open();
  EXPECT_EQ(v.folders(), std::vector<fs::path>{kept});
  EXPECT_EQ(manifest_text(), before);
}

TEST_F(VaultTest, NestedFoldersLocateInTheInnermost) {
  Vault v = create();
  const fs::path outer = folder("outer");
  const fs::path inner = folder("outer/inner");
  const std::int64_t outer_id = protect(v, outer);
  const std::int64_t inner_id = protect(v, inner);
  EXPECT_NE(outer_id, inner_id);

  // With `true` the lookup considers active folders alone; with `false` it considers retired ones
  // as well. The answer is a position in roots() and the path relative to that root.
  auto in_inner = v.locate_in(inner / "x" / "f.txt", true);
  ASSERT_TRUE(in_inner.has_value());
  EXPECT_EQ(v.roots()[in_inner->first].id, inner_id);
  EXPECT_EQ(in_inner->second, fs::path("x/f.txt"));

  // "inner-not" starts with the same letters as "inner" but is a different folder. Matching must
  // go by whole path parts, or this file would land in the inner root.
  auto in_outer = v.locate_in(outer / "inner-not" / "f.txt", true);
  ASSERT_TRUE(in_outer.has_value());
  EXPECT_EQ(v.roots()[in_outer->first].id, outer_id);

  EXPECT_FALSE(v.locate_in(outer, true).has_value()) << "a folder is not inside itself";
  EXPECT_FALSE(v.locate_in(data() / "elsewhere", true).has_value());

  ASSERT_TRUE(v.unprotect(inner).has_value());
  // With inner retired, its files fall to outer, the next folder around them that is still active.
  auto retired = v.locate_in(inner / "f.txt", true);
  ASSERT_TRUE(retired.has_value());
  EXPECT_EQ(v.roots()[retired->first].id, outer_id);
  // Counting retired folders, inner is the innermost match again, so its older history can still
  // be found by path.
  auto any = v.locate_in(inner / "f.txt", false);
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(v.roots()[any->first].id, inner_id);
}

// ---- labels -----------------------------------------------------------------------------

std::string sealed_label(const Vault& v, std::int64_t folder_id, std::string_view text) {
  // The folder id goes into the bound data as eight little-endian bytes, so folder 1 is 01
  // followed by seven zero bytes. A label copied to another folder's id then fails to open.
  std::uint8_t id[8];
  base::store_le64(id, static_cast<std::uint64_t>(folder_id));
  auto sealed = v.names().seal(names::NameCipher::aad(base::as_bytes(kVaultId), "label", id),
                               base::as_bytes(text));
  EXPECT_TRUE(sealed.has_value());
  return base::to_hex(*sealed);
}

TEST_F(VaultTest, LabelsAreReadWhenTheyOpenAndIgnoredOtherwise) {
  const fs::path a = folder("a");
  const fs::path b = folder("b");
  const fs::path c = folder("c");
  std::int64_t ids[3];
  {
    Vault v = create();
    ids[0] = protect(v, a);
    ids[1] = protect(v, b);
    ids[2] = protect(v, c);
    ASSERT_TRUE(v.unprotect(b).has_value());

    std::string upper = sealed_label(v, ids[1], "Photos");
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    manifest::Manifest m = stored_manifest();
    // The third entry holds a text sealed for the first folder under the third folder's id. It is
    // well-formed hex, so just the binding to the id can reject it.
    m.extra.push_back({"folder_labels",
                       json::Object{{std::to_string(ids[0]), sealed_label(v, ids[0], "Work")},
                                    {std::to_string(ids[1]), upper},
                                    {std::to_string(ids[2]), sealed_label(v, ids[0], "Moved")}}});
    ASSERT_TRUE(manifest::write_atomic(vault_dir() / "kestrin.json", m).has_value());
  }
  // The labels were written straight to the file behind the first vault's back, so a fresh open is
  // needed to read them.
  Vault v = open_read_only();
  EXPECT_EQ(v.label(ids[0]), "Work");
  EXPECT_EQ(v.label(ids[1]), "Photos") << "upper-case digits, retired folder";
  EXPECT_EQ(v.label(ids[2]), std::nullopt) << "sealed for another folder";
  EXPECT_EQ(v.label(99), std::nullopt);
  // The retired folder b keeps its label and its path in this list; c, whose label did not open,
  // is left out rather than listed with an empty text.
  EXPECT_EQ(v.folder_labels(),
            (std::vector<std::pair<fs::path, std::string>>{{a, "Work"}, {b, "Photos"}}));
}

TEST_F(VaultTest, MalformedLabelTextsReadAsNone) {
  Vault v = create();
  const std::int64_t id = protect(v, data());
  const std::string good = sealed_label(v, id, "Home");
  // Dropping the first digit leaves an odd number of hex digits, while "zz" keeps the length right
  // and puts in characters that are not hex.
  const std::string cases[] = {good.substr(1), good.substr(0, good.size() - 2) + "zz", ""};
  // Each round starts from this copy without labels; adding to the last round's manifest would
  // pile up several folder_labels keys.
  const manifest::Manifest plain = stored_manifest();
  for (const std::string& text : cases) {
    manifest::Manifest m = plain;
    m.extra.push_back({"folder_labels", json::Object{{std::to_string(id), text}}});
    ASSERT_TRUE(manifest::write_atomic(vault_dir() / "kestrin.json", m).has_value());
    // `v` is still open here, so this also relies on a read-only open working beside a writing
    // vault.
    Vault reader = open_read_only();
    EXPECT_EQ(reader.label(id), std::nullopt) << text;
  }
}

// ---- manifest extras and small functions ---------------------------------------------------

TEST(VaultExtras, RetiredRootsSkipWhatIsNoIntegerAndLeaveByTheLastKey) {
  manifest::Manifest m;
  // The integers stay in order, negative ones included, and the text, the fraction and the null
  // are skipped without spoiling the rest.
  m.extra = {
      {"a", 1}, {"retired_roots", json::Array{3, "x", -2, 1.5, nullptr, 7}}, {"b", 2}, {"c", 3}};
  EXPECT_EQ(retired_roots(m), (std::vector<std::int64_t>{3, -2, 7}));

  // An existing key is rewritten in place, at position 1, and duplicates are kept.
  set_retired_roots(m, {4, 4});
  EXPECT_EQ(json::to_string(m.extra[1].value), "[4,4]");
  // An empty list removes the key by moving the last entry into the gap: a, retired_roots, b, c
  // becomes a, c, b. Code that holds positions in `extra` cannot rely on them after this.
  set_retired_roots(m, {});
  ASSERT_EQ(m.extra.size(), 3u);
  EXPECT_EQ(m.extra[1].key, "c") << "the last key takes the removed key's place";
  EXPECT_EQ(m.extra[2].key, "b");
  set_retired_roots(m, {9});
  EXPECT_EQ(m.extra.back().key, "retired_roots");

  manifest::Manifest odd;
  // An object where an array belongs counts as no retired folders, not as an error.
  odd.extra = {{"retired_roots", json::Object{{"1", 1}}}};
  EXPECT_TRUE(retired_roots(odd).empty());
}

TEST(VaultExtras, Base64IsStandardWithPadding) {
  // The rows cover all three remainders of the length by 3. The last row reaches the two special
  // characters: fb ff splits into the 6-bit values 62, 63 and 60, which are "+", "/" and "8", then
  // one "=" of padding.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (auto [in, out] : cases) EXPECT_EQ(base64(base::as_bytes(in)), out) << in;
}

TEST_F(VaultTest, SkippedFolderNamesAndTheExtraExcludes) {
  {
    Vault v = create();
    manifest::Manifest m = stored_manifest();
    // The 5 is no pattern and must be passed over without losing "build*" beside it.
    m.extra.push_back({"exclude_extra", json::Array{"build*", 5}});
    ASSERT_TRUE(manifest::write_atomic(vault_dir() / "kestrin.json", m).has_value());
  }
  Vault v = open_read_only();
  // Matching ignores letter case, so "build*" takes in Build-out. The last name is not valid
  // UTF-8, and ending in ".git" does not make it a skipped folder.
  const std::pair<std::string_view, bool> cases[] = {
      {".git", true},         {"Node_Modules", true}, {".Trash-1000", true}, {"TMP", true},
      {"$RECYCLE.BIN", true}, {"@eaDir", true},       {"Build-out", true},   {"src", false},
      {"temp2", false},       {"\xff.git", false},
  };
  for (auto [name, skipped] : cases)
    EXPECT_EQ(v.is_skipped_folder(base::as_bytes(name)), skipped) << name;
}

}  // namespace
}  // namespace kestrin::vault::testing
