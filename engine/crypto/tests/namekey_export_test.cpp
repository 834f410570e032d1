/*
 * Covers the password-protected export file and its way back into a key backup folder. sealed()
 * builds files through detail::seal_export() with cheap parameters, and import_key() opens them
 * and writes or extends the backup file, which is read back with read_backup() and
 * content_backup(). By default the sealed name key is name_key_of(5), and the content key, where
 * its value matters, is counting_key(7); the tables of folder contents are built around those two.
 * The last tests run export_key() on a whole vault, with its manifest, backup folder and store.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "base/file.h"
#include "engine/crypto/namekey.h"
#include "engine/crypto/tests/namekey_support.h"
#include "engine/crypto/tests/sample_manifest.h"

namespace kestrin::namekey {
namespace {

using base::Bytes;
using error::Error;
using testing::entries;
using testing::TempDir;

constexpr std::string_view kVault = "0123abcd-0000-4000-8000-00000000beef";
constexpr std::string_view kPassword = "correct horse battery";
// The cheapest parameters the file format accepts, so that these tests stay fast.
constexpr detail::ExportParams kCheap{8, 1, 1};

// Goes straight to seal_export(), so the password rule and the costlier parameters of export_key()
// play no part. It returns a value, which rules out ASSERT; a failed seal is recorded and yields
// an empty file, on which the caller's own checks then fail.
Bytes sealed(std::optional<crypto::Key> ck, detail::ExportParams params = kCheap,
             std::string_view password = kPassword, const NameKey& key = testing::name_key_of(5)) {
  auto b = detail::seal_export(kVault, key, ck, password, params);
  EXPECT_TRUE(b) << b.error().message();
  return b ? *b : Bytes{};
}

TEST(KeyExport, FormsAndSizes) {
  Bytes one = sealed(std::nullopt);
  ASSERT_EQ(one.size(), kExportSize1);
  EXPECT_EQ(0, std::memcmp(one.data(), "KSKEY1", 6));
  Bytes two = sealed(testing::counting_key(1));
  ASSERT_EQ(two.size(), kExportSize2);
  EXPECT_EQ(0, std::memcmp(two.data(), "KSKEY2", 6));
  // The three parameters follow the 6-byte label as little-endian 32-bit numbers at offsets 6, 10
  // and 14, in the order m, t, p. Salt and nonce take the 40 bytes from offset 18.
  EXPECT_EQ(base::load_le32(two.data() + 6), 8u);
  EXPECT_EQ(base::load_le32(two.data() + 10), 1u);
  EXPECT_EQ(base::load_le32(two.data() + 14), 1u);
  // Fresh salt and nonce every time.
  Bytes again = sealed(testing::counting_key(1));
  EXPECT_NE(0, std::memcmp(two.data() + 18, again.data() + 18, 40));
}

TEST(KeyImport, RoundTripIntoANewFolderIsIdempotent) {
  TempDir tmp;
  const fs::path folder = tmp / "new" / "nested";
  Bytes file = sealed(testing::counting_key(7));
  // The first round creates both folder levels and the file. The second finds its own keys there
  // and must succeed without adding an entry, although write_backup() by itself refuses an
  // existing file.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto id = import_key(file, kPassword, folder);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, kVault);
  }
  EXPECT_EQ(entries(folder), 1u);
  auto name = read_backup(folder, kVault);
  ASSERT_TRUE(name && *name);
  EXPECT_TRUE(base::constant_time_equal((*name)->bytes(), testing::name_key_of(5).bytes()));
  auto ck = content_backup(folder, kVault);
  ASSERT_TRUE(ck);
  EXPECT_TRUE(ck->equals(testing::counting_key(7).span()));
}

// The imported file carries name key 5 and, where imports_content is set, content key 7. An import
// may add what is missing but never swaps a key that is already held.
TEST(KeyImport, MeetsWhatTheFolderAlreadyHolds) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> held_name;     // name key already in the folder
    std::optional<std::uint8_t> held_content;  // content key already in the folder
    bool imports_content;
    bool ok;
    bool ends_with_content;
  };
  for (const Case& tc : {
           // The held numbers are compared with 5 and 7. In the third case 8 meets 7: the import
           // fails and the folder keeps its 8, so it still ends with a content key. In the last
           // case the import brings no content key and the held 7 stays.
           Case{"first_form_gets_the_content_key", 5, std::nullopt, true, true, true},
           Case{"same_content_key_again", 5, 7, true, true, true},
           Case{"different_content_key", 5, 8, true, false, true},
           Case{"different_name_key", 6, std::nullopt, false, false, false},
           Case{"first_form_import_onto_second_form", 5, 7, false, true, true},
       }) {
    SCOPED_TRACE(tc.name);
    TempDir folder;
    if (tc.held_name) {
      ASSERT_TRUE(write_backup(folder.path(), kVault, testing::name_key_of(*tc.held_name)));
    }
    // Needs the file written just above, because a content key can only be added to a first form.
    // A case that sets held_content must therefore set held_name too.
    if (tc.held_content) {
      ASSERT_TRUE(add_content_backup(folder.path(), kVault,
                                     testing::counting_key(*tc.held_content).span()));
    }
    // Reads the file without checking that it exists, so every case has to put a name key in the
    // folder.
    const Bytes before = base::read_file(backup_path(folder.path(), kVault)).value();
    Bytes file = sealed(tc.imports_content ? std::optional<crypto::Key>(testing::counting_key(7))
                                           : std::nullopt);
    auto id = import_key(file, kPassword, folder.path());
    if (tc.ok) {
      ASSERT_TRUE(id) << id.error().message();
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().kind(), Error::KeyBackupFailed);
      EXPECT_EQ(base::read_file(backup_path(folder.path(), kVault)).value(), before)
          << "left untouched";
    }
    auto ck = content_backup(folder.path(), kVault);
    EXPECT_EQ(ck.has_value(), tc.ends_with_content);
    // After a refused import the content key still there is the old one, 8 in the third case, so
    // the value is compared only where the import went through.
    if (ck && tc.ok) {
      EXPECT_TRUE(ck->equals(testing::counting_key(7).span()));
    }
  }
}

TEST(KeyImport, RefusesAlteredOrMisshapenFiles) {
  TempDir folder;
  const Bytes good = sealed(testing::counting_key(7));

  // Returns false when the import succeeds, which fails the EXPECT_TRUE at the call and so keeps
  // the loop's trace. Whatever the cause, the error must be of one kind, KeyMismatch.
  auto refused = [&](const Bytes& file, std::string_view password = kPassword) {
    auto id = import_key(file, password, folder.path());
    if (id) return false;
    EXPECT_EQ(id.error().kind(), Error::KeyMismatch) << id.error().message();
    return true;
  };
  // Every header byte is bound: magic, parameters, salt and nonce.
  for (std::size_t i = 0; i < kExportHeaderSize; ++i) {
    SCOPED_TRACE(i);
    Bytes f = good;
    f[i] ^= 0x01;
    EXPECT_TRUE(refused(f));
  }
  {
    Bytes f = good;
    // Lands in the sealed part just behind the header; the flip of the last byte below lands in
    // the tag that closes the file.
    f[kExportHeaderSize + 3] ^= 0x80;
    EXPECT_TRUE(refused(f)) << "ciphertext";
    f = good;
    f.back() ^= 0x01;
    EXPECT_TRUE(refused(f)) << "tag";
  }
  EXPECT_TRUE(refused(good, "correct horse batterY")) << "wrong password";
  EXPECT_TRUE(refused(Bytes(good.begin(), good.end() - 1))) << "cut";
  {
    Bytes f = good;
    f.push_back(0);
    EXPECT_TRUE(refused(f)) << "trailing byte";
  }
  {
    // A form-1 file relabelled as form 2 (142 bytes beginning "KSKEY2").
    Bytes f = sealed(std::nullopt);
    // The length still fits form 1 while the label now says form 2.
    f[5] = '2';
    EXPECT_TRUE(refused(f));
  }
  EXPECT_EQ(entries(folder.path()), 0u) << "nothing written for a refused file";
}

TEST(KeyImport, ParameterRangesAreCheckedBeforeDerivation) {
  struct Case {
    std::uint32_t m, t, p;
  };
  Bytes salt(16, 3);
  // Each case breaks one bound and keeps the others. 64/1/5 has plenty of m for its p, so p alone
  // is too large; 31/1/4 has each number within its own range, but m must be at least 8 times p,
  // here 32.
  for (const Case& c : {Case{7, 1, 1}, Case{1048577, 1, 1}, Case{8, 0, 1}, Case{8, 11, 1},
                        Case{8, 1, 0}, Case{64, 1, 5}, Case{31, 1, 4}}) {
    SCOPED_TRACE(::testing::Message() << c.m << "/" << c.t << "/" << c.p);
    auto k = export_kek(base::as_bytes(kPassword), salt, c.m, c.t, c.p);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().kind(), Error::KeyMismatch);
  }
  // Sits exactly on that joint bound, 32 = 8 * 4, and must be accepted.
  EXPECT_TRUE(export_kek(base::as_bytes(kPassword), salt, 32, 1, 4));
}

TEST(KeyImport, AFolderThatCannotBeCreatedIsABackupFailure) {
  TempDir tmp;
  // An ordinary file stands where a parent folder is needed, so creating "sub" below it fails with
  // the system's "Not a directory", which the message passes on after the path.
  ASSERT_TRUE(base::replace_file(tmp / "plain-file", base::as_bytes("x")));
  auto id = import_key(sealed(std::nullopt), kPassword, tmp / "plain-file" / "sub");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), Error::KeyBackupFailed);
  EXPECT_EQ(id.error().message(), "key backup could not be written and verified: " +
                                      (tmp / "plain-file" / "sub").string() + ": Not a directory");
  // An empty path leaves no name to print, so it has a message of its own.
  auto empty = import_key(sealed(std::nullopt), kPassword, fs::path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "key backup could not be written and verified: the key backup folder is an empty path");
}

// What the folder holds that stops an import is named with its file, and a
// file that holds no usable key says how to get past it; the file itself is
// left as it was. A damaged file removed as told, the import goes through.
TEST(KeyImport, SaysWhatInTheFolderStopsItAndTheWayOut) {
  constexpr std::string_view kOther = "0123abcd-0000-4000-8000-00000000cafe";
  const std::string remove = "; remove that file and import the keys again";
  const std::string move = "; move it aside and import the keys again";
  // Alters one bit and keeps the length, so that only the checksum can reveal the change.
  auto flip = [](const fs::path& file, std::size_t at) {
    Bytes b = base::read_file(file).value();
    b[at] ^= 0x01;
    ASSERT_TRUE(base::replace_file(file, b));
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& file)> arrange;
    bool imports_content;
    std::string says;  // after the file's path
    // Set where the file holds no usable key, so that deleting it loses nothing. Those cases go on
    // to delete it and import again; the others stop after the refusal.
    bool removing_helps;
  };
  const Case cases[] = {
      {"name key altered",
       [&](const fs::path& folder, const fs::path& file) {
         ASSERT_TRUE(write_backup(folder, kVault, testing::name_key_of(5)));
         // Byte 50 lies inside the name key, which fills bytes 41 to 72 of the backup file.
         flip(file, 50);
       },
       false, " is damaged (it does not verify)" + remove, true},
      {"second form with its checksum altered",
       [&](const fs::path& folder, const fs::path& file) {
         ASSERT_TRUE(write_backup(folder, kVault, testing::name_key_of(5)));
         ASSERT_TRUE(add_content_backup(folder, kVault, testing::counting_key(7).span()));
         flip(file, kBackupSize2 - 1);
       },
       true, " is damaged (it does not verify)" + remove, true},
      {"cut short",
       [&](const fs::path& folder, const fs::path& file) {
         ASSERT_TRUE(write_backup(folder, kVault, testing::name_key_of(5)));
         // Cuts inside the name key, 19 bytes after it begins at offset 41.
         fs::resize_file(file, 60);
       },
       false, " is damaged (it does not verify)" + remove, true},
      {"empty",
       [](const fs::path&, const fs::path& file) {
         ASSERT_TRUE(base::replace_file(file, Bytes{}));
       },
       true, " is empty" + remove, true},
      {"another vault's file under this vault's name",
       [&](const fs::path& folder, const fs::path& file) {
         // Written as a sound file for the other vault and then renamed. It verifies and holds a
         // good key, so the advice is to move it aside, not to remove it.
         ASSERT_TRUE(write_backup(folder, kOther, testing::name_key_of(5)));
         fs::rename(backup_path(folder, kOther), file);
       },
       false, " belongs to another vault" + move, false},
      {"a folder in its place",
       [](const fs::path&, const fs::path& file) { fs::create_directory(file); }, false,
       " is a folder, not a key file" + move, false},
      {"a different name key",
       [](const fs::path& folder, const fs::path&) {
         // Name key 6 against the exported 5. The file is sound, so the message offers no way
         // round it; the same holds for content key 8 against 7 in the next case.
         ASSERT_TRUE(write_backup(folder, kVault, testing::name_key_of(6)));
       },
       false, " already holds a different name key for this vault", false},
      {"a different content key",
       [](const fs::path& folder, const fs::path&) {
         ASSERT_TRUE(write_backup(folder, kVault, testing::name_key_of(5)));
         ASSERT_TRUE(add_content_backup(folder, kVault, testing::counting_key(8).span()));
       },
       true, " already holds a different content key for this vault", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir folder;
    const fs::path file = backup_path(folder.path(), kVault);
    tc.arrange(folder.path(), file);
    // A folder cannot be read as a file, so fixed bytes stand for it. If the import replaced the
    // folder with a key file, the second reading would differ from them.
    const Bytes before =
        fs::is_regular_file(file) ? base::read_file(file).value() : Bytes{'d', 'i', 'r'};
    const Bytes export_file = sealed(
        tc.imports_content ? std::optional<crypto::Key>(testing::counting_key(7)) : std::nullopt);

    auto id = import_key(export_file, kPassword, folder.path());
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), Error::KeyBackupFailed);
    EXPECT_EQ(id.error().message(),
              "key backup could not be written and verified: " + file.string() + tc.says);
    const Bytes after =
        fs::is_regular_file(file) ? base::read_file(file).value() : Bytes{'d', 'i', 'r'};
    EXPECT_EQ(after, before) << "left as it was";
    // The one entry is the obstacle itself, so a refused import leaves no temporary next to it.
    EXPECT_EQ(entries(folder.path()), 1u) << "nothing beside it";

    if (!tc.removing_helps) continue;
    // Does what the message told the user. With the name free, the same export file must now
    // import, name key 5 and, where it carries one, a content key.
    fs::remove(file);
    auto again = import_key(export_file, kPassword, folder.path());
    ASSERT_TRUE(again) << again.error().message();
    auto name = read_backup(folder.path(), kVault);
    ASSERT_TRUE(name && *name);
    EXPECT_TRUE(base::constant_time_equal((*name)->bytes(), testing::name_key_of(5).bytes()));
    EXPECT_EQ(content_backup(folder.path(), kVault).has_value(), tc.imports_content);
  }
}

// The count is of Unicode characters, not bytes: the third text has five bytes and three
// characters. The minimum password length rests on this count.
TEST(KeyExport, ScalarCount) {
  EXPECT_EQ(detail::scalar_count(""), 0u);
  EXPECT_EQ(detail::scalar_count("abc"), 3u);
  EXPECT_EQ(detail::scalar_count("\xc3\xa9t\xc3\xa9"), 3u);  // été
  EXPECT_EQ(detail::scalar_count("\xf0\x9f\x94\x91"), 1u);   // one emoji, four bytes
}

// ------------------------------------------------------------ export_key

// A vault folder with its manifest, its key backup folder and its store.
struct Vault {
  TempDir folder;
  TempDir backup;
  testing::MemoryKeyStore store;
  std::optional<NameKey> name_key;
  // Both keys stay empty if the setup fails part way, so tests must not read content_key from a
  // vault built with encrypted set to false.
  std::optional<crypto::Key> content_key;

  // create() comes first, then the optional content key, and the manifest is written last so that
  // it carries both headers. ASSERT cannot be used in a constructor, hence EXPECT followed by a
  // return; after a failure no manifest exists and export_key() fails in the test.
  explicit Vault(bool encrypted) {
    auto m = testing::sample_manifest(kVault);
    auto made = create(kVault, folder.path(), backup.path(), store);
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return;
    made->second.store_in(m);
    // Builds a second NameKey from the bytes of the first, for comparison with what an import
    // brings back.
    name_key.emplace(made->first.bytes());
    if (encrypted) {
      auto c = namekey::create_content(kVault, backup.path(), store);
      EXPECT_TRUE(c) << c.error().message();
      if (!c) return;
      content_key.emplace(c->first.key());
      m.crypto = c->second;
    }
    EXPECT_TRUE(manifest::write_atomic(folder / "kestrin.json", m));
  }
};

TEST(KeyExportFromVault, PasswordsOfNineCharactersAreRefusedTenAccepted) {
  Vault v(true);
  // Nine characters in eighteen bytes, then ten.
  const std::string nine =
      "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  // Nine characters make 18 bytes, so a limit counted in bytes would already let them pass. One
  // more character reaches the limit of ten.
  const std::string ten = nine + "\xc3\xa9";
  auto refused = export_key(v.folder.path(), v.backup.path(), v.store, nine);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid manifest field: password");

  auto file = export_key(v.folder.path(), v.backup.path(), v.store, ten);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_EQ(file->size(), kExportSize2);
  EXPECT_EQ(0, std::memcmp(file->data(), "KSKEY2", 6));
  // The parameters that export_key() chooses itself: m 65536, t 3, p 1, in place of the 8, 1, 1
  // used for the other files.
  EXPECT_EQ(base::load_le32(file->data() + 6), 65536u);
  EXPECT_EQ(base::load_le32(file->data() + 10), 3u);
  EXPECT_EQ(base::load_le32(file->data() + 14), 1u);

  // Imports into an empty folder, with neither the vault nor its store at hand: the file and the
  // password are enough to restore both keys.
  TempDir elsewhere;
  auto id = import_key(*file, ten, elsewhere.path());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, kVault);
  auto name = read_backup(elsewhere.path(), kVault);
  ASSERT_TRUE(name && *name);
  EXPECT_TRUE(base::constant_time_equal((*name)->bytes(), v.name_key->bytes()));
  auto ck = content_backup(elsewhere.path(), kVault);
  ASSERT_TRUE(ck);
  EXPECT_TRUE(ck->equals(v.content_key->span()));

  // A changed time cost is refused even with the right password.
  Bytes changed = *file;
  // Turns t from 3 into 2, which is still in range, so the refusal comes from the seal and not
  // from the range check.
  changed[10] ^= 0x01;
  TempDir third;
  auto altered = import_key(changed, ten, third.path());
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().kind(), Error::KeyMismatch);
}

TEST(KeyExportFromVault, AVaultWithoutContentEncryptionExportsTheFirstForm) {
  // Without content encryption only the name key exists. create() offered it to the store, which
  // is why the export works with no backup folder.
  Vault v(false);
  // The store alone is enough when it holds the key.
  auto file = export_key(v.folder.path(), std::nullopt, v.store, kPassword);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_EQ(file->size(), kExportSize1);
  EXPECT_EQ(0, std::memcmp(file->data(), "KSKEY1", 6));
}

TEST(KeyExportFromVault, SaysWhyItCannot) {
  Vault v(true);
  // This store holds nothing and no backup folder is given, so there is nowhere left to look; the
  // message says how to name a folder.
  NoOsStore none;
  auto not_found = export_key(v.folder.path(), std::nullopt, none, kPassword);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().message(),
            "name key not found: no key backup folder was given (--key-backup or "
            "KESTRIN_KEY_BACKUP)");

  // Three failures at three stages: above, the key cannot be found; here, the folder has no
  // manifest to read, which is an Io error; below, the manifest is there but lacks the
  // name_protection member.
  TempDir empty;
  auto no_manifest = export_key(empty.path(), v.backup.path(), v.store, kPassword);
  ASSERT_FALSE(no_manifest);
  EXPECT_EQ(no_manifest.error().kind(), Error::Io);

  TempDir bare;
  ASSERT_TRUE(manifest::write_atomic(bare / "kestrin.json", testing::sample_manifest(kVault)));
  auto no_header = export_key(bare.path(), v.backup.path(), v.store, kPassword);
  ASSERT_FALSE(no_header);
  EXPECT_EQ(no_header.error().message(), "invalid manifest field: name_protection");
}

}  // namespace
}  // namespace kestrin::namekey
