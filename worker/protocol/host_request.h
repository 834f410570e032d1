/*
 * Defines the value that stands for one host request, along with what the host must know to
 * dispatch it. Three lists describe the same 78 kinds in the same order: the types in Kinds, the
 * enumerators in Kind and the rows of kRows. The index kept by the holder is the key into all of
 * them. A request read by from_json is asked for its route and whether it needs the vault, both
 * looked up by that index, and then for its members through the type of its kind. Changing one
 * list means changing the others with it.
 */
#pragma once
// Host requests: what a local program (the desktop application, a scheduled
// task, the command line, the server console) asks of the running watcher.
// One compact JSON object per request, its variant named by "op", which is
// always written first; every member of the variant follows in table order,
// an absent optional written as null.
//
// Reading takes "op" anywhere in the object (or as the first element of a
// positional array), keeps the other members unread until the variant is
// known, then reads them with the variant's field table: unknown keys
// (a "vault" included) are skipped, a repeated member is refused, missing
// members are settled as required, optional (none) or defaulted. A failed
// read yields nothing; a password read before the failure is wiped.
//
// The order of the variants is part of the contract: the host classifies a
// request by its index.
//
// A request holds its variant on the heap behind its index (the variants
// without members take no allocation), and is looked at through get_if<K>()
// and holds<K>(): with 78 variants, a std::variant would make every file
// that handles a request compile its copies and visitors over all of them.
//
// The records' field tables (key order, presence, defaults) are in
// host_request_fields.h.

#include <array>
#include <cstddef>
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
#include "worker/protocol/kind_holder.h"
#include "worker/protocol/reply_records.h"

namespace kestrin_worker::protocol {

// Where the vault host sends a host request.
enum class HostRoute : std::uint8_t {
  Worker,      // to the vault worker, as the worker request of the same name
  Host,        // answered by the host itself
  Protection,  // answered by the protected-store state
  Sync,        // carried out by the sync service
};

// One kind of host request in the table of kinds.
struct HostKindRow {
  // A view of a string literal in kRows, so it stays valid for the whole run and can be copied
  // into other tables freely.
  std::string_view op;    // the "op" word
  // Spelled as the C++ type is; for a variant with members, the same word ends its json_name.
  std::string_view name;  // the variant's name
  HostRoute route;
  // Not implied by the route. In kRows every Worker kind needs the vault and no Sync or Protection
  // kind does, but the Host kinds are mixed: recompress, backup and export_key need it, while
  // pause and cancel_job do not.
  bool needs_vault;  // refused while the protected store holds the vault closed
};

namespace detail {

// The op words of a table of kinds, in its order.
template <std::size_t N>
constexpr std::array<std::string_view, N> ops_of(const std::array<HostKindRow, N>& rows) {
  // Runs at compile time to fill json_tag_names, so the op words are written down once, in the
  // rows. Word i comes from row i: "history" is at 3 in both, which is also the index of History.
  std::array<std::string_view, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = rows[i].op;
  return out;
}

// A variant without members; the index only tells the types apart.
template <std::size_t Index>
struct NoFields {
  // Shared by all variants without members, so it names no single one; the variants with members
  // each spell out their own.
  static constexpr std::string_view json_name = "unit variant HostRequest";
  // Can be defined on the spot because the table is empty. The variants with members only declare
  // theirs here.
  static constexpr auto json_fields() { return json::Fields{}; }
  // With no members to compare, two values of one such type are equal whatever happens; a
  // difference between two requests of this sort can lie only in the kind.
  bool operator==(const NoFields&) const = default;
};

}  // namespace detail

// One request of any kind. The base takes HostRequest as its own parameter and is named while this
// struct is still incomplete, so it can use Kinds only in code that is instantiated later. Each
// kind must be a distinct type, since a type is how get_if, holds and index_of name a kind. To add
// a kind, extend Kinds, Kind and kRows at the same position and give the type a field table if it
// has members.
struct HostRequest : detail::KindHolder<HostRequest> {
  using Version = detail::NoFields<0>;
  using Status = detail::NoFields<1>;
  // One page of a listing, with two optional text members. For both, none and an empty string are
  // different values: one is written as null, the other as "", and they compare unequal.
  struct List {
    std::optional<std::string> under;
    std::optional<std::string> filter;
    // The initialiser sets what a List built in code starts with. Whether the member may be
    // missing from a text, and what then takes its place, is settled by the field table and not
    // here.
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
    static constexpr std::string_view json_name = "struct variant HostRequest::List";
    // Only declared, with a return type the compiler must deduce from the body. Code that reads or
    // writes this variant has to see the definition first, or it does not compile; the same goes
    // for each variant declared this way below.
    static constexpr auto json_fields();
    // Compares member by member and takes in a new member by itself. The fuzz target relies on it
    // to tell whether a request survived being written and read back.
    bool operator==(const List&) const = default;
  };

