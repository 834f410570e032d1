#pragma once
// The vault's name key, the key stores that hold it (and the content
// cipher's device key) outside the vault, the key backup file and the key
// export file.
//
// The name key is 32 random bytes made when a vault is created; it is never
// written into the vault folder. The manifest keeps only its check value
// (member "name_protection"). Two places outside the vault hold it: the key
// backup file in a folder the user chooses, and a key store (the operating
// system's secret store, or nothing).
//
// Key backup file "<vault id>.key", mode 0600, never rewritten with other
// keys, only grown from the first form to the second:
//   "KSNK1" (105 bytes): magic, vault id (36), name key (32), BLAKE3 of the rest (32)
//   "KSNK2" (137 bytes): magic, vault id (36), name key (32), content key (32), BLAKE3 (32)
//
// Key export file (".kskey"), integers little-endian:
//   header (58): "KSKEY1" or "KSKEY2", Argon2id m, t, p (u32 each), salt (16), nonce (24)
//   XChaCha20-Poly1305 of vault id (36), name key (32) [, content key (32)],
//   with the header as associated data, then the tag (16).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/file.h"
#include "base/io_error.h"
#include "base/secret.h"
#include "engine/core/error.h"
#include "engine/crypto/crypto.h"
#include "platform/secret_store.h"

namespace kestrin::manifest {
struct Manifest;
}

namespace kestrin::namekey {

namespace fs = std::filesystem;
using error::Result;

// The service of the secret-store items that hold name keys and device keys.
inline constexpr std::string_view kService = "Kestrin name key";

class NameKey {
 public:
  // 32 bytes from the operating system's random source.
  static NameKey generate();
  explicit NameKey(crypto::KeyView bytes) : key_(bytes) {}

  crypto::KeyView bytes() const { return key_.span(); }
  // HMAC-SHA-256 under the key over the check text and the vault id, first 16 bytes.
  std::array<std::uint8_t, 16> check_value(std::string_view vault_id) const;
  // The same as lower-case hex, as the manifest holds it.
  std::string check_hex(std::string_view vault_id) const;

 private:
  crypto::Key key_;
};

// The manifest's "name_protection": the key id (the vault id) and the check value.
struct NameHeader {
  std::string key_id;
  std::string check_value;

  // The member "name_protection" when it is an object whose "key_id" and
  // "check_value" are strings; otherwise none.
  static std::optional<NameHeader> from_manifest(const manifest::Manifest& manifest);
  // Sets "name_protection": replaced where it stands, or appended.
  void store_in(manifest::Manifest& manifest) const;

  bool operator==(const NameHeader&) const = default;
};

// Where keys are kept outside the vault. Used through a shared reference.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual Result<std::optional<NameKey>> get(std::string_view account) const = 0;
  virtual Result<void> put(std::string_view account, crypto::KeyView key) const = 0;
  // True when the key backup file is to be tried before the store.
  virtual bool prefer_backup() const = 0;
};

// The operating system's secret store, items of the service "Kestrin name
// key". Every failure of the store is "OS secret store unavailable"; an item
// whose secret is not exactly 32 bytes counts as no key.
class OsKeyStore {
 public:
  OsKeyStore() : store_(std::string(kService)) {}
  Result<std::optional<NameKey>> get(std::string_view account) const;
  Result<void> put(std::string_view account, crypto::KeyView key) const;

 private:
  platform::SecretStore store_;
};

// The operating system's store, with the key backup file tried first.
class BackupFirstOsStore final : public KeyStore {
 public:
  Result<std::optional<NameKey>> get(std::string_view account) const override {
    return os_.get(account);
  }
  Result<void> put(std::string_view account, crypto::KeyView key) const override {
    return os_.put(account, key);
  }
  bool prefer_backup() const override { return true; }

 private:
  OsKeyStore os_;
};

// No store: finds nothing, keeps nothing.
class NoOsStore final : public KeyStore {
 public:
  Result<std::optional<NameKey>> get(std::string_view) const override { return std::nullopt; }
  Result<void> put(std::string_view, crypto::KeyView) const override { return {}; }
  bool prefer_backup() const override { return false; }
};

