/*
 * Checks how a name key is made, recognised and found again. create() makes the key, writes the
 * backup file, offers the key to the store and returns a header whose check text later tells the
 * right key from a wrong one. resolve() takes that header and searches the store and the backup
 * folder, in an order set by the store's prefer_backup(); a table runs through the combinations of
 * what the two places can hold. The last tests move the header into and out of the manifest.
 */
#include "engine/crypto/namekey.h"

#include <gtest/gtest.h>

#include "engine/crypto/tests/namekey_support.h"
#include "engine/crypto/tests/sample_manifest.h"

namespace kestrin::namekey {
namespace {

using error::Error;
using testing::MemoryKeyStore;
using testing::TempDir;

constexpr std::string_view kVault = "0123abcd-0000-4000-8000-00000000beef";

// Worked out with an independent HMAC-SHA-256: pins the check text.
TEST(NameKeyCheck, KnownAnswer) {
  // The check text depends on both the key and the vault id. Manifests store it, so a change in
  // how it is derived would make right keys look wrong; comparing the code with itself would not
  // notice that.
  EXPECT_EQ(testing::name_key_of(7).check_hex(kVault), "1c5632273778610aee36289bfdd488a6");
  EXPECT_NE(testing::name_key_of(7).check_hex("0123abcd-0000-4000-8000-00000000beee"),
            testing::name_key_of(7).check_hex(kVault));
}

TEST(NameKeyGenerate, DrawsFreshKeys) {
  // The vault id is the same in both calls, so different texts can only come from different keys.
  EXPECT_NE(NameKey::generate().check_hex(kVault), NameKey::generate().check_hex(kVault));
}

// ------------------------------------------------------------------ create

TEST(NameKeyCreate, WritesTheBackupOffersTheStoreAndReturnsTheHeader) {
  TempDir vault, backup;
  MemoryKeyStore store;
  auto made = create(kVault, vault.path(), backup.path(), store);
  ASSERT_TRUE(made) << made.error().message();
  auto& [key, header] = *made;
  EXPECT_EQ(header.key_id, kVault);
  // Computes the text again from the returned key, so header and key are shown to belong together.
  EXPECT_EQ(header.check_value, key.check_hex(kVault));
  auto from_file = read_backup(backup.path(), kVault);
  ASSERT_TRUE(from_file && *from_file);
  EXPECT_TRUE(base::constant_time_equal((*from_file)->bytes(), key.bytes()));
  // The store files the key under the vault id, the same name that resolve() looks it up by.
  ASSERT_EQ(store.items.count(std::string(kVault)), 1u);
  EXPECT_TRUE(store.items.at(std::string(kVault)).equals(key.bytes()));
}

TEST(NameKeyCreate, AFailingStoreDoesNotStopCreation) {
  TempDir vault, backup;
  MemoryKeyStore store;
  store.failing = true;
  auto made = create(kVault, vault.path(), backup.path(), store);
  ASSERT_TRUE(made) << made.error().message();
  // MemoryKeyStore notes a put before it fails, so one entry means the key was offered exactly
  // once and the error did not undo the creation.
  EXPECT_EQ(store.puts.size(), 1u);
}

// A backup kept inside the vault would be lost along with it, so create() has to compare where
// paths really lead, not how they are spelled.
TEST(NameKeyCreate, RefusesABackupFolderThatIsMissingOrInsideTheVault) {
  TempDir tmp;
  fs::path vault = tmp / "vault";
  fs::create_directories(vault / "sub" / "deeper");
  fs::create_directories(tmp / "vault-sibling");
  // A link outside the vault whose target lies inside it; only resolving the link shows that.
  fs::create_symlink(vault / "sub", tmp / "link-into-vault");

  struct Case {
    const char* name;
    fs::path backup;
    bool refused;
  };
  // "sub/.." leads back to the vault itself, and the trailing slash names the same folder again.
  // "vault-sibling" is the opposite trap: as text it starts with the vault's path, but it is a
  // separate folder and must be accepted.
  for (const Case& tc : {Case{"the_vault_itself", vault, true},
                         Case{"the_vault_with_trailing_slash", vault / "", true},
                         Case{"below_the_vault", vault / "sub" / "deeper", true},
                         Case{"dot_dot_back_into_the_vault", vault / "sub" / "..", true},
                         Case{"symlink_into_the_vault", tmp / "link-into-vault", true},
                         Case{"missing_folder", tmp / "nope", true},
                         Case{"sibling_with_common_prefix", tmp / "vault-sibling", false}}) {
    SCOPED_TRACE(tc.name);
    // A new store for each case, so that an offer made in one cannot hide or fake one in another.
    MemoryKeyStore store;
    auto made = create(kVault, vault, tc.backup, store);
    if (tc.refused) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().kind(), Error::KeyBackupFailed);
      EXPECT_TRUE(store.puts.empty()) << "nothing is offered before the backup is written";
    } else {
      EXPECT_TRUE(made) << made.error().message();
    }
  }
  // No key file was written anywhere inside the vault.
  for (auto& e : fs::recursive_directory_iterator(vault)) {
    EXPECT_NE(e.path().extension(), ".key") << e.path();
  }
}

