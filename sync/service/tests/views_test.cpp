// The listing, search and file-information views of shared folders, over
// state files written the way the rounds and the catalog write them.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "sync/folder/folder.h"
#include "sync/ledger/activity.h"
#include "sync/ondemand/catalog.h"
#include "sync/search/search.h"
#include "sync/service/service.h"
#include "sync/service/views.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::service {
namespace {

namespace fs = std::filesystem;
using kestrin::json::to_string;
using kestrin::testing::TempDir;

// The whole test run sits at this one second, so age limits and "a moment ago" can be written as
// exact offsets from it.
constexpr std::uint64_t kNow = 1'700'000'000;
// Sixteen hex digits is a form the service accepts as a share id; an id such as "../outside" is
// refused further down.
const std::string kShare = "0123456789abcdef";
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
const std::string kHashC(64, 'c');

// Replaces the wall clock of the service, so a slow test run cannot push a recorded time across a
// limit.
class ClockEnv : public Env {
 public:
  std::uint64_t wall_secs() override { return kNow; }
};

// Arguments run path, hash, size, modification time. An empty hash with zero size and time is how
// these tests write the record of a deleted file.
folder::Entry entry(std::string p, const std::string& h, std::uint64_t s, std::int64_t m) {
  return folder::Entry{std::move(p), h, s, m};
}

// Runs a real service over two temporary folders: `data` takes its state and `root` plays the
// shared folder. Tests put records in the store and write state files directly, then call the
// views. `s` is declared last, so this reference to the service is dropped before the folders are
// destroyed.
class Views : public ::testing::Test {
 protected:
  TempDir data{"views-data"};
  TempDir root{"views-files"};
  std::shared_ptr<SyncService> s;

  void SetUp() override {
    Options o;
    o.port = 0;
    o.local_only = true;
    auto started = SyncService::start_with(data.path(), "This PC", o,
                                           SyncService::Deps(std::make_shared<ClockEnv>()));
    ASSERT_TRUE(started) << started.error().message();
    s = *started;
  }
  void TearDown() override { s->shutdown(); }

