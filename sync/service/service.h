#pragma once
// The sync service: one long-lived object per process that owns the device
// identity and sync.json, listens for the other devices, runs the member
// and offers threads, meters traffic and builds the status views.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/fs_fwd.h"
#include "base/io_error.h"
#include "base/json.h"
#include "base/secret.h"
#include "sync/bench/history.h"
#include "sync/discover/discover_fwd.h"
#include "sync/ledger/activity.h"
#include "sync/ledger/traffic.h"
#include "sync/net/net.h"
#include "sync/service/meter.h"
#include "sync/service/profile.h"
#include "sync/service/store.h"
#include "sync/service/strangers.h"

// What the service only names here (references, pointers, return types):
// the files that use these include their own headers, which keeps this one
// light for everything that includes it.
namespace kestrin_sync::transfer {
struct Stats;
}
namespace kestrin_sync::folder {
struct LocalIndex;
struct ScanGaps;
}  // namespace kestrin_sync::folder
namespace kestrin_sync::ondemand {
struct Catalog;
class Leases;
struct Progress;
class Swarm;
}  // namespace kestrin_sync::ondemand
namespace kestrin_sync::search {
struct Filter;
}
namespace kestrin_sync::archive {
struct Listing;
}
namespace kestrin_sync::service::msg {
struct Hello;
}
namespace kestrin_sync::groups::manager {
class Manager;
}
namespace kestrin_sync::service::nas {
struct NasFolder;
}
namespace kestrin_sync::service {
struct Sharing;
struct InviteView;
struct Accepted;
struct FileView;
struct SearchView;
struct FileInfoView;
class Notices;
}  // namespace kestrin_sync::service

namespace kestrin_sync::service {

using kestrin::base::IoError;
namespace json = kestrin::json;

inline constexpr std::uint32_t kVersion = 9;
// From this version on, the two sides of a round keep the versions they
// agree on in step across rounds cut short (folder/moves.h): each index
// says where the sender's base differs from its files and carries the
// sender's steps the other may lack, and `done` numbers the owner's.
inline constexpr std::uint32_t kMovesVersion = 9;
// The version a member of version `own` speaks in a round with an owner
// last heard speaking `theirs` (0: not heard yet). Its index goes out before
// the owner's tells the owner's version, so an owner last heard speaking one
// before kMovesVersion gets exactly what that version expects, until its
// index says it speaks a later one.
constexpr std::uint32_t spoken_to(std::uint32_t own, std::uint32_t theirs) {
  if (theirs == 0 || theirs >= kMovesVersion || own < kMovesVersion) return own;
  return kMovesVersion - 1;
}
inline constexpr std::uint16_t kDefaultPort = 47110;

struct Options {
  std::optional<std::string> folders_root;  // server mode
  std::optional<std::string> nas_root;
  std::uint32_t version = kVersion;
  std::uint16_t port = kDefaultPort;
  bool local_only = false;
  bool placeholder_layer = true;

