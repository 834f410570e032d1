// A sync group of three folders kept identical through a running
// `kestrin-cli watch` and its control socket: the first sync request starts
// the sync service, the group is saved, analysed, its analysis read and run,
// and a later change and deletion put the replaced and removed copies into
// each member's .sync_deleted folder.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/json.h"
#include "cli/host_client.h"
#include "cli/tests/cli_process.h"
#include "worker/protocol/host_request.h"

namespace kestrin_cli {
namespace {

namespace fs = std::filesystem;
namespace json = kestrin::json;
namespace protocol = kestrin_worker::protocol;
using namespace std::chrono_literals;
using testing::Cli;
using testing::read_all;
using testing::TempDir;
using testing::overwrite_file;
using testing::wait_until;
using Clock = std::chrono::steady_clock;

// The one folder a run put its replaced and removed copies in.
fs::path run_folder(const fs::path& member) {
  std::vector<fs::path> runs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(member / ".sync_deleted", ec))
    runs.push_back(e.path());
  EXPECT_EQ(runs.size(), 1u) << member;
  return runs.empty() ? member / ".sync_deleted" / "none" : runs.front();
}

class GroupProgram : public ::testing::Test {
 protected:
  GroupProgram() : cli(tmp / "scratch") {
    fs::create_directories(keys);
    fs::create_directories(tmp / "home");
    cli.set_env("HOME", (tmp / "home").string());
    cli.set_env("KESTRIN_HOST", socket.string());
    cli.set_env("KESTRIN_SYNC_PORT", "0");
    EXPECT_EQ(
        cli({"--key-store", "none", "--key-backup", keys.string(), "create", vault.string()}).code,
        0);
  }

  // One host request over the control socket: the answer's info, or the
  // error as "{kind}: {message}".
  std::variant<json::Value, std::string> ask(const std::string& request) {
    auto r = protocol::HostRequest::from_json(request);
    if (!r) return "unreadable request: " + r.error().message();
    const HostOutcome out = host_call(socket.string(), *r, 10s);
    if (const auto* e = std::get_if<HostErrorText>(&out)) return e->text;
    if (std::holds_alternative<HostNoAnswer>(out)) return std::string("no answer");
    const auto* info = std::get<protocol::Reply>(out).get_if<protocol::Reply::SyncInfo>();
    if (info == nullptr) return std::string("not a sync answer");
    return info->info;
  }
  json::Value ok(const std::string& request) {
    auto answer = ask(request);
    if (const auto* e = std::get_if<std::string>(&answer)) {
      ADD_FAILURE() << request << " -> " << *e;
      return json::Value();
    }
    return std::get<json::Value>(std::move(answer));
  }

  // The group's view once it is idle again, waited for up to 20 s.
  json::Value settled(const std::string& id) {
    json::Value view;
    const bool idle = wait_until(
        [&] {
          const json::Value list = ok(R"({"op":"group_list"})");
          if (list.as_array() == nullptr) return false;
          for (const json::Value& v : *list.as_array()) {
            const json::Value* g = v.find("group");
            if (g == nullptr || *g->find("id")->as_string() != id) continue;
            view = v;
            return *v.find("phase")->as_string() == "idle";
          }
          return false;
        },
        20s);
    EXPECT_TRUE(idle) << "group " << id << " did not settle";
    return view;
  }

  std::string read(const fs::path& p) { return read_all(p); }

