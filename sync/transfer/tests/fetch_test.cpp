#include "sync/transfer/fetch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>

#include "sync/blocks/paths.h"
#include "sync/msg/wire.h"
#include "sync/transfer/server.h"
#include "sync/transfer/tests/pair.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace kestrin_sync::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::Msg;
using testing::channel_pair;
using testing::hash_of;
using testing::Peer;
using testing::random_bytes;
using testing::read_file;
using testing::write_file;

// Two devices: the one that has the file serves a fetch session.
struct Devices {
  kestrin::testing::TempDir dir{"fetch"};
  fs::path there = dir / "there";
  fs::path there_state = dir / "there-state";
  fs::path here = dir / "here";
  fs::path here_state = dir / "here-state";
  std::map<std::string, std::string> index;
  std::uint64_t served = 0;  // group entry and block bytes the server sent
  std::function<void()> after_send;

  Devices() {
    fs::create_directories(there);
    fs::create_directories(here);
  }
  folder::Entry put_there(const std::string& p, const Bytes& data) {
    write_file(there / p, data);
    index[p] = hash_of(data);
    return folder::Entry{p, hash_of(data), data.size(), 1'600'000'000'000'000'000};
  }
  // Runs one fetch against a fresh session.
  Result<FetchResult> fetch(std::uint32_t version, const Want& want, Stats& stats) {
    auto pair = channel_pair();
    Peer peer([&] {
      (void)ondemand::serve_fetch(
          pair.server, there, there_state,
          [&](std::string_view p, std::string_view h) {
            auto it = index.find(std::string(p));
            return it != index.end() && it->second == h;
          },
          [&](std::uint64_t n) {
            served += n;
            if (after_send) after_send();
          });
    });
    auto r = fetch_blocks(pair.asker, here, here_state, version, want, "dev", stats, {});
    (void)service::send(pair.asker, Msg::Bye{});
    peer.join();
    // A link cut from the server's side ends its loop; the asker's end goes too.
    return r;
  }
  std::size_t partial_files() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(here_state / "partial", ec);
         !ec && it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) ++n;
    }
    return n;
  }
};

// A new version of a file with 1 MiB changed in its middle.
Bytes edited(const Bytes& old) {
  Bytes out = old;
  const Bytes mid = random_bytes(1 << 20, 99);
  std::copy(mid.begin(), mid.end(), out.begin() + static_cast<std::ptrdiff_t>(old.size() / 2));
  return out;
}

TEST(FetchBlocks, ReusesTheOldCopyAtBothVersions) {
  for (std::uint32_t version : {3u, 4u}) {
    Devices d;
    const Bytes old = random_bytes(6 << 20, 1);
    const Bytes now = edited(old);
    const folder::Entry e = d.put_there("docs/f.bin", now);
    write_file(d.here / "docs" / "f.bin", old);
    Stats stats;
    auto r = d.fetch(version, Want{e, "docs/f.bin", hash_of(old), {}}, stats);
    ASSERT_TRUE(r) << version << ": " << r.error().message();
    const auto* landed = std::get_if<Landed>(&*r);
    ASSERT_NE(landed, nullptr);
    EXPECT_EQ(landed->path, "docs/f.bin");
    EXPECT_EQ(read_file(d.here / "docs" / "f.bin"), now);
    EXPECT_EQ(stats.by_blocks, 1u);
    EXPECT_GT(stats.blocks_reused, 40u);
    // About 1 MiB of new blocks travels, plus the cut on either side.
    EXPECT_LT(stats.wire, (1u << 20) + 3 * 262144 + stats.manifest);
    EXPECT_GT(stats.manifest, 0u);
    EXPECT_EQ(d.partial_files(), 0u);
    if (version == 4) {
      // Only the groups this device lacks were listed.
      const std::uint64_t whole_list = blocks::of_file(d.here / "docs" / "f.bin")->b.size() * 36;
      EXPECT_LT(stats.manifest, whole_list);
    }
  }
}

