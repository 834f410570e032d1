// The watcher's side of the protected store: a move into the store and back
// out driven by a scripted service. The setup is in protection_fixture.h.

#include <gtest/gtest.h>

#include <memory>

#include "base/json.h"
#include "host/protection.h"
#include "host/tests/protection_fixture.h"

namespace kestrin_host::protection {
namespace {

using namespace fixture;

// A move into the store and back out, as a reachable service would report it.
class ProtectionMove : public ::testing::Test {
 protected:
  ProtectionMove() : home(dir / "xdg") {
    fs::create_directories(vault);
    put(vault / "kestrin.json", "{}");
    makers.service = [this] { return service_client(script.connector(), clock.fn()); };
    makers.worker = [this](const std::string& program)
        -> std::expected<std::unique_ptr<WorkerClient>, ClientError> {
      started.push_back(program);
      auto w = std::make_unique<FakeWorker>();
      w->answer = [](const Request& r) -> CallResult {
        const auto& open = r.get<Request::Open>();
        return Reply{Reply::Opened{"local", {open.root + "/docs"}}};
      };
      return w;
    };
    makers.now = clock.fn();
    script.answer = [this](const Request& r) { return serve(r); };
  }

  protocol::Response serve(const Request& r) {
    if (r.holds<Request::ServiceHello>()) return protocol::Response::ok(Reply{state});
    if (const auto* open = r.get_if<Request::Open>()) {
      opened_roots.push_back(open->root);
      return protocol::Response::ok(Reply{Reply::Opened{"stored", {"/docs"}}});
    }
    if (const auto* m = r.get_if<Request::Migrate>()) migrate_sources.push_back(m->source);
    if (const auto* b = r.get_if<Request::MoveBack>()) move_back_targets.push_back(b->target);
    if (const auto* l = r.get_if<Request::ListPending>()) {
      listed_for.push_back(l->vault);
      return protocol::Response::ok(Reply{Reply::Pending{}});
    }
    return protocol::Response::ok(Reply{Reply::Done{}});
  }

  void tick() { clock.t += std::chrono::seconds(1); }

  TempDir dir;
  DataHome home;
  FakeClock clock;
  Script script;
  ClientMakers makers;
  protocol::ServiceInfo state = info("", false);
  std::vector<std::string> opened_roots, migrate_sources, move_back_targets, listed_for, started;
  const fs::path vault = dir / "data" / "v";
  const fs::path marker = dir / "data" / "location.json";
  const fs::path store = dir / "store" / "v";
};

TEST_F(ProtectionMove, IntoTheStoreAndBackOut) {
  put(marker, R"({"keep":1})");
  Protection p(vault, makers);
  auto own = std::make_unique<FakeWorker>();
  own->opens = {"v-open"};
  const auto own_sent = own->sent;
  std::unique_ptr<WorkerClient> client = std::move(own);
  Options options{vault.string(), "/", "kestrin-worker", "/keys", protocol::KeyStoreKind::None};

  // protect_vault: the marker records the move, the old worker closes its
  // vault and the service-mode client takes over.
  auto asked = p.handle(client, options, H{H::ProtectVault{}});
  ASSERT_TRUE(asked && asked->reply()) << (error_of(asked) ? error_of(asked)->kind : std::string());
  EXPECT_EQ(read_all(marker), R"({"keep":1,"service_pending":true,"migration_source":")" +
                                  vault.string() + R"(","sync":")" +
                                  (dir / "data" / "sync").string() + "\"}");
  ASSERT_EQ(own_sent->size(), 1u);
  EXPECT_EQ((*own_sent)[0].get<Request::Close>().vault, "v-open");
  EXPECT_EQ(migrate_sources, std::vector<std::string>{vault.string()});
  EXPECT_TRUE(p.uses_service() && p.pending() && !p.available());

  // While the move runs nothing is opened.
  state = info("", false, std::pair{"copying", "in"});
  auto running = p.poll(client, options);
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  EXPECT_TRUE(p.pending());
  const auto asked_so_far = script.ops.size();
  auto early = p.poll(client, options);
  EXPECT_TRUE(early.has_value() && !early->has_value());
  EXPECT_EQ(script.ops.size(), asked_so_far) << "polls wait a second while a move runs";

