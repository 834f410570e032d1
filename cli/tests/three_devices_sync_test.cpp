// Three real hosts on one private network keep one folder the same: a owns
// it, b and c each hold a whole copy. A round of b's is cut short by a kill
// right after a version of c's landed on b; c then deletes the file. Once b
// is back, the deletion stands everywhere and the three copies end the same.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "cli/tests/two_devices.h"
#include "testing/wait.h"

namespace kestrin_cli::testing {
namespace {

namespace json = kestrin::json;
using namespace std::chrono_literals;

constexpr char kShare[] = "7e57c0a1e5ce17ed";

void put(const fs::path& p, std::string_view text, int age_secs) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_secs));
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<none>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file below a folder with its content; landing files left out.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!fs::is_regular_file(it->symlink_status(ec))) continue;
    if (it->path().filename().string().rfind(".kssync-", 0) == 0) continue;
    out[fs::relative(it->path(), root).string()] = read(it->path());
  }
  return out;
}

class ThreeDevicesSync : public TwoDeviceTest {
 protected:
  ThreeDevicesSync() { three_devices = true; }

  void SetUp() override {
    TwoDeviceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Device& a = devices->a();
    Device& b = devices->b();
    Device& c = devices->c();
    for (Device* d : {&a, &b, &c}) fs::create_directories(copy(*d));
    ASSERT_EQ(devices->start_sync({&a, &b, &c}), std::nullopt);
    for (Device* d : {&a, &b, &c}) ASSERT_TRUE(devices->stop(*d));
    ASSERT_TRUE(devices->trust_each_other());
    ASSERT_TRUE(devices->share(a, copy(a), {{&b, copy(b)}, {&c, copy(c)}}, kShare));
  }

  static fs::path copy(const Device& d) { return d.dir / "Shared"; }

  // A member's last round with the owner: its time (0 when none yet) and
  // its error ("" when it went well).
  std::pair<std::uint64_t, std::string> last_round(const Device& member) {
    const auto status = devices->ask(member, R"({"op":"sync_status"})");
    const auto* v = std::get_if<json::Value>(&status);
    const json::Value* shares = v == nullptr ? nullptr : v->find("shares");
    if (shares == nullptr || shares->as_array() == nullptr) return {0, "no status"};
    for (const json::Value& s : *shares->as_array()) {
      const json::Value* peers = s.find("peers");
      if (peers == nullptr || peers->as_array() == nullptr || peers->as_array()->empty()) continue;
      const json::Value& owner = peers->as_array()->front();
      const json::Value* at = owner.find("last_sync");
      const json::Value* error = owner.find("error");
      return {at != nullptr && at->as_u64() != nullptr ? *at->as_u64() : 0,
              error != nullptr && error->as_string() != nullptr ? *error->as_string() : ""};
    }
    return {0, "the share is not listed"};
  }

  // Polls `done` every 200 ms for at most `limit`, each time asking the
  // members that run for a round at once.
  bool until(const std::function<bool()>& done, std::chrono::seconds limit) {
    return kestrin::testing::wait_until(
        [&] {
          for (const Device* m : {&devices->b(), &devices->c()}) {
            if (m->pid() > 0) (void)devices->ask(*m, R"({"op":"sync_now"})");
          }
          return done();
        },
        limit, 200ms);
  }

  // Each member has had `n` good rounds after now.
  ::testing::AssertionResult good_rounds(int n) {
    for (const Device* m : {&devices->b(), &devices->c()}) {
      std::uint64_t seen = last_round(*m).first;
      for (int i = 0; i < n; ++i) {
        if (!until(
                [&] {
                  const auto [at, error] = last_round(*m);
                  return error.empty() && at > seen;
                },
                90s)) {
          return ::testing::AssertionFailure()
                 << "side " << m->side << ": " << last_round(*m).second << "\n"
                 << m->out();
        }
        seen = last_round(*m).first;
      }
    }
    return ::testing::AssertionSuccess();
  }

  std::string copies() {
    std::string out;
    for (const Device* d : {&devices->a(), &devices->b(), &devices->c()}) {
      out += std::string("side ") + d->side + ":";
      for (const auto& [p, text] : tree(copy(*d)))
        out += " " + p + "(" + std::to_string(text.size()) + ")";
      out += "\n";
    }
    return out;
  }
};

// c changes x.txt, and a takes c's version. b, back after a while, lands
// it from a and is killed right after, in the middle of a slow round that
// sends a its large new file. c deletes x.txt, and a carries the deletion
// out. Once b runs again, x.txt is gone from all three copies, which end
// the same: b's copy of c's version was not b's change, and no pair of
// devices is left waiting for the other to act.
TEST_F(ThreeDevicesSync, ADeletionAfterARoundCutShortStandsOnEveryDevice) {
  Device& a = devices->a();
  Device& b = devices->b();
  Device& c = devices->c();
  put(copy(a) / "x.txt", "the first version", 300);
  put(copy(a) / "other.txt", "left alone", 300);
  for (Device* d : {&a, &b, &c}) ASSERT_TRUE(devices->start(*d));
  ASSERT_TRUE(
      until([&] { return tree(copy(a)) == tree(copy(b)) && tree(copy(a)) == tree(copy(c)); }, 90s))
      << copies();
  ASSERT_TRUE(good_rounds(2));

  ASSERT_TRUE(devices->stop(b));
  const std::string change = "c's change";
  put(copy(c) / "x.txt", change, 200);
  ASSERT_TRUE(until([&] { return read(copy(a) / "x.txt") == change; }, 90s)) << copies();
  {
    // 24 MiB that a fetches from b at 8 Mbit/s: some 25 s.
    std::mt19937_64 rng(92);
    std::string big(std::size_t{24} << 20, '\0');
    for (auto& ch : big) ch = static_cast<char>('a' + rng() % 26);
    put(copy(b) / "large.bin", big, 100);
  }
  ASSERT_EQ(devices
                ->in(b, {"/bin/sh", "-c",
                         "tc qdisc replace dev veth0 root tbf rate 8mbit burst 256kb "
                         "latency 500ms"})
                .code,
            0);
  ASSERT_TRUE(devices->start(b));
  ASSERT_TRUE(
      kestrin::testing::wait_until([&] { return read(copy(b) / "x.txt") == change; }, 90s, 50ms))
      << copies();
  ASSERT_EQ(::kill(b.pid(), SIGKILL), 0);
  ASSERT_TRUE(devices->stop(b));
  ASSERT_FALSE(fs::exists(copy(a) / "large.bin")) << "b's round was not cut short";
  ASSERT_EQ(devices->in(b, {"/bin/sh", "-c", "tc qdisc del dev veth0 root"}).code, 0);

  fs::remove(copy(c) / "x.txt");
  ASSERT_TRUE(until([&] { return !fs::exists(copy(a) / "x.txt"); }, 90s)) << copies();
  ASSERT_TRUE(devices->start(b));

  ASSERT_TRUE(
      until([&] { return tree(copy(a)) == tree(copy(b)) && tree(copy(a)) == tree(copy(c)); }, 120s))
      << copies();
  ASSERT_TRUE(good_rounds(3));
  EXPECT_EQ(tree(copy(a)), tree(copy(b))) << copies();
  EXPECT_EQ(tree(copy(a)), tree(copy(c))) << copies();
  EXPECT_FALSE(fs::exists(copy(a) / "x.txt")) << copies();
  EXPECT_EQ(read(copy(c) / "other.txt"), "left alone");
  EXPECT_EQ(tree(copy(c)).count("large.bin"), 1u) << copies();
}

}  // namespace
}  // namespace kestrin_cli::testing
