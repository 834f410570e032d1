// The web view in a real browser: `kestrin-cli serve` on a small vault,
// headless Chromium driven over its DevTools pipe. The page must show the
// files and their versions, filter them, break no rule of its content
// security policy, and copy a restore command that, pasted into a shell,
// restores the file it names and nothing else, whatever the file is called.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "cli/tests/browser.h"
#include "cli/tests/cli_process.h"
#include "engine/vault/tests/vault_capture_fixture.h"
#include "testing/text_match.h"

namespace kestrin_cli {
namespace {

namespace fs = std::filesystem;
namespace json = kestrin::json;
using namespace browser_testing;

// ---- the test --------------------------------------------------------------------------

using kestrin::vault::testing::kHour;
using kestrin::vault::testing::kSecond;

class ServeInBrowser : public kestrin::vault::testing::CaptureVaultTest {
 protected:
  void SetUp() override {
    CaptureVaultTest::SetUp();
    if (::access(kChromium, X_OK) != 0) {
      GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    }
    shots_ = fs::path(KESTRIN_SERVE_SHOTS);
    env_ = {
        {"KESTRIN_KEY_BACKUP", backup_dir().string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrin-no-bus"},
        {"XDG_DATA_HOME", (tmp_ / "xdg-data").string()},
        {"XDG_RUNTIME_DIR", (tmp_ / "xdg-run").string()},
        {"HOME", (tmp_ / "home").string()},
    };
    fs::create_directories(tmp_ / "home");
  }

  // Runs `sh -c command` in `cwd`; the exit code and what it printed.
  // Without KESTRIN_KEY_BACKUP, as in a terminal opened anew.
  std::pair<int, std::string> shell(const std::string& command, const fs::path& cwd) {
    const fs::path out = tmp_ / "shell.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> a{"/bin/sh", "-c", command};
    auto plain = env_;
    plain.erase("KESTRIN_KEY_BACKUP");
    std::vector<std::string> e = environment(plain);
    std::erase_if(e, [](const std::string& kv) { return kv.starts_with("KESTRIN_KEY_BACKUP="); });
    std::vector<char*> args, envp;
    for (auto& s : a) args.push_back(s.data());
    args.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int status = -1;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    posix_spawn_file_actions_destroy(&actions);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::read_all(out)};
  }

  static std::set<fs::path> tree(const fs::path& root) {
    std::set<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(root)) found.insert(e.path());
    return found;
  }

  // Starts `serve` on a port the system picks; the start line it printed.
  std::string start_serve(Child& server) {
    Pipe started = Pipe::make();
    EXPECT_TRUE(server.start(
        {KESTRIN_CLI_PROGRAM, "serve", vault_dir().string(), "--port", "0", "--key-store", "none"},
        environment(env_), {-1, started.write.get(), -1}, tmp_ / "serve.log"));
    started.write.reset();
    std::string line;
    EXPECT_TRUE(read_until(started.read.get(), line, Clock::now() + kPatience,
                           [](const std::string& b) { return b.find('\n') != std::string::npos; }))
        << testing::read_all(tmp_ / "serve.log");
    return line;
  }

