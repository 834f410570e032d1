#pragma once
// Where a watched vault lives with respect to the protected store (the
// location marker that records it is in host/marker.h).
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
#include "host/marker.h"
#include "host/protection_link.h"
#include "host/protection_options.h"

namespace kestrin_host::protection {

namespace fs = std::filesystem;

// The failure protection reports with the given kind: "service_down",
// "open_failed", "marker_failed", "sync_move_required" or "no_service".
ClientError failure(std::string_view kind);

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

}  // namespace kestrin_host::protection
