// The console's write routes, over a real sync service and a vault host
// played by the test.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "sync/service/nas.h"
#include "view/console_parts.h"
#include "view/tests/console_fixture.h"

namespace {

using kestrin_view::testing::Server;
using kestrin_view::testing::ServerOptions;
namespace console = kestrin_view::console;
namespace fs = std::filesystem;
namespace json = kestrin::json;
namespace protocol = kestrin_worker::protocol;
using kestrin::base::IoError;
using kestrin::base::IoKind;
using protocol::HostRequest;
using protocol::Reply;
using Result = kestrin_view::testing::FakeHost::Result;

// Gives an empty string when the body has no "error" or holds something other than a string there,
// so a comparison with the expected text fails instead of crashing. The text is copied out because
// the pointers lead into the local body.
std::string error_of(const kestrin_view::setup::Answer& a) {
  const json::Value body = Server::body_of(a);
  const json::Value* e = body.find("error");
  return e != nullptr && e->as_string() != nullptr ? *e->as_string() : std::string();
}

// The NAS folder's id as the read side lists it.
std::string nas_id_of(Server& server, std::string_view name) {
  auto folders = server.sync().nas_folders();
  EXPECT_TRUE(folders.has_value());
  if (folders) {
    for (const auto& f : *folders) {
      if (f.name == name) return f.id;
    }
  }
  // A name that is not listed gives an empty id and no failure here; it is the caller's own checks
  // that have to notice it.
  return {};
}

// A NAS folder's share has a first scan on a thread of its own: wait for it
// to end before the temporary folder goes.
void wait_first_scan(Server& server, const std::string& share) {
  const fs::path local = server.data() / "sync" / "shares" / share / "local.json";
  // Waits at most 300 times 10 ms, about 3 seconds, for the scan to leave its file. Running out of
  // time is not reported as a failure.
  for (int i = 0; i < 300 && !fs::exists(local); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The file alone does not show that the scan has ended. Taking the folder's lock blocks until
  // its holder lets go, and the guard gives it back at once when the function returns.
  std::lock_guard wait(*server.sync().folder_lock(share));
}

// The defaults give a server with a vault host. With server_mode false it plays a desktop, and
// with with_host false there is no vault to ask.
ServerOptions with_nas(const fs::path& root, bool server_mode = true, bool with_host = true) {
  return ServerOptions{.server_mode = server_mode, .with_host = with_host, .nas_root = root};
}

// One harmless route stands for the guards: a missing session is 401, while a missing or wrong
// marker and a foreign origin are 403. The origin must match the Host letter for letter, so
// NAS.local is refused where nas.local passes.
TEST(ConsoleWrite, GuardsComeBeforeEveryRoute) {
  Server server;
  server.sign_in();
  const std::string cookie = "kss=" + server.session();
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } const cases[] = {
      {{{"x-kestrin", "1"}}, 401},                         // no session
      {{{"cookie", cookie}}, 403},                         // no marker
      {{{"cookie", cookie}, {"x-kestrin", "true"}}, 403},  // not "1"
      {{{"cookie", cookie}, {"x-kestrin", "1"}, {"origin", "http://evil.lan:47111"}}, 403},
      {{{"cookie", cookie}, {"x-kestrin", "1"}, {"origin", "http://NAS.local:47111"}}, 403},
      {{{"cookie", cookie}, {"x-kestrin", "1"}, {"origin", "http://nas.local:47111"}}, 200},
      {{{"cookie", cookie}, {"x-kestrin", "1"}}, 200},
  };
  for (const Case& c : cases) {
    // The request is built by hand, with only the Host set, so that each case alone decides which
    // cookie, marker and origin are sent.
    kestrin_view::setup::Request r{
        "POST", "/api/discovery", {{"host", "nas.local:47111"}}, R"({"on":false})", {}};
    r.headers.insert(r.headers.end(), c.headers.begin(), c.headers.end());
    const auto a = server.setup().answer(r);
    // The last header of a case is the one that tells it apart from the others, so it names the
    // case in a failure.
    EXPECT_EQ(a.status, c.status) << c.headers.back().first << "=" << c.headers.back().second;
    // Only an answered request changed anything.
    EXPECT_EQ(server.sync().discovery_enabled(), c.status != 200);
    // Each case has to start with discovery on. Without this the 200 case would leave it off, and
    // a refusal that follows could not be told from a change.
    ASSERT_TRUE(server.sync().set_discovery(true));
  }
  EXPECT_TRUE(server.host().seen().empty());
}

TEST(ConsoleWrite, NasAddRefusalTexts) {
  struct Case {
    IoKind kind;
    std::string_view message;
    int status;
    std::string_view text;
  } const cases[] = {
      {IoKind::NotFound, "no such NAS folder", 404, "no such NAS folder"},
      {IoKind::PermissionDenied, "x", 403,
       "the server cannot write to this folder: give the PUID user Read/Write on that shared "
       "folder"},
      {IoKind::AlreadyExists, "x", 409, "this folder is shared already"},
      {IoKind::InvalidInput, "inside_data", 400,
       "this folder is part of the server's own data and cannot be shared"},
      {IoKind::InvalidInput, "overlaps", 400,
       "this folder is inside, or holds, a folder that is shared already"},
      {IoKind::InvalidInput, "outside", 400,
       "this entry leads outside the NAS folders (a link): mount the folder itself"},
      // The message is compared whole.
      {IoKind::InvalidInput, "Overlaps", 400, "this folder cannot be shared"},
      {IoKind::InvalidInput, "outside ", 400, "this folder cannot be shared"},
      {IoKind::InvalidInput, "", 400, "this folder cannot be shared"},
      {IoKind::Unsupported, "not a Kestrin Server", 400, "this is not a Kestrin Server"},
      {IoKind::Other, "x", 500, "the folder could not be shared"},
      {IoKind::WouldBlock, "x", 500, "the folder could not be shared"},
      {IoKind::StorageFull, "x", 500, "the folder could not be shared"},
  };
  // The function is called directly, since most of these errors are hard to bring about through
  // the route. For InvalidInput the message picks the text; PermissionDenied and AlreadyExists get
  // theirs even with the message "x".
  for (const Case& c : cases) {
    const auto [body, status] =
        console::nas_add_refusal(IoError::custom(c.kind, std::string(c.message)));
    EXPECT_EQ(status, c.status) << c.message;
    // Comparing the whole serialized object also shows that the answer holds nothing besides
    // "error".
    EXPECT_EQ(json::to_string(body), json::to_string(json::Object{{"error", json::Value(c.text)}}))
        << c.message;
  }
}

// Follows one folder through the route: unknown ids, a vault that refuses, a vault that accepts, a
// second add and an overlap. The steps build on each other, as the share made halfway is the one
// the last two run into.
TEST(ConsoleWrite, NasAddSharesOnlyWhatTheVaultKeeps) {
  kestrin::testing::TempDir nas("nas");
  for (const char* name : {"Projects", "Media", "Music"}) fs::create_directories(nas / name);
  fs::create_directories(nas / "Media" / "inner");
  Server server(with_nas(nas.path()));
  server.sign_in();
  const std::string projects = nas_id_of(server, "Projects");
  // The vault is told the resolved path, so the expected one is made canonical too; a temporary
  // folder reached through a link would otherwise not compare equal.
  const fs::path projects_path = fs::canonical(nas / "Projects");

  // Ids that name nothing.
  for (const char* body : {"", "{}", R"({"id":5})", R"({"id":"0000000000000000"})"}) {
    // No body, no id, an id that is a number and a well-formed id nobody has all get the same 404.
    const auto a = server.post("/api/nas-add", body);
    EXPECT_EQ(a.status, 404) << body;
    EXPECT_EQ(error_of(a), "no such NAS folder") << body;
  }

  // The vault host does not take it: not shared afterwards.
  server.host().answer = [](const HostRequest&) { return Result(std::unexpected("busy")); };
  const auto refused = server.post("/api/nas-add", R"({"id":")" + projects + R"("})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(error_of(refused),
            "the vault could not keep versions of this folder (busy); it was not shared");
  EXPECT_TRUE(server.sync().nas_shares().empty());
  // Exactly one request: the four unknown ids never reached the vault, and the refused Protect is
  // not followed by an Unprotect.
  ASSERT_EQ(server.host().seen().size(), 1u);
  EXPECT_EQ(server.host().seen()[0], HostRequest{HostRequest::Protect{projects_path.string()}});

  // Taken: shared, and the vault keeps it.
  server.host().answer = [](const HostRequest&) { return Result(Reply{Reply::Protected{7}}); };
  // The same folder is posted again. A 200 here also proves that the refusal left no share behind,
  // which would have given 409 as it does further down.
  const auto added = server.post("/api/nas-add", R"({"id":")" + projects + R"("})");
  EXPECT_EQ(added.status, 200);
  const auto shares = server.sync().nas_shares();
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(added.body, R"({"id":")" + shares[0] + R"("})");
  wait_first_scan(server, shares[0]);

  const auto twice = server.post("/api/nas-add", R"({"id":")" + projects + R"("})");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(error_of(twice), "this folder is shared already");

  // A NAS folder that holds a folder shared already.
  server.change_share(shares[0], [&](auto& s) { s.folder = (nas / "Media" / "inner").string(); });
  const auto overlaps =
      server.post("/api/nas-add", R"({"id":")" + nas_id_of(server, "Media") + R"("})");
  EXPECT_EQ(overlaps.status, 400);
  EXPECT_EQ(error_of(overlaps), "this folder is inside, or holds, a folder that is shared already");
  // Still the one share from before: the refused adds put nothing in the list.
  EXPECT_EQ(server.sync().nas_shares().size(), 1u);
}

TEST(ConsoleWrite, NasAddWithoutAVaultHostOrOnADesktop) {
  kestrin::testing::TempDir nas("nas");
  fs::create_directories(nas / "Projects");
  {
    // No host at all ends like a host that refuses: 503 and no share, with "the vault is not
    // running" in the place of the host's own reason.
    Server server(with_nas(nas.path(), true, false));
    server.sign_in();
    const auto a =
        server.post("/api/nas-add", R"({"id":")" + nas_id_of(server, "Projects") + R"("})");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(error_of(a),
              "the vault could not keep versions of this folder (the vault is not running); it "
              "was not shared");
    EXPECT_TRUE(server.sync().nas_shares().empty());
    // Its first scan finds the share gone; give it its moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // This one does have a vault host, so the 400 comes from the mode alone, and the empty request
  // list shows that the vault is not asked first.
  Server desktop(with_nas(nas.path(), false));
  desktop.sign_in();
  const auto a =
      desktop.post("/api/nas-add", R"({"id":")" + nas_id_of(desktop, "Projects") + R"("})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(error_of(a), "this is not a Kestrin Server");
  EXPECT_TRUE(desktop.host().seen().empty());
}

TEST(ConsoleWrite, NasRemoveStopsTheShareEvenWhenTheVaultCannot) {
  kestrin::testing::TempDir nas("nas");
  fs::create_directories(nas / "Projects");
  fs::create_directories(nas / "Media");
  // Each run has a server of its own over the same NAS folder, shares Projects and removes it
  // again. The answer to the removal only differs in whether the vault confirmed that it stopped
  // keeping versions.
  const auto run = [&](bool with_host, const std::function<Result(const HostRequest&)>& answer,
                       const char* expected) {
    Server server(with_nas(nas.path(), true, with_host));
    server.sign_in();
    server.host().answer = answer;
    // Shares through the service and not the route, so the vault sees no Protect and the Unprotect
    // is the only request counted below. The pair holds the share's id first and then the value
    // that Unprotect must carry.
    auto added = server.sync().nas_add(nas_id_of(server, "Projects"));
    ASSERT_TRUE(added.has_value());
    wait_first_scan(server, added->first);
    const auto a = server.post("/api/nas-remove", R"({"id":")" + added->first + R"("})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, expected);
    EXPECT_TRUE(server.sync().nas_shares().empty());
    // Only the sharing ends; the user's folder stays on the NAS.
    EXPECT_TRUE(fs::exists(nas / "Projects"));
    if (with_host) {
      ASSERT_EQ(server.host().seen().size(), 1u);
      EXPECT_EQ(server.host().seen()[0], HostRequest{HostRequest::Unprotect{added->second}});
    }
  };
  const auto done = [](const HostRequest&) { return Result(Reply{Reply::Unprotected{}}); };
  const auto stopped = [](const HostRequest&) { return Result(std::unexpected("stopped")); };
  run(true, done, R"({"versions_stopped":true})");
  run(true, stopped, R"({"versions_stopped":false})");
  // Without a host the `done` answer is never given, so the result is false even though the
  // removal itself succeeds with 200.
  run(false, done, R"({"versions_stopped":false})");

  Server server(with_nas(nas.path()));
  server.sign_in();
  // An ordinary share, not one made from a NAS folder: the route knows its id but must refuse it
  // with 400 instead of 404.
  server.add_share("00000000000000b1", "Kept");
  struct Case {
    std::string body;
    int status;
    std::string_view error;
  } const cases[] = {
      {R"({"id":"00000000000000b9"})", 404, "no such folder"},
      {"{}", 404, "no such folder"},
      {R"({"id":"00000000000000b1"})", 400, "not a NAS folder"},
  };
  for (const Case& c : cases) {
    const auto a = server.post("/api/nas-remove", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(error_of(a), c.error) << c.body;
  }
  EXPECT_TRUE(server.host().seen().empty());
}

TEST(ConsoleWrite, RemoveFolderOnlyWhenNoDeviceUsesIt) {
  Server server;
  server.sign_in();
  server.add_device("00000000000000a1", "Laptop");
  server.add_share("00000000000000b1", "Used", {"00000000000000a1"});
  const fs::path unused = server.add_share("00000000000000b2", "Unused");
  // The removable folder has no device and is marked as ended, while the other one is still used
  // by the laptop.
  server.change_share("00000000000000b2", [](auto& s) { s.ended = "stopped"; });
  std::ofstream(unused / "a.txt") << "kept";

  struct Case {
    std::string body;
    int status;
    std::string_view error;
  } const cases[] = {
      {R"({"id":"00000000000000b9"})", 404, "no such folder"},
      {R"({"id":7})", 404, "no such folder"},
      {R"({"id":"00000000000000b1"})", 400, "only a folder no device uses can be removed"},
  };
  for (const Case& c : cases) {
    const auto a = server.post("/api/remove-folder", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(error_of(a), c.error) << c.body;
  }
  const auto a = server.post("/api/remove-folder", R"({"id":"00000000000000b2"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{}");
  // Here the folder goes from the disk together with the file in it, unlike nas-remove, which
  // leaves the folder where it is.
  EXPECT_FALSE(fs::exists(unused));
}

TEST(ConsoleWrite, SettingsGoToTheVaultOnlyWhenComplete) {
  Server server;
  server.sign_in();
  protocol::SettingsInfo settings;
  settings.max_revisions = 12;
  settings.exclusions = {"*.tmp"};
  const std::string record = json::to_string(settings.to_json_value());

  // A missing record, a null, a field of the wrong type and a plain string are all turned down
  // before the vault is asked.
  for (const std::string& body :
       {std::string(), std::string("{}"), std::string(R"({"vault":null})"),
        std::string(R"({"vault":{"max_revisions":"x"}})"),
        std::string(R"({"vault":"settings"})")}) {
    const auto a = server.post("/api/settings", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(error_of(a), "settings are not complete") << body;
  }
  EXPECT_TRUE(server.host().seen().empty());

  server.host().answer = [](const HostRequest&) {
    return Result(std::unexpected("the vault is busy, try again"));
  };
  // The vault's own words are passed on unchanged, with 400 and not the 503 that nas-add gives.
  const auto busy = server.post("/api/settings", R"({"vault":)" + record + "}");
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(error_of(busy), "the vault is busy, try again");

  server.host().answer = [](const HostRequest&) { return Result(Reply{Reply::Done{}}); };
  const auto saved = server.post("/api/settings", R"({"vault":)" + record + "}");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, "{}");
  // Two requests, the busy one and the saved one, so index 1 is the save. Equality with `settings`
  // shows that the record came through the JSON and back unchanged.
  ASSERT_EQ(server.host().seen().size(), 2u);
  EXPECT_EQ(server.host().seen()[1], HostRequest{HostRequest::SetSettings{settings}});

  Server bare(ServerOptions{.server_mode = true, .with_host = false, .nas_root = {}});
  bare.sign_in();
  const auto none = bare.post("/api/settings", R"({"vault":)" + record + "}");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(error_of(none), "the vault is not running");
}

TEST(ConsoleWrite, BenchmarkKindsAndRefusals) {
  Server server;
  server.sign_in();
  server.add_share("00000000000000b1", "Photos");
  // The kind is compared whole and with its case, so "Disk" and "disk " are refused just like a
  // word that means nothing here.
  for (const char* kind : {"Disk", "NETWORK", "net", "disk ", "both"}) {
    const auto a = server.post("/api/benchmark",
                               std::string(R"({"id":"00000000000000b1","kind":")") + kind + "\"}");
    EXPECT_EQ(a.status, 400) << kind;
    EXPECT_EQ(error_of(a), "the test must be disk or network") << kind;
  }
  const auto unknown = server.post("/api/benchmark", R"({"id":"00000000000000b9","kind":"disk"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_FALSE(error_of(unknown).empty());
  // A network test needs another device of the folder.
  const auto alone =
      server.post("/api/benchmark", R"({"id":"00000000000000b1","kind":"network","device":""})");
  EXPECT_EQ(alone.status, 404);
  EXPECT_EQ(error_of(alone), "this folder has no other device to test with");

  // A folder without other devices has only the disk test: each of these
  // starts it, and the answer is the folder's speed view.
  const char* const starts[] = {
      R"({"id":"00000000000000b1","kind":"disk"})", R"({"id":"00000000000000b1","kind":"all"})",
      R"({"id":"00000000000000b1","kind":""})", R"({"id":"00000000000000b1"})",
      R"({"id":"00000000000000b1","kind":7})"};
  // Results add up in the folder's speed view, one for each start, so the third body must end with
  // three disk results.
  std::size_t runs = 0;
  for (const char* body : starts) {
    const auto started = server.post("/api/benchmark", body);
    EXPECT_EQ(started.status, 200) << body << " " << started.body;
    const json::Value view = Server::body_of(started);
    ASSERT_NE(view.find("share"), nullptr) << body;
    EXPECT_EQ(json::to_string(*view.find("share")), R"("00000000000000b1")");
    ++runs;
    // Waits up to 1000 times 20 ms, 20 seconds, until nothing runs and the new result is in. The
    // next start must not meet a test that is still running.
    for (int i = 0; i < 1000; ++i) {
      auto speed = server.sync().speed("00000000000000b1");
      if (speed && !speed->running && speed->disk.size() == runs) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Read again because the loop's copy is gone; if the wait ran out, the checks below are what
    // fail.
    auto speed = server.sync().speed("00000000000000b1");
    ASSERT_TRUE(speed.has_value());
    EXPECT_FALSE(speed->running.has_value()) << body;
    EXPECT_EQ(speed->disk.size(), runs) << body;
    EXPECT_TRUE(speed->network.empty());
  }
}

TEST(ConsoleWrite, DiscoveryIsOnUnlessToldOffPlainly) {
  Server server;
  server.sign_in();
  // Each case ends by reading /api/settings, so the host is given settings to answer with.
  server.host().answer = [](const HostRequest&) { return Result(Reply{protocol::SettingsInfo{}}); };
  struct Case {
    std::string body;
    bool on;
  } const cases[] = {
      {R"({"on":false})", false}, {"{}", true},
      {R"({"on":false})", false}, {R"({"on":"no"})", true},
      {R"({"on":false})", false}, {"", true},
      {R"({"on":null})", true},   {R"({"on":true})", true},
  };
  // The order of the table matters: a false comes right before {}, "no" and the empty body, so
  // these three are seen to turn discovery on and not merely to leave it on.
  for (const Case& c : cases) {
    const auto a = server.post("/api/discovery", c.body);
    EXPECT_EQ(a.status, 200) << c.body;
    EXPECT_EQ(a.body, "{}");
    EXPECT_EQ(server.sync().discovery_enabled(), c.on) << c.body;
    // Checks the read side as well, so that the service and the settings answer agree after each
    // change.
    EXPECT_EQ(*Server::body_of(server.get("/api/settings")).find("discovery")->as_bool(), c.on)
        << c.body;
  }
}

}  // namespace