  // The move is done: the marker names the store's folder and the vault is
  // opened there. The old folder is left for recycling, which this build
  // cannot do, so that is recorded.
  state = info(store.string(), true, std::pair{"done", "in"});
  tick();
  auto arrived = p.poll(client, options);
  ASSERT_TRUE(arrived.has_value()) << arrived.error().text();
  ASSERT_TRUE(arrived->has_value());
  EXPECT_EQ((*arrived)->get<Reply::Opened>().folders, std::vector<std::string>{"/docs"});
  EXPECT_EQ(opened_roots, std::vector<std::string>{store.string()});
  EXPECT_EQ(options.vault_dir, store.string());
  EXPECT_EQ(options.volume_root, "/");
  EXPECT_TRUE(p.available() && !p.pending());
  const auto m = read_marker(marker);
  EXPECT_TRUE(marker_true(m, "service"));
  EXPECT_FALSE(marker_true(m, "service_pending"));
  EXPECT_EQ(*marker_string(m, "vault"), store.string());
  EXPECT_TRUE(marker_true(m, "recycle_pending"));
  EXPECT_EQ(m.front().key, "keep");

  // Pending deletions are asked for the vault the service opened.
  auto listed = p.handle(client, options, H{H::PendingList{}});
  ASSERT_TRUE(listed && listed->reply());
  EXPECT_EQ(listed_for, std::vector<std::string>{"stored"});

  // unprotect_vault: the way back goes to "vault" beside the marker.
  const fs::path back = dir / "data" / "vault";
  auto leaving = p.handle(client, options, H{H::UnprotectVault{}});
  ASSERT_TRUE(leaving && leaving->reply());
  EXPECT_EQ(move_back_targets, std::vector<std::string>{back.string()});
  EXPECT_TRUE(p.pending() && !p.available());

  state = info(store.string(), false, std::pair{"done", "out"});
  tick();
  auto home_again = p.poll(client, options);
  ASSERT_TRUE(home_again.has_value()) << home_again.error().text();
  ASSERT_TRUE(home_again->has_value());
  EXPECT_EQ(started, std::vector<std::string>{"kestrin-worker"});
  EXPECT_EQ((*home_again)->get<Reply::Opened>().folders,
            std::vector<std::string>{back.string() + "/docs"});
  EXPECT_EQ(options.vault_dir, back.string());
  EXPECT_FALSE(p.uses_service());
  EXPECT_TRUE(p.available());
  const auto after = read_marker(marker);
  EXPECT_FALSE(marker_true(after, "service"));
  EXPECT_EQ(*marker_string(after, "vault"), back.string());
  EXPECT_EQ(*marker_string(after, "return_vault"), back.string());

  // Back home nothing is polled any more.
  const auto hellos = script.ops.size();
  tick();
  EXPECT_TRUE(p.poll(client, options).has_value());
  EXPECT_EQ(script.ops.size(), hellos);
}

TEST_F(ProtectionMove, SyncDataElsewhereBlocksTheMove) {
  // The per-user marker governs a vault kept elsewhere, whose sync data lie
  // beside it: they would be left behind.
  const fs::path app = dir / "xdg" / "Kestrin";
  put(app / "location.json", R"({"vault":")" + vault.string() + "\"}");
  fs::create_directories(dir / "data" / "sync");
  Protection p(vault, makers);
  EXPECT_EQ(p.marker(), app / "location.json");
  std::unique_ptr<WorkerClient> client = std::make_unique<FakeWorker>();
  Options options{vault.string(), "/", "w", std::nullopt, protocol::KeyStoreKind::Os};

  const std::string before = read_all(app / "location.json");
  const auto e = error_of(p.handle(client, options, H{H::ProtectVault{}}));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, "sync_move_required");
  EXPECT_EQ(read_all(app / "location.json"), before);
  EXPECT_TRUE(migrate_sources.empty());
  EXPECT_FALSE(p.uses_service());
}

TEST_F(ProtectionMove, AFailedMoveIsAskedForAgain) {
  put(marker, R"({"service_pending":true,"migration_source":"/old/v"})");
  Protection p(vault, makers);
  EXPECT_TRUE(p.uses_service() && p.pending());
  std::unique_ptr<WorkerClient> client = makers.service();
  Options options{vault.string(), "/", "w", std::nullopt, protocol::KeyStoreKind::Os};

  state = info("", false, std::pair{"failed", "in"});
  auto polled = p.poll(client, options);
  ASSERT_TRUE(polled.has_value());
  EXPECT_FALSE(p.pending());
  EXPECT_FALSE(p.available());
  EXPECT_TRUE(migrate_sources.empty());

  auto again = p.handle(client, options, H{H::ProtectVault{}});
  ASSERT_TRUE(again && again->reply());
  EXPECT_EQ(migrate_sources, std::vector<std::string>{"/old/v"});
  EXPECT_TRUE(p.pending());

  // A service that has not started the move is asked again on a poll.
  state = info("", false);
  tick();
  ASSERT_TRUE(p.poll(client, options).has_value());
  EXPECT_EQ(migrate_sources, (std::vector<std::string>{"/old/v", "/old/v"}));
}

}  // namespace
}  // namespace kestrin_host::protection