  struct History {
    std::string path;
    static constexpr std::string_view json_name = "struct variant HostRequest::History";
    static constexpr auto json_fields();
    bool operator==(const History&) const = default;
  };

  struct Restore {
    // Signed, so the type also admits negative numbers; a receiver cannot take the range from the
    // type.
    std::int64_t revision = 0;
    std::string target;
    // Starts as false, so a Restore built without touching it does not ask for a replacement.
    bool replace = false;
    static constexpr std::string_view json_name = "struct variant HostRequest::Restore";
    static constexpr auto json_fields();
    bool operator==(const Restore&) const = default;
  };

  struct Protect {
    std::string folder;
    static constexpr std::string_view json_name = "struct variant HostRequest::Protect";
    static constexpr auto json_fields();
    bool operator==(const Protect&) const = default;
  };

  // Has the same member as Protect and still is a type of its own. Were it an alias of Protect,
  // index_of could not tell the two apart and their checks against Kind would fail.
  struct Unprotect {
    std::string folder;
    static constexpr std::string_view json_name = "struct variant HostRequest::Unprotect";
    static constexpr auto json_fields();
    bool operator==(const Unprotect&) const = default;
  };

  struct ForgetFolder {
    std::string folder;
    static constexpr std::string_view json_name = "struct variant HostRequest::ForgetFolder";
    static constexpr auto json_fields();
    bool operator==(const ForgetFolder&) const = default;
  };

  using GetSettings = detail::NoFields<8>;
  struct SetSettings {
    // Travels as a nested object under a single member and is compared as a whole, which requires
    // SettingsInfo to have an equality operator of its own.
    SettingsInfo settings;
    static constexpr std::string_view json_name = "struct variant HostRequest::SetSettings";
    static constexpr auto json_fields();
    bool operator==(const SetSettings&) const = default;
  };

  using Pause = detail::NoFields<10>;
  using Shutdown = detail::NoFields<11>;
  using Resume = detail::NoFields<12>;
  // Sent to the host and not to the worker, though it needs the open vault as the worker kinds do.
  // An absent folder stays distinct from an empty one.
  struct Recompress {
    std::optional<std::string> folder;
    static constexpr std::string_view json_name = "struct variant HostRequest::Recompress";
    static constexpr auto json_fields();
    bool operator==(const Recompress&) const = default;
  };

  using CancelJob = detail::NoFields<14>;
  struct Backup {
    std::string target;
    // Plain text, not an enumeration: the type admits any word, so whoever carries the request out
    // has to deal with one it does not know.
    std::string action;
    static constexpr std::string_view json_name = "struct variant HostRequest::Backup";
    static constexpr auto json_fields();
    bool operator==(const Backup&) const = default;
  };

  using BackupCancel = detail::NoFields<16>;
  using SyncStatus = detail::NoFields<17>;
  struct SyncShare {
    std::string folder;
    // A length of time in seconds, not a date. It becomes a date only through expires_at, with the
    // clock of whoever calls that, so the clock of the program that sent the request plays no
    // part.
    std::optional<std::uint64_t> expires_in;
    bool multi = false;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncShare";
    static constexpr auto json_fields();
    // When an invitation made at `now_secs` (Unix seconds) stops admitting
    // joins: now plus its lifetime, saturating at the largest value; none
    // when it does not expire.
    std::optional<std::uint64_t> expires_at(std::uint64_t now_secs) const;
    bool operator==(const SyncShare&) const = default;
  };

  using SyncNow = detail::NoFields<19>;
  struct SyncCancelInvite {
    std::string id;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncCancelInvite";
    static constexpr auto json_fields();
    bool operator==(const SyncCancelInvite&) const = default;
  };