TEST(FetchBlocks, NothingTravelsWhenEveryGroupAndBlockIsHere) {
  Devices d;
  const Bytes data = random_bytes(3 << 20, 2);
  const folder::Entry e = d.put_there("f", data);
  // The same content under another name, offered as a similar file.
  write_file(d.here / "copy", data);
  Stats stats;
  auto r = d.fetch(4, Want{e, "f", "", {{"copy", hash_of(data)}}}, stats);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(d.here / "f"), data);
  EXPECT_EQ(d.served, 0u);
  EXPECT_EQ(stats.blocks_received, 0u);
  EXPECT_EQ(stats.blocks_reused, blocks::of_file(d.here / "f")->b.size());
}

TEST(FetchBlocks, ResumesAfterACutLinkAskingOnlyForTheRest) {
  Devices d;
  const Bytes data = random_bytes(8 << 20, 3);
  const folder::Entry e = d.put_there("f", data);
  const std::size_t total = blocks::of_file(d.there / "f")->b.size();
  ASSERT_GT(total, 64u);
  // The first session's link is cut after 40 blocks. Whatever is still on
  // its way when a link drops is lost with it, so the cut waits until this
  // side has read every byte the server wrote: then exactly those 40 blocks
  // have arrived, and each of them must be kept for the next attempt.
  int sent = 0;
  net::Channel* cut = nullptr;
  auto asker_wire = std::make_shared<net::WireCount>();
  auto server_wire = std::make_shared<net::WireCount>();
  bool read_all = false;
  d.after_send = [&] {
    if (++sent != 40 || !cut) return;
    read_all = kestrin::testing::wait_until(
        [&] { return asker_wire->received.load() >= server_wire->sent.load(); }, 60s,
        std::chrono::milliseconds(1));
    cut->stream().close();
  };
  {
    auto pair = channel_pair();
    pair.asker.attach_wire(asker_wire);
    pair.server.attach_wire(server_wire);
    cut = &pair.server;
    Peer peer([&] {
      (void)ondemand::serve_fetch(
          pair.server, d.there, d.there_state,
          [](std::string_view, std::string_view) { return true; },
          [&](std::uint64_t) { d.after_send(); });
    });
    Stats stats;
    auto r =
        fetch_blocks(pair.asker, d.here, d.here_state, 3, Want{e, "f", "", {}}, "dev", stats, {});
    peer.join();
    ASSERT_TRUE(read_all) << "the 40 blocks sent did not arrive within 60 s";
    EXPECT_FALSE(r);
    EXPECT_FALSE(fs::exists(d.here / "f"));
    EXPECT_EQ(stats.blocks_received, 40u);
  }
  const std::size_t kept = d.partial_files();
  EXPECT_EQ(kept, 40u);
  d.after_send = nullptr;
  Stats stats;
  auto r = d.fetch(3, Want{e, "f", "", {}}, stats);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(d.here / "f"), data);
  EXPECT_EQ(stats.blocks_received, total - kept);
  EXPECT_EQ(stats.blocks_reused, kept);
  EXPECT_EQ(d.partial_files(), 0u);
}

TEST(FetchBlocks, MissingInTheSecondBatchSkipsAndKeepsTheFirst) {
  Devices d;
  const Bytes data = random_bytes(8 << 20, 4);
  const folder::Entry e = d.put_there("f", data);
  // The server knows the manifest; then the file changes in place at block 40.
  const auto m = blocks::manifest_cached(d.there_state / "manifests", d.there / "f", e.h);
  ASSERT_TRUE(m);
  {
    auto fd = kestrin::base::open_fd(d.there / "f", O_WRONLY);
    ASSERT_TRUE(kestrin::base::pwrite_all(fd->get(), Bytes{'!'}, m->b[40].o));
  }
  Stats stats;
  auto r = d.fetch(3, Want{e, "f", "", {}}, stats);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(std::holds_alternative<Skipped>(*r));
  EXPECT_EQ(stats.blocks_received, 40u);
  EXPECT_EQ(d.partial_files(), 40u);
  EXPECT_FALSE(fs::exists(d.here / "f"));
}

