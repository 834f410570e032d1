#pragma once
// The store of the object-storage kinds ("s3", "webdav", "share"): whole
// objects of at most 24 MiB under keys relative to the target's root
// folder, through an object-storage client.
//
// Every operation checks its key first, then runs its body on a thread of
// its own under the target's time-out; a body still running at the deadline
// is abandoned (its request cancelled) and the operation fails with timeout.

#include <chrono>
#include <memory>
#include <optional>

#include "remote/store/profile.h"
#include "remote/store/secrets.h"
#include "remote/store/store.h"
#include "remote/targets/object/client.h"

namespace kestrin_remote::store {

// What a share target logs in with before each operation: a copy of its
// profile and a password (empty; wiped when dropped).
struct ShareLogin {
  profile::Profile profile;
  secrets::Secret password;
};

// Largest object the store takes and gives back: 24 MiB.
inline constexpr std::uint64_t kMaxObjectBytes = 25'165'824;
// Most names one listing may hold.
inline constexpr std::size_t kMaxListNames = 1'000'000;

class OperatorStore : public RemoteStore {
 public:
  OperatorStore(std::shared_ptr<object::ObjectClient> client, std::chrono::milliseconds timeout,
                std::optional<ShareLogin> share_login);

  asio::awaitable<Result<void>> put(std::string key, Bytes bytes) override;
  asio::awaitable<Result<void>> put_shared(std::string key, SharedBytes bytes) override;
  asio::awaitable<Result<std::optional<Bytes>>> get(std::string key) override;
  asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) override;
  asio::awaitable<Result<void>> remove(std::string key) override;

  // The operations' bodies, without key check and deadline: blocking calls,
  // run on a thread of their own by the operations above.
  static Result<std::optional<Bytes>> get_body(object::ObjectClient& client, const std::string& key,
                                               const object::Cancel& cancel);
  static Result<void> put_body(object::ObjectClient& client, const std::string& key,
                               const Bytes& bytes, const object::Cancel& cancel);
  static Result<std::vector<std::string>> list_body(object::ObjectClient& client,
                                                    const std::string& prefix,
                                                    const object::Cancel& cancel);
  static Result<void> remove_body(object::ObjectClient& client, const std::string& key,
                                  const object::Cancel& cancel);

 private:
  // The share login step: nothing to do on this platform but to build and
  // wipe the one-entry secrets map; it never fails.
  Result<void> login() const;

  std::shared_ptr<object::ObjectClient> client_;
  std::chrono::milliseconds timeout_;
  std::optional<ShareLogin> share_login_;
};

}  // namespace kestrin_remote::store