  // Takes part in a share by means of a code. SyncJoinOffer below has the same folder and
  // on_demand members but names a device and a share in place of the code.
  struct SyncJoin {
    std::string code;
    std::string folder;
    bool on_demand = false;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncJoin";
    static constexpr auto json_fields();
    bool operator==(const SyncJoin&) const = default;
  };

  struct SyncJoinResolve {
    // The choice is a word, as Backup's action is, and the type sets no limit on what it says.
    std::string choice;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncJoinResolve";
    static constexpr auto json_fields();
    bool operator==(const SyncJoinResolve&) const = default;
  };

  struct SyncJoinOffer {
    std::string device;
    std::string share;
    std::string folder;
    bool on_demand = false;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncJoinOffer";
    static constexpr auto json_fields();
    bool operator==(const SyncJoinOffer&) const = default;
  };

  struct SyncTrust {
    std::string device;
    // One kind serves both directions: true and false are two different orders, and false is what
    // a value built in code starts with.
    bool trusted = false;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncTrust";
    static constexpr auto json_fields();
    bool operator==(const SyncTrust&) const = default;
  };

  struct SyncAccess {
    std::string share;
    std::string device;
    std::string role;
    // SyncShare has expires_at to turn its lifetime into a time; this member has no such helper
    // and is handed on as it was read. Here too, none and 0 are different values.
    std::optional<std::uint64_t> expires;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncAccess";
    static constexpr auto json_fields();
    bool operator==(const SyncAccess&) const = default;
  };

  struct SyncKeepOnServer {
    std::string device;
    std::string folder;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncKeepOnServer";
    static constexpr auto json_fields();
    bool operator==(const SyncKeepOnServer&) const = default;
  };

  struct SyncRevoke {
    std::string share;
    std::string device;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncRevoke";
    static constexpr auto json_fields();
    bool operator==(const SyncRevoke&) const = default;
  };

  struct SyncFiles {
    std::string share;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncFiles";
    static constexpr auto json_fields();
    bool operator==(const SyncFiles&) const = default;
  };

  struct SyncActivity {
    std::string share;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncActivity";
    static constexpr auto json_fields();
    bool operator==(const SyncActivity&) const = default;
  };

  struct SyncSearch {
    std::string query;
    // Absent is a value of its own, written as null, so a search without a share can be told from
    // one that names an empty share.
    std::optional<std::string> share;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncSearch";
    static constexpr auto json_fields();
    bool operator==(const SyncSearch&) const = default;
  };

  struct SyncFind {
    // Kept as a general JSON value, so its shape is not described by this type and must be checked
    // where it is used. Its nesting counts towards kMaxDepth: the request's object is level 1,
    // which leaves 127 levels for the filter.
    json::Value filter;
    // A list, where SyncSearch has at most one share. An empty list is a valid value of the type.
    // Order and repeats are kept and matter when two requests are compared.
    std::vector<std::string> shares;
    std::optional<std::string> device;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncFind";
    static constexpr auto json_fields();
    bool operator==(const SyncFind&) const = default;
  };

  struct SyncFileInfo {
    std::string share;
    std::string p;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncFileInfo";
    static constexpr auto json_fields();
    bool operator==(const SyncFileInfo&) const = default;
  };

  using GroupList = detail::NoFields<33>;
  struct GroupSave {
    // As with SyncFind's filter, the group is carried as unread JSON, so a change to the form of a
    // group needs no change to this struct.
    json::Value group;
    static constexpr std::string_view json_name = "struct variant HostRequest::GroupSave";
    static constexpr auto json_fields();
    bool operator==(const GroupSave&) const = default;
  };

  struct GroupDelete {
    std::string id;
    static constexpr std::string_view json_name = "struct variant HostRequest::GroupDelete";
    static constexpr auto json_fields();
    bool operator==(const GroupDelete&) const = default;
  };

  // The only group kind with more than one member. The others carry a single id, a whole group or,
  // for GroupList, nothing.
  struct GroupAnalyse {
    std::string id;
    std::optional<std::string> override_from;
    // Entries keep their order and their repeats, so two requests confirming the same names in a
    // different order are not equal.
    std::vector<std::string> confirmed;
    static constexpr std::string_view json_name = "struct variant HostRequest::GroupAnalyse";
    static constexpr auto json_fields();
    bool operator==(const GroupAnalyse&) const = default;
  };

