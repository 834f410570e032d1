#include "sync/transfer/whole.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <map>

#include "sync/blocks/paths.h"
#include "sync/msg/wire.h"
#include "sync/transfer/tests/pair.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::transfer {
namespace {

namespace fs = std::filesystem;
using service::Msg;
using testing::channel_pair;
using testing::hash_of;
using testing::Peer;
using testing::random_bytes;
using testing::read_file;
using testing::write_file;

folder::Entry entry_of(const std::string& p, const Bytes& data, std::int64_t m = 0) {
  return folder::Entry{p, hash_of(data), data.size(), m};
}

// The answering side of a round, for `count` gets: each file under `root`
// is sent with its entry, a file not there is answered with missing.
void serve_gets(net::Channel& ch, const fs::path& root, std::size_t count, SendTally& tally) {
  for (std::size_t i = 0; i < count; ++i) {
    auto m = service::recv(ch);
    ASSERT_TRUE(m);
    const auto* get = m->get_if<Msg::Get>();
    ASSERT_NE(get, nullptr);
    auto fd = folder::open_regular(root, get->p);
    if (!fd) {
      ASSERT_TRUE(service::send(ch, Msg::Missing{get->p}));
      continue;
    }
    const Bytes data = read_file(folder::full(root, get->p));
    ASSERT_TRUE(
        send_file(ch, entry_of(get->p, data, 1'700'000'000'123'456'789), fd->get(), get->z, tally));
  }
}

TEST(CompressedType, ExtensionsWithoutRegardToCase) {
  const std::pair<const char*, bool> cases[] = {
      {"Movie.MKV", true}, {"backup.tar.gz", true}, {"a/b.JPG", true},    {".zip", true},
      {"notes", false},    {"a.txt", false},        {"zip/notes", false}, {"x.gz.txt", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(compressed_type(name), want) << name;
}

TEST(WorthCompressing, SmallAndCompressedFilesAreNotSampled) {
  kestrin::testing::TempDir dir("worth");
  const Bytes text(600, 'a');
  write_file(dir / "f", text);
  auto fd = kestrin::base::open_fd(dir / "f", O_RDONLY);
  EXPECT_FALSE(*worth_compressing("f.txt", fd->get(), 511));
  EXPECT_TRUE(*worth_compressing("f.txt", fd->get(), 512));
  EXPECT_FALSE(*worth_compressing("f.zip", fd->get(), 600));
  // Left at its start.
  EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), 0);
  write_file(dir / "r", random_bytes(4096, 1));
  auto rfd = kestrin::base::open_fd(dir / "r", O_RDONLY);
  EXPECT_FALSE(*worth_compressing("r", rfd->get(), 4096));
}

TEST(FetchWhole, LandsFilesOfEverySize) {
  kestrin::testing::TempDir there("whole-a");
  kestrin::testing::TempDir here("whole-b");
  // 40 MiB that compress a little (runs of text between random stretches).
  Bytes big = random_bytes(40 << 20, 7);
  for (std::size_t i = 0; i < big.size(); i += 4096) std::fill_n(big.begin() + i, 1024, 'k');
  // Text that compresses, cut to sizes around the sender's 1 MiB reads:
  // bodies read whole at once and bodies that take a second read, one
  // after the other on one link.
  auto text = [&](std::size_t n) {
    Bytes t = random_bytes(n, static_cast<std::uint32_t>(n));
    for (auto& c : t) c = static_cast<std::uint8_t>('a' + c % 4);
    return t;
  };
  const std::map<std::string, Bytes> files{
      {"notes.txt", text(5000)},
      {"a/just-under.txt", text((1 << 20) - 1)},
      {"a/exactly.txt", text(1 << 20)},
      {"a/just-over.txt", text((1 << 20) + 1)},
      {"empty", {}},
      {"one", {'x'}},
      {"dir/sub/big.bin", big},
      {"frame.raw", random_bytes(65518, 2)},
      {"frame1.raw", random_bytes(65519, 3)},
  };
  std::vector<Want> wants;
  for (const auto& [p, data] : files) {
    write_file(folder::full(there.path(), p), data);
    wants.push_back(Want{entry_of(p, data), p, "", {}});
  }
  auto pair = channel_pair();
  SendTally tally;
  Peer peer([&] { serve_gets(pair.server, there.path(), wants.size(), tally); });
  Stats stats;
  std::uint64_t metered = 0;
  std::vector<std::string> landed;
  auto r = fetch_whole(
      pair.asker, here.path(), wants, "dev", stats, [&](std::uint64_t n) { metered += n; },
      [&](const Want&, const std::string& path, const folder::Entry& e) {
        landed.push_back(path);
        EXPECT_EQ(e.m, 1'700'000'000'123'456'789);
      });
  peer.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(stats.whole, files.size());
  EXPECT_EQ(stats.wire, metered);
  EXPECT_LT(stats.wire, big.size());  // the big one went compressed
  for (const auto& [p, data] : files) {
    EXPECT_EQ(read_file(folder::full(here.path(), p)), data) << p;
  }
  // The landed file carries the sender's modification time.
  struct stat st {};
  ASSERT_EQ(::stat((here / "one").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789);
  // No landing file is left behind.
  for (const auto& e : fs::recursive_directory_iterator(here.path())) {
    EXPECT_EQ(e.path().filename().string().find(".kssync-"), std::string::npos);
  }
}

TEST(FetchWhole, KeepsThirtyTwoGetsInFlightAndSkipsMissing) {
  kestrin::testing::TempDir there("pipe-a");
  kestrin::testing::TempDir here("pipe-b");
  std::vector<Want> wants;
  for (int i = 0; i < 40; ++i) {
    const std::string p = "f" + std::to_string(i);
    const Bytes data = random_bytes(100 + i, i);
    if (i != 3) write_file(there / p, data);
    wants.push_back(Want{entry_of(p, data), p, "", {}});
  }
  auto pair = channel_pair();
  std::size_t before_first_answer = 0;
  Peer peer([&] {
    // Read every get already sent before answering anything.
    std::vector<Msg> first;
    while (true) {
      auto ready =
          pair.server.readable(net::Millis(first.size() < 32 ? 5000 : 300), net::Millis(60000));
      if (!ready || !*ready) break;
      auto m = service::recv(pair.server);
      ASSERT_TRUE(m);
      first.push_back(*m);
    }
    before_first_answer = first.size();
    SendTally tally;
    for (const auto& m : first) {
      const auto* get = m.get_if<Msg::Get>();
      ASSERT_NE(get, nullptr);
      EXPECT_TRUE(get->z);
      auto fd = folder::open_regular(there.path(), get->p);
      if (!fd) {
        ASSERT_TRUE(service::send(pair.server, Msg::Missing{get->p}));
        continue;
      }
      const Bytes data = read_file(there / get->p);
      ASSERT_TRUE(send_file(pair.server, entry_of(get->p, data), fd->get(), get->z, tally));
    }
    serve_gets(pair.server, there.path(), wants.size() - first.size(), tally);
  });
  Stats stats;
  auto r = fetch_whole(pair.asker, here.path(), wants, "dev", stats, {}, {});
  peer.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(before_first_answer, 32u);
  EXPECT_EQ(stats.whole, 39u);
  EXPECT_FALSE(fs::exists(here / "f3"));
  EXPECT_TRUE(fs::exists(here / "f39"));
}

// Bodies that claim one size and bring more, or answers out of turn: refused
// before anything lands.
TEST(FetchWhole, RefusesHostileAnswers) {
  const Bytes content(4096, 'q');
  Bytes bomb(8 << 20, 'q');  // compresses to a few hundred bytes
  Bytes bomb_frame(ZSTD_compressBound(bomb.size()));
  bomb_frame.resize(
      ZSTD_compress(bomb_frame.data(), bomb_frame.size(), bomb.data(), bomb.size(), 3));
  Bytes good_frame(ZSTD_compressBound(content.size()));
  good_frame.resize(
      ZSTD_compress(good_frame.data(), good_frame.size(), content.data(), content.size(), 3));
  Bytes trailing = good_frame;
  trailing.push_back(0x42);
  Bytes cut = good_frame;
  cut.resize(cut.size() - 3);

  struct Case {
    const char* name;
    Msg answer;
    Bytes body;
    const char* text;
  };
  const folder::Entry e = entry_of("f", content);
  folder::Entry other = e;
  other.p = "g";
  const Case cases[] = {
      {"raw body over its size", Msg::File{e, false}, Bytes(5000, 'q'),
       "the file is larger than announced"},
      {"compressed body over its size", Msg::File{e, true}, bomb_frame,
       "the file is larger than announced"},
      {"bytes after the frame", Msg::File{e, true}, trailing, nullptr},
      {"frame cut short", Msg::File{e, true}, cut, "incomplete frame"},
      {"another path", Msg::File{other, false}, content, "unexpected answer"},
      {"another message", Msg::Turn{}, {}, "unexpected answer"},
      {"wrong hash", Msg::File{e, false}, Bytes(4096, 'r'),
       "received file does not match its hash"},
  };
  for (const auto& c : cases) {
    kestrin::testing::TempDir here("hostile");
    auto pair = channel_pair();
    Peer peer([&] {
      ASSERT_TRUE(service::recv(pair.server));
      ASSERT_TRUE(service::send(pair.server, c.answer));
      if (c.answer.holds<Msg::File>()) {
        ASSERT_TRUE(send_raw(pair.server, c.body));
      }
    });
    Stats stats;
    auto r = fetch_whole(pair.asker, here.path(), {Want{e, "f", "", {}}}, "dev", stats, {}, {});
    peer.join();
    ASSERT_FALSE(r) << c.name;
    if (c.text != nullptr) {
      EXPECT_EQ(r.error().message(), c.text) << c.name;
    }
    EXPECT_EQ(stats.whole, 0u) << c.name;
    EXPECT_TRUE(fs::is_empty(here.path())) << c.name;
  }
}

TEST(FetchWhole, RefusesUnsafeLandingPaths) {
  kestrin::testing::TempDir dir("unsafe");
  fs::create_directories(dir / "share");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "share" / "link");
  const Bytes content{'a'};
  for (const char* p : {"../outside/x", "link/x", "/etc/x"}) {
    auto pair = channel_pair();
    const folder::Entry e = entry_of(p, content);
    Peer peer([&] {
      ASSERT_TRUE(service::recv(pair.server));
      ASSERT_TRUE(service::send(pair.server, Msg::File{e, false}));
      ASSERT_TRUE(send_raw(pair.server, content));
    });
    Stats stats;
    auto r = fetch_whole(pair.asker, dir / "share", {Want{e, p, "", {}}}, "dev", stats, {}, {});
    peer.join();
    EXPECT_FALSE(r) << p;
    EXPECT_TRUE(fs::is_empty(dir / "outside")) << p;
  }
}

// The files of every subfolder below `root` that are not landing files,
// and every folder, as paths relative to it ("d/" for a folder).
std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string p = fs::relative(e.path(), root).string();
    if (e.is_directory()) p += "/";
    out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One file of a batch that cannot land here is told with its cause, its
// body is read to its end, and the files on both sides of it land.
TEST(FetchWhole, AFileThatCannotLandIsToldAndTheOthersLand) {
  const Bytes text = [] {
    Bytes t = random_bytes(20000, 9);
    for (auto& c : t) c = static_cast<std::uint8_t>('a' + c % 4);  // compresses
    return t;
  }();
  const std::string too_long(300, 'n');
  struct Case {
    const char* name;
    std::string p;     // the path asked for and landed
    bool wrong_hash;   // the sender lists a hash its bytes do not have
    const char* text;  // the cause told, or its start
  };
  const Case cases[] = {
      {"bytes that do not match their hash", "new/sub/bad.txt", true,
       "received file does not match its hash"},
      {"a file where a folder of the path should be", "blocker/x.txt", false, "Not a directory"},
      {"a folder name too long for the disk", "new/" + too_long + "/x.txt", false,
       "File name too long"},
      {"a file name too long for the disk", "new/" + too_long, false, "File name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrin::testing::TempDir there("cannot-a");
    kestrin::testing::TempDir here("cannot-b");
    write_file(here / "blocker", Bytes{'b'});
    // The odd file between others, sent raw and compressed.
    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i) paths.push_back("f" + std::to_string(i) + ".txt");
    paths.insert(paths.begin() + 2, c.p);
    paths.insert(paths.begin() + 5, c.p);
    std::vector<Want> wants;
    for (const auto& p : paths) wants.push_back(Want{entry_of(p, text), p, "", {}});
    auto pair = channel_pair();
    Peer peer([&] {
      SendTally tally;
      kestrin::testing::TempDir src("cannot-src");
      write_file(src / "body", text);
      for (std::size_t i = 0; i < paths.size(); ++i) {
        auto m = service::recv(pair.server);
        ASSERT_TRUE(m);
        const auto* get = m->get_if<Msg::Get>();
        ASSERT_NE(get, nullptr);
        folder::Entry e = entry_of(get->p, text);
        if (get->p == c.p && c.wrong_hash) e.h = hash_of(Bytes{'x'});
        auto fd = kestrin::base::open_fd(src / "body", O_RDONLY);
        // The second copy of the odd file goes compressed.
        ASSERT_TRUE(send_file(pair.server, e, fd->get(), i >= 5, tally));
      }
      // The link is still in step: one more message comes through whole.
      ASSERT_TRUE(service::send(pair.server, Msg::Missing{"end"}));
    });
    Stats stats;
    std::vector<std::string> landed;
    std::vector<std::pair<std::string, std::string>> told;
    auto r = fetch_whole(
        pair.asker, here.path(), wants, "dev", stats, {},
        [&](const Want&, const std::string& p, const folder::Entry&) { landed.push_back(p); },
        [&](const Want& w, const IoError& e) { told.emplace_back(w.path, e.message()); });
    auto next = service::recv(pair.asker);
    peer.join();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(next && next->holds<Msg::Missing>());
    ASSERT_EQ(told.size(), 2u);
    for (const auto& [p, why] : told) {
      EXPECT_EQ(p, c.p);
      EXPECT_EQ(why.rfind(c.text, 0), 0u) << why;
    }
    std::vector<std::string> others(paths.begin(), paths.end());
    std::erase(others, c.p);
    EXPECT_EQ(landed, others);
    EXPECT_EQ(stats.whole, others.size());
    // The others and nothing else: no landing file, no folder made for
    // the file that did not land.
    std::vector<std::string> want_tree = others;
    want_tree.push_back("blocker");
    std::sort(want_tree.begin(), want_tree.end());
    EXPECT_EQ(tree_of(here.path()), want_tree);
  }
}

// Files that arrived whole and passed their check land even when the link
// fails, or the sender answers out of turn, before the batch is full.
TEST(FetchWhole, WhatArrivedWholeLandsWhenTheLinkFails) {
  struct Case {
    const char* name;
    bool out_of_turn;  // else the link closes
    const char* text;  // the error, or null for the link's own
  };
  const Case cases[] = {{"the link closes", false, nullptr},
                        {"an answer out of turn", true, "unexpected answer"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrin::testing::TempDir there("cut-a");
    kestrin::testing::TempDir here("cut-b");
    std::vector<Want> wants;
    for (int i = 0; i < 10; ++i) {
      const std::string p = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
      const Bytes data = random_bytes(3000 + i, 70 + i);
      write_file(there / p, data);
      wants.push_back(Want{entry_of(p, data), p, "", {}});
    }
    auto pair = channel_pair();
    Peer peer([&] {
      SendTally tally;
      serve_gets(pair.server, there.path(), 6, tally);
      if (c.out_of_turn) {
        // The answer to a later request, before the one asked first.
        ASSERT_TRUE(service::send(pair.server, Msg::File{wants[8].entry, false}));
      } else {
        // The other requests are taken in first, so that closing sends the
        // end of the stream after the answers rather than a reset.
        for (std::size_t i = 6; i < wants.size(); ++i) ASSERT_TRUE(service::recv(pair.server));
        pair.server.stream().close();
      }
    });
    Stats stats;
    std::vector<std::string> landed;
    auto r = fetch_whole(
        pair.asker, here.path(), wants, "dev", stats, {},
        [&](const Want&, const std::string& p, const folder::Entry&) { landed.push_back(p); });
    pair.asker.stream().close();
    peer.join();
    ASSERT_FALSE(r);
    if (c.text != nullptr) {
      EXPECT_EQ(r.error().message(), c.text);
    }
    ASSERT_EQ(landed.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(landed[i], wants[i].path);
      EXPECT_EQ(read_file(folder::full(here.path(), wants[i].path)),
                read_file(folder::full(there.path(), wants[i].path)));
    }
    EXPECT_EQ(stats.whole, 6u);
    for (const auto& e : fs::recursive_directory_iterator(here.path())) {
      EXPECT_EQ(e.path().filename().string().find(".kssync-"), std::string::npos) << e.path();
    }
  }
}

TEST(Incoming, LandsOverTheExpectedHashOrBesideIt) {
  kestrin::testing::TempDir dir("land");
  const Bytes old_content{'o', 'l', 'd'};
  const Bytes edited{'e', 'd', 'i', 't'};
  const Bytes fresh{'n', 'e', 'w'};
  write_file(dir / "a.txt", old_content);
  write_file(dir / "b.txt", edited);
  for (const auto& [p, want_conflict] : {std::pair{"a.txt", false}, {"b.txt", true}}) {
    auto in = Incoming::start(dir.path(), p);
    ASSERT_TRUE(in);
    ASSERT_TRUE(in->write(fresh));
    auto landed = in->finish(entry_of(p, fresh), hash_of(old_content), "My\x01Phone");
    ASSERT_TRUE(landed);
    if (want_conflict) {
      EXPECT_EQ(landed->find("b (conflict MyPhone "), 0u) << *landed;
      EXPECT_EQ(landed->substr(landed->size() - 5), ").txt");
      EXPECT_EQ(read_file(dir / "b.txt"), edited);
    } else {
      EXPECT_EQ(*landed, "a.txt");
    }
    EXPECT_EQ(read_file(dir / *landed), fresh);
  }
  EXPECT_EQ(conflict_name("d/x.tar.gz", "pc", 0), "d/x.tar (conflict pc 1970-01-01 0000).gz");
}

// A large file handed over piece by piece, each received block with the
// hash it must have: pieces are checked side by side, written in order and
// hashed behind the writer, and the file is flushed while it grows. A block
// that fails its check fails the file, with everything before it in the
// file and nothing of it or after it.
TEST(Incoming, ChecksWritesAndHashesALargeFileInOrder) {
  struct Case {
    const char* name;
    std::size_t pieces;
    std::size_t bad;  // index of the damaged block, or none
  };
  constexpr std::size_t kNone = SIZE_MAX;
  const Case cases[] = {
      {"all good", 300, kNone},
      {"the first block damaged", 300, 0},
      {"a block mid-file damaged", 300, 150},
      {"the last block damaged", 300, 299},
      {"all good, past the flush step", 900, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrin::testing::TempDir dir("large");
    Bytes whole;
    std::vector<std::size_t> at;
    auto in = Incoming::start(dir.path(), "big.bin");
    ASSERT_TRUE(in);
    Result<void> r;
    for (std::size_t i = 0; i < c.pieces && r; ++i) {
      // Sizes from a few bytes to some 160 KiB, the way blocks come; every
      // third piece comes after a head that is skipped, as frames do.
      const std::size_t n = 1 + (i * 7919) % (160 << 10);
      const std::size_t head = i % 3 == 0 ? 5 : 0;
      Bytes piece = random_bytes(head + n, static_cast<std::uint32_t>(i));
      const ByteView body = ByteView(piece).subspan(head);
      auto expect = kestrin::base::blake3(body);
      if (i == c.bad) expect.bytes[0] ^= 1;
      at.push_back(whole.size());
      whole.insert(whole.end(), body.begin(), body.end());
      r = in->write(std::move(piece), head, expect);
    }
    if (r) r = in->settle();
    if (c.bad == kNone) {
      ASSERT_TRUE(r) << r.error().message();
      auto landed = in->finish(entry_of("big.bin", whole), "", "here");
      ASSERT_TRUE(landed) << landed.error().message();
      EXPECT_EQ(read_file(dir / "big.bin"), whole);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "block does not match its hash");
    const std::uint64_t good = at[c.bad];
    if (good > 0) {
      auto before = in->read_back(0, static_cast<std::uint32_t>(good));
      ASSERT_TRUE(before) << before.error().message();
      EXPECT_TRUE(std::equal(before->begin(), before->end(), whole.begin()));
    }
    EXPECT_FALSE(in->read_back(good, 1));
    EXPECT_FALSE(in->finish(entry_of("big.bin", whole), "", "here"));
    EXPECT_FALSE(fs::exists(dir / "big.bin"));
  }
}

TEST(LandingBatch, NothingUnderARealNameBeforeTheBatchLands) {
  kestrin::testing::TempDir dir("batch");
  const Bytes old_content{'o', 'l', 'd'};
  const Bytes edited{'e', 'd', 'i', 't'};
  write_file(dir / "x" / "a.txt", old_content);
  write_file(dir / "x" / "b.txt", edited);
  struct Case {
    std::string p;
    std::string local_hash;
    bool conflict;
  };
  const std::vector<Case> cases = {{"x/a.txt", hash_of(old_content), false},
                                   {"x/b.txt", hash_of(old_content), true},
                                   {"y/new.txt", "", false},
                                   {"y/z/deep.bin", "", false}};
  std::map<std::size_t, std::string> landed;
  std::vector<Bytes> bodies;
  {
    LandingBatch batch;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      bodies.push_back(random_bytes(1000 + i, 40 + i));
      auto in = Incoming::start(dir.path(), cases[i].p);
      ASSERT_TRUE(in);
      ASSERT_TRUE(in->write(bodies[i]));
      const auto e = entry_of(cases[i].p, bodies[i]);
      ASSERT_TRUE(in->seal(e));
      batch.add(std::move(*in), e, cases[i].local_hash, i);
    }
    EXPECT_FALSE(fs::exists(dir / "y" / "new.txt"));
    EXPECT_EQ(read_file(dir / "x" / "a.txt"), old_content);
    ASSERT_TRUE(batch.land("pc", [&](std::size_t tag, const std::string& p) { landed[tag] = p; }));
    EXPECT_TRUE(batch.empty());
  }
  ASSERT_EQ(landed.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].conflict) {
      EXPECT_EQ(landed[i].find("x/b (conflict pc "), 0u) << landed[i];
    } else {
      EXPECT_EQ(landed[i], cases[i].p);
    }
    EXPECT_EQ(read_file(dir / landed[i]), bodies[i]) << cases[i].p;
  }
  EXPECT_EQ(read_file(dir / "x" / "b.txt"), edited);
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".kssync-"), std::string::npos) << e.path();
  }
}

TEST(LandingBatch, ABatchDroppedOrABodyThatFailsItsHashLeavesNothing) {
  kestrin::testing::TempDir dir("dropped");
  const Bytes body = random_bytes(5000, 7);
  {
    LandingBatch batch;
    auto in = Incoming::start(dir.path(), "a.bin");
    ASSERT_TRUE(in);
    ASSERT_TRUE(in->write(body));
    ASSERT_TRUE(in->seal(entry_of("a.bin", body)));
    batch.add(std::move(*in), entry_of("a.bin", body), "", 0);
    auto bad = Incoming::start(dir.path(), "b.bin");
    ASSERT_TRUE(bad);
    ASSERT_TRUE(bad->write(body));
    auto sealed = bad->seal(entry_of("b.bin", Bytes{'x'}));
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message(), "received file does not match its hash");
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace kestrin_sync::transfer