  // The defaults, the port read from KESTRIN_SYNC_PORT.
  static Options defaults();
};

// The round kick: a counter that wakes every waiting member and offers
// thread when raised, and for good when stopped.
class Kick {
 public:
  std::uint64_t value();
  void raise();
  void stop();
  bool stopped();
  // Waits until the counter differs from `seen`, the kick is stopped, or
  // `limit` has passed.
  void wait(std::uint64_t seen, std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
  bool stopped_ = false;
};

// Clocks and the waits of the round threads; tests replace them.
class Env {
 public:
  virtual ~Env() = default;
  // Unix seconds, 0 before 1970.
  virtual std::uint64_t wall_secs();
  // A clock that never goes back.
  virtual std::int64_t mono_ns();
  virtual void wait_kick(Kick& kick, std::uint64_t seen, std::chrono::milliseconds limit) {
    kick.wait(seen, limit);
  }
  // The total bytes of the volume that holds `folder`; none when its
  // figures cannot be read.
  virtual std::optional<std::uint64_t> volume_bytes(const std::filesystem::path& folder);
  // Whether a round ends at this step as though its process had been
  // killed there: nothing more is sent, written or saved. Never, but in
  // tests. Steps: "member fetched" (after the member's fetch, before its
  // turn ends), "owner fetched" (after the owner's fetch, before it saves).
  virtual bool cut_round(std::string_view step) {
    (void)step;
    return false;
  }
};

class SyncService;
struct Disc;
struct PairOutcome;

// Starts LAN discovery: given the browse callback, the shared announcer.
using DiscoveryStarter = std::function<std::expected<std::shared_ptr<discover::Announcer>, IoError>(
    discover::BrowseCallback)>;

// The files one round moved.
struct RoundCounts {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

using Served = std::expected<void, IoError>;

// The operations that the listener hands sessions to and that the round
// threads run. Each one not yet built answers "unsupported".
class Operations {
 public:
  virtual ~Operations() = default;
  // Sessions of kind 1 (invitation) and 3 (pairing), before their handshake,
  // with the connection's place among those whose device is not known yet.
  virtual Served serve_join(SyncService& s, net::Stream stream, const kestrin::base::Bytes& body,
                            Strangers::Place place);
  virtual Served pairing_gate(SyncService& s, net::Stream stream, const kestrin::base::Bytes& body,
                              Strangers::Place place);
  // The trusted session's handlers, given the open channel and its hello.
  virtual Served serve_leave(SyncService& s, net::Channel& ch, const msg::Hello& h);
  virtual Served serve_keep(SyncService& s, net::Channel& ch, const msg::Hello& h);
  virtual Served serve_create(SyncService& s, net::Channel& ch, const msg::Hello& h);
  virtual Served serve_offers(SyncService& s, net::Channel& ch, const msg::Hello& h);
  virtual Served serve_trusted_join(SyncService& s, net::Channel& ch, const msg::Hello& h);
  virtual Served serve_bench(SyncService& s, net::Channel& ch, const msg::Hello& h);
  virtual Served serve_fetch_session(SyncService& s, net::Channel& ch, const msg::Hello& h);
  virtual Served owner_round(SyncService& s, net::Channel& ch, const msg::Hello& h);
  virtual void learn_presence(SyncService& s, const net::PublicKey& key, std::uint32_t v,
                              const std::optional<std::string>& presence);
  virtual std::optional<std::string> end_reason(SyncService& s, const std::string& share,
                                                const net::PublicKey& key);
  virtual std::optional<std::string> held_reason(SyncService& s, const std::string& share);
  virtual std::expected<RoundCounts, IoError> member_round(SyncService& s, const Share& share,
                                                           const Peer& owner);
  virtual void refresh_offers(SyncService& s);
};

// The "unsupported" answer of an operation not yet built.
IoError unsupported();

// The transfer counters of fetches from one device.
struct TransferView {
  std::uint64_t whole = 0;
  std::uint64_t by_blocks = 0;
  std::uint64_t blocks_reused = 0;
  std::uint64_t blocks_received = 0;
  std::uint64_t wire = 0;
  std::uint64_t manifest = 0;
  bool operator==(const TransferView&) const = default;
};

// The round note of one device of one share, and its status view.
// The progress of a repair of one shared folder.
struct RepairView {
  std::string share;
  std::string state = "running";  // "running", "done" or "failed"
  std::uint64_t checked = 0;
  std::vector<std::string> damaged;  // the first 200 found
  std::uint64_t damaged_total = 0;
  std::uint64_t placeholders_fixed = 0;
  std::uint64_t placeholders_made = 0;
  std::optional<std::string> error;

  json::Value to_json() const;
};

// A repair lists at most this many damaged paths; the total counts on.
inline constexpr std::size_t kRepairListed = 200;

struct PeerView {
  std::string id;
  std::string name;
  std::optional<std::uint64_t> last_sync;
  std::optional<std::string> error;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
  bool active = false;
  bool connected = false;
  TransferView transfer;
  Role role = Role::Write;
  Role set_role = Role::Write;
  std::optional<std::uint64_t> expires;

  json::Value to_json() const;
};

// What serve chose for a trusted hello, in the order the rules are tried.
enum class Route : std::uint8_t {
  Leave,
  Keep,
  Create,
  Offers,
  TrustedJoin,
  HeldByAccess,
  Bench,
  FetchSession,
  Ended,
  Held,
  OwnerRound,
};

// What the service tells the host.
struct JoinRequest {
  std::string device_name;
  std::string share_name;
  bool operator==(const JoinRequest&) const = default;
};
struct PairingRequest {
  std::string device_name;
  bool operator==(const PairingRequest&) const = default;
};
struct LinkRequest {
  std::string device_name;
  bool operator==(const LinkRequest&) const = default;
};
struct ShareEnded {
  std::string share_name;
  std::string reason;  // "stopped", "removed" or "revoked"
  bool operator==(const ShareEnded&) const = default;
};
struct OwnerWon {
  std::uint64_t count = 0;
  std::string share_name;
  bool operator==(const OwnerWon&) const = default;
};
using Event = std::variant<JoinRequest, PairingRequest, LinkRequest, ShareEnded, OwnerWon>;

// ---- speed tests of a shared folder
// One test of a series: the disk test has no device.
struct BenchTest {
  bench::Kind kind = bench::Kind::Disk;
  std::optional<std::string> device;
  bool operator==(const BenchTest&) const = default;
};
// A failed test, kept in memory until a later test of the same kind and
// device replaces it. `device` is this device's own id for a disk test.
struct BenchError {
  bench::Kind kind = bench::Kind::Disk;
  std::string device;
  std::string error;
  std::uint64_t at = 0;
  bool operator==(const BenchError&) const = default;
};
// The speed-test state of one shared folder.
struct BenchState {
  std::optional<BenchTest> running;
  std::vector<BenchError> errors;
};
// A device a network test could reach.
struct SpeedDevice {
  std::string id;
  std::string name;
  bool server = false;
  bool supported = false;
};
// The speed report of one shared folder.
struct SpeedView {
  std::string share;
  std::string me;
  std::vector<bench::Observed> observed;
  std::uint64_t observed_since = 0;
  std::vector<bench::Record> network;
  std::vector<bench::Record> disk;
  std::vector<SpeedDevice> devices;
  std::optional<BenchTest> running;
  std::vector<BenchError> errors;