  // Puts the record straight into the store, so nothing checks the id on the way in; the test with
  // a malformed id depends on that. Every share added here points at the same `root` folder.
  void add_share(const std::string& id, bool on_demand, bool owner = false,
                 std::vector<std::string> peers = {}, const std::string& name = "Shared") {
    s->with_store([&](Store& st) {
      Share sh;
      sh.id = id;
      sh.name = name;
      sh.folder = root.path().string();
      sh.owner = owner;
      sh.on_demand = on_demand;
      sh.peers = std::move(peers);
      st.shares.push_back(sh);
    });
  }
  void add_peer(const std::string& id, const std::string& name) {
    s->with_store([&](Store& st) {
      Peer p;
      p.id = id;
      p.name = name;
      st.peers.push_back(p);
    });
  }
  // Takes the value out without checking it, so the id must be one that has a state folder. The
  // malformed id test builds its path by hand instead.
  fs::path state(const std::string& id) { return *s->share_state(id); }
  // Entries are keyed by their own path, so a repeated path keeps the last one given. A failed
  // ASSERT leaves only this helper; the test is marked failed but its body goes on.
  void save_index(const std::string& id, const std::vector<folder::Entry>& entries) {
    folder::LocalIndex index;
    for (const auto& e : entries) index.files[e.p] = e;
    ASSERT_TRUE(folder::save_index(state(id), index));
  }
  void save_catalog(const std::string& id, const ondemand::Catalog& c) {
    ASSERT_TRUE(ondemand::save_catalog(state(id), c));
  }
  // Opens the database under the name and in the folder where the service looks for it, so
  // whatever a test stores here is what find, search and file_info read.
  search::SearchIndex open_search(const std::string& id) {
    auto index = search::SearchIndex::open(state(id) / "search.db");
    EXPECT_TRUE(index) << index.error().message();
    return std::move(*index);
  }
  void write_file(const std::string& rel, const std::string& text) {
    // `rel` is relative to the shared folder. The parent folders must be made first, because
    // opening an output stream does not create them.
    const fs::path p = root.path() / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed by the end of this statement
    // and the service can read it at once. Binary mode keeps the byte count equal to the text
    // length.
    std::ofstream(p, std::ios::binary) << text;
  }
};

// Both entry types hold the same four values; the braces fill them by position, so the order path,
// hash, size, time has to stay.
std::vector<search::FileEntry> as_search(const std::vector<folder::Entry>& entries) {
  std::vector<search::FileEntry> out;
  for (const auto& e : entries) out.push_back({e.p, e.h, e.s, e.m});
  return out;
}

// ---- files -------------------------------------------------------------------------------

TEST_F(Views, FilesMergesPlaceholdersLeavesOutDeletedAndShowsPins) {
  add_share(kShare, true);
  // The index alone would give docs/a.txt size 9 and time 90; the catalog below gives 3 and 30.
  // The different numbers show which record won.
  save_index(kShare, {entry("b.txt", kHashB, 2, 20), entry("gone.txt", "", 0, 0),
                      entry("docs/a.txt", kHashC, 9, 90)});
  ondemand::Catalog c;
  c.placeholders["a.txt"] = entry("a.txt", kHashA, 1, 10);
  // The owner's newer version replaces the local record of the same path.
  c.placeholders["docs/a.txt"] = entry("docs/a.txt", kHashA, 3, 30);
  // A pin ending in a slash covers what lies below that folder: docs/a.txt comes out pinned, while
  // a.txt at the top does not.
  c.pinned = {"docs/"};
  save_catalog(kShare, c);

  auto views = s->files(kShare);
  ASSERT_TRUE(views) << views.error().message();
  // Four distinct paths went in and three come out, sorted by path: gone.txt is dropped for its
  // empty hash, and docs/a.txt appears once with the catalog's size and time.
  EXPECT_EQ(to_string(to_json(*views)),
            R"([{"p":"a.txt","s":1,"m":10,"cloud":true,"pinned":false},)"
            R"({"p":"b.txt","s":2,"m":20,"cloud":false,"pinned":false},)"
            R"({"p":"docs/a.txt","s":3,"m":30,"cloud":true,"pinned":true}])");
}

TEST_F(Views, FilesOfAFolderKeptWholeIgnoresAStaleCatalog) {
  // With on_demand false the catalog has no say, so the placeholder z.txt is not listed and the
  // pin on a.txt does not show.
  add_share(kShare, false);
  save_index(kShare, {entry("a.txt", kHashA, 1, 10)});
  ondemand::Catalog c;
  c.placeholders["z.txt"] = entry("z.txt", kHashB, 1, 1);
  c.pinned = {"a.txt"};
  save_catalog(kShare, c);

  auto views = s->files(kShare);
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 1u);
  EXPECT_EQ((*views)[0], (FileView{"a.txt", 1, 10, false, false}));
}

TEST_F(Views, FilesFailsForAnUnknownShareAndReadsADamagedCatalogAsEmpty) {
  // Asked before any share is added, so the id is well formed but names nothing. That gives
  // NotFound, not the "bad share id" of a malformed id.
  auto none = s->files(kShare);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, kestrin::base::IoKind::NotFound);
  EXPECT_EQ(none.error().message(), "no such shared folder");

  add_share(kShare, true);
  save_index(kShare, {entry("a.txt", kHashA, 1, 10)});
  // Text that does not parse costs only the catalog's part of the view: a.txt still comes from the
  // index and is shown as held on disk.
  std::ofstream(state(kShare) / "catalog.json") << "{ not json";
  auto views = s->files(kShare);
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 1u);
  EXPECT_FALSE((*views)[0].cloud);
}

// A pairing list can hold an id this system never makes (damaged, or
// carried over from elsewhere): it names no folder, in the data folder or
// outside it, and the views say so instead of reading what is there.
TEST_F(Views, AShareIdThatIsNotOneOfOursNamesNoFolder) {
  const std::string id = "../outside";
  add_share(id, false);
  folder::LocalIndex index;
  index.files["a.txt"] = entry("a.txt", kHashA, 1, 10);
  // Share state lies in "shares" under the data folder, so joining "../outside" to that would lead
  // exactly here. With a readable index waiting there, a missing id check would show up as a
  // listing instead of an error.
  ASSERT_TRUE(folder::save_index(data.path() / "outside", index));
  write_file("a.txt", "a");

  auto views = s->files(id);
  ASSERT_FALSE(views);
  EXPECT_EQ(views.error().message(), "bad share id");
  auto info = s->file_info(id, "a.txt");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "bad share id");
}

