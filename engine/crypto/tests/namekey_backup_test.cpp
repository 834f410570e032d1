/*
 * Pins the key backup file of a vault: its bytes, its permissions and the errors its readers give.
 * write_backup() makes the first form with the name key, and add_content_backup() turns that file
 * into the second form, so the calls must come in that order. read_backup() and content_backup()
 * then take the two keys out again. Tests work in temporary folders and compare raw bytes as well
 * as results, so a change of layout shows up even when writer and reader still agree with each
 * other.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "base/blake3.h"
#include "base/file.h"
#include "engine/crypto/namekey.h"
#include "engine/crypto/tests/namekey_support.h"

namespace kestrin::namekey {
namespace {

using base::Bytes;
using error::Error;
using testing::entries;
using testing::mode_of;
using testing::TempDir;
using testing::UmaskGuard;

constexpr std::string_view kVault = "0123abcd-0000-4000-8000-00000000beef";
// Differs from kVault in the last digit only, so a comparison that stopped short would take one
// vault's file for the other's.
constexpr std::string_view kOtherVault = "0123abcd-0000-4000-8000-00000000beee";

Bytes file_bytes(const fs::path& p) { return base::read_file(p).value(); }

// Puts arbitrary bytes where a backup file is expected, past the rule that write_backup() refuses
// an existing file. The ASSERT inside leaves only this helper, not the test that called it.
void put_file(const fs::path& p, const Bytes& b) {
  fs::remove(p);
  ASSERT_TRUE(base::replace_file(p, b, {.mode = 0600}));
}

// Follows one file through both forms. The first is 5 bytes of label, 36 of vault id, 32 of name
// key and 32 of checksum, 105 in all; the second puts the 32-byte content key before the checksum
// and comes to 137.
TEST(KeyBackup, BothFormsRoundTripPrivateFromTheStart) {
  UmaskGuard open_umask(0);  // nothing narrows the bits a file is created with
  TempDir dir;
  const NameKey key = testing::name_key_of(9);
  ASSERT_TRUE(write_backup(dir.path(), kVault, key));
  const fs::path file = backup_path(dir.path(), kVault);
  EXPECT_EQ(file.filename(), std::string(kVault) + ".key");
  Bytes first = file_bytes(file);
  ASSERT_EQ(first.size(), kBackupSize1);
  EXPECT_EQ(0, std::memcmp(first.data(), "KSNK1", 5));
  EXPECT_EQ(0, std::memcmp(first.data() + 5, kVault.data(), 36));
  // The checksum covers all that stands before it: 5 + 36 + 32 = 73 bytes, label and vault id
  // included.
  EXPECT_EQ(0, std::memcmp(base::blake3(base::ByteView(first).first(73)).bytes.data(),
                           first.data() + 73, 32));
  EXPECT_EQ(mode_of(file), 0600u);

  auto back = read_backup(dir.path(), kVault);
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE(base::constant_time_equal((*back)->bytes(), key.bytes()));
  // A first form is a sound file that holds no content key, so the answer is KeyMismatch, not the
  // Damaged or KeyNotFound that DamageTable expects for a broken or absent file.
  auto no_content = content_backup(dir.path(), kVault);
  ASSERT_FALSE(no_content);
  EXPECT_EQ(no_content.error().kind(), Error::KeyMismatch);

  const crypto::Key ck = testing::counting_key(40);
  ASSERT_TRUE(add_content_backup(dir.path(), kVault, ck.span()));
  Bytes second = file_bytes(file);
  ASSERT_EQ(second.size(), kBackupSize2);
  EXPECT_EQ(0, std::memcmp(second.data(), "KSNK2", 5));
  EXPECT_EQ(0, std::memcmp(second.data() + 5, first.data() + 5, 36 + 32))
      << "same vault id and name key";
  // Adding the content key rewrites the file, so the mode is checked again while the umask is
  // still 0.
  EXPECT_EQ(mode_of(file), 0600u);
  auto ck_back = content_backup(dir.path(), kVault);
  ASSERT_TRUE(ck_back);
  EXPECT_TRUE(ck_back->equals(ck.span()));
  back = read_backup(dir.path(), kVault);
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE(base::constant_time_equal((*back)->bytes(), key.bytes()));

  EXPECT_EQ(entries(dir.path()), 1u) << "no temporary is left behind";
}

// The temporary that receives key bytes is owner-only before its first byte
// is written, whatever the umask: never readable by others, even briefly.
TEST(KeyBackup, KeyTemporaryIsOwnerOnlyBeforeAnyByte) {
  TempDir dir;
  // Mask 0 removes no bits, so a loose creation mode would show. Mask 0277 takes away the owner's
  // write bit: 0600 at creation would become 0400, so the mode has to be set apart from the umask.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    UmaskGuard guard(mask);
    auto tmp = detail::create_key_temp(dir / "x.key", ".x.key.tmp-");
    ASSERT_TRUE(tmp);
    struct stat st {};
    // Asks the open descriptor, not the path, so size and mode belong to the very file that the
    // key bytes will go into.
    ASSERT_EQ(::fstat(tmp->fd(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // Each temporary went out of scope at the end of its round and must have taken its file along;
  // x.key itself was never made.
  EXPECT_EQ(entries(dir.path()), 0u);
}

// Each damaged variant must give the same error from both readers, so that neither hands out a key
// from a file the other refuses. Both sound forms are captured first and every case starts from a
// copy of one of them.
TEST(KeyBackup, DamageTable) {
  TempDir dir;
  ASSERT_TRUE(write_backup(dir.path(), kVault, testing::name_key_of(3)));
  const fs::path file = backup_path(dir.path(), kVault);
  const Bytes first = file_bytes(file);
  ASSERT_TRUE(add_content_backup(dir.path(), kVault, testing::counting_key(1).span()));
  const Bytes second = file_bytes(file);

  TempDir other;
  // Uses the same name key as the first vault, so this file is sound in itself and only the vault
  // id inside it can give it away.
  ASSERT_TRUE(write_backup(other.path(), kOtherVault, testing::name_key_of(3)));
  const Bytes other_vault = file_bytes(backup_path(other.path(), kOtherVault));

  struct Case {
    const char* name;
    std::function<Bytes()> make;
  };
  std::vector<Case> cases = {
      {"empty", [] { return Bytes{}; }},
      {"first_form_plus_a_byte",
       [&] {
         auto b = first;
         b.push_back(0);
         return b;
       }},
      {"second_form_plus_a_byte",
       [&] {
         auto b = second;
         b.push_back(0);
         return b;
       }},
      {"second_form_plus_a_kilobyte",
       [&] {
         auto b = second;
         // Makes 137 + 1024 = 1161 bytes. Reading stops at one byte past the longest form, which
         // is still enough to see that the length is wrong.
         b.resize(b.size() + 1024);
         return b;
       }},
      {"first_form_cut", [&] { return Bytes(first.begin(), first.end() - 1); }},
      {"105_bytes_labelled_KSNK2",
       [&] {
         auto b = first;
         // Index 4 is the digit of the label. The length now belongs to one form and the label to
         // the other; the checksum, which covers the label, no longer fits either.
         b[4] = '2';
         return b;
       }},
      {"137_bytes_labelled_KSNK1",
       [&] {
         auto b = second;
         b[4] = '1';
         return b;
       }},
      {"key_byte_flipped",
       [&] {
         auto b = first;
         // The name key fills bytes 41 to 72, so this alters a key byte and leaves the stored
         // checksum as it was.
         b[50] ^= 1;
         return b;
       }},
      {"checksum_byte_flipped",
       [&] {
         auto b = second;
         b.back() ^= 1;
         return b;
       }},
      {"another_vaults_file", [&] { return other_vault; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    put_file(file, tc.make());
    auto r = read_backup(dir.path(), kVault);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "object or marker is damaged: key backup file is damaged");
    auto c = content_backup(dir.path(), kVault);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), Error::Damaged);
  }

  // An absent file is not damage, and the readers differ here: read_backup() succeeds with an
  // empty optional, while content_backup() returns the error KeyNotFound.
  fs::remove(file);
  auto none = read_backup(dir.path(), kVault);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto c = content_backup(dir.path(), kVault);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), Error::KeyNotFound);
}

// The one extra byte is what tells a file that is too long from a second form of exactly the right
// length, without loading the rest of it.
TEST(KeyBackup, ReadsAtMostOneByteMoreThanTheLongestFile) {
  TempDir dir;
  const fs::path p = dir / "big";
  put_file(p, Bytes(1 << 20, 'k'));
  auto b = read_backup_bytes(p);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), kBackupSize2 + 1);
}

TEST(KeyBackup, WriteNeverReplacesAnExistingFile) {
  TempDir dir;
  ASSERT_TRUE(write_backup(dir.path(), kVault, testing::name_key_of(1)));
  const fs::path file = backup_path(dir.path(), kVault);
  const Bytes before = file_bytes(file);
  // An existing file is refused without regard to what it holds, so a caller that wants a repeat
  // to succeed has to read and compare first, as the import does.
  for (std::uint8_t v : {std::uint8_t{1}, std::uint8_t{2}}) {  // the same key as well as another
    auto again = write_backup(dir.path(), kVault, testing::name_key_of(v));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), Error::KeyBackupFailed);
  }
  EXPECT_EQ(file_bytes(file), before);
  // Not even a dangling symbolic link is followed or replaced.
  const fs::path file2 = backup_path(dir.path(), kOtherVault);
  // The link's target does not exist, so a check that follows links would see a free name, and a
  // plain create would write the key to the target.
  fs::create_symlink(dir / "elsewhere", file2);
  EXPECT_FALSE(write_backup(dir.path(), kOtherVault, testing::name_key_of(1)));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  // The key file of the first vault and the link itself; no temporary stays behind after the
  // refusals.
  EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(KeyBackup, ContentKeyIsAddedOnlyOnceAndOnlyToAFirstForm) {
  TempDir dir;
  // There is no first form to extend yet, and a content key alone does not make a file.
  auto none = add_content_backup(dir.path(), kVault, testing::counting_key(1).span());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), Error::KeyBackupFailed);

  ASSERT_TRUE(write_backup(dir.path(), kVault, testing::name_key_of(1)));
  ASSERT_TRUE(add_content_backup(dir.path(), kVault, testing::counting_key(1).span()));
  const Bytes second = file_bytes(backup_path(dir.path(), kVault));
  // The content key already held is refused just like a different one, and the file must stay the
  // same byte for byte.
  for (std::uint8_t v : {std::uint8_t{1}, std::uint8_t{2}}) {
    auto again = add_content_backup(dir.path(), kVault, testing::counting_key(v).span());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), Error::KeyBackupFailed);
  }
  EXPECT_EQ(file_bytes(backup_path(dir.path(), kVault)), second);
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(KeyBackup, RefusesAnIdThatIsNotALowerCaseUuidBeforeTouchingTheFolder) {
  TempDir dir;
  const fs::path missing = dir / "not-yet";
  // In turn: upper-case digits, one character short, the right length with a digit in place of the
  // first hyphen, and a path that would climb out of the folder if it were joined to it.
  for (std::string_view id :
       {"0123ABCD-0000-4000-8000-00000000beef", "0123abcd-0000-4000-8000-00000000bee",
        "0123abcd00000-4000-8000-00000000beef", "../../../../../../etc/passwd.xxxxxxxx"}) {
    SCOPED_TRACE(id);
    // The folder does not exist, so a write that got as far as the disk would report
    // KeyBackupFailed. The vault_id message shows that the id is checked first.
    auto w = write_backup(missing, id, testing::name_key_of(1));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "invalid manifest field: vault_id");
    auto r = read_backup(missing, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid manifest field: vault_id");
  }
  EXPECT_FALSE(fs::exists(missing));
}

// write_backup() does not create its folder. import_key() does, as the import tests show.
TEST(KeyBackup, MissingFolderIsAWriteFailure) {
  TempDir dir;
  auto w = write_backup(dir / "missing", kVault, testing::name_key_of(1));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), Error::KeyBackupFailed);
}

}  // namespace
}  // namespace kestrin::namekey