  json::Value to_json() const;
};

// One open of a file of a shared folder: "fetching", "done" or "failed".
struct OpenView {
  std::string share;
  std::string p;
  std::string state;
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::uint64_t bytes = 0;
  std::uint64_t sources = 0;
  std::optional<std::string> path;
  std::optional<std::string> error;

  json::Value to_json() const;
  bool operator==(const OpenView&) const = default;
};

// How much of a shared folder is on this device.
struct CacheView {
  std::uint64_t files = 0;  // files listed, held or online-only
  std::uint64_t cloud = 0;  // of them online-only
  std::uint64_t used = 0;   // bytes here: held files, block cache, opened entries
  std::uint64_t cap = 0;    // 5 % of the volume, or the largest value for none
  std::uint64_t total = 0;  // bytes of every listed file

  json::Value to_json() const;
  bool operator==(const CacheView&) const = default;
};

// The bytes below a folder, links not followed; never fails.
std::uint64_t dir_size(const std::filesystem::path& path);

class SyncService : public std::enable_shared_from_this<SyncService> {
 public:
  struct Deps {
    Deps(std::shared_ptr<Env> e = {}, std::shared_ptr<Operations> o = {}, DiscoveryStarter d = {})
        : env(std::move(e)), ops(std::move(o)), discovery(std::move(d)) {}
    std::shared_ptr<Env> env;
    std::shared_ptr<Operations> ops;
    // Replaces the mDNS start (also in local-only mode, which has none).
    DiscoveryStarter discovery;
  };

  static std::expected<std::shared_ptr<SyncService>, IoError> start(
      const std::filesystem::path& data_dir, std::string device_name);
  static std::expected<std::shared_ptr<SyncService>, IoError> start_with(
      const std::filesystem::path& data_dir, std::string device_name, Options options,
      Deps deps = {});

  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;
  // Stops the service's threads and writes what the traffic ledgers hold.
  ~SyncService();
  // The same, while references are still held: the listener, the member and
  // the offers threads end, and every changed traffic ledger is saved.
  void shutdown();

  // ---- identity and options
  std::string device_id() const;
  const std::string& device_name() const { return name_; }
  const net::PublicKey& public_key() const { return public_; }
  const net::PrivateKey& private_key() const { return private_; }
  std::uint32_t version() const { return version_; }
  std::uint16_t port() const { return port_; }
  // The port the listener is bound to (differs from port() when that is 0).
  std::uint16_t bound_port() const { return bound_port_.load(); }
  bool listening() const { return listening_.load(); }
  bool server_mode() const { return folders_root_.has_value(); }
  // Whether NAS folders were configured to be found under a root.
  bool has_nas_root() const { return nas_root_.has_value(); }
  std::filesystem::path data_dir() const;
  Env& env() { return *env_; }
  std::vector<net::SocketAddr> my_addrs() const;

  // ---- the host's callback and the groups manager
  // Installs the callback, releasing an earlier one. It runs under the
  // notifier lock and must return promptly.
  void set_notifier(std::function<void(Event)> callback);
  // Hands the event to the callback; without one it is dropped.
  void tell(Event event);
  // The sync-group manager, opened on the first call.
  std::shared_ptr<groups::manager::Manager> groups();

