// A member's round of a folder kept on demand: which files the fetch step
// leaves online-only and which it brings here, over a loopback pair of
// channels to a serving owner.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/blake3.h"
#include "base/file.h"
#include "sync/ondemand/catalog.h"
#include "sync/service/on_demand.h"
#include "sync/service/store.h"
#include "sync/service/tests/on_demand_fetch_fixture.h"
#include "sync/service/tests/rounds_fixture.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using namespace kestrin_sync::service::rounds_fixture;
using namespace kestrin_sync::service::on_demand_fetch_fixture;

// Paths under "pin/" are pinned by the folder element "pin/"; "exact" is
// pinned by itself.
const Row kRows[] = {
    {"new", Here::Nothing, Owner::Changes, Outcome::Online},
    {"pin/new", Here::Nothing, Owner::Changes, Outcome::Fetched},
    {"online", Here::Online, Owner::Changes, Outcome::Online},
    {"online-same", Here::Online, Owner::Same, Outcome::StaysOnline},
    {"pin/online-changed", Here::Online, Owner::Changes, Outcome::Fetched},
    {"pin/online-same", Here::Online, Owner::Same, Outcome::Fetched},
    {"exact", Here::Online, Owner::Same, Outcome::Fetched},
    {"held", Here::Held, Owner::Changes, Outcome::Fetched},
    {"pin/held", Here::Held, Owner::Changes, Outcome::Fetched},
    {"edited-since", Here::EditedSince, Owner::Changes, Outcome::ConflictCopy},
    {"both-changed", Here::Changed, Owner::Changes, Outcome::ConflictCopy},
    {"pin/both-changed", Here::Changed, Owner::Changes, Outcome::ConflictCopy},
    {"vanished", Here::Vanished, Owner::Changes, Outcome::Online},
    {"pin/vanished", Here::Vanished, Owner::Changes, Outcome::ConflictCopy},
    {"link", Here::Link, Owner::Changes, Outcome::Online},
    {"online-deleted", Here::Online, Owner::Deletes, Outcome::Removed},
    {"pin/online-deleted", Here::Online, Owner::Deletes, Outcome::Removed},
    {"held-deleted", Here::Held, Owner::Deletes, Outcome::Removed},
    {"changed-deleted", Here::Changed, Owner::Deletes, Outcome::Kept},
    {"pin/online-lacking", Here::Online, Owner::ListsButLacks, Outcome::StaysOnline},
};