// ------------------------------------------------------------------ resolve

enum class StoreState { Empty, Right, Wrong, Failing };
// NotGiven passes no folder to resolve() at all; NoFile passes a folder that is empty. The order
// of the names here and in StoreState must match the text tables in describe().
enum class BackupState { NotGiven, NoFile, Right, Wrong, Damaged };

// One row of the table: what the store and the backup folder hold, which is asked first, and how
// the search must end.
struct ResolveCase {
  bool prefer_backup;
  StoreState store;
  BackupState backup;
  testing::Outcome outcome;
  bool writes_store;  // the right key is offered back to the store
};

// Also supplies the test names, which GoogleTest requires to be unique and made of letters, digits
// and underscores. An empty store with the right backup, store asked first, gives
// "store_first_store_empty_backup_right".
std::string describe(const ResolveCase& c) {
  static const char* stores[] = {"empty", "right", "wrong", "failing"};
  static const char* backups[] = {"not_given", "no_file", "right", "wrong", "damaged"};
  return std::string(c.prefer_backup ? "prefer_backup" : "store_first") + "_store_" +
         stores[static_cast<int>(c.store)] + "_backup_" + backups[static_cast<int>(c.backup)];
}

// GoogleTest finds this by argument-dependent lookup and prints the description in place of the
// raw bytes of the struct.
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << describe(c); }

class ResolveMatrix : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveMatrix, FindsTheKeyOrSaysWhy) {
  const ResolveCase& tc = GetParam();
  const NameKey right = testing::name_key_of(1);
  const NameKey wrong = testing::name_key_of(2);
  // The header is made from the right key, so key 2 is well formed but fails the check.
  const NameHeader header{std::string(kVault), right.check_hex(kVault)};

  MemoryKeyStore store(tc.prefer_backup);
  // Fills the map directly instead of calling put(), so that puts records only what resolve()
  // itself offers.
  if (tc.store == StoreState::Right)
    store.items.emplace(std::string(kVault), crypto::Key(right.bytes()));
  if (tc.store == StoreState::Wrong)
    store.items.emplace(std::string(kVault), crypto::Key(wrong.bytes()));
  store.failing = tc.store == StoreState::Failing;

  TempDir backup;
  switch (tc.backup) {
    case BackupState::NotGiven:
    case BackupState::NoFile:
      break;
    case BackupState::Right:
      ASSERT_TRUE(write_backup(backup.path(), kVault, right));
      break;
    case BackupState::Wrong:
      ASSERT_TRUE(write_backup(backup.path(), kVault, wrong));
      break;
    case BackupState::Damaged: {
      ASSERT_TRUE(write_backup(backup.path(), kVault, right));
      // One byte short of the 105 of a first form, so the file is there but cannot be read as a
      // backup.
      fs::resize_file(backup_path(backup.path(), kVault), 104);
      break;
    }
  }
  std::optional<fs::path> folder;
  if (tc.backup != BackupState::NotGiven) folder = backup.path();

