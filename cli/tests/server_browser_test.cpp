// The server's console in a real browser: `kestrin-cli server` on
// 127.0.0.1 with a vault that keeps a paired laptop's folder, headless
// Chromium driven over its DevTools pipe. First-time setup with the code
// from the server's output, sign-in, and the overview, folders, browse,
// devices and settings pages filled from the running server, every name
// shown as text, without breaking the content security policy. Then a
// server and a desktop on a LAN of their own: a pairing started from the
// console and confirmed on both sides, and a folder the desktop keeps on
// the server arriving in the server's folders.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "base/json.h"
#include "cli/tests/browser.h"
#include "cli/tests/cli_process.h"
#include "cli/tests/two_devices.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "sync/service/store.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"

namespace kestrin_cli {
namespace {

namespace fs = std::filesystem;
namespace json = kestrin::json;
namespace svc = kestrin_sync::service;
using namespace browser_testing;

constexpr std::string_view kPassword = "a long enough password";
// A device name that would be markup if it were ever put in as HTML.
constexpr std::string_view kLaptop = "<b>Anna</b>'s laptop";

using kestrin::testing::free_port;

// Writes a file in place, making its folders.
void write(const fs::path& p, const std::string& text) { testing::overwrite_file(p, text); }

std::string js_string(std::string_view text) { return json::to_string(json::Value(text)); }

// Presses Enter in the field with this id, as a person at the keyboard does
// (a key event made by the page's own script would send no form).
void press_enter(Browser& b, const std::string& id) {
  b.eval("document.getElementById(" + js_string(id) + ").focus(); true");
  (void)b.call("Input.dispatchKeyEvent", {{"type", json::Value("keyDown")},
                                          {"key", json::Value("Enter")},
                                          {"code", json::Value("Enter")},
                                          {"windowsVirtualKeyCode", json::Value(13)},
                                          {"text", json::Value("\r")}});
  (void)b.call("Input.dispatchKeyEvent", {{"type", json::Value("keyUp")},
                                          {"key", json::Value("Enter")},
                                          {"code", json::Value("Enter")},
                                          {"windowsVirtualKeyCode", json::Value(13)}});
}

class ServerInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) {
      GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    }
    shots_ = fs::path(KESTRIN_SERVER_SHOTS);
    data_ = tmp_.path() / "data";
    fs::create_directories(tmp_.path() / "home");
    port_ = free_port();
    ASSERT_NE(port_, 0);
  }

  // The paired laptop and the folder the server keeps for it, as a
  // finished pairing and keep would leave them in the server's sync state.
  void seed_laptop() {
    const kestrin::base::Bytes key(32, 0x5a);
    svc::Peer laptop;
    laptop.public_key = std::string(32, '5') + std::string(32, 'a');
    for (std::size_t i = 0; i < 32; ++i) laptop.public_key.replace(2 * i, 2, "5a");
    laptop.id = svc::device_id(kestrin::base::ByteView(key));
    laptop.name = std::string(kLaptop);
    laptop.paired_at = svc::now();
    laptop.v = svc::kVersion;
    laptop.trusted = true;
    svc::Share photos;
    photos.id = "5f1c0e2a9b3d4c71";
    photos.name = "Photos";
    photos.folder = (data_ / "folders" / "Photos").string();
    photos.owner = false;
    photos.peers = {laptop.id};
    auto loaded = svc::load_store(data_ / "sync", svc::now());
    loaded.store.peers.push_back(std::move(laptop));
    loaded.store.shares.push_back(std::move(photos));
    fs::create_directories(data_ / "sync");
    ASSERT_TRUE(svc::save_store(data_ / "sync", loaded.store).has_value());
    write(data_ / "folders" / "Photos" / "Summer" / "beach.jpg", std::string(40'000, 'b'));
    write(data_ / "folders" / "Photos" / "notes.txt", "first draft\n");
    write(data_ / "folders" / "Photos" / "<i>odd</i> name.txt", "odd\n");
  }

  void start_server() {
    const std::map<std::string, std::string> env{
        {"KESTRIN_SETUP_PORT", std::to_string(port_)},
        {"KESTRIN_SYNC_PORT", std::to_string(free_port())},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrin-no-bus"},
        {"XDG_DATA_HOME", (tmp_.path() / "xdg-data").string()},
        {"XDG_RUNTIME_DIR", (tmp_.path() / "xdg-run").string()},
        {"HOME", (tmp_.path() / "home").string()},
    };
    ASSERT_TRUE(server_.start(
        {KESTRIN_CLI_PROGRAM, "server", "--data", data_.string(), "--name", "Attic NAS"},
        environment(env), {-1, -1, -1}, log()));
  }
  fs::path log() const { return tmp_.path() / "server.log"; }

  // The first-time setup code from the server's output.
  std::string setup_code() {
    const auto until = Clock::now() + kPatience;
    const std::string marker = "first-time setup code ";
    while (Clock::now() < until) {
      const std::string out = testing::read_all(log());
      if (const auto at = out.find(marker); at != std::string::npos && out.size() >= at + 30) {
        return out.substr(at + marker.size(), 8);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  // Waits for a condition, then saves the page as `name` (PNG).
  void shot(Browser& b, const std::string& ready, const std::string& name) {
    ASSERT_TRUE(b.wait_for(ready)) << name << ": " << ready << "\n"
                                   << b.eval_text("document.body.innerText");
    // Let the fonts and a last refresh settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    b.screenshot(shots_ / name);
  }

  kestrin::testing::TempDir tmp_{"server-browser"};
  fs::path shots_;
  fs::path data_;
  std::uint16_t port_ = 0;
  Child server_;
};

TEST_F(ServerInBrowser, SetUpSignInAndEveryPage) {
  seed_laptop();
  start_server();
  const std::string code = setup_code();
  ASSERT_EQ(code.size(), 8u) << testing::read_all(log());
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);

  Browser b;
  ASSERT_TRUE(b.start(tmp_.path() / "profile", tmp_.path() / "chromium.log"));
  ASSERT_TRUE(b.attach());
  (void)b.call("Runtime.enable");
  (void)b.call("Log.enable");
  (void)b.call("Emulation.setDeviceMetricsOverride", {{"width", json::Value(1280)},
                                                      {"height", json::Value(800)},
                                                      {"deviceScaleFactor", json::Value(1)},
                                                      {"mobile", json::Value(false)}});
  (void)b.call("Page.navigate", {{"url", json::Value(base + "/")}});

  // First-time setup: a wrong code is refused, the right one opens the console;
  // Enter in a field sends the form as its button does.
  ASSERT_TRUE(b.wait_for("!!document.getElementById('code')"))
      << b.eval_text("document.body.innerText");
  b.eval("document.getElementById('code').value = " + js_string(code) +
         "; document.getElementById('password').value = " + js_string(kPassword) + "; true");
  shot(b, "!!document.getElementById('setup-go')", "server-setup.png");
  b.eval(
      "document.getElementById('code').value = '00000000'; "
      "document.getElementById('setup-go').click(); true");
  ASSERT_TRUE(b.wait_for("!document.querySelector('.gate-error').hidden"));
  b.eval("document.getElementById('code').value = " + js_string(code) + "; true");
  press_enter(b, "code");
  ASSERT_TRUE(b.wait_for("!document.getElementById('nav').hidden"))
      << b.eval_text("document.body.innerText");
  EXPECT_EQ(b.eval_text("document.getElementById('name').textContent"), "Attic NAS");

  // Signed out, the sign-in form; Enter in the password field signs in.
  b.eval("document.getElementById('signout').click(); true");
  ASSERT_TRUE(b.wait_for("!!document.getElementById('login-go')"));
  shot(b, "document.getElementById('nav').hidden", "server-sign-in.png");
  b.eval("document.getElementById('password').value = " + js_string(kPassword) + "; true");
  press_enter(b, "password");
  ASSERT_TRUE(b.wait_for("!document.getElementById('nav').hidden"));

  // A data folder others may open is warned about until it is made private.
  fs::permissions(data_, fs::perms(0755));
  EXPECT_TRUE(b.wait_for("!document.getElementById('others').hidden"));
  fs::permissions(data_, fs::perms(0700));
  EXPECT_TRUE(b.wait_for("document.getElementById('others').hidden"));

  // The laptop's notes change; the server's vault keeps both versions.
  write(data_ / "folders" / "Photos" / "notes.txt", "second draft, longer than the first\n");

  // The overview: the kept folder among the largest, the laptop paired.
  b.eval("location.hash = '#overview'; true");
  shot(b,
       "document.querySelector('#view .tiles') !== null && "
       "document.getElementById('view').innerText.includes('Photos')",
       "server-overview.png");
  EXPECT_NE(b.eval_text("document.getElementById('view').innerText").find("Devices"),
            std::string::npos);

  // Folders: the laptop's folder with its figures from the vault.
  b.eval("location.hash = '#folders'; true");
  shot(b,
       "[...document.querySelectorAll('#view tbody tr')].some(r => r.innerText.includes('Photos')"
       " && /[1-9] KB/.test(r.innerText))",
       "server-folders.png");

  // Browse: the files the vault keeps, names as text; a file's versions.
  b.eval("document.querySelector('#view tbody a').click(); true");
  ASSERT_TRUE(
      b.wait_for("[...document.querySelectorAll('#view tbody a')].some(a => a.textContent === "
                 "'Summer/beach.jpg')"))
      << b.eval_text("document.body.innerText");
  EXPECT_EQ(b.eval("[...document.querySelectorAll('#view tbody a')].some(a => a.textContent === "
                   "'<i>odd</i> name.txt') && document.querySelector('#view i') === null"),
            json::Value(true));
  ASSERT_TRUE(
      b.wait_for("[...document.querySelectorAll('#view tbody tr')].some(r => "
                 "r.innerText.startsWith('notes.txt') && r.children[2].textContent === '2')"))
      << b.eval_text("document.body.innerText");
  b.eval(
      "[...document.querySelectorAll('#view tbody a')].find(a => a.textContent === "
      "'notes.txt').click(); true");
  shot(b,
       "document.getElementById('view').innerText.includes('Versions of notes.txt') && "
       "document.querySelectorAll('#view .card')[1].querySelectorAll('tbody tr').length === 2",
       "server-browse.png");

  // Devices: the laptop by its name as text; it may be let add folders.
  b.eval("location.hash = '#devices'; true");
  shot(b, "!!document.querySelector('#view .device')", "server-devices.png");
  EXPECT_EQ(b.eval_text("document.querySelector('#view .device h2 span').textContent"),
            std::string(kLaptop));
  EXPECT_EQ(b.eval("document.querySelector('#view b') === null"), json::Value(true));
  b.eval("document.querySelector('#view .device input[type=checkbox]').click(); true");
  ASSERT_TRUE(
      b.wait_for("fetch('/api/devices').then(r => r.json())"
                 ".then(d => d.devices[0].admin === true)"));

  // Settings: the vault's settings read through the vault host.
  b.eval("location.hash = '#settings'; true");
  shot(b,
       "!!document.getElementById('set-revisions') && "
       "document.getElementById('set-revisions').value !== ''",
       "server-settings.png");

  EXPECT_TRUE(b.complaints().empty()) << b.complaints().front();
}

// ---- pairing with a desktop --------------------------------------------------------------

class ServerPairingInBrowser : public testing::TwoDeviceTest {
 protected:
  ServerPairingInBrowser() { server_a = true; }
};

std::string text_of(const json::Value* v) {
  return v != nullptr && v->as_string() != nullptr ? *v->as_string() : std::string();
}

TEST_F(ServerPairingInBrowser, PairFromTheConsoleAndKeepADesktopFolder) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  testing::Device& server = devices->a();
  testing::Device& desktop = devices->b();
  const fs::path shots(KESTRIN_SERVER_SHOTS);
  const std::string marker = "first-time setup code ";
  const std::string out = server.out();
  const auto at = out.find(marker);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string code = out.substr(at + marker.size(), 8);

  // The browser runs beside the server, in its network namespace.
  kestrin::testing::TempDir tmp{"server-pairing"};
  Browser b;
  ASSERT_TRUE(b.start(tmp.path() / "profile", tmp.path() / "chromium.log",
                      {"/usr/sbin/ip", "netns", "exec", server.netns}));
  ASSERT_TRUE(b.attach());
  (void)b.call("Runtime.enable");
  (void)b.call("Emulation.setDeviceMetricsOverride", {{"width", json::Value(1280)},
                                                      {"height", json::Value(800)},
                                                      {"deviceScaleFactor", json::Value(1)},
                                                      {"mobile", json::Value(false)}});
  (void)b.call("Page.navigate", {{"url", json::Value("http://127.0.0.1:47111/#devices")}});
  ASSERT_TRUE(b.wait_for("!!document.getElementById('code')"))
      << b.eval_text("document.body.innerText");
  b.eval("document.getElementById('code').value = " + js_string(code) +
         "; document.getElementById('password').value = " + js_string(kPassword) +
         "; document.getElementById('setup-go').click(); true");
  ASSERT_TRUE(b.wait_for("!!document.getElementById('add-device')"))
      << b.eval_text("document.body.innerText");

  // The pairing starts at the console; the desktop finds the server nearby
  // and asks to pair with it.
  b.eval("document.getElementById('add-device').click(); true");
  ASSERT_TRUE(
      b.wait_for("document.querySelector('#view p.muted') !== null && "
                 "document.querySelector('#view p.muted').textContent.includes('paired')"))
      << b.eval_text("document.body.innerText");
  auto opened = devices->ask(desktop, R"({"op":"sync_pair_window","open":true})");
  ASSERT_TRUE(std::holds_alternative<json::Value>(opened)) << std::get<std::string>(opened);
  std::string id;
  for (int i = 0; i < 300 && id.empty(); ++i) {
    json::Value st;
    ASSERT_TRUE(status_of(desktop, st));
    const json::Value* nearby = st.find("discovery")->find("nearby");
    if (nearby != nullptr && nearby->as_array() != nullptr) {
      for (const json::Value& n : *nearby->as_array()) {
        if (n.find("server") != nullptr && *n.find("server") == json::Value(true)) {
          id = text_of(n.find("id"));
        }
      }
    }
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_FALSE(id.empty()) << "the desktop never saw the server nearby";
  auto with = devices->ask(desktop, R"({"op":"sync_pair_with","id":")" + id + R"("})");
  ASSERT_TRUE(std::holds_alternative<json::Value>(with)) << std::get<std::string>(with);

  // Both show the same number; the console's banner asks to confirm.
  ASSERT_TRUE(b.wait_for("!!document.getElementById('pair-confirm')"))
      << b.eval_text("document.body.innerText");
  const std::string shown = b.eval_text("document.querySelector('#pair .check').textContent");
  std::string desktop_check;
  for (int i = 0; i < 300 && desktop_check.empty(); ++i) {
    json::Value st;
    ASSERT_TRUE(status_of(desktop, st));
    const json::Value* p = st.find("discovery")->find("pairing");
    if (p != nullptr && !p->is_null() && text_of(p->find("state")) == "confirm") {
      desktop_check = text_of(p->find("check"));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_EQ(shown.size(), 7u);
  EXPECT_EQ(shown, desktop_check);
  b.screenshot(shots / "server-pairing.png");
  b.eval("document.getElementById('pair-confirm').click(); true");
  auto yes = devices->ask(desktop, R"({"op":"sync_pair_confirm","allow":true})");
  ASSERT_TRUE(std::holds_alternative<json::Value>(yes)) << std::get<std::string>(yes);

  // The desktop shows up among the server's devices, allowed to add folders.
  ASSERT_TRUE(b.wait_for("!!document.querySelector('#view .device input:checked')"))
      << b.eval_text("document.body.innerText");

  // The outcome of the pairing shows until another page is opened, and
  // stays away after that, a reload included; a tab that has not put it
  // away shows it until it is dismissed.
  ASSERT_TRUE(
      b.wait_for("!document.getElementById('pair').hidden && "
                 "document.getElementById('pair').innerText.includes('Paired.')"))
      << b.eval_text("document.body.innerText");
  b.eval("location.hash = '#overview'; true");
  ASSERT_TRUE(b.wait_for("document.getElementById('pair').hidden"))
      << b.eval_text("document.body.innerText");
  // The page before a reload is marked, so that only the new one counts.
  const std::string signed_in =
      "!window.before && !!document.getElementById('nav') && "
      "!document.getElementById('nav').hidden";
  b.eval("window.before = true; location.reload(); true");
  ASSERT_TRUE(b.wait_for(signed_in));
  EXPECT_EQ(b.eval("document.getElementById('pair').hidden"), json::Value(true));
  b.eval("window.before = true; sessionStorage.clear(); location.reload(); true");
  ASSERT_TRUE(b.wait_for(signed_in + " && !!document.getElementById('pair-dismiss')"))
      << b.eval_text("document.body.innerText");
  b.eval("document.getElementById('pair-dismiss').click(); true");
  ASSERT_TRUE(b.wait_for("document.getElementById('pair').hidden"));
  b.eval("location.hash = '#devices'; true");
  std::string server_id;
  for (int i = 0; i < 300 && server_id.empty(); ++i) {
    json::Value st;
    ASSERT_TRUE(status_of(desktop, st));
    for (const json::Value& d : *st.find("devices")->as_array()) {
      if (*d.find("trusted") == json::Value(true) && *d.find("server") == json::Value(true)) {
        server_id = text_of(d.find("id"));
      }
    }
    if (server_id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(server_id.empty()) << "the desktop does not trust the server";

  // The desktop keeps a folder on the server; it arrives in its folders.
  const fs::path docs = desktop.dir / "home" / "Reports";
  write(docs / "q3.txt", "third quarter\n");
  write(docs / "plans" / "2027.txt", "next year\n");
  const std::string keep =
      json::to_string(json::Value(json::Object{{"op", json::Value("sync_keep_on_server")},
                                               {"device", json::Value(server_id)},
                                               {"folder", json::Value(docs.string())}}));
  auto kept = devices->ask(desktop, keep);
  ASSERT_TRUE(std::holds_alternative<json::Value>(kept)) << std::get<std::string>(kept);
  const fs::path folders = server.dir / "srv" / "folders";
  auto arrived = [&] {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folders, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == "2027.txt" && testing::read_all(it->path()) == "next year\n") {
        return true;
      }
    }
    return false;
  };
  const auto until = Clock::now() + std::chrono::seconds(90);
  while (!arrived() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(arrived()) << server.out();

  b.eval("location.hash = '#folders'; true");
  // The server's vault keeps versions of what arrived.
  ASSERT_TRUE(
      b.wait_for("[...document.querySelectorAll('#view tbody tr')].some(r => "
                 "r.innerText.includes('Reports') && r.children[5].textContent === '2')"))
      << b.eval_text("document.body.innerText");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  b.screenshot(shots / "server-folders-kept.png");
  EXPECT_TRUE(b.complaints().empty()) << b.complaints().front();
}

}  // namespace
}  // namespace kestrin_cli