  // ---- lines for a watching program's output (notices.cpp)
  // Installs where the lines about sync events go (an empty function: none).
  // The sink runs on the service's threads and must return promptly; once
  // this returns, an earlier sink is not called any more.
  void set_line_sink(std::function<void(std::string)> sink);
  // A round of the share with one device ended, with these events of its
  // activity; `error` when it failed.
  void notice_round(const std::string& share_id, const std::string& device_id,
                    std::string_view device_name, const std::optional<IoError>& error,
                    const std::vector<activity::Event>& events);
  // An event logged for the share outside a round.
  void notice_logged(const std::string& share_id, const activity::Event& event);
  // Says how the listener and LAN discovery stand, when that changed: one
  // line when either fails to start (or fails for another reason), one when
  // it runs again.
  void tell_parts();

  // ---- state file and lookups
  // Runs `fn` on the store under the service lock.
  template <class Fn>
  auto with_store(Fn&& fn) {
    std::lock_guard lock(mu_);
    return fn(store_);
  }
  std::expected<void, IoError> save_locked();
  std::shared_ptr<std::mutex> folder_lock(const std::string& share_id);
  std::expected<Share, IoError> share_by_id(const std::string& share_id);
  std::expected<std::pair<Share, Peer>, IoError> share_and_peer(const std::string& share_id,
                                                                const net::PublicKey& key);
  void note_peer(const std::string& device, std::uint32_t v,
                 const std::vector<net::SocketAddr>& addrs);
  // The caller holds the service lock (inside with_store).
  static std::vector<net::SocketAddr> peer_addrs(const Store& store, const Peer& peer);

  // ---- listener and dispatch
  // Starts the listener unless it runs. From the first call on the listener
  // is wanted: one that failed to start (its port taken, no thread for it)
  // keeps why in `listen_error` and is tried again by `retry_listener`.
  void ensure_listener();
  // One try, under listen_mu_: whether the listener runs now.
  bool start_listener();
  std::optional<std::string> listen_error();
  // Starts the listener again when it is wanted and failed to start. The
  // offers thread tries at every pass (and LAN discovery that failed to
  // start as well); a host tries before each sync request it answers.
  void retry_listener();
  // One accepted connection, holding its place among those whose device is
  // not known yet until it is.
  Served serve(net::Stream stream, Strangers::Place place);
  // The trusted session after its hello: the rules in order.
  Served dispatch(net::Channel& channel, const msg::Hello& hello, Route* chosen = nullptr);
  std::optional<std::string> access_reason(const std::string& share_id, const net::PublicKey& key);

  // ---- round threads
  // Starts the member thread of a share unless one runs for it already.
  std::expected<void, IoError> spawn_member(const std::string& share_id);
  bool member_running(const std::string& share_id);
  void kick_rounds() { kick_.raise(); }
  void note(const std::string& share_id, const std::string& device,
            const std::function<void(PeerView&)>& change);
  std::optional<PeerView> round_note(const std::string& share_id, const std::string& device);

  // ---- share rounds (share_rounds.cpp)
  std::expected<RoundCounts, IoError> member_round(const Share& share, const Peer& owner);
  Served owner_round(net::Channel& channel, const msg::Hello& hello);
  Served serve_fetch_session(net::Channel& channel, const msg::Hello& hello);
  // Whether the store still holds the share with the same on-demand mode.
  bool same_mode(const Share& share);
  void learn_members(const std::string& share_id, const std::string& owner_id, std::uint32_t v,
                     const std::vector<Member>& members);
  std::vector<Member> members_for(const Share& share, const std::string& member, std::uint64_t now);
  void learn_access(const std::string& share_id, const std::optional<Access>& access);
  void owner_ended(const std::string& share_id, const std::string& reason);
  void add_transfer(const std::string& share_id, const std::string& device,
                    const transfer::Stats& stats);
  // Rescans every shared folder and wakes the member rounds; entries changed.
  std::expected<std::uint64_t, IoError> sync_now();
  // The scan of a share held on demand into `index`, keeping `catalog` in
  // step; the paths handed back (none here: this platform has no
  // online-only placeholders). The caller holds the share lock and saves
  // both.
  // Landing files the scan comes across are added to `landing` when given.
  std::expected<std::vector<std::string>, IoError> scan_share(
      const Share& share, folder::LocalIndex& index, ondemand::Catalog& catalog,
      folder::ScanGaps* gaps = nullptr, std::vector<std::string>* landing = nullptr);
  // ---- placeholders of on-demand folders (explorer.cpp)
  // Whether the share's placeholders are active: never on this platform,
  // which has no placeholder provider to connect to.
  bool explorer_on(const std::string& share_id);
  // Takes a share's placeholders out of use (the owner ended it, or it was
  // removed here).
  void detach_explorer(const Share& share);
  // After a round: tells the provider which changed files are in step
  // again and releases the content of files the scan handed over.
  void settle_explorer(const std::filesystem::path& root,
                       const std::map<std::string, folder::Entry>& files,
                       const std::map<std::string, std::string>& base, ondemand::Catalog& catalog,
                       const std::vector<std::string>& scanned);
  // Creates placeholders on disk for online-only files that have none.
  void project(const Share& share, ondemand::Catalog& catalog);
  // Turns on-demand mode on or off for a share this device is a member of.
  std::expected<void, IoError> set_mode(const std::string& share_id, bool on_demand);