// ---- find and search ---------------------------------------------------------------------

class Find : public Views {
 protected:
  const std::string laptop = "1111111111111111";
  const std::string gone = "2222222222222222";  // holds files but is no longer paired

  void SetUp() override {
    // The base SetUp has to run first, since it starts the service that add_peer and add_share
    // write to.
    Views::SetUp();
    add_peer(laptop, "Laptop");
    add_share(kShare, true);
    const std::vector<folder::Entry> mine = {entry("report-held.txt", kHashA, 1, 1),
                                             entry("report-cloud.txt", kHashB, 2, 2),
                                             entry("report-other.txt", kHashC, 3, 3)};
    ondemand::Catalog c;
    // Of the three files only report-cloud.txt gets a placeholder, which is what makes it online
    // only; the other two count as being on this disk.
    c.placeholders["report-cloud.txt"] = mine[1];
    save_catalog(kShare, c);
    auto index = open_search(kShare);
    // update records this device's own list, while set_held below records what another device
    // reported. Hits come from the first, and the device names beside them from the second.
    ASSERT_TRUE(index.update(as_search(mine)));
    // The laptop holds the first two in this version and the third in
    // another; the unpaired device holds the first.
    ASSERT_TRUE(index.set_held(
        laptop, as_search({mine[0], mine[1], entry("report-other.txt", kHashA, 3, 4)}), kNow));
    ASSERT_TRUE(index.set_held(gone, as_search({mine[0]}), kNow));
  }

  // Runs one search that matches all three files, narrowed only by `device`. The map sorts the
  // hits by path, so callers need not rely on the order in which find returns them.
  std::map<std::string, SearchView> run(const std::optional<std::string>& device) {
    search::Filter f;
    f.words = "report";
    auto hits = s->find(f, {}, device, 500);
    EXPECT_TRUE(hits) << hits.error().message();
    std::map<std::string, SearchView> by_path;
    for (auto& h : *hits) by_path[h.p] = h;
    return by_path;
  }
};

TEST_F(Find, HitsShowOnlineOnlyAndThePairedDevicesWithTheSameVersion) {
  // No device means no filter. The size is asserted before the lookups because operator[] would
  // quietly insert an empty view for a path that is absent.
  auto hits = run(std::nullopt);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits["report-held.txt"],
            (SearchView{kShare, "Shared", "report-held.txt", 1, 1, false, {"Laptop"}}));
  EXPECT_TRUE(hits["report-cloud.txt"].cloud);
  // The laptop does hold this path, but with hash A where this device has hash C, so it is not
  // named as having the same version.
  EXPECT_EQ(hits["report-other.txt"].on, std::vector<std::string>{});
  EXPECT_EQ(to_string(hits["report-held.txt"].to_json()),
            R"({"share":"0123456789abcdef","share_name":"Shared","p":"report-held.txt","s":1,)"
            R"("m":1,"cloud":false,"on":["Laptop"]})");
}

