#pragma once
// The store of "ftp" targets: every key is a file below the target's folder
// on an FTP server, reached over up to four control connections that the
// store opens as operations need them and keeps. With "security" other than
// "ftp" each connection is switched to TLS and the server's certificate must
// match the target's SHA-256 pin; with "ftp" the same client runs in plain
// text.
//
// A target without a pin is not refused before connecting: the first
// connection shows the certificate the server presented, and the operation
// fails with no_pin while `seen_fingerprint` names it, so a user can pin it.
//
// Each operation holds one connection, so up to four run side by side; its
// time limit starts once it holds one, and every step of it that waits on
// the server ends within the target's time-out. A failed operation drops
// its connection, and the next one connects anew. A server that refuses a
// further connection leaves the store with those it has. An upload goes to
// a temporary name and is renamed over the object, so a failed upload never
// damages the object it replaces. Where the server lets the client set
// modes, what the store makes is kept to the account it signs in with.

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
// The ending of the temporary name an upload is written under (the object's
// name, "#", a tag of the upload's own, then this). A key never holds "#",
// so no object has such a name; listings pass over them.
inline constexpr std::string_view kPartSuffix = "#part";

// Most control connections open at once.
inline constexpr std::size_t kMaxConnections = 4;

// The least time an operation is given, whatever shorter time-out the
// profile names: an FTP server may take its time over a command.
inline constexpr std::chrono::seconds kLeastLimit{60};

class BackupStore : public store::RemoteStore {
 public:
  // The store of an "ftp" target. Reads the port, pin, folder and password
  // and checks them; connects nothing.
  static store::Result<std::unique_ptr<BackupStore>> make(
      const profile::Profile& profile, const secrets::JobSecrets& secrets,
      const secrets::Source& source = secrets::system_source());
  ~BackupStore() override;

  asio::awaitable<store::Result<void>> put(std::string key, store::Bytes bytes) override;
  asio::awaitable<store::Result<void>> put_shared(std::string key,
                                                  store::SharedBytes bytes) override;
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
  asio::awaitable<store::Result<T>> frame(store::Duration limit, const Body& body);

  std::shared_ptr<Shared> shared_;
};

}  // namespace kestrin_remote::ftps
