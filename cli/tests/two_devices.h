#pragma once
// Two devices for the sync tests: two real `kestrin-cli watch` processes,
// each in a network namespace of its own joined to the other's by a veth
// pair with private addresses, each with its own home, data and runtime
// folders, vault and control socket (two_devices.sh makes and removes all of
// it, as root). Tests send host requests to either device, stop and start
// either watch, run programs inside either namespace, and can make the two
// devices trust each other without a pairing.
//
// A test derives from TwoDeviceTest; it is skipped, saying why, where
// network namespaces cannot be made.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "testing/temp_dir.h"

namespace kestrin_cli::testing {

namespace fs = std::filesystem;

struct Device {
  char side = 'a';
  fs::path dir;        // the side's folder: home/, data/, run/, keys/, vault/
  std::string netns;   // its network namespace
  std::string addr;    // its address on the veth, e.g. "10.213.79.1"
  std::uint16_t port;  // its sync port (KESTRIN_SYNC_PORT)

  fs::path socket() const { return dir / "host.sock"; }
  fs::path vault() const { return dir / "vault"; }
  // The sync data folder: "sync" beside the vault.
  fs::path sync_dir() const { return dir / "sync"; }
  // The pid of its running watch; none while it is stopped.
  pid_t pid() const;
  // What its watch printed so far.
  std::string out() const;
};

// What one program run inside a namespace gave.
struct InNamespace {
  int code = -1;
  std::string out;
};

class TwoDevices {
 public:
  // Sets the two devices up; none with `why` when that failed, with
  // `skipped` set when network namespaces cannot be made here. With
  // `lan_discovery`, each side gets a D-Bus and an avahi-daemon of its own,
  // so that the two find each other by mDNS as on a real LAN.
  // With `server_a` (which implies `lan_discovery`), side a runs
  // `kestrin-cli server` with its data folder `dir/srv` and its console on
  // port 47111 inside its namespace, in place of a desktop watch.
  // With `three`, a third device c shares the private network (no LAN
  // discovery then); with `four`, a fourth device d too (`three` implied).
  static std::unique_ptr<TwoDevices> make(std::string& why, bool& skipped,
                                          bool lan_discovery = false, bool server_a = false,
                                          bool three = false, bool four = false);
  // Takes everything down: both watches stopped, the namespaces removed.
  ~TwoDevices();
  TwoDevices(const TwoDevices&) = delete;
  TwoDevices& operator=(const TwoDevices&) = delete;

  Device& a() { return a_; }
  Device& b() { return b_; }
  // The third device; only with `three`.
  Device& c() { return c_; }
  bool has_c() const { return !c_.dir.empty(); }
  // The fourth device; only with `four`.
  Device& d() { return d_; }

  // One host request (JSON text) to a device: the info of its `sync_info`
  // answer, or the error as "{kind}: {message}" (or why there was none).
  std::variant<kestrin::json::Value, std::string> ask(const Device& d, const std::string& request);

  // Stops or starts a device's watch; false with the script's reason logged.
  bool stop(const Device& d);
  bool start(const Device& d);
  // What the device's watch gets in its environment besides its own, from
  // its next start on (NAME=VALUE each; none: nothing more).
  bool set_env(const Device& d, const std::vector<std::string>& assignments);
  // Tells the set-up it is still wanted: it takes everything down once it
  // has had no command for 300 s.
  bool ping();

  // Runs a program inside a device's network namespace, for `limit` at most.
  InNamespace in(const Device& d, const std::vector<std::string>& argv,
                 std::chrono::seconds limit = std::chrono::seconds(10));
  // Whether a TCP connection from inside `from` to addr:port succeeds.
  bool connects(const Device& from, const std::string& addr, std::uint16_t port);
  // Whether something listens on the TCP port inside the device's namespace,
  // or outside every namespace of the harness when `d` is null.
  bool listens(const Device* d, std::uint16_t port);

  // Writes each device into the others' sync.json as a trusted device at
  // its veth address and sync port, as a finished pairing would. All
  // watches must be stopped and both services must have run once (so that
  // each has its device key). Without `with_c`, a third device stays a
  // stranger to both; a fourth device always does.
  bool trust_each_other(bool with_c = true);
  // Asks each of `sides` once for its sync status: the first sync request
  // starts a side's service, which makes its device key (what
  // `trust_each_other` needs). None when every side answered, else the
  // first side's error ("side a: …").
  std::optional<std::string> start_sync(std::initializer_list<const Device*> sides);
  // Writes one shared folder into both devices' sync.json, as a finished
  // join would: `owner` shares `owner_folder` under the id `share_id` with
  // `member`, whose copy is `member_folder` and who dials the owner at its
  // veth address. Both watches must be stopped and the devices must trust
  // each other.
  bool share(const Device& owner, const fs::path& owner_folder, const Device& member,
             const fs::path& member_folder, const std::string& share_id);
  // The same with several members, each with its folder and whether it
  // joined on demand; each member also lists the other members as devices
  // of the share (the owner first).
  struct Member {
    const Device* device;
    fs::path folder;
    bool on_demand = false;
  };
  bool share(const Device& owner, const fs::path& owner_folder, const std::vector<Member>& members,
             const std::string& share_id);

 private:
  TwoDevices() = default;
  bool command(const std::string& line);

  kestrin::testing::TempDir tmp_;
  pid_t script_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
  Device a_;
  Device b_;
  Device c_;
  Device d_;
};

// The fixture: `devices` is set up before each test and taken down after it.
class TwoDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { devices.reset(); }

  // Pairs the two hosts as their users would, through the control sockets
  // only: both open "Add a device", b picks a from its nearby list, both
  // see the same code and say yes. Needs `lan_discovery`.
  ::testing::AssertionResult pair_devices();
  // The status of a device, or a failure saying why there is none.
  ::testing::AssertionResult status_of(const Device& d, kestrin::json::Value& out);

  // Set before SetUp (in the derived fixture's constructor) for mDNS.
  bool lan_discovery = false;
  bool server_a = false;
  bool three_devices = false;
  std::unique_ptr<TwoDevices> devices;
};

}  // namespace kestrin_cli::testing
