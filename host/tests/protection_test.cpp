// The watcher's side of the protected store: this build's answers without a
// service, the service-mode client and the sync folder rule. The setup is in
// protection_fixture.h.

#include <gtest/gtest.h>

#include <memory>

#include "base/file.h"
#include "base/json.h"
#include "host/place.h"
#include "host/place_internal.h"
#include "host/protection.h"
#include "host/tests/protection_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "worker/protocol/host_request.h"

namespace kestrin_host::protection {
namespace {

using namespace fixture;

TEST(Protection, WithoutAServiceALocalVaultStaysLocal) {
  TempDir dir;
  // Keeps the marker of the user who runs the tests out of play: the per-user folder is looked up
  // through XDG_DATA_HOME, which now lies inside the test's folder.
  DataHome home(dir / "xdg");
  const fs::path vault = dir / "data" / "v";
  fs::create_directories(vault);
  const fs::path marker = dir / "data" / "location.json";

  Protection p(vault);
  EXPECT_EQ(p.marker(), marker);
  EXPECT_FALSE(p.uses_service());
  EXPECT_TRUE(p.available());

  auto own = std::make_unique<FakeWorker>();
  // Kept to check at the end that client still holds this very object, and to read what it was
  // sent after ownership has moved.
  FakeWorker* own_raw = own.get();
  std::unique_ptr<WorkerClient> client = std::move(own);
  Options options{vault.string(), "/", "kestrin-worker", std::nullopt,
                  protocol::KeyStoreKind::None};

  auto polled = p.poll(client, options);
  // A poll has two layers: the outer value says that nothing failed, the inner one would carry the
  // answer of a vault just opened. Here the first is present and the second empty.
  ASSERT_TRUE(polled.has_value());
  EXPECT_FALSE(polled->has_value());

  const std::string unavailable = "The vault operation could not be completed";
  struct Case {
    H request;
    std::string kind;  // empty: an ok answer
    std::string message;
  };
  const Case cases[] = {
      {H{H::VaultProtection{}}, "", ""},
      {H{H::ProtectVault{}}, "service_down", "Protection paused"},
      {H{H::UnprotectVault{}}, "no_service", unavailable},
      {H{H::PendingList{}}, "", ""},
      {H{H::PendingCancel{"x"}}, "no_service", unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.op());
    auto answer = p.handle(client, options, c.request);
    ASSERT_TRUE(answer.has_value());
    if (c.kind.empty()) {
      ASSERT_NE(answer->reply(), nullptr);
    } else {
      const auto e = error_of(answer);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->kind, c.kind);
      EXPECT_EQ(e->message, c.message);
    }
  }
  // The loop saw just that these two requests are answered ok. Asked again, they must carry a
  // default service record and an empty list, so that a missing service reads as nothing protected
  // and nothing pending, not as an error.
  const auto hello = p.handle(client, options, H{H::VaultProtection{}});
  const auto* empty = hello->reply()->get_if<protocol::ServiceInfo>();
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(*empty, protocol::ServiceInfo{});
  const auto listed = p.handle(client, options, H{H::PendingList{}});
  const auto* pending = listed->reply()->get_if<Reply::Pending>();
  ASSERT_NE(pending, nullptr);
  EXPECT_TRUE(pending->items.empty());

  // Every other request is the watcher's own.
  EXPECT_FALSE(p.handle(client, options, H{H::Status{}}).has_value());

  // The failed protect wrote nothing, kept the watcher's client and sent it nothing.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(client.get(), own_raw);
  EXPECT_TRUE(own_raw->sent->empty());
  EXPECT_FALSE(p.uses_service());
  EXPECT_TRUE(p.available());
}

// The marker alone puts the vault in service mode, before any poll. With no service to reach, the
// vault is then neither available nor pending, and requests get the paused error instead of
// falling back to a local worker.
TEST(Protection, WithoutAServiceAStoredVaultIsPaused) {
  TempDir dir;
  DataHome home(dir / "xdg");
  const fs::path vault = dir / "data" / "v";
  put(dir / "data" / "location.json", R"({"vault":"/store/v","service":true})");

  Protection p(vault);
  EXPECT_TRUE(p.uses_service());
  EXPECT_FALSE(p.available());
  EXPECT_FALSE(p.pending());

  std::unique_ptr<WorkerClient> client = service_client();
  Options options{vault.string(), "/", "w", std::nullopt, protocol::KeyStoreKind::Os};
  auto polled = p.poll(client, options);
  ASSERT_FALSE(polled.has_value());
  EXPECT_EQ(polled.error(), paused_error());
  // The client's pause now paces the polls: nothing is tried until it ends.
  auto again = p.poll(client, options);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());