  // ---- repair (repair.cpp)
  // Starts a check of every file of the share against its local index on
  // a thread of its own; its progress is in the status's "repairs".
  std::expected<void, IoError> repair(const std::string& share_id);
  // The check itself, on the repair thread.
  std::expected<void, IoError> repair_now(const Share& share);

  // Records one fetched file in the share's local index (the caller holds
  // the share lock).
  static std::expected<void, IoError> note_held(const std::filesystem::path& state,
                                                const folder::Entry& entry);
  // The state folder of a share (made when missing); a bad id is refused.
  std::expected<std::filesystem::path, IoError> share_state(const std::string& share_id) const;

  // ---- invitations, joins and access (invites.cpp, join.cpp, access.cpp)
  std::expected<InviteView, IoError> share(const std::string& folder,
                                           std::optional<std::uint64_t> expires_in, bool multi);
  void cancel_invite(const std::string& id);
  bool decide(const std::string& pending_id, bool allow);
  // The caller holds the service lock.
  std::expected<void, IoError> save_invites_locked();
  void load_invites();
  Served serve_join(net::Stream stream, const kestrin::base::Bytes& body, Strangers::Place place);
  std::expected<void, IoError> join(const std::string& code, const std::string& folder,
                                    bool on_demand);
  std::expected<void, IoError> join_offer(const std::string& device, const std::string& share_id,
                                          const std::string& folder, bool on_demand);
  std::expected<void, IoError> begin_join(bool on_demand);
  void end_join(const std::expected<bool, IoError>& outcome);
  std::expected<bool, IoError> join_trusted(const Peer& owner,
                                            const std::vector<net::SocketAddr>& addrs,
                                            const std::string& share_id,
                                            const std::optional<std::string>& folder,
                                            bool on_demand);
  Served serve_trusted_join(net::Channel& channel, const msg::Hello& hello);
  std::expected<std::optional<std::string>, IoError> check_folder(const std::string& text);
  std::expected<bool, IoError> place(Accepted accepted);
  std::expected<void, IoError> resolve_join(const std::string& choice);
  std::expected<void, IoError> finish_join(const Accepted& accepted, const std::string& target);
  std::expected<void, IoError> set_access(const std::string& share_id, const std::string& device,
                                          Role role, std::optional<std::uint64_t> expires);
  std::expected<void, IoError> revoke(const std::string& share_id, const std::string& device);

  // ---- offers, leaving and keeping (offers.cpp, leave.cpp, keep.cpp)
  Served serve_offers(net::Channel& channel, const msg::Hello& hello);
  // Records whether a link from here to a device worked: one that failed
  // shows the device unreachable at once, until one works again.
  void note_reach(const std::string& device, bool worked);
  void refresh_offers();
  std::optional<std::string> end_reason(const std::string& share_id, const net::PublicKey& key);
  std::optional<std::string> held_reason(const std::string& share_id);
  std::size_t hold_folders(const std::map<std::string, std::string>& reasons);
  std::expected<std::uint64_t, IoError> delete_share(const std::string& share_id, bool everywhere,
                                                     bool recycle);
  std::expected<void, IoError> remove(const std::string& share_id);
  std::expected<void, IoError> remove_with(const std::string& share_id, bool remove);
  // A folder dropped here while a paired server is among its devices is
  // left alone by automatic keeping from then on: its path joins auto_skip
  // unless the same folder is there already. The caller holds the service
  // lock.
  void skip_on_servers_locked(const Share& share);
  void send_leaves();
  Served serve_leave(net::Channel& channel, const msg::Hello& hello);
  void forget_base(const std::string& share_id, const std::string& device);
  // Removes the state folder of a share that is gone, and the traffic the
  // service still holds for it, once no round of it runs.
  void drop_share_state(const std::string& share_id);
  std::expected<std::string, IoError> keep_on_server(const std::string& server,
                                                     const std::string& folder);
  std::expected<std::string, IoError> keep_on_server_with(const std::string& server,
                                                          const std::string& folder,
                                                          bool clear_skip);
  std::expected<void, IoError> set_auto_keep(const std::optional<std::string>& server);
  void auto_keep_tick(const std::vector<std::string>& folders);
  bool kept_on(const std::string& folder, const std::string& server);
  Served serve_keep(net::Channel& channel, const msg::Hello& hello);
  Served serve_create(net::Channel& channel, const msg::Hello& hello);
  std::expected<void, IoError> server_remove(const std::string& share_id);
  std::expected<void, IoError> server_recycle(const std::string& share_id);

