// A member's round of a folder kept on demand: which files the fetch step
// leaves online-only and which it brings here, over a loopback pair of
// channels to a serving owner.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/blake3.h"
#include "base/file.h"
#include "sync/folder/land.h"
#include "sync/msg/wire.h"
#include "sync/ondemand/catalog.h"
#include "sync/service/on_demand.h"
#include "sync/service/rounds.h"
#include "sync/service/store.h"
#include "sync/transfer/tests/pair.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using kestrin::testing::TempDir;
namespace fs = std::filesystem;
namespace folder = kestrin_sync::folder;
namespace transfer = kestrin_sync::transfer;
namespace ondemand = kestrin_sync::ondemand;
namespace activity = kestrin_sync::activity;
namespace base = kestrin::base;
using folder::Entry;

constexpr std::uint64_t kNow = 1'700'000'000;

std::string hash_of(std::string_view text) { return base::blake3(text).hex(); }

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read(const fs::path& p) {
  auto b = base::read_file(p);
  return b ? std::string(base::as_text(*b)) : std::string("<none>");
}

Entry entry_of(const std::string& p, std::string_view text) {
  return Entry{p, hash_of(text), text.size(), 1'600'000'000'000'000'000};
}

std::shared_ptr<SyncService> service_in(const fs::path& dir) {
  Options o;
  o.port = 0;
  o.local_only = true;
  auto s = SyncService::start_with(dir, "Here", o);
  EXPECT_TRUE(s);
  return *s;
}

// What the member holds at a path before the round.
enum class Here {
  Nothing,      // no entry, nothing on disk
  Online,       // a placeholder of the catalog
  Held,         // the agreed version on disk and in the index
  EditedSince,  // indexed as the agreed version, rewritten after the scan
  Changed,      // changed here since the agreement, indexed so
  Vanished,     // indexed as changed here, gone from disk since the scan
  Link,         // a symbolic link, never indexed
};
// What the owner lists for it.
enum class Owner { Changes, Same, Deletes, ListsButLacks };
// What the member has afterwards.
// (StaysOnline: the placeholder and its entries are left as they were.)
enum class Outcome { Online, Fetched, ConflictCopy, Removed, Kept, StaysOnline };

struct Row {
  const char* path;
  Here here;
  Owner owner;
  Outcome want;
};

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

std::string v0(const Row& r) { return std::string("agreed ") + r.path; }
std::string v1(const Row& r) { return std::string("owner's new ") + r.path; }
std::string mine(const Row& r) { return std::string("member's own ") + r.path; }

class OnDemandFetch : public ::testing::Test {
 protected:
  TempDir data{"svc"}, here_root{"here"}, there_root{"there"}, here_state{"hs"}, there_state{"ts"},
      outside{"outside"};
  std::shared_ptr<SyncService> svc = service_in(data.path());
  folder::LocalIndex here, there;
  folder::BaseMap here_base, there_base;
  ondemand::Catalog catalog;

  void have(folder::LocalIndex& index, const fs::path& root, const std::string& p,
            std::string_view text) {
    put(root / p, text);
    Entry e = entry_of(p, text);
    struct stat st {};
    ASSERT_EQ(::stat((root / p).c_str(), &st), 0);
    e.m = folder::mtime_ns(st);
    index.files[p] = e;
  }

  void set_up(const Row& r) {
    const std::string p = r.path;
    switch (r.here) {
      case Here::Nothing:
        break;
      case Here::Online:
        catalog.placeholders[p] = entry_of(p, v0(r));
        here.files[p] = entry_of(p, v0(r));
        here_base[p] = hash_of(v0(r));
        catalog.opened[p] = 5;
        catalog.opens[p] = {5};
        break;
      case Here::Held:
        have(here, here_root.path(), p, v0(r));
        here_base[p] = hash_of(v0(r));
        break;
      case Here::EditedSince:
        have(here, here_root.path(), p, v0(r));
        here_base[p] = hash_of(v0(r));
        put(here_root / p, mine(r));
        break;
      case Here::Changed:
        have(here, here_root.path(), p, mine(r));
        here_base[p] = hash_of(v0(r));
        break;
      case Here::Vanished:
        here.files[p] = entry_of(p, mine(r));
        here_base[p] = hash_of(v0(r));
        break;
      case Here::Link:
        put(outside / "target", "outside the folder");
        fs::create_symlink(outside / "target", here_root / p);
        break;
    }
    switch (r.owner) {
      case Owner::Changes:
        have(there, there_root.path(), p, v1(r));
        break;
      case Owner::Same:
        have(there, there_root.path(), p, v0(r));
        break;
      case Owner::Deletes:
        there.files[p] = folder::deleted_entry(p);
        break;
      case Owner::ListsButLacks:
        there.files[p] = entry_of(p, v1(r));
        break;
    }
  }

