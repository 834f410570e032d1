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
using on_demand_fixture::OnDemandPair;
using on_demand_fixture::put;
using on_demand_fixture::read;
using on_demand_fixture::start;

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
