#pragma once
// What the sharing tests share: two services in one process on 127.0.0.1
// with a wall clock the test sets, file and status helpers, and a fixture of
// an owner and a member that can share a folder and join it. The bodies are
// in sharing_fixture.cpp, compiled once for the test program rather than in
// every test file.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sync/service/service.h"
#include "sync/service/sharing.h"
#include "sync/service/store.h"
#include "testing/refusing_port.h"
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
  void wait_kick(Kick& kick, std::uint64_t seen, std::chrono::milliseconds) override;
};

struct Side {
  TempDir data{"sh-data"};
  TempDir files{"sh-files"};
  std::shared_ptr<TestEnv> env = std::make_shared<TestEnv>();
  std::shared_ptr<SyncService> svc;

  void start(std::string name, std::optional<std::string> folders_root = std::nullopt,
             std::shared_ptr<Operations> ops = nullptr,
             std::optional<std::string> nas_root = std::nullopt);
  ~Side();
  Store store();
  std::string key_hex() const;
  // This side as a trusted paired device of version kVersion on 127.0.0.1,
  // its listener started.
  Peer as_peer(std::string name) const;
};

// Writes `text` to `p`, making the folders on the way, and dates it `age`
// seconds back so that a scan takes it.
void put(const fs::path& p, std::string_view text, int age = 100);

// The content of `p`, or "<none>" when it cannot be read.
std::string read(const fs::path& p);

// Whether `done` holds within `limit`, asked every 20 ms.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 20s);

// The state of the join in the status, with its error after a colon; empty
// when there is none.
std::string join_state(SyncService& s);

// The id of the first waiting join request, empty when none.
std::string pending_id(SyncService& s);

bool has_share(Side& side, const std::string& id);

// A loopback address that refuses every connection for as long as this
// lives, as that of a device that stopped.
class DeadAddress {
 public:
  net::SocketAddr addr() const { return net::SocketAddr::v4({127, 0, 0, 1}, port_.port()); }

 private:
  kestrin::testing::RefusingPort port_;
};

class Sharing : public ::testing::Test {
 protected:
  Side owner, member;

  void SetUp() override;

  // Shares the owner's folder and joins it into `target`, the owner's user
  // saying yes. The invitation.
  InviteView share_and_join(const fs::path& target, std::optional<std::uint64_t> expires = {},
                            bool multi = false);
};

}  // namespace kestrin_sync::service::sharing_fixture