// A file whose block goes missing while the next request for it is already
// on its way: only that file is skipped, and the link still serves the next
// file. The block at 20 is reached with the second batch in flight, the one
// at 50 with the third.
TEST(FetchBlocks, MissingMidFetchSkipsOnlyThatFileAndTheLinkGoesOn) {
  for (std::uint32_t version : {3u, 4u}) {
    for (std::size_t changed : {20u, 50u}) {
      Devices d;
      const Bytes bad = random_bytes(8 << 20, 7);
      const Bytes good = random_bytes(6 << 20, 8);
      const folder::Entry eb = d.put_there("bad", bad);
      const folder::Entry eg = d.put_there("good", good);
      const auto m = blocks::manifest_cached(d.there_state / "manifests", d.there / "bad", eb.h);
      ASSERT_TRUE(m);
      ASSERT_GT(m->b.size(), 70u);
      {
        auto fd = kestrin::base::open_fd(d.there / "bad", O_WRONLY);
        ASSERT_TRUE(kestrin::base::pwrite_all(fd->get(), Bytes{'!'}, m->b[changed].o));
      }
      auto pair = channel_pair();
      Result<void> served;
      Peer peer([&] {
        served = ondemand::serve_fetch(pair.server, d.there, d.there_state,
                                       [](std::string_view, std::string_view) { return true; }, {});
      });
      Stats stats;
      auto r1 = fetch_blocks(pair.asker, d.here, d.here_state, version, Want{eb, "bad", "", {}},
                             "dev", stats, {});
      auto r2 = fetch_blocks(pair.asker, d.here, d.here_state, version, Want{eg, "good", "", {}},
                             "dev", stats, {});
      (void)service::send(pair.asker, Msg::Bye{});
      peer.join();
      const std::string what = std::to_string(version) + "/" + std::to_string(changed);
      ASSERT_TRUE(r1) << what << ": " << r1.error().message();
      EXPECT_TRUE(std::holds_alternative<Skipped>(*r1)) << what;
      EXPECT_FALSE(fs::exists(d.here / "bad")) << what;
      ASSERT_TRUE(r2) << what << ": " << r2.error().message();
      EXPECT_TRUE(std::holds_alternative<Landed>(*r2)) << what;
      EXPECT_EQ(read_file(d.here / "good"), good) << what;
      EXPECT_TRUE(served) << what << ": " << served.error().message();
      // What the skipped file received before its missing block stays for
      // a later attempt.
      EXPECT_EQ(d.partial_files(), changed) << what;
    }
  }
}

// A block of the old copy that no longer reads back (the file changed after
// its manifest was cached) while a request for other blocks is answered:
// it is asked for by itself once that answer is in, and the file lands.
TEST(FetchBlocks, AnOldBlockThatChangedIsAskedForBetweenBatches) {
  Devices d;
  const Bytes old = random_bytes(6 << 20, 6);
  Bytes now = old;
  for (std::size_t at : {old.size() / 4, 3 * old.size() / 4}) {
    const Bytes patch = random_bytes(65536, static_cast<std::uint32_t>(at));
    std::copy(patch.begin(), patch.end(), now.begin() + static_cast<std::ptrdiff_t>(at));
  }
  const folder::Entry e = d.put_there("f", now);
  write_file(d.here / "f", old);
  const auto local =
      blocks::manifest_cached(d.here_state / "manifests", d.here / "f", hash_of(old));
  ASSERT_TRUE(local);
  // A block in the middle, which both versions share, changes here.
  const blocks::Block& mid = local->b[local->b.size() / 2];
  {
    auto fd = kestrin::base::open_fd(d.here / "f", O_WRONLY);
    ASSERT_TRUE(kestrin::base::pwrite_all(fd->get(), Bytes{'?'}, mid.o));
  }
  Stats stats;
  auto r = d.fetch(4, Want{e, "f", hash_of(old), {}}, stats);
  ASSERT_TRUE(r) << r.error().message();
  const auto* landed = std::get_if<Landed>(&*r);
  ASSERT_NE(landed, nullptr);
  // The copy here is no longer the one planned over: the file lands beside it.
  EXPECT_NE(landed->path, "f");
  EXPECT_EQ(read_file(d.here / landed->path), now);
  const std::size_t total = blocks::of_file(d.here / landed->path)->b.size();
  // The changed stretches and the block that changed here travel.
  EXPECT_EQ(stats.blocks_received, total - stats.blocks_reused + 1);
  EXPECT_LT(stats.blocks_received, 12u);
  EXPECT_EQ(d.partial_files(), 0u);
}