  struct GroupResult {
    std::string id;
    static constexpr std::string_view json_name = "struct variant HostRequest::GroupResult";
    static constexpr auto json_fields();
    bool operator==(const GroupResult&) const = default;
  };

  struct GroupRun {
    std::string id;
    static constexpr std::string_view json_name = "struct variant HostRequest::GroupRun";
    static constexpr auto json_fields();
    bool operator==(const GroupRun&) const = default;
  };

  struct GroupStop {
    std::string id;
    static constexpr std::string_view json_name = "struct variant HostRequest::GroupStop";
    static constexpr auto json_fields();
    bool operator==(const GroupStop&) const = default;
  };

  struct SyncTraffic {
    // Unsigned and starting at 0, the smallest value it can hold.
    std::uint64_t since = 0;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncTraffic";
    static constexpr auto json_fields();
    bool operator==(const SyncTraffic&) const = default;
  };

  struct SyncSpeed {
    std::string share;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncSpeed";
    static constexpr auto json_fields();
    bool operator==(const SyncSpeed&) const = default;
  };

  struct SyncBench {
    std::string share;
    // An ordinary text member of this variant. It has nothing to do with the Kind enumeration or
    // the kind() of the request around it.
    std::optional<std::string> kind;
    std::optional<std::string> device;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncBench";
    static constexpr auto json_fields();
    bool operator==(const SyncBench&) const = default;
  };

  struct SyncOpen {
    std::string share;
    std::string p;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncOpen";
    static constexpr auto json_fields();
    bool operator==(const SyncOpen&) const = default;
  };

  struct SyncArchive {
    std::string share;
    std::string p;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncArchive";
    static constexpr auto json_fields();
    bool operator==(const SyncArchive&) const = default;
  };

  // Carries the members of SyncArchive and one more, entry, which is required by type: it is a
  // plain string and cannot be absent, only empty.
  struct SyncArchiveOpen {
    std::string share;
    std::string p;
    std::string entry;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncArchiveOpen";
    static constexpr auto json_fields();
    bool operator==(const SyncArchiveOpen&) const = default;
  };

  struct SyncPin {
    std::string share;
    std::string p;
    // Covers both directions in one kind, like the flag of SyncTrust, and starts as false.
    bool keep = false;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncPin";
    static constexpr auto json_fields();
    bool operator==(const SyncPin&) const = default;
  };

  struct SyncMode {
    std::string share;
    // The same flag that SyncJoin and SyncJoinOffer carry, here on its own with the share it
    // applies to.
    bool on_demand = false;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncMode";
    static constexpr auto json_fields();
    bool operator==(const SyncMode&) const = default;
  };

  struct SyncFree {
    std::string share;
    std::string p;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncFree";
    static constexpr auto json_fields();
    bool operator==(const SyncFree&) const = default;
  };

  struct SyncCache {
    std::string share;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncCache";
    static constexpr auto json_fields();
    bool operator==(const SyncCache&) const = default;
  };

  struct SyncDecide {
    std::string id;
    bool allow = false;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncDecide";
    static constexpr auto json_fields();
    bool operator==(const SyncDecide&) const = default;
  };

  // Carries no flags, unlike SyncDelete, which holds the same share member together with two
  // switches. The two are separate kinds with separate op words and must not be exchanged for one
  // another.
  struct SyncRemove {
    std::string share;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncRemove";
    static constexpr auto json_fields();
    bool operator==(const SyncRemove&) const = default;
  };

  struct SyncDelete {
    std::string share;
    // Independent of recycle: the type allows all four combinations, so a receiver has to have an
    // answer for each. Both start as false, which makes a request built with only a share the
    // narrowest one.
    bool everywhere = false;
    bool recycle = false;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncDelete";
    static constexpr auto json_fields();
    bool operator==(const SyncDelete&) const = default;
  };

  struct SyncForget {
    std::string device;
    bool recycle = false;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncForget";
    static constexpr auto json_fields();
    bool operator==(const SyncForget&) const = default;
  };

  struct SyncRepair {
    std::string share;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncRepair";
    static constexpr auto json_fields();
    bool operator==(const SyncRepair&) const = default;
  };

  struct SyncAutoKeep {
    // The only member, and optional, so the request also has a form that names no device. That
    // form is written with the member as null, not left out.
    std::optional<std::string> device;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncAutoKeep";
    static constexpr auto json_fields();
    bool operator==(const SyncAutoKeep&) const = default;
  };

