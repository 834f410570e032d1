/*
 * Lets a test run the real service while its clock and its share operations are under the test's
 * control. A test saves a Store made with peer and share, passes a TestEnv and a SpyOps to
 * start_with, moves the clock, and reads back which waits and calls were asked for. The service's
 * threads fill those lists under each object's mu, so a test reading them while threads run takes
 * the same lock. The spy's end, held and fail_rounds are plain fields and belong before the start.
 */
#pragma once
// What the service tests share: a clock the test sets, operations that note
// what was asked of them, and small builders of options, peers and shares.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "sync/service/service.h"
#include "sync/service/store.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::service::service_fixture {

using kestrin::testing::TempDir;
namespace fs = std::filesystem;
namespace net = kestrin_sync::net;
using kestrin::json::to_string;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Only the nine permission bits are kept, so a result compares directly with a value such as 0600.
// A missing file fails the test and yields 0.
inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A clock the test sets; waits on the kick are bounded to a few
// milliseconds so that the round threads turn quickly, and the limits they
// asked for are kept.
class TestEnv : public Env {
 public:
  // Atomic, because tests move the clocks while service threads read them.
  std::atomic<std::uint64_t> wall{1'700'000'000};
  std::atomic<std::int64_t> mono{1'000'000'000'000};
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;

  std::uint64_t wall_secs() override { return wall; }
  std::int64_t mono_ns() override { return mono; }
  void wait_kick(Kick& kick, std::uint64_t seen, std::chrono::milliseconds limit) override {
    {
      std::lock_guard lock(mu);
      waits.push_back(limit);
    }
    // The real wait still ends early on a kick; only the limit is shortened.
    kick.wait(seen, std::chrono::milliseconds(5));
  }
};

// Operations that note what was asked of them.
class SpyOps : public Operations {
 public:
  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<std::string> end;
  std::optional<std::string> held;
  std::atomic<int> rounds{0};
  std::atomic<int> in_round{0};
  // The highest number of rounds that ever overlapped; 1 means they ran strictly one after
  // another.
  std::atomic<int> max_in_round{0};
  bool fail_rounds = false;

  void called(const std::string& what) {
    std::lock_guard lock(mu);
    calls.push_back(what);
  }
  Served serve_leave(SyncService&, net::Channel&, const msg::Hello&) override {
    return called("leave"), Served{};
  }
  Served serve_keep(SyncService&, net::Channel&, const msg::Hello&) override {
    return called("keep"), Served{};
  }
  Served serve_create(SyncService&, net::Channel&, const msg::Hello&) override {
    return called("create"), Served{};
  }
  Served serve_offers(SyncService&, net::Channel&, const msg::Hello&) override {
    return called("offers"), Served{};
  }
  Served serve_trusted_join(SyncService&, net::Channel&, const msg::Hello&) override {
    return called("join"), Served{};
  }
  Served serve_bench(SyncService&, net::Channel&, const msg::Hello&) override {
    return called("bench"), Served{};
  }
  Served serve_fetch_session(SyncService&, net::Channel&, const msg::Hello&) override {
    return called("fetch"), Served{};
  }
  Served owner_round(SyncService&, net::Channel&, const msg::Hello&) override {
    return called("round"), Served{};
  }
  std::optional<std::string> end_reason(SyncService&, const std::string&,
                                        const net::PublicKey&) override {
    return end;
  }
  std::optional<std::string> held_reason(SyncService&, const std::string&) override { return held; }
  std::expected<RoundCounts, IoError> member_round(SyncService&, const Share&,
                                                   const Peer&) override {
    const int now_in = ++in_round;
    int seen = max_in_round;
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
    // this value is stored or another thread has stored one at least as high.
    while (now_in > seen && !max_in_round.compare_exchange_weak(seen, now_in)) {
    }
    // The pause keeps a round open long enough for a second one to overlap and be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Counted before the failure is returned, so failed rounds count too.
    ++rounds;
    --in_round;
    if (fail_rounds) return std::unexpected(IoError::custom(kestrin::base::IoKind::Other, "boom"));
    // Two received and one sent.
    return RoundCounts{2, 1};
  }
};

inline Options test_options() {
  Options o;
  o.port = 0;
  o.local_only = true;
  return o;
}

inline Peer peer(const std::string& id, bool trusted) {
  Peer p;
  p.id = id;
  // As many hex digits as a 32-byte key has, but not the key that the id belongs to.
  p.public_key = std::string(64, '0');
  p.name = "dev-" + id;
  p.trusted = trusted;
  return p;
}

inline Share share(const std::string& id, bool owner, std::vector<std::string> peers) {
  Share s;
  s.id = id;
  s.name = "name-" + id;
  // Only a text; no such folder is created.
  s.folder = "/f/" + id;
  s.owner = owner;
  s.peers = std::move(peers);
  return s;
}

template <class Pred>
bool eventually(Pred pred) {
  // Up to 400 tries 5 ms apart, about two seconds, then one last look.
  for (int i = 0; i < 400; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace kestrin_sync::service::service_fixture
