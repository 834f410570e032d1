#pragma once
// What the pairing tests share: a clock the test moves, an announcer that
// keeps what it was given, a device with its service, and readers of the
// pairing state and lists in the status.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "sync/discover/discover.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "sync/service/store.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::service::pairing_fixture {

using kestrin::testing::TempDir;
namespace fs = std::filesystem;
namespace net = kestrin_sync::net;
namespace discover = kestrin_sync::discover;
namespace json = kestrin::json;
using std::chrono::milliseconds;

constexpr std::int64_t kSec = 1'000'000'000;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A monotonic clock the test moves; the wall clock is real, so that presence
// tags are those of now.
class MovableEnv : public Env {
 public:
  std::atomic<std::int64_t> ahead{0};
  std::int64_t mono_ns() override { return Env::mono_ns() + ahead.load(); }
};

// Notes every announcement and withdrawal.
class FakeAnnouncer : public discover::Announcer {
 public:
  std::expected<std::string, IoError> announce(const discover::Announcement& a) override {
    std::lock_guard lock(mu);
    announced.push_back(a);
    return "record-" + std::to_string(announced.size());
  }
  void withdraw(const std::string& name) override {
    std::lock_guard lock(mu);
    withdrawn.push_back(name);
  }
  // The window label of the last pairing record announced; empty if none.
  std::string pair_label() {
    std::lock_guard lock(mu);
    for (auto it = announced.rbegin(); it != announced.rend(); ++it) {
      for (const auto& [k, v] : it->txt) {
        if (k == "n") return v;
      }
    }
    return {};
  }
  std::size_t pair_records() {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& a : announced) {
      for (const auto& [k, v] : a.txt) n += k == "mode" && v == "pair";
    }
    return n;
  }
  std::mutex mu;
  std::vector<discover::Announcement> announced;
  std::vector<std::string> withdrawn;
};

struct Device {
  std::shared_ptr<SyncService> svc;
  std::shared_ptr<FakeAnnouncer> announcer = std::make_shared<FakeAnnouncer>();
  std::shared_ptr<MovableEnv> env = std::make_shared<MovableEnv>();
  std::mutex mu;
  std::vector<Event> events;

  std::vector<Event> told() {
    std::lock_guard lock(mu);
    return events;
  }
};

inline std::unique_ptr<Device> make_device(const fs::path& dir, const std::string& name,
                                           bool server = false) {
  auto d = std::make_unique<Device>();
  Options o;
  o.port = 0;
  o.local_only = true;
  if (server) o.folders_root = (dir / "kept").string();
  auto announcer = d->announcer;
  DiscoveryStarter starter = [announcer](discover::Mdns::Callback) {
    return std::expected<std::shared_ptr<discover::Announcer>, IoError>(announcer);
  };
  auto s = SyncService::start_with(dir, name, o, SyncService::Deps(d->env, nullptr, starter));
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  if (!s) return nullptr;
  d->svc = *s;
  Device* raw = d.get();
  d->svc->set_notifier([raw](Event e) {
    std::lock_guard lock(raw->mu);
    raw->events.push_back(std::move(e));
  });
  return d;
}

inline const json::Value* pairing_of(SyncService& s, json::Value& holder) {
  holder = s.status();
  return holder.find("discovery")->find("pairing");
}

inline std::string pairing_state(SyncService& s) {
  json::Value status;
  const json::Value* p = pairing_of(s, status);
  if (p == nullptr || p->is_null()) return "(none)";
  return *p->find("state")->as_string();
}

inline std::string pairing_field(SyncService& s, std::string_view key) {
  json::Value status;
  const json::Value* p = pairing_of(s, status);
  if (p == nullptr || p->is_null()) return "(none)";
  const json::Value* v = p->find(key);
  return v->is_null() ? "(null)" : *v->as_string();
}

// Waits (10 s at most) until the device's pairing view is in `state`.
inline bool wait_state(SyncService& s, const std::string& state) {
  for (int i = 0; i < 500; ++i) {
    if (pairing_state(s) == state) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

inline json::Array list_of(SyncService& s, std::string_view which) {
  return *s.status().find("discovery")->find(which)->as_array();
}

// What device `to` sees when `from` announces its pairing record.
inline discover::Found pair_record(const std::string& full_name, const std::string& label,
                                   const std::string& name, std::uint16_t port) {
  discover::Found f;
  f.name = full_name;
  f.addrs = {discover::SocketAddress{discover::IpAddress::v4(127, 0, 0, 1), port}};
  f.seen.pairs = discover::pair_txt_kind(name, label, false);
  return f;
}

inline std::vector<Peer> peers_of(SyncService& s) {
  return s.with_store([](const Store& st) { return st.peers; });
}

// Two devices, A and B, each with its own folder.

// A pairing session's hello straight into the gate, over a socket pair
// whose other end is already closed: an admitted session fails in its
// handshake, a refused one is "not pairing now" without any.
inline Served knock(SyncService& s, const std::string& body) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[1]);
  net::Stream stream{kestrin::base::UniqueFd(fds[0])};
  return s.pairing_gate(std::move(stream), kestrin::base::Bytes(body.begin(), body.end()), {});
}

inline bool refused(const Served& r) { return !r && r.error().message() == "not pairing now"; }

}  // namespace kestrin_sync::service::pairing_fixture
