// An owner and a member that keeps the folder on demand, two sync services
// in one process talking over 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/file.h"
#include "sync/folder/folder.h"
#include "sync/ondemand/catalog.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "sync/service/store.h"
#include "sync/service/tests/on_demand_fixture.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using kestrin::testing::TempDir;
namespace fs = std::filesystem;
namespace net = kestrin_sync::net;
namespace base = kestrin::base;
namespace ondemand = kestrin_sync::ondemand;
namespace folder = kestrin_sync::folder;
using namespace std::chrono_literals;

using on_demand_fixture::Device;
using on_demand_fixture::kShare;
using on_demand_fixture::put;
using on_demand_fixture::start;

std::string read(const fs::path& p) {
  auto b = base::read_file(p);
  return b ? std::string(base::as_text(*b)) : std::string("<none>");
}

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

  bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      member->kick_rounds();
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  std::string round_error() {
    auto n = member->round_note(kShare, owner_dev.id);
    return n && n->error ? *n->error : std::string();
  }
};

TEST_F(OnDemandPair, FilesStayOnlineAndADamagedCatalogHoldsTheShare) {
  const fs::path A = owner_dev.files.path();
  const fs::path B = member_dev.files.path();
  put(A / "a.txt", "alpha");
  put(A / "d" / "b.txt", "beta");
  start_both();

  // Both files are listed on the member without being fetched.
  auto listed = [&] {
    auto c = ondemand::load_catalog(member_dev.state());
    return c && c->placeholders.size() == 2 &&
           folder::load_index(member_dev.state()).files.size() == 2 && round_error().empty() &&
           member->round_note(kShare, owner_dev.id) &&
           member->round_note(kShare, owner_dev.id)->last_sync.has_value();
  };
  ASSERT_TRUE(wait_for(listed)) << round_error();
  EXPECT_FALSE(fs::exists(B / "a.txt"));
  EXPECT_FALSE(fs::exists(B / "d" / "b.txt"));
  const auto index = folder::load_index(member_dev.state());
  EXPECT_EQ(index.files.at("a.txt").h, *folder::hash_file(A / "a.txt"));

  // A later round keeps them listed, and the owner keeps them.
  ASSERT_TRUE(wait_for([&] { return member->sync_now().has_value(); }));
  EXPECT_EQ(folder::load_index(member_dev.state()).files.at("d/b.txt").h,
            *folder::hash_file(A / "d" / "b.txt"));

  // The catalog is cut short, as a crash could leave it, while the member
  // is down.
  member->shutdown();
  member = nullptr;
  const fs::path cat = member_dev.state() / "catalog.json";
  const std::string whole = read(cat);
  ASSERT_TRUE(base::replace_file(cat, base::as_bytes(whole.substr(0, whole.size() / 3))));

  member = start(member_dev, "Member PC");
  ASSERT_TRUE(member);
  auto rescan = member->sync_now();
  EXPECT_FALSE(rescan);
  if (!rescan) {
    EXPECT_NE(rescan.error().message().find("catalog"), std::string::npos)
        << rescan.error().message();
  }
  EXPECT_TRUE(wait_for([&] { return round_error().find("catalog") != std::string::npos; }))
      << round_error();
  // Give the member a few more rounds to do harm, if it would.
  for (int i = 0; i < 8; ++i) {
    member->kick_rounds();
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(read(A / "a.txt"), "alpha");
  EXPECT_EQ(read(A / "d" / "b.txt"), "beta");
  EXPECT_FALSE(fs::exists(owner_dev.state() / "recycle"));
  // The member's own record of the files is untouched, and so is the
  // damaged file, for the user or a repair to look at.
  EXPECT_EQ(folder::load_index(member_dev.state()).files.at("a.txt").h,
            *folder::hash_file(A / "a.txt"));
  EXPECT_EQ(read(cat), whole.substr(0, whole.size() / 3));
}

}  // namespace

namespace {

TEST_F(OnDemandPair, TurningOnDemandOffFetchesEveryOnlineOnlyFile) {
  const fs::path A = owner_dev.files.path();
  const fs::path B = member_dev.files.path();
  put(A / "a.txt", "alpha");
  put(A / "d" / "b.txt", "beta");
  start_both();
  auto listed = [&] {
    auto c = ondemand::load_catalog(member_dev.state());
    return c && c->placeholders.size() == 2;
  };
  ASSERT_TRUE(wait_for(listed)) << round_error();
  EXPECT_FALSE(fs::exists(B / "a.txt"));

  ASSERT_TRUE(member->set_mode(kShare, false));
  ASSERT_TRUE(wait_for([&] {
    return read(B / "a.txt") == "alpha" && read(B / "d" / "b.txt") == "beta";
  })) << round_error();
  EXPECT_FALSE(fs::exists(member_dev.state() / "catalog.json"));
  EXPECT_EQ(read(A / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(owner_dev.state() / "recycle"));
}

}  // namespace
