// The content cipher's key handling: creation, the crypto section, and
// finding the key again from the backup file, the device wrap or a password.
#include <gtest/gtest.h>

#include <functional>

#include "engine/crypto/crypto.h"
#include "engine/crypto/namekey.h"
#include "engine/crypto/tests/namekey_support.h"
#include "engine/crypto/tests/sample_manifest.h"

namespace kestrin::crypto {
namespace {

using base::Bytes;
using error::Error;
using manifest::CryptoHeader;
using namekey::testing::MemoryKeyStore;
using namekey::testing::TempDir;

constexpr std::string_view kVault = "0123abcd-0000-4000-8000-00000000beef";
// The vault id followed by ":content-device/1". It is both the store account of the device key and
// the key_id of the crypto section, so it has to change together with kVault.
constexpr std::string_view kAccount = "0123abcd-0000-4000-8000-00000000beef:content-device/1";

// Returns null when the section has no such parameter. The pointer goes into h.params, so it holds
// only while that vector is left unchanged.
const json::Value* param(const CryptoHeader& h, std::string_view key) {
  for (const auto& m : h.params) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// A vault created with content encryption: its backup folder, its store and
// its crypto section.
struct Created {
  TempDir backup;
  MemoryKeyStore store;
  std::optional<ContentCipher> cipher;
  CryptoHeader header;

  // The backup file must hold the name key before create_content runs, because the content key is
  // added to that file. A constructor cannot use gtest's ASSERT macros, so a failed creation
  // leaves cipher empty and a test that dereferences it has to check it first.
  Created() {
    EXPECT_TRUE(namekey::write_backup(backup.path(), kVault,
                                      namekey::NameKey(namekey::testing::key_of(1).span())));
    auto made = namekey::create_content(kVault, backup.path(), store);
    EXPECT_TRUE(made) << made.error().message();
    if (made) {
      cipher.emplace(std::move(made->first));
      header = std::move(made->second);
    }
  }
};

TEST(ContentCipherCreate, DeviceFormOfTheSection) {
  Created v;
  ASSERT_TRUE(v.cipher);
  EXPECT_EQ(v.header.kdf, "device/1");
  // In the device form "check" is the only parameter; the Argon2id numbers belong to the password
  // form.
  ASSERT_EQ(v.header.params.size(), 1u);
  ASSERT_NE(param(v.header, "check"), nullptr);
  EXPECT_EQ(*param(v.header, "check")->as_string(), v.cipher->check());
  EXPECT_EQ(v.cipher->check().size(), 32u);
  EXPECT_EQ(v.header.salt, "");
  EXPECT_EQ(v.header.cipher, "xchacha20poly1305/1");
  EXPECT_EQ(v.header.key_id, kAccount);
  // In this form the field only points to the store account. The content key itself, encrypted
  // under the device key, is in device_wrap.
  EXPECT_EQ(v.header.wrapped_dek, std::string("device:") + std::string(kAccount));
  // 144 hex digits are 72 bytes: room for a 24-byte nonce, the 32-byte key and a 16-byte tag.
  EXPECT_EQ(v.header.device_wrap.size(), 144u);
  EXPECT_TRUE(base::is_lower_hex(v.header.device_wrap));

  // The content key went into the backup file, the device key into the store.
  auto held = namekey::content_backup(v.backup.path(), kVault);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->equals(v.cipher->key()));
  ASSERT_EQ(v.store.items.count(std::string(kAccount)), 1u);
  auto wrapped = unhex(v.header.device_wrap);
  ASSERT_TRUE(wrapped);
  // Unwrapping by hand with the stored device key shows that the device wrap leads to the content
  // key without help from the backup file. The associated data must be the one for this vault id.
  auto unwrapped =
      unwrap(v.store.items.at(std::string(kAccount)).span(), *wrapped, device_aad(kVault));
  ASSERT_TRUE(unwrapped);
  EXPECT_TRUE(unwrapped->equals(v.cipher->key()));

  // The section survives the manifest's writer and reader unchanged.
  auto m = namekey::testing::sample_manifest(kVault);
  m.crypto = v.header;
  auto back = manifest::read(manifest::write(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->crypto, v.header);
}

// The two key holders are not equal: without a backup file that holds the name key the creation
// fails, while a store that refuses the device key does not stop it.
TEST(ContentCipherCreate, NeedsTheNameKeyInTheBackupFileAndToleratesAFailingStore) {
  TempDir empty;
  MemoryKeyStore store;
  auto made = namekey::create_content(kVault, empty.path(), store);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), Error::KeyBackupFailed);

