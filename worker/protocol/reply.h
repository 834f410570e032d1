#pragma once
// The successful answer to a request: one JSON object tagged by "kind",
// written with "kind" first and the kind's members after it in table order.
// A record kind (`listed`, `settings`, `status`, ...) has its record's
// members beside "kind" in the same object.
//
// Reading takes the kept value of an answer's "result": "kind" may stand
// anywhere in the object, or first in an array followed by the members by
// position, and may be given as the kind's text or its index in the table.
// Unknown members are dropped and defaults filled, so a reply read and
// written again is always in its normal form.
//
// The records' field tables (key order, presence, defaults) are in
// reply_fields.h.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/secret.h"
#include "worker/protocol/kind_holder.h"
#include "worker/protocol/reply_records.h"
#include "worker/protocol/status.h"

namespace kestrin_worker::protocol {

struct Reply : detail::KindHolder<Reply> {
  // ---- The struct and unit kinds; record kinds use their records -------------------

  struct Pong {
    std::string version;
    static constexpr std::string_view json_name = "struct variant Reply::Pong";
    static constexpr auto json_fields();
    bool operator==(const Pong&) const = default;
  };

  struct Opened {
    std::string vault;                 // the name later requests use
    std::vector<std::string> folders;  // the vault's protected folders
    static constexpr std::string_view json_name = "struct variant Reply::Opened";
    static constexpr auto json_fields();
    bool operator==(const Opened&) const = default;
  };

  struct Protected {
    std::int64_t root = 0;  // the folder's row in the index's roots
    static constexpr std::string_view json_name = "struct variant Reply::Protected";
    static constexpr auto json_fields();
    bool operator==(const Protected&) const = default;
  };

  struct Unprotected {
    bool was_protected = false;
    static constexpr std::string_view json_name = "struct variant Reply::Unprotected";
    static constexpr auto json_fields();
    bool operator==(const Unprotected&) const = default;
  };

  struct Forgotten {
    bool found = false;
    std::uint64_t versions = 0;
    std::uint64_t freed_bytes = 0;
    static constexpr std::string_view json_name = "struct variant Reply::Forgotten";
    static constexpr auto json_fields();
    bool operator==(const Forgotten&) const = default;
  };

  // Figures about the vault that only the producer and the user interpret.
  struct Insights {
    json::Value totals;
    static constexpr std::string_view json_name = "struct variant Reply::Insights";
    static constexpr auto json_fields();
    bool operator==(const Insights&) const = default;
  };

  struct Folders {
    std::vector<FolderInfo> folders;
    static constexpr std::string_view json_name = "struct variant Reply::Folders";
    static constexpr auto json_fields();
    bool operator==(const Folders&) const = default;
  };

  struct Remotes {
    std::string list;  // JSON text of an array of backup target profiles
    static constexpr std::string_view json_name = "struct variant Reply::Remotes";
    static constexpr auto json_fields();
    bool operator==(const Remotes&) const = default;
  };

  struct BackupReady {
    std::string vault_dir;
    kestrin::base::SecretString seed;  // 64 hexadecimal digits; checked by the consumer
    static constexpr std::string_view json_name = "struct variant Reply::BackupReady";
    static constexpr auto json_fields();
    bool operator==(const BackupReady&) const = default;
  };

  struct Gone {
    std::uint64_t recorded = 0;
    static constexpr std::string_view json_name = "struct variant Reply::Gone";
    static constexpr auto json_fields();
    bool operator==(const Gone&) const = default;
  };

  struct Hinted {
    bool queued = false;
    static constexpr std::string_view json_name = "struct variant Reply::Hinted";
    static constexpr auto json_fields();
    bool operator==(const Hinted&) const = default;
  };

  struct Reconciled {
    std::uint64_t queued = 0;
    std::uint64_t online_only = 0;
    std::uint64_t pending = 0;
    static constexpr std::string_view json_name = "struct variant Reply::Reconciled";
    static constexpr auto json_fields();
    bool operator==(const Reconciled&) const = default;
  };

  struct History {
    std::vector<RevisionInfo> revisions;  // oldest first
    static constexpr std::string_view json_name = "struct variant Reply::History";
    static constexpr auto json_fields();
    bool operator==(const History&) const = default;
  };

