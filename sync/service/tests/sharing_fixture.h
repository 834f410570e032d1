#pragma once
// What the sharing tests share: two services in one process on 127.0.0.1
// with a wall clock the test sets, file and status helpers, and a fixture of
// an owner and a member that can share a folder and join it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "sync/service/sharing.h"
#include "sync/service/store.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::service::sharing_fixture {

using kestrin::testing::TempDir;
namespace fs = std::filesystem;
namespace net = kestrin_sync::net;
namespace base = kestrin::base;
namespace json = kestrin::json;
using namespace std::chrono_literals;

// A wall clock the test sets; rounds follow each other quickly.
class TestEnv : public Env {
 public:
  std::atomic<std::uint64_t> t{1'700'000'000};
  std::uint64_t wall_secs() override { return t.load(); }
  void wait_kick(Kick& kick, std::uint64_t seen, std::chrono::milliseconds) override {
    kick.wait(seen, 100ms);
  }
};

struct Side {
  TempDir data{"sh-data"};
  TempDir files{"sh-files"};
  std::shared_ptr<TestEnv> env = std::make_shared<TestEnv>();
  std::shared_ptr<SyncService> svc;

  void start(std::string name, std::optional<std::string> folders_root = std::nullopt) {
    Options o;
    o.port = 0;
    o.local_only = true;
    o.folders_root = std::move(folders_root);
    auto s =
        SyncService::start_with(data.path(), std::move(name), o, SyncService::Deps{env, nullptr});
    ASSERT_TRUE(s) << s.error().message();
    svc = *s;
  }
  ~Side() {
    if (svc) svc->shutdown();
  }
  Store store() {
    return svc->with_store([](const Store& s) { return s; });
  }
  std::string key_hex() const {
    return hex(base::ByteView(svc->public_key().data(), svc->public_key().size()));
  }
  Peer as_peer(std::string name) const {
    svc->ensure_listener();
    Peer p;
    p.id = svc->device_id();
    p.public_key = key_hex();
    p.name = std::move(name);
    p.paired_at = 1;
    p.v = kVersion;
    p.trusted = true;
    p.addrs = {net::SocketAddr::v4({127, 0, 0, 1}, svc->bound_port())};
    return p;
  }
};

inline void put(const fs::path& p, std::string_view text, int age = 100) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age));
}

inline std::string read(const fs::path& p) {
  auto b = base::read_file(p);
  return b ? std::string(base::as_text(*b)) : std::string("<none>");
}

inline bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

inline std::string join_state(SyncService& s) {
  const json::Value st = s.status();
  const json::Value* j = st.find("join");
  if (j == nullptr || j->is_null()) return "";
  std::string out = *j->find("state")->as_string();
  if (const json::Value* e = j->find("error"); e != nullptr && !e->is_null()) {
    out += ": " + *e->as_string();
  }
  return out;
}

// The id of the first waiting join request, empty when none.
inline std::string pending_id(SyncService& s) {
  const json::Value st = s.status();
  const json::Array& p = *st.find("pending")->as_array();
  return p.empty() ? std::string() : *p[0].find("id")->as_string();
}

inline bool has_share(Side& side, const std::string& id) {
  const Store st = side.store();
  return std::any_of(st.shares.begin(), st.shares.end(),
                     [&](const Share& s) { return s.id == id; });
}

class Sharing : public ::testing::Test {
 protected:
  Side owner, member;

  void SetUp() override {
    owner.start("Owner PC");
    member.start("Member PC");
  }

  // Shares the owner's folder and joins it into `target`, the owner's user
  // saying yes. The invitation.
  InviteView share_and_join(const fs::path& target, std::optional<std::uint64_t> expires = {},
                            bool multi = false) {
    auto inv = owner.svc->share(owner.files.path().string(), expires, multi);
    EXPECT_TRUE(inv) << inv.error().message();
    if (!inv) return {};
    auto started = member.svc->join(std::string(inv->code.view()), target.string(), false);
    EXPECT_TRUE(started) << started.error().message();
    EXPECT_TRUE(wait_for([&] { return !pending_id(*owner.svc).empty(); }));
    EXPECT_TRUE(owner.svc->decide(pending_id(*owner.svc), true));
    EXPECT_TRUE(wait_for([&] { return join_state(*member.svc) == "joined"; }))
        << join_state(*member.svc);
    return *inv;
  }
};

}  // namespace kestrin_sync::service::sharing_fixture
