#pragma once
// Where a watched vault lives with respect to the protected store, and the
// location marker `location.json` that records it.
//
// The marker is a small JSON object that records where a vault lives when it
// is not where the user's path says (moved by relocate, or kept in the
// protected store), and the sync data folder that goes with it. Other parts
// of the system keep their own keys in the same object, so the marker is only
// ever merged into, never replaced whole.
//
// `Protection` is the watcher's side of moving a vault into the store and
// back out: the store's service does the moving, this follows its progress,
// keeps the marker up to date, answers the five protected-store host requests
// and reopens the vault where it landed. On this build the service cannot be
// reached, so a vault that is not already marked as living in the store stays
// where it is and the requests that need the service answer "service_down".

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/json.h"
#include "cli/protection_link.h"

namespace kestrin_cli::protection {

namespace fs = std::filesystem;

inline constexpr std::string_view kMarkerName = "location.json";
// A marker file of this size or larger is not read.
inline constexpr std::uint64_t kMarkerLimit = 65'536;

// The marker's top-level object. A missing, unreadable, oversized or damaged
// file, or one holding anything but an object, reads as an empty object.
// A key given twice keeps its first place and its last value.
kestrin::json::Object read_marker(const fs::path& marker);

// Sets the given keys in the marker: a key already there keeps its place and
// takes the new value, a new key goes last, every other key stays. The whole
// object is written under a temporary name beside the marker, synced, and
// renamed over it.
std::expected<void, kestrin::base::IoError> save_marker(const fs::path& marker,
                                                        const kestrin::json::Object& keys);

// Takes one key out of the marker, keeping the others in place; a marker
// left empty is removed.
std::expected<void, kestrin::base::IoError> drop_marker_key(const fs::path& marker,
                                                            std::string_view key);

// A marker value that counts as a string or as true.
const std::string* marker_string(const kestrin::json::Object& marker, std::string_view key);
bool marker_true(const kestrin::json::Object& marker, std::string_view key);

// The folder that holds a path, ignoring a trailing separator; the path
// itself when it has no parent (the root).
fs::path parent_folder(const fs::path& path);

// The per-user marker, in the application-support folder; none without a
// home folder.
std::optional<fs::path> user_marker();

// The marker that governs a vault folder: the per-user marker for the
// per-user default vault and for the vault that marker names, else (and
// always without a home folder) the marker beside the vault folder.
fs::path marker_for(const fs::path& vault);

// Whether the marker that governs the vault folder says the vault lives in
// the protected store, or is on its way there.
bool uses_service(const fs::path& vault);

// The volume root of a folder of the store: "/" for an absolute path; a
// relative path fails with InvalidInput ("store path invalid").
std::expected<fs::path, kestrin::base::IoError> store_volume_root(const fs::path& path);

// The failure protection reports with the given kind: "service_down",
// "open_failed", "marker_failed", "sync_move_required" or "no_service".
ClientError failure(std::string_view kind);

// The watcher's options that protection reads and changes: where the vault
// is opened (changed when the vault moves), and what a new worker process
// client is started with.
struct Options {
  std::string vault_dir;
  std::string volume_root;
  std::string worker;  // the worker program
  std::optional<std::string> key_backup;
  protocol::KeyStoreKind key_store = protocol::KeyStoreKind::Os;
};

// Makes the worker clients protection switches between.
struct ClientMakers {
  // A client in service mode; by default over `connect`.
  std::function<std::unique_ptr<WorkerClient>()> service;
  // A client that runs the worker program with the watcher's caps.
  std::function<std::expected<std::unique_ptr<WorkerClient>, ClientError>(
      const std::string& program)>
      worker;
  // The monotonic clock.
  std::function<Clock::time_point()> now;
};

class Protection {
 public:
  // The state of the vault folder the watcher was started for, as its
  // governing marker records it. Never fails.
  explicit Protection(const fs::path& vault, ClientMakers makers = {});

  // One step of following a move into or out of the store. Nothing to
  // report (none), the reply of opening the vault at a new place (normally
  // `opened`: the watcher then watches its folders), or an error of the
  // worker client. May replace `client` and change `options`.
  std::expected<std::optional<protocol::Reply>, ClientError> poll(
      std::unique_ptr<WorkerClient>& client, Options& options);

  // Answers the protected-store host requests (vault_protection,
  // protect_vault, unprotect_vault, pending_list, pending_cancel); none for
  // every other request, which the watcher handles itself. May replace
  // `client`.
  std::optional<protocol::Response> handle(std::unique_ptr<WorkerClient>& client,
                                           const Options& options,
                                           const protocol::HostRequest& request);

  // Opens the vault named by the options through the client: the `opened`
  // reply, "service_down" for any other reply, or the client's error.
  static CallResult open(WorkerClient& client, const Options& options);

  // Merges keys into a marker; "marker_failed" when it cannot be written.
  static std::expected<void, ClientError> save(const fs::path& marker,
                                               const kestrin::json::Object& keys);

  const fs::path& marker() const { return marker_; }
  const protocol::ServiceInfo& service() const { return service_; }
  // Where the vault lies and whether it can be used now.
  enum class State : std::uint8_t {
    Local,         // in its own folder, open
    LocalClosed,   // back in its own folder, not open (yet)
    Stored,        // in the protected store, open through the service
    StoredClosed,  // in the store, not open: the service is down or paused
    Moving,        // a move into or out of the store is under way
  };
  State state() const { return state_; }
  bool uses_service() const {
    return state_ == State::Stored || state_ == State::StoredClosed || state_ == State::Moving;
  }
  bool available() const { return state_ == State::Local || state_ == State::Stored; }
  bool pending() const { return state_ == State::Moving; }

 private:
  std::expected<std::optional<protocol::Reply>, ClientError> come_back(
      std::unique_ptr<WorkerClient>& client, Options& options);
  CallResult protect_vault(std::unique_ptr<WorkerClient>& client, const Options& options);
  CallResult unprotect_vault(WorkerClient& client);
  protocol::Response ending(CallResult result);
  void expect_move();
  // The vault cannot be used for now; a move under way stays so.
  void close_view();
  fs::path beside_marker(std::string_view name) const;

  fs::path marker_;
  ClientMakers makers_;
  protocol::ServiceInfo service_;
  Clock::time_point next_poll_;
  State state_ = State::Local;
};

}  // namespace kestrin_cli::protection
