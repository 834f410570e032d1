// The SFTP store's requests in flight, against a real OpenSSH sshd: pieces
// of a write land at their offsets, a write the server refuses leaves the
// object as it was, a connection killed mid-write is replaced, uploads go side
// by side on up to four connections, and a listing walks only what its
// prefix can name. The read plan's bookkeeping is checked on its own with
// replies no sshd gives (short, out of order, past the end).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "remote/store/runtime.h"
#include "remote/store/tests/await.h"
#include "remote/targets/sftp/client.h"
#include "remote/targets/sftp/sftp.h"
#include "remote/targets/sftp/tests/sftp_server.h"

namespace kestrin_remote::sftp {
namespace {

namespace fs = std::filesystem;
using client::Channel;
using client::ReadPlan;
using store::Bytes;
using store::testing::await;
using store::testing::bytes_of;
using K = store::StoreError::Kind;

// Bytes that differ at every offset and between lengths, so that a piece
// written at another offset, or twice, shows.
Bytes pattern(std::size_t n, std::uint64_t seed) {
  Bytes out(n);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + n;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<std::uint8_t>(x);
  }
  return out;
}

Bytes file_bytes(const fs::path& p) {
  const std::string text = read_file(p);
  return Bytes(text.begin(), text.end());
}

const Sshd& shared_server() {
  static Sshd sshd;
  return sshd;
}

TEST(SftpPipeline, EveryPieceLandsAtItsOffsetWhateverTheLength) {
  const auto& sshd = shared_server();
  auto store = sshd.store(sshd.profile("/data/sizes"));
  constexpr std::size_t chunk = Channel::kWriteChunk;
  constexpr std::size_t window = Channel::kWriteChunk * Channel::kWriteDepth;
  const std::vector<std::size_t> sizes{0,         1,          chunk - 1,  chunk,
                                       chunk + 1, window - 1, window + 1, 3 * window + 12345};
  for (std::size_t n : sizes) {
    const Bytes bytes = pattern(n, 1);
    const std::string key = "s" + std::to_string(n);
    const auto put = await(store->put(key, bytes));
    ASSERT_TRUE(put.has_value()) << n << " " << put.error().word();
    EXPECT_TRUE(file_bytes(sshd.data() / "sizes" / key) == bytes) << n;
    const auto got = await(store->get(key));
    ASSERT_TRUE(got.has_value() && got->has_value()) << n;
    EXPECT_TRUE(**got == bytes) << n;
  }
  // A shorter object over a longer one leaves nothing of the longer.
  const Bytes shorter = pattern(chunk + 3, 2);
  ASSERT_TRUE(await(store->put("s" + std::to_string(window + 1), shorter)).has_value());
  EXPECT_TRUE(file_bytes(sshd.data() / "sizes" / ("s" + std::to_string(window + 1))) == shorter);
}

TEST(SftpPipeline, AWriteTheServerRefusesFailsThePutAndTheSessionGoesOn) {
  // Writes past 1 MiB fail on this server, as on a full disk: an object of
  // 4 MiB has refused writes among many still outstanding.
  Sshd sshd(Sshd::Options{.file_size_limit = 1 << 20});
  auto store = sshd.store(sshd.profile("/data/full"));
  ASSERT_TRUE(await(store->put("obj", bytes_of("old"))).has_value());
  const int signed_in = sshd.sign_ins();
  const auto refused = await(store->put("obj", pattern(4 << 20, 3)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().word(), "server_error");
  const fs::path root = sshd.data() / "full";
  EXPECT_EQ(read_file(root / "obj"), "old");
  EXPECT_FALSE(fs::exists(root / "obj.part"));
  // Every reply of the refused upload was read: the same connection answers
  // the next requests in order.
  ASSERT_TRUE(await(store->put("next", bytes_of("n"))).has_value());
  const auto got = await(store->get("obj"));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE(**got == bytes_of("old"));
  const auto listed = await(store->list(""));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, (std::vector<std::string>{"next", "obj"}));
  EXPECT_EQ(sshd.sign_ins(), signed_in) << sshd.log();
}

TEST(SftpPipeline, AConnectionKilledMidWriteIsReplacedAndTheObjectStoredWhole) {
  const auto& sshd = shared_server();
  auto store = sshd.store(sshd.profile("/data/kill"));
  ASSERT_TRUE(await(store->put("warm", bytes_of("w"))).has_value());
  const Bytes big = pattern(64 << 20, 4);
  const fs::path part = sshd.data() / "kill" / "big.part";
  std::atomic<std::uintmax_t> seen{0};
  std::atomic<int> dropped{0};
  // Kills the sessions as soon as the upload has landed some bytes.
  std::thread killer([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      const auto size = fs::file_size(part, ec);
      if (!ec && size > 0) {
        seen = size;
        dropped = sshd.drop_sessions();
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // The connection an earlier operation made is lost: the put is tried
  // once more on a new one.
  const auto put = await(store->put("big", big));
  killer.join();
  ASSERT_GT(dropped.load(), 0) << "the upload was never seen in progress";
  EXPECT_LT(seen.load(), big.size());
  ASSERT_TRUE(put.has_value()) << put.error().word();
  const auto got = await(store->get("big"));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE(**got == big);
  const auto listed = await(store->list(""));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, (std::vector<std::string>{"big", "warm"}));
}

TEST(SftpPool, UploadsGoSideBySideOnAtMostFourConnections) {
  const auto& sshd = shared_server();
  auto store = sshd.store(sshd.profile("/data/side"));
  const int before = sshd.sign_ins();
  constexpr int kUploads = 6;
  std::vector<Bytes> bytes;
  for (int i = 0; i < kUploads; ++i) bytes.push_back(pattern(2 << 20, 10 + i));
  std::vector<store::Result<void>> results(kUploads, std::unexpected(K::other));
  std::vector<std::function<asio::awaitable<void>()>> uploads;
  for (int i = 0; i < kUploads; ++i) {
    uploads.push_back([&, i]() -> asio::awaitable<void> {
      results[i] = co_await store->put("u" + std::to_string(i), bytes[i]);
    });
  }
  store::run_blocking(std::move(uploads));
  for (int i = 0; i < kUploads; ++i) {
    ASSERT_TRUE(results[i].has_value()) << i << " " << results[i].error().word();
    EXPECT_TRUE(file_bytes(sshd.data() / "side" / ("u" + std::to_string(i))) == bytes[i]) << i;
  }
  const int opened = sshd.sign_ins() - before;
  EXPECT_GE(opened, 2);
  EXPECT_LE(opened, static_cast<int>(kMaxSessions));
}

TEST(SftpPool, WhenTheServerTakesNoMoreConnectionsTheOpenOneServesThemAll) {
  Sshd sshd;
  auto store = sshd.store(sshd.profile("/data/one"));
  ASSERT_TRUE(await(store->put("a", bytes_of("a"))).has_value());
  sshd.stop_listening();
  std::vector<store::Result<void>> results(3, std::unexpected(K::other));
  std::vector<std::function<asio::awaitable<void>()>> uploads;
  for (int i = 0; i < 3; ++i) {
    uploads.push_back([&, i]() -> asio::awaitable<void> {
      results[i] = co_await store->put("b" + std::to_string(i), pattern(1 << 20, 20 + i));
    });
  }
  store::run_blocking(std::move(uploads));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(results[i].has_value()) << i << " " << results[i].error().word();
    EXPECT_TRUE(file_bytes(sshd.data() / "one" / ("b" + std::to_string(i))) ==
                pattern(1 << 20, 20 + i));
  }
  EXPECT_EQ(sshd.sign_ins(), 1);
}

TEST(SftpPool, AConnectionThatStopsAnsweringHoldsUpOnlyItsOwnOperation) {
  Sshd sshd;
  auto profile = sshd.profile("/data/slow");
  profile.fields["timeout"] = "5";
  auto store = sshd.store(profile);
  ASSERT_TRUE(await(store->put("a", bytes_of("a"))).has_value());
  ASSERT_GT(sshd.pause_sessions(true), 0);
  // The first upload waits on the stopped session until its time is up;
  // the second gets a connection of its own.
  store::Result<void> stuck = std::unexpected(K::other);
  store::Result<void> beside = std::unexpected(K::other);
  std::vector<std::function<asio::awaitable<void>()>> uploads;
  uploads.push_back(
      [&]() -> asio::awaitable<void> { stuck = co_await store->put("b", bytes_of("b")); });
  uploads.push_back(
      [&]() -> asio::awaitable<void> { beside = co_await store->put("c", bytes_of("c")); });
  store::run_blocking(std::move(uploads));
  sshd.pause_sessions(false);
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error(), K::timeout);
  EXPECT_TRUE(beside.has_value()) << beside.error().word();
  // The connection that timed out is let go; the store goes on.
  ASSERT_TRUE(await(store->put("d", bytes_of("d"))).has_value());
  const auto listed = await(store->list(""));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, (std::vector<std::string>{"a", "c", "d"}));
}