  struct SyncDiscovery {
    bool on = false;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncDiscovery";
    static constexpr auto json_fields();
    bool operator==(const SyncDiscovery&) const = default;
  };

  struct SyncPairWindow {
    bool open = false;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncPairWindow";
    static constexpr auto json_fields();
    bool operator==(const SyncPairWindow&) const = default;
  };

  // SyncPairWith, SyncPairRequest and SyncLinkDismiss hold one id each and look alike, yet what is
  // asked differs with the type. Code that copies an id from one to another has to pick the type
  // with care, as the compiler accepts the same string for all three.
  struct SyncPairWith {
    std::string id;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncPairWith";
    static constexpr auto json_fields();
    bool operator==(const SyncPairWith&) const = default;
  };

  struct SyncPairRequest {
    std::string id;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncPairRequest";
    static constexpr auto json_fields();
    bool operator==(const SyncPairRequest&) const = default;
  };

  struct SyncLinkDismiss {
    std::string id;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncLinkDismiss";
    static constexpr auto json_fields();
    bool operator==(const SyncLinkDismiss&) const = default;
  };

  struct SyncPairConfirm {
    // Starts as false, so a value built without setting it does not allow anything. There is no id
    // beside it, in contrast to SyncDecide, which names what it decides on.
    bool allow = false;
    static constexpr std::string_view json_name = "struct variant HostRequest::SyncPairConfirm";
    static constexpr auto json_fields();
    bool operator==(const SyncPairConfirm&) const = default;
  };

  struct ExportKey {
    // The one member of any request held in a buffer that is wiped on release. Copying it into a
    // std::string would undo that. It is also the reason to_json returns a SecretString for every
    // kind and not just for this one.
    kestrin::base::SecretString password;
    static constexpr std::string_view json_name = "struct variant HostRequest::ExportKey";
    static constexpr auto json_fields();
    bool operator==(const ExportKey&) const = default;
  };

  using AccessCheck = detail::NoFields<63>;
  struct AccessAccept {
    std::string folder;
    static constexpr std::string_view json_name = "struct variant HostRequest::AccessAccept";
    static constexpr auto json_fields();
    bool operator==(const AccessAccept&) const = default;
  };

  using Measure = detail::NoFields<65>;
  using Folders = detail::NoFields<66>;
  struct Subfolders {
    // A plain string, where List has an optional one: this kind cannot say that no folder was
    // given, only give an empty text.
    std::string under;
    static constexpr std::string_view json_name = "struct variant HostRequest::Subfolders";
    static constexpr auto json_fields();
    bool operator==(const Subfolders&) const = default;
  };

  struct Insights {
    // Signed and 32 bits wide, so values on both sides of zero fit, such as -300 and 330. The
    // offset in List and Level is a different thing, an unsigned 64-bit position.
    std::int32_t offset_min = 0;
    static constexpr std::string_view json_name = "struct variant HostRequest::Insights";
    static constexpr auto json_fields();
    bool operator==(const Insights&) const = default;
  };

  // Pages like List, with the same offset and limit, but its under is a plain string and a flag
  // takes the place of the filter.
  struct Level {
    std::string under;
    bool folders = false;
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
    static constexpr std::string_view json_name = "struct variant HostRequest::Level";
    static constexpr auto json_fields();
    bool operator==(const Level&) const = default;
  };

  struct SetLabel {
    std::string folder;
    // Two cases have to be kept apart by the receiver: none, written as null, and an empty text,
    // written as "".
    std::optional<std::string> label;
    static constexpr std::string_view json_name = "struct variant HostRequest::SetLabel";
    static constexpr auto json_fields();
    bool operator==(const SetLabel&) const = default;
  };

  using Remotes = detail::NoFields<71>;
  struct SetRemotes {
    // A single string in spite of its name, not an array, so any structure inside it is invisible
    // to the codec and has to be read by the receiver.
    std::string list;
    static constexpr std::string_view json_name = "struct variant HostRequest::SetRemotes";
    static constexpr auto json_fields();
    bool operator==(const SetRemotes&) const = default;
  };

