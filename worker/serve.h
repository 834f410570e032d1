#pragma once
// The answering side of worker requests: the vaults the worker process holds
// open by name, and one `Response` for every request, carried out with the
// engine. The worker executable feeds it the requests it reads from its
// pipe; nothing here knows about pipes or frames.
//
// A vault is named by its vault id in the `opened` answer and stays open
// until `close` or until the `Server` is dropped, which closes every vault
// and so releases their locks. A vault that another process holds is
// refused with the error kind "vault_busy". Engine failures are answered as
// errors whose kind is a snake_case word for the engine's error kind and
// whose message is the engine's text.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "engine/core/error.h"
#include "engine/crypto/namekey.h"
#include "engine/vault/vault.h"
#include "worker/protocol.h"

namespace kestrin_worker::serve {

namespace fs = std::filesystem;

// The message of the kinds whose subsystem this build does not have yet.
inline constexpr std::string_view kNoRemoteBackups =
    "backups to remote targets are not available in this build yet";
// The message of the protected-store kinds, which only that service answers.
inline constexpr std::string_view kNoService = "The vault operation could not be completed";

// The error kind word for an engine failure ("vault_busy" for a vault that
// another process holds, "invalid_path", "key_not_found", ...).
std::string_view error_kind(const kestrin::error::Error& e);

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // One request's bytes in, the bytes of its one answer out. Bytes that do
  // not read as a request are answered "bad_request" with the reader's text.
  // The answer may carry a key file, so it is a wiped buffer.
  kestrin::base::SecretString answer(std::string_view request);

  // Carries out one request.
  protocol::Response handle(const protocol::Request& request);

  // The names of the open vaults, in byte order.
  std::vector<std::string> open_names() const;

  // Closes every vault: their locks are released and their keys wiped.
  void close_all() { vaults_.clear(); }

 private:
  struct Held {
    fs::path root;
    protocol::Keys keys;
    kestrin::vault::Vault vault;
    std::optional<protocol::TickInfo> last_tick;
  };

  protocol::Response open(const protocol::Request::Open& r);
  protocol::Response create(const protocol::Request::Create& r);
  protocol::Response hold(kestrin::vault::Vault vault, const fs::path& root,
                          const protocol::Keys& keys);
  // The vault a request names, or null.
  Held* find(const std::string& name);

  std::map<std::string, std::unique_ptr<Held>> vaults_;
};

}  // namespace kestrin_worker::serve