// A block that arrives damaged (its length right, its bytes not) fails the
// fetch before the file lands, whether it is checked as it arrives (the
// first, written before the landing file's thread starts; one the file
// holds twice, kept in the partial cache) or on its way into the landing
// file. It never enters the partial cache; the blocks before it do, and the
// next attempt asks only for the rest and lands the exact bytes.
TEST(FetchBlocks, ADamagedBlockFailsTheFetchAndIsNeverKept) {
  Bytes data = random_bytes(8 << 20, 12);
  // A stretch held twice: blocks in it are kept when they first arrive.
  std::copy(data.begin() + (1 << 20), data.begin() + (2 << 20), data.begin() + (5 << 20));
  kestrin::testing::TempDir tmp("damaged");
  write_file(tmp / "f", data);
  const auto m = blocks::of_file(tmp / "f");
  ASSERT_TRUE(m);
  std::map<std::string, std::size_t> last;
  std::map<std::string, std::size_t> count;
  for (std::size_t i = 0; i < m->b.size(); ++i) {
    last[m->b[i].h] = i;
    count[m->b[i].h] += 1;
  }
  std::size_t twice = 0;  // a block held again further on, past the first 1 MiB
  while (twice < m->b.size() && (m->b[twice].o < (1 << 20) || last[m->b[twice].h] == twice)) {
    ++twice;
  }
  ASSERT_LT(twice, m->b.size());
  std::size_t late = 0;  // a block held once, well past the first 1 MiB
  while (late < m->b.size() && (m->b[late].o < (3 << 20) || count[m->b[late].h] != 1)) ++late;
  ASSERT_LT(late, m->b.size());
  const struct {
    const char* name;
    std::size_t bad;
  } cases[] = {{"first block", 0}, {"block held twice", twice}, {"later block", late}};
  for (const auto& c : cases) {
    Devices d;
    const folder::Entry e = d.put_there("f", data);
    const std::string bad_hash = m->b[c.bad].h;
    // A server that answers as BlockServer does, but flips a byte of one
    // block.
    auto pair = channel_pair();
    Peer peer([&] {
      auto fd = kestrin::base::open_fd(d.there / "f", O_RDONLY);
      ASSERT_TRUE(fd);
      while (true) {
        auto msg = service::recv(pair.server);
        if (!msg) return;
        if (msg->holds<Msg::GetManifest>()) {
          if (!service::send(pair.server, Msg::Manifest{*m})) return;
          continue;
        }
        const auto* get = msg->get_if<Msg::GetBlocks>();
        if (get == nullptr) return;
        for (std::uint32_t i : get->idx) {
          auto bytes = blocks::read_block(fd->get(), m->b[i]);
          ASSERT_TRUE(bytes);
          if (i == c.bad) (*bytes)[bytes->size() / 2] ^= 1;
          if (!service::send(pair.server, Msg::Block{i, false})) return;
          if (!send_raw(pair.server, *bytes)) return;
        }
      }
    });
    Stats stats;
    auto r =
        fetch_blocks(pair.asker, d.here, d.here_state, 3, Want{e, "f", "", {}}, "dev", stats, {});
    pair.asker.stream().close();
    peer.join();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "block does not match its hash") << c.name;
    EXPECT_TRUE(fs::is_empty(d.here)) << c.name;
    const blocks::BlockCache partial(d.here_state / "partial");
    EXPECT_FALSE(fs::exists(*partial.path(bad_hash))) << c.name;
    for (std::size_t i = 0; i < c.bad; ++i) {
      EXPECT_TRUE(fs::exists(*partial.path(m->b[i].h))) << c.name << " block " << i;
    }
    Stats again;
    auto r2 = d.fetch(3, Want{e, "f", "", {}}, again);
    ASSERT_TRUE(r2) << c.name << ": " << r2.error().message();
    EXPECT_EQ(read_file(d.here / "f"), data) << c.name;
    EXPECT_GE(again.blocks_reused, c.bad) << c.name;
    EXPECT_EQ(d.partial_files(), 0u) << c.name;
  }
}