TEST_F(Find, DeviceFilter) {
  // An id filter looks at the held listings alone and needs no pairing: `gone` still keeps
  // report-held.txt here, although it is never named in a hit's `on` list. An id without a listing
  // keeps nothing and is no error.
  struct Case {
    std::optional<std::string> device;
    std::vector<std::string> kept;
  } cases[] = {
      // This device: only what is on its disk.
      {"this", {"report-held.txt", "report-other.txt"}},
      // A device id: what it holds in any version.
      {laptop, {"report-cloud.txt", "report-held.txt", "report-other.txt"}},
      {gone, {"report-held.txt"}},
      {"3333333333333333", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> kept;
    // The map is walked in path order, so the expected lists above must be sorted by path too.
    for (const auto& [p, v] : run(c.device)) kept.push_back(p);
    EXPECT_EQ(kept, c.kept) << c.device.value_or("");
  }
}

TEST_F(Views, SearchCutsTheJoinedListAtTheLimitInShareOrder) {
  const std::vector<std::string> ids = {"000000000000000a", "000000000000000b", "000000000000000c"};
  for (const auto& id : ids) {
    add_share(id, false, true, {}, "share " + id);
    std::vector<search::FileEntry> entries;
    // Three shares with 150 matches each make 450 in all, more than the limit of 200, while no
    // single share reaches that limit alone.
    for (int i = 0; i < 150; ++i) {
      entries.push_back({"tax-" + std::to_string(i) + ".txt", kHashA, 1, i});
    }
    auto index = open_search(id);
    ASSERT_TRUE(index.update(entries));
  }
  // A share without a search database is skipped, and none is made for it.
  add_share("000000000000000d", false, true);

  auto hits = s->search("tax", std::nullopt, 200);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 200u);
  // The first share fills positions 0 to 149 and the second gives the remaining 50, at 150 to 199.
  // The third share is cut off whole.
  EXPECT_EQ((*hits)[149].share, ids[0]);
  EXPECT_EQ((*hits)[150].share, ids[1]);
  EXPECT_EQ(hits->back().share, ids[1]);
  EXPECT_FALSE(fs::exists(data.path() / "shares" / "000000000000000d" / "search.db"));

  // Naming a share searches that one alone, so the third share now gives all its 150 matches,
  // under the limit.
  auto one = s->search("tax", ids[2], 200);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 150u);
  // An unknown share in a search gives an empty result, not an error, unlike files and file_info.
  auto unknown = s->search("tax", std::string("ffffffffffffffff"), 200);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
}

// A year in the query is looked for in the file names, where the search
// index keeps no numbers.
TEST_F(Views, SearchFindsAYearInTheName) {
  add_share(kShare, false, true);
  auto index = open_search(kShare);
  // Both names contain "tax" and only one contains 2023, so a search that dropped the number would
  // return two hits.
  ASSERT_TRUE(index.update(
      as_search({entry("tax 2023.txt", kHashA, 1, 1), entry("tax 2022.txt", kHashB, 2, 2)})));
  auto hits = s->search("tax 2023", kShare, 200);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].p, "tax 2023.txt");
}

// ---- file information ---------------------------------------------------------------------

TEST(CopyState, DecidedInTableOrder) {
  // Each case is compared with hash A at time 100. The order of the checks matters: a missing copy
  // has time 0 and would otherwise count as older, and an equal hash is "same" even though its
  // time is 1. Only differing hashes are told apart by time.
  const folder::Entry mine = entry("a", kHashA, 5, 100);
  struct Case {
    std::optional<search::Held> held;
    std::string_view want;
  } cases[] = {
      {std::nullopt, "unknown"},
      {search::Held{"d", "", 0, 0, 1}, "missing"},
      {search::Held{"d", kHashA, 5, 1, 1}, "same"},
      {search::Held{"d", kHashB, 5, 200, 1}, "newer"},
      {search::Held{"d", kHashB, 5, 50, 1}, "older"},
      {search::Held{"d", kHashB, 5, 100, 1}, "different"},
  };
  for (const auto& c : cases) {
    // A case without a value is passed as a null pointer, which stands for a device that has sent
    // no listing.
    EXPECT_EQ(copy_state(c.held ? &*c.held : nullptr, mine), c.want) << c.want;
  }
}

TEST(HiddenName, OnlyTheLastSegmentCounts) {
  // The test is for a leading dot in the part after the last slash: ".b" in "a/.b" is hidden,
  // while "b" in ".a/b" is not, though its folder is.
  EXPECT_TRUE(hidden_name("a/.b"));
  EXPECT_TRUE(hidden_name(".b"));
  EXPECT_FALSE(hidden_name(".a/b"));
  EXPECT_FALSE(hidden_name("a/b."));
}

