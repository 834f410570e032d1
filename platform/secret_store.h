#pragma once
// The operating system's secret store on Linux: the freedesktop Secret
// Service (gnome-keyring, KWallet and others) reached through libsecret.
//
// An item is named by two attributes, "service" and "account", and holds
// secret bytes; looking it up, storing it (creating or replacing the item in
// the default collection) and removing it match on those two attributes
// alone. When no Secret Service answers (no session bus, as on a headless
// machine, or no service on it) every operation fails with Unavailable.
//
// Secrets come back in wiped buffers; they never appear in error texts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/secret.h"

namespace kestrin::platform {

class Error {
 public:
  enum Kind : std::uint8_t {
    Unavailable,  // no session bus or no Secret Service on it
    Failed,       // the service answered with an error (locked, refused, ...)
  };

  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  // What the service or the bus said, for diagnostics.
  const std::string& detail() const { return detail_; }
  // "OS secret store unavailable" or "OS secret store failed: {detail}".
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
};

template <class T>
using Result = std::expected<T, Error>;

class SecretStore {
 public:
  explicit SecretStore(std::string service) : service_(std::move(service)) {}

  const std::string& service() const { return service_; }

  // The secret of the item (service, account), or none when there is none.
  Result<std::optional<base::SecretBytes>> get(std::string_view account) const;
  // Creates the item or replaces its secret.
  Result<void> put(std::string_view account, base::ByteView secret) const;
  // Removes the item; false when there was none.
  Result<bool> remove(std::string_view account) const;

 private:
  std::string service_;
};

}  // namespace kestrin::platform
