#pragma once
// The built kestrin-worker driven as the watcher drives it: a temporary
// folder for the vault, its keys and a protected folder, and a clock the
// test moves. Shared by the worker process tests, one file per area.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "worker/client.h"
#include "worker/protocol/host_request.h"
#include "worker/protocol/response.h"

namespace kestrin_worker::testing {

namespace fs = std::filesystem;
namespace protocol = kestrin_worker::protocol;
using kestrin_worker::client::CallResult;
using kestrin_worker::client::ClientError;
using kestrin_worker::client::VaultWorker;
using protocol::Reply;
using protocol::Request;
using kestrin::testing::read_all;
using kestrin::testing::TempDir;

inline constexpr std::string_view kVaultId = "3b241101-e2bb-4255-8caf-4136c566a962";
inline constexpr std::int64_t kSecond = 1'000'000'000;

// "ok <reply kind>" or "error <error kind>", or the failure's text.
std::string kind_of(const CallResult& r);

// `bytes` of text with numbers, the same for the same seed.
std::string prose(std::size_t bytes, unsigned seed);

// The virtual size of the process, as /proc tells it.
std::optional<std::uint64_t> vm_size(pid_t pid);

class WorkerProcess : public ::testing::Test {
 protected:
  WorkerProcess();
  ~WorkerProcess() override;

  fs::path vault() const { return tmp_ / "vault"; }
  fs::path keys() const { return tmp_ / "keys"; }
  fs::path docs() const { return tmp_ / "docs"; }

  static VaultWorker client(std::uint64_t memory = kestrin_worker::client::kMemoryCap);
  protocol::Keys key_sources() const;
  Request create_request(const fs::path& root, std::string_view id = kVaultId) const;
  Request open_request() const;
  // Makes the vault, protects docs() and answers the vault's name.
  std::string create_and_protect(VaultWorker& w);
  static void write(const fs::path& p, std::string_view content);
  // Ticks once a (fake) second until nothing is pending; answers the files captured.
  std::uint64_t tick_until_idle(VaultWorker& w, const std::string& name);
  Reply::History history(VaultWorker& w, const std::string& name, const fs::path& p);
  // Restores the newest revision of `p` and answers its bytes.
  std::string restored(VaultWorker& w, const std::string& name, const fs::path& p);

  TempDir tmp_;
  std::int64_t now_ = 1'800'000'000 * kSecond;
  int restores_ = 0;
};

}  // namespace kestrin_worker::testing
