// The watcher's side of the protected store: this build's answers without a
// service, the service-mode client, and a move into the store and back out
// driven by a scripted service.

#include <gtest/gtest.h>

#include <memory>

#include "base/file.h"
#include "base/json.h"
#include "cli/protection.h"
#include "cli/tests/cli_process.h"
#include "cli/tests/scoped_env.h"
#include "cli/watch.h"
#include "worker/protocol/host_request.h"

namespace kestrin_cli::protection {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::TempDir;
using H = protocol::HostRequest;
using Reply = protocol::Reply;
using Request = protocol::Request;

// Points the per-user folder into the test's folder for the test's life.
class DataHome : public testing::ScopedEnv {
 public:
  explicit DataHome(const fs::path& dir) : ScopedEnv("XDG_DATA_HOME", dir.string()) {}
};

// A monotonic clock the test moves by hand.
struct FakeClock {
  Clock::time_point t{std::chrono::hours(1000)};
  // The returned function holds a pointer to this clock, so moving `t` is seen at once by every
  // client made from it. The clock must outlive them and stay where it is.
  std::function<Clock::time_point()> fn() {
    return [this] { return t; };
  }
};

// A worker client that answers from a table and notes what it was sent.
class FakeWorker final : public WorkerClient {
 public:
  // Any request succeeds with a plain Done until a test puts its own function here.
  std::function<CallResult(const Request&)> answer = [](const Request&) {
    return CallResult(Reply{Reply::Done{}});
  };
  // Reported by open_vaults() as it stands. The move test puts a name here to see that the old
  // worker is told to close exactly that vault.
  std::vector<std::string> opens;
  // Outlives the client, which protection may drop.
  std::shared_ptr<std::vector<Request>> sent = std::make_shared<std::vector<Request>>();

  // The request is noted before it is answered, so `sent` also holds requests whose answer is an
  // error.
  CallResult call(const Request& r) override {
    sent->push_back(r);
    return answer(r);
  }
  std::optional<Clock::duration> service_retry_after() const override { return std::nullopt; }
  std::vector<std::string> open_vaults() const override { return opens; }
  bool remembered_freeze(std::string_view) const override { return false; }
};

// The service's side, scripted by the test: every request over any channel
// is answered by `answer`, and its op is noted.
struct Script {
  // Has to be set before the first exchange, since calling an empty std::function throws. It is
  // looked up on each request, so a test can change it while a channel is open.
  std::function<protocol::Response(const Request&)> answer;
  std::vector<std::string> ops;
  int connects = 0;
  bool reachable = true;

  // The connector and its channels refer back to this script, which therefore has to outlive every
  // client built on them.
  Connector connector() {
    return [this]() -> std::expected<std::unique_ptr<ServiceChannel>, kestrin::base::IoError> {
      // Counted before the reachability check, so failed attempts count too. That lets a test
      // prove that a paused client did not even try.
      ++connects;
      if (!reachable) {
        return std::unexpected(
            kestrin::base::IoError::custom(kestrin::base::IoKind::Unsupported, "down"));
      }
      return std::make_unique<ScriptChannel>(*this);
    };
  }

  class ScriptChannel final : public ServiceChannel {
   public:
    explicit ScriptChannel(Script& s) : s_(s) {}
    // Requests are parsed from the bytes the client sent and responses go back as JSON, so the
    // scripted service also exercises the wire form in both directions.
    std::expected<kestrin::base::Bytes, kestrin::base::IoError> exchange(
        kestrin::base::ByteView bytes) override {
      auto request = Request::from_json(kestrin::base::as_text(bytes));
      EXPECT_TRUE(request.has_value());
      s_.ops.emplace_back(request->op());
      std::string out;
      s_.answer(*request).to_json(out);
      return kestrin::base::Bytes(out.begin(), out.end());
    }