  TempDir backup;
  ASSERT_TRUE(namekey::write_backup(backup.path(), kVault,
                                    namekey::NameKey(namekey::testing::key_of(1).span())));
  store.failing = true;
  made = namekey::create_content(kVault, backup.path(), store);
  ASSERT_TRUE(made) << made.error().message();
  // The store still fails here, so the key can only come from the backup file that create_content
  // has just extended.
  auto resolved = namekey::resolve_content(kVault, made->second, backup.path(), store);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->key().size() == 32 &&
              base::constant_time_equal(resolved->key(), made->first.key()));
}

// Wrong is a well-formed device key that does not open the wrap. Failing means that the store
// reports errors, whereas Empty answers that it has no key.
enum class StoreState { Empty, Right, Wrong, Failing };
// NameKeyOnly is the first form of the file and Right the second. Wrong is an intact second form
// with a different content key, so only the check value can expose it.
enum class BackupState { NotGiven, NoFile, NameKeyOnly, Right, Wrong, Damaged };

// One row of the matrix: the search order, the state of both key holders, the expected outcome,
// and whether the store must have been asked at least once.
struct ResolveCase {
  bool prefer_backup;
  StoreState store;
  BackupState backup;
  namekey::testing::Outcome outcome;
  bool asks_store;
};

// Builds the test name, such as "prefer_backup_store_empty_backup_not_given". The enum values
// index the arrays, so a new enumerator needs its word at the same position. gtest accepts only
// letters, digits and underscores in these names and needs each to be unique.
std::string describe(const ResolveCase& c) {
  static const char* stores[] = {"empty", "right", "wrong", "failing"};
  static const char* backups[] = {"not_given", "no_file", "name_key_only",
                                  "right",     "wrong",   "damaged"};
  return std::string(c.prefer_backup ? "prefer_backup" : "store_first") + "_store_" +
         stores[static_cast<int>(c.store)] + "_backup_" + backups[static_cast<int>(c.backup)];
}
// gtest finds this overload through the namespace of ResolveCase and prints the readable name in
// failure messages instead of the raw bytes.
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << describe(c); }

class ContentResolveMatrix : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ContentResolveMatrix, FindsTheKeyOrSaysWhy) {
  const ResolveCase& tc = GetParam();
  Created v;
  ASSERT_TRUE(v.cipher);

  // The store under test is separate from v.store, which serves only as the source of the right
  // device key. Its record of gets and puts therefore starts without the traffic of the creation.
  MemoryKeyStore store(tc.prefer_backup);
  if (tc.store == StoreState::Right)
    store.items.emplace(std::string(kAccount), v.store.items.at(std::string(kAccount)));
  if (tc.store == StoreState::Wrong)
    store.items.emplace(std::string(kAccount), namekey::testing::key_of(9));
  store.failing = tc.store == StoreState::Failing;

  TempDir backup;
  const namekey::NameKey name_key(namekey::testing::key_of(1).span());
  switch (tc.backup) {
    case BackupState::NotGiven:
    // Both cases leave the folder empty. They part further down, where NotGiven passes no folder
    // at all and NoFile passes this one.
    case BackupState::NoFile:
      break;
    case BackupState::NameKeyOnly:
      ASSERT_TRUE(namekey::write_backup(backup.path(), kVault, name_key));
      break;
    case BackupState::Right:
      ASSERT_TRUE(namekey::write_backup(backup.path(), kVault, name_key));
      ASSERT_TRUE(namekey::add_content_backup(backup.path(), kVault, v.cipher->key()));
      break;
    case BackupState::Wrong:
      ASSERT_TRUE(namekey::write_backup(backup.path(), kVault, name_key));
      ASSERT_TRUE(
          namekey::add_content_backup(backup.path(), kVault, namekey::testing::key_of(8).span()));
      break;
    case BackupState::Damaged:
      ASSERT_TRUE(namekey::write_backup(backup.path(), kVault, name_key));
      ASSERT_TRUE(namekey::add_content_backup(backup.path(), kVault, v.cipher->key()));
      // The second form has 137 bytes. Cutting one off leaves a length that fits neither form, so
      // the file must be reported as damaged and not as missing.
      fs::resize_file(namekey::backup_path(backup.path(), kVault), 136);
      break;
  }
  std::optional<fs::path> folder;
  if (tc.backup != BackupState::NotGiven) folder = backup.path();