TEST(SftpList, APrefixListsWhatBeginsWithItAndOnlyThat) {
  const auto& sshd = shared_server();
  auto store = sshd.store(sshd.profile("/data/prefix"));
  const std::vector<std::string> keys{"v/b",     "v/ab", "v/a/deep/x", "v/a/y",
                                      "v/a.txt", "va",   "w/v/a",      "f"};
  for (const auto& key : keys) ASSERT_TRUE(await(store->put(key, bytes_of(key))).has_value());
  // A link to a folder is not walked, not even when a prefix names it.
  fs::create_directory_symlink("v", sshd.data() / "prefix" / "l");
  for (const std::string prefix :
       {"", "v", "v/", "v/a", "v/a/", "v/a/d", "v/a/deep/x", "v/a/deep/x/", "v/ab", "w/", "w/v/a/",
        "nothing/", "v/zz", "f", "f/", "l/", "v//"}) {
    std::vector<std::string> want;
    for (const auto& key : keys) {
      if (key.starts_with(prefix)) want.push_back(key);
    }
    std::sort(want.begin(), want.end());
    const auto got = await(store->list(prefix));
    ASSERT_TRUE(got.has_value()) << prefix << " " << got.error().word();
    EXPECT_EQ(*got, want) << prefix;
  }
}

