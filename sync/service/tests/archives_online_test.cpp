// Archives of a folder kept on demand: the member lists an archive that only
// the owner holds and takes one entry out of it, fetching through the owner
// just the blocks the archive reader needs. Two sync services in one
// process talking over 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/file.h"
#include "sync/archive/archive.h"
#include "sync/archive/tests/archive_bytes.h"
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
using on_demand_fixture::start;

std::string read(const fs::path& p) {
  auto b = base::read_file(p);
  return b ? std::string(base::as_text(*b)) : std::string("<none>");
}

class OnlineArchive : public ::testing::Test {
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

namespace at = kestrin_sync::archive::testing;

TEST_F(OnlineArchive, ListedAndOneEntryTakenOutWithoutFetchingTheArchive) {
  const fs::path A = owner_dev.files.path();
  const fs::path B = member_dev.files.path();
  const std::string small = "the one entry a user wanted";
  const at::Bytes zip = at::make_zip({{"first.bin", at::Bytes(3 << 20, 7), false},
                                      {"docs/small.txt", at::from_text(small), true},
                                      {"last.bin", at::Bytes(2 << 20, 9), false}});
  ASSERT_TRUE(base::replace_file(A / "box.zip", zip));
  fs::last_write_time(A / "box.zip", fs::file_time_type::clock::now() - 100s);
  start_both();

  auto listed = [&] {
    auto c = ondemand::load_catalog(member_dev.state());
    return c && c->placeholders.contains("box.zip") && round_error().empty();
  };
  ASSERT_TRUE(wait_for(listed)) << round_error();

  auto listing = member->archive_list(kShare, "box.zip");
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_EQ(listing->items.size(), 3u);
  EXPECT_EQ(listing->items[1].name, "docs/small.txt");

  auto opened = member->archive_open(kShare, "box.zip", "docs/small.txt");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(read(*opened), small);
  EXPECT_EQ(opened->filename(), "small.txt");
  EXPECT_EQ(opened->parent_path().parent_path(), member_dev.state() / "opened");
  // The archive itself stays online-only.
  EXPECT_FALSE(fs::exists(B / "box.zip"));
  auto cat = ondemand::load_catalog(member_dev.state());
  ASSERT_TRUE(cat);
  EXPECT_TRUE(cat->placeholders.contains("box.zip"));

  // With the only holder gone, a listing fails; an entry already taken out
  // is still answered.
  owner->shutdown();
  owner = nullptr;
  auto offline = member->archive_list(kShare, "box.zip");
  EXPECT_FALSE(offline);
  auto again = member->archive_open(kShare, "box.zip", "docs/small.txt");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *opened);
}

}  // namespace