  fs::path shots_;
  std::map<std::string, std::string> env_;
};

TEST_F(ServeInBrowser, ShowsFiltersAndCopiesASafeRestoreCommand) {
  const std::string odd_name = "a\"b$(touch x)'c.txt";
  const std::string odd_content = "the odd one\n";
  const std::string accented = "Résumé café ☕.txt";
  const std::string markup = "<b>bold.txt";
  // A backslash is part of a Linux name, never a folder separator.
  const std::string backslash = "back\\slash.txt";
  const fs::path report = docs() / "report.txt";
  const fs::path odd = docs() / odd_name;

  // A vault with history: three versions of the report, the others once.
  const std::int64_t real_now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
  {
    kestrin::vault::Vault v = vault_with_docs(true);
    std::int64_t now = real_now - 50 * kHour;
    std::string text = "Quarterly report\n";
    write(report, text);
    write(odd, odd_content);
    write(docs() / "Fotos" / accented, "Ferien\n");
    write(docs() / markup, "plain text, not markup\n");
    write(docs() / backslash, "one name\n");
    std::string big;
    for (int i = 0; big.size() < 300'000; ++i) big += std::to_string(i * 7919 % 100'003) + ";";
    write(docs() / "data" / "numbers.csv", big);
    capture_docs(v, now);
    now = real_now - 3 * kHour;
    write(report, text += "Second draft with figures.\n");
    capture_docs(v, now);
    now = real_now - 10 * 60 * kSecond;
    write(report, text += "Final, reviewed.\n");
    // The markup file goes from the disk; its versions stay.
    fs::remove(docs() / markup);
    capture_docs(v, now);
  }

  // The view on a port the system picks.
  Child server;
  const std::string line = start_serve(server);
  const auto m = kestrin::testing::match_whole(
      line, "serving (http://127\\.0\\.0\\.1:[0-9]+)/\\?t=[0-9a-f]{32} \\(this computer only\\)\n");
  ASSERT_FALSE(m.empty()) << line;
  const std::string origin = m[1];
  // The address as printed, its token and all.
  const std::string url = line.substr(8, line.find(' ', 8) - 8);

  Browser browser;
  ASSERT_TRUE(browser.start(tmp_ / "profile", tmp_ / "chromium.log"));
  ASSERT_TRUE(browser.attach()) << testing::read_all(tmp_ / "chromium.log");
  browser.call("Runtime.enable");
  browser.call("Log.enable");
  browser.call("Page.enable");
  // The page itself keeps every report of a broken policy rule.
  browser.call(
      "Page.addScriptToEvaluateOnNewDocument",
      {{"source", json::Value("window.__violations = [];"
                              "document.addEventListener('securitypolicyviolation',"
                              " (e) => window.__violations.push(e.violatedDirective));")}});
  // Copying needs a focused page and the clipboard permission.
  browser.call("Emulation.setFocusEmulationEnabled", {{"enabled", json::Value(true)}});
  browser.call("Browser.grantPermissions",
               {{"origin", json::Value(origin)},
                {"permissions", json::Value(json::Array{json::Value("clipboardReadWrite"),
                                                        json::Value("clipboardSanitizedWrite")})}},
               false);
  browser.call("Emulation.setDeviceMetricsOverride", {{"width", json::Value(1200)},
                                                      {"height", json::Value(900)},
                                                      {"deviceScaleFactor", json::Value(1)},
                                                      {"mobile", json::Value(false)}});
  // Without the token the vault stays closed, in the browser too.
  browser.call("Page.navigate", {{"url", json::Value(origin + "/")}});
  ASSERT_TRUE(browser.wait_for("document.readyState === 'complete'"));
  EXPECT_EQ(browser.eval_text("document.body.innerText"), "forbidden");
  browser.call("Page.navigate", {{"url", json::Value(url)}});
  ASSERT_TRUE(browser.wait_for("document.querySelectorAll('#files tr.file').length === 6"))
      << browser.eval_text("document.body.innerText");
  // The token went into a cookie that the page's script cannot read, and out
  // of the address bar.
  EXPECT_EQ(browser.eval_text("location.href"), origin + "/");
  EXPECT_EQ(browser.eval_text("document.cookie"), "");
  EXPECT_TRUE(browser.eval("document.getElementById('loading').hidden") == json::Value(true));

  // Files, counts and names, the odd ones as plain text.
  const std::string leaves =
      "JSON.stringify([...document.querySelectorAll('#files tr.file')]"
      ".map((r) => r.querySelector('.leaf').textContent))";
  EXPECT_EQ(browser.eval_text(leaves),
            json::to_string(json::Value(json::Array{
                json::Value(markup), json::Value(accented), json::Value(odd_name),
                json::Value(backslash), json::Value("numbers.csv"), json::Value("report.txt")})));
  EXPECT_EQ(browser.eval("document.querySelectorAll('#files b, #files script').length"),
            json::Value(0));
  EXPECT_EQ(browser.eval_text("document.getElementById('vault-name').textContent"), "test vault");
  const std::string tiles = browser.eval_text(
      "[...document.querySelectorAll('.tile')].map((t) => t.querySelector('.tile-label')"
      ".textContent + '=' + t.querySelector('.tile-value').textContent).join('|')");
  EXPECT_TRUE(tiles.starts_with("Protected folders=1|Files saved=6|Versions=8|Original size="))
      << tiles;
  EXPECT_NE(tiles.find("|Damaged=0"), std::string::npos) << tiles;
  // The numbers file packs well: the stored size shows what was saved.
  EXPECT_TRUE(
      kestrin::testing::contains_match(tiles, "\\|Stored size=[0-9]+ KB \\(−[1-9][0-9]?%\\)\\|"))
      << tiles;
  const std::string rows = browser.eval_text(
      "[...document.querySelectorAll('#files tr.file')].map((r) => [...r.cells]"
      ".map((c) => c.textContent).join(',')).join('\\n')");
  EXPECT_TRUE(kestrin::testing::contains_match(rows, "docs / data / numbers\\.csv,1,29[0-9] KB,"))
      << rows;
  EXPECT_TRUE(
      kestrin::testing::contains_match(rows, "docs / report\\.txt,3,61 B,[^,]+,[0-9]+ min ago"))
      << rows;
  EXPECT_TRUE(kestrin::testing::contains_match(
      rows, "docs / Fotos / Résumé café ☕\\.txt,1,7 B,[^,]+,2 days ago"))
      << rows;
  EXPECT_TRUE(kestrin::testing::contains_match(rows, "\ndocs / back\\\\slash\\.txt,1,9 B,"))
      << rows;
  // The file gone from the disk is marked so, in its row and at its newest version.
  EXPECT_TRUE(kestrin::testing::contains_match(rows, "^docs / <b>bold\\.txt deleted,1,")) << rows;
  EXPECT_EQ(browser.eval("document.querySelectorAll('#files tr.file .badge').length"),
            json::Value(1));
  browser.eval(
      "[...document.querySelectorAll('#files tr.file')].find((r) => "
      "r.textContent.includes('bold.txt')).click()");
  EXPECT_EQ(browser.eval_text("[...document.querySelectorAll('tr.versions .kind')]"
                              ".map((c) => c.textContent).join(',')"),
            "full copydeleted");
  browser.eval(
      "[...document.querySelectorAll('#files tr.file')].find((r) => "
      "r.textContent.includes('bold.txt')).click()");

  // A file opens to its versions, newest first.
  browser.eval(
      "[...document.querySelectorAll('#files tr.file')].find((r) => "
      "r.textContent.includes('report.txt')).click()");
  EXPECT_EQ(browser.eval_text("[...document.querySelectorAll('tr.versions .seq')]"
                              ".map((c) => c.textContent).join(',')"),
            "Version 3,Version 2,Version 1");

  // The filter narrows the list, ignoring case, and lets go again.
  // The list follows the filter once typing pauses.
  const auto filtered = [&](const std::string& needle) {
    return browser.eval_text(
        "(async () => { const f = document.getElementById('filter'); f.value = " +
        json::to_string(json::Value(needle)) +
        "; f.dispatchEvent(new Event('input'));"
        " await new Promise((r) => setTimeout(r, 600)); return " +
        leaves + "; })()");
  };
  EXPECT_EQ(filtered("RÉSUMÉ"), json::to_string(json::Value(json::Array{json::Value(accented)})));
  EXPECT_EQ(filtered("$(touch"), json::to_string(json::Value(json::Array{json::Value(odd_name)})));
  EXPECT_EQ(filtered("nothing like it"), "[]");
  EXPECT_EQ(browser.eval_text("document.getElementById('empty').hidden ? '' : "
                              "document.getElementById('empty').textContent"),
            "No file matches the filter.");
  EXPECT_NE(filtered(""), "[]");
  EXPECT_EQ(browser.eval("document.querySelectorAll('#files tr.file').length"), json::Value(6));

  // The restore command of the odd name, taken from the clipboard.
  browser.eval(
      "[...document.querySelectorAll('#files tr.file')].find((r) => "
      "r.textContent.includes('touch')).click()");
  browser.eval(
      "[...document.querySelectorAll('tr.versions')].find((r) => "
      "r.previousSibling.textContent.includes('touch')).querySelector('button.copy')"
      ".click()");
  ASSERT_TRUE(browser.wait_for(
      "[...document.querySelectorAll('button.copy')].some((b) => b.textContent === 'Copied')"));
  const std::string command = browser.eval_text("navigator.clipboard.readText()");
  // It names the key backup folder the view was started with, so that it
  // runs in a terminal without KESTRIN_KEY_BACKUP.
  EXPECT_TRUE(command.starts_with("'" + std::string(KESTRIN_CLI_PROGRAM) + "' --key-backup '" +
                                  backup_dir().string() + "' restore '"))
      << command;

  browser.screenshot(shots_ / "desktop.png");

  // Pasted into a shell, it restores the file beside itself and runs nothing.
  const fs::path elsewhere = tmp_ / "elsewhere";
  fs::create_directories(elsewhere);
  const std::set<fs::path> before = tree(tmp_.path());
  const auto [code, printed] = shell(command, elsewhere);
  EXPECT_EQ(code, 0) << command << "\n" << printed;
  EXPECT_TRUE(printed.starts_with("restored ")) << printed;
  const fs::path restored = docs() / "a\"b$(touch x)'c (version 1).txt";
  EXPECT_EQ(testing::read_all(restored), odd_content);
  std::set<fs::path> after = tree(tmp_.path());
  after.erase(tmp_ / "shell.out");
  after.erase(restored);
  std::vector<fs::path> new_paths;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(new_paths));
  // The browser's profile may change meanwhile; nothing else may appear.
  std::erase_if(new_paths, [&](const fs::path& p) {
    return p.string().starts_with((tmp_ / "profile").string());
  });
  EXPECT_TRUE(new_paths.empty()) << new_paths.front();
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // A vault that cannot be read shows why; the next read recovers.
  const fs::path aside = tmp_ / "vault-aside";
  fs::rename(vault_dir(), aside);
  browser.eval("document.getElementById('refresh').click()");
  EXPECT_TRUE(browser.wait_for(
      "!document.getElementById('error').hidden && document.getElementById('error')"
      ".textContent.startsWith('Could not read the vault: ')"));
  fs::rename(aside, vault_dir());
  browser.eval("document.getElementById('refresh').click()");
  EXPECT_TRUE(browser.wait_for("document.getElementById('error').hidden"));

