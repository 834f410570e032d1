// The watcher's figures, measured on the built programs (run by hand through
// watch_bench.sh):
//   latency <work> <edits> <gap-ms>  from a file's close to its revision
//       being committed, while `kestrin-cli watch` idles between edits;
//   idle <work> <files> <secs>       CPU and memory of an idle watcher (and
//       its worker) over a tree of that many already captured files;
//   requests <work> <count>          the round trip of one `hint` through the
//       worker client, the capped runner and the worker.
// Everything is made under <work>, which must not exist yet.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "engine/crypto/namekey.h"
#include "engine/vault/vault.h"
#include "worker/client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Set once in main, before set_env and the benchmarks, which build their paths from it.
fs::path g_work;

int fail(const std::string& why) {
  std::cerr << "watch_bench: " << why << "\n";
  return 1;
}

// The pointers lead into the strings of args, so args must outlive the result and stay unchanged
// while it is used. The closing null is the end mark that posix_spawn expects.
std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// Changes this process's own environment, which spawn_cli hands on through environ, so it has to
// run before the first program is started.
void set_env() {
  ::setenv("XDG_DATA_HOME", (g_work / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (g_work / "run").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrin-no-bus", 1);
  ::unsetenv("KESTRIN_HOST");
  ::unsetenv("KESTRIN_KEY_BACKUP");
}

// Starts kestrin-cli with the bench's key options; output to `log`.
pid_t spawn_cli(std::vector<std::string> args, const fs::path& log) {
  // The key options go ahead of the subcommand in args, and every run gets the same ones, so later
  // commands find the keys that `create` left under <work>/keys.
  std::vector<std::string> all{KESTRIN_CLI_PROGRAM, "--key-store", "none", "--key-backup",
                               (g_work / "keys").string()};
  all.insert(all.end(), args.begin(), args.end());
  auto argv = argv_of(all);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is opened on the log first and then duplicated onto 2; the actions run in the
  // order they are added, so both streams end up in one file. O_TRUNC means each run_cli call
  // replaces the previous cli.log.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, and pid is unspecified on
  // failure, so it is put back to -1 for the callers' checks.
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is reported as the shell does it: SIGTERM, number 15, gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool run_cli(std::vector<std::string> args) {
  const pid_t pid = spawn_cli(std::move(args), g_work / "cli.log");
  // The pid is tested first because waitpid(-1) would wait for whichever child ends next.
  return pid > 0 && wait_for(pid) == 0;
}

// Gives an empty string when the file cannot be opened, so a log not yet created or a process
// already gone reads as no text. It reads to the end of the stream and does not ask for a size,
// which suits /proc files.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Rereads the whole log every 50 ms until the text turns up; false means the budget ran out.
bool wait_for_text(const fs::path& log, const std::string& text, std::chrono::seconds budget) {
  const auto until = Clock::now() + budget;
  while (Clock::now() < until) {
    if (read_text(log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool make_vault() {
  fs::create_directories(g_work / "keys");
  fs::create_directories(g_work / "docs");
  return run_cli({"create", (g_work / "vault").string()}) &&
         run_cli({"protect", (g_work / "vault").string(), (g_work / "docs").string()});
}

// The stream closes as it goes out of scope, so the file is closed by the time this returns.
// latency() relies on that when it takes its time stamp right after the call.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::optional<kestrin::vault::Vault> open_read_only() {
  kestrin::namekey::NoOsStore store;
  const fs::path dir = g_work / "vault";
  auto v = kestrin::vault::Vault::open_read_only(
      dir, "/", kestrin::vault::KeySources{store, g_work / "keys"});
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Interpolates between the two nearest ranks of a sorted copy; v must not be empty. With four
// values and p = 0.5, at is 1.5, so the result lies halfway between v[1] and v[2].
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const double at = p * static_cast<double>(v.size() - 1);
  const std::size_t lo = static_cast<std::size_t>(at);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

std::string load_line() { return read_text("/proc/loadavg"); }

int latency(int edits, int gap_ms) {
  if (!make_vault()) return fail("cannot make the vault");
  const fs::path log = g_work / "watch.log";
  const pid_t watcher = spawn_cli({"watch", (g_work / "vault").string()}, log);
  if (watcher <= 0) return fail("cannot start the watcher");
  // This text in the log is taken as the sign that the watcher is up; edits made earlier would
  // measure its start as well.
  if (!wait_for_text(log, "online_only=", std::chrono::seconds(60))) {
    ::kill(watcher, SIGTERM);
    wait_for(watcher);
    return fail("the watcher did not come up");
  }
  std::cout << "load before: " << load_line();
  // Each edit closes a file of its own at a known time.
  std::map<fs::path, std::int64_t> closed;
  for (int i = 0; i < edits; ++i) {
    const fs::path p = g_work / "docs" / ("edit-" + std::to_string(i) + ".txt");
    // The number and the growing run of x give each edit a different text and a different length.
    write_file(p, "edit " + std::to_string(i) + " " + std::string(200 + i, 'x') + "\n");
    closed[p] = kestrin::base::now_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
  }
  // Wait for every edit to be committed, then read the commit times.
  std::vector<double> seconds;
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < until) {
    // Each pass starts over, so times gathered in an incomplete pass are not counted twice.
    seconds.clear();
    // The vault is opened afresh on each pass; a failed open leaves the list empty and simply
    // leads to another try.
    if (auto v = open_read_only()) {
      for (const auto& [path, at] : closed) {
        auto revisions = v->history(path);
        // Leaves only the inner loop. The list stays shorter than closed, so the size check below
        // fails and the pass is repeated after 500 ms.
        if (!revisions || revisions->empty()) break;
        seconds.push_back(static_cast<double>(revisions->back().captured_ns - at) / 1e9);
      }
    }
    if (seconds.size() == closed.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::cout << "load after: " << load_line();
  ::kill(watcher, SIGTERM);
  const int code = wait_for(watcher);
  // Checked only after the watcher has been stopped and reaped, so this failure leaves no process
  // behind.
  if (seconds.size() != closed.size()) return fail("not every edit was committed in time");
  std::printf("edits=%d gap_ms=%d close_to_commit median=%.3fs p95=%.3fs min=%.3fs max=%.3fs\n",
              edits, gap_ms, percentile(seconds, 0.5), percentile(seconds, 0.95),
              *std::min_element(seconds.begin(), seconds.end()),
              *std::max_element(seconds.begin(), seconds.end()));
  std::printf("watcher exit=%d\n", code);
  return 0;
}

struct Usage {
  double cpu_secs = 0;  // user + system
  std::uint64_t rss = 0;
};

// Gives zeros for whatever it cannot read. cpu_secs is a total since the process started, so a
// caller needs two samples and their difference; rss is the value at this moment.
Usage usage_of(pid_t pid) {
  Usage u;
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // the last one is the sure place to start splitting.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return u;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (in >> field) f.push_back(field);
  // Fields after the name start at 3 (state); utime and stime are 14 and 15.
  if (f.size() > 13) {
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // f[0] is field 3, so field 14 is f[11] and field 15 is f[12]. Both count clock ticks: 250
    // ticks at 100 per second are 2.5 s.
    u.cpu_secs = (std::stod(f[11]) + std::stod(f[12])) / tick;
  }
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // The line gives KiB, and stoull skips the blanks before the number: "VmRSS: 2048 kB" becomes
    // 2097152 bytes.
    if (line.starts_with("VmRSS:")) u.rss = std::stoull(line.substr(6)) * 1024;
  }
  return u;
}

// Takes the first child of the parent's main thread, or nothing when that list is empty or
// unreadable.
std::optional<pid_t> child_of(pid_t parent) {
  std::istringstream in(read_text("/proc/" + std::to_string(parent) + "/task/" +
                                  std::to_string(parent) + "/children"));
  pid_t child = 0;
  if (in >> child) return child;
  return std::nullopt;
}

int idle(int files, int secs) {
  if (!make_vault()) return fail("cannot make the vault");
  // 100 files to a folder, 100 folders to a group.
  for (int i = 0; i < files; ++i) {
    const fs::path folder =
        g_work / "docs" / ("g" + std::to_string(i / 10000)) / ("f" + std::to_string(i / 100));
    // Files come in order, so a folder is made at its first file: file 12300 creates g1/f123, and
    // files 12301 to 12399 find it there.
    if (i % 100 == 0) fs::create_directories(folder);
    write_file(folder / ("file-" + std::to_string(i) + ".txt"), "file " + std::to_string(i) + "\n");
  }
  const auto scan_started = Clock::now();
  // Captures the whole tree before the watcher starts, so the idle figures do not include the
  // first capture.
  if (!run_cli({"scan", (g_work / "vault").string(), "--timeout-secs", "3600"})) {
    return fail("the first capture failed");
  }
  std::printf("first capture by scan: %.1fs\n",
              std::chrono::duration<double>(Clock::now() - scan_started).count());

  const fs::path log = g_work / "watch.log";
  const pid_t watcher = spawn_cli({"watch", (g_work / "vault").string()}, log);
  if (watcher <= 0) return fail("cannot start the watcher");
  if (!wait_for_text(log, "online_only=", std::chrono::seconds(600))) {
    ::kill(watcher, SIGTERM);
    wait_for(watcher);
    return fail("the watcher's first reconcile did not end");
  }
  // Let the start-up work settle before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // Looked up once, and the same pid is used for both samples. Without a worker both samples are
  // zero, and its figures print as 0.
  const auto worker = child_of(watcher);
  std::cout << "load before: " << load_line();
  const Usage w0 = usage_of(watcher);
  const Usage k0 = worker ? usage_of(*worker) : Usage{};
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  // The percentages divide by the time that really passed, not by secs, as a sleep may overrun.
  // 0.3 s of CPU over 60 s is 0.5%.
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const Usage w1 = usage_of(watcher);
  const Usage k1 = worker ? usage_of(*worker) : Usage{};
  std::cout << "load after: " << load_line();
  ::kill(watcher, SIGTERM);
  const int code = wait_for(watcher);
  std::printf("files=%d idle=%.0fs watcher cpu=%.3f%% rss=%.1fMiB worker cpu=%.3f%% rss=%.1fMiB\n",
              files, wall, 100.0 * (w1.cpu_secs - w0.cpu_secs) / wall,
              static_cast<double>(w1.rss) / 1048576.0, 100.0 * (k1.cpu_secs - k0.cpu_secs) / wall,
              static_cast<double>(k1.rss) / 1048576.0);
  std::printf("watcher exit=%d\n", code);
  return 0;
}

int requests(int count) {
  if (!make_vault()) return fail("cannot make the vault");
  namespace protocol = kestrin_worker::protocol;
  auto client = kestrin_worker::client::VaultWorker::with_limits(
      KESTRIN_WORKER_PROGRAM, capped_worker::Limits{kestrin_worker::client::kMemoryCap,
                                                    kestrin_worker::client::kWallLimit});
  if (!client) return fail("no worker client");
  protocol::Request::Open open;
  open.root = (g_work / "vault").string();
  open.volume_root = "/";
  open.keys = protocol::Keys{protocol::KeyStoreKind::None, (g_work / "keys").string()};
  // Opening comes before the clock starts, so its cost stays out of the average. The reply carries
  // the vault name that each hint must give.
  auto opened = client->call(protocol::Request{open});
  if (!opened) return fail("open: " + opened.error().text());
  const std::string name = opened->get<protocol::Reply::Opened>().vault;
  write_file(g_work / "docs" / "a.txt", "a\n");
  std::cout << "load before: " << load_line();
  const auto t0 = Clock::now();
  // One call at a time over the same client, each waiting for its reply, so the total divided by
  // count is a mean round trip: 500 hints in 1 s give 2 ms.
  for (int i = 0; i < count; ++i) {
    auto r = client->call(protocol::Request{
        protocol::Request::Hint{name, (g_work / "docs" / "a.txt").string(), std::nullopt}});
    if (!r) return fail("hint: " + r.error().text());
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::cout << "load after: " << load_line();
  std::printf("hints=%d round_trip=%.3fms\n", count, 1000.0 * secs / count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    return fail(
        "usage: watch_bench latency <work> <edits> [gap-ms] | idle <work> <files> [secs] | "
        "requests <work> <count>");
  }
  const std::string what = argv[1];
  // Made absolute so that the paths handed to other programs do not depend on the directory they
  // run in.
  g_work = fs::absolute(argv[2]);
  // Refusing an existing folder keeps the bench from writing into other data, and gives each run a
  // new vault and new logs.
  if (fs::exists(g_work)) return fail(g_work.string() + " exists already");
  fs::create_directories(g_work);
  set_env();
  const int n = std::atoi(argv[3]);
  const int extra = argc > 4 ? std::atoi(argv[4]) : 0;
  // A missing, zero or non-numeric last argument comes out as 0 and selects the default, here a
  // 500 ms gap.
  if (what == "latency") return latency(n, extra > 0 ? extra : 500);
  if (what == "idle") return idle(n, extra > 0 ? extra : 60);
  if (what == "requests") return requests(n);
  return fail("unknown benchmark " + what);
}