  // ---- NAS folders of a server (nas.cpp)
  std::expected<std::vector<std::pair<nas::NasFolder, std::filesystem::path>>, IoError> nas_scan();
  std::expected<std::vector<nas::NasFolder>, IoError> nas_folders();
  // The new share's id and its folder as text.
  std::expected<std::pair<std::string, std::string>, IoError> nas_add(const std::string& id);
  void nas_first_scan(const std::string& share_id);
  std::vector<std::string> nas_shares();
  std::expected<std::filesystem::path, IoError> nas_remove(const std::string& share_id);

  // ---- pairing (pairing.cpp)
  std::expected<void, IoError> pair_window_open(std::uint64_t secs);
  void pair_window_close();
  void close_window(bool answer_no);
  std::expected<void, IoError> pair_with(const std::string& id);
  std::expected<void, IoError> pair_request(const std::string& id);
  void link_dismiss(const std::string& id);
  std::expected<void, IoError> pair_confirm(bool yes);
  std::expected<void, IoError> store_paired(const net::PublicKey& key, const std::string& name,
                                            const std::vector<net::SocketAddr>& addrs,
                                            std::uint32_t v,
                                            const std::optional<std::string>& kind);
  // The accepting side of a pairing session, before its handshake.
  Served pairing_gate(net::Stream stream, const kestrin::base::Bytes& body, Strangers::Place place);
  // The exchange on an open pairing link; `place` (empty when this side
  // dialled) is given back once the other device's pair_hello is read.
  PairOutcome run_pairing(net::Channel& channel, bool initiator, const std::string& fallback,
                          Strangers::Place place = {});
  void end_pairing(const PairOutcome& outcome);

  // ---- discovery and presence (discovery.cpp)
  void discovery_start();
  void discovery_stop();
  std::expected<void, IoError> set_discovery(bool on);
  bool discovery_enabled();
  // The announcer runs.
  bool discovery_running();
  // Why the announcer could not be started when it was last tried; none
  // while it runs or was not tried.
  std::optional<std::string> discovery_error();
  void discovery_refresh();
  void discovery_event(const discover::Browse& event);
  std::expected<void, IoError> rotate_presence();
  void learn_presence(const net::PublicKey& key, std::uint32_t v,
                      const std::optional<std::string>& presence);
  std::string presence_hex();
  // The status's "discovery" object; the caller holds the service lock.
  json::Value discovery_view_locked();
  // The status's "opening" list; the caller holds the service lock.
  json::Value opening_locked() const;
  // The "repairs" list of the status (the caller holds the service lock).
  json::Value repairs_view_locked() const;

  // ---- trust and forgetting (trust.cpp)
  std::expected<void, IoError> trust(const std::string& id, bool trusted);
  std::expected<void, IoError> forget(const std::string& id, bool recycle);
  std::expected<void, IoError> set_admin(const std::string& id, bool admin);

  // ---- speed tests of a shared folder (speed_tests.cpp)
  // Checks the request, claims the folder and starts the tests on a thread
  // of their own; returns before any test has run. Without a kind both
  // tests run; a size of 0 means 64 MiB.
  std::expected<void, IoError> bench_start(const std::string& share_id,
                                           std::optional<bench::Kind> kind,
                                           std::optional<std::string> device, std::uint64_t size);
  std::expected<SpeedView, IoError> speed(const std::string& share_id);
  // The paired devices (store order) that are devices of the share.
  std::vector<Peer> bench_peers(const Share& share);
  std::expected<void, IoError> bench_claim(const std::string& share_id, const BenchTest& test);
  void bench_mark(const std::string& share_id, const std::optional<BenchTest>& running);
  void bench_outcome(const std::string& share_id, const BenchTest& test,
                     const std::expected<bench::Record, IoError>& result);
  std::expected<bench::Record, IoError> bench_disk_now(const Share& share, std::uint64_t size);
  std::expected<bench::Record, IoError> bench_network_now(const Share& share,
                                                          const std::string& device,
                                                          std::uint64_t size);
  std::expected<void, IoError> bench_save(const std::string& share_id, const bench::Record& record);
  // The answering side of another device's network test.
  Served serve_bench(net::Channel& channel, const msg::Hello& hello);