  // From a phone's width up, nothing runs off the side.
  browser.call("Emulation.setDeviceMetricsOverride", {{"width", json::Value(360)},
                                                      {"height", json::Value(740)},
                                                      {"deviceScaleFactor", json::Value(1)},
                                                      {"mobile", json::Value(true)}});
  EXPECT_TRUE(browser.wait_for("document.documentElement.scrollWidth <= 360"))
      << browser.eval_text("String(document.documentElement.scrollWidth)");
  browser.screenshot(shots_ / "narrow.png");

  // Not one rule of the policy was broken on the way...
  EXPECT_EQ(browser.eval_text("JSON.stringify(window.__violations)"), "[]");
  const std::vector<std::string> complaints = browser.complaints();
  EXPECT_TRUE(complaints.empty()) << complaints.front();
  // ...and a broken rule would have been seen.
  browser.eval("document.body.setAttribute('style', 'color: red')");
  EXPECT_TRUE(browser.wait_for("window.__violations.length > 0"));
  EXPECT_FALSE(browser.complaints().empty());
}

// More files than a page shows: rows come a page at a time as the list is
// scrolled, and a refresh keeps every row that did not change.
TEST_F(ServeInBrowser, ALongListComesAPageAtATimeAndARefreshKeepsItsRows) {
  const std::int64_t real_now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
  std::int64_t now = real_now - kHour;
  const auto name = [](int i) {
    std::string n = std::to_string(i);
    return "f" + std::string(3 - n.size(), '0') + n + ".txt";
  };
  {
    kestrin::vault::Vault v = vault_with_docs(true);
    for (int i = 0; i < 250; ++i) write(docs() / name(i), "file " + std::to_string(i) + "\n");
    capture_docs(v, now);
  }
  Child server;
  const std::string line = start_serve(server);
  const auto m = kestrin::testing::match_whole(
      line, "serving (http://127\\.0\\.0\\.1:[0-9]+/\\?t=[0-9a-f]{32}) \\(this computer only\\)\n");
  ASSERT_FALSE(m.empty()) << line;

  Browser browser;
  ASSERT_TRUE(browser.start(tmp_ / "profile", tmp_ / "chromium.log"));
  ASSERT_TRUE(browser.attach()) << testing::read_all(tmp_ / "chromium.log");
  browser.call("Runtime.enable");
  browser.call("Page.enable");
  browser.call("Emulation.setDeviceMetricsOverride", {{"width", json::Value(1200)},
                                                      {"height", json::Value(900)},
                                                      {"deviceScaleFactor", json::Value(1)},
                                                      {"mobile", json::Value(false)}});
  browser.call("Page.navigate", {{"url", json::Value(m[1])}});
  const std::string rows = "document.querySelectorAll('#files tr.file').length";
  ASSERT_TRUE(browser.wait_for(rows + " === 50")) << browser.eval_text(rows);
  EXPECT_EQ(browser.eval_text("document.getElementById('more').textContent"),
            "Showing 50 of 250 files. Show more");

  // Scrolled to the end, the rest comes; then there is no more to show.
  EXPECT_TRUE(browser.wait_for("(window.scrollTo(0, document.documentElement.scrollHeight), " +
                               rows + " === 250)"))
      << browser.eval_text(rows);
  EXPECT_EQ(browser.eval("document.getElementById('more').hidden"), json::Value(true));
  EXPECT_EQ(browser.eval_text("[...document.querySelectorAll('#files tr.file .leaf')].map((l) => "
                              "l.textContent).filter((t, i) => t === 'f' + String(i).padStart(3, "
                              "'0') + '.txt').length"),
            "250");

  const auto refresh = [&]() {
    const std::string stamp = browser.eval_text("document.getElementById('updated').textContent");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the stamp shows seconds
    browser.eval("document.getElementById('refresh').click()");
    EXPECT_TRUE(browser.wait_for("document.getElementById('updated').textContent !== " +
                                 json::to_string(json::Value(stamp))));
  };
  // Nothing changed: every row is the element it was.
  browser.eval(
      "window.__rows = [...document.querySelectorAll('#files tr.file')]; "
      "document.querySelectorAll('#files tr.file')[0].click(); 0");
  refresh();
  EXPECT_EQ(browser.eval("[...document.querySelectorAll('#files tr.file')].every((r, i) => r === "
                         "window.__rows[i]) && window.__rows.length === 250"),
            json::Value(true));

  // One file changed: its row alone is made again, with its versions open as
  // they were; the other rows stay.
  write(docs() / name(0), "file 0, changed\n");
  {
    kestrin::vault::Vault v = open();
    now += 60 * kSecond;
    capture_docs(v, now);
  }
  refresh();
  EXPECT_TRUE(browser.wait_for(
      "document.querySelectorAll('#files tr.file')[0].cells[1].textContent === '2'"));
  EXPECT_EQ(browser.eval("document.querySelectorAll('#files tr.file')[0] !== window.__rows[0] && "
                         "[...document.querySelectorAll('#files tr.file')].slice(1).every((r, i) "
                         "=> r === window.__rows[i + 1])"),
            json::Value(true));
  EXPECT_EQ(browser.eval_text("[...document.querySelectorAll('tr.versions .seq')].map((c) => "
                              "c.textContent).join(',')"),
            "Version 2,Version 1");
}

}  // namespace
}  // namespace kestrin_cli
