// The fetch and serving turns of a round over a loopback pair of channels.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "sync/folder/land.h"
#include "sync/msg/wire.h"
#include "sync/service/helpers.h"
#include "sync/service/rounds.h"
#include "sync/service/store.h"
#include "sync/service/tests/rounds_fixture.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using kestrin::testing::TempDir;
using namespace kestrin_sync::service::rounds_fixture;

class Turns : public ::testing::Test {
 protected:
  TempDir data{"svc"}, here_root{"here"}, there_root{"there"}, here_state{"hs"}, there_state{"ts"};
  std::shared_ptr<SyncService> svc = service_in(data.path());
  folder::LocalIndex here, there;
  folder::BaseMap here_base, there_base;

  // A file written under `root` and listed in `index` as a scan lists it.
  void have(folder::LocalIndex& index, const fs::path& root, const std::string& p,
            std::string_view text) {
    put(root / p, text);
    Entry e = entry_of(p, text);
    struct stat st {};
    EXPECT_EQ(::stat((root / p).c_str(), &st), 0);
    e.m = folder::mtime_ns(st);
    index.files[p] = e;
  }

  // An empty folder here and empty indexes and bases on both sides.
  void start_over() {
    fs::remove_all(here_root.path());
    fs::create_directories(here_root.path());
    here = {};
    here_base = {};
    there = {};
    there_base = {};
  }

  struct Outcome {
    std::expected<GotList, IoError> got;
    std::expected<std::uint64_t, IoError> served;
    std::vector<rounds::Unfetched> unfetched;
  };