// A file that comes but cannot be landed here is given up, whatever stops
// it: a landing file that cannot be made, one that cannot be written (here
// the process may write no file past 1 MiB, as a full disk would stop it
// halfway), a name the disk refuses. The answers still owed are read, so
// the next file over the same link lands, and nothing is left behind but
// the blocks kept for a later attempt.
TEST(FetchBlocks, AFileThatCannotLandIsGivenUpAndTheLinkGoesOn) {
  const Bytes data = random_bytes(8 << 20, 21);
  const Bytes next = random_bytes(600 << 10, 22);
  struct Case {
    const char* name;
    std::string path;   // where the file lands
    rlim_t file_limit;  // the largest file this process may write
    const char* cause;  // the start of the cause told
  };
  const Case cases[] = {
      {"a file where a folder should be", "blocker/f.bin", RLIM_INFINITY, "Not a directory"},
      {"a landing file cut short", "f.bin", 1 << 20, "File too large"},
      {"a name the disk refuses", "new/" + std::string(300, 'n'), RLIM_INFINITY,
       "File name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Devices d;
    write_file(d.here / "blocker", Bytes{'b'});
    const folder::Entry e = d.put_there("f.bin", data);
    const folder::Entry e2 = d.put_there("g.bin", next);
    auto pair = channel_pair();
    Peer peer([&] {
      (void)ondemand::serve_fetch(
          pair.server, d.there, d.there_state,
          [&](std::string_view p, std::string_view h) { return d.index[std::string(p)] == h; }, {});
    });
    Stats stats;
    Result<FetchResult> r;
    {
      // No signal for a write past the limit: the write fails instead.
      struct Limit {
        rlimit was{};
        sighandler_t handler;
        explicit Limit(rlim_t n) : handler(::signal(SIGXFSZ, SIG_IGN)) {
          ::getrlimit(RLIMIT_FSIZE, &was);
          rlimit now = was;
          now.rlim_cur = n;
          ::setrlimit(RLIMIT_FSIZE, &now);
        }
        ~Limit() {
          ::setrlimit(RLIMIT_FSIZE, &was);
          ::signal(SIGXFSZ, handler);
        }
      } limit(c.file_limit);
      r = fetch_blocks(pair.asker, d.here, d.here_state, 4, Want{e, c.path, "", {}}, "dev", stats,
                       {});
    }
    Stats again;
    auto r2 = fetch_blocks(pair.asker, d.here, d.here_state, 4, Want{e2, "g.bin", "", {}}, "dev",
                           again, {});
    (void)service::send(pair.asker, Msg::Bye{});
    peer.join();
    ASSERT_TRUE(r) << r.error().message();
    const auto* unlanded = std::get_if<Unlanded>(&*r);
    ASSERT_NE(unlanded, nullptr);
    EXPECT_EQ(unlanded->cause.message().rfind(c.cause, 0), 0u) << unlanded->cause.message();
    EXPECT_EQ(stats.by_blocks, 0u);
    ASSERT_TRUE(r2) << r2.error().message();
    ASSERT_TRUE(std::holds_alternative<Landed>(*r2));
    EXPECT_EQ(read_file(d.here / "g.bin"), next);
    std::vector<std::string> left;
    for (const auto& f : fs::recursive_directory_iterator(d.here)) {
      left.push_back(fs::relative(f.path(), d.here).string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"blocker", "g.bin"}));
  }
}

