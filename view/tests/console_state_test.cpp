// The console's state route and its pairing routes, over a real sync service.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "view/tests/console_fixture.h"

namespace {

using kestrin_view::testing::Server;
namespace fs = std::filesystem;
namespace json = kestrin::json;

// Keeps the order in which the members stand, so a comparison against a list also pins the order
// of the answer. A value that is no object gives an empty list.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  if (const json::Object* o = v.as_object()) {
    for (const auto& m : *o) out.push_back(m.key);
  }
  return out;
}

TEST(ConsoleState, BeforeAndAfterSetupWithoutASession) {
  Server server;
  auto a = server.get("/api/state");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.body, R"({"setup_needed":true,"signed_in":false})");

  // After setup a request without the cookie is still not signed in.
  const auto at = server.setup().first_setup("127.0.0.1", "wrong", "x");
  // The refused attempt must not count as the first setup, because `sign_in` does the real one
  // straight after it.
  EXPECT_EQ(at.status, 403);
  server.sign_in();
  // Built by hand, since `get` would add the session once signed in. The Host header is still
  // given, as the fixture's own requests carry one too.
  auto request = kestrin_view::setup::Request{"GET", "/api/state", {{"host", "nas:47111"}}, {}, {}};
  EXPECT_EQ(server.setup().answer(request).body, R"({"setup_needed":false,"signed_in":false})");
}

TEST(ConsoleState, SignedInCarriesTheServerDevicesSharesAndDisk) {
  Server server;
  server.sign_in();
  server.add_device("00000000000000a1", "Laptop", true, true);
  // Untrusted, yet expected in the state's device list with its flag. This differs from the
  // devices route, which leaves such a device out.
  server.add_device("00000000000000a2", "Phone", false, false);
  server.add_share("00000000000000b1", "Photos", {"00000000000000a1"});
  server.add_share("00000000000000b2", "Theirs", {"00000000000000a1"}, false);

  const json::Value state = Server::body_of(server.get("/api/state"));
  EXPECT_EQ(keys_of(state),
            (std::vector<std::string>{"setup_needed", "signed_in", "name", "version", "listening",
                                      "port", "window_secs_left", "pairing", "devices", "shares",
                                      "free_bytes", "total_bytes", "others_can_read"}));
  EXPECT_EQ(*state.find("setup_needed")->as_bool(), false);
  EXPECT_EQ(*state.find("signed_in")->as_bool(), true);
  EXPECT_EQ(*state.find("name")->as_string(), "NAS box");
  EXPECT_EQ(*state.find("version")->as_string(), "0.11.4");
  // The sync service's port, not the console's.
  EXPECT_EQ(*state.find("port")->as_u64(), server.sync().port());
  EXPECT_NE(*state.find("port")->as_u64(), Server::kPort);
  // No pairing window has been opened, and that is shown as null instead of 0 seconds left.
  EXPECT_TRUE(state.find("window_secs_left")->is_null());
  EXPECT_TRUE(state.find("pairing")->is_null());
  EXPECT_EQ(
      json::to_string(*state.find("devices")),
      R"([{"id":"00000000000000a1","name":"Laptop","trusted":true,"admin":true,"reachable":false},)"
      R"({"id":"00000000000000a2","name":"Phone","trusted":false,"admin":false,"reachable":false}])");
  // Each share has one peer but counts 2 devices, so the number is one more than the peers given
  // to `add_share`.
  EXPECT_EQ(json::to_string(*state.find("shares")),
            R"([{"name":"Photos","devices":2,"connected":1,"owner":true},)"
            R"({"name":"Theirs","devices":2,"connected":1,"owner":false}])");
  // Asserted because the values are read through these pointers next; null would mean that the
  // disk could not be measured.
  ASSERT_NE(state.find("free_bytes")->as_u64(), nullptr);
  ASSERT_NE(state.find("total_bytes")->as_u64(), nullptr);
  EXPECT_LE(*state.find("free_bytes")->as_u64(), *state.find("total_bytes")->as_u64());
  EXPECT_GT(*state.find("total_bytes")->as_u64(), 0u);
}