   private:
    Script& s_;
  };
};

// Builds the record a service returns to a greeting. The optional pair is the move's state and
// then its direction: {"copying", "in"} is a move into the store under way, {"done", "out"} a
// finished way back. Without the pair the record reports no move at all.
protocol::ServiceInfo info(
    std::string vault_dir, bool is_protected,
    std::optional<std::pair<std::string, std::string>> migration = std::nullopt) {
  protocol::ServiceInfo i;
  i.version = "9.9";
  i.vault_dir = std::move(vault_dir);
  i.is_protected = is_protected;
  if (migration) {
    protocol::MigrationInfo m;
    m.state = migration->first;
    m.direction = migration->second;
    i.migration = m;
  }
  return i;
}

// A failed ASSERT here returns from this helper only. The test is marked as failed but its body
// carries on.
void put(const fs::path& p, std::string_view text) { ASSERT_TRUE(testing::put_file(p, text)); }

// The error of an answer, when it is one.
std::optional<protocol::Response::Error> error_of(const std::optional<protocol::Response>& r) {
  // No answer and a successful answer both come back as nullopt, so a test that must tell them
  // apart has to look at the response itself.
  if (!r) return std::nullopt;
  if (const auto* e = std::get_if<protocol::Response::Error>(&r->value)) return *e;
  return std::nullopt;
}

TEST(Protection, WithoutAServiceALocalVaultStaysLocal) {
  TempDir dir;
  DataHome home(dir / "xdg");
  const fs::path vault = dir / "data" / "v";
  fs::create_directories(vault);
  const fs::path marker = dir / "data" / "location.json";

  Protection p(vault);
  EXPECT_EQ(p.marker(), marker);
  EXPECT_FALSE(p.uses_service());
  EXPECT_TRUE(p.available());

  // The raw pointer is kept because `client` takes ownership. Comparing the two at the end shows
  // whether Protection swapped the client for another one.
  auto own = std::make_unique<FakeWorker>();
  FakeWorker* own_raw = own.get();
  std::unique_ptr<WorkerClient> client = std::move(own);
  Options options{vault.string(), "/", "kestrin-worker", std::nullopt,
                  protocol::KeyStoreKind::None};

  // A poll has three outcomes: an error, success with an empty optional when there is nothing to
  // report, and success with a reply when a vault was opened. A local vault gives the second.
  auto polled = p.poll(client, options);
  ASSERT_TRUE(polled.has_value());
  EXPECT_FALSE(polled->has_value());

  const std::string unavailable = "The vault operation could not be completed";
  struct Case {
    H request;
    std::string kind;  // empty: an ok answer
    std::string message;
  };
  // Questions get an ok answer even without a service, while requests that need one fail.
  // Protecting reports "service_down" with the paused text; leaving the store or cancelling a
  // deletion reports "no_service" with the general text.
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
  const auto hello = p.handle(client, options, H{H::VaultProtection{}});
  // With no service the answer is a default-built record rather than an error, so a caller can
  // read "not protected" from it without a special case.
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

TEST(Protection, WithoutAServiceAStoredVaultIsPaused) {
  TempDir dir;
  DataHome home(dir / "xdg");
  const fs::path vault = dir / "data" / "v";
  // The marker beside the vault folder decides where the vault lives. "service":true places it in
  // the store, even though no service answers here and the local path is what the options name.
  put(dir / "data" / "location.json", R"({"vault":"/store/v","service":true})");

  Protection p(vault);
  EXPECT_TRUE(p.uses_service());
  EXPECT_FALSE(p.available());
  EXPECT_FALSE(p.pending());

  // This client runs on the real clock and the build's own connector. The two polls below follow
  // each other directly, so the second falls within the pause that the first one started.
  std::unique_ptr<WorkerClient> client = service_client();
  Options options{vault.string(), "/", "w", std::nullopt, protocol::KeyStoreKind::Os};
  auto polled = p.poll(client, options);
  ASSERT_FALSE(polled.has_value());
  EXPECT_EQ(polled.error(), paused_error());
  // The client's pause now paces the polls: nothing is tried until it ends.
  auto again = p.poll(client, options);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());

  // The same question gets an empty record for a local vault. Here the marker says the vault is
  // stored, so the missing service is reported as an error instead.
  const auto e = error_of(p.handle(client, options, H{H::VaultProtection{}}));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, "service_down");
  EXPECT_EQ(e->message, "Protection paused");
  // A paused vault must not redirect the watcher: the options change only once a vault has really
  // been opened elsewhere.
  EXPECT_EQ(options.vault_dir, vault.string());
}