// Sets up every row of the table in one folder and runs a single round over them all, so the rows
// also show that one file's outcome does not disturb another's. Each row is then checked in the
// catalog, the index, the base, the result, the events and on the disk.
TEST_F(OnDemandFetch, StatePinAndOwnerAction) {
  catalog.pinned = {"pin/", "exact"};
  for (const Row& r : kRows) set_up(r);
  // The copies are taken after the setup and before the round; the outcomes that must leave an
  // entry alone are compared with them.
  const auto index_before = here.files;
  const auto base_before = here_base;

  auto out = run();
  // Member and owner each return their own result, and both are dereferenced below, so either
  // failure ends the test here.
  ASSERT_TRUE(out.got) << out.got.error().message();
  ASSERT_TRUE(out.served) << out.served.error().message();

  // Maps each path the round settled to its hash. Looking up a missing path with [] adds an empty
  // hash, which then fails the comparison; rows that expect no result use count() instead.
  std::map<std::string, std::string> got(out.got->begin(), out.got->end());
  std::map<std::string, std::vector<activity::Kind>> events;
  std::size_t conflict_events = 0;
  for (const auto& e : out.events) {
    // Conflict events are only counted, so a row's own list holds the other kinds and a
    // ConflictCopy row is not checked against it.
    if (e.k == activity::Kind::Conflict) {
      ++conflict_events;
    } else {
      events[e.p].push_back(e.k);
    }
  }
  // Expected totals, added up from the rows: 6 fetched and 4 conflict copies make 10 transfers and
  // 4 conflicts.
  std::uint64_t transfers = 0;
  std::size_t conflicts = 0;
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.path);
    const std::string p = r.path;
    const fs::path at = here_root / p;
    switch (r.want) {
      // The owner's entry is taken over in full without its bytes: placeholder, index and base all
      // move to the new version, and no event is raised because no file arrived.
      case Outcome::Online: {
        const Entry owners = there.files.at(p);
        ASSERT_EQ(catalog.placeholders.count(p), 1u);
        EXPECT_EQ(catalog.placeholders.at(p), owners);
        EXPECT_EQ(here.files.at(p), owners);
        EXPECT_EQ(here_base.at(p), owners.h);
        EXPECT_EQ(got[p], owners.h);
        EXPECT_TRUE(events[p].empty());
        // A link stays as it was; nothing else is put on the disk.
        if (r.here == Here::Link) {
          EXPECT_TRUE(fs::is_symlink(at));
          EXPECT_EQ(read(outside / "target"), "outside the folder");
        } else {
          // symlink_status does not follow links, so even a link with a missing target would count
          // as something left on the disk.
          EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
        }
        break;
      }
      // The content is the owner's current version: v0 where the owner changed nothing, as for
      // "exact", which is fetched just for its pin, and v1 where it did, as for "held".
      case Outcome::Fetched:
        ++transfers;
        EXPECT_EQ(read(at), r.owner == Owner::Same ? v0(r) : v1(r));
        EXPECT_EQ(catalog.placeholders.count(p), 0u);
        EXPECT_EQ(here.files.at(p).h, there.files.at(p).h);
        EXPECT_EQ(here_base.at(p), there.files.at(p).h);
        EXPECT_EQ(got[p], there.files.at(p).h);
        EXPECT_EQ(events[p], (std::vector<activity::Kind>{activity::Kind::Received}));
        break;
      // The owner's version lands beside the path under a conflict name. The base moves to the
      // owner's hash while the index keeps the member's entry, so the two still differ and the
      // member's version remains a change. For "pin/vanished" the index lists a file that is gone
      // from the disk, so nothing is expected at the path itself.
      case Outcome::ConflictCopy: {
        ++transfers;
        ++conflicts;
        const auto copies = copies_of(p);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(read(copies[0]), v1(r));
        // The member's own version and its entry stay.
        EXPECT_EQ(read(at), r.here == Here::Vanished ? "<none>" : mine(r));
        EXPECT_EQ(here.files.at(p), index_before.at(p));
        EXPECT_EQ(here_base.at(p), hash_of(v1(r)));
        EXPECT_EQ(got[p], hash_of(v1(r)));
        EXPECT_EQ(catalog.placeholders.count(p), 0u);
        break;
      }
      // The index keeps a deleted entry rather than losing the path, and the catalog drops its
      // records of opening the file as well. The Recycled event comes for online-only rows too,
      // though they had no file to move.
      case Outcome::Removed:
        EXPECT_EQ(catalog.placeholders.count(p), 0u);
        EXPECT_EQ(catalog.opened.count(p), 0u);
        EXPECT_EQ(catalog.opens.count(p), 0u);
        EXPECT_EQ(here.files.at(p), folder::deleted_entry(p));
        EXPECT_EQ(here_base.at(p), "");
        EXPECT_FALSE(fs::exists(at));
        EXPECT_EQ(events[p], (std::vector<activity::Kind>{activity::Kind::Recycled}));
        // Only the held row had bytes here; they must be found in the recycle folder, under the
        // round's time and the file's old path.
        if (r.here == Here::Held) {
          EXPECT_EQ(read(here_state / "recycle" / std::to_string(kNow) / p), v0(r));
        }
        break;
      // The member's change outweighs the owner's deletion: the path is missing from the result
      // and its base stays, so the difference from the owner is still on record.
      case Outcome::Kept:
        EXPECT_EQ(read(at), mine(r));
        EXPECT_EQ(here.files.at(p), index_before.at(p));
        EXPECT_EQ(here_base.at(p), base_before.at(p));
        EXPECT_EQ(got.count(p), 0u);
        EXPECT_TRUE(events[p].empty());
        break;
      // Covers an unpinned file the owner left as it was, and a pinned one the owner lists but
      // cannot send. The second is no error for the round: its placeholder stays at v0 and its
      // base does not move.
      case Outcome::StaysOnline:
        EXPECT_EQ(catalog.placeholders.at(p), entry_of(p, v0(r)));
        EXPECT_EQ(here.files.at(p), index_before.at(p));
        EXPECT_EQ(here_base.at(p), base_before.at(p));
        EXPECT_EQ(got.count(p), 0u);
        EXPECT_FALSE(fs::exists(at));
        break;
    }
  }
  // Each wanted file crossed the link once, a pinned one the owner also
  // changed included; online-only files moved no bytes.
  EXPECT_EQ(*out.served, transfers);
  // Compares the events with the rows, so a copy made without an event, or an event without a
  // copy, shows up here.
  EXPECT_EQ(conflict_events, conflicts);
  // The catalog's pins are the user's: the round never changes them.
  EXPECT_EQ(catalog.pinned, (std::set<std::string>{"pin/", "exact"}));
}

// Deleting a held file means moving it to the recycle folder first. When that move fails, the call
// has to return an error instead of removing the file for good.
TEST_F(OnDemandFetch, AFailedRecycleEndsTheCall) {
  const Row r{"held-deleted", Here::Held, Owner::Deletes, Outcome::Removed};
  set_up(r);
  // The recycle folder cannot be made: a file stands where it goes.
  put(here_state / "recycle", "in the way");
  auto out = run();
  ASSERT_FALSE(out.got);
  // File and base are both still at v0, so the deletion is not recorded as done while the file is
  // still here.
  EXPECT_EQ(read(here_root / r.path), v0(r));
  EXPECT_EQ(here_base.at(r.path), hash_of(v0(r)));
}

}  // namespace
