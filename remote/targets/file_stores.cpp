#include <atomic>

#include "remote/store/lazy.h"
#include "remote/store/target_stores.h"
#include "remote/targets/ftps/store.h"
#include "remote/targets/sftp/sftp.h"

namespace kestrin_remote::store {

Result<StorePtr> open_ftp(const profile::Profile& profile, const secrets::JobSecrets& secrets) {
  // Plain FTP ("security" "ftp") runs through the same client without TLS,
  // on the same connections.
  auto made = ftps::BackupStore::make(profile, secrets);
  if (!made) return std::unexpected(made.error());
  return StorePtr(std::move(*made));
}

Result<StorePtr> open_sftp(const profile::Profile& profile, const secrets::JobSecrets& secrets) {
  // Each connect attempt has a slot of its own for the host key it refuses,
  // which the store it makes keeps for its further connections; the last
  // key refused is kept for the user to pin.
  struct Refused {
    std::shared_ptr<sftp::Seen> reported = std::make_shared<sftp::Seen>();
    std::atomic<std::shared_ptr<sftp::Seen>> current;
  };
  auto refused = std::make_shared<Refused>();
  LazyStore::Connect connect =
      [refused](const profile::Profile& p,
                const secrets::JobSecrets& s) -> asio::awaitable<Result<StorePtr>> {
    auto seen = std::make_shared<sftp::Seen>();
    refused->current.store(seen);
    auto made = co_await sftp::open_seen(p, s, seen);
    if (auto fingerprint = seen->get()) refused->reported->set(*fingerprint);
    co_return made;
  };
  // What the server refused (the sign-in, or an action on a path) goes to
  // the slot of the connect attempt, and of the store it made.
  LazyStore::Refusal refusal = [refused]() -> std::optional<std::string> {
    if (auto seen = refused->current.load()) return seen->refusal();
    return std::nullopt;
  };
  return StorePtr(std::make_unique<LazyStore>(
      profile, secrets, std::move(connect),
      [refused] {
        if (auto seen = refused->current.load()) {
          if (auto fingerprint = seen->get()) return fingerprint;
        }
        return refused->reported->get();
      },
      std::move(refusal)));
}

}  // namespace kestrin_remote::store
