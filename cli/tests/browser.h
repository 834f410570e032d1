#pragma once
// Headless Chromium for the browser tests, driven over its DevTools pipe,
// and the child processes and pipes the tests start it with.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"

extern char** environ;

namespace kestrin_cli::browser_testing {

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

inline std::vector<std::string> environment(const std::map<std::string, std::string>& changes) {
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
inline bool read_until(int fd, std::string& buffer, Clock::time_point deadline, Done done) {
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

inline std::string base64_decode(std::string_view text) {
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
  // `prefix`: a program the browser is started through (for instance to
  // enter a network namespace).
  bool start(const fs::path& profile, const fs::path& log,
             const std::vector<std::string>& prefix = {}) {
    to_ = Pipe::make();
    from_ = Pipe::make();
    if (!to_.read || !from_.read) return false;
    std::vector<std::string> argv = prefix;
    const std::vector<std::string> own{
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
    argv.insert(argv.end(), own.begin(), own.end());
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
    return call_or(method, std::move(params), page, true);
  }

  // As `call`; with `strict` false an error answer is no failure of the test
  // (a page that navigates away under a command answers with one) and gives
  // nothing.
  json::Value call_or(std::string_view method, json::Object params, bool page, bool strict) {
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
        if (strict) ADD_FAILURE() << method << ": " << json::to_string(*error);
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

  // Polls a script condition until it holds. The page may be loading or
  // navigating meanwhile (after a reload or a change of address): a poll
  // that meets no page, or a page not yet built, counts as "not yet".
  bool wait_for(const std::string& condition) {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      const json::Value r = call_or("Runtime.evaluate",
                                    {{"expression", json::Value(condition)},
                                     {"returnByValue", json::Value(true)},
                                     {"awaitPromise", json::Value(true)},
                                     {"userGesture", json::Value(true)}},
                                    true, false);
      const json::Value* result = r.find("exceptionDetails") ? nullptr : r.find("result");
      const json::Value* value = result != nullptr ? result->find("value") : nullptr;
      if (value != nullptr && *value == json::Value(true)) return true;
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


}  // namespace kestrin_cli::browser_testing