  TempDir tmp;
  Cli cli;
  fs::path keys = tmp / "keys";
  fs::path vault = tmp / "vault";
  fs::path socket = tmp / "host.sock";
  fs::path a = tmp / "a", b = tmp / "b", c = tmp / "c";
};

TEST_F(GroupProgram, ThreeFoldersBecomeIdenticalThroughTheRunningHost) {
  overwrite_file(a / "docs/a.txt", "from A");
  overwrite_file(a / "keep", "k");
  overwrite_file(b / "b.txt", "from B");
  overwrite_file(b / "keep", "k");
  overwrite_file(c / "keep", "k");

  auto watcher = cli.start(
      {"--key-store", "none", "--key-backup", keys.string(), "watch", vault.string()}, "watch");
  ASSERT_TRUE(watcher.started());
  ASSERT_TRUE(wait_until(
      [&] { return watcher.out().find("control channel ready") != std::string::npos; }, 30s))
      << watcher.out() << watcher.err();

  // No sharing was set up: the first sync request starts the service.
  EXPECT_FALSE(fs::exists(tmp / "sync" / "device.key"));
  const json::Value status = ok(R"({"op":"sync_status"})");
  ASSERT_NE(status.find("device_id"), nullptr);
  EXPECT_TRUE(fs::exists(tmp / "sync" / "device.key"));

  auto member = [](const std::string& id, const fs::path& path, int rank) {
    return R"({"id":")" + id + R"(","path":")" + path.string() + R"(","role":"two_way","rank":)" +
           std::to_string(rank) + "}";
  };
  const json::Value saved =
      ok(R"({"op":"group_save","group":{"id":"three","name":"Three","members":[)" +
         member("a", a, 0) + "," + member("b", b, 1) + "," + member("c", c, 2) + "]}}");
  ASSERT_NE(saved.find("members"), nullptr);
  ASSERT_EQ(saved.find("members")->as_array()->size(), 3u);
  std::vector<std::string> ids;
  for (const json::Value& m : *saved.find("members")->as_array()) {
    ids.push_back(*m.find("id")->as_string());
  }
  EXPECT_TRUE(ok(R"({"op":"group_result","id":"three"})").is_null());

  // Analyse, read the analysis, run.
  const json::Value listed = ok(R"({"op":"group_analyse","id":"three","confirmed":[]})");
  ASSERT_NE(listed.as_array(), nullptr);
  settled("three");
  const json::Value analysis = ok(R"({"op":"group_result","id":"three"})");
  ASSERT_NE(analysis.find("members"), nullptr) << "no analysis held";
  const json::Array& plans = *analysis.find("members")->as_array();
  ASSERT_EQ(plans.size(), 3u);
  // a lacks b.txt, b lacks docs/a.txt, c lacks both.
  EXPECT_EQ(*plans[0].find("receive_files")->as_u64(), 1u);
  EXPECT_EQ(*plans[1].find("receive_files")->as_u64(), 1u);
  EXPECT_EQ(*plans[2].find("receive_files")->as_u64(), 2u);
  EXPECT_EQ(*analysis.find("conflicts")->as_u64(), 0u);

  ASSERT_NE(ok(R"({"op":"group_run","id":"three"})").as_array(), nullptr);
  const json::Value ran = settled("three");
  EXPECT_FALSE(ran.find("last_run")->is_null());
  EXPECT_TRUE(ran.find("error")->is_null()) << *ran.find("error")->as_string();
  for (const fs::path& m : {a, b, c}) {
    EXPECT_EQ(read(m / "docs/a.txt"), "from A") << m;
    EXPECT_EQ(read(m / "b.txt"), "from B") << m;
    EXPECT_EQ(read(m / "keep"), "k") << m;
    EXPECT_FALSE(fs::exists(m / ".sync_deleted")) << m;
  }

  // A change in b and a deletion in a: the copies they replace or remove
  // are kept in each other member's .sync_deleted.
  overwrite_file(b / "b.txt", "B changed");
  fs::last_write_time(b / "b.txt", fs::last_write_time(b / "b.txt") + 5s);
  fs::remove(a / "docs/a.txt");
  ok(R"({"op":"group_analyse","id":"three","confirmed":[]})");
  settled("three");
  ok(R"({"op":"group_run","id":"three"})");
  const json::Value again = settled("three");
  EXPECT_TRUE(again.find("error")->is_null());
  for (const fs::path& m : {a, b, c}) {
    EXPECT_EQ(read(m / "b.txt"), "B changed") << m;
    EXPECT_FALSE(fs::exists(m / "docs/a.txt")) << m;
  }
  for (const fs::path& m : {a, c}) {
    EXPECT_EQ(read(run_folder(m) / "b.txt"), "from B") << m;
  }
  for (const fs::path& m : {b, c}) {
    EXPECT_EQ(read(run_folder(m) / "docs/a.txt"), "from A") << m;
  }
  EXPECT_FALSE(fs::exists(b / ".sync_deleted" / run_folder(b).filename() / "b.txt"));

  // A group id that would name a path outside the groups folder is refused.
  auto escape = ask(R"({"op":"group_delete","id":"../../three"})");
  ASSERT_TRUE(std::holds_alternative<std::string>(escape));
  EXPECT_EQ(std::get<std::string>(escape).rfind("invalid_input: ", 0), 0u);

  watcher.signal(SIGTERM);
  EXPECT_EQ(watcher.wait(), 0) << watcher.err();
}

}  // namespace
}  // namespace kestrin_cli