  // ---- files of a shared folder: listings, search, file information and
  // archives (views.cpp, archives.cpp)
  // The folder's share, the file's entry and whether the file is here: an
  // online-only placeholder is not; a file in the local index is when a
  // regular file stands at its path.
  std::expected<std::tuple<Share, folder::Entry, bool>, IoError> entry_of(
      const std::string& share_id, const std::string& path);
  std::expected<std::vector<FileView>, IoError> files(const std::string& share_id);
  // Empty `share_ids`: every share. `device`: "this" or a device id.
  std::expected<std::vector<SearchView>, IoError> find(const search::Filter& filter,
                                                       const std::vector<std::string>& share_ids,
                                                       const std::optional<std::string>& device,
                                                       std::size_t limit);
  std::expected<std::vector<SearchView>, IoError> search(const std::string& query,
                                                         const std::optional<std::string>& share_id,
                                                         std::size_t limit);
  std::expected<FileInfoView, IoError> file_info(const std::string& share_id,
                                                 const std::string& path);
  std::expected<archive::Listing, IoError> archive_list(const std::string& share_id,
                                                        const std::string& path);
  // The path of the extracted entry.
  std::expected<std::filesystem::path, IoError> archive_open(const std::string& share_id,
                                                             const std::string& path,
                                                             const std::string& entry);

  // ---- on-demand files: swarm fetch, open and hydrate (open.cpp)
  // The devices of the share that hold this version of the file, each over
  // a fetch session that has sent its block list.
  std::expected<ondemand::Swarm, IoError> swarm(const Share& share, const folder::Entry& entry,
                                                std::shared_ptr<ondemand::Progress> progress);
  // Answers at once: "done" with the path for a file here, else "fetching"
  // while a thread of its own brings the file here.
  static std::expected<OpenView, IoError> open(const std::shared_ptr<SyncService>& self,
                                               const std::string& share_id,
                                               const std::string& path);
  // Brings one file here and records it; the full path it landed at.
  std::expected<std::filesystem::path, IoError> hydrate(
      const Share& share, const folder::Entry& entry, std::shared_ptr<ondemand::Progress> progress);
  // The opens in the status, with their live counters.
  std::vector<OpenView> opening();

  // ---- the cache cap of on-demand folders (cache.cpp)
  std::expected<CacheView, IoError> cache_info(const std::string& share_id);
  // Brings the folder back under its cap, never evicting `keep` nor
  // anything a running fetch or read of the folder uses. The caller holds
  // the share lock and saves `catalog` afterwards.
  void enforce_cap(const Share& share, ondemand::Catalog& catalog, const std::string& keep);
  // Unpins `path` and everything below it and turns the held files under it
  // that are in step with the owner back into online-only ones; the bytes
  // they took on this disk ("sync_free" answers them as "freed").
  std::expected<std::uint64_t, IoError> free(const std::string& share_id, const std::string& path);
  std::expected<void, IoError> pin(const std::string& share_id, const std::string& path, bool on);
  // What the running fetches and reads of a folder hold.
  std::shared_ptr<ondemand::Leases> leases(const std::string& share_id);

  // ---- activity, traffic and views
  void log_event(const std::string& share_id, activity::Event event);
  std::expected<std::vector<activity::Event>, IoError> activity(const std::string& share_id);
  void record_traffic(const std::string& share_id, const std::string& device,
                      const std::string& name, const traffic::Counts& counts);
  void flush_traffic();
  json::Value traffic(std::uint64_t since);
  // `reveal`: the id of the invitation whose code the caller may see (the
  // one it just made); every other code is left out.
  json::Value status(const std::string& reveal = {});

 private:
  struct Private {};

 public:
  SyncService(Private, std::filesystem::path data_dir, std::string name, Options options,
              Deps deps);

 private:
  struct TrafficLedger {
    traffic::Ledger ledger;
    std::int64_t last_save_ns = 0;
    bool dirty = false;
  };

