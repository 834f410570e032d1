// The fetch and serving turns of a round over a loopback pair of channels,
// and the member side's answers to an owner that holds or ended the share.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/blake3.h"
#include "base/file.h"
#include "sync/folder/land.h"
#include "sync/msg/wire.h"
#include "sync/service/helpers.h"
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
namespace base = kestrin::base;
using folder::Entry;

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

std::string bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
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

TEST(Partition, BySizeAndLocalCopy) {
  TempDir root("share");
  put(root / "has-copy.bin", "old");
  struct Case {
    std::string path;
    std::uint64_t size;
    bool big;
  };
  const Case cases[] = {
      {"new.bin", 300 * 1024, false},   {"has-copy.bin", 300 * 1024, true},
      {"has-copy.bin", 262'144, false}, {"new.bin", 5 * 1024 * 1024, true},
      {"new.bin", 4'194'303, false},    {"new.bin", 4'194'304, true},
  };
  for (const auto& c : cases) {
    transfer::Want w{Entry{c.path, "h", c.size, 1}, c.path, "", {}};
    EXPECT_EQ(rounds::is_big(root.path(), w), c.big) << c.path << " " << c.size;
  }
}

TEST(Similar, ExtensionAndSizeWindow) {
  TempDir root("share");
  folder::LocalIndex index;
  const std::uint64_t MiB = 1024 * 1024;
  for (auto [p, s] : std::vector<std::pair<std::string, std::uint64_t>>{{"a.pdf", 6 * MiB},
                                                                        {"b.pdf", 12 * MiB},
                                                                        {"c.pdf", 30 * MiB},
                                                                        {"d.doc", 10 * MiB},
                                                                        {"a.b/c", 10 * MiB}}) {
    put(root / p, "x");
    index.files[p] = Entry{p, "h-" + p, s, 1};
  }
  const auto found = rounds::similar_here(root.path(), index, Entry{"new.PDF", "h", 10 * MiB, 1});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].first, "b.pdf");
  EXPECT_EQ(found[1].first, "a.pdf");
  // A file in a folder with a dot has no extension, like a plain name.
  const auto plain = rounds::similar_here(root.path(), index, Entry{"x", "h", 10 * MiB, 1});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].first, "a.b/c");
  EXPECT_TRUE(rounds::similar_here(root.path(), index, Entry{"y.pdf", "h", 1 * MiB, 1}).empty());
}

// One side fetches from the other, which serves until the fetcher's turn.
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

  struct Outcome {
    std::expected<GotList, IoError> got;
    std::expected<std::uint64_t, IoError> served;
  };

  Outcome run(std::uint32_t v) {
    auto pair = transfer::testing::channel_pair();
    Outcome out{GotList{}, 0};
    Meter serve_meter(*svc, "0123456789abcdef", "there", "There");
    std::thread server([&] {
      out.served = rounds::serve_gets(pair.server, there_root.path(), there_state.path(), there,
                                      there_base, &Msg::turn, serve_meter);
    });
    Meter meter(*svc, "0123456789abcdef", "there", "There");
    rounds::FetchContext cx{pair.asker,    here_root.path(), here_state.path(), v, "There", meter,
                            1'700'000'000, nullptr};
    std::vector<Entry> files;
    for (const auto& [p, e] : there.files) files.push_back(e);
    out.got = rounds::fetch(cx, here, here_base, files);
    (void)send(pair.asker, Msg(msg::Turn{out.got ? *out.got : GotList{}}));
    server.join();
    return out;
  }
};

TEST_F(Turns, FetchAtEachVersion) {
  for (std::uint32_t v : {2u, 8u}) {
    SCOPED_TRACE(v);
    fs::remove_all(here_root.path());
    fs::create_directories(here_root.path());
    here = {};
    here_base = {};
    there = {};
    there_base = {};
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

  auto pair = transfer::testing::channel_pair();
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

TEST_F(Turns, GotListMovesOnlyMatchingSafePaths) {
  have(there, there_root.path(), "a.txt", "a");
  have(there, there_root.path(), "b.txt", "b now");
  auto pair = transfer::testing::channel_pair();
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

// Sets a file's modification time `secs` seconds before now.
void age(const fs::path& p, int secs) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(secs));
}

TEST(SyncNow, CountsChangedEntriesOfEveryShare) {
  TempDir data("svc"), one("one"), two("two");
  {
    Store st;
    for (const auto& [id, dir] :
         {std::pair{"00000000000000a1", one.path()}, std::pair{"00000000000000a2", two.path()}}) {
      Share s;
      s.id = id;
      s.name = id;
      s.folder = dir.string();
      s.owner = true;
      st.shares.push_back(s);
    }
    ASSERT_TRUE(save_store(data.path(), st));
  }
  auto svc = service_in(data.path());
  put(one / "a.txt", "a");
  age(one / "a.txt", 100);
  put(two / "b.txt", "b");
  age(two / "b.txt", 100);
  auto n = svc->sync_now();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(*svc->sync_now(), 0u);
  age(one / "a.txt", 50);  // a new time, the same content
  EXPECT_EQ(*svc->sync_now(), 1u);
  fs::remove(two / "b.txt");
  EXPECT_EQ(*svc->sync_now(), 1u);
  EXPECT_TRUE(folder::load_index(data / "shares/00000000000000a2").files["b.txt"].h.empty());

  // A folder that is gone fails the run; the shares after it wait.
  put(two / "c.txt", "c");
  age(two / "c.txt", 100);
  fs::rename(one.path(), one.path().string() + "-moved");
  EXPECT_FALSE(svc->sync_now());
  EXPECT_EQ(folder::load_index(data / "shares/00000000000000a2").files.count("c.txt"), 0u);
  fs::rename(one.path().string() + "-moved", one.path());
}

TEST(SyncNow, NoSharesIsZero) {
  TempDir data("svc");
  auto svc = service_in(data.path());
  auto n = svc->sync_now();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(CountFiles, SkipsJunkAndLinks) {
  TempDir dir("count");
  put(dir / "a.txt", "12345");
  put(dir / "sub/b.bin", "123");
  put(dir / ".git/objects/x", "ignored");
  put(dir / "half.part", "ignored");
  fs::create_symlink(dir / "a.txt", dir / "link.txt");
  fs::create_directory_symlink(dir / "sub", dir / "sublink");
  EXPECT_EQ(folder::count_files(dir.path()), (folder::FileCount{2, 8}));
  EXPECT_EQ(folder::count_files(dir / "absent"), (folder::FileCount{0, 0}));
}

TEST(NoteHeld, StoresOneEntry) {
  TempDir state("state");
  {
    std::ofstream out(state / "local.json");
    out << "damaged";
  }
  ASSERT_TRUE(SyncService::note_held(state.path(), Entry{"x/y.txt", "h", 1, 2}));
  const auto index = folder::load_index(state.path());
  ASSERT_EQ(index.files.size(), 1u);
  EXPECT_EQ(index.files.at("x/y.txt"), (Entry{"x/y.txt", "h", 1, 2}));
}

}  // namespace