  auto got = namekey::resolve_content(kVault, v.header, folder, store);
  ASSERT_TRUE(namekey::testing::outcome_is(got, tc.outcome));
  if (got) {
    EXPECT_TRUE(base::constant_time_equal(got->key(), v.cipher->key()));
    EXPECT_EQ(got->vault_id(), kVault);
  }
  // The recorded gets show the search order, which the outcome alone cannot: a right backup gives
  // the key in either order, but only the backup-first order finds it without asking the store.
  EXPECT_EQ(!store.gets.empty(), tc.asks_store);
  EXPECT_TRUE(store.puts.empty()) << "resolving never writes the store";
}

using S = StoreState;
using B = BackupState;
using O = namekey::testing::Outcome;
// The rows cover all 48 combinations of 2 orders, 4 store states and 6 backup states. The order
// does not change an outcome; it changes only asks_store, in the four rows with a right backup. A
// right device key wins over every backup state, and an empty, wrong or failing store counts the
// same. When no key is found, the backup decides the error: NotFound without a file, Mismatch for
// a file lacking the right content key, Damaged for a cut one.
INSTANTIATE_TEST_SUITE_P(ContentCipher, ContentResolveMatrix,
                         ::testing::Values(
                             // Backup first: a good backup answers without asking the store; the
                             // device key comes next; the backup's own error last.
                             ResolveCase{true, S::Empty, B::NotGiven, O::NotFound, true},
                             ResolveCase{true, S::Empty, B::NoFile, O::NotFound, true},
                             ResolveCase{true, S::Empty, B::NameKeyOnly, O::Mismatch, true},
                             ResolveCase{true, S::Empty, B::Right, O::Key, false},
                             ResolveCase{true, S::Empty, B::Wrong, O::Mismatch, true},
                             ResolveCase{true, S::Empty, B::Damaged, O::Damaged, true},
                             ResolveCase{true, S::Right, B::NotGiven, O::Key, true},
                             ResolveCase{true, S::Right, B::NoFile, O::Key, true},
                             ResolveCase{true, S::Right, B::NameKeyOnly, O::Key, true},
                             ResolveCase{true, S::Right, B::Right, O::Key, false},
                             ResolveCase{true, S::Right, B::Wrong, O::Key, true},
                             ResolveCase{true, S::Right, B::Damaged, O::Key, true},
                             ResolveCase{true, S::Wrong, B::NotGiven, O::NotFound, true},
                             ResolveCase{true, S::Wrong, B::NoFile, O::NotFound, true},
                             ResolveCase{true, S::Wrong, B::NameKeyOnly, O::Mismatch, true},
                             ResolveCase{true, S::Wrong, B::Right, O::Key, false},
                             ResolveCase{true, S::Wrong, B::Wrong, O::Mismatch, true},
                             ResolveCase{true, S::Wrong, B::Damaged, O::Damaged, true},
                             ResolveCase{true, S::Failing, B::NotGiven, O::NotFound, true},
                             ResolveCase{true, S::Failing, B::NoFile, O::NotFound, true},
                             ResolveCase{true, S::Failing, B::NameKeyOnly, O::Mismatch, true},
                             ResolveCase{true, S::Failing, B::Right, O::Key, false},
                             ResolveCase{true, S::Failing, B::Wrong, O::Mismatch, true},
                             ResolveCase{true, S::Failing, B::Damaged, O::Damaged, true},
                             // Store first: the device key, then the backup file.
                             ResolveCase{false, S::Empty, B::NotGiven, O::NotFound, true},
                             ResolveCase{false, S::Empty, B::NoFile, O::NotFound, true},
                             ResolveCase{false, S::Empty, B::NameKeyOnly, O::Mismatch, true},
                             ResolveCase{false, S::Empty, B::Right, O::Key, true},
                             ResolveCase{false, S::Empty, B::Wrong, O::Mismatch, true},
                             ResolveCase{false, S::Empty, B::Damaged, O::Damaged, true},
                             ResolveCase{false, S::Right, B::NotGiven, O::Key, true},
                             ResolveCase{false, S::Right, B::NoFile, O::Key, true},
                             ResolveCase{false, S::Right, B::NameKeyOnly, O::Key, true},
                             ResolveCase{false, S::Right, B::Right, O::Key, true},
                             ResolveCase{false, S::Right, B::Wrong, O::Key, true},
                             ResolveCase{false, S::Right, B::Damaged, O::Key, true},
                             ResolveCase{false, S::Wrong, B::NotGiven, O::NotFound, true},
                             ResolveCase{false, S::Wrong, B::NoFile, O::NotFound, true},
                             ResolveCase{false, S::Wrong, B::NameKeyOnly, O::Mismatch, true},
                             ResolveCase{false, S::Wrong, B::Right, O::Key, true},
                             ResolveCase{false, S::Wrong, B::Wrong, O::Mismatch, true},
                             ResolveCase{false, S::Wrong, B::Damaged, O::Damaged, true},
                             ResolveCase{false, S::Failing, B::NotGiven, O::NotFound, true},
                             ResolveCase{false, S::Failing, B::NoFile, O::NotFound, true},
                             ResolveCase{false, S::Failing, B::NameKeyOnly, O::Mismatch, true},
                             ResolveCase{false, S::Failing, B::Right, O::Key, true},
                             ResolveCase{false, S::Failing, B::Wrong, O::Mismatch, true},
                             ResolveCase{false, S::Failing, B::Damaged, O::Damaged, true}),
                         [](const auto& info) { return describe(info.param); });