  Outcome run(std::uint32_t v) {
    auto pair = loopback_pair();
    Outcome out{GotList{}, 0, {}};
    Meter serve_meter(*svc, "0123456789abcdef", "there", "There");
    std::thread server([&] {
      out.served = rounds::serve_gets(pair.server, there_root.path(), there_state.path(), there,
                                      there_base, &Msg::turn, serve_meter);
    });
    Meter meter(*svc, "0123456789abcdef", "there", "There");
    rounds::FetchContext cx{pair.asker, here_root.path(), here_state.path(), v,      "There",
                            meter,      1'700'000'000,    nullptr,           rounds::StepLog{}};
    std::vector<Entry> files;
    for (const auto& [p, e] : there.files) files.push_back(e);
    if (auto fetched = rounds::fetch(cx, here, here_base, files)) {
      out.got = std::move(fetched->got);
      out.unfetched = std::move(fetched->unfetched);
    } else {
      out.got = std::unexpected(fetched.error());
    }
    (void)send(pair.asker, Msg(msg::Turn{out.got ? *out.got : GotList{}}));
    server.join();
    return out;
  }
};

TEST_F(Turns, FetchAtEachVersion) {
  for (std::uint32_t v : {2u, 8u}) {
    SCOPED_TRACE(v);
    start_over();
    have(there, there_root.path(), "docs/a.txt", "alpha");
    have(there, there_root.path(), "big.bin", bytes(5 * 1024 * 1024 + 7, 3));
    have(there, there_root.path(), "empty", "");
    there.files["gone.txt"] = Entry{"gone.txt", "", 0, 0};
    // Content this side holds under another name is copied, not fetched.
    have(here, here_root.path(), "mine/copy-source.txt", "shared words");
    have(there, there_root.path(), "their/same.txt", "shared words");
    auto out = run(v);
    ASSERT_TRUE(out.got) << out.got.error().message();
    ASSERT_TRUE(out.served) << out.served.error().message();
    EXPECT_EQ(out.got->size(), 4u);
    // The copied file never crossed the link; from version 3 on the big
    // file comes by blocks, which are no served files.
    EXPECT_EQ(*out.served, v < 3 ? 3u : 2u);
    EXPECT_EQ(read(here_root / "docs/a.txt"), "alpha");
    EXPECT_EQ(read(here_root / "their/same.txt"), "shared words");
    EXPECT_EQ(read(here_root / "big.bin"), bytes(5 * 1024 * 1024 + 7, 3));
    EXPECT_EQ(here.files["big.bin"].h, there.files["big.bin"].h);
    EXPECT_EQ(here_base["docs/a.txt"], hash_of("alpha"));
    // The serving side took the got list into its base.
    EXPECT_EQ(there_base["big.bin"], there.files["big.bin"].h);
    EXPECT_EQ(there_base.count("gone.txt"), 0u);
  }
}

TEST_F(Turns, ConflictAndDelete) {
  have(here, here_root.path(), "both.txt", "here's edit");
  have(there, there_root.path(), "both.txt", "there's edit");
  here_base["both.txt"] = hash_of("base");
  have(here, here_root.path(), "del.txt", "unchanged");
  here_base["del.txt"] = hash_of("unchanged");
  there.files["del.txt"] = Entry{"del.txt", "", 0, 0};
  have(here, here_root.path(), "keep.txt", "changed here");
  here_base["keep.txt"] = hash_of("old");
  there.files["keep.txt"] = Entry{"keep.txt", "", 0, 0};
  // An earlier conflict copy of the same minute is kept.
  const std::string earlier = folder::conflict_name("both.txt", "There", 1'700'000'000);
  put(here_root / earlier, "an earlier copy");

  auto out = run(8);
  ASSERT_TRUE(out.got) << out.got.error().message();
  EXPECT_EQ(read(here_root / "both.txt"), "here's edit");
  EXPECT_EQ(read(here_root / earlier), "an earlier copy");
  const std::string second = folder::conflict_name("both.txt", "There", 1'700'000'000, 2);
  EXPECT_EQ(read(here_root / second), "there's edit");
  EXPECT_EQ(here_base["both.txt"], hash_of("there's edit"));
  EXPECT_EQ(here.files["both.txt"].h, hash_of("here's edit"));
  // Deleted there and unchanged here: into the recycle folder.
  EXPECT_FALSE(fs::exists(here_root / "del.txt"));
  EXPECT_EQ(read(here_state / "recycle/1700000000/del.txt"), "unchanged");
  EXPECT_TRUE(here.files["del.txt"].h.empty());
  EXPECT_EQ(here_base["del.txt"], "");
  // Deleted there but changed here: it stays.
  EXPECT_EQ(read(here_root / "keep.txt"), "changed here");
  EXPECT_EQ(here_base["keep.txt"], hash_of("old"));
}

// The other device already lists a conflict copy under the name this side
// would give its copy (a third device made one in the same minute): the new
// copy takes the next name, and the listed one comes over as it is.
TEST_F(Turns, AConflictCopyTakesANameNeitherSideLists) {
  have(here, here_root.path(), "both.txt", "here's edit");
  have(there, there_root.path(), "both.txt", "there's edit");
  here_base["both.txt"] = hash_of("base");
  const std::string first = folder::conflict_name("both.txt", "There", 1'700'000'000);
  have(there, there_root.path(), first, "a copy a third device made");

  auto out = run(8);
  ASSERT_TRUE(out.got) << out.got.error().message();
  EXPECT_EQ(read(here_root / "both.txt"), "here's edit");
  EXPECT_EQ(read(here_root / first), "a copy a third device made");
  const std::string second = folder::conflict_name("both.txt", "There", 1'700'000'000, 2);
  EXPECT_EQ(read(here_root / second), "there's edit");
  EXPECT_EQ(here.files[first].h, hash_of("a copy a third device made"));
}

// The other side's version is one this side keeps in a conflict copy of the
// same file already (an earlier round, or another device, made it), and it
// would land as a copy again: both sides changed the file, or this side's
// file changed after the scan that listed it. The version is kept, so no
// second copy of it is made, and the two agree on it as after any conflict.
// A version held anywhere else than in a conflict copy of the file, or by a
// copy changed since the scan, still gets a copy of its own; a file as the
// scan found it takes the version in its place.
TEST_F(Turns, AVersionAConflictCopyHoldsGetsNoSecondCopy) {
  const std::string theirs = "there's edit";
  const std::string earlier = folder::conflict_name("both.txt", "Third", 1'690'000'000);
  const std::string other_copy = folder::conflict_name("both.txt", "Other", 1'690'000'000);
  struct Case {
    const char* what;
    std::string p;                              // the file whose version comes
    std::string listed;                         // this side's file there, as the scan listed it
    std::string now;                            // and as it is now
    std::map<std::string, std::string> before;  // this side's other files
    std::string copy_now;                       // the first of them now, when it changed
    std::string p_after;                        // this side's file afterwards
    bool copied;                                // a new copy holds their version
  };
  const Case cases[] = {
      {"both changed, an earlier copy holds it",
       "both.txt",
       "here's edit",
       "here's edit",
       {{earlier, theirs}},
       "",
       "here's edit",
       false},
      {"both changed a copy, another copy holds it",
       other_copy,
       "here's edit",
       "here's edit",
       {{earlier, theirs}},
       "",
       "here's edit",
       false},
      {"changed here since the scan, an earlier copy holds it",
       "both.txt",
       "base",
       "changed since the scan",
       {{earlier, theirs}},
       "",
       "changed since the scan",
       false},
      {"as scanned, an earlier copy holds it",
       "both.txt",
       "base",
       "base",
       {{earlier, theirs}},
       "",
       theirs,
       false},
      {"both changed, another file holds it",
       "both.txt",
       "here's edit",
       "here's edit",
       {{"other.txt", theirs}},
       "",
       "here's edit",
       true},
      {"both changed, a copy of another file holds it",
       "both.txt",
       "here's edit",
       "here's edit",
       {{folder::conflict_name("other.txt", "Third", 1'690'000'000), theirs}},
       "",
       "here's edit",
       true},
      {"both changed, the copy was changed since the scan",
       "both.txt",
       "here's edit",
       "here's edit",
       {{earlier, theirs}},
       "copy edited",
       "here's edit",
       true},
      {"changed here since the scan, the copy too",
       "both.txt",
       "base",
       "changed since the scan",
       {{earlier, theirs}},
       "copy edited",
       "changed since the scan",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_over();
    fs::remove_all(there_root.path());
    fs::create_directories(there_root.path());
    have(here, here_root.path(), c.p, c.listed);
    if (c.now != c.listed) put(here_root / c.p, c.now);
    here_base[c.p] = hash_of("base");
    have(there, there_root.path(), c.p, theirs);
    for (const auto& [p, text] : c.before) have(here, here_root.path(), p, text);
    const std::string held = c.before.begin()->first;
    if (!c.copy_now.empty()) put(here_root / held, c.copy_now);

    auto out = run(8);
    ASSERT_TRUE(out.got) << out.got.error().message();
    std::map<std::string, std::string> expect = c.before;
    expect[c.p] = c.p_after;
    if (!c.copy_now.empty()) expect[held] = c.copy_now;
    // New copies are named after this side's peer (with the time the file
    // landed, when it was to replace this side's file).
    std::map<std::string, std::string> files, copies;
    for (const auto& e : fs::recursive_directory_iterator(here_root.path())) {
      const std::string p = fs::relative(e.path(), here_root.path());
      if (e.is_regular_file())
        (p.rfind("both (conflict There ", 0) == 0 ? copies : files)[p] = read(e.path());
    }
    EXPECT_EQ(files, expect);
    EXPECT_EQ(copies.size(), c.copied ? 1u : 0u);
    if (c.copied && !copies.empty()) {
      EXPECT_EQ(copies.begin()->second, theirs);
    }
    // Their version is the agreed one: a change made here goes to them.
    EXPECT_EQ(here_base[c.p], hash_of(theirs));
  }
}

// A round lands the other side's version as a conflict copy and is cut
// short before this side saved the agreed version; the next round plans the
// same conflict again, before any scan has listed the copy (its time is the
// other side's, maybe too recent for a scan to take it yet). The copy that
// landed is seen: no second one.
TEST_F(Turns, AConflictPlannedAgainAfterACutMakesNoSecondCopy) {
  have(here, here_root.path(), "both.txt", "here's edit");
  have(there, there_root.path(), "both.txt", "there's edit");
  here_base["both.txt"] = hash_of("base");
  ASSERT_TRUE(run(8).got);
  const std::string copy = folder::conflict_name("both.txt", "There", 1'700'000'000);
  ASSERT_EQ(read(here_root / copy), "there's edit");

  here_base["both.txt"] = hash_of("base");
  auto again = run(8);
  ASSERT_TRUE(again.got) << again.got.error().message();
  EXPECT_FALSE(
      fs::exists(here_root / folder::conflict_name("both.txt", "There", 1'700'000'000, 2)));
  EXPECT_EQ(read(here_root / "both.txt"), "here's edit");
  EXPECT_EQ(read(here_root / copy), "there's edit");
  EXPECT_EQ(here_base["both.txt"], hash_of("there's edit"));
}

TEST_F(Turns, ServingRefusesWhatIsNotHeld) {
  TempDir outside("outside");
  put(outside / "secret.txt", "secret");
  have(there, there_root.path(), "ok.txt", "fine");
  there.files["deleted.txt"] = Entry{"deleted.txt", "", 0, 0};
  fs::create_symlink(outside / "secret.txt", there_root / "link.txt");
  there.files["link.txt"] = entry_of("link.txt", "secret");
  fs::create_directories(there_root / "folder");
  there.files["folder"] = entry_of("folder", "");
  there_base["ok.txt"] = "old";

  auto pair = loopback_pair();
  Meter meter(*svc, "0123456789abcdef", "there", "There");
  std::expected<std::uint64_t, IoError> served;
  std::thread server([&] {
    served = rounds::serve_gets(pair.server, there_root.path(), there_state.path(), there,
                                there_base, &Msg::turn, meter);
  });
  for (const char* p : {"deleted.txt", "link.txt", "folder", "../ok.txt", "never.txt"}) {
    ASSERT_TRUE(send(pair.asker, Msg(msg::Get{p, false})));
    auto answer = recv(pair.asker);
    ASSERT_TRUE(answer);
    const auto* m = answer->get_if<msg::Missing>();
    ASSERT_NE(m, nullptr) << p << " answered " << answer->tag();
    EXPECT_EQ(m->p, p);
  }
  ASSERT_TRUE(send(pair.asker, Msg(msg::GetWords{{{"ok.txt", hash_of("fine")}}})));
  auto words = recv(pair.asker);
  ASSERT_TRUE(words && words->holds<msg::Words>());
  ASSERT_TRUE(send(pair.asker, Msg(msg::Index{})));
  server.join();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message(), "expected a request");
  EXPECT_EQ(there_base["ok.txt"], "old");
}

TEST_F(Turns, FilesWrittenSinceTheScanAreNotSentUnderTheirListedHash) {
  have(there, there_root.path(), "same.txt", "as listed");
  have(there, there_root.path(), "grown.txt", "listed");
  have(there, there_root.path(), "rewritten.txt", "listed, same size");
  have(there, there_root.path(), "shrunk.txt", "listed before the edit");
  put(there_root / "grown.txt", "listed, then a line added");
  put(there_root / "shrunk.txt", "cut");
  // The same size, another modification time.
  put(there_root / "rewritten.txt", "LISTED, SAME SIZE");
  fs::last_write_time(there_root / "rewritten.txt",
                      fs::last_write_time(there_root / "rewritten.txt") - std::chrono::seconds(5));

  auto out = run(8);
  // The fetcher's round goes on: the unchanged file lands, the others wait
  // for the serving side's next scan.
  ASSERT_TRUE(out.got) << out.got.error().message();
  ASSERT_TRUE(out.served) << out.served.error().message();
  EXPECT_EQ(*out.got, (GotList{{"same.txt", hash_of("as listed")}}));
  EXPECT_EQ(read(here_root / "same.txt"), "as listed");
  for (const char* p : {"grown.txt", "rewritten.txt", "shrunk.txt"}) {
    EXPECT_FALSE(fs::exists(here_root / p)) << p;
    EXPECT_EQ(here_base.count(p), 0u) << p;
  }
}

// Files that cannot land here are left out, each with its cause, and the
// round's fetch goes on: what is listed after them lands, the got list and
// the base hold only what landed, and no folder is left for the others.
TEST_F(Turns, FilesThatCannotLandAreLeftOutAndTheOthersLand) {
  const std::string long_name = "docs/" + std::string(100 * 3 + 4, 'x') + ".txt";
  for (std::uint32_t v : {2u, 8u}) {
    SCOPED_TRACE(v);
    start_over();
    have(there, there_root.path(), "a.txt", "first");
    // Listed, then written again with the same size and time: its bytes
    // no longer have the listed hash.
    have(there, there_root.path(), "new/sub/changed.txt", "as listed");
    const auto listed_time = fs::last_write_time(there_root / "new/sub/changed.txt");
    put(there_root / "new/sub/changed.txt", "AS LISTED");
    fs::last_write_time(there_root / "new/sub/changed.txt", listed_time);
    // A name longer than this disk takes (another system's may).
    there.files[long_name] = entry_of(long_name, "far away");
    have(there, there_root.path(), "z/last.txt", "last");

    auto out = run(v);
    ASSERT_TRUE(out.got) << out.got.error().message();
    EXPECT_EQ(*out.got, (GotList{{"a.txt", hash_of("first")}, {"z/last.txt", hash_of("last")}}));
    EXPECT_EQ(read(here_root / "a.txt"), "first");
    EXPECT_EQ(read(here_root / "z/last.txt"), "last");
    ASSERT_EQ(out.unfetched.size(), 2u);
    // The name is refused before it is asked for; the changed file after
    // it arrived.
    EXPECT_EQ(out.unfetched[0].path, long_name);
    EXPECT_EQ(out.unfetched[0].cause,
              "its name is too long for this disk (308 bytes in one part, at most 255)");
    EXPECT_EQ(out.unfetched[1].path, "new/sub/changed.txt");
    EXPECT_EQ(out.unfetched[1].cause, "received file does not match its hash");
    EXPECT_EQ(rounds::unfetched_text(out.unfetched),
              "could not receive \"" + long_name +
                  "\" (its name is too long for this disk (308 bytes in one part, at most 255)), "
                  "\"new/sub/changed.txt\" (received file does not match its hash)");
    for (const auto& p : {long_name, std::string("new/sub/changed.txt")}) {
      EXPECT_EQ(here.files.count(p), 0u) << p;
      EXPECT_EQ(here_base.count(p), 0u) << p;
    }
    EXPECT_FALSE(fs::exists(here_root / "new"));
    EXPECT_FALSE(fs::exists(here_root / "docs"));
  }
}

// The free space a fetch may fill is taken file by file, each in whole
// allocation units; a file that does not fit takes none of it.
TEST(Room, TakesWhatFitsInWholeUnits) {
  rounds::Room room;
  room.unit = 4096;
  room.free = 10 * 4096;
  EXPECT_EQ(room.take("a", 4097), std::nullopt);  // two units
  EXPECT_EQ(room.take("b", 0), std::nullopt);     // none
  EXPECT_EQ(room.take("c", 9 * 4096),
            "not enough free space on the disk (it needs 37 KB, 32 KB free)");
  EXPECT_EQ(room.take("d", 8 * 4096), std::nullopt);
  EXPECT_EQ(*room.free, 0u);
  EXPECT_EQ(room.take("e", 1), "not enough free space on the disk (it needs 5 KB, 0 KB free)");
  rounds::Room big;
  big.unit = 1000;
  big.free = 3'400'000'000;
  EXPECT_EQ(big.take("f", 12'600'000'000),
            "not enough free space on the disk (it needs 12.6 GB, 3.4 GB free)");
  EXPECT_EQ(big.take("g", 5'000'000), std::nullopt);
  // Unknown free space: only the name counts.
  rounds::Room unknown;
  unknown.name_max = 8;
  EXPECT_EQ(unknown.take("folder/12345678", std::uint64_t{1} << 50), std::nullopt);
  EXPECT_EQ(unknown.take("123456789/x", 1),
            "its name is too long for this disk (9 bytes in one part, at most 8)");
}

TEST_F(Turns, GotListMovesOnlyMatchingSafePaths) {
  have(there, there_root.path(), "a.txt", "a");
  have(there, there_root.path(), "b.txt", "b now");
  auto pair = loopback_pair();
  Meter meter(*svc, "0123456789abcdef", "there", "There");
  std::expected<std::uint64_t, IoError> served;
  std::thread server([&] {
    served = rounds::serve_gets(pair.server, there_root.path(), there_state.path(), there,
                                there_base, &Msg::turn, meter);
  });
  ASSERT_TRUE(send(pair.asker, Msg(msg::Turn{{{"a.txt", hash_of("a")},
                                              {"b.txt", hash_of("b before")},
                                              {"../a.txt", hash_of("a")}}})));
  server.join();
  ASSERT_TRUE(served);
  EXPECT_EQ(there_base, (folder::BaseMap{{"a.txt", hash_of("a")}}));
}

// The owner's side of a round: it serves the member's turn, whose got list
// names the version of x.txt the owner changed while the member deleted or
// renamed it, and then plans the member's files as the member listed them
// before its turn. The owner's change stays; a renamed copy comes over under
// its new name; a change the member made itself still comes over.
TEST_F(Turns, OwnerKeepsItsChangeThatTheMemberFetchedAfterDeletingOrRenamingIt) {
  struct Case {
    const char* what;
    std::optional<std::string> there_x;  // what the member holds at x.txt, none deleted
    bool renamed;                        // the member renamed its old x.txt to y.txt
    std::string x_after;                 // what the owner holds at x.txt afterwards
  };
  const Case cases[] = {
      {"deleted on the member", std::nullopt, false, "changed by the owner"},
      {"renamed on the member", std::nullopt, true, "changed by the owner"},
      {"changed on the member too", "changed by the member", false, "changed by the member"},
  };
  // Members of every protocol version send the same got list.
  for (const std::uint32_t v : {2u, 8u}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + std::string(" at version ") + std::to_string(v));
      start_over();
      fs::remove_all(there_root.path());
      fs::create_directories(there_root.path());
      fs::remove_all(here_state.path() / "recycle");
      have(here, here_root.path(), "x.txt", "changed by the owner");
      here_base["x.txt"] = hash_of("as agreed");
      there_base["x.txt"] = hash_of("as agreed");
      if (c.there_x) {
        have(there, there_root.path(), "x.txt", *c.there_x);
      } else {
        there.files["x.txt"] = folder::deleted_entry("x.txt");
      }
      if (c.renamed) have(there, there_root.path(), "y.txt", "as agreed");
      // What the member listed at the start of the round, in path order.
      std::vector<Entry> listed;
      for (const auto& [p, e] : there.files) listed.push_back(e);
      // Its own fetch took the owner's version: into x.txt, or as a conflict
      // copy beside its own change.
      const GotList got{{"x.txt", hash_of("changed by the owner")}};

      auto pair = loopback_pair();
      Meter member_meter(*svc, "0123456789abcdef", "here", "Here");
      std::expected<std::uint64_t, IoError> member_served;
      std::thread member([&] {
        if (!send(pair.asker, Msg(msg::Turn{got}))) return;
        member_served = rounds::serve_gets(pair.asker, there_root.path(), there_state.path(), there,
                                           there_base, &Msg::done, member_meter);
      });
      Meter meter(*svc, "0123456789abcdef", "there", "There");
      auto served = rounds::serve_gets(pair.server, here_root.path(), here_state.path(), here,
                                       here_base, &Msg::turn, meter, &listed);
      ASSERT_TRUE(served) << served.error().message();
      rounds::FetchContext cx{pair.server, here_root.path(), here_state.path(), v,      "There",
                              meter,       1'700'000'000,    nullptr,           rounds::StepLog{}};
      auto fetched = rounds::fetch(cx, here, here_base, listed);
      (void)send(pair.server, Msg(msg::Done{fetched ? fetched->got : GotList{}}));
      member.join();
      ASSERT_TRUE(fetched) << fetched.error().message();
      ASSERT_TRUE(member_served) << member_served.error().message();

      EXPECT_EQ(read(here_root / "x.txt"), c.x_after);
      EXPECT_EQ(here.files["x.txt"].h, hash_of(c.x_after));
      EXPECT_EQ(here_base["x.txt"], hash_of(c.x_after));
      // Nothing of the owner's went to its recycle folder.
      EXPECT_FALSE(fs::exists(here_state.path() / "recycle"));
      if (c.renamed) {
        EXPECT_EQ(read(here_root / "y.txt"), "as agreed");
      }
    }
  }
}

// Sets a file's modification time `secs` seconds before now.

}  // namespace