  using VaultProtection = detail::NoFields<73>;
  using ProtectVault = detail::NoFields<74>;
  using UnprotectVault = detail::NoFields<75>;
  using PendingList = detail::NoFields<76>;
  struct PendingCancel {
    std::string id;
    static constexpr std::string_view json_name = "struct variant HostRequest::PendingCancel";
    static constexpr auto json_fields();
    bool operator==(const PendingCancel&) const = default;
  };

  using Kinds = detail::KindList<
      Version, Status, List, History, Restore, Protect, Unprotect, ForgetFolder, GetSettings,
      SetSettings, Pause, Shutdown, Resume, Recompress, CancelJob, Backup, BackupCancel, SyncStatus,
      SyncShare, SyncNow, SyncCancelInvite, SyncJoin, SyncJoinResolve, SyncJoinOffer, SyncTrust,
      SyncAccess, SyncKeepOnServer, SyncRevoke, SyncFiles, SyncActivity, SyncSearch, SyncFind,
      SyncFileInfo, GroupList, GroupSave, GroupDelete, GroupAnalyse, GroupResult, GroupRun,
      GroupStop, SyncTraffic, SyncSpeed, SyncBench, SyncOpen, SyncArchive, SyncArchiveOpen, SyncPin,
      SyncMode, SyncFree, SyncCache, SyncDecide, SyncRemove, SyncDelete, SyncForget, SyncRepair,
      SyncAutoKeep, SyncDiscovery, SyncPairWindow, SyncPairWith, SyncPairRequest, SyncLinkDismiss,
      SyncPairConfirm, ExportKey, AccessCheck, AccessAccept, Measure, Folders, Subfolders, Insights,
      Level, SetLabel, Remotes, SetRemotes, VaultProtection, ProtectVault, UnprotectVault,
      PendingList, PendingCancel>;

  // The kinds in the order of `Kinds`, for a switch over a request's kind.
  enum class Kind : std::uint8_t {
    // No enumerator is given a number, so each is one more than the one before it: Version is 0,
    // List 2, PendingCancel 77. Moving or inserting a line renumbers all that follow. One byte
    // leaves room for 256 kinds.
    Version,
    Status,
    List,
    History,
    Restore,
    Protect,
    Unprotect,
    ForgetFolder,
    GetSettings,
    SetSettings,
    Pause,
    Shutdown,
    Resume,
    Recompress,
    CancelJob,
    Backup,
    BackupCancel,
    // Number 17, the first kind that kRows sends to the sync service. The run goes on without a
    // gap to SyncPairConfirm, 61.
    SyncStatus,
    SyncShare,
    SyncNow,
    SyncCancelInvite,
    SyncJoin,
    SyncJoinResolve,
    SyncJoinOffer,
    SyncTrust,
    SyncAccess,
    SyncKeepOnServer,
    SyncRevoke,
    SyncFiles,
    SyncActivity,
    SyncSearch,
    SyncFind,
    SyncFileInfo,
    GroupList,
    GroupSave,
    GroupDelete,
    GroupAnalyse,
    GroupResult,
    GroupRun,
    GroupStop,
    SyncTraffic,
    SyncSpeed,
    SyncBench,
    SyncOpen,
    SyncArchive,
    SyncArchiveOpen,
    SyncPin,
    SyncMode,
    SyncFree,
    SyncCache,
    SyncDecide,
    SyncRemove,
    SyncDelete,
    SyncForget,
    SyncRepair,
    SyncAutoKeep,
    SyncDiscovery,
    SyncPairWindow,
    SyncPairWith,
    SyncPairRequest,
    SyncLinkDismiss,
    SyncPairConfirm,
    // Number 62, where the routes turn mixed again: host kinds up to AccessAccept, worker kinds up
    // to SetRemotes and then the protected-store kinds.
    ExportKey,
    AccessCheck,
    AccessAccept,
    Measure,
    Folders,
    Subfolders,
    Insights,
    Level,
    SetLabel,
    Remotes,
    SetRemotes,
    VaultProtection,
    ProtectVault,
    UnprotectVault,
    PendingList,
    // Has to stay last, because the check at the end of this header counts the enumerators by
    // adding one to it.
    PendingCancel,
  };