// The folder passed in holds the right content key, so a refusal cannot come from a missing key.
// The empty record of gets shows that the store was not asked first.
TEST(ContentCipherResolve, BadSectionsAreRefusedBeforeAnyKeyIsLookedFor) {
  Created v;
  struct Case {
    const char* name;
    std::string vault_id;
    std::function<void(CryptoHeader&)> change;
  };
  // Each case spoils one thing. The first leaves the section alone and passes the vault id with
  // upper-case letters; the second changes only the last digit of the id inside key_id, from
  // "beef" to "beee".
  std::vector<Case> cases = {
      {"upper_case_vault_id", "0123ABCD-0000-4000-8000-00000000beef", [](CryptoHeader&) {}},
      {"key_id_of_another_vault", std::string(kVault),
       [](CryptoHeader& h) { h.key_id = "0123abcd-0000-4000-8000-00000000beee:content-device/1"; }},
      {"key_id_without_suffix", std::string(kVault),
       [](CryptoHeader& h) { h.key_id = std::string(kVault); }},
      {"other_cipher", std::string(kVault), [](CryptoHeader& h) { h.cipher = "aes256gcm/1"; }},
      {"unknown_kdf", std::string(kVault), [](CryptoHeader& h) { h.kdf = "scrypt/1"; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CryptoHeader h = v.header;
    tc.change(h);
    MemoryKeyStore store;
    auto got = namekey::resolve_content(tc.vault_id, h, v.backup.path(), store);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Error::KeyMismatch);
    EXPECT_TRUE(store.gets.empty());
  }
}

TEST(ContentCipherResolve, DeviceWrapDefectsFallBackToTheBackup) {
  Created v;
  // The wraps fail in different ways: "abc" has an odd number of digits, 514 digits make 257
  // bytes, 144 times 'z' has the right length but is not hex, and 142 digits make 71 bytes, one
  // too few.
  for (std::string wrap : {std::string("abc"), std::string(514, 'a'), std::string(144, 'z'),
                           std::string(142, 'a'), std::string("")}) {
    SCOPED_TRACE(wrap.size());
    CryptoHeader h = v.header;
    h.device_wrap = wrap;
    // The store holds the right device key, so only the wrap is at fault. A defect there counts as
    // no key found, not as a mismatch, and leaves the way to the backup file open.
    auto from_store_only = namekey::resolve_content(kVault, h, std::nullopt, v.store);
    ASSERT_FALSE(from_store_only);
    EXPECT_EQ(from_store_only.error().kind(), Error::KeyNotFound);
    auto with_backup = namekey::resolve_content(kVault, h, v.backup.path(), v.store);
    EXPECT_TRUE(with_backup);
  }
}

TEST(ContentCipherChecked, AcceptsOnlyTheSectionsCheckValue) {
  Created v;
  EXPECT_TRUE(ContentCipher::checked(kVault, v.cipher->key(), v.header));
  auto other = ContentCipher::checked(kVault, namekey::testing::key_of(3).span(), v.header);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), Error::KeyMismatch);
  // The key is right in this case and the next. A section whose check value is absent or not a
  // string must still be refused, since nothing then confirms the key.
  CryptoHeader no_check = v.header;
  no_check.params.clear();
  EXPECT_FALSE(ContentCipher::checked(kVault, v.cipher->key(), no_check));
  CryptoHeader numeric = v.header;
  // Index 0 is "check", because the device form has no other parameter.
  numeric.params[0].value = json::Value(5);
  EXPECT_FALSE(ContentCipher::checked(kVault, v.cipher->key(), numeric));
}

