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
using on_demand_fixture::read;
using on_demand_fixture::start;

class OnlineArchive : public on_demand_fixture::OnDemandPair {};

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