  // The state folder of a share, not made here; a bad id is refused.
  std::expected<std::filesystem::path, IoError> share_dir(const std::string& share_id) const;
  void member_loop(std::string share_id);
  void offers_loop();
  // The paired device that the session's key names, when its key matches
  // (the caller holds the service lock).
  Peer* peer_of_key(const net::PublicKey& key);
  std::expected<bool, IoError> join_now(const std::string& code, std::optional<std::string> folder,
                                        bool on_demand);
  // Starts `fn` on a thread that holds the service until it ends, counted
  // as one exchange; refused once the service stops.
  std::expected<void, IoError> spawn_detached(std::function<void()> fn);
  void accept_loop(kestrin::base::UniqueFd fd);
  // Takes up the landing files that processes before this one left in the
  // folders of these shares, each under its share lock.
  void take_up_left_landings(const std::vector<Share>& shares);
  // Whether a paired device was last seen at the address (its port aside).
  bool paired_address(const net::SocketAddr& addr);
  std::vector<PeerView> share_peer_views(const Share& share, std::uint64_t now);
  std::expected<void, IoError> dial_pairing(std::vector<net::SocketAddr> addrs, std::string label,
                                            std::string name);
  // The sync port as announced: the bound one once the listener runs.
  std::uint16_t my_port() const;
  // Drops a folder another device shares with this one, its files left in
  // place (trust.cpp).
  std::expected<void, IoError> drop_joined_share(const std::string& share_id, bool recycle);
  // The local folder of a share as the store names it; the id when the
  // store has no such share.
  std::string folder_of(const std::string& share_id);

  std::string data_dir_;
  // The data folder held by this service alone, for as long as it lives: no
  // other service uses it and no profile is installed under it.
  DataDirHold in_use_;
  std::string name_;
  net::PrivateKey private_;
  net::PublicKey public_{};
  std::optional<std::string> folders_root_;
  std::optional<std::string> nas_root_;
  std::uint32_t version_ = kVersion;
  std::uint16_t port_ = kDefaultPort;
  bool local_only_ = false;
  bool placeholder_layer_ = true;
  std::shared_ptr<Env> env_;
  std::shared_ptr<Operations> ops_;
  std::mutex presence_mu_;
  kestrin::base::SecretArray<32> presence_key_;
  std::unique_ptr<Disc> disc_;
  std::mutex starter_mu_;
  DiscoveryStarter starter_;

  Kick kick_;
  std::atomic<bool> stopping_{false};
  // One try at starting the listener at a time: a caller that comes while
  // another tries waits for how it went. `listening_` holds once it runs.
  std::mutex listen_mu_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> listener_wanted_{false};
  std::atomic<std::uint16_t> bound_port_{0};
  // The accepted connections whose device is not known yet.
  Strangers strangers_;

  // The service lock and what it guards.
  std::mutex mu_;
  Store store_;
  bool store_damaged_ = false;  // sync.json is still to be set aside before a save
  std::optional<std::string> listen_error_;
  std::map<std::pair<std::string, std::string>, PeerView> notes_;
  std::vector<std::pair<OpenView, std::shared_ptr<ondemand::Progress>>> opening_;
  // Behind a pointer so that this header need not define it.
  std::unique_ptr<Sharing> sharing_;
  std::map<std::string, RepairView> repairs_;

  std::mutex hold_mu_;
  std::map<std::string, std::string> holds_;
  // Shares whose placeholders are active, with their provider connection.
  struct ExplorerLink;
  std::mutex explorer_mu_;
  std::map<std::string, std::shared_ptr<ExplorerLink>> explorer_;
  std::mutex auto_keep_mu_;
  std::map<std::string, std::int64_t> auto_keep_failed_;
  std::atomic<bool> auto_keep_running_{false};

  std::mutex notifier_mu_;
  std::function<void(Event)> notifier_;
  // What the lines about sync events have said; behind a pointer so that
  // this header need not define it.
  std::unique_ptr<Notices> notices_;
  std::once_flag groups_once_;
  std::shared_ptr<groups::manager::Manager> groups_;

  std::mutex locks_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> share_locks_;

  std::mutex traffic_mu_;
  std::map<std::string, TrafficLedger> ledgers_;

  std::mutex leases_mu_;
  std::map<std::string, std::shared_ptr<ondemand::Leases>> leases_;

  // Speed tests: the state of each folder under the bench lock, the test
  // threads still running, and whether this device answers a test now.
  void bench_series(std::shared_ptr<SyncService> self, Share share, std::vector<BenchTest> tests,
                    std::uint64_t size);
  void wait_bench_threads();
  std::mutex bench_mu_;
  std::condition_variable bench_cv_;
  std::map<std::string, BenchState> bench_;
  std::size_t bench_threads_ = 0;
  std::atomic<bool> bench_serving_{false};

  // The threads started for one exchange (a connection served, a pairing
  // dialled, a join, a first scan): counted while they run, none started
  // once the service stops, and waited for (a bounded time) when it stops.
  // The count outlives the service, so a thread can always leave it.
  struct Exchanges;
  std::shared_ptr<Exchanges> exchanges_;

  // The service's own threads, joined when it stops.
  std::mutex threads_mu_;
  std::map<std::string, std::thread> members_;
  std::set<std::string> members_running_;
  std::thread offers_;
  std::thread accept_;
  bool shut_ = false;
};

}  // namespace kestrin_sync::service