// ---- the read plan -------------------------------------------------------------------------

// A server for the plan: answers each piece from `file`, a piece that
// starts at one of `short_at` with half its bytes, and the pieces asked
// together in the order asked or the reverse.
struct Script {
  std::uint64_t size;
  std::uint64_t expected;
  std::uint64_t max;
  std::vector<std::uint64_t> short_at;
  bool reversed = false;
};

store::Result<Bytes> run_plan(const Script& s, const Bytes& file, std::uint32_t chunk) {
  ReadPlan plan(s.expected, s.max, chunk);
  for (int round = 0; round < 10000; ++round) {
    std::vector<ReadPlan::Piece> asked;
    while (asked.size() < 4) {
      const auto p = plan.next();
      if (!p) break;
      asked.push_back(*p);
    }
    if (asked.empty()) return plan.finish();
    if (s.reversed) std::reverse(asked.begin(), asked.end());
    for (const auto& p : asked) {
      if (p.offset >= s.size) {
        plan.end(p);
        continue;
      }
      std::uint64_t n = std::min<std::uint64_t>(p.length, s.size - p.offset);
      if (std::find(s.short_at.begin(), s.short_at.end(), p.offset) != s.short_at.end()) {
        n = std::max<std::uint64_t>(n / 2, 1);
      }
      plan.data(p, std::span(file.data() + p.offset, static_cast<std::size_t>(n)));
    }
  }
  ADD_FAILURE() << "the plan never ended";
  return std::unexpected(K::other);
}

TEST(SftpReadPlan, TheFileComesOutWholeWhateverTheRepliesLookLike) {
  constexpr std::uint32_t chunk = 100;
  const std::vector<std::pair<const char*, Script>> cases{
      {"as expected", {1000, 1000, 5000, {}}},
      {"empty", {0, 0, 5000, {}}},
      {"not a whole piece", {950, 950, 5000, {}}},
      {"short pieces", {1000, 1000, 5000, {0, 300, 900}}},
      {"replies out of order", {1000, 1000, 5000, {200}, true}},
      {"longer than its attributes said", {2345, 1000, 5000, {1000}}},
      {"shorter than its attributes said", {420, 1000, 5000, {}}},
      {"no size given", {777, 0, 5000, {}, true}},
      {"exactly the most", {5000, 5000, 5000, {}}},
      {"exactly the most, not expected", {5000, 10, 5000, {40}}},
  };
  for (const auto& [name, script] : cases) {
    const Bytes file = pattern(static_cast<std::size_t>(script.size), 5);
    const auto got = run_plan(script, file, chunk);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_TRUE(*got == file) << name;
  }
}

TEST(SftpReadPlan, MoreThanTheMostIsTooLarge) {
  const std::vector<Script> cases{
      {5001, 5001, 5000, {}},
      {5001, 100, 5000, {}},
      {9000, 5000, 5000, {4950}},
      {1, 0, 0, {}},
  };
  for (const Script& s : cases) {
    const auto got = run_plan(s, pattern(static_cast<std::size_t>(s.size), 6), 100);
    ASSERT_FALSE(got.has_value()) << s.size << " " << s.expected;
    EXPECT_EQ(got.error(), K::too_large) << s.size << " " << s.expected;
  }
}

TEST(SftpReadPlan, BytesPastTheEndTheServerNamedAreNotPartOfTheFile) {
  ReadPlan plan(300, 5000, 100);
  const Bytes file = pattern(300, 7);
  std::vector<ReadPlan::Piece> asked;
  while (auto p = plan.next()) asked.push_back(*p);
  ASSERT_EQ(asked.size(), 4u);  // three pieces and the one that finds the end
  // The file shrank to 150 bytes while it was read: the second piece is
  // cut there, the third still came back.
  plan.data(asked[0], std::span(file.data(), 100));
  plan.data(asked[1], std::span(file.data() + 100, 50));
  plan.data(asked[2], std::span(file.data() + 200, 100));
  plan.end(asked[3]);
  auto again = plan.next();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->offset, 150u);
  EXPECT_EQ(again->length, 50u);
  plan.end(*again);
  EXPECT_FALSE(plan.next().has_value());
  const auto got = plan.finish();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == Bytes(file.begin(), file.begin() + 150));
}

}  // namespace
}  // namespace kestrin_remote::sftp
