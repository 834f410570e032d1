/*
 * Creates, finds, stores and moves the two keys of a vault: a name key, and a content key that the
 * backup file and the export file may also carry. A new name key goes to the backup file before
 * the secret store, and the content key is then added to that same file, so create has to come
 * before create_content. Resolving tries the store and the backup file, in an order the store
 * chooses, and accepts a key only when it fits the check value in the manifest. Export resolves
 * both keys and seals them under a password; import opens such a file and writes its keys back
 * through the same backup functions. Backup files are written to a synced temporary beside the
 * target, published under the final name and read back.
 */
#include "engine/crypto/namekey.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/blake3.h"
#include "base/path.h"
#include "base/random.h"
#include "engine/core/manifest.h"
#include "engine/crypto/crypto_texts.h"

namespace kestrin::namekey {

using base::Bytes;
using base::ByteView;
using base::IoError;
using base::IoKind;
using base::SecretBytes;
using error::Error;

namespace {

// Form 1 holds magic (5), vault id (36), name key (32) and a BLAKE3 digest (32), 105 bytes in all.
// Form 2 puts the content key (32) before the digest, which makes 137.
constexpr std::string_view kMagic1 = "KSNK1";
constexpr std::string_view kMagic2 = "KSNK2";
// One byte more than the larger form, so that an overlong file comes back with a size that fits
// neither form instead of being cut to a valid length.
constexpr std::size_t kReadLimit = kBackupSize2 + 1;

Error backup_failed() { return Error(Error::KeyBackupFailed); }
// The same with its cause.
Error backup_failed(std::string cause) { return backup_failed().with_detail(std::move(cause)); }
// One fixed error for every failure of the store; the store's own cause is not passed on.
Error store_unavailable() {
  return Error::io(IoError::custom(IoKind::Other, "OS secret store unavailable"));
}

bool starts_with(ByteView b, std::string_view magic) {
  return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
}

// A complete, intact backup file of this vault, of either form.
bool valid_backup(ByteView b, std::string_view vault_id) {
  // Size and magic have to agree. This also guards the arithmetic below: a shorter input would
  // underflow b.size() - 32 and run past the end at the vault id.
  bool shape = (b.size() == kBackupSize2 && starts_with(b, kMagic2)) ||
               (b.size() == kBackupSize1 && starts_with(b, kMagic1));
  if (!shape) return false;
  // The last 32 bytes are the digest of everything before them, so the vault id and both keys are
  // covered by it.
  const std::size_t body = b.size() - 32;
  auto sum = base::blake3(b.first(body));
  return base::constant_time_equal(sum.bytes, b.subspan(body)) &&
         base::as_text(b.subspan(5, 36)) == vault_id;
}

// The caller pairs the arguments: kMagic1 goes with a null content key, kMagic2 with a real one. A
// wrong pair gives a file whose size and magic disagree, which valid_backup refuses.
SecretBytes backup_bytes(std::string_view magic, std::string_view vault_id,
                         crypto::KeyView name_key, const crypto::KeyView* content_key) {
  SecretBytes b;
  // Room for the larger form at once, so that no insert moves the key bytes to another buffer.
  b.reserve(kBackupSize2);
  b.insert(b.end(), magic.begin(), magic.end());
  b.insert(b.end(), vault_id.begin(), vault_id.end());
  b.insert(b.end(), name_key.begin(), name_key.end());
  if (content_key != nullptr) b.insert(b.end(), content_key->begin(), content_key->end());
  auto sum = base::blake3(ByteView(b));
  b.insert(b.end(), sum.bytes.begin(), sum.bytes.end());
  return b;
}

// The file's bytes hash as the bytes that were written.
bool reads_back(const fs::path& path, ByteView written) {
  // A file that cannot be read counts as not matching. The read stops at kReadLimit, which is
  // longer than either form, so extra bytes at the end change the hash too.
  auto back = read_backup_bytes(path);
  return back && base::blake3(ByteView(*back)) == base::blake3(written);
}

// Writes key bytes into a new private temporary beside `final_path`; the
// temporary is removed when the result is dropped unless it was kept.
std::expected<base::TempFile, IoError> write_key_temp(const fs::path& final_path,
                                                      std::string_view prefix, ByteView bytes) {
  auto tmp = detail::create_key_temp(final_path, prefix);
  if (!tmp) return std::unexpected(tmp.error());
  if (auto w = base::write_all(tmp->fd(), bytes); !w) return std::unexpected(w.error());
  // The bytes reach the disk before the caller gives the file its final name; otherwise a crash
  // could leave that name on an empty or partial key file.
  if (auto s = base::sync_fd(tmp->fd()); !s) return std::unexpected(s.error());
  tmp->close();
  return tmp;
}

// A bare file name has an empty parent path, which cannot be opened as a folder; "." stands for it
// when the temporary is made and when the folder is synced.
fs::path folder_of(const fs::path& p) {
  fs::path dir = p.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// What stands at a vault's key backup file when it gives no key of this
// vault (missing, unreadable, a folder, empty, another vault's, or
// damaged), and the line that says so of the file.
enum class BackupFault { Missing, Unreadable, Folder, Empty, OtherVault, Damaged };
// The fault selects the advice in why_import_cannot_use; the text starts with the path and can be
// shown alone.
struct BackupFinding {
  BackupFault fault;
  std::string said;
};

// Looks at the file afresh, after a reader has already failed to get a key from it. Ask only then:
// an intact file of this vault has no case of its own and would fall through to "damaged".
BackupFinding backup_fault(const fs::path& folder, std::string_view vault_id) {
  const fs::path path = backup_path(folder, vault_id);
  const std::string shown = path.string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {BackupFault::Missing, shown + " does not exist"};
    return {BackupFault::Unreadable, shown + " cannot be read: " + IoError::last().message()};
  }
  // Tested before reading, because a folder can be opened read-only and would fail only at the
  // read, with a less helpful message.
  if (S_ISDIR(st.st_mode)) return {BackupFault::Folder, shown + " is a folder, not a key file"};
  auto bytes = read_backup_bytes(path);
  if (!bytes) {
    return {BackupFault::Unreadable, shown + " cannot be read: " + bytes.error().message()};
  }
  const ByteView b(*bytes);
  if (b.empty()) return {BackupFault::Empty, shown + " is empty"};
  // The same tests as valid_backup, taken apart so that another vault's file can be told from a
  // damaged one.
  const bool shape = (b.size() == kBackupSize2 && starts_with(b, kMagic2)) ||
                     (b.size() == kBackupSize1 && starts_with(b, kMagic1));
  if (shape) {
    const std::size_t body = b.size() - 32;
    const bool intact =
        base::constant_time_equal(base::blake3(b.first(body)).bytes, b.subspan(body));
    // The vault id counts only when the digest holds. In a file with a bad digest a differing id
    // may itself be the damage, so such a file is called damaged.
    if (intact && base::as_text(b.subspan(5, 36)) != vault_id) {
      return {BackupFault::OtherVault, shown + " belongs to another vault"};
    }
  }
  return {BackupFault::Damaged, shown + " is damaged"};
}

// Why the key backup file gives no key of this vault, said of the file.
std::string why_no_backup_key(const fs::path& folder, std::string_view vault_id) {
  return backup_fault(folder, vault_id).said;
}

// Why an import cannot use the key backup file it found, said of the file,
// with the way past it when the file holds no key of this vault: a damaged
// or empty file can go, since the import writes the keys anew; another
// vault's file, or a folder, is only moved, never removed.
std::string why_import_cannot_use(const fs::path& folder, std::string_view vault_id) {
  BackupFinding found = backup_fault(folder, vault_id);
  switch (found.fault) {
    case BackupFault::Damaged:
      return found.said + " (it does not verify); remove that file and import the keys again";
    case BackupFault::Empty:
      return found.said + "; remove that file and import the keys again";
    case BackupFault::OtherVault:
    case BackupFault::Folder:
      return found.said + "; move it aside and import the keys again";
    case BackupFault::Missing:
    case BackupFault::Unreadable:
      // Neither case has a remedy to offer here, so the plain finding is returned.
      break;
  }
  return std::move(found.said);
}

}  // namespace

// ------------------------------------------------------------------ name key

NameKey NameKey::generate() {
  crypto::Key k;
  base::random_bytes(k.span());
  return NameKey(k.span());
}

// HMAC-SHA-256 keyed with the name key over a fixed text and the vault id, cut to its first 16 of
// 32 bytes. The vault id ties the value to one vault: the same key gives another value elsewhere.
std::array<std::uint8_t, 16> NameKey::check_value(std::string_view vault_id) const {
  auto mac = crypto::detail::hmac_sha256(
      bytes(), {base::as_bytes(crypto::texts::kNameKeyCheck), base::as_bytes(vault_id)});
  std::array<std::uint8_t, 16> out{};
  std::copy_n(mac.data(), out.size(), out.begin());
  return out;
}

// The form kept in the manifest and compared by resolve: 16 bytes give 32 hex characters.
std::string NameKey::check_hex(std::string_view vault_id) const {
  return base::to_hex(check_value(vault_id));
}

// --------------------------------------------------------------- the header

std::optional<NameHeader> NameHeader::from_manifest(const manifest::Manifest& manifest) {
  // The first "name_protection" member decides. If it lacks either field, or one is not a string,
  // the answer is the same as for no member at all.
  for (const auto& m : manifest.extra) {
    if (m.key != "name_protection") continue;
    const json::Value* key_id = m.value.find("key_id");
    const json::Value* check = m.value.find("check_value");
    if (key_id == nullptr || check == nullptr || key_id->as_string() == nullptr ||
        check->as_string() == nullptr) {
      return std::nullopt;
    }
    return NameHeader{*key_id->as_string(), *check->as_string()};
  }
  return std::nullopt;
}

// Replaces the whole value of the first "name_protection" member, the one from_manifest reads, and
// keeps its place in the list; other fields inside the old value are dropped. Without such a
// member one is appended.
void NameHeader::store_in(manifest::Manifest& manifest) const {
  json::Object value;
  value.push_back(json::Member{"key_id", json::Value(key_id)});
  value.push_back(json::Member{"check_value", json::Value(check_value)});
  for (auto& m : manifest.extra) {
    if (m.key == "name_protection") {
      m.value = json::Value(std::move(value));
      return;
    }
  }
  manifest.extra.push_back(json::Member{"name_protection", json::Value(std::move(value))});
}

// --------------------------------------------------------------- key stores

Result<std::optional<NameKey>> OsKeyStore::get(std::string_view account) const {
  auto got = store_.get(account);
  if (!got) return std::unexpected(store_unavailable());
  // An entry of the wrong length counts as no entry, so that resolve goes on to the backup file
  // instead of failing.
  if (!*got || (*got)->size() != 32) return std::nullopt;  // the buffer wipes itself
  return std::optional<NameKey>(NameKey(std::span<const std::uint8_t, 32>((*got)->data(), 32)));
}

Result<void> OsKeyStore::put(std::string_view account, crypto::KeyView key) const {
  if (!store_.put(account, key)) return std::unexpected(store_unavailable());
  return {};
}

// -------------------------------------------------------- create and resolve

Result<std::pair<NameKey, NameHeader>> create(std::string_view vault_id, const fs::path& vault_root,
                                              const fs::path& backup_folder,
                                              const KeyStore& store) {
  if (backup_folder.empty()) return std::unexpected(backup_failed(std::string(kEmptyBackupFolder)));
  std::error_code ec;
  // Links are resolved on both sides before the comparison. With a vault at /v and a backup folder
  // /b that links to /v/keys, the comparison sees /v/keys and refuses it. A vault root that cannot
  // be resolved is compared as given.
  fs::path root = fs::canonical(vault_root, ec);
  if (ec) root = vault_root;
  fs::path backup = fs::canonical(backup_folder, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    return std::unexpected(backup_failed(backup_folder.string() + " does not exist"));
  }
  if (ec) return std::unexpected(backup_failed(backup_folder.string() + ": " + ec.message()));
  if (base::within(backup, root)) {
    return std::unexpected(backup_failed(backup_folder.string() + " lies inside the vault"));
  }

  NameKey key = NameKey::generate();
  // The file comes before the store: if it cannot be written, nothing has been put in the store,
  // and an entry already there for this vault is left alone.
  if (auto w = write_backup(backup_folder, vault_id, key); !w) return std::unexpected(w.error());
  // The vault id doubles as the key id, so the account written below is the one resolve later asks
  // for through header.key_id.
  NameHeader header{std::string(vault_id), key.check_hex(vault_id)};
  (void)store.put(vault_id, key.bytes());  // the backup file is enough to open the vault
  return std::pair<NameKey, NameHeader>(std::move(key), std::move(header));
}

// Each key found is measured against the header's check value, wherever it came from. With
// prefer_backup the file is tried first and its faults are only remembered, since the store may
// still have the key. Otherwise the store is tried first, and a fault of the file is final and
// returned at once.
Result<NameKey> resolve(std::string_view vault_id, const NameHeader& header,
                        const std::optional<fs::path>& backup_folder, const KeyStore& store) {
  auto matches = [&](const NameKey& k) { return k.check_hex(vault_id) == header.check_value; };
  // Turns the final error from "not found" into "mismatch" when some place did hold a key, but not
  // this vault's.
  bool found_wrong = false;
  // What was wrong with each place the key was looked for, for the message.
  std::string file_said;
  bool store_down = false;
  // Gives only a key that matches. On the way it notes in store_down and found_wrong why there was
  // none, for nothing() to report, so it has to run before nothing().
  auto from_store = [&]() -> std::optional<NameKey> {
    auto got = store.get(header.key_id);
    if (!got) store_down = true;
    if (!got || !*got) return std::nullopt;
    if (matches(**got)) return std::move(**got);
    found_wrong = true;
    return std::nullopt;
  };
  // Builds the last error once every place has been tried: the finding about the file, or the note
  // that no folder is set, joined by "; " with the store's failure if there was one.
  auto nothing = [&] {
    std::string detail = backup_folder ? file_said : std::string(kNoBackupFolder);
    if (store_down) {
      detail +=
          std::string(detail.empty() ? "" : "; ") + "the system's secret store is not available";
    }
    return std::unexpected(Error(found_wrong ? Error::KeyMismatch : Error::KeyNotFound)
                               .with_detail(std::move(detail)));
  };

  if (store.prefer_backup()) {
    if (backup_folder) {
      auto file = read_backup(*backup_folder, vault_id);
      if (file && *file) {
        if (matches(**file)) return std::move(**file);
        found_wrong = true;
        file_said = backup_path(*backup_folder, vault_id).string() + " holds another key";
      } else {
        file_said = why_no_backup_key(*backup_folder, vault_id);
      }
    }
    if (auto k = from_store()) return std::move(*k);
    return nothing();
  }

  if (auto k = from_store()) return std::move(*k);
  if (!backup_folder) return nothing();
  auto file = read_backup(*backup_folder, vault_id);
  if (!file) {
    const std::string path = backup_path(*backup_folder, vault_id).string();
    // A failed read keeps its I/O error and gains the path; a file that was read but refused takes
    // the other way below.
    if (const IoError* io = file.error().io_error()) {
      return std::unexpected(Error::io(io->context("read " + path)));
    }
    // Said of the file; a damaged one is already called damaged.
    const std::string why = why_no_backup_key(*backup_folder, vault_id);
    return std::unexpected(file.error().with_detail(why.ends_with(" is damaged") ? path : why));
  }
  if (!*file) {
    file_said = why_no_backup_key(*backup_folder, vault_id);
    return nothing();
  }
  if (!matches(**file)) {
    return std::unexpected(
        Error(Error::KeyMismatch)
            .with_detail(backup_path(*backup_folder, vault_id).string() + " holds another key"));
  }
  // The store lacked the key or held a wrong one: it holds the right one now.
  (void)store.put(header.key_id, (*file)->bytes());
  return std::move(**file);
}

// Expects the form 1 backup file that create wrote, because the content key is added to it. The
// device key is a second random key which only wraps the content key; it is held in a NameKey for
// its 32 random bytes and never acts as a name key.
Result<std::pair<crypto::ContentCipher, manifest::CryptoHeader>> create_content(
    std::string_view vault_id, const fs::path& backup_folder, const KeyStore& store) {
  crypto::Key content;
  base::random_bytes(content.span());
  const NameKey device = NameKey::generate();
  // Done before the store and the header: if this fails, no header is handed out for a content key
  // that has no backup.
  if (auto b = add_content_backup(backup_folder, vault_id, content.span()); !b) {
    return std::unexpected(b.error());
  }
  // The backup file alone opens the vault.
  (void)store.put(crypto::device_account(vault_id), device.bytes());

  crypto::ContentCipher cipher(std::string(vault_id), content.span());
  auto header = crypto::device_header(cipher, device.bytes());
  if (!header) return std::unexpected(header.error());
  return std::pair<crypto::ContentCipher, manifest::CryptoHeader>(std::move(cipher),
                                                                  std::move(*header));
}

// Tries each source in turn and lets a key through only after ContentCipher::checked. A failure in
// an earlier source is passed over silently; only the last look at the backup file reports its
// error.
Result<crypto::ContentCipher> resolve_content(std::string_view vault_id,
                                              const manifest::CryptoHeader& header,
                                              const std::optional<fs::path>& backup_folder,
                                              const KeyStore& store) {
  using crypto::ContentCipher;
  if (auto v = crypto::validate_header(vault_id, header); !v) return std::unexpected(v.error());

  if (store.prefer_backup() && backup_folder) {
    if (auto key = content_backup(*backup_folder, vault_id)) {
      if (auto c = ContentCipher::checked(vault_id, key->span(), header)) return std::move(*c);
    }
  }

  // The store holds the device key, not the content key, so the key is first unwrapped from the
  // header. A missing, stale or wrong device key leads on to the backup file.
  if (auto device = store.get(header.key_id); device && *device) {
    if (auto key = crypto::unwrap_device(vault_id, header, (*device)->bytes())) {
      if (auto c = ContentCipher::checked(vault_id, key->span(), header)) return std::move(*c);
    }
  }

  if (!backup_folder) return std::unexpected(Error(Error::KeyNotFound));
  // A store that prefers the backup reads the file a second time here, and this time the failure
  // is returned to the caller.
  auto key = content_backup(*backup_folder, vault_id);
  if (!key) return std::unexpected(key.error());
  return ContentCipher::checked(vault_id, key->span(), header);
}

// ---------------------------------------------------------- key backup file

fs::path backup_path(const fs::path& folder, std::string_view vault_id) {
  // Does not check the id. read_backup and write_backup test it with is_vault_id first, which
  // keeps path separators out of the file name.
  return folder / (std::string(vault_id) + ".key");
}

std::expected<SecretBytes, IoError> read_backup_bytes(const fs::path& path) {
  auto fd = base::open_fd(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  // Sized for the limit and then cut to what was read, so a short file gives its true length and
  // an empty one gives an empty buffer.
  SecretBytes buf(kReadLimit);
  auto n = base::read_full(fd->get(), buf);
  if (!n) return std::unexpected(n.error());
  buf.resize(*n);
  return buf;
}

// Only a missing file is "no key" (nullopt). An unreadable file is an I/O error, and one that does
// not verify or belongs to another vault is "damaged"; backup_fault tells those two apart.
Result<std::optional<NameKey>> read_backup(const fs::path& folder, std::string_view vault_id) {
  if (!crypto::is_vault_id(vault_id)) return std::unexpected(Error::manifest_field("vault_id"));
  auto bytes = read_backup_bytes(backup_path(folder, vault_id));
  if (!bytes) {
    if (bytes.error().kind == IoKind::NotFound) return std::nullopt;
    return std::unexpected(Error::io(bytes.error()));
  }
  if (!valid_backup(*bytes, vault_id))
    return std::unexpected(Error::damaged("key backup file is damaged"));
  // The name key starts at 41: 5 bytes of magic and 36 of vault id. It stands there in both forms.
  return std::optional<NameKey>(NameKey(std::span<const std::uint8_t, 32>(bytes->data() + 41, 32)));
}

Result<crypto::Key> content_backup(const fs::path& folder, std::string_view vault_id) {
  // Sorts out a missing, unreadable or damaged file first, so each keeps its own error.
  auto name = read_backup(folder, vault_id);
  if (!name) return std::unexpected(name.error());
  if (!*name) return std::unexpected(Error(Error::KeyNotFound));
  auto bytes = read_backup_bytes(backup_path(folder, vault_id));
  if (!bytes) return std::unexpected(Error::io(bytes.error()));
  // The file is read a second time and may have changed since, so it is verified again. An intact
  // form 1 file also ends here: it has no content key, and that is reported as a mismatch.
  if (bytes->size() != kBackupSize2 || !valid_backup(*bytes, vault_id)) {
    return std::unexpected(Error(Error::KeyMismatch));
  }
  // The content key follows the name key: 41 + 32 = 73.
  return crypto::Key(std::span<const std::uint8_t, 32>(bytes->data() + 73, 32));
}

Result<void> write_backup(const fs::path& folder, std::string_view vault_id, const NameKey& key) {
  if (!crypto::is_vault_id(vault_id)) return std::unexpected(Error::manifest_field("vault_id"));
  const fs::path final_path = backup_path(folder, vault_id);
  struct stat st {};
  // lstat does not follow links, so even a link that points nowhere counts as a file already
  // there. This check gives the clear message early; the publish step below is what refuses a file
  // that appears later.
  if (::lstat(final_path.c_str(), &st) == 0) {
    return std::unexpected(backup_failed(final_path.string() + " is already there"));
  }

  SecretBytes bytes = backup_bytes(kMagic1, vault_id, key.bytes(), nullptr);
  auto tmp = write_key_temp(final_path, "." + std::string(vault_id) + ".key.tmp-", bytes);
  if (!tmp) return std::unexpected(backup_failed(folder.string() + ": " + tmp.error().text));
  // Published by link: a file another writer put there meanwhile is never replaced.
  if (auto p = base::publish_no_replace(tmp->path(), final_path); !p) {
    return std::unexpected(backup_failed(final_path.string() + ": " + p.error().text));
  }
  tmp->keep();
  // Makes the new name itself durable. A failure from here on is reported with the file already
  // published, so a second call finds it and refuses.
  if (auto d = base::sync_dir(folder_of(final_path)); !d) {
    return std::unexpected(backup_failed(folder.string() + ": " + d.error().text));
  }
  if (!reads_back(final_path, bytes)) {
    return std::unexpected(backup_failed(final_path.string() + " does not read back as written"));
  }
  return {};
}

// Turns the vault's form 1 file into form 2 with the same name key, growing it from 105 to 137
// bytes. A form 2 file is refused, so a content key already held is never overwritten here.
Result<void> add_content_backup(const fs::path& folder, std::string_view vault_id,
                                crypto::KeyView content_key) {
  auto name = read_backup(folder, vault_id);
  if (!name) return std::unexpected(name.error());
  if (!*name) return std::unexpected(backup_failed());
  const fs::path final_path = backup_path(folder, vault_id);
  auto current = read_backup_bytes(final_path);
  if (!current) return std::unexpected(Error::io(current.error()));
  // The name key is compared with the one from the first read, so both reads have to agree on the
  // key that is carried over.
  if (current->size() != kBackupSize1 || !valid_backup(*current, vault_id) ||
      !base::constant_time_equal(ByteView(*current).subspan(41, 32), (*name)->bytes())) {
    return std::unexpected(backup_failed());
  }

  crypto::KeyView name_key = (*name)->bytes();
  SecretBytes bytes = backup_bytes(kMagic2, vault_id, name_key, &content_key);
  auto tmp = write_key_temp(final_path, "." + std::string(vault_id) + ".content.tmp-", bytes);
  if (!tmp) return std::unexpected(backup_failed());
  // Replace only the file that was read: another writer's change stands.
  auto again = read_backup_bytes(final_path);
  if (!again || !base::constant_time_equal(*again, *current))
    return std::unexpected(backup_failed());
  // The temporary is in the same folder, so the rename stays within one file system and swaps the
  // file in one step: a reader finds the old form or the new one, never a part.
  if (::rename(tmp->path().c_str(), final_path.c_str()) != 0)
    return std::unexpected(backup_failed());
  // The temporary's name is gone after the rename, so nothing is left to remove. On each earlier
  // return it is dropped unkept and removed.
  tmp->keep();
  if (!base::sync_dir(folder_of(final_path))) return std::unexpected(backup_failed());
  if (!reads_back(final_path, bytes)) return std::unexpected(backup_failed());
  return {};
}

// ---------------------------------------------------------- key export file

namespace detail {

std::expected<base::TempFile, IoError> create_key_temp(const fs::path& final_path,
                                                       std::string_view prefix) {
  auto tmp = base::TempFile::create(folder_of(final_path), prefix, 0600);
  if (!tmp) return std::unexpected(tmp.error());
  // The umask can only have narrowed the bits; the owner must still read it back.
  if (::fchmod(tmp->fd(), 0600) != 0) return std::unexpected(IoError::last());
  return tmp;
}

// Counts each byte that is not a UTF-8 continuation byte (10xxxxxx). "é" is C3 A9: C3 counts, A9
// does not, which gives 1. The text is not checked for being valid UTF-8.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Header, 58 bytes: magic (6), m, t and p as little-endian u32 at 6, 10 and 14, salt at 18, nonce
// at 34. Then the sealed vault id, name key and optional content key, with a 16-byte tag: 58 + 68
// + 16 = 142 bytes, or 174 with a content key. import_key reads these same offsets.
Result<Bytes> seal_export(std::string_view vault_id, const NameKey& name_key,
                          const std::optional<crypto::Key>& content_key, std::string_view password,
                          ExportParams params) {
  if (!crypto::is_vault_id(vault_id)) return std::unexpected(Error::manifest_field("vault_id"));
  // One draw for both: the first 16 bytes are the salt, the other 24 the nonce. Both are new for
  // each export, even under the same password.
  std::array<std::uint8_t, 40> random{};
  base::random_bytes(random);
  Bytes out;
  const std::size_t plain_len = 36 + 32 + (content_key ? 32 : 0);
  out.reserve(kExportHeaderSize + plain_len + crypto::kTagSize);
  base::append(out, std::string_view(content_key ? "KSKEY2" : "KSKEY1"));
  base::append_le32(out, params.m);
  base::append_le32(out, params.t);
  base::append_le32(out, params.p);
  out.insert(out.end(), random.begin(), random.end());
  ByteView salt = ByteView(random).first(16);
  std::span<const std::uint8_t, crypto::kNonceSize> nonce(random.data() + 16, crypto::kNonceSize);

  // Goes through the range checks that import uses, so no file is written with parameters that
  // import would refuse.
  auto kek = export_kek(base::as_bytes(password), salt, params.m, params.t, params.p);
  if (!kek) return std::unexpected(kek.error());
  SecretBytes plain;
  plain.reserve(plain_len);
  plain.insert(plain.end(), vault_id.begin(), vault_id.end());
  plain.insert(plain.end(), name_key.bytes().begin(), name_key.bytes().end());
  if (content_key)
    plain.insert(plain.end(), content_key->span().begin(), content_key->span().end());
  // Copied while out holds just the header. It is the associated data, so a changed magic, cost,
  // salt or nonce makes the opening fail.
  Bytes header(out.begin(), out.end());
  out.resize(kExportHeaderSize + plain_len + crypto::kTagSize);
  crypto::detail::aead_seal(kek->span(), nonce, header, plain, out.data() + kExportHeaderSize);
  return out;
}

}  // namespace detail

Result<Bytes> export_key(const fs::path& vault_folder, const std::optional<fs::path>& backup_folder,
                         const KeyStore& store, std::string_view password) {
  // The minimum is ten code points, not ten bytes, and it is tested before any file or key is
  // touched.
  if (detail::scalar_count(password) < 10)
    return std::unexpected(Error::manifest_field("password"));
  auto text = base::read_file(vault_folder / manifest::FILE_NAME, manifest::MAX_SIZE + 1);
  if (!text) {
    // A manifest too large to read is the reader's own refusal.
    if (text.error().kind == IoKind::InvalidData) return std::unexpected(Error(Error::TooLarge));
    return std::unexpected(Error::io(text.error()));
  }
  auto parsed = manifest::read(ByteView(*text));
  if (!parsed) return std::unexpected(parsed.error());
  auto header = NameHeader::from_manifest(*parsed);
  if (!header) return std::unexpected(Error::manifest_field("name_protection"));
  const std::string& vault_id = parsed->vault_id;
  if (vault_id.size() != 36) return std::unexpected(Error::manifest_field("vault_id"));

  auto name_key = resolve(vault_id, *header, backup_folder, store);
  if (!name_key) return std::unexpected(name_key.error());
  std::optional<crypto::Key> content;
  // A vault with a crypto section has to yield its content key, or the export fails; it does not
  // fall back to a file with the name key alone.
  if (parsed->crypto) {
    auto cipher = resolve_content(vault_id, *parsed->crypto, backup_folder, store);
    if (!cipher) return std::unexpected(cipher.error());
    content.emplace(cipher->key());
  }
  return detail::seal_export(vault_id, *name_key, content, password, detail::ExportParams{});
}

Result<crypto::Key> export_kek(ByteView password, ByteView salt, std::uint32_t m, std::uint32_t t,
                               std::uint32_t p) {
  // Import passes these numbers straight from a file that is not yet authenticated, so they are
  // bounded before any derivation work. Argon2 needs at least 8 blocks of memory per lane: with p
  // = 4, m has to be 32 or more. As p is at most 4 by then, 8 * p cannot overflow.
  if (t < 1 || t > 10 || p < 1 || p > 4 || m < 8 || m > 1048576 || m < 8 * p || salt.size() != 16) {
    return std::unexpected(Error(Error::KeyMismatch));
  }
  crypto::Key out;
  if (!crypto::detail::argon2id(password, salt, m, t, p, out.span())) {
    return std::unexpected(Error::io(IoError::custom(IoKind::Other, "key derivation failed")));
  }
  return out;
}

// Opens and checks the whole file before touching the folder, so a wrong password changes nothing
// on disk. The keys go only to the backup file; the secret store is not written here.
Result<std::string> import_key(ByteView file, std::string_view password,
                               const fs::path& backup_folder) {
  bool form2;
  // An exact size for each magic, so the fixed offsets used below stay inside the file and the
  // plaintext.
  if (file.size() == kExportSize1 && starts_with(file, "KSKEY1")) {
    form2 = false;
  } else if (file.size() == kExportSize2 && starts_with(file, "KSKEY2")) {
    form2 = true;
  } else {
    return std::unexpected(Error(Error::KeyMismatch));
  }
  ByteView header = file.first(kExportHeaderSize);
  auto kek = export_kek(base::as_bytes(password), header.subspan(18, 16),
                        base::load_le32(header.data() + 6), base::load_le32(header.data() + 10),
                        base::load_le32(header.data() + 14));
  if (!kek) return std::unexpected(kek.error());
  std::span<const std::uint8_t, crypto::kNonceSize> nonce(header.data() + 34, crypto::kNonceSize);
  SecretBytes plain(file.size() - kExportHeaderSize - crypto::kTagSize);
  // A wrong password and an altered file look the same here and get the same error.
  if (!crypto::detail::aead_open(kek->span(), nonce, header, file.subspan(kExportHeaderSize),
                                 plain.data())) {
    return std::unexpected(Error(Error::KeyMismatch));
  }
  std::string vault_id(base::as_text(ByteView(plain).first(36)));
  // The id becomes part of a file name below, so its shape is checked even though the text has
  // been authenticated.
  if (!crypto::is_vault_id(vault_id)) return std::unexpected(Error(Error::KeyMismatch));
  NameKey name_key(std::span<const std::uint8_t, 32>(plain.data() + 36, 32));

  // An empty folder (the variable set to nothing) would show as a bare ": ...".
  if (backup_folder.empty()) return std::unexpected(backup_failed(std::string(kEmptyBackupFolder)));
  // The folder holds keys: one made here is its owner's alone from the start,
  // and so is every folder made on the way to it. One already there keeps
  // its mode.
  if (auto made = base::make_private_dirs(backup_folder); !made) {
    return std::unexpected(
        backup_failed(backup_folder.string() + ": " +
                      std::error_code(made.error().os_code, std::generic_category()).message()));
  }

  const std::string shown = backup_path(backup_folder, vault_id).string();
  // Three outcomes: a file that gives no key of this vault stops the import, one with the same
  // name key is kept, so a repeated import succeeds, and a missing one is written.
  auto existing = read_backup(backup_folder, vault_id);
  if (!existing) {
    return std::unexpected(backup_failed(why_import_cannot_use(backup_folder, vault_id)));
  }
  if (*existing) {
    if (!base::constant_time_equal((*existing)->bytes(), name_key.bytes())) {
      return std::unexpected(
          backup_failed(shown + " already holds a different name key for this vault"));
    }
  } else if (auto w = write_backup(backup_folder, vault_id, name_key); !w) {
    return std::unexpected(w.error());
  }

  if (form2) {
    // The content key follows the vault id and the name key in the plaintext: 36 + 32 = 68.
    crypto::Key content(std::span<const std::uint8_t, 32>(plain.data() + 68, 32));
    auto held = content_backup(backup_folder, vault_id);
    if (held) {
      if (!held->equals(content.span())) {
        return std::unexpected(
            backup_failed(shown + " already holds a different content key for this vault"));
      }
    } else if (auto a = add_content_backup(backup_folder, vault_id, content.span()); !a) {
      return std::unexpected(a.error());
    }
  }
  return vault_id;
}

}  // namespace kestrin::namekey