  // One row per kind, in the order of `Kinds`: the op word, the variant's
  // name, where the host sends it, and whether it needs the open vault.
  static constexpr std::array<HostKindRow, 78> kRows{{
      {"version", "Version", HostRoute::Host, false},
      {"status", "Status", HostRoute::Worker, true},
      {"list", "List", HostRoute::Worker, true},
      {"history", "History", HostRoute::Worker, true},
      {"restore", "Restore", HostRoute::Worker, true},
      {"protect", "Protect", HostRoute::Worker, true},
      {"unprotect", "Unprotect", HostRoute::Worker, true},
      {"forget_folder", "ForgetFolder", HostRoute::Worker, true},
      {"get_settings", "GetSettings", HostRoute::Worker, true},
      {"set_settings", "SetSettings", HostRoute::Worker, true},
      {"pause", "Pause", HostRoute::Host, false},
      {"shutdown", "Shutdown", HostRoute::Host, false},
      {"resume", "Resume", HostRoute::Host, false},
      {"recompress", "Recompress", HostRoute::Host, true},
      {"cancel_job", "CancelJob", HostRoute::Host, false},
      {"backup", "Backup", HostRoute::Host, true},
      {"backup_cancel", "BackupCancel", HostRoute::Host, false},
      {"sync_status", "SyncStatus", HostRoute::Sync, false},
      {"sync_share", "SyncShare", HostRoute::Sync, false},
      {"sync_now", "SyncNow", HostRoute::Sync, false},
      {"sync_cancel_invite", "SyncCancelInvite", HostRoute::Sync, false},
      {"sync_join", "SyncJoin", HostRoute::Sync, false},
      {"sync_join_resolve", "SyncJoinResolve", HostRoute::Sync, false},
      {"sync_join_offer", "SyncJoinOffer", HostRoute::Sync, false},
      {"sync_trust", "SyncTrust", HostRoute::Sync, false},
      {"sync_access", "SyncAccess", HostRoute::Sync, false},
      {"sync_keep_on_server", "SyncKeepOnServer", HostRoute::Sync, false},
      {"sync_revoke", "SyncRevoke", HostRoute::Sync, false},
      {"sync_files", "SyncFiles", HostRoute::Sync, false},
      {"sync_activity", "SyncActivity", HostRoute::Sync, false},
      {"sync_search", "SyncSearch", HostRoute::Sync, false},
      {"sync_find", "SyncFind", HostRoute::Sync, false},
      {"sync_file_info", "SyncFileInfo", HostRoute::Sync, false},
      {"group_list", "GroupList", HostRoute::Sync, false},
      {"group_save", "GroupSave", HostRoute::Sync, false},
      {"group_delete", "GroupDelete", HostRoute::Sync, false},
      {"group_analyse", "GroupAnalyse", HostRoute::Sync, false},
      {"group_result", "GroupResult", HostRoute::Sync, false},
      {"group_run", "GroupRun", HostRoute::Sync, false},
      {"group_stop", "GroupStop", HostRoute::Sync, false},
      {"sync_traffic", "SyncTraffic", HostRoute::Sync, false},
      {"sync_speed", "SyncSpeed", HostRoute::Sync, false},
      {"sync_bench", "SyncBench", HostRoute::Sync, false},
      {"sync_open", "SyncOpen", HostRoute::Sync, false},
      {"sync_archive", "SyncArchive", HostRoute::Sync, false},
      {"sync_archive_open", "SyncArchiveOpen", HostRoute::Sync, false},
      {"sync_pin", "SyncPin", HostRoute::Sync, false},
      {"sync_mode", "SyncMode", HostRoute::Sync, false},
      {"sync_free", "SyncFree", HostRoute::Sync, false},
      {"sync_cache", "SyncCache", HostRoute::Sync, false},
      {"sync_decide", "SyncDecide", HostRoute::Sync, false},
      {"sync_remove", "SyncRemove", HostRoute::Sync, false},
      {"sync_delete", "SyncDelete", HostRoute::Sync, false},
      {"sync_forget", "SyncForget", HostRoute::Sync, false},
      {"sync_repair", "SyncRepair", HostRoute::Sync, false},
      {"sync_auto_keep", "SyncAutoKeep", HostRoute::Sync, false},
      {"sync_discovery", "SyncDiscovery", HostRoute::Sync, false},
      {"sync_pair_window", "SyncPairWindow", HostRoute::Sync, false},
      {"sync_pair_with", "SyncPairWith", HostRoute::Sync, false},
      {"sync_pair_request", "SyncPairRequest", HostRoute::Sync, false},
      {"sync_link_dismiss", "SyncLinkDismiss", HostRoute::Sync, false},
      {"sync_pair_confirm", "SyncPairConfirm", HostRoute::Sync, false},
      {"export_key", "ExportKey", HostRoute::Host, true},
      {"access_check", "AccessCheck", HostRoute::Host, false},
      {"access_accept", "AccessAccept", HostRoute::Host, false},
      {"measure", "Measure", HostRoute::Worker, true},
      {"folders", "Folders", HostRoute::Worker, true},
      {"subfolders", "Subfolders", HostRoute::Worker, true},
      {"insights", "Insights", HostRoute::Worker, true},
      {"level", "Level", HostRoute::Worker, true},
      {"set_label", "SetLabel", HostRoute::Worker, true},
      {"remotes", "Remotes", HostRoute::Worker, true},
      {"set_remotes", "SetRemotes", HostRoute::Worker, true},
      {"vault_protection", "VaultProtection", HostRoute::Protection, false},
      {"protect_vault", "ProtectVault", HostRoute::Protection, false},
      {"unprotect_vault", "UnprotectVault", HostRoute::Protection, false},
      {"pending_list", "PendingList", HostRoute::Protection, false},
      {"pending_cancel", "PendingCancel", HostRoute::Protection, false},
  }};
  // Derived from the rows, so a changed op word takes effect for reading, writing and op()
  // together. The 78 must equal the length of kRows, or the initialisation does not compile.
  static constexpr std::array<std::string_view, 78> json_tag_names = detail::ops_of(kRows);