// Builds one share in which the devices cover every copy state, then asks file_info about single
// paths. The expected values below depend on the exact numbers in fill, so the two have to be
// changed together.
class Info : public Views {
 protected:
  // Paired: the owner, a phone, a tablet. Only in the held listings: three
  // devices with no pairing of their own.
  const std::string owner = "1000000000000000";
  const std::string phone = "2000000000000000";
  const std::string tablet = "3000000000000000";
  const std::string c = "4000000000000000";
  const std::string d = "5000000000000000";
  const std::string f = "6000000000000000";
  const std::string path = "docs/report.txt";
  const folder::Entry mine = entry(path, kHashA, 6, 100);

  void SetUp() override {
    Views::SetUp();
    add_peer(owner, "Owner PC");
    add_peer(phone, "Phone");
    add_peer(tablet, "Tablet");
  }

  // `as_owner` changes only the owner flag of the share. All else stays equal, so any difference
  // between the member and owner tests comes from that flag.
  void fill(bool as_owner) {
    // This device's own id is among the peers on purpose; the expected device lists leave it out.
    add_share(kShare, true, as_owner, {owner, s->device_id(), phone, tablet});
    // "report" is 6 bytes long, matching the size in `mine`. The file must be written before the
    // mode is set to 0444, which takes away write permission and makes the view report it as
    // read-only.
    write_file(path, "report");
    ::chmod((root.path() / path).c_str(), 0444);
    save_index(kShare, {mine, entry("old.txt", "", 0, 0)});
    ondemand::Catalog cat;
    cat.placeholders["big.iso"] = entry("big.iso", kHashB, 1 << 20, 7);
    cat.pinned = {"docs/"};
    cat.unsynced = {path};
    // The last open is kept apart from the list of opens: this one feeds `opened`, and the list
    // below feeds the 30-day count.
    cat.opened[path] = kNow - 5;
    // 30 days are 30 x 86,400 = 2,592,000 seconds. The first open lies exactly on that limit and
    // the second one second inside it, so 2 of the 3 are counted.
    cat.opens[path] = {kNow - 2'592'000, kNow - 2'591'999, kNow - 5};
    save_catalog(kShare, cat);

    auto index = open_search(kShare);
    // The last argument, 11 to 15, is the time of each listing and returns as the last field of
    // the device's row. The phone's listing lacks the path, giving "missing"; the tablet has no
    // listing at all, giving "unknown".
    ASSERT_TRUE(index.set_held(owner, as_search({mine}), 11));
    ASSERT_TRUE(index.set_held(phone, as_search({entry("other.txt", kHashC, 1, 1)}), 12));
    // These three hold another hash than `mine`, whose time is 100. Times 100, 200 and 50 lead to
    // "different", "newer" and "older".
    ASSERT_TRUE(index.set_held(c, as_search({entry(path, kHashB, 7, 100)}), 13));
    ASSERT_TRUE(index.set_held(d, as_search({entry(path, kHashB, 8, 200)}), 14));
    ASSERT_TRUE(index.set_held(f, as_search({entry(path, kHashB, 9, 50)}), 15));

    std::vector<activity::Event> events;
    // Writes 60 events for the file and 60 for a path that begins with the same name, so matching
    // by prefix would let the wrong events in.
    for (std::uint64_t t = 1; t <= 60; ++t) {
      auto e = activity::Event::at(t, activity::Kind::Received, "x");
      e.p = path;
      events.push_back(e);
      auto other = activity::Event::at(t, activity::Kind::Sent, "y");
      other.p = "docs/report.txt.bak";
      events.push_back(other);
    }
    ASSERT_TRUE(activity::append(state(kShare), events));
    // The owner answered a moment ago.
    s->note(kShare, owner, [](PeerView& v) { v.last_sync = kNow - 1; });
  }
};

