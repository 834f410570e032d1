#pragma once
// The store of "ftp" targets: every key is a file below the target's folder
// on an FTP server, reached over one control connection that the store opens
// on first use and keeps. With "security" other than "ftp" the connection is
// switched to TLS and the server's certificate must match the target's
// SHA-256 pin; with "ftp" the same client runs in plain text.
//
// A target without a pin is not refused before connecting: the first
// connection shows the certificate the server presented, and the operation
// fails with no_pin while `seen_fingerprint` names it, so a user can pin it.
//
// One operation at a time holds the connection; each one's time limit starts
// once it holds it. A failed operation drops the connection, and the next
// one connects anew. An upload goes to a temporary name and is renamed over
// the object, so a failed upload never damages the object it replaces.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "remote/store/profile.h"
#include "remote/store/runtime.h"
#include "remote/store/secrets.h"
#include "remote/store/store.h"

namespace kestrin_remote::ftps {

// Largest object the store reads or writes.
inline constexpr std::size_t kMaxObject = 25165824;
// Largest listing of one folder, and most entries in it.
inline constexpr std::size_t kMaxListing = 8388608;
inline constexpr std::size_t kMaxEntries = 100000;
// Most folders listed, or waiting to be listed, in one list; most keys.
inline constexpr std::size_t kMaxFolders = 100000;
inline constexpr std::size_t kMaxKeys = 1000000;
// The ending of the temporary name an upload is written under. A key never
// holds "#", so no object has such a name; listings pass over them.
inline constexpr std::string_view kPartSuffix = "#part";

// The least time an operation is given, whatever shorter time-out the
// profile names: an FTP server may take its time over a command.
inline constexpr std::chrono::seconds kLeastLimit{60};

class BackupStore : public store::RemoteStore {
 public:
  // The store of an "ftp" target. Reads the port, pin, folder and password
  // and checks them; connects nothing. `least` is the least time an
  // operation is given (tests that stop a server shorten it).
  static store::Result<std::unique_ptr<BackupStore>> make(
      const profile::Profile& profile, const secrets::JobSecrets& secrets,
      const secrets::Source& source = secrets::system_source(),
      std::chrono::seconds least = kLeastLimit);
  ~BackupStore() override;

  asio::awaitable<store::Result<void>> put(std::string key, store::Bytes bytes) override;
  asio::awaitable<store::Result<std::optional<store::Bytes>>> get(std::string key) override;
  asio::awaitable<store::Result<std::vector<std::string>>> list(std::string prefix) override;
  asio::awaitable<store::Result<void>> remove(std::string key) override;

  // The fingerprint (SHA-256, upper-case hex pairs joined by ":") of the
  // certificate the last connection attempt refused, if it refused one.
  std::optional<std::string> seen_fingerprint() const override;

  // The object path of a key: the folder without trailing "/", "/", the key.
  std::string path(std::string_view key) const;

  struct Shared;

 private:
  explicit BackupStore(std::shared_ptr<Shared> shared);
  template <class T, class Body>
  asio::awaitable<store::Result<T>> frame(store::Duration limit, Body body);

  std::shared_ptr<Shared> shared_;
  store::Permit gate_;
};

}  // namespace kestrin_remote::ftps