TEST(ServiceClient, PausesThirtySecondsAfterAFailedLink) {
  Script script;
  FakeClock clock;
  script.reachable = false;
  script.answer = [](const Request& r) {
    if (r.holds<Request::ServiceHello>()) return protocol::Response::ok(Reply{info("/s", true)});
    if (const auto* open = r.get_if<Request::Open>()) {
      return protocol::Response::ok(Reply{Reply::Opened{"name-of-" + open->root, {}}});
    }
    return protocol::Response::error("vault_busy", "held");
  };
  VaultWorker client = VaultWorker::service(script.connector(), clock.fn());

  // A call with no channel tries to connect first. The failure comes back as the paused error and
  // starts the thirty-second pause.
  EXPECT_EQ(client.call(Request{Request::Ping{}}).error(), paused_error());
  EXPECT_EQ(script.connects, 1);
  clock.t += std::chrono::seconds(29);
  // The remaining wait counts from the failed attempt: 30 s less the 29 s passed leaves 1 s. The
  // call made during the pause does not lengthen it.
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
  // The greeting goes out by itself before the caller's first request on a new channel, so one
  // call leaves two ops.
  EXPECT_EQ(script.ops, (std::vector<std::string>{"service_hello", "open"}));
  // Open vaults are listed by the name the service gave in its reply, whereas the freeze below is
  // remembered by the root path that was asked for.
  EXPECT_EQ(client.open_vaults(), std::vector<std::string>{"name-of-/s/v"});
  EXPECT_TRUE(client.remembered_freeze("/s/v"));
  EXPECT_FALSE(client.remembered_freeze("/s/other"));

  // The service's own error passes through with its kind and message.
  auto busy = client.call(Request{Request::Close{"name-of-/s/v"}});
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), ClientError::vault("vault_busy", "held"));
  EXPECT_EQ(busy.error().text(), "vault error (vault_busy): held");
  // One failed and one successful connect. An error answered by the service is not a broken link,
  // so the channel is kept and no new pause begins.
  EXPECT_EQ(script.connects, 2);

  // A greeting answered with anything but the service record is refused.
  script.answer = [](const Request&) { return protocol::Response::ok(Reply{Reply::Done{}}); };
  // The pause belongs to each client, so a new one may connect at once. The clock has not moved
  // since its refusal, which is why the whole pause is still left below.
  VaultWorker refused = VaultWorker::service(script.connector(), clock.fn());
  EXPECT_EQ(refused.call(Request{Request::Ping{}}).error(), paused_error());
  EXPECT_EQ(refused.service_retry_after(), Clock::duration(kestrin_worker::client::kServicePause));
}

TEST(ServiceChannel, TimeOutFollowsTheRequest) {
  // The limit is worked out from the encoded bytes, not from the request object, so each request
  // is serialised first.
  auto bytes = [](const Request& r) {
    auto text = r.to_json();
    return kestrin::base::Bytes(text.view().begin(), text.view().end());
  };
  // A greeting and a ping get five seconds. Other requests such as Status may take ten minutes,
  // and so may bytes that do not parse: when the kind is unknown the long limit applies.
  EXPECT_EQ(Channel::timeout_for(bytes(Request{Request::ServiceHello{"1"}})),
            std::chrono::seconds(5));
  EXPECT_EQ(Channel::timeout_for(bytes(Request{Request::Ping{}})), std::chrono::seconds(5));
  EXPECT_EQ(Channel::timeout_for(bytes(Request{Request::Status{"v"}})), std::chrono::seconds(600));
  EXPECT_EQ(Channel::timeout_for(kestrin::base::as_bytes(std::string_view("not json"))),
            std::chrono::seconds(600));
  EXPECT_EQ(connect().error().text, "service unavailable");
}

TEST(Protection, StoreVolumeRootAndFailures) {
  // On an absolute path the volume root is "/". A relative path has no root to take and is an
  // error rather than a guess.
  EXPECT_EQ(store_volume_root("/a/b").value(), fs::path("/"));
  EXPECT_EQ(store_volume_root("a/b").error().text, "store path invalid");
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
  // Only a JSON true in a top-level object counts. The string "true", the number 1, an object
  // inside an array and text cut off before its closing brace all leave the vault local.
  const Case cases[] = {
      {R"({"service":true})", true},    {R"({"service_pending":true})", true},
      {R"({"service":"true"})", false}, {R"({"service":1,"service_pending":false})", false},
      {R"([{"service":true}])", false}, {R"({"service":true)", false},
  };
  // The marker is rewritten for each case and the answer follows, so it is read from disk at every
  // call.
  for (const Case& c : cases) {
    put(marker, c.marker);
    EXPECT_EQ(uses_service(vault), c.uses) << c.marker;
  }
}