  struct Done {
    static constexpr std::string_view json_name = "unit variant Reply::Done";
    static constexpr auto json_fields();
    bool operator==(const Done&) const = default;
  };

  struct Access {
    std::vector<AccessAlert> alerts;
    static constexpr std::string_view json_name = "struct variant Reply::Access";
    static constexpr auto json_fields();
    bool operator==(const Access&) const = default;
  };

  // The answer of a sync or group request, any JSON value, null included.
  struct SyncInfo {
    json::Value info;
    static constexpr std::string_view json_name = "struct variant Reply::SyncInfo";
    static constexpr auto json_fields();
    bool operator==(const SyncInfo&) const = default;
  };

  struct KeyFile {
    kestrin::base::SecretString hex;  // a key export file, lower-case hexadecimal
    static constexpr std::string_view json_name = "struct variant Reply::KeyFile";
    static constexpr auto json_fields();
    bool operator==(const KeyFile&) const = default;
  };

  struct Pending {
    std::vector<PendingInfo> items;
    static constexpr std::string_view json_name = "struct variant Reply::Pending";
    static constexpr auto json_fields();
    bool operator==(const Pending&) const = default;
  };

  struct StoreListing {
    std::vector<StoreEntry> entries;
    static constexpr std::string_view json_name = "struct variant Reply::StoreListing";
    static constexpr auto json_fields();
    bool operator==(const StoreListing&) const = default;
  };

  // The kinds in their index order; the index is part of the format.
  using Kinds = detail::KindList<Pong, Opened, Protected, Unprotected, Forgotten, ListInfo,
                                 FolderLevel, Insights, SettingsInfo, RecompressInfo, MeasureInfo,
                                 Folders, Remotes, BackupReady, Gone, Hinted, TickInfo, Reconciled,
                                 StatusInfo, History, RestoredInfo, Done, Access, SyncInfo, KeyFile,
                                 ServiceInfo, Pending, StoreListing>;

  static constexpr std::array<std::string_view, 28> json_tag_names{
      "pong",     "opened",       "protected", "unprotected",  "forgotten", "listed",
      "level",    "insights",     "settings",  "recompressed", "measured",  "folders",
      "remotes",  "backup_ready", "gone",      "hinted",       "ticked",    "reconciled",
      "status",   "history",      "restored",  "done",         "access",    "sync_info",
      "key_file", "service",      "pending",   "store_listing"};
  static constexpr json::TagSpec json_tags{"kind", json_tag_names, "internally tagged enum Reply",
                                           true};

  // The kind's text.
  std::string_view kind() const { return json_tag_names[index()]; }

  // Appends the compact JSON object. `Buf` is std::string, or a wiped buffer
  // (base::SecretString) for replies that carry a seed or a key file.
  void to_json(std::string& out) const;
  void to_json(kestrin::base::SecretString& out) const;

  // Reads a reply from a value the envelope reader kept. Errors carry no
  // position and never quote the seed or the key file.
  static ReadResult<Reply> read_content(const json::Value& v);

  // The default reply is a pong with no version; a moved-from one is done.
  // Copies, destruction and comparison reach the held kind through one
  // table, compiled in reply_value.cpp.
  using KindHolder::KindHolder;
};

extern template class detail::KindHolder<Reply>;

static_assert(Reply::Kinds::size == Reply::json_tag_names.size());

}  // namespace kestrin_worker::protocol

namespace kestrin::json {

// A reply's kinds are read and written in reply.cpp alone: an answer that
// holds a reply calls there instead of compiling every kind again.
template <>
struct Codec<kestrin_worker::protocol::Reply> {
  static Result<void> read(const Value& v, kestrin_worker::protocol::Reply& out,
                           const FieldOptions& o);
  static void write(std::string& out, const kestrin_worker::protocol::Reply& r);
  static void write(detail::Sink& out, const kestrin_worker::protocol::Reply& r);
  template <class Buf>
  static void write(Buf& out, const kestrin_worker::protocol::Reply& r) {
    detail::Sink sink(out);
    write(sink, r);
  }
};

}  // namespace kestrin::json
