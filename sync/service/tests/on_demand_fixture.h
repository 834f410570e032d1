#pragma once
// What the service tests that run two devices share: a device (its key pair
// and sync data folder, a folder for its files), a service started on
// 127.0.0.1 only whose rounds wait at most a given time between kicks, and a
// file dated back so a scan takes it; and an owner with a member that keeps
// the share on demand.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/file.h"
#include "sync/service/helpers.h"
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
  void wait_kick(Kick& kick, std::uint64_t seen, std::chrono::milliseconds) override {
    kick.wait(seen, wait_);
  }

 private:
  std::chrono::milliseconds wait_;
};

struct Device {
  kestrin::testing::TempDir data{"sync-data"};
  kestrin::testing::TempDir files{"sync-files"};
  net::KeyPair keys;
  std::string id;
  std::string public_hex;

  Device() {
    auto k = net::generate_keypair();
    EXPECT_TRUE(k);
    keys = *k;
    const kestrin::base::ByteView pub(keys.public_key.data(), keys.public_key.size());
    public_hex = hex(pub);
    id = device_id(pub);
    kestrin::base::Bytes both(64);
    std::copy_n(keys.private_key.data(), 32, both.begin());
    std::copy_n(keys.public_key.begin(), 32, both.begin() + 32);
    EXPECT_TRUE(write_private(data / "device.key", both));
  }
  Peer as_peer(std::string name, bool trusted = false) const {
    Peer p;
    p.id = id;
    p.public_key = public_hex;
    p.name = std::move(name);
    p.paired_at = 1;
    p.v = kVersion;
    p.trusted = trusted;
    return p;
  }
  std::filesystem::path state() const { return data / "shares" / kShare; }
};

// `version` is the protocol version the service speaks; `ops` stands in for
// the service's own answers when given.
inline std::shared_ptr<SyncService> start(
    Device& d, std::string name, std::chrono::milliseconds wait = std::chrono::milliseconds(100),
    std::uint32_t version = kVersion, std::shared_ptr<Operations> ops = nullptr) {
  Options o;
  o.port = 0;
  o.local_only = true;
  o.version = version;
  auto s =
      SyncService::start_with(d.data.path(), std::move(name), o,
                              SyncService::Deps{std::make_shared<WaitEnv>(wait), std::move(ops)});
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

// A file with a modification time well in the past, so a scan takes it;
// `age` tells edits of one file apart.
inline void put(const std::filesystem::path& p, std::string_view bytes,
                std::chrono::seconds age = std::chrono::seconds(100)) {
  std::filesystem::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - age);
}

// A file's bytes as text, or "<none>" when it cannot be read.
inline std::string read(const std::filesystem::path& p) {
  auto b = kestrin::base::read_file(p);
  return b ? std::string(kestrin::base::as_text(*b)) : std::string("<none>");
}

// An owner and a member that keeps the share on demand, each a service on
// 127.0.0.1 that knows the other; `wait_for` kicks the member's rounds
// until a condition holds.
class OnDemandPair : public ::testing::Test {
 protected:
  Device owner_dev, member_dev;
  std::shared_ptr<SyncService> owner, member;

  void start_both() {
    Store os;
    os.peers.push_back(member_dev.as_peer("Member PC"));
    Share s;
    s.id = kShare;
    s.name = "Shared";
    s.folder = owner_dev.files.path().string();
    s.owner = true;
    s.peers = {member_dev.id};
    os.shares.push_back(s);
    ASSERT_TRUE(save_store(owner_dev.data.path(), os));
    owner = start(owner_dev, "Owner PC");
    ASSERT_TRUE(owner && owner->listening());

    Store ms;
    ms.peers.push_back(owner_dev.as_peer("Owner PC"));
    s.folder = member_dev.files.path().string();
    s.owner = false;
    s.on_demand = true;
    s.peers = {owner_dev.id};
    s.owner_addrs = {net::SocketAddr::v4({127, 0, 0, 1}, owner->bound_port())};
    ms.shares.push_back(s);
    ASSERT_TRUE(save_store(member_dev.data.path(), ms));
    member = start(member_dev, "Member PC");
    ASSERT_TRUE(member);
  }

  void TearDown() override {
    if (member) member->shutdown();
    if (owner) owner->shutdown();
  }

  bool wait_for(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      member->kick_rounds();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  std::string round_error() {
    auto n = member->round_note(kShare, owner_dev.id);
    return n && n->error ? *n->error : std::string();
  }
};

}  // namespace kestrin_sync::service::on_demand_fixture