  struct Outcome2 {
    std::expected<GotList, IoError> got;
    std::expected<std::uint64_t, IoError> served;
    std::vector<activity::Event> events;
  };

  Outcome2 run() {
    auto pair = transfer::testing::channel_pair();
    Outcome2 out{GotList{}, 0, {}};
    Meter serve_meter(*svc, "0123456789abcdef", "there", "There");
    std::thread server([&] {
      out.served = rounds::serve_gets(pair.server, there_root.path(), there_state.path(), there,
                                      there_base, &Msg::turn, serve_meter);
    });
    Meter meter(*svc, "0123456789abcdef", "there", "There");
    std::vector<Entry> files;
    for (const auto& [p, e] : there.files) files.push_back(e);
    out.got = fetch_on_demand(pair.asker, here_root.path(), here_state.path(), here.files,
                              here_base, catalog, files, "There", meter, kNow);
    (void)send(pair.asker, Msg(msg::Turn{out.got ? *out.got : GotList{}}));
    server.join();
    out.events = std::move(meter.take_batch()).into_events();
    return out;
  }

  // Conflict copies of `p` in the member's folder.
  std::vector<std::string> copies_of(const std::string& p) {
    std::vector<std::string> out;
    const std::string stem = fs::path(p).filename().string() + " (conflict ";
    const fs::path dir = (here_root / p).parent_path();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().filename().string().rfind(stem, 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }
};

TEST_F(OnDemandFetch, StatePinAndOwnerAction) {
  catalog.pinned = {"pin/", "exact"};
  for (const Row& r : kRows) set_up(r);
  const auto index_before = here.files;
  const auto base_before = here_base;

  auto out = run();
  ASSERT_TRUE(out.got) << out.got.error().message();
  ASSERT_TRUE(out.served) << out.served.error().message();

  std::map<std::string, std::string> got(out.got->begin(), out.got->end());
  std::map<std::string, std::vector<activity::Kind>> events;
  std::size_t conflict_events = 0;
  for (const auto& e : out.events) {
    if (e.k == activity::Kind::Conflict) {
      ++conflict_events;
    } else {
      events[e.p].push_back(e.k);
    }
  }
  std::uint64_t transfers = 0;
  std::size_t conflicts = 0;
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.path);
    const std::string p = r.path;
    const fs::path at = here_root / p;
    switch (r.want) {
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
          EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
        }
        break;
      }
      case Outcome::Fetched:
        ++transfers;
        EXPECT_EQ(read(at), r.owner == Owner::Same ? v0(r) : v1(r));
        EXPECT_EQ(catalog.placeholders.count(p), 0u);
        EXPECT_EQ(here.files.at(p).h, there.files.at(p).h);
        EXPECT_EQ(here_base.at(p), there.files.at(p).h);
        EXPECT_EQ(got[p], there.files.at(p).h);
        EXPECT_EQ(events[p], (std::vector<activity::Kind>{activity::Kind::Received}));
        break;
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
      case Outcome::Removed:
        EXPECT_EQ(catalog.placeholders.count(p), 0u);
        EXPECT_EQ(catalog.opened.count(p), 0u);
        EXPECT_EQ(catalog.opens.count(p), 0u);
        EXPECT_EQ(here.files.at(p), folder::deleted_entry(p));
        EXPECT_EQ(here_base.at(p), "");
        EXPECT_FALSE(fs::exists(at));
        EXPECT_EQ(events[p], (std::vector<activity::Kind>{activity::Kind::Recycled}));
        if (r.here == Here::Held) {
          EXPECT_EQ(read(here_state / "recycle" / std::to_string(kNow) / p), v0(r));
        }
        break;
      case Outcome::Kept:
        EXPECT_EQ(read(at), mine(r));
        EXPECT_EQ(here.files.at(p), index_before.at(p));
        EXPECT_EQ(here_base.at(p), base_before.at(p));
        EXPECT_EQ(got.count(p), 0u);
        EXPECT_TRUE(events[p].empty());
        break;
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
  EXPECT_EQ(conflict_events, conflicts);
  // The catalog's pins are the user's: the round never changes them.
  EXPECT_EQ(catalog.pinned, (std::set<std::string>{"pin/", "exact"}));
}

