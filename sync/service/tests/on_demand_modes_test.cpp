// A folder kept on demand in the service: the rescan that lists its
// placeholders, and turning on-demand mode on and off.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/file.h"
#include "sync/folder/land.h"
#include "sync/ondemand/catalog.h"
#include "sync/service/on_demand.h"
#include "sync/service/rounds.h"
#include "sync/service/store.h"
#include "sync/service/tests/rounds_fixture.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using kestrin::testing::TempDir;
namespace ondemand = kestrin_sync::ondemand;
namespace activity = kestrin_sync::activity;
using namespace kestrin_sync::service::rounds_fixture;

// Runs one rescan over a folder with two placeholders, one of which has a real file at its path,
// and follows both through the index and the catalog.
TEST(SyncNowOnDemand, PlaceholdersAreListedAndARealFileReplacesOne) {
  TempDir data("svc"), root("share");
  const std::string id = "00000000000000b1";
  {
    Store st;
    Share s;
    s.id = id;
    s.name = id;
    s.folder = root.path().string();
    s.on_demand = true;
    st.shares.push_back(s);
    ASSERT_TRUE(save_store(data.path(), st));
  }
  const fs::path state = data / "shares" / id;
  // Both names start as online-only with the owner's entries; the file put at made-here.txt below
  // has other content, so the hash in the index tells which of the two the rescan took.
  ondemand::Catalog c;
  c.placeholders["online.txt"] = entry_of("online.txt", "the owner's");
  c.placeholders["made-here.txt"] = entry_of("made-here.txt", "the owner's too");
  c.pinned = {"kept/"};
  ASSERT_TRUE(ondemand::save_catalog(state, c));
  put(root / "made-here.txt", "written here");
  fs::last_write_time(root / "made-here.txt",
                      fs::file_time_type::clock::now() - std::chrono::seconds(100));

  auto svc = service_in(data.path());
  auto n = svc->sync_now();
  ASSERT_TRUE(n) << n.error().message();
  // Two entries are new in the index: online.txt, taken from its placeholder, and made-here.txt,
  // taken from the file on the disk.
  EXPECT_EQ(*n, 2u);
  const auto index = folder::load_index(state);
  EXPECT_EQ(index.files.at("online.txt"), entry_of("online.txt", "the owner's"));
  EXPECT_EQ(index.files.at("made-here.txt").h, hash_of("written here"));
  auto after = ondemand::load_catalog(state);
  ASSERT_TRUE(after);
  // The real file ends the placeholder for made-here.txt, which leaves one of the two; the pins
  // come through unchanged.
  EXPECT_EQ(after->placeholders.size(), 1u);
  EXPECT_EQ(after->placeholders.count("online.txt"), 1u);
  EXPECT_EQ(after->pinned, c.pinned);
  // With nothing changed since, a second run counts 0: listing a placeholder again is no change.
  EXPECT_EQ(*svc->sync_now(), 0u);

  // A catalog that cannot be read stops the run and leaves the index alone.
  ASSERT_TRUE(base::replace_file(state / "catalog.json", base::as_bytes(std::string("{\"pla"))));
  // The JSON breaks off in the middle of a key, so it cannot be parsed. Were it taken as an empty
  // catalog, online.txt, which has no file here, would look deleted.
  EXPECT_FALSE(svc->sync_now());
  EXPECT_EQ(folder::load_index(state), index);
  svc->shutdown();
}

}  // namespace

namespace {

// A service with one share it joined on demand and one it owns.
class Modes : public ::testing::Test {
 protected:
  const std::string joined = "00000000000000c1";
  const std::string mine = "00000000000000c2";
  TempDir data{"svc"}, root{"share"}, own{"own"};
  std::shared_ptr<SyncService> svc;
  fs::path state;

  // The store is saved before the service starts on its folder. Both shares come from one Share
  // value, so the second also keeps the name and peer of the first; its id, folder, role and mode
  // are set anew.
  void SetUp() override {
    Store st;
    Share s;
    s.id = joined;
    s.name = "joined";
    s.folder = root.path().string();
    s.on_demand = true;
    s.peers = {"00000000000000aa"};
    st.shares.push_back(s);
    s.id = mine;
    s.folder = own.path().string();
    s.owner = true;
    s.on_demand = false;
    st.shares.push_back(s);
    ASSERT_TRUE(save_store(data.path(), st));
    // The state folder is that of the joined share; the tests place catalog, index and bases there
    // by hand.
    state = data / "shares" / joined;
    svc = service_in(data.path());
  }
  void TearDown() override { svc->shutdown(); }