// A peer that claims more than the file can hold is refused before its
// payload is read, and nothing lands.
TEST(FetchBlocks, RefusesOversizedClaims) {
  const Bytes data = random_bytes(100000, 5);
  const std::string h = hash_of(data);
  struct Case {
    const char* name;
    std::uint32_t version;
    std::function<void(net::Channel&)> serve;
    const char* text;
  };
  const Case cases[] = {
      {"group count past the size", 4,
       [](net::Channel& ch) {
         (void)service::recv(ch);
         (void)service::send(ch, Msg::Groups{1000000});
         (void)send_raw(ch, Bytes(44 * 3));
       },
       "group table does not match the file"},
      {"table longer than its count", 4,
       [](net::Channel& ch) {
         (void)service::recv(ch);
         (void)service::send(ch, Msg::Groups{1});
         (void)send_raw(ch, Bytes(88));
       },
       "unexpected frame"},
      {"block body past its length", 3,
       [&](net::Channel& ch) {
         (void)service::recv(ch);
         kestrin::testing::TempDir tmp("claims");
         write_file(tmp / "f", data);
         (void)service::send(ch, Msg::Manifest{*blocks::of_file(tmp / "f")});
         (void)service::recv(ch);
         (void)service::send(ch, Msg::Block{0, false});
         (void)send_raw(ch, Bytes(100000 + 1025));
       },
       "unexpected frame"},
      {"zstd bomb for a block", 3,
       [&](net::Channel& ch) {
         (void)service::recv(ch);
         kestrin::testing::TempDir tmp("claims");
         write_file(tmp / "f", data);
         (void)service::send(ch, Msg::Manifest{*blocks::of_file(tmp / "f")});
         (void)service::recv(ch);
         (void)service::send(ch, Msg::Block{0, true});
         (void)send_raw(ch, blocks::encode(Bytes(1 << 20, 0)).bytes);
       },
       "bad compressed block"},
      {"block out of order", 3,
       [&](net::Channel& ch) {
         (void)service::recv(ch);
         kestrin::testing::TempDir tmp("claims");
         write_file(tmp / "f", data);
         (void)service::send(ch, Msg::Manifest{*blocks::of_file(tmp / "f")});
         (void)service::recv(ch);
         (void)service::send(ch, Msg::Block{1, false});
       },
       "a block out of order"},
      {"manifest for another file", 3,
       [&](net::Channel& ch) {
         (void)service::recv(ch);
         kestrin::testing::TempDir tmp("claims");
         write_file(tmp / "f", random_bytes(100000, 6));
         (void)service::send(ch, Msg::Manifest{*blocks::of_file(tmp / "f")});
       },
       "manifest does not match the file"},
  };
  for (const auto& c : cases) {
    Devices d;
    auto pair = channel_pair();
    Peer peer([&] { c.serve(pair.server); });
    Stats stats;
    const folder::Entry e{"f", h, data.size(), 0};
    auto r = fetch_blocks(pair.asker, d.here, d.here_state, c.version, Want{e, "f", "", {}}, "dev",
                          stats, {});
    pair.asker.stream().close();
    peer.join();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
    EXPECT_EQ(d.partial_files(), 0u) << c.name;
    EXPECT_TRUE(fs::is_empty(d.here)) << c.name;
  }
}

TEST(PrunePartial, RemovesOnlyWhatIsOlderThanThreeDays) {
  kestrin::testing::TempDir dir("prune");
  const fs::path old_block = dir / "partial" / "ab" / "old";
  const fs::path young_block = dir / "partial" / "ab" / "young";
  const fs::path old_manifest = dir / "manifests" / "m.json";
  for (const auto& p : {old_block, young_block, old_manifest}) write_file(p, Bytes{1});
  const time_t now = ::time(nullptr);
  for (const auto& [p, age] :
       {std::pair{old_block, 259201}, {young_block, 259000}, {old_manifest, 259300}}) {
    const utimbuf t{now - age, now - age};
    ASSERT_EQ(::utime(p.c_str(), &t), 0);
  }
  prune_partial(dir.path());
  EXPECT_FALSE(fs::exists(old_block));
  EXPECT_TRUE(fs::exists(young_block));
  EXPECT_FALSE(fs::exists(old_manifest));
  prune_partial(dir / "none");
}

}  // namespace
}  // namespace kestrin_sync::transfer