// ----------------------------------------------------------------- password

constexpr std::string_view kPassword = "tr0ub4dor&3";

// The password form of the section, as a writer of that form lays it out.
CryptoHeader password_header(const Key& content, std::uint32_t m = 65536, std::uint32_t t = 1,
                             std::uint32_t p = 4) {
  CryptoHeader h;
  h.kdf = "argon2id/1";
  Bytes salt(16);
  // The salt is the bytes 0x10 to 0x1f, which makes the section repeatable and gives 32 hex
  // digits.
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(0x10 + i);
  h.salt = base::to_hex(salt);
  // The order m, t, p, check is part of the format: the parameters enter the associated data in
  // the order they are stored.
  h.params.push_back(json::Member{"m", json::Value(m)});
  h.params.push_back(json::Member{"t", json::Value(t)});
  h.params.push_back(json::Member{"p", json::Value(p)});
  h.params.push_back(json::Member{
      "check", json::Value(ContentCipher(std::string(kVault), content.span()).check())});
  h.cipher = "xchacha20poly1305/1";
  h.key_id = std::string(kAccount);
  // The key must be derived with the same salt and numbers as the section states, since unlocking
  // reads them from there.
  auto pkey = password_key(base::as_bytes(kPassword), salt, m, t, p);
  EXPECT_TRUE(pkey);
  // This step has to come last. password_aad covers the kdf, salt, parameters, cipher and key_id,
  // so changing one of them after the wrap would make it impossible to open. wrapped_dek is not
  // covered and can be set from the result.
  if (pkey)
    h.wrapped_dek = base::to_hex(wrap(pkey->span(), content.span(), password_aad(kVault, h)));
  return h;
}

// Spells out the exact bytes, because any change to them, even a space in the JSON, would lock
// existing password sections. The parts follow each other without separators, and the parameters
// keep their stored order.
TEST(PasswordAad, IsTheWrapContextVaultKindAndCompactSection) {
  CryptoHeader h;
  h.kdf = "argon2id/1";
  h.salt = "00ff";
  h.params.push_back(json::Member{"m", json::Value(65536)});
  h.params.push_back(json::Member{"t", json::Value(1)});
  h.params.push_back(json::Member{"p", json::Value(4)});
  h.params.push_back(json::Member{"check", json::Value("ab")});
  h.cipher = "xchacha20poly1305/1";
  h.key_id = std::string(kAccount);
  // These two fields must not show up in the result. The wrap cannot cover itself, and leaving out
  // the device wrap allows one to be added without redoing the password wrap.
  h.wrapped_dek = "not part of it";
  h.device_wrap = "nor this";
  EXPECT_EQ(
      base::as_text(password_aad(kVault, h)),
      std::string("kestrin-wrp/1") + std::string(kVault) + "password" +
          R"(["argon2id/1","00ff",{"m":65536,"t":1,"p":4,"check":"ab"},"xchacha20poly1305/1",")" +
          std::string(kAccount) + R"("])");
}