TEST_F(OnDemandFetch, AFailedRecycleEndsTheCall) {
  const Row r{"held-deleted", Here::Held, Owner::Deletes, Outcome::Removed};
  set_up(r);
  // The recycle folder cannot be made: a file stands where it goes.
  put(here_state / "recycle", "in the way");
  auto out = run();
  ASSERT_FALSE(out.got);
  EXPECT_EQ(read(here_root / r.path), v0(r));
  EXPECT_EQ(here_base.at(r.path), hash_of(v0(r)));
}

}  // namespace

namespace {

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
  EXPECT_EQ(*n, 2u);
  const auto index = folder::load_index(state);
  EXPECT_EQ(index.files.at("online.txt"), entry_of("online.txt", "the owner's"));
  EXPECT_EQ(index.files.at("made-here.txt").h, hash_of("written here"));
  auto after = ondemand::load_catalog(state);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->placeholders.size(), 1u);
  EXPECT_EQ(after->placeholders.count("online.txt"), 1u);
  EXPECT_EQ(after->pinned, c.pinned);
  EXPECT_EQ(*svc->sync_now(), 0u);

  // A catalog that cannot be read stops the run and leaves the index alone.
  ASSERT_TRUE(base::replace_file(state / "catalog.json", base::as_bytes(std::string("{\"pla"))));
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
    state = data / "shares" / joined;
    svc = service_in(data.path());
  }
  void TearDown() override { svc->shutdown(); }

  bool on_demand_in_store(const std::string& id) {
    auto loaded = load_store(data.path(), 0);
    for (const auto& s : loaded.store.shares) {
      if (s.id == id) return s.on_demand;
    }
    return false;
  }
};

TEST_F(Modes, TurningOnDemandOffForgetsTheOnlineOnlyFiles) {
  ondemand::Catalog c;
  for (const char* p : {"a.txt", "d/b.txt"}) c.placeholders[p] = entry_of(p, p);
  ASSERT_TRUE(ondemand::save_catalog(state, c));
  folder::LocalIndex index;
  for (const char* p : {"a.txt", "d/b.txt", "held.txt"}) index.files[p] = entry_of(p, p);
  ASSERT_TRUE(folder::save_index(state, index));
  const folder::BaseMap base{
      {"a.txt", hash_of("a.txt")}, {"d/b.txt", hash_of("d/b.txt")}, {"held.txt", hash_of("x")}};
  ASSERT_TRUE(folder::save_base(state, "00000000000000aa", base));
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
  ASSERT_TRUE(ondemand::save_catalog(state, ondemand::Catalog{}));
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

TEST_F(Modes, SettleKeepsOnlyChangesStillToReachTheOwner) {
  ondemand::Catalog c;
  c.unsynced = {"changed.txt", "deleted.txt", "unlisted.txt"};
  const std::map<std::string, Entry> files{{"changed.txt", entry_of("changed.txt", "new")},
                                           {"deleted.txt", folder::deleted_entry("deleted.txt")}};
  const std::map<std::string, std::string> base{{"changed.txt", hash_of("old")}};
  svc->settle_explorer(root.path(), files, base, c, {"changed.txt"});
  EXPECT_EQ(c.unsynced, (std::set<std::string>{"changed.txt"}));
  EXPECT_TRUE(c.placeholders.empty());
  EXPECT_FALSE(svc->explorer_on(joined));
}

}  // namespace
