#pragma once
// The service's durable state, "sync.json" in the sync data folder: the
// devices it knows, the shared folders it owns or joined, the shares it
// ended, the leaves still to tell, and the discovery and keeping settings.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs_fwd.h"
#include "base/io_error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "sync/msg/records.h"
#include "sync/net/net.h"

namespace kestrin_sync::service {

using net::SocketAddr;

struct Peer {
  std::string id;
  std::string public_key;  // 64 hex digits
  std::string name;
  std::uint64_t paired_at = 0;
  std::vector<SocketAddr> addrs;
  std::uint32_t v = 0;
  bool trusted = true;
  std::optional<std::string> presence;
  std::optional<std::string> kind;
  bool admin = false;

  static constexpr std::string_view json_name = "struct Peer";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using kestrin::json::field;
    return kestrin::json::Fields{
        field("id", &Peer::id),
        field("public", &Peer::public_key),
        field("name", &Peer::name),
        field("paired_at", &Peer::paired_at),
        field("addrs", &Peer::addrs).defaulted(),
        field("v", &Peer::v).defaulted(),
        field("trusted", &Peer::trusted).defaulted(true),
        field("presence", &Peer::presence).optional().omit_if_empty(),
        field("kind", &Peer::kind).optional().omit_if_empty(),
        field("admin", &Peer::admin).defaulted().omit_if_empty(),
    };
  }
  bool operator==(const Peer&) const = default;
};

struct Share {
  std::string id;
  std::string name;
  std::string folder;
  bool owner = false;
  std::vector<std::string> peers;
  std::vector<SocketAddr> owner_addrs;
  bool on_demand = false;
  bool offer = true;
  bool quick_access = false;
  std::optional<std::string> ended;
  std::map<std::string, Access> access;
  std::vector<std::string> revoked;
  std::optional<Access> my_access;
  std::optional<std::string> created_for;
  bool nas = false;

  static constexpr std::string_view json_name = "struct Share";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using kestrin::json::field;
    return kestrin::json::Fields{
        field("id", &Share::id),
        field("name", &Share::name),
        field("folder", &Share::folder),
        field("owner", &Share::owner),
        field("peers", &Share::peers),
        field("owner_addrs", &Share::owner_addrs),
        field("on_demand", &Share::on_demand).defaulted(),
        field("offer", &Share::offer).defaulted(true),
        field("quick_access", &Share::quick_access).defaulted(),
        field("ended", &Share::ended).optional().omit_if_empty(),
        field("access", &Share::access).defaulted().omit_if_empty(),
        field("revoked", &Share::revoked).defaulted().omit_if_empty(),
        field("my_access", &Share::my_access).optional().omit_if_empty(),
        field("created_for", &Share::created_for).optional().omit_if_empty(),
        field("nas", &Share::nas).defaulted().omit_if_empty(),
    };
  }
  bool operator==(const Share&) const = default;
};

struct Leaving {
  std::string device;
  std::string share;
  bool remove = false;

  static constexpr std::string_view json_name = "struct Leaving";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using kestrin::json::field;
    return kestrin::json::Fields{field("device", &Leaving::device), field("share", &Leaving::share),
                                 field("remove", &Leaving::remove)};
  }
  bool operator==(const Leaving&) const = default;
};

struct Tombstone {
  std::string share;
  bool remove = false;
  std::uint64_t at = 0;

  static constexpr std::string_view json_name = "struct Tombstone";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using kestrin::json::field;
    return kestrin::json::Fields{field("share", &Tombstone::share),
                                 field("remove", &Tombstone::remove), field("at", &Tombstone::at)};
  }
  bool operator==(const Tombstone&) const = default;
};

struct Store {
  std::vector<Peer> peers;
  std::vector<Share> shares;
  std::vector<Tombstone> ended;
  bool discovery_off = false;
  std::optional<std::string> auto_keep;
  std::vector<std::string> auto_skip;
  std::vector<Leaving> leaving;

  static constexpr std::string_view json_name = "struct Store";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using kestrin::json::field;
    return kestrin::json::Fields{
        field("peers", &Store::peers),
        field("shares", &Store::shares),
        field("ended", &Store::ended).defaulted(),
        field("discovery_off", &Store::discovery_off).defaulted().omit_if_empty(),
        field("auto_keep", &Store::auto_keep).optional().omit_if_empty(),
        field("auto_skip", &Store::auto_skip).defaulted().omit_if_empty(),
        field("leaving", &Store::leaving).defaulted().omit_if_empty(),
    };
  }
  bool operator==(const Store&) const = default;
};

// The text of the file: pretty JSON, two spaces per level, no final line
// feed.
std::string store_to_text(const Store& store);
// Reads the text of the file; any broken rule fails the whole of it.
kestrin::json::Result<Store> store_from_text(std::string_view text);

// How a read of the state file went.
// Damaged: the file could not be read and could not be set aside either; it
// must be set aside before anything is written in its place.
enum class LoadOutcome : std::uint8_t { Read, Missing, SetAside, Damaged };

struct Loaded {
  Store store;
  LoadOutcome outcome = LoadOutcome::Missing;
  std::string aside;  // the damaged file's new path when it was set aside
};

// Reads "sync.json" of the data folder. A file that cannot be read or
// parsed is renamed to "sync.json.damaged-<now>" (said once on the error
// stream) and the store starts empty: its pairings are never overwritten.
Loaded load_store(const std::filesystem::path& data_dir, std::uint64_t now);
// Moves a damaged "sync.json" aside as "sync.json.damaged-<now>"; its path,
// or the error that kept it in place. A file that is gone is no error.
std::expected<std::string, kestrin::base::IoError> set_aside(const std::filesystem::path& data_dir,
                                                             std::uint64_t now);
// Writes "sync.json" of the data folder whole, private to the user, synced.
std::expected<void, kestrin::base::IoError> save_store(const std::filesystem::path& data_dir,
                                                       const Store& store);

}  // namespace kestrin_sync::service
