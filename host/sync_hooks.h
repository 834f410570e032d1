#pragma once
// What the vault host asks of the sync service, and the stand-in of a build
// without one.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"

namespace kestrin_worker::protocol {
struct HostRequest;
struct Response;
}  // namespace kestrin_worker::protocol

namespace kestrin_sync::service {
class SyncService;
}

namespace kestrin_host {

namespace fs = std::filesystem;
namespace protocol = kestrin_worker::protocol;

// ---- the sync service's part in the loop --------------------------------------------------

// What the loop asks of the sync service.
class SyncHooks {
 public:
  virtual ~SyncHooks() = default;
  // A sync service runs in this process.
  virtual bool running() const = 0;
  // Starts the sync service for the vault; why it cannot (WouldBlock while
  // another process's service uses the sync data folder).
  virtual std::expected<void, kestrin::base::IoError> start(const fs::path& vault,
                                                            bool service_mode) = 0;
  // Keeps the pairing window open while no device is trusted (server mode).
  virtual void pairing_window() = 0;
  // The periodic keep step over the protected folders.
  virtual void auto_keep(const std::vector<std::string>& folders) = 0;
  // The shared folders whose first sync still runs: their baselines are held.
  virtual std::vector<std::string> first_sync_running() = 0;
  // The folders that cannot be read or written now.
  virtual void hold_folders(const std::map<std::string, std::string>& blocked) = 0;
  // The shared folders whose owner and access are watched besides the
  // protected ones.
  virtual std::vector<std::string> shared_folders() = 0;
  // Carries out one sync or group host request on the running service.
  virtual protocol::Response request(const protocol::HostRequest& request) = 0;
  // The running service itself, for the server's console; none when it
  // does not run (or is not a real one).
  virtual std::shared_ptr<kestrin_sync::service::SyncService> service() const { return nullptr; }
  // Where the lines about sync events go, now and for a service started
  // later; an empty function stops them. Once it returns, an earlier
  // function is not called any more.
  virtual void report_lines(std::function<void(std::string)> say) { (void)say; }
};

// What a sync or group request is answered while the sync service cannot
// start in this build.
inline constexpr std::string_view kNoSync = "device sync is not available in this build";

// This build has no sync service: it never runs and never starts.
class NoSync final : public SyncHooks {
 public:
  bool running() const override { return false; }
  std::expected<void, kestrin::base::IoError> start(const fs::path&, bool) override;
  void pairing_window() override {}
  void auto_keep(const std::vector<std::string>&) override {}
  std::vector<std::string> first_sync_running() override { return {}; }
  void hold_folders(const std::map<std::string, std::string>&) override {}
  std::vector<std::string> shared_folders() override { return {}; }
  protocol::Response request(const protocol::HostRequest&) override;
};

// The folders whose owner and access the host watches: the protected ones
// and the shared ones, in byte order, each once.
std::vector<std::string> watched_folders(const std::vector<std::string>& folders, SyncHooks& sync);

}  // namespace kestrin_host