  // Reads the store from the disk rather than asking the service, so it shows what was really
  // saved. An id that is not in the store gives false too.
  bool on_demand_in_store(const std::string& id) {
    auto loaded = load_store(data.path(), 0);
    for (const auto& s : loaded.store.shares) {
      if (s.id == id) return s.on_demand;
    }
    return false;
  }
};

// Starts with two online-only files and one held file, all three in the index and in the bases.
// Turning the mode off must drop a.txt and d/b.txt from each, or their missing files would later
// pass for deletions made here.
TEST_F(Modes, TurningOnDemandOffForgetsTheOnlineOnlyFiles) {
  ondemand::Catalog c;
  for (const char* p : {"a.txt", "d/b.txt"}) c.placeholders[p] = entry_of(p, p);
  ASSERT_TRUE(ondemand::save_catalog(state, c));
  folder::LocalIndex index;
  for (const char* p : {"a.txt", "d/b.txt", "held.txt"}) index.files[p] = entry_of(p, p);
  ASSERT_TRUE(folder::save_index(state, index));
  // The base hash of held.txt is that of "x", unlike its index entry, so a base rebuilt from the
  // index instead of filtered would show.
  const folder::BaseMap base{
      {"a.txt", hash_of("a.txt")}, {"d/b.txt", hash_of("d/b.txt")}, {"held.txt", hash_of("x")}};
  ASSERT_TRUE(folder::save_base(state, "00000000000000aa", base));
  // This device is not among the share's peers, yet the base saved for it has to lose the same two
  // paths.
  ASSERT_TRUE(folder::save_base(state, "00000000000000bb", base));

  ASSERT_TRUE(svc->set_mode(joined, false));
  EXPECT_FALSE(on_demand_in_store(joined));
  EXPECT_EQ(folder::load_index(state).files.size(), 1u);
  EXPECT_EQ(folder::load_index(state).files.count("held.txt"), 1u);
  for (const char* d : {"00000000000000aa", "00000000000000bb"}) {
    EXPECT_EQ(folder::load_base(state, d), (folder::BaseMap{{"held.txt", hash_of("x")}})) << d;
  }
  EXPECT_FALSE(fs::exists(state / "catalog.json"));

  // On again: only the store changes.
  const auto before = folder::load_index(state);
  ASSERT_TRUE(svc->set_mode(joined, true));
  EXPECT_TRUE(on_demand_in_store(joined));
  EXPECT_EQ(folder::load_index(state), before);
  EXPECT_FALSE(fs::exists(state / "catalog.json"));
}

// Runs each request against the same service and checks once at the end that none of them left a
// mark, neither the two refusals nor the request for the mode already set.
TEST_F(Modes, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::string share;
    bool on_demand;
    const char* error;  // nullptr: success without a change
  };
  const Case cases[] = {
      {"owned here", mine, true, "a folder shared from this computer is always a full copy"},
      {"unknown", "00000000000000ff", false, "no such shared folder"},
      {"already so", joined, true, nullptr},
  };
  // Turning the mode off removes the catalog file, so an empty one is put here to show whether any
  // of the cases went that far.
  ASSERT_TRUE(ondemand::save_catalog(state, ondemand::Catalog{}));
  // The time is taken before the first case; equal times afterwards show that the store was not
  // written again, even with the same content.
  const auto written = fs::last_write_time(data / "sync.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = svc->set_mode(c.share, c.on_demand);
    if (c.error == nullptr) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_EQ(fs::last_write_time(data / "sync.json"), written);
  EXPECT_TRUE(fs::exists(state / "catalog.json"));
  EXPECT_FALSE(on_demand_in_store(mine));
}

// Without a readable catalog the service cannot tell which index entries are online-only, so
// set_mode has to fail before it changes the store or the index.
TEST_F(Modes, ADamagedCatalogKeepsTheFolderOnDemand) {
  folder::LocalIndex index;
  index.files["a.txt"] = entry_of("a.txt", "a");
  ASSERT_TRUE(folder::save_index(state, index));
  ASSERT_TRUE(base::replace_file(state / "catalog.json", base::as_bytes(std::string("{\"placeh"))));
  auto r = svc->set_mode(joined, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(on_demand_in_store(joined));
  EXPECT_EQ(folder::load_index(state), index);
}

// Settles three unsynced paths against the index entries and the base. changed.txt has the hash of
// "new" against "old" in the base and stays; deleted.txt is a deletion of a path the base does not
// have, and unlisted.txt has no entry at all, so both go.
TEST_F(Modes, SettleKeepsOnlyChangesStillToReachTheOwner) {
  ondemand::Catalog c;
  c.unsynced = {"changed.txt", "deleted.txt", "unlisted.txt"};
  const std::map<std::string, Entry> files{{"changed.txt", entry_of("changed.txt", "new")},
                                           {"deleted.txt", folder::deleted_entry("deleted.txt")}};
  const std::map<std::string, std::string> base{{"changed.txt", hash_of("old")}};
  // The catalog is changed in place; nothing is saved or loaded here, so the checks below read `c`
  // itself.
  svc->settle_explorer(root.path(), files, base, c, {"changed.txt"});
  EXPECT_EQ(c.unsynced, (std::set<std::string>{"changed.txt"}));
  EXPECT_TRUE(c.placeholders.empty());
  EXPECT_FALSE(svc->explorer_on(joined));
}

}  // namespace