  auto got = resolve(kVault, header, folder, store);
  ASSERT_TRUE(testing::outcome_is(got, tc.outcome));
  if (got) {
    EXPECT_TRUE(base::constant_time_equal(got->bytes(), right.bytes()));
  }
  // A failing store still records the attempt. With the store asked first, failing, and the right
  // key in the file, an offer is therefore expected although nothing is kept.
  EXPECT_EQ(!store.puts.empty(), tc.writes_store);
  // A wrong key in the store must have been replaced by the right one, not merely left in place; a
  // failing store holds nothing to compare.
  if (tc.writes_store && !store.failing) {
    EXPECT_TRUE(store.items.at(std::string(kVault)).equals(right.bytes()));
  }
}

using S = StoreState;
using B = BackupState;
using O = testing::Outcome;
// All 2 * 4 * 5 = 40 combinations. The right key in either place wins, whatever the other holds.
// The two orders differ when no key is found and the file is damaged: with the file first, the
// answer is Mismatch if the store held a wrong key and NotFound otherwise; with the store first,
// it is Damaged, even if the store held a wrong key.
INSTANTIATE_TEST_SUITE_P(NameKey, ResolveMatrix,
                         ::testing::Values(
                             // The key backup file is tried first; the store is never written.
                             ResolveCase{true, S::Empty, B::NotGiven, O::NotFound, false},
                             ResolveCase{true, S::Empty, B::NoFile, O::NotFound, false},
                             ResolveCase{true, S::Empty, B::Right, O::Key, false},
                             ResolveCase{true, S::Empty, B::Wrong, O::Mismatch, false},
                             ResolveCase{true, S::Empty, B::Damaged, O::NotFound, false},
                             ResolveCase{true, S::Right, B::NotGiven, O::Key, false},
                             ResolveCase{true, S::Right, B::NoFile, O::Key, false},
                             ResolveCase{true, S::Right, B::Right, O::Key, false},
                             ResolveCase{true, S::Right, B::Wrong, O::Key, false},
                             ResolveCase{true, S::Right, B::Damaged, O::Key, false},
                             ResolveCase{true, S::Wrong, B::NotGiven, O::Mismatch, false},
                             ResolveCase{true, S::Wrong, B::NoFile, O::Mismatch, false},
                             ResolveCase{true, S::Wrong, B::Right, O::Key, false},
                             ResolveCase{true, S::Wrong, B::Wrong, O::Mismatch, false},
                             ResolveCase{true, S::Wrong, B::Damaged, O::Mismatch, false},
                             ResolveCase{true, S::Failing, B::NotGiven, O::NotFound, false},
                             ResolveCase{true, S::Failing, B::NoFile, O::NotFound, false},
                             ResolveCase{true, S::Failing, B::Right, O::Key, false},
                             ResolveCase{true, S::Failing, B::Wrong, O::Mismatch, false},
                             ResolveCase{true, S::Failing, B::Damaged, O::NotFound, false},
                             // The store is asked first; a key found only in the file is put back.
                             ResolveCase{false, S::Empty, B::NotGiven, O::NotFound, false},
                             ResolveCase{false, S::Empty, B::NoFile, O::NotFound, false},
                             ResolveCase{false, S::Empty, B::Right, O::Key, true},
                             ResolveCase{false, S::Empty, B::Wrong, O::Mismatch, false},
                             ResolveCase{false, S::Empty, B::Damaged, O::Damaged, false},
                             ResolveCase{false, S::Right, B::NotGiven, O::Key, false},
                             ResolveCase{false, S::Right, B::NoFile, O::Key, false},
                             ResolveCase{false, S::Right, B::Right, O::Key, false},
                             ResolveCase{false, S::Right, B::Wrong, O::Key, false},
                             ResolveCase{false, S::Right, B::Damaged, O::Key, false},
                             ResolveCase{false, S::Wrong, B::NotGiven, O::Mismatch, false},
                             ResolveCase{false, S::Wrong, B::NoFile, O::Mismatch, false},
                             ResolveCase{false, S::Wrong, B::Right, O::Key, true},
                             ResolveCase{false, S::Wrong, B::Wrong, O::Mismatch, false},
                             ResolveCase{false, S::Wrong, B::Damaged, O::Damaged, false},
                             ResolveCase{false, S::Failing, B::NotGiven, O::NotFound, false},
                             ResolveCase{false, S::Failing, B::NoFile, O::NotFound, false},
                             ResolveCase{false, S::Failing, B::Right, O::Key, true},
                             ResolveCase{false, S::Failing, B::Wrong, O::Mismatch, false},
                             ResolveCase{false, S::Failing, B::Damaged, O::Damaged, false}),
                         [](const auto& info) { return describe(info.param); });