TEST_F(Info, FileHereOnAMember) {
  fill(false);
  auto info = s->file_info(kShare, path);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->here);
  EXPECT_FALSE(info->cloud);
  EXPECT_TRUE(info->pinned);
  EXPECT_TRUE(info->unsent);
  EXPECT_EQ(info->opened, kNow - 5);
  EXPECT_EQ(info->opens_30d, 2u);  // the open exactly 30 days back no longer counts
  EXPECT_TRUE(info->readonly);
  EXPECT_FALSE(info->hidden);
  ASSERT_TRUE(info->accessed);
  EXPECT_GT(*info->accessed, 0);

  // The share's peers come first in their stored order, then the devices known only from their
  // listings. Those have no pairing to take a name from, so the first eight digits of the id are
  // shown.
  const std::vector<DeviceCopy> want = {
      {owner, "Owner PC", true, "same", 6, 100, 11},
      {phone, "Phone", false, "missing", 0, 0, 12},
      {tablet, "Tablet", false, "unknown", 0, 0, std::nullopt},
      {c, "40000000", false, "different", 7, 100, 13},
      {d, "50000000", false, "newer", 8, 200, 14},
      {f, "60000000", false, "older", 9, 50, 15},
  };
  EXPECT_EQ(info->devices, want);

  // Of the file's 60 events the newest 50 are kept, newest first: times 60 down to 11.
  ASSERT_EQ(info->activity.size(), 50u);
  EXPECT_EQ(info->activity.front().t, 60u);
  EXPECT_EQ(info->activity.back().t, 11u);
  for (const auto& e : info->activity) EXPECT_EQ(e.p, path);
}

TEST_F(Info, TheOwnerListsOnlyItsMembers) {
  fill(true);
  auto info = s->file_info(kShare, path);
  ASSERT_TRUE(info);
  std::vector<std::string> ids;
  for (const auto& dev : info->devices) ids.push_back(dev.id);
  // The same held listings are stored as in the member test, but the three devices that are not
  // peers of the share drop out.
  EXPECT_EQ(ids, (std::vector<std::string>{owner, phone, tablet}));
}

TEST_F(Info, OnlineOnlyFileJson) {
  fill(false);
  auto info = s->file_info(kShare, "big.iso");
  ASSERT_TRUE(info) << info.error().message();
  // The device rows are checked in another test; clearing them keeps this text to the file's own
  // fields. With nothing on disk, the created and accessed times are null.
  info->devices.clear();
  EXPECT_EQ(to_string(info->to_json()),
            R"({"share":"0123456789abcdef","share_name":"Shared","owner":false,"on_demand":true,)"
            R"("p":"big.iso","s":1048576,"m":7,"h":")" +
                kHashB +
                R"(","here":false,"cloud":true,"pinned":false,"unsent":false,"opened":null,)"
                R"("opens_30d":0,"created":null,"accessed":null,"readonly":false,"hidden":false,)"
                R"("devices":[],"activity":[]})");
}

TEST_F(Info, Errors) {
  fill(false);
  // A path that climbs out or is absolute is InvalidInput, while a well-formed path with no live
  // file is NotFound. old.txt has an index record with an empty hash and gets the same answer as a
  // path never seen.
  struct Case {
    std::string share;
    std::string path;
    kestrin::base::IoKind kind;
    std::string text;
  } cases[] = {
      {kShare, "../x", kestrin::base::IoKind::InvalidInput, "bad path"},
      {kShare, "/etc/passwd", kestrin::base::IoKind::InvalidInput, "bad path"},
      {kShare, "old.txt", kestrin::base::IoKind::NotFound, "no such file"},
      {kShare, "never.txt", kestrin::base::IoKind::NotFound, "no such file"},
      {"ffffffffffffffff", path, kestrin::base::IoKind::NotFound, "no such shared folder"},
  };
  for (const auto& c : cases) {
    auto info = s->file_info(c.share, c.path);
    ASSERT_FALSE(info) << c.path;
    EXPECT_EQ(info.error().kind, c.kind) << c.path;
    EXPECT_EQ(info.error().message(), c.text) << c.path;
  }
}

TEST_F(Info, ALinkAtThePathIsNotHere) {
  add_share(kShare, false, false, {owner});
  write_file("real.txt", "secret");
  // The target is an existing, readable file, so a view that followed the link would report
  // link.txt as here. The index entry still makes the call succeed, only without any facts from
  // the disk.
  fs::create_symlink(root.path() / "real.txt", root.path() / "link.txt");
  save_index(kShare, {entry("link.txt", kHashA, 6, 1)});
  auto info = s->file_info(kShare, "link.txt");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->here);
  EXPECT_FALSE(info->accessed);
  EXPECT_FALSE(info->readonly);
}

}  // namespace
}  // namespace kestrin_sync::service
