// One shared folder kept the same by two real vault hosts, each in its own
// network namespace: side a owns the folder, side b holds a copy. The test
// touches only the two copies on disk and the hosts' control sockets, as a
// user and the user's tools would: "sync_now" (a rescan and a round at once)
// and "sync_status" with its list of shares. One test puts a peer scripted
// here in place of side a's watch, answering b's rounds as an owner would.
// The tests of a link that goes down are in two_devices_link_test.cpp.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/blake3.h"
#include "base/file.h"
#include "cli/tests/shared_folder.h"
#include "cli/tests/two_devices.h"
#include "sync/folder/folder.h"
#include "sync/msg/msg.h"
#include "sync/msg/wire.h"
#include "sync/net/net.h"
#include "sync/transfer/whole.h"

namespace kestrin_cli::testing {
namespace {

using namespace shared;

namespace json = kestrin::json;
namespace net = kestrin_sync::net;
namespace msg = kestrin_sync::service::msg;
namespace folder = kestrin_sync::folder;
namespace transfer = kestrin_sync::transfer;
using kestrin_sync::service::Msg;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One file the scripted owner lists: its entry and the bytes it sends.
struct Listed {
  folder::Entry entry;
  std::string bytes;
};

// The owner of the share, scripted: it listens on side a's address in side
// a's network namespace, with side a's key, and answers each share round:
// its index, the files asked for (by `get`), no words, and `done` once the
// member's turn ends. It counts the gets per path.
class ScriptedOwner {
 public:
  ScriptedOwner(const Device& a, std::vector<Listed> files) : files_(std::move(files)) {
    const std::string key = read(a.sync_dir() / "device.key");
    EXPECT_EQ(key.size(), 64u);
    std::copy_n(key.begin(), 32, key_.data());
    for (const auto& f : files_) {
      const fs::path body = dir_ / ("body" + std::to_string(bodies_.size()));
      std::ofstream(body, std::ios::binary) << f.bytes;
      bodies_[f.entry.p] = body;
    }
    thread_ = std::thread(
        [this, netns = a.netns, addr = a.addr, port = a.port] { serve(netns, addr, port); });
  }
  ~ScriptedOwner() {
    stop_ = true;
    thread_.join();
  }
  bool listening() const { return listening_; }
  int gets(const std::string& p) {
    std::lock_guard lock(mu_);
    return gets_[p];
  }

 private:
  void serve(const std::string& netns, const std::string& addr, std::uint16_t port) {
    // This thread alone joins side a's network namespace.
    kestrin::base::UniqueFd ns(::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
    kestrin::base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, addr.c_str(), &in.sin_addr);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
        ::listen(listener.get(), 8) != 0) {
      return;
    }
    listening_ = true;
    while (!stop_) {
      pollfd p{listener.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      kestrin::base::UniqueFd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      net::Stream stream(std::move(c));
      auto hello = net::accept_hello(stream);
      if (!hello) continue;
      auto ch = net::accept(std::move(stream), key_, hello->kind, hello->body, nullptr);
      if (!ch) continue;
      round(*ch);
    }
  }

  // One round, as an owner answers it; any other session is closed.
  void round(net::Channel& ch) {
    auto first = kestrin_sync::service::recv(ch);
    const auto* hello = first ? first->get_if<msg::Hello>() : nullptr;
    if (hello == nullptr || hello->share != kShare || hello->offers) return;
    auto theirs = kestrin_sync::service::recv(ch);
    if (!theirs || !theirs->holds<msg::Index>()) return;
    msg::Index mine;
    for (const auto& f : files_) mine.files.push_back(f.entry);
    mine.v = hello->v;  // the member's own version
    if (!kestrin_sync::service::send(ch, Msg(std::move(mine)))) return;
    transfer::SendTally tally;
    while (true) {
      auto m = kestrin_sync::service::recv(ch);
      if (!m) return;
      if (const auto* get = m->get_if<msg::Get>()) {
        {
          std::lock_guard lock(mu_);
          ++gets_[get->p];
        }
        const auto it = std::find_if(files_.begin(), files_.end(),
                                     [&](const Listed& f) { return f.entry.p == get->p; });
        auto fd = it == files_.end() ? kestrin::base::open_fd("/nonexistent", O_RDONLY)
                                     : kestrin::base::open_fd(bodies_[get->p], O_RDONLY);
        if (!fd) {
          if (!kestrin_sync::service::send(ch, Msg(msg::Missing{get->p}))) return;
          continue;
        }
        if (!transfer::send_file(ch, it->entry, fd->get(), get->z, tally)) return;
      } else if (m->holds<msg::GetWords>()) {
        if (!kestrin_sync::service::send(ch, Msg(msg::Words{}))) return;
      } else if (m->holds<msg::Turn>()) {
        if (!kestrin_sync::service::send(ch, Msg(msg::Done{}))) return;
        (void)kestrin_sync::service::recv(ch);  // until the member closes
        return;
      } else {
        return;
      }
    }
  }

