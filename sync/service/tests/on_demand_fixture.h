#pragma once
// What the service tests that run two devices share: a device (its key pair
// and sync data folder, a folder for its files), a service started on
// 127.0.0.1 only whose rounds wait at most a given time between kicks, and a
// file dated back so a scan takes it; and an owner with a member that keeps
// the share on demand; and an owner and a member that trust each other and
// each keep a whole copy. The bodies are in on_demand_fixture.cpp, compiled once
// for each test program rather than in every test file.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs_fwd.h"
#include "sync/service/service.h"
#include "sync/service/store.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::service::on_demand_fixture {

inline constexpr const char* kShare = "0123456789abcdef";

// Rounds wait for a kick at most `wait`: short for rounds that follow each
// other quickly, an hour for rounds that run only when the test wakes them.
class WaitEnv : public Env {
 public:
  explicit WaitEnv(std::chrono::milliseconds wait) : wait_(wait) {}
  void wait_kick(Kick& kick, std::uint64_t seen, std::chrono::milliseconds) override;

 private:
  std::chrono::milliseconds wait_;
};

struct Device {
  kestrin::testing::TempDir data{"sync-data"};
  kestrin::testing::TempDir files{"sync-files"};
  net::KeyPair keys;
  std::string id;
  std::string public_hex;

  Device();
  Peer as_peer(std::string name, bool trusted = false) const;
  std::filesystem::path state() const;
};

// Rounds wait as WaitEnv's do, and one round ends at a given step as though
// its process had been killed there (Env::cut_round).
class CutEnv : public WaitEnv {
 public:
  using WaitEnv::WaitEnv;
  // The next round to reach `step` ends there.
  void cut_at(std::string step);
  // Whether a round was cut since `cut_at`.
  bool cut() const { return cut_; }
  bool cut_round(std::string_view step) override;

 private:
  std::mutex mu_;
  std::string step_;
  std::atomic<bool> cut_{false};
};

// The owner's own answers, counting the rounds it has served, and those it
// served whole.
struct CountedRounds : Operations {
  std::atomic<int> rounds{0};
  std::atomic<int> good{0};
  Served owner_round(SyncService& s, net::Channel& channel, const msg::Hello& hello) override;
};

// `version` is the protocol version the service speaks; `ops` stands in for
// the service's own answers when given; `env` for a WaitEnv of `wait`.
std::shared_ptr<SyncService> start(Device& d, std::string name,
                                   std::chrono::milliseconds wait = std::chrono::milliseconds(100),
                                   std::uint32_t version = kVersion,
                                   std::shared_ptr<Operations> ops = nullptr,
                                   std::shared_ptr<Env> env = nullptr);

// A file with a modification time well in the past, so a scan takes it;
// `age` tells edits of one file apart.
void put(const std::filesystem::path& p, std::string_view bytes,
         std::chrono::seconds age = std::chrono::seconds(100));

// A file's bytes as text, or "<none>" when it cannot be read.
std::string read(const std::filesystem::path& p);

// An owner and a member, each a service on 127.0.0.1, shut down after the
// test; `wait_for` waits (at most `limit`) until `done` holds, kicking the
// member's rounds.
class ServicePair : public ::testing::Test {
 protected:
  Device owner_dev, member_dev;
  std::shared_ptr<SyncService> owner, member;

  void TearDown() override;
  bool wait_for(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(20));
  // The error of the member's last round with the owner, if any.
  std::string round_error();
  // The share as the owner keeps it, with the member as its one peer.
  Share owner_share() const;
};

// An owner and a member that keeps the share on demand, each a service on
// 127.0.0.1 that knows the other; `wait_for` kicks the member's rounds
// until a condition holds.
class OnDemandPair : public ServicePair {
 protected:
  // Both rounds wait at most `wait` between kicks.
  void start_both(std::chrono::milliseconds wait = std::chrono::milliseconds(100));
};

// An owner and a member that trust each other, each a service on 127.0.0.1
// with a whole copy of the share. Before `start_both` a test may set the
// member's access, the owner's answers, the member's protocol version and
// the owner key the member has on record (hex).
class TrustedPair : public ServicePair {
 protected:
  std::optional<Access> member_access;
  std::shared_ptr<Operations> owner_ops;
  std::uint32_t member_version = kVersion;
  std::uint32_t owner_version = kVersion;
  std::string owner_key_seen_by_member;
  std::shared_ptr<Env> owner_env, member_env;

  void start_both();
};

}  // namespace kestrin_sync::service::on_demand_fixture
