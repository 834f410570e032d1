#pragma once
// Worker requests: the JSON instructions the watcher sends to the process
// that holds a vault open (the worker executable or the protected-store
// service). One compact object per request, its kind named by "op", which is
// always written first; the kind's fields follow in their table order.
//
// Reading accepts "op" anywhere in the object, ignores members that are no
// field of the kind, refuses a repeated member, fills defaults and also takes
// the positional form [op, field, field, ...]. Secrets (`Password`) are held
// in buffers that are wiped when released, and the text a request is written
// into is such a buffer too.
//
// The records' field tables (key order, presence, defaults) are in
// request_fields.h.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/secret.h"
#include "worker/protocol/key_store_kind.h"
#include "worker/protocol/kind_holder.h"
#include "worker/protocol/reply_records.h"

namespace kestrin_worker::protocol {

// A secret text inside a request (a backup job's secrets, a key-export
// password), written and read as a bare JSON string and wiped when released.
using Password = kestrin::base::SecretString;

constexpr json::EnumNames<2> json_enum(KeyStoreKind) {
  return {"enum KeyStoreKind", {"os", "none"}};
}

// The key sources named in create and open requests.
struct Keys {
  KeyStoreKind store = KeyStoreKind::Os;
  std::optional<std::string> backup_dir;  // the key backup folder, if any

  static constexpr std::string_view json_name = "struct Keys";
  static constexpr auto json_fields();
  bool operator==(const Keys&) const = default;
};

struct Request : detail::KindHolder<Request> {
  // ---- The kinds, in declaration order (the order of `json_tag_names`) ----------

  struct Ping {
    static constexpr std::string_view json_name = "unit variant Request::Ping";
    static constexpr auto json_fields();
    bool operator==(const Ping&) const = default;
  };

  struct Create {
    std::string root;
    std::string volume_root;
    std::string vault_id;
    std::string name;
    std::string created;
    std::string index_location;
    bool encrypt = true;
    Keys keys;
    static constexpr std::string_view json_name = "struct variant Request::Create";
    static constexpr auto json_fields();
    bool operator==(const Create&) const = default;
  };

  struct Open {
    std::string root;
    std::string volume_root;
    Keys keys;
    bool frozen = false;
    static constexpr std::string_view json_name = "struct variant Request::Open";
    static constexpr auto json_fields();
    bool operator==(const Open&) const = default;
  };

  struct Close {
    std::string vault;
    static constexpr std::string_view json_name = "struct variant Request::Close";
    static constexpr auto json_fields();
    bool operator==(const Close&) const = default;
  };

  struct Protect {
    std::string vault;
    std::string folder;
    static constexpr std::string_view json_name = "struct variant Request::Protect";
    static constexpr auto json_fields();
    bool operator==(const Protect&) const = default;
  };

  struct Unprotect {
    std::string vault;
    std::string folder;
    static constexpr std::string_view json_name = "struct variant Request::Unprotect";
    static constexpr auto json_fields();
    bool operator==(const Unprotect&) const = default;
  };

  struct ForgetFolder {
    std::string vault;
    std::string folder;
    static constexpr std::string_view json_name = "struct variant Request::ForgetFolder";
    static constexpr auto json_fields();
    bool operator==(const ForgetFolder&) const = default;
  };

  struct List {
    std::string vault;
    std::optional<std::string> under;
    std::optional<std::string> filter;
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
    static constexpr std::string_view json_name = "struct variant Request::List";
    static constexpr auto json_fields();
    bool operator==(const List&) const = default;
  };

  struct GetSettings {
    std::string vault;
    static constexpr std::string_view json_name = "struct variant Request::GetSettings";
    static constexpr auto json_fields();
    bool operator==(const GetSettings&) const = default;
  };

  struct SetSettings {
    std::string vault;
    SettingsInfo settings;
    static constexpr std::string_view json_name = "struct variant Request::SetSettings";
    static constexpr auto json_fields();
    bool operator==(const SetSettings&) const = default;
  };

  struct Recompress {
    std::string vault;
    std::optional<std::string> under;
    std::int64_t after = 0;
    std::uint64_t max_bytes = 0;
    static constexpr std::string_view json_name = "struct variant Request::Recompress";
    static constexpr auto json_fields();
    bool operator==(const Recompress&) const = default;
  };