  // Tells the codec which member names the variant and which words it may hold. A word's place in
  // json_tag_names is the variant's index, so the order of the rows decides which type a text is
  // read as.
  static constexpr json::TagSpec json_tags{"op", json_tag_names,
                                           "internally tagged enum HostRequest", false};
  // Deepest nesting of arrays and objects a request may hold, its own object
  // counting as the first level.
  static constexpr std::size_t kMaxDepth = 128;

  // The op word, the variant's name and the kind.
  std::string_view op() const { return kRows[index()].op; }
  // Looks up without a range check, as do op(), route() and needs_vault(). This holds because the
  // index is a position in Kinds and the check below gives kRows exactly as many rows.
  std::string_view name() const { return kRows[index()].name; }
  // A bare cast: that number and enumerator mean the same kind is proved at compile time by the
  // list of checks in host_request.cpp. With index 4 it gives Kind::Restore.
  Kind kind() const { return static_cast<Kind>(index()); }

  // Where the host sends the request.
  HostRoute route() const { return kRows[index()].route; }
  // The sync and group requests, handed to the sync service.
  bool is_sync() const { return route() == HostRoute::Sync; }
  // The protected-store requests, answered by the protected-store state.
  bool is_protection() const { return route() == HostRoute::Protection; }
  // The requests that need the open vault, refused while the protected store
  // holds it unavailable.
  bool needs_vault() const { return kRows[index()].needs_vault; }

  // The compact JSON text, in a buffer that is wiped when released (an
  // export_key request carries a password).
  kestrin::base::SecretString to_json() const;

  // Reads one request from a whole buffer: one JSON value, then only blanks.
  // Faults found while the text is scanned (syntax, nesting, "op", trailing
  // characters) carry " at line {} column {}"; faults of the variant's
  // members carry no position.
  static ReadResult<HostRequest> from_json(std::string_view bytes);

  // The default and the moved-from request are version requests. Copies,
  // destruction and comparison reach the held variant through one table,
  // compiled in host_request_value.cpp.
  using KindHolder::KindHolder;
};

// Keeps files that include this header from instantiating the holder's non-inline members
// themselves. One source file must hold the matching explicit instantiation, or the program does
// not link.
extern template class detail::KindHolder<HostRequest>;

// Compares lengths, not order. When a kind is added, raise the 78 and write the row as well: an
// array given fewer rows than its length still compiles and fills the rest with empty ones, which
// would pass this check with a blank op word.
static_assert(HostRequest::Kinds::size == HostRequest::kRows.size());
// PendingCancel is 77, so 77 + 1 must match the 78 types. Together with the checks of each kind in
// host_request.cpp, this leaves no type without an enumerator.
static_assert(static_cast<std::size_t>(HostRequest::Kind::PendingCancel) + 1 ==
              HostRequest::Kinds::size);

}  // namespace kestrin_worker::protocol