  const auto e = error_of(p.handle(client, options, H{H::VaultProtection{}}));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, "service_down");
  EXPECT_EQ(e->message, "Protection paused");
  // The marker names /store/v, yet the options keep the old folder, because the failed poll opened
  // nothing there.
  EXPECT_EQ(options.vault_dir, vault.string());
}

// The script and the clock are declared before the clients, which hold functions pointing back to
// them, and so are destroyed after them.
TEST(ServiceClient, PausesThirtySecondsAfterAFailedLink) {
  Script script;
  FakeClock clock;
  script.reachable = false;
  script.answer = [](const Request& r) {
    if (r.holds<Request::ServiceHello>()) return protocol::Response::ok(Reply{info("/s", true)});
    if (const auto* open = r.get_if<Request::Open>()) {
      // The name is made to differ from the root, so the checks below can tell that open vaults
      // are listed by the service's name while a freeze is remembered by the root that was opened.
      return protocol::Response::ok(Reply{Reply::Opened{"name-of-" + open->root, {}}});
    }
    return protocol::Response::error("vault_busy", "held");
  };
  VaultWorker client = VaultWorker::service(script.connector(), clock.fn());

  EXPECT_EQ(client.call(Request{Request::Ping{}}).error(), paused_error());
  EXPECT_EQ(script.connects, 1);
  // 29 of the 30 seconds have passed, which leaves 1. The further second below lands exactly on
  // the end of the pause, and a new attempt is allowed from that instant.
  clock.t += std::chrono::seconds(29);
  EXPECT_EQ(client.service_retry_after(), Clock::duration(std::chrono::seconds(1)));
  EXPECT_EQ(client.call(Request{Request::Ping{}}).error(), paused_error());
  EXPECT_EQ(script.connects, 1) << "no attempt during the pause";

  // After the pause it connects, greets, and keeps the channel.
  clock.t += std::chrono::seconds(1);
  script.reachable = true;
  Request::Open open;
  open.root = "/s/v";
  open.frozen = true;
  auto opened = client.call(Request{open});
  ASSERT_TRUE(opened.has_value());
  // The greeting goes out ahead of the first real request. The refused attempt left no op, as it
  // never got a channel.
  EXPECT_EQ(script.ops, (std::vector<std::string>{"service_hello", "open"}));
  EXPECT_EQ(client.open_vaults(), std::vector<std::string>{"name-of-/s/v"});
  EXPECT_TRUE(client.remembered_freeze("/s/v"));
  EXPECT_FALSE(client.remembered_freeze("/s/other"));

  // The service's own error passes through with its kind and message.
  auto busy = client.call(Request{Request::Close{"name-of-/s/v"}});
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), ClientError::vault("vault_busy", "held"));
  EXPECT_EQ(busy.error().text(), "vault error (vault_busy): held");
  // One refused attempt and one that worked: the close went over the channel already open.
  EXPECT_EQ(script.connects, 2);

  // A greeting answered with anything but the service record is refused.
  script.answer = [](const Request&) { return protocol::Response::ok(Reply{Reply::Done{}}); };
  VaultWorker refused = VaultWorker::service(script.connector(), clock.fn());
  EXPECT_EQ(refused.call(Request{Request::Ping{}}).error(), paused_error());
  // The clock has not moved since the refusal, so the full pause is still ahead. A bad greeting
  // thus costs as much as a failed link.
  EXPECT_EQ(refused.service_retry_after(), Clock::duration(kestrin_worker::client::kServicePause));
}