  struct Measure {
    std::string vault;
    static constexpr std::string_view json_name = "struct variant Request::Measure";
    static constexpr auto json_fields();
    bool operator==(const Measure&) const = default;
  };

  struct Folders {
    std::string vault;
    static constexpr std::string_view json_name = "struct variant Request::Folders";
    static constexpr auto json_fields();
    bool operator==(const Folders&) const = default;
  };

  struct Subfolders {
    std::string vault;
    std::string under;
    static constexpr std::string_view json_name = "struct variant Request::Subfolders";
    static constexpr auto json_fields();
    bool operator==(const Subfolders&) const = default;
  };

  struct Insights {
    std::string vault;
    std::int32_t offset_min = 0;
    static constexpr std::string_view json_name = "struct variant Request::Insights";
    static constexpr auto json_fields();
    bool operator==(const Insights&) const = default;
  };

  struct Level {
    std::string vault;
    std::string under;
    bool folders = false;
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
    static constexpr std::string_view json_name = "struct variant Request::Level";
    static constexpr auto json_fields();
    bool operator==(const Level&) const = default;
  };

  struct SetLabel {
    std::string vault;
    std::string folder;
    std::optional<std::string> label;
    static constexpr std::string_view json_name = "struct variant Request::SetLabel";
    static constexpr auto json_fields();
    bool operator==(const SetLabel&) const = default;
  };

  struct Remotes {
    std::string vault;
    static constexpr std::string_view json_name = "struct variant Request::Remotes";
    static constexpr auto json_fields();
    bool operator==(const Remotes&) const = default;
  };

  struct BackupPrepare {
    std::string vault;
    std::string target_id;
    std::string snapshot_to;  // empty: no snapshot (a verify run)
    std::vector<std::string> exclude;
    static constexpr std::string_view json_name = "struct variant Request::BackupPrepare";
    static constexpr auto json_fields();
    bool operator==(const BackupPrepare&) const = default;
  };

  struct BackupRun {
    std::string vault;
    std::string profile;  // JSON text of one backup target profile
    std::string action;
    Password secret;  // JSON text of the job's secrets map
    static constexpr std::string_view json_name = "struct variant Request::BackupRun";
    static constexpr auto json_fields();
    bool operator==(const BackupRun&) const = default;
  };

  struct BackupCancel {
    std::string vault;
    static constexpr std::string_view json_name = "struct variant Request::BackupCancel";
    static constexpr auto json_fields();
    bool operator==(const BackupCancel&) const = default;
  };

  struct ExportKey {
    std::string vault;
    Password password;
    static constexpr std::string_view json_name = "struct variant Request::ExportKey";
    static constexpr auto json_fields();
    bool operator==(const ExportKey&) const = default;
  };

  struct SetRemotes {
    std::string vault;
    std::string list;  // JSON text of an array of backup target profiles
    static constexpr std::string_view json_name = "struct variant Request::SetRemotes";
    static constexpr auto json_fields();
    bool operator==(const SetRemotes&) const = default;
  };

  struct Gone {
    std::string vault;
    std::string path;
    std::optional<std::int64_t> now_ns;
    static constexpr std::string_view json_name = "struct variant Request::Gone";
    static constexpr auto json_fields();
    bool operator==(const Gone&) const = default;
  };

  struct Hint {
    std::string vault;
    std::string path;
    std::optional<std::int64_t> now_ns;
    static constexpr std::string_view json_name = "struct variant Request::Hint";
    static constexpr auto json_fields();
    bool operator==(const Hint&) const = default;
  };

  struct Tick {
    std::string vault;
    std::optional<std::int64_t> now_ns;
    std::vector<std::string> hold_baselines;
    static constexpr std::string_view json_name = "struct variant Request::Tick";
    static constexpr auto json_fields();
    bool operator==(const Tick&) const = default;
  };

  struct Reconcile {
    std::string vault;
    std::string folder;
    std::optional<std::int64_t> now_ns;
    static constexpr std::string_view json_name = "struct variant Request::Reconcile";
    static constexpr auto json_fields();
    bool operator==(const Reconcile&) const = default;
  };

  struct SetFrozen {
    std::string vault;
    bool frozen = false;
    static constexpr std::string_view json_name = "struct variant Request::SetFrozen";
    static constexpr auto json_fields();
    bool operator==(const SetFrozen&) const = default;
  };

  struct Status {
    std::string vault;
    static constexpr std::string_view json_name = "struct variant Request::Status";
    static constexpr auto json_fields();
    bool operator==(const Status&) const = default;
  };

