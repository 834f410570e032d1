#pragma once
// The server console's JSON API behind the sign-in: the read routes (GET
// /api/<route>) and the write routes (POST /api/<route>) that show and change
// the folders a server keeps, its devices, speed tests and the vault's
// settings.
//
// The console never opens the vault: everything it shows of the vault, and
// every change to it, goes through the host call, which puts one host request
// through the watcher's main loop and waits for its reply. The sync service is
// called directly on the request's thread. Nothing is cached between
// requests, and no lock of the console's own is held.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "view/host_call.h"

namespace kestrin_sync::service {
class SyncService;
struct SpeedView;
}  // namespace kestrin_sync::service

namespace kestrin_view::console {

namespace json = kestrin::json;

// A route's answer: the JSON object and the HTTP status.
using Answer = std::pair<json::Value, std::uint16_t>;

// How many files one page of `browse` holds.
inline constexpr std::uint64_t kBrowsePage = 200;
// The overview's lists.
inline constexpr std::size_t kRecentEvents = 15;
inline constexpr std::size_t kLargestFolders = 5;

// The error text of every vault route when there is no host call.
inline constexpr std::string_view kVaultNotRunning = "the vault is not running";

// The request context of one console request.
struct Console {
  std::shared_ptr<kestrin_sync::service::SyncService> sync;
  // The folder under which the server keeps the folders of paired devices.
  std::filesystem::path folders_root;
  // The server's data folder: its file system's space is reported.
  std::filesystem::path data_folder;
  // Empty when the console runs without a vault host.
  HostCall host;

  // A read route (`route` is the path after "/api/"): nothing when there is
  // no such route.
  std::optional<Answer> get(std::string_view route, std::string_view query) const;
  // A write route, with the request's body read as JSON.
  std::optional<Answer> post(std::string_view route, const json::Value& body) const;

  // The local folder of a shared folder, from the service's status view.
  static std::optional<std::filesystem::path> folder_of(kestrin_sync::service::SyncService& sync,
                                                        std::string_view share);
  // One object per shared folder with its vault figures and sync state.
  json::Array folders() const;
  json::Value overview() const;
};

// The decoded value of the first query parameter of that name ("" when
// there is none): "+" is a blank, "%XX" a byte, invalid UTF-8 replaced.
std::string param(std::string_view query, std::string_view name);
// A path in comparable form: "/" for every backslash, no trailing "/".
std::string norm(std::string_view path);
// A page offset: decimal digits with at most one leading "+"; anything else,
// or a value beyond 64 bits, is 0.
std::uint64_t read_offset(std::string_view text);
// `path` as plain names joined by "/" when it names a file inside a folder:
// not empty, not rooted, no ".." anywhere and no leading "." component.
// Repeated separators and "." components inside it are dropped, since the
// vault takes only plain names. Nothing when it is not such a path.
std::optional<std::string> plain_relative(std::string_view path);
// The newest test of each kind and the best speeds seen, for the folder list.
json::Value speed_summary(const kestrin_sync::service::SpeedView& view);

// The example of a compose file that mounts NAS folders.
extern const std::string_view kComposeExample;

}  // namespace kestrin_view::console