TEST(ConsoleState, OthersCanReadFollowsTheDataFolderMode) {
  Server server;
  server.sign_in();
  // Any permission for others counts, not only reading: 0701 grants just entry and 0702 just
  // writing, and both are reported. Group rights do not count, so 0750 stays false. The owner
  // keeps full rights in each case.
  struct Case {
    mode_t mode;
    bool others;
  } const cases[] = {{0700, false}, {0750, false}, {0755, true}, {0701, true}, {0702, true}};
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(server.data().c_str(), c.mode), 0);
    const json::Value state = Server::body_of(server.get("/api/state"));
    EXPECT_EQ(*state.find("others_can_read")->as_bool(), c.others) << std::oct << c.mode;
  }
  // A data folder that is gone: no figures, and nobody else can read it.
  const fs::path moved = server.data().string() + "-moved";
  fs::rename(server.data(), moved);
  const json::Value state = Server::body_of(server.get("/api/state"));
  // Moved back before the checks, so the server has its data folder again whatever they find.
  fs::rename(moved, server.data());
  EXPECT_FALSE(*state.find("others_can_read")->as_bool());
  EXPECT_TRUE(state.find("free_bytes")->is_null());
  EXPECT_TRUE(state.find("total_bytes")->is_null());
}

TEST(ConsolePairing, WindowQuestionAndAdministrators) {
  Server server;
  // Every pairing route needs a session.
  for (const char* path : {"/api/pair/open", "/api/pair/answer", "/api/device/admin"}) {
    // Has to run before `sign_in`, since `post` sends the session from then on.
    EXPECT_EQ(server.post(path, "{}").status, 401) << path;
  }
  server.sign_in();

  EXPECT_EQ(server.post("/api/pair/open", "ignored").body, "{}");
  const json::Value state = Server::body_of(server.get("/api/state"));
  ASSERT_NE(state.find("window_secs_left")->as_u64(), nullptr);
  // The window lasts 300 seconds. The lower bound leaves room for about two seconds between
  // opening it and reading the state.
  EXPECT_GE(*state.find("window_secs_left")->as_u64(), 298u);
  EXPECT_LE(*state.find("window_secs_left")->as_u64(), 300u);

  // Nothing waits for an answer: refusals and a yes alike get the service's
  // message.
  for (const char* body : {"", "{}", R"({"allow":"yes"})", R"({"allow":true})"}) {
    const auto a = server.post("/api/pair/answer", body);
    EXPECT_EQ(a.status, 409) << body;
    EXPECT_EQ(a.body, R"({"error":"no pairing waits for an answer"})") << body;
  }

  // With discovery off there is no pairing window.
  ASSERT_TRUE(server.sync().set_discovery(false));
  // The window opened earlier makes no difference: with discovery off, asking for one is refused.
  const auto off = server.post("/api/pair/open", "{}");
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(off.body, R"({"error":"LAN discovery is off"})");

  server.add_device("00000000000000a1", "Laptop");
  const auto unknown =
      server.post("/api/device/admin", R"({"device":"00000000000000ff","admin":true})");
  EXPECT_EQ(unknown.status, 404);
  // Only the presence of a message is checked, so its wording may change freely.
  EXPECT_EQ(Server::body_of(unknown).find("error")->as_string()->empty(), false);
  // Asks for the state afresh each time, so it sees what the service holds after the change.
  // Taking the first device is right only while the Laptop is the single one added.
  const auto admin_of = [&server] {
    const json::Value state = Server::body_of(server.get("/api/state"));
    return *state.find("devices")->as_array()->front().find("admin")->as_bool();
  };
  struct Case {
    const char* body;
    bool admin;
  } const cases[] = {
      {R"({"device":"00000000000000a1","admin":true})", true},
      {R"({"device":"00000000000000a1"})", false},  // no "admin": cleared
      {R"({"device":"00000000000000a1","admin":true})", true},
      {R"({"device":"00000000000000a1","admin":"true"})", false},
  };
  // The order of the cases matters. Each clearing request follows one that granted the right, so
  // it has to change something. Only a JSON true grants it: a missing member or the string "true"
  // is accepted with 200 and takes the right away.
  for (const Case& c : cases) {
    EXPECT_EQ(server.post("/api/device/admin", c.body).status, 200) << c.body;
    EXPECT_EQ(admin_of(), c.admin) << c.body;
  }
}

}  // namespace
