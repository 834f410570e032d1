// A real vault host holds a copy of a folder whose owner is a peer scripted
// here: it answers share rounds on side a's address with side a's key, in
// side a's network namespace, while side b runs `kestrin-cli watch`. The
// owner lists files that side b cannot land (a name longer than its disk
// allows, as another system's disk may hold; bytes that do not match their
// listed hash) between files it can. The test looks only at b's copy on
// disk, its state files and what its control socket says.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/blake3.h"
#include "base/file.h"
#include "cli/tests/two_devices.h"
#include "sync/folder/folder.h"
#include "sync/msg/msg.h"
#include "sync/msg/wire.h"
#include "sync/net/net.h"
#include "sync/service/service.h"
#include "sync/transfer/whole.h"

namespace kestrin_cli::testing {
namespace {

namespace json = kestrin::json;
namespace net = kestrin_sync::net;
namespace msg = kestrin_sync::service::msg;
namespace folder = kestrin_sync::folder;
namespace transfer = kestrin_sync::transfer;
using kestrin_sync::service::Msg;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kShare = "1a2b3c4d5e6f7081";

std::string hash_of(std::string_view text) { return kestrin::base::blake3(text).hex(); }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<none>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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
  int rounds() const { return rounds_; }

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
    mine.v = kestrin_sync::service::kVersion;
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
        ++rounds_;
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
  std::atomic<int> rounds_{0};
  std::atomic<bool> listening_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class LandingOnAHost : public TwoDeviceTest {
 protected:
  void SetUp() override {
    TwoDeviceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Device& a = devices->a();
    Device& b = devices->b();
    member_copy = b.dir / "Shared";
    fs::create_directories(member_copy);
    fs::create_directories(a.dir / "Shared");
    // The first sync request starts each service, which makes its key.
    for (const Device* d : {&a, &b}) {
      const auto status = devices->ask(*d, R"({"op":"sync_status"})");
      ASSERT_TRUE(std::holds_alternative<json::Value>(status)) << std::get<std::string>(status);
    }
    ASSERT_TRUE(devices->stop(a));
    ASSERT_TRUE(devices->stop(b));
    ASSERT_TRUE(devices->trust_each_other());
    ASSERT_TRUE(devices->share(a, a.dir / "Shared", b, member_copy, kShare));
  }

  // The error of b's last round with the owner ("" when there is none).
  std::string round_error() {
    const auto status = devices->ask(devices->b(), R"({"op":"sync_status"})");
    const auto* v = std::get_if<json::Value>(&status);
    const json::Value* shares = v == nullptr ? nullptr : v->find("shares");
    if (shares == nullptr || shares->as_array() == nullptr) return "<no status>";
    for (const json::Value& s : *shares->as_array()) {
      const json::Value* peers = s.find("peers");
      if (peers == nullptr || peers->as_array() == nullptr || peers->as_array()->empty()) continue;
      const json::Value* error = peers->as_array()->front().find("error");
      return error != nullptr && error->as_string() != nullptr ? *error->as_string() : "";
    }
    return "<no share>";
  }

  bool until(const std::function<bool()>& done, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }

  fs::path member_copy;
};

TEST_F(LandingOnAHost, FilesThatCannotLandAreNamedAndTheOthersLand) {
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
  ASSERT_TRUE(until([&] { return owner.listening(); }, 10s));
  ASSERT_TRUE(devices->start(devices->b()));

  const std::string why =
      "could not receive \"" + long_name +
      "\" (its name is too long for this disk (304 bytes in one part, at most "
      "255)), \"notes/new/changed.txt\" (received file does not match its hash)";
  ASSERT_TRUE(until([&] { return round_error() == why; }, 60s))
      << round_error() << "\nwatch b: " << devices->b().out();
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
  const int rounds = owner.rounds();
  EXPECT_GE(asked, 1);
  ASSERT_TRUE(until(
      [&] {
        (void)devices->ask(devices->b(), R"({"op":"sync_now"})");
        return owner.rounds() >= rounds + 2;
      },
      60s));
  EXPECT_GE(owner.gets("notes/new/changed.txt"), asked + 2);
  EXPECT_EQ(owner.gets(long_name), 0);
  EXPECT_EQ(round_error(), why);
}

}  // namespace
}  // namespace kestrin_cli::testing