  struct History {
    std::string vault;
    std::string path;
    static constexpr std::string_view json_name = "struct variant Request::History";
    static constexpr auto json_fields();
    bool operator==(const History&) const = default;
  };

  struct Restore {
    std::string vault;
    std::int64_t revision = 0;
    std::string target;
    bool replace = false;
    static constexpr std::string_view json_name = "struct variant Request::Restore";
    static constexpr auto json_fields();
    bool operator==(const Restore&) const = default;
  };

  struct ServiceHello {
    std::string client_version;
    static constexpr std::string_view json_name = "struct variant Request::ServiceHello";
    static constexpr auto json_fields();
    bool operator==(const ServiceHello&) const = default;
  };

  struct Migrate {
    std::string source;
    static constexpr std::string_view json_name = "struct variant Request::Migrate";
    static constexpr auto json_fields();
    bool operator==(const Migrate&) const = default;
  };

  struct ListPending {
    std::string vault;
    static constexpr std::string_view json_name = "struct variant Request::ListPending";
    static constexpr auto json_fields();
    bool operator==(const ListPending&) const = default;
  };

  struct CancelPending {
    std::string vault;
    std::string id;
    static constexpr std::string_view json_name = "struct variant Request::CancelPending";
    static constexpr auto json_fields();
    bool operator==(const CancelPending&) const = default;
  };

  struct PurgePending {
    std::string vault;
    std::string id;
    static constexpr std::string_view json_name = "struct variant Request::PurgePending";
    static constexpr auto json_fields();
    bool operator==(const PurgePending&) const = default;
  };

  struct StoreList {
    std::string under;  // relative to the store's root; empty names the root
    static constexpr std::string_view json_name = "struct variant Request::StoreList";
    static constexpr auto json_fields();
    bool operator==(const StoreList&) const = default;
  };

  struct MoveBack {
    std::string target;
    static constexpr std::string_view json_name = "struct variant Request::MoveBack";
    static constexpr auto json_fields();
    bool operator==(const MoveBack&) const = default;
  };

  using Kinds = detail::KindList<Ping, Create, Open, Close, Protect, Unprotect, ForgetFolder, List,
                                 GetSettings, SetSettings, Recompress, Measure, Folders, Subfolders,
                                 Insights, Level, SetLabel, Remotes, BackupPrepare, BackupRun,
                                 BackupCancel, ExportKey, SetRemotes, Gone, Hint, Tick, Reconcile,
                                 SetFrozen, Status, History, Restore, ServiceHello, Migrate,
                                 ListPending, CancelPending, PurgePending, StoreList, MoveBack>;

  static constexpr std::array<std::string_view, 38> json_tag_names{
      "ping",          "create",        "open",        "close",          "protect",
      "unprotect",     "forget_folder", "list",        "get_settings",   "set_settings",
      "recompress",    "measure",       "folders",     "subfolders",     "insights",
      "level",         "set_label",     "remotes",     "backup_prepare", "backup_run",
      "backup_cancel", "export_key",    "set_remotes", "gone",           "hint",
      "tick",          "reconcile",     "set_frozen",  "status",         "history",
      "restore",       "service_hello", "migrate",     "list_pending",   "cancel_pending",
      "purge_pending", "store_list",    "move_back"};
  static constexpr json::TagSpec json_tags{"op", json_tag_names, "internally tagged enum Request",
                                           false};
  // Deepest nesting of arrays and objects a request may hold, its own object
  // counting as the first level.
  static constexpr std::size_t kMaxDepth = 127;

  // The op word of this request's kind.
  std::string_view op() const { return json_tag_names[index()]; }

  // The compact JSON text, in a buffer that is wiped when released.
  kestrin::base::SecretString to_json() const;

  // Reads one request from a whole buffer: exactly one value, then only
  // blanks. Errors found while the text is scanned (syntax, nesting, "op")
  // carry their position; errors in the kind's fields carry none and never
  // quote a secret.
  static ReadResult<Request> from_json(std::string_view bytes);

  // The default request is a ping. Copies, destruction and comparison reach
  // the held kind through one table, compiled in request_value.cpp.
  using KindHolder::KindHolder;
};

extern template class detail::KindHolder<Request>;

static_assert(Request::Kinds::size == Request::json_tag_names.size());

}  // namespace kestrin_worker::protocol
