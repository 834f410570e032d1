#pragma once
// The store of "sftp" targets: every key is a file below a remote folder on
// an SSH server, reached over SFTP with password authentication. The
// server's host key must match the target's pin (the SHA-256 of the key's
// wire encoding, written "SHA256:" and 43 base64 digits); a target without
// a pin fails with no_pin and the fingerprint it saw, so a user can pin it.
//
// An upload is written to the key's file name followed by ".part" and moved
// over the object with the OpenSSH POSIX-rename extension, so the object is
// replaced whole or not at all. Its bytes go out with several write requests
// in flight, and the link-attribute queries of a path's folders go out
// together (see client.h).
//
// A store keeps up to kMaxSessions connections to the server, each with
// the same host-key check and password, one SFTP channel and a thread of
// its own ("kestrin-sftp"), since libssh is blocking. An operation takes an
// idle connection, or opens one more while fewer are open, or waits for one
// to come free; so the uploads a backup run keeps in flight go side by side.
// Operations wait for their connection's thread without blocking the run
// time. An operation's time limit starts once it holds a connection.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "remote/store/profile.h"
#include "remote/store/secrets.h"
#include "remote/store/store.h"

namespace kestrin_remote::sftp {

using Pin = std::array<std::uint8_t, 32>;

// Connections of one store at most: as many as the uploads a backup run
// keeps in flight.
inline constexpr std::size_t kMaxSessions = 4;
// Largest object read or written.
inline constexpr std::size_t kMaxObject = 1073741824;
// Most directory entries read in one listing; deepest folder in it.
inline constexpr std::size_t kMaxEntries = 100000;
inline constexpr std::size_t kMaxDepth = 64;

// The fingerprint of a host key the handler refused, shared between the
// handler and the store; and, in words, what the server last refused (the
// password, or an action on a path), for a failure of kind denied.
class Seen {
 public:
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void refuse(std::string what) {
    std::lock_guard lock(mutex_);
    refused_ = std::move(what);
  }
  std::optional<std::string> refusal() const {
    std::lock_guard lock(mutex_);
    return refused_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  std::optional<std::string> refused_;
};

// The pin of an "ssh_pin" text: none for the empty text; "SHA256:" and the
// unpadded standard base64 of 32 bytes, exactly as it encodes again; any
// other text fails with other "config_invalid".
store::Result<std::optional<Pin>> parse_pin(std::string_view text);
// The fingerprint text of a SHA-256 digest: "SHA256:" and 43 base64 digits.
std::string fingerprint_text(const Pin& digest);

// Object keys and list prefixes: not empty, no leading "/", no "\" or
// control character, no empty, "." or ".." segment, no segment ending in
// ".part" (other "bad_key"); then more than 4096 bytes or 64 segments is
// too_large.
store::Result<void> key_ok(std::string_view key);
// Remote folders: absolute, no "\" or control character, no "." or ".."
// segment (other "bad_key").
store::Result<void> path_ok(std::string_view path);

// The SSH client's check of the server's host key: accepted only when it
// matches the pin; a refused key's fingerprint goes into the slot.
struct Handler {
  std::shared_ptr<Seen> seen;
  std::optional<Pin> pin;

  bool check_server_key(const Pin& key_digest) const;
};

class SftpStore : public store::RemoteStore {
 public:
  ~SftpStore() override;

  asio::awaitable<store::Result<void>> put(std::string key, store::Bytes bytes) override;
  asio::awaitable<store::Result<void>> put_shared(std::string key,
                                                  store::SharedBytes bytes) override;
  asio::awaitable<store::Result<std::optional<store::Bytes>>> get(std::string key) override;
  asio::awaitable<store::Result<std::vector<std::string>>> list(std::string prefix) override;
  asio::awaitable<store::Result<void>> remove(std::string key) override;

  // host_key_changed once the handler refused a key; else the error itself.
  store::StoreError classify(store::StoreError e) const;
  std::optional<std::string> refusal() const override;

  struct Conn;
  struct Pool;

 private:
  friend asio::awaitable<store::Result<store::StorePtr>> open_seen(const profile::Profile&,
                                                                   const secrets::JobSecrets&,
                                                                   std::shared_ptr<Seen>,
                                                                   const secrets::Source&);
  SftpStore() = default;
  static store::Result<void> check(std::string_view key);
  template <class T>
  asio::awaitable<store::Result<T>> frame(std::function<store::Result<T>(Conn&)> body);

  // The connections, idle and in use, and what it takes to open more.
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Seen> seen_;
  std::chrono::seconds timeout_{10};
};

// Connects one store of the target: pin, folder, host and port checked
// first, then the SSH connection, the host key, the password and the SFTP
// channel, whose server must offer the POSIX-rename extension. The store
// keeps the password (in a wiped buffer) for its further connections.
asio::awaitable<store::Result<store::StorePtr>> open_seen(
    const profile::Profile& profile, const secrets::JobSecrets& secrets, std::shared_ptr<Seen> seen,
    const secrets::Source& source = secrets::system_source());

}  // namespace kestrin_remote::sftp