TEST(SyncDirFor, FollowsTheGoverningMarker) {
  TempDir dir;
  DataHome home(dir / "xdg");
  const fs::path app = dir / "xdg" / "Kestrin";
  const fs::path elsewhere = dir / "big" / "v";

  // With true the per-user folder is used wherever the vault lies. With false and no marker,
  // "sync" sits beside the vault folder: /big/v gives /big/sync.
  EXPECT_EQ(watch::sync_dir_for(elsewhere, true), app / "sync");
  EXPECT_EQ(watch::sync_dir_for(elsewhere, false), dir / "big" / "sync");
  EXPECT_EQ(watch::sync_dir_for(app / "vault", false), app / "sync");

  // The per-user marker governs a vault it names; its "sync" counts only when
  // it is the per-user sync folder.
  put(app / "location.json", R"({"vault":")" + elsewhere.string() + R"(","sync":"/other/sync"})");
  // A "sync" value naming some other folder is ignored, not followed, and the folder beside the
  // vault is used as if the key were absent.
  EXPECT_EQ(watch::sync_dir_for(elsewhere, false), dir / "big" / "sync");
  put(app / "location.json",
      R"({"vault":")" + elsewhere.string() + R"(","sync":")" + (app / "sync").string() + "/\"}");
  // The marker's value ends in a slash and still matches, so the comparison must not be one of
  // plain text.
  EXPECT_EQ(watch::sync_dir_for(elsewhere, false), app / "sync");
  put(app / "location.json", R"({"vault":")" + elsewhere.string() + R"(","service_pending":true})");
  // A pending move into the store is enough to select the per-user folder, even with no "sync"
  // key.
  EXPECT_EQ(watch::sync_dir_for(elsewhere, false), app / "sync");
}

// A move into the store and back out, as a reachable service would report it.
class ProtectionMove : public ::testing::Test {
 protected:
  // `dir` is declared before `home` and before the paths built from it. Members are initialised in
  // that order, so moving the declarations would use a folder that does not exist yet.
  ProtectionMove() : home(dir / "xdg") {
    fs::create_directories(vault);
    put(vault / "kestrin.json", "{}");
    makers.service = [this] { return service_client(script.connector(), clock.fn()); };
    // Stands in for starting a local worker. The program name is noted and the reply's folder is
    // the opened root plus "/docs", so a test can tell a local open from the service's bare
    // "/docs".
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
    // `state` is read at the moment of the greeting. Tests move the migration forward by assigning
    // to it and polling again.
    if (r.holds<Request::ServiceHello>()) return protocol::Response::ok(Reply{state});
    if (const auto* open = r.get_if<Request::Open>()) {
      opened_roots.push_back(open->root);
      return protocol::Response::ok(Reply{Reply::Opened{"stored", {"/docs"}}});
    }
    // Both kinds of move only note their path here and then fall through to the Done at the end.
    // The service accepts the request at once, and progress shows up later through `state`.
    if (const auto* m = r.get_if<Request::Migrate>()) migrate_sources.push_back(m->source);
    if (const auto* b = r.get_if<Request::MoveBack>()) move_back_targets.push_back(b->target);
    if (const auto* l = r.get_if<Request::ListPending>()) {
      listed_for.push_back(l->vault);
      return protocol::Response::ok(Reply{Reply::Pending{}});
    }
    return protocol::Response::ok(Reply{Reply::Done{}});
  }

  // One second is the wait between polls while a move runs. Without a tick after a change of
  // `state`, the next poll would return early and not see it.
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
  // A key that Protection does not know. It has to survive every rewrite of the marker and keep
  // its place in front.
  put(marker, R"({"keep":1})");
  Protection p(vault, makers);
  auto own = std::make_unique<FakeWorker>();
  own->opens = {"v-open"};
  // Shares the list of sent requests, because the worker itself is destroyed when the service-mode
  // client replaces it.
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
  // The vault already counts as the service's while the move is pending, but it is not available:
  // the old worker has closed it and the new place is not open yet.
  EXPECT_TRUE(p.uses_service() && p.pending() && !p.available());

  // While the move runs nothing is opened.
  state = info("", false, std::pair{"copying", "in"});
  auto running = p.poll(client, options);
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  EXPECT_TRUE(p.pending());
  // The script's op count shows whether a poll reached the service. An equal count after the
  // second poll means that it was skipped, not merely answered with nothing.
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
  // The options are updated in place, so whatever the watcher opens next uses the store's folder
  // and the volume root derived from it.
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
  // The service is asked by the name from its Opened reply, "stored", and not by the vault's path.
  EXPECT_EQ(listed_for, std::vector<std::string>{"stored"});

  // unprotect_vault: the way back goes to "vault" beside the marker.
  const fs::path back = dir / "data" / "vault";
  auto leaving = p.handle(client, options, H{H::UnprotectVault{}});
  ASSERT_TRUE(leaving && leaving->reply());
  EXPECT_EQ(move_back_targets, std::vector<std::string>{back.string()});
  EXPECT_TRUE(p.pending() && !p.available());

