#pragma once
// The vault host's sync hooks on the real sync service: the service started
// for the vault's sync data folder, the watcher's sync steps, and the answers
// to the sync and group host requests.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/io_error.h"
#include "base/json.h"
#include "host/sync_hooks.h"

namespace kestrin_sync::service {
class SyncService;
}

namespace kestrin_host {

using kestrin_sync::service::SyncService;

// Starts the sync service of a desktop vault host: the sync data folder of
// the vault (`sync_dir_for`), the host name as the device name ("Computer"
// when it cannot be read, is empty or is not UTF-8), and a notifier that
// opens the desktop application on its devices page when a device asks to
// join, to pair or to link.
std::expected<std::shared_ptr<SyncService>, kestrin::base::IoError> start_sync(
    const fs::path& vault, bool service_mode);

// Starts the sync service of an always-on server: the vault's sync data
// folder, the server's device name, its folders root and NAS folder, and a
// notifier that ignores every event (nobody sits at a server's screen).
std::expected<std::shared_ptr<SyncService>, kestrin::base::IoError> start_server_sync(
    const fs::path& vault, bool service_mode, const std::string& device_name,
    const std::string& folders_root, const std::optional<std::string>& nas);

// The device name of this computer as the sync service shows it.
std::string device_name();

// How a failure of the sync service or the group manager is named in an
// answer. Status requests (the answer is the service's status) and view
// requests (the answer is the operation's own result) name them by two
// tables; `share` marks `sync_share`, whose "not found" means no network.
std::string status_word(const kestrin::base::IoError& e, bool share = false);
std::string view_word(const kestrin::base::IoError& e);

// The answer to one sync or group request (kinds 17 to 61) on a running
// service.
protocol::Response sync_answer(SyncService& service, const protocol::HostRequest& request);

// The answer to a request that looks at the files of shared folders
// (sync_files, sync_search, sync_find, sync_file_info, sync_archive,
// sync_archive_open), before its failure is named (sync_views.cpp).
std::expected<kestrin::json::Value, kestrin::base::IoError> file_view(
    SyncService& service, const protocol::HostRequest& request);

// The folders of the shared folders whose first sync still runs, from the
// service's status: their baselines are held by the worker's tick.
std::vector<std::string> first_sync_folders(const kestrin::json::Value& status);

// The hooks on the real service. The service is started on the first call
// that needs it and kept for the rest of the process; a failed start leaves
// nothing behind, so the next sync request (or the loop's next try) tries
// again. Why a start failed is said once for each reason, as a line of its
// own (a sync data folder that another process's service uses, a thread
// the system would not start), and a start that works after one was said
// to have failed says "sync started".
class ServiceSync final : public SyncHooks {
 public:
  using Starter = std::function<std::expected<std::shared_ptr<SyncService>, kestrin::base::IoError>(
      const fs::path& vault, bool service_mode)>;

  // `server`: the service is a server's, which keeps its pairing window
  // open while no device is trusted.
  explicit ServiceSync(Starter starter = start_sync, bool server = false);
  ~ServiceSync() override;

  bool running() const override;
  std::expected<void, kestrin::base::IoError> start(const fs::path& vault,
                                                    bool service_mode) override;
  void pairing_window() override;
  void auto_keep(const std::vector<std::string>& folders) override;
  std::vector<std::string> first_sync_running() override;
  void hold_folders(const std::map<std::string, std::string>& blocked) override;
  std::vector<std::string> shared_folders() override;
  protocol::Response request(const protocol::HostRequest& request) override;

  // The running service; none before it started.
  std::shared_ptr<SyncService> service() const override;
  void report_lines(std::function<void(std::string)> say) override;

 private:
  Starter starter_;
  bool server_ = false;
  mutable std::mutex mu_;
  std::shared_ptr<SyncService> service_;
  std::function<void(std::string)> say_;
  // Why the last start failed, as said; none when no failure was said
  // since the last start that worked.
  std::optional<std::string> told_;
};

}  // namespace kestrin_host