// Makes the name key of a vault being created: writes the key backup file
// (the folder must exist and lie outside the vault), offers the key to the
// store, and returns the key and the header for the manifest.
Result<std::pair<NameKey, NameHeader>> create(std::string_view vault_id, const fs::path& vault_root,
                                              const fs::path& backup_folder, const KeyStore& store);
// Finds the name key of an existing vault in the backup file and the store.
Result<NameKey> resolve(std::string_view vault_id, const NameHeader& header,
                        const std::optional<fs::path>& backup_folder, const KeyStore& store);

// Makes the content key of a vault being created: adds it to the key backup
// file (which must already hold the name key), offers a new device key to the
// store, and returns the cipher with the manifest's crypto section in its
// device form, the content key wrapped under the device key.
Result<std::pair<crypto::ContentCipher, manifest::CryptoHeader>> create_content(
    std::string_view vault_id, const fs::path& backup_folder, const KeyStore& store);
// Finds the content key of an existing vault without a password: from the
// key backup file and from the device wrap with the store's device key.
Result<crypto::ContentCipher> resolve_content(std::string_view vault_id,
                                              const manifest::CryptoHeader& header,
                                              const std::optional<fs::path>& backup_folder,
                                              const KeyStore& store);

// ------------------------------------------------------------ key backup file

// What a command that needs the key backup folder says when it has none.
inline constexpr std::string_view kNoBackupFolder =
    "no key backup folder was given (--key-backup or KESTRIN_KEY_BACKUP)";
// What writing the keys says of a key backup folder given as an empty path.
inline constexpr std::string_view kEmptyBackupFolder = "the key backup folder is an empty path";

inline constexpr std::size_t kBackupSize1 = 105;
inline constexpr std::size_t kBackupSize2 = 137;

fs::path backup_path(const fs::path& folder, std::string_view vault_id);
// The name key; none when the folder holds no file for this vault.
Result<std::optional<NameKey>> read_backup(const fs::path& folder, std::string_view vault_id);
// The content key; the file must have the second form.
Result<crypto::Key> content_backup(const fs::path& folder, std::string_view vault_id);
// Writes the first form; refuses a file that already exists.
Result<void> write_backup(const fs::path& folder, std::string_view vault_id, const NameKey& key);
// Turns the first form into the second.
Result<void> add_content_backup(const fs::path& folder, std::string_view vault_id,
                                crypto::KeyView content_key);
// At most the first 138 bytes of the file, in a wiped buffer.
std::expected<base::SecretBytes, base::IoError> read_backup_bytes(const fs::path& path);

// ------------------------------------------------------------ key export file

inline constexpr std::size_t kExportHeaderSize = 58;
inline constexpr std::size_t kExportSize1 = 142;
inline constexpr std::size_t kExportSize2 = 174;

// The keys of the vault in `vault_folder`, found through the backup folder
// and the store, sealed under a password of at least 10 characters.
Result<base::Bytes> export_key(const fs::path& vault_folder,
                               const std::optional<fs::path>& backup_folder, const KeyStore& store,
                               std::string_view password);
// The key that seals an export file: Argon2id over the password and salt.
Result<crypto::Key> export_kek(base::ByteView password, base::ByteView salt, std::uint32_t m,
                               std::uint32_t t, std::uint32_t p);
// Reads an export file and writes its keys into the key backup file of the
// folder (created if missing); returns the vault id.
Result<std::string> import_key(base::ByteView file, std::string_view password,
                               const fs::path& backup_folder);

namespace detail {

struct ExportParams {
  std::uint32_t m = 65536;
  std::uint32_t t = 3;
  std::uint32_t p = 1;
};
// Builds the bytes of an export file with the given Argon2id parameters.
Result<base::Bytes> seal_export(std::string_view vault_id, const NameKey& name_key,
                                const std::optional<crypto::Key>& content_key,
                                std::string_view password, ExportParams params);
// Creates an empty temporary file for key bytes beside `final_path`,
// exclusively and with mode 0600 whatever the umask.
std::expected<base::TempFile, base::IoError> create_key_temp(const fs::path& final_path,
                                                             std::string_view prefix);
// Number of Unicode scalar values of a UTF-8 text.
std::size_t scalar_count(std::string_view text);

}  // namespace detail

}  // namespace kestrin::namekey