// The limit is worked out from the encoded bytes, not from a request object. Greeting and ping get
// 5 seconds, while a status request gets 600, and so do bytes that cannot be parsed, which errs
// towards waiting.
TEST(ServiceChannel, TimeOutFollowsTheRequest) {
  auto bytes = [](const Request& r) {
    auto text = r.to_json();
    return kestrin::base::Bytes(text.view().begin(), text.view().end());
  };
  EXPECT_EQ(Channel::timeout_for(bytes(Request{Request::ServiceHello{"1"}})),
            std::chrono::seconds(5));
  EXPECT_EQ(Channel::timeout_for(bytes(Request{Request::Ping{}})), std::chrono::seconds(5));
  EXPECT_EQ(Channel::timeout_for(bytes(Request{Request::Status{"v"}})), std::chrono::seconds(600));
  EXPECT_EQ(Channel::timeout_for(kestrin::base::as_bytes(std::string_view("not json"))),
            std::chrono::seconds(600));
  EXPECT_EQ(connect().error().text, "service unavailable");
}

TEST(Protection, StoreVolumeRootAndFailures) {
  // An absolute path yields its root; a relative one has none to yield and is refused.
  EXPECT_EQ(store_volume_root("/a/b").value(), fs::path("/"));
  EXPECT_EQ(store_volume_root("a/b").error().text, "store path invalid");
  // The caller picks the kind, and the message stays the same general sentence.
  EXPECT_EQ(failure("open_failed"),
            ClientError::vault("open_failed", "The vault operation could not be completed"));
}

TEST(Protection, UsesServiceOnlyForTrueValues) {
  TempDir dir;
  DataHome home(dir / "xdg");
  const fs::path vault = dir / "v";
  const fs::path marker = dir / "location.json";
  struct Case {
    const char* marker;
    bool uses;
  };
  // What counts is the JSON value true in a top-level object. The string "true", the number 1, an
  // object inside an array and text cut off before its closing brace all read as no service.
  const Case cases[] = {
      {R"({"service":true})", true},    {R"({"service_pending":true})", true},
      {R"({"service":"true"})", false}, {R"({"service":1,"service_pending":false})", false},
      {R"([{"service":true}])", false}, {R"({"service":true)", false},
  };
  for (const Case& c : cases) {
    put(marker, c.marker);
    // The marker is rewritten for each case under the same path, so the answer has to come from
    // the file as it is now.
    EXPECT_EQ(uses_service(vault), c.uses) << c.marker;
  }
}

TEST(SyncDirFor, FollowsTheGoverningMarker) {
  TempDir dir;
  DataHome home(dir / "xdg");
  const fs::path app = dir / "xdg" / "Kestrin";
  const fs::path elsewhere = dir / "big" / "v";

  // No marker exists yet, so the flag and the vault's place decide. With the flag set the per-user
  // sync folder is used; without it, sync lies beside the vault, so big/v gives big/sync and a
  // vault in the per-user folder gives that folder's own.
  EXPECT_EQ(kestrin_host::sync_dir_for(elsewhere, true), app / "sync");
  EXPECT_EQ(kestrin_host::sync_dir_for(elsewhere, false), dir / "big" / "sync");
  EXPECT_EQ(kestrin_host::sync_dir_for(app / "vault", false), app / "sync");

  // The per-user marker governs a vault it names; its "sync" counts only when
  // it is the per-user sync folder.
  put(app / "location.json", R"({"vault":")" + elsewhere.string() + R"(","sync":"/other/sync"})");
  EXPECT_EQ(kestrin_host::sync_dir_for(elsewhere, false), dir / "big" / "sync");
  // The trailing slash on the sync path must not stop it from matching the per-user sync folder.
  put(app / "location.json",
      R"({"vault":")" + elsewhere.string() + R"(","sync":")" + (app / "sync").string() + "/\"}");
  EXPECT_EQ(kestrin_host::sync_dir_for(elsewhere, false), app / "sync");
  // A pending move to the service selects the per-user sync folder even though the marker has no
  // "sync" entry.
  put(app / "location.json", R"({"vault":")" + elsewhere.string() + R"(","service_pending":true})");
  EXPECT_EQ(kestrin_host::sync_dir_for(elsewhere, false), app / "sync");
}

}  // namespace
}  // namespace kestrin_host::protection
