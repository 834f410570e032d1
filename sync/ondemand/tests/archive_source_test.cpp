// Archives that only other devices hold, read through a swarm: listing and
// taking out one entry fetch the blocks under what the reader touches, not
// the whole archive.

#include "sync/ondemand/archive_source.h"

#include <gtest/gtest.h>

#include "sync/archive/tests/archive_bytes.h"
#include "sync/ondemand/tests/holders.h"

namespace kestrin_sync::ondemand {
namespace {

namespace fs = std::filesystem;
namespace at = kestrin_sync::archive::testing;
using testing::Bytes;
using testing::Holder;
using testing::random_bytes;
using testing::read_file;

// A zip of a little over 5 MiB in which the wanted entry sits between 3 MiB and 2 MiB of random
// bytes. Reading the small entry needs only a sliver of the file, so a reader that pulled in the
// neighbours too would show up in the block counts.
struct OnlineZip {
  kestrin::testing::TempDir dir{"online-zip"};
  Bytes small = at::from_text("the one entry a user wanted");
  Bytes zip = at::make_zip({{"first.bin", random_bytes(3 << 20, 3), false},
                            {"docs/small.txt", small, true},
                            {"last.bin", random_bytes(2 << 20, 4), false}});
};

TEST(RemoteSource, ListsAndExtractsOneEntryFetchingOnlyWhatTheReaderTouches) {
  OnlineZip z;
  Holder a(z.dir.path(), "a"), b(z.dir.path(), "b");
  folder::Entry e;
  // Both holders store the same bytes under the same name, so the entry from the last put
  // describes the file on either of them.
  for (Holder* h : {&a, &b}) e = h->put("box.zip", z.zip);
  std::vector<std::pair<Source, blocks::Manifest>> sources;
  for (Holder* h : {&a, &b}) sources.push_back(h->source(e));
  auto swarm = Swarm::create(std::move(sources), e.h, e.s, z.dir / "cache",
                             std::make_shared<Progress>(), {});
  ASSERT_TRUE(swarm) << swarm.error().message();
  const std::size_t total = swarm->manifest().b.size();
  // The limits below are fractions of this count. With 21 blocks, total / 4 is 5, which leaves the
  // listing at most 4 blocks.
  ASSERT_GT(total, 20u);

  RemoteSource source(*swarm);
  EXPECT_EQ(source.length(), z.zip.size());
  auto listing = archive::list(source, archive::Kind::Zip);
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_EQ(listing->items.size(), 3u);
  EXPECT_EQ(listing->items[1].name, "docs/small.txt");
  // Either holder may have served a batch, so only the sum of both counters says how much was
  // fetched.
  const std::uint64_t after_list = a.blocks_sent + b.blocks_sent;
  EXPECT_LT(after_list, total / 4);

  const fs::path target = z.dir / "out" / "small.txt";
  fs::create_directories(target.parent_path());
  auto done = archive::extract(source, archive::Kind::Zip, "docs/small.txt", target);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(read_file(target), z.small);
  // The counters run on from the listing, so this bounds listing and extraction together to under
  // half of the archive.
  EXPECT_LT(a.blocks_sent + b.blocks_sent, total / 2);
  swarm->close();
}

// With a single holder nobody can take over the unfinished batch. The holder was reachable when
// the swarm was created, so the error is the one for devices that stopped answering, not the one
// for having no holder.
TEST(RemoteSource, AHolderThatStopsAnsweringFailsTheListingAndLeavesNoEntry) {
  OnlineZip z;
  Holder a(z.dir.path(), "a");
  const folder::Entry e = a.put("box.zip", z.zip);
  // The link goes after the first block the reader asks for.
  a.after_block = [](std::uint64_t) { return false; };
  std::vector<std::pair<Source, blocks::Manifest>> sources;
  sources.push_back(a.source(e));
  auto swarm = Swarm::create(std::move(sources), e.h, e.s, z.dir / "cache",
                             std::make_shared<Progress>(), {});
  ASSERT_TRUE(swarm);
  RemoteSource source(*swarm);
  const fs::path target = z.dir / "small.txt";
  auto done = archive::extract(source, archive::Kind::Zip, "docs/small.txt", target);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), kStoppedAnswering);
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace kestrin_sync::ondemand
