// Three real hosts on one private network: a owns a folder, b is a full
// member holding every file, c joins on demand. c lists every file without
// fetching any, opens a large file that it fetches from both a and b at
// once, and keeps what it holds within its cache cap as it opens more.

#include <stdlib.h>
#include <sys/mount.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <variant>

#include "cli/tests/two_devices.h"
#include "testing/wait.h"

namespace kestrin_cli::testing {
namespace {

namespace json = kestrin::json;
using namespace std::chrono_literals;

constexpr char kShare[] = "0ddba1155ca1ab1e";
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kBig = 300 * 1000 * 1000;
constexpr std::uint64_t kMedium = 40 * kMiB;
constexpr int kSmall = 1000;
constexpr int kMediums = 4;

// Bytes that do not repeat, so that no block is found twice.
void write_noise(const fs::path& p, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> buf(1 << 17);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  std::uint64_t left = size;
  while (left > 0) {
    for (auto& w : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const std::uint64_t n = std::min<std::uint64_t>(left, buf.size() * 8);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

bool same_bytes(const fs::path& x, const fs::path& y) {
  std::error_code ec;
  if (fs::file_size(x, ec) != fs::file_size(y, ec) || ec) return false;
  std::ifstream a(x, std::ios::binary), b(y, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (a && b) {
    a.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    b.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (a.gcount() != b.gcount()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(a.gcount())) != 0) return false;
  }
  return a.eof() && b.eof();
}

std::string dump(const json::Value& v) {
  std::string out;
  json::write(out, v);
  return out;
}

std::string text(const json::Value* v) {
  return v != nullptr && v->as_string() != nullptr ? *v->as_string() : std::string();
}

std::uint64_t number(const json::Value* v) {
  return v != nullptr && v->as_u64() != nullptr ? *v->as_u64() : 0;
}

class ThreeDevicesOnDemand : public TwoDeviceTest {
 protected:
  ThreeDevicesOnDemand() {
    three_devices = true;
    // c's cap comes from the size of the volume its folder is on, a tmpfs
    // this test mounts: its watch must see that volume as it is, not as the
    // test library preloaded into the tests (which makes every volume look
    // roomy) would show it.
    ::unsetenv("LD_PRELOAD");
  }

  // The tmpfs goes first (c's watch keeps its own view of it until it
  // ends), so that the harness can remove its folder.
  void TearDown() override {
    if (mounted_) ::umount2(mounted_path_.c_str(), MNT_DETACH);
    TwoDeviceTest::TearDown();
  }

  json::Value ask(const Device& d, const std::string& request) {
    auto a = devices->ask(d, request);
    return std::holds_alternative<json::Value>(a) ? std::get<json::Value>(a) : json::Value();
  }

  bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    return kestrin::testing::wait_until(done, limit, 200ms);
  }

  // The bytes a device's status says it sent to the device `id` in the share.
  std::uint64_t sent_to(const Device& d, const std::string& id) {
    const json::Value st = ask(d, R"({"op":"sync_status"})");
    const json::Value* shares = st.find("shares");
    if (shares == nullptr || shares->as_array() == nullptr) return 0;
    for (const json::Value& s : *shares->as_array()) {
      const json::Value* peers = s.find("peers");
      if (text(s.find("id")) != kShare || peers == nullptr || peers->as_array() == nullptr)
        continue;
      for (const json::Value& p : *peers->as_array()) {
        if (text(p.find("id")) == id) return number(p.find("bytes_sent"));
      }
    }
    return 0;
  }

  // Opens a file on c and waits for its path; empty when it never came.
  std::string open_on_c(const std::string& p, std::string& last) {
    std::string path;
    wait_for(
        [&] {
          const json::Value v =
              ask(devices->c(), R"({"op":"sync_open","share":")" + std::string(kShare) +
                                    R"(","p":")" + p + R"("})");
          last = v.is_null() ? "no answer" : text(v.find("state")) + " " + text(v.find("error"));
          if (text(v.find("state")) == "done") path = text(v.find("path"));
          return !path.empty() || !text(v.find("error")).empty();
        },
        60s);
    return path;
  }

  bool mounted_ = false;
  std::string mounted_path_;
};

TEST_F(ThreeDevicesOnDemand, ListOpenFromBothAndStayUnderTheCap) {
  Device& a = devices->a();
  Device& b = devices->b();
  Device& c = devices->c();
  const fs::path owner_copy = a.dir / "Shared";
  const fs::path full_copy = b.dir / "Shared";
  const fs::path on_demand = c.dir / "OnDemand";
  for (const auto& f : {owner_copy / "small", full_copy, on_demand}) fs::create_directories(f);
  for (int i = 0; i < kSmall; ++i) {
    std::ofstream(owner_copy / "small" / ("f" + std::to_string(i) + ".txt")) << "file " << i;
  }
  write_noise(owner_copy / "big.bin", kBig, 1);
  for (int i = 0; i < kMediums; ++i) {
    write_noise(owner_copy / ("m" + std::to_string(i) + ".bin"), kMedium, 10 + i);
  }

  for (const Device* d : {&a, &b, &c}) {
    auto status = devices->ask(*d, R"({"op":"sync_status"})");
    ASSERT_TRUE(std::holds_alternative<json::Value>(status)) << std::get<std::string>(status);
  }
  const std::string c_id = text(ask(c, R"({"op":"sync_status"})").find("device_id"));
  ASSERT_FALSE(c_id.empty());
  for (const Device* d : {&a, &b, &c}) ASSERT_TRUE(devices->stop(*d));
  // c's folder sits on a volume of 2000 MiB, so that its cap (5 % of the
  // volume) is 100 MiB. Mounted before c's watch starts, so that its mount
  // namespace sees it.
  ASSERT_EQ(::mount("kestrin-od", on_demand.c_str(), "tmpfs", 0, "size=2000m,mode=0755"), 0)
      << std::strerror(errno);
  mounted_ = true;
  mounted_path_ = on_demand.string();
  ASSERT_TRUE(devices->trust_each_other());
  ASSERT_TRUE(
      devices->share(a, owner_copy, {{&b, full_copy, false}, {&c, on_demand, true}}, kShare));
  for (const Device* d : {&a, &b, &c}) ASSERT_TRUE(devices->start(*d));

  // b holds everything.
  ASSERT_TRUE(wait_for(
      [&] {
        (void)ask(b, R"({"op":"sync_now"})");
        std::error_code ec;
        if (fs::file_size(full_copy / "big.bin", ec) != kBig || ec) return false;
        for (int i = 0; i < kMediums; ++i) {
          if (fs::file_size(full_copy / ("m" + std::to_string(i) + ".bin"), ec) != kMedium || ec) {
            return false;
          }
        }
        return fs::exists(full_copy / "small" / "f999.txt");
      },
      120s))
      << dump(ask(b, R"({"op":"sync_status"})")) << "\n"
      << b.out();
  ASSERT_TRUE(same_bytes(owner_copy / "big.bin", full_copy / "big.bin"));

  // c lists every file, holding none of them.
  const std::string files = R"({"op":"sync_files","share":")" + std::string(kShare) + R"("})";
  std::size_t listed = 0, cloud = 0;
  ASSERT_TRUE(wait_for(
      [&] {
        (void)ask(c, R"({"op":"sync_now"})");
        json::Value v = ask(c, files);
        const json::Value* list = v.as_array() != nullptr ? &v : v.find("files");
        if (list == nullptr || list->as_array() == nullptr) return false;
        listed = list->as_array()->size();
        cloud = 0;
        for (const json::Value& f : *list->as_array()) {
          const json::Value* on = f.find("cloud");
          if (on != nullptr && on->as_bool() != nullptr && *on->as_bool()) ++cloud;
        }
        return listed == kSmall + kMediums + 1;
      },
      60s))
      << "listed " << listed;
  EXPECT_EQ(cloud, listed);
  for (const auto& e : fs::recursive_directory_iterator(on_demand)) {
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  }

  // The big file, from both holders at once, byte for byte.
  std::string last;
  const std::string big = open_on_c("big.bin", last);
  ASSERT_FALSE(big.empty()) << last;
  EXPECT_TRUE(same_bytes(owner_copy / "big.bin", big));
  const std::uint64_t from_a = sent_to(a, c_id), from_b = sent_to(b, c_id);
  EXPECT_GT(from_a, 0u);
  EXPECT_GT(from_b, 0u);
  EXPECT_GE(from_a + from_b, kBig);

  // More opens bring c back under its cap, the last one opened staying.
  const std::string cache = R"({"op":"sync_cache","share":")" + std::string(kShare) + R"("})";
  for (int i = 0; i < kMediums; ++i) {
    const std::string name = "m" + std::to_string(i) + ".bin";
    const std::string got = open_on_c(name, last);
    ASSERT_FALSE(got.empty()) << name << ": " << last;
    EXPECT_TRUE(same_bytes(owner_copy / name, got)) << name;
  }
  json::Value figures;
  ASSERT_TRUE(wait_for(
      [&] {
        figures = ask(c, cache);
        const std::uint64_t cap = number(figures.find("cap"));
        return cap > 0 && number(figures.find("used")) <= cap;
      },
      30s));
  EXPECT_LE(number(figures.find("cap")), 100 * kMiB);
  EXPECT_GE(number(figures.find("cap")), 90 * kMiB);
  EXPECT_TRUE(fs::exists(on_demand / ("m" + std::to_string(kMediums - 1) + ".bin")));
  EXPECT_FALSE(fs::exists(on_demand / "big.bin"));
}

}  // namespace
}  // namespace kestrin_cli::testing