  kestrin::testing::TempDir dir_{"scripted-owner"};
  std::vector<Listed> files_;
  std::map<std::string, fs::path> bodies_;
  net::PrivateKey key_;
  std::mutex mu_;
  std::map<std::string, int> gets_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// 2,000 files, one of them the large file; most on the owner's side, a few
// on the member's, so that the first sync runs both ways.
constexpr int kFiles = 2000;
constexpr int kMemberFiles = 9;
// The large file: 200 MiB, sent in blocks; its transfer is most of the
// first sync's time.
constexpr std::size_t kLarge = std::size_t{200} << 20;

std::string small_name(int i) {
  return "d" + std::to_string(i % 10) + "/s" + std::to_string(i % 7) + "/f" + std::to_string(i) +
         ".txt";
}

TEST_F(SharedFolder, ConvergesThenCarriesEditsConflictsAndDeletes) {
  std::mt19937_64 rng(45);
  for (int i = 0; i < kFiles - 1; ++i) {
    const fs::path root = i < kMemberFiles ? member_copy : owner_copy;
    std::string text = "file " + std::to_string(i) + "\n";
    text.resize(text.size() + static_cast<std::size_t>((i * 37) % 6000));
    for (std::size_t k = text.find('\n') + 1; k < text.size(); ++k) {
      text[k] = static_cast<char>('a' + rng() % 26);
    }
    put(root / small_name(i), text, 100);
  }
  {
    const fs::path big = owner_copy / "media" / "large.bin";
    fs::create_directories(big.parent_path());
    std::ofstream out(big, std::ios::binary);
    std::vector<std::uint64_t> chunk(1 << 17);
    for (std::size_t done = 0; done < kLarge; done += chunk.size() * 8) {
      for (auto& w : chunk) w = rng();
      out.write(reinterpret_cast<const char*>(chunk.data()),
                static_cast<std::streamsize>(chunk.size() * 8));
    }
    out.close();
    fs::last_write_time(big, fs::file_time_type::clock::now() - 100s);
  }
  start_both();
  if (HasFatalFailure()) return;

  // The first sync: the member's round starts with its service. Only the
  // status is asked meanwhile; a sync request would wait for the round.
  ASSERT_TRUE(until([&] { return last_round().first != 0 && same(); }, 150s, false))
      << why() << "\n"
      << differences();
  EXPECT_EQ(last_round().second, "");
  // The owner lists the share as its own, with the member's round in it.
  {
    const json::Value mine = share_of(devices->a());
    ASSERT_NE(mine.find("owner"), nullptr);
    EXPECT_TRUE(*mine.find("owner")->as_bool());
    const json::Array& peers = *mine.find("peers")->as_array();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_FALSE(peers[0].find("last_sync")->is_null());
    EXPECT_TRUE(peers[0].find("error")->is_null());
  }
  const Listing all = listing(owner_copy);
  std::size_t files = 0;
  for (const auto& [p, what] : all) {
    if (what.first != 'f') continue;
    ++files;
    ASSERT_TRUE(same_bytes(owner_copy / p, member_copy / p)) << p;
  }
  EXPECT_EQ(files, static_cast<std::size_t>(kFiles));
  EXPECT_EQ(all.at("media/large.bin"), (std::pair<char, std::uintmax_t>{'f', kLarge}));

  // An edit on either side arrives, made just now as a user would.
  put(owner_copy / small_name(20), "edited on the owner");
  ASSERT_TRUE(
      until([&] { return read(member_copy / small_name(20)) == "edited on the owner"; }, 30s))
      << why();
  put(member_copy / small_name(21), "edited on the member, a little longer");
  ASSERT_TRUE(until(
      [&] { return read(owner_copy / small_name(21)) == "edited on the member, a little longer"; },
      30s))
      << why();

  // Both sides edit one file before either hears of the other's edit (both
  // dated in the past, so that the next rescan on each side takes them at
  // once): one conflict copy, the same on both sides, holding the version
  // not kept.
  const std::string both = small_name(22);
  put(owner_copy / both, "the owner's version", 40);
  put(member_copy / both, "the member's version", 40);
  ASSERT_TRUE(until([&] { return same() && conflict_copies(owner_copy).size() == 1; }, 30s))
      << why() << "\n"
      << differences();
  const auto copies = conflict_copies(member_copy);
  ASSERT_EQ(copies, conflict_copies(owner_copy));
  const std::string kept = read(owner_copy / both);
  const std::string aside = read(owner_copy / copies[0]);
  EXPECT_TRUE((kept == "the owner's version" && aside == "the member's version") ||
              (kept == "the member's version" && aside == "the owner's version"))
      << kept << " / " << aside;
  EXPECT_EQ(read(member_copy / both), kept);
  EXPECT_EQ(read(member_copy / copies[0]), aside);

  // A delete on either side: the other side's file goes to its recycle
  // folder, whole.
  struct Delete {
    const char* who;
    fs::path from;
    fs::path there;
    const Device& keeper;
    std::string rel;
  };
  const Delete deletes[] = {
      {"member", member_copy, owner_copy, devices->a(), small_name(23)},
      {"owner", owner_copy, member_copy, devices->b(), small_name(24)},
  };
  for (const Delete& d : deletes) {
    const std::string before = read(d.there / d.rel);
    ASSERT_NE(before, "<none>") << d.who;
    fs::remove(d.from / d.rel);
    ASSERT_TRUE(until([&] { return !fs::exists(d.there / d.rel); }, 30s)) << d.who << ": " << why();
    const auto bin = recycled(d.keeper, d.rel);
    ASSERT_EQ(bin.size(), 1u) << d.who;
    EXPECT_EQ(read(bin[0]), before) << d.who;
  }
  EXPECT_TRUE(until([&] { return same(); }, 10s)) << why();
  EXPECT_EQ(last_round().second, "");
}

TEST_F(SharedFolder, LinksNeverCarryWritesOutsideEitherCopy) {
  const fs::path outside_a = devices->a().dir / "outside";
  const fs::path outside_b = devices->b().dir / "outside";
  fs::create_directories(outside_a);
  put(outside_b / "secret.txt", "not shared", 100);
  put(owner_copy / "docs" / "report.txt", "the owner's report", 100);
  put(member_copy / "inbox" / "planted.txt", "the member's file", 100);
  put(member_copy / "ok.txt", "an ordinary file", 100);
  // A link in the owner's copy where the member has a folder: nothing the
  // member sends for that folder lands through it.
  fs::create_directory_symlink(outside_a, owner_copy / "inbox");
  start_both();
  if (HasFatalFailure()) return;

  ASSERT_TRUE(until([&] { return read(owner_copy / "ok.txt") == "an ordinary file"; }, 60s, false))
      << why();
  ASSERT_TRUE(until([&] { return fs::exists(member_copy / "docs" / "report.txt"); }, 30s)) << why();

  // The member puts a link to a folder of its own in place of the shared
  // folder "docs"; then the owner adds a file there.
  fs::remove_all(member_copy / "docs");
  fs::create_directory_symlink(outside_b, member_copy / "docs");
  ASSERT_TRUE(until([&] { return !fs::exists(owner_copy / "docs" / "report.txt"); }, 30s)) << why();
  put(owner_copy / "docs" / "new.txt", "added by the owner");
  // Rounds keep going around the links: a later edit still arrives.
  put(member_copy / "ok.txt", "edited after the links");
  ASSERT_TRUE(until([&] { return read(owner_copy / "ok.txt") == "edited after the links"; }, 30s))
      << why();
  // And one more round after the owner's new file was seen.
  const std::uint64_t seen = last_round().first;
  ASSERT_TRUE(until([&] { return last_round().first > seen; }, 30s)) << why();

  // Nothing was written outside either copy, nothing outside was shared,
  // and both links still stand.
  EXPECT_TRUE(fs::is_empty(outside_a));
  EXPECT_EQ(listing(outside_b), (Listing{{"secret.txt", {'f', 10}}}));
  EXPECT_EQ(read(outside_b / "secret.txt"), "not shared");
  EXPECT_TRUE(fs::is_symlink(owner_copy / "inbox"));
  EXPECT_TRUE(fs::is_symlink(member_copy / "docs"));
  EXPECT_FALSE(fs::exists(owner_copy / "docs" / "secret.txt"));
  EXPECT_EQ(read(owner_copy / "docs" / "new.txt"), "added by the owner");
  EXPECT_FALSE(fs::exists(owner_copy / "inbox" / "planted.txt"));
}

// The owner, scripted here in place of side a's watch, lists files that b
// cannot land (a name longer than b's disk allows, as another system's disk
// may hold; bytes that do not match their listed hash) between files it
// can: those land, b's index keeps them, the round's error names the others
// and why, and later rounds ask again for the file that came damaged.
TEST_F(SharedFolder, FilesThatCannotLandAreNamedAndTheOthersLand) {
  // 100 CJK characters: 300 bytes, and ".txt".
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "\xe6\x96\x87";
  long_name = "docs/" + long_name + ".txt";
  auto listed = [](std::string p, std::string bytes) {
    folder::Entry e{std::move(p), hash_of(bytes), bytes.size(), 1'600'000'000'000'000'000};
    return Listed{std::move(e), std::move(bytes)};
  };
  Listed changed = listed("notes/new/changed.txt", "the listed bytes");
  changed.bytes = "THE LISTED BYTES";  // the same size, other bytes
  ScriptedOwner owner(devices->a(), {listed("a.txt", "listed first"), listed(long_name, "far away"),
                                     changed, listed("z/last.txt", "listed last")});
  ASSERT_TRUE(until([&] { return owner.listening(); }, 10s, false));
  ASSERT_TRUE(devices->start(devices->b()));

  const std::string expected =
      "could not receive \"" + long_name +
      "\" (its name is too long for this disk (304 bytes in one part, at most "
      "255)), \"notes/new/changed.txt\" (received file does not match its hash)";
  ASSERT_TRUE(until([&] { return last_round().second == expected; }, 60s, false)) << why();
  EXPECT_EQ(read(member_copy / "a.txt"), "listed first");
  EXPECT_EQ(read(member_copy / "z" / "last.txt"), "listed last");
  EXPECT_FALSE(fs::exists(member_copy / "docs"));
  EXPECT_FALSE(fs::exists(member_copy / "notes"));
  // Its index holds what landed, and nothing of the others.
  const auto index = folder::load_index(devices->b().sync_dir() / "shares" / kShare);
  EXPECT_EQ(index.files.count("a.txt"), 1u);
  EXPECT_EQ(index.files.count("z/last.txt"), 1u);
  EXPECT_EQ(index.files.count("notes/new/changed.txt"), 0u);
  EXPECT_EQ(index.files.count(long_name), 0u);

  // The next rounds ask for the changed file again; never for the name the
  // disk cannot hold.
  const int asked = owner.gets("notes/new/changed.txt");
  EXPECT_GE(asked, 1);
  ASSERT_TRUE(until([&] { return owner.gets("notes/new/changed.txt") >= asked + 2; }, 60s))
      << why();
  EXPECT_EQ(owner.gets(long_name), 0);
  EXPECT_EQ(last_round().second, expected);
}

// The member's watch is killed (SIGKILL) while a large file is landing, the
// link slowed so that the kill comes in the middle: its landing file stays
// behind. Once the watch runs again, the file lands whole from what the
// landing file held and the rest, and no landing file is left, while names
// that only look like one (a link, a folder, other spellings) stay as they
// are, and so does what a link points to.
TEST_F(SharedFolder, ALandingCutShortByAKillIsTakenUpOnTheRestart) {
  constexpr std::size_t kSize = std::size_t{120} << 20;
  const fs::path big = owner_copy / "media" / "cut.bin";
  {
    fs::create_directories(big.parent_path());
    std::ofstream out(big, std::ios::binary);
    std::mt19937_64 rng(77);
    std::vector<std::uint64_t> chunk(1 << 17);
    for (std::size_t done = 0; done < kSize; done += chunk.size() * 8) {
      for (auto& w : chunk) w = rng();
      out.write(reinterpret_cast<const char*>(chunk.data()),
                static_cast<std::streamsize>(chunk.size() * 8));
    }
    out.close();
    fs::last_write_time(big, fs::file_time_type::clock::now() - 100s);
  }
  // The owner sends at 80 Mbit/s at most: some 12 s for the file.
  auto shape = [&](const std::string& how) {
    const std::string each =
        "for i in /sys/class/net/*; do n=${i##*/}; [ \"$n\" = lo ] || " + how + " || exit 1; done";
    return devices->in(devices->a(), {"/bin/sh", "-c", each}).code == 0;
  };
  ASSERT_TRUE(shape("tc qdisc replace dev \"$n\" root tbf rate 80mbit burst 256kb latency 500ms"));
  start_both();
  if (HasFatalFailure()) return;

  // Killed once a good part of the file is in its landing file.
  const fs::path folder = member_copy / "media";
  std::uintmax_t cut = 0;
  ASSERT_TRUE(until(
      [&] {
        for (const auto& rel : landing_files(member_copy)) {
          std::error_code ec;
          const auto size = fs::file_size(member_copy / rel, ec);
          if (!ec && size >= (kSize / 5) && size < kSize) {
            cut = size;
            return true;
          }
        }
        return false;
      },
      150s, false))
      << why();
  ASSERT_EQ(::kill(devices->b().pid(), SIGKILL), 0);
  ASSERT_TRUE(devices->stop(devices->b()));
  const auto left = landing_files(member_copy);
  ASSERT_EQ(left.size(), 1u) << "landed at " << cut << " bytes";
  ASSERT_FALSE(fs::exists(folder / "cut.bin"));
  ASSERT_TRUE(shape("tc qdisc del dev \"$n\" root"));

  // Beside it, names a sweep could mistake for a landing file's.
  const fs::path outside = devices->b().dir / "outside.txt";
  put(outside, "not shared");
  const fs::path link = folder / ".kssync-00112233aabb.part";
  fs::create_symlink(outside, link);
  const fs::path kept_folder = folder / ".kssync-fedcba987654.part";
  put(kept_folder / "inside.txt", "in a folder with a landing file's name");
  const std::vector<fs::path> lookalikes = {
      folder / ".kssync-notes.part", folder / ".kssync-0123456789AB.part",
      folder / ".kssync-0123456789ab", folder / ".kssync-0123456789abc.part",
      member_copy / ".kssync-0123456789ab.partial"};
  for (const auto& p : lookalikes) put(p, "kept: " + p.filename().string());

  ASSERT_TRUE(devices->start(devices->b()));
  ASSERT_TRUE(
      until([&] { return fs::exists(folder / "cut.bin") && landing_files(member_copy).empty(); },
            150s, false))
      << why() << "\nlanding files: " << landing_files(member_copy).size();
  EXPECT_TRUE(same_bytes(big, folder / "cut.bin"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), outside);
  EXPECT_EQ(read(outside), "not shared");
  EXPECT_EQ(read(kept_folder / "inside.txt"), "in a folder with a landing file's name");
  for (const auto& p : lookalikes) EXPECT_EQ(read(p), "kept: " + p.filename().string());
  // What the landing file held was not asked for again.
  const json::Value share = share_of(devices->b());
  const json::Value* peers = share.find("peers");
  ASSERT_TRUE(peers != nullptr && peers->as_array() != nullptr && !peers->as_array()->empty());
  const json::Value* reused = peers->as_array()->front().find("transfer")->find("blocks_reused");
  ASSERT_TRUE(reused != nullptr && reused->as_u64() != nullptr);
  EXPECT_GT(*reused->as_u64(), 0u) << "landed at " << cut << " bytes";
  EXPECT_EQ(last_round().second, "");
}

}  // namespace
}  // namespace kestrin_cli::testing