  // The record still names the store's folder, but the finished direction is "out". The vault is
  // therefore opened at the target noted for the way back, not at the folder reported here.
  state = info(store.string(), false, std::pair{"done", "out"});
  tick();
  auto home_again = p.poll(client, options);
  ASSERT_TRUE(home_again.has_value()) << home_again.error().text();
  ASSERT_TRUE(home_again->has_value());
  // A local vault needs a local worker again, started from the program named in the options. It
  // takes the place of the service-mode client.
  EXPECT_EQ(started, std::vector<std::string>{"kestrin-worker"});
  EXPECT_EQ((*home_again)->get<Reply::Opened>().folders,
            std::vector<std::string>{back.string() + "/docs"});
  EXPECT_EQ(options.vault_dir, back.string());
  EXPECT_FALSE(p.uses_service());
  EXPECT_TRUE(p.available());
  const auto after = read_marker(marker);
  EXPECT_FALSE(marker_true(after, "service"));
  EXPECT_EQ(*marker_string(after, "vault"), back.string());
  // "return_vault" stays in the marker after the vault is home, with the same path as "vault".
  EXPECT_EQ(*marker_string(after, "return_vault"), back.string());

  // Back home nothing is polled any more.
  const auto hellos = script.ops.size();
  tick();
  EXPECT_TRUE(p.poll(client, options).has_value());
  // The tick rules out the one-second wait as the reason for the silence: a local vault no longer
  // asks the service anything.
  EXPECT_EQ(script.ops.size(), hellos);
}

TEST_F(ProtectionMove, SyncDataElsewhereBlocksTheMove) {
  // The per-user marker governs a vault kept elsewhere, whose sync data lie
  // beside it: they would be left behind.
  const fs::path app = dir / "xdg" / "Kestrin";
  put(app / "location.json", R"({"vault":")" + vault.string() + "\"}");
  // The folder has to exist for the refusal. The governing marker is in the per-user folder, while
  // this sync data lies beside the vault.
  fs::create_directories(dir / "data" / "sync");
  Protection p(vault, makers);
  EXPECT_EQ(p.marker(), app / "location.json");
  std::unique_ptr<WorkerClient> client = std::make_unique<FakeWorker>();
  Options options{vault.string(), "/", "w", std::nullopt, protocol::KeyStoreKind::Os};

  // The refusal has to come before any side effect: the marker stays byte for byte the same, no
  // move is requested and the vault remains local.
  const std::string before = read_all(app / "location.json");
  const auto e = error_of(p.handle(client, options, H{H::ProtectVault{}}));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, "sync_move_required");
  EXPECT_EQ(read_all(app / "location.json"), before);
  EXPECT_TRUE(migrate_sources.empty());
  EXPECT_FALSE(p.uses_service());
}

TEST_F(ProtectionMove, AFailedMoveIsAskedForAgain) {
  // The source differs from the vault path in the options, so the test can see that a repeated
  // request takes it from the marker.
  put(marker, R"({"service_pending":true,"migration_source":"/old/v"})");
  Protection p(vault, makers);
  EXPECT_TRUE(p.uses_service() && p.pending());
  std::unique_ptr<WorkerClient> client = makers.service();
  Options options{vault.string(), "/", "w", std::nullopt, protocol::KeyStoreKind::Os};

  state = info("", false, std::pair{"failed", "in"});
  auto polled = p.poll(client, options);
  ASSERT_TRUE(polled.has_value());
  // After a failure the vault is neither moving nor usable. The poll itself succeeds and does not
  // retry; only a new protect request starts the move again.
  EXPECT_FALSE(p.pending());
  EXPECT_FALSE(p.available());
  EXPECT_TRUE(migrate_sources.empty());

  auto again = p.handle(client, options, H{H::ProtectVault{}});
  ASSERT_TRUE(again && again->reply());
  EXPECT_EQ(migrate_sources, std::vector<std::string>{"/old/v"});
  EXPECT_TRUE(p.pending());

  // A service that has not started the move is asked again on a poll.
  state = info("", false);
  // The marker still says pending but the service reports no move, as if the request had been
  // lost. The poll sends it again with the same recorded source, which gives the second "/old/v".
  tick();
  ASSERT_TRUE(p.poll(client, options).has_value());
  EXPECT_EQ(migrate_sources, (std::vector<std::string>{"/old/v", "/old/v"}));
}

}  // namespace
}  // namespace kestrin_cli::protection
