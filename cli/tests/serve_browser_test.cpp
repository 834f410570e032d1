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
#include "cli/tests/cli_process.h"
#include "engine/vault/tests/vault_capture_fixture.h"
#include "testing/text_match.h"

namespace kestrin_cli {
namespace {

namespace fs = std::filesystem;
namespace json = kestrin::json;
using Clock = std::chrono::steady_clock;
using kestrin::base::UniqueFd;

constexpr const char* kChromium = "/usr/bin/chromium";
// Every wait of the test ends by itself; a machine under load gets time.
constexpr std::chrono::seconds kPatience{30};

// ---- child processes -----------------------------------------------------------------

// A process this test started, in a process group of its own, ended and
// reaped when released.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts `argv` with the given descriptors as 0..n-1 (-1: /dev/null).
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::vector<int>& fds, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      const int target = static_cast<int>(i);
      if (fds[i] >= 0) {
        posix_spawn_file_actions_adddup2(&actions, fds[i], target);
      } else if (target == 0) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      } else {
        posix_spawn_file_actions_addopen(&actions, target, log.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
      }
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args, envp;
    std::vector<std::string> a = argv, e = env;
    for (auto& s : a) args.push_back(s.data());
    args.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }

  // Waits up to `patience` for the process to end by itself; true when it did.
  bool wait(std::chrono::milliseconds patience) {
    const auto until = Clock::now() + patience;
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        ::kill(-pid_, SIGKILL);  // helpers it left behind in its group
        pid_ = -1;
        return true;
      }
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    if (wait(std::chrono::seconds(5))) return;
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::vector<std::string> environment(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) merged[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

// A pipe whose ends sit above the standard descriptors and close on exec.
struct Pipe {
  UniqueFd read, write;
  static Pipe make() {
    int fds[2];
    Pipe p;
    if (::pipe2(fds, O_CLOEXEC) != 0) return p;
    p.read = UniqueFd(::fcntl(fds[0], F_DUPFD_CLOEXEC, 10));
    p.write = UniqueFd(::fcntl(fds[1], F_DUPFD_CLOEXEC, 10));
    ::close(fds[0]);
    ::close(fds[1]);
    return p;
  }
};

// Reads from `fd` into `buffer` until `done(buffer)` or the deadline.
template <class Done>
bool read_until(int fd, std::string& buffer, Clock::time_point deadline, Done done) {
  while (!done(buffer)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

std::string base64_decode(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else {
      continue;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// ---- the browser ---------------------------------------------------------------------

// Headless Chromium with the DevTools protocol on a pipe: NUL-terminated
// JSON messages, calls answered by id, everything else kept as events.
class Browser {
 public:
  bool start(const fs::path& profile, const fs::path& log) {
    to_ = Pipe::make();
    from_ = Pipe::make();
    if (!to_.read || !from_.read) return false;
    const std::vector<std::string> argv{
        kChromium,
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-dev-shm-usage",
        "--hide-scrollbars",
        "--mute-audio",
        "--user-data-dir=" + profile.string(),
        "--remote-debugging-pipe",
        "about:blank",
    };
    // The protocol reads commands on descriptor 3 and writes on 4.
    const bool started =
        child_.start(argv, environment({}), {-1, -1, -1, to_.read.get(), from_.write.get()}, log);
    to_.read.reset();
    from_.write.reset();
    return started;
  }

  ~Browser() {
    if (session_.empty()) return;
    // A polite close first, so that the profile is written out; then the group goes.
    (void)call("Browser.close", json::Object{}, false);
    child_.wait(std::chrono::seconds(5));
  }

  // Sends one command (to the page's session unless `browser_level`) and
  // waits for its answer; the test fails on an error or a time-out.
  json::Value call(std::string_view method, json::Object params = {}, bool page = true) {
    const std::int64_t id = ++next_id_;
    json::Object message{{"id", json::Value(id)},
                         {"method", json::Value(method)},
                         {"params", json::Value(std::move(params))}};
    if (page && !session_.empty()) message.push_back({"sessionId", json::Value(session_)});
    std::string text = json::to_string(json::Value(std::move(message)));
    text.push_back('\0');
    if (auto w = kestrin::base::write_all(to_.write.get(), kestrin::base::as_bytes(text)); !w) {
      ADD_FAILURE() << method << ": cannot write to the browser";
      return {};
    }
    const auto deadline = Clock::now() + kPatience;
    for (;;) {
      const auto end = buffer_.find('\0');
      if (end == std::string::npos) {
        if (!read_until(from_.read.get(), buffer_, deadline,
                        [](const std::string& b) { return b.find('\0') != std::string::npos; })) {
          ADD_FAILURE() << method << ": no answer from the browser";
          return {};
        }
        continue;
      }
      auto parsed = json::parse(std::string_view(buffer_).substr(0, end), 128);
      buffer_.erase(0, end + 1);
      if (!parsed) continue;
      const json::Value* got = parsed->find("id");
      if (got == nullptr || got->as_u64() == nullptr ||
          *got->as_u64() != static_cast<std::uint64_t>(id)) {
        events_.push_back(std::move(*parsed));
        continue;
      }
      if (const json::Value* error = parsed->find("error")) {
        ADD_FAILURE() << method << ": " << json::to_string(*error);
        return {};
      }
      const json::Value* result = parsed->find("result");
      return result != nullptr ? *result : json::Value();
    }
  }

  // Attaches to the page the browser opened with.
  bool attach() {
    const json::Value targets = call("Target.getTargets", {}, false);
    const json::Value* infos = targets.find("targetInfos");
    if (infos == nullptr || infos->as_array() == nullptr) return false;
    for (const json::Value& info : *infos->as_array()) {
      const json::Value* type = info.find("type");
      if (type == nullptr || type->as_string() == nullptr || *type->as_string() != "page") {
        continue;
      }
      const json::Value attached =
          call("Target.attachToTarget",
               {{"targetId", *info.find("targetId")}, {"flatten", json::Value(true)}}, false);
      if (const json::Value* s = attached.find("sessionId"); s && s->as_string()) {
        session_ = *s->as_string();
        return true;
      }
    }
    return false;
  }

  // The value of a script expression run in the page (awaited when it is a
  // promise, as if the user had just clicked).
  json::Value eval(const std::string& expression) {
    const json::Value r = call("Runtime.evaluate", {{"expression", json::Value(expression)},
                                                    {"returnByValue", json::Value(true)},
                                                    {"awaitPromise", json::Value(true)},
                                                    {"userGesture", json::Value(true)}});
    if (const json::Value* ex = r.find("exceptionDetails")) {
      ADD_FAILURE() << expression << " threw " << json::to_string(*ex);
      return {};
    }
    const json::Value* result = r.find("result");
    const json::Value* value = result != nullptr ? result->find("value") : nullptr;
    return value != nullptr ? *value : json::Value();
  }
  std::string eval_text(const std::string& expression) {
    const json::Value v = eval(expression);
    return v.as_string() != nullptr ? *v.as_string() : json::to_string(v);
  }

  // Polls a script condition until it holds.
  bool wait_for(const std::string& condition) {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      if (eval(condition) == json::Value(true)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The whole page, however long, as a PNG file.
  void screenshot(const fs::path& file) {
    const json::Value size =
        eval("[document.documentElement.scrollWidth, document.documentElement.scrollHeight]");
    const json::Array* wh = size.as_array();
    ASSERT_TRUE(wh != nullptr && wh->size() == 2);
    const json::Value shot =
        call("Page.captureScreenshot", {{"format", json::Value("png")},
                                        {"captureBeyondViewport", json::Value(true)},
                                        {"clip", json::Value(json::Object{
                                                     {"x", json::Value(0)},
                                                     {"y", json::Value(0)},
                                                     {"width", (*wh)[0]},
                                                     {"height", (*wh)[1]},
                                                     {"scale", json::Value(1)},
                                                 })}});
    const json::Value* data = shot.find("data");
    ASSERT_TRUE(data != nullptr && data->as_string() != nullptr);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << base64_decode(*data->as_string());
  }

  // The messages of the console and the log that tell of a broken rule of
  // the content security policy, and uncaught exceptions.
  std::vector<std::string> complaints() {
    (void)call("Runtime.evaluate", {{"expression", json::Value("0")}});  // take what is queued
    std::vector<std::string> found;
    for (const json::Value& e : events_) {
      const json::Value* method = e.find("method");
      if (method == nullptr || method->as_string() == nullptr) continue;
      const std::string text = json::to_string(e);
      if (*method == json::Value("Runtime.exceptionThrown") ||
          text.find("Content Security Policy") != std::string::npos ||
          text.find("Content-Security-Policy") != std::string::npos) {
        found.push_back(text);
      }
    }
    return found;
  }

 private:
  Child child_;
  Pipe to_, from_;
  std::string buffer_;
  std::string session_;
  std::int64_t next_id_ = 0;
  std::vector<json::Value> events_;
};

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
