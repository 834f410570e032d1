/*
 * Seals a vault's keys under a password and returns the resulting file as hexadecimal text. The
 * key settings choose the store and the optional backup folder, the engine does the sealing, and
 * its errors are reduced to four kinds with one fixed message.
 */
#include "host/key_export.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/secret.h"
#include "engine/crypto/namekey.h"

namespace kestrin_host {

namespace {

using protocol::Reply;
using protocol::Response;

constexpr std::string_view kNotExported = "the vault key could not be exported";

}  // namespace

Response export_key(const fs::path& vault, const protocol::Keys& keys, std::string_view password) {
  std::unique_ptr<kestrin::namekey::KeyStore> store;
  if (keys.store == protocol::KeyStoreKind::Os) {
    store = std::make_unique<kestrin::namekey::BackupFirstOsStore>();
  } else {
    store = std::make_unique<kestrin::namekey::NoOsStore>();
  }
  std::optional<fs::path> backup_folder;
  if (keys.backup_dir) backup_folder = fs::path(*keys.backup_dir);
  auto file = kestrin::namekey::export_key(vault, backup_folder, *store, password);
  if (!file) {
    using kestrin::error::Error;
    const Error& e = file.error();
    std::string kind = "io";
    // This error covers other fields too, so the reason is checked; any other field stays "io".
    if (e.is(Error::ManifestField) && e.reason() == "password") {
      kind = "weak_password";
    } else if (e.is(Error::KeyMismatch)) {
      kind = "wrong_key";
    } else if (e.is(Error::KeyNotFound)) {
      kind = "key_missing";
    }
    return Response::error(std::move(kind), std::string(kNotExported));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  Reply::KeyFile out;
  out.hex.reserve(file->size() * 2);
  for (const std::uint8_t b : *file) {
    // The high half comes first: 0x3f gives "3", then "f".
    out.hex.push_back(kDigits[b >> 4]);
    out.hex.push_back(kDigits[b & 15]);
  }
  // The raw copy is wiped once the text exists, and the text is moved into the reply, not copied.
  kestrin::base::wipe(file->data(), file->size());
  return Response::ok(Reply{std::move(out)});
}

}  // namespace kestrin_host