// put() reports success although it keeps nothing, and get() succeeds with an empty optional.
// Callers can thus treat it like any other store that lacks the key.
TEST(NoOsStore, FindsNothingAndKeepsNothing) {
  NoOsStore store;
  EXPECT_FALSE(store.prefer_backup());
  ASSERT_TRUE(store.put(kVault, testing::name_key_of(1).bytes()));
  auto got = store.get(kVault);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

}  // namespace
}  // namespace kestrin::namekey

namespace kestrin::namekey {
namespace {

// ------------------------------------------------------------- the header

TEST(NameHeaderManifest, ReadsOnlyAWellFormedMember) {
  struct Case {
    const char* name;
    // Left empty when the manifest is to have no name_protection member at all, which differs from
    // a member with the wrong type.
    std::optional<json::Value> member;
    bool found;
  };
  // Takes a list of pairs, not a map, so the members keep the order given; the last case puts
  // check_value before key_id.
  auto object = [](std::vector<std::pair<std::string, json::Value>> members) {
    json::Object o;
    for (auto& [k, v] : members) o.push_back(json::Member{k, v});
    return json::Value(std::move(o));
  };
  for (const Case& tc : {
           // Both members must be present, and a key_id that is a number is refused. Their order
           // does not matter and further members are ignored.
           Case{"missing", std::nullopt, false},
           Case{"not_an_object", json::Value("x"), false},
           Case{"key_id_a_number",
                object({{"key_id", json::Value(5)}, {"check_value", json::Value("c")}}), false},
           Case{"check_value_missing", object({{"key_id", json::Value("k")}}), false},
           Case{"well_formed",
                object({{"key_id", json::Value("k")}, {"check_value", json::Value("c")}}), true},
           Case{"with_more_members",
                object({{"note", json::Value(1)},
                        {"check_value", json::Value("c")},
                        {"key_id", json::Value("k")}}),
                true},
       }) {
    SCOPED_TRACE(tc.name);
    auto m = testing::sample_manifest(kVault);
    if (tc.member) m.extra.push_back(json::Member{"name_protection", *tc.member});
    auto h = NameHeader::from_manifest(m);
    EXPECT_EQ(h.has_value(), tc.found);
    if (h) {
      // The extra parentheses are needed because the preprocessor would otherwise split the
      // macro's arguments at the comma inside the braces.
      EXPECT_EQ(*h, (NameHeader{"k", "c"}));
    }
  }
}

// The header lives among the manifest's extra members. Storing it a second time must neither add a
// duplicate nor move it behind members that were added since.
TEST(NameHeaderManifest, StoreReplacesInPlaceOrAppendsAndReadsBack) {
  auto m = testing::sample_manifest(kVault);
  m.extra.push_back(json::Member{"blocks", json::Value(json::Object{})});
  // 32 characters, as long as a real check text; the letters a and b only tell the two headers
  // apart.
  const NameHeader first{std::string(kVault), std::string(32, 'a')};
  first.store_in(m);
  m.extra.push_back(json::Member{"exclude_extra", json::Value(json::Array{})});
  const NameHeader second{std::string(kVault), std::string(32, 'b')};
  second.store_in(m);
  // The order is blocks, name_protection, exclude_extra. An append on the second store would give
  // four members, and removing the old one before appending would leave the header at index 2.
  ASSERT_EQ(m.extra.size(), 3u);
  EXPECT_EQ(m.extra[1].key, "name_protection") << "replaced where it stood";

  // Goes through the written text, so the second header must survive both formatting and parsing.
  auto back = manifest::read(manifest::write(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(NameHeader::from_manifest(*back), second);
  // Pins the text itself: the member opens an object on its own lines, with key_id first and
  // indented by four spaces.
  EXPECT_NE(manifest::write(m).find("\"name_protection\": {\n    \"key_id\": "), std::string::npos);
}

}  // namespace
}  // namespace kestrin::namekey