// A wrong password and a malformed section must give the same kind of error, so callers cannot
// tell them apart by it.
TEST(ContentCipherPassword, UnlocksWithTheRightPasswordOnly) {
  const Key content = namekey::testing::key_of(0x42);
  const CryptoHeader h = password_header(content);
  auto ok = ContentCipher::unlock_password(kVault, h, base::as_bytes(kPassword));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(content.equals(ok->key()));

  struct Case {
    const char* name;
    std::function<void(CryptoHeader&)> change;
    std::string_view password;
  };
  // The indexes follow password_header: 0 is m, 1 is t, 2 is p, 3 is check. 1 << 32 is one more
  // than 32 bits can hold and would become 0 if cut down; 65535 is one below the value the section
  // was made with. Thirty salt digits are 15 bytes, and 142 wrapped digits are 71. Reordering the
  // parameters or replacing the check also changes the associated data, so the wrap itself no
  // longer opens.
  std::vector<Case> cases = {
      {"wrong_password", [](CryptoHeader&) {}, "tr0ub4dor&4"},
      {"device_kdf", [](CryptoHeader& h) { h.kdf = "device/1"; }, kPassword},
      {"params_reordered", [](CryptoHeader& h) { std::swap(h.params[0], h.params[1]); }, kPassword},
      {"m_as_text", [](CryptoHeader& h) { h.params[0].value = json::Value("65536"); }, kPassword},
      {"m_negative", [](CryptoHeader& h) { h.params[0].value = json::Value(-1); }, kPassword},
      {"m_over_32_bits",
       [](CryptoHeader& h) { h.params[0].value = json::Value(std::uint64_t{1} << 32); }, kPassword},
      {"m_below_range", [](CryptoHeader& h) { h.params[0].value = json::Value(65535); }, kPassword},
      {"p_missing", [](CryptoHeader& h) { h.params.erase(h.params.begin() + 2); }, kPassword},
      {"salt_odd", [](CryptoHeader& h) { h.salt.pop_back(); }, kPassword},
      {"salt_15_bytes", [](CryptoHeader& h) { h.salt.resize(30); }, kPassword},
      {"salt_bad_digit", [](CryptoHeader& h) { h.salt[0] = 'g'; }, kPassword},
      {"wrapped_cut", [](CryptoHeader& h) { h.wrapped_dek.resize(142); }, kPassword},
      {"wrapped_flipped",
       [](CryptoHeader& h) { h.wrapped_dek[60] = h.wrapped_dek[60] == '0' ? '1' : '0'; },
       kPassword},
      {"check_of_another_key",
       [](CryptoHeader& h) { h.params[3].value = json::Value(std::string(32, '0')); }, kPassword},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CryptoHeader changed = h;
    tc.change(changed);
    auto r = ContentCipher::unlock_password(kVault, changed, base::as_bytes(tc.password));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::KeyMismatch);
  }
  // Upper-case hex in the section reads as well.
  CryptoHeader upper = h;
  // Only wrapped_dek is changed, as it lies outside the associated data. Upper-casing the salt
  // would alter the covered text, "1f" to "1F", and the wrap would not open.
  for (char& c : upper.wrapped_dek)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(ContentCipher::unlock_password(kVault, upper, base::as_bytes(kPassword)));
}

TEST(ContentCipherPassword, ADeviceWrapBesideItAlsoResolves) {
  // A password-form section may carry a device wrap, read when the store
  // holds the device key.
  const Key content = namekey::testing::key_of(0x42);
  CryptoHeader h = password_header(content);
  const Key device = namekey::testing::key_of(0x77);
  // The wrap's associated data depends on the vault id alone, so it can be added to the finished
  // section without disturbing the password wrap.
  h.device_wrap = base::to_hex(wrap(device.span(), content.span(), device_aad(kVault)));
  MemoryKeyStore store;
  store.items.emplace(std::string(kAccount), device);
  // With no backup folder and no password given, the device key in the store is the only way to
  // the content key, although the section's kdf is the password one.
  auto got = namekey::resolve_content(kVault, h, std::nullopt, store);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(content.equals(got->key()));
}

}  // namespace
}  // namespace kestrin::crypto
