// A soak run of one shared folder: owner a and member b (two real
// `kestrin-cli watch` processes in network namespaces of their own, the
// end-to-end tests' set-up) change it at once for the given minutes, 2 to 4
// changes a second on each side (create, rewrite, delete, rename) in
// folders only a changes (a0..a2), folders only b changes (b0..b2) and
// folders both change (ab0..ab3). b's watch is killed once with SIGKILL (at
// 30% of the run) and started again, and the link is cut once for 30 s (at
// 60%). Run by hand, as root:
//
//   build/bench/soak_bench <minutes> [--seed N] [--keep DIR]
//
// Every write is a token of its own: a line naming side, sequence number,
// path and length, then that many bytes made from the first three, so that
// any file can be told to be one whole write or not. Each change goes in
// with one rename (a new file is written beside the folder first): a
// rewrite swaps it with what stands at the path (RENAME_EXCHANGE) and a
// delete moves the file out, and what was taken away is read afterwards.
// So the run knows exactly which writes a side knowingly superseded, even
// when the other device's version had just landed there. A rename keeps the
// content and supersedes nothing.
//
// At the end it waits (up to 120 s after the last change) for the two
// copies to hold the same files for 15 s, and prints whether and when they
// converged, whether every file in both copies is a whole token some side
// wrote, whether the folders one side changed ended as that side left them,
// and for each side how many of its last writes (the last write it made to
// each path) are missing from both copies: in no file of either (at any
// path, conflict copies included; the recycle folders do not count) and
// superseded by no later change of either side. The first few missing ones
// are listed with their path's history (the run's changes and both sides'
// activity logs, gathered as the run goes). With --keep, the change log,
// the activity logs and both watches' output are written to DIR.
//
// Everything it makes lives in one temporary folder and goes at the end;
// both watches are stopped by their ids and the namespaces removed, also
// after Ctrl-C or SIGTERM (cli/tests/two_devices.sh). Exit code 0 when
// every check held, 3 when one did not, 1 when the set-up failed, 130 when
// interrupted.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/mixed_tree.h"
#include "cli/tests/two_devices.h"

namespace {

using kestrin_bench::content_of;
using kestrin_cli::testing::Device;
using kestrin_cli::testing::TwoDevices;
namespace fs = std::filesystem;
namespace json = kestrin::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kShare = "50a4be0c4f01de25";
constexpr int kNames = 8;  // f0.txt .. f7.txt in each folder
const std::array<std::vector<std::string>, 2> kOwn = {std::vector<std::string>{"a0", "a1", "a2"},
                                                      std::vector<std::string>{"b0", "b1", "b2"}};
const std::vector<std::string> kBoth = {"ab0", "ab1", "ab2", "ab3"};
constexpr auto kCut = 30s;
// The copies must stay the same this long to count as converged.
constexpr auto kSettled = 15s;
constexpr auto kConvergeLimit = 120s;

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

int fail(const std::string& why) {
  std::fprintf(stderr, "soak_bench: %s\n", why.c_str());
  return 1;
}

// Sleeps `d` unless asked to stop meanwhile.
void nap(Clock::duration d) {
  const auto until = Clock::now() + d;
  while (!g_stop && Clock::now() < until) {
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 100ms));
  }
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- tokens ----------------------------------------------------------------------

// The whole content of side's write number `seq` at `path`: its header
// line, then `n` bytes that follow from the header alone.
std::string token(char side, std::uint64_t seq, const std::string& path, std::size_t n) {
  std::string out = "kestrin-soak " + std::string(1, side) + " " + std::to_string(seq) + " " +
                    path + " " + std::to_string(n) + "\n";
  std::uint64_t x = (seq + 1) * 0x9e3779b97f4a7c15ull ^ (side == 'a' ? 0x5bd1e995u : 0x1b873593u);
  for (const char c : path) x = (x ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  const std::size_t end = out.size() + n;
  out.reserve(end);
  while (out.size() < end) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out.push_back(out.size() % 64 == 63 ? '\n' : static_cast<char>('a' + x % 26));
  }
  return out;
}

std::string key_of(char side, std::uint64_t seq) {
  return std::string(1, side) + std::to_string(seq);
}

// The key ("a17") of a content that is one whole token; "" when it is not.
std::string whole_token(const std::string& content) {
  const std::size_t nl = content.find('\n');
  if (nl == std::string::npos || nl > 512) return "";
  std::istringstream head(content.substr(0, nl));
  std::string magic, side, path;
  std::uint64_t seq = 0;
  std::size_t n = 0;
  if (!(head >> magic >> side >> seq >> path >> n) || magic != "kestrin-soak" ||
      (side != "a" && side != "b") || content.size() != nl + 1 + n) {
    return "";
  }
  return token(side[0], seq, path, n) == content ? key_of(side[0], seq) : "";
}

// ---- the run's record ----------------------------------------------------------------

struct Change {
  double wall = 0;  // Unix seconds
  double at = 0;    // seconds since the start
  char side = 'a';
  std::string kind;  // create, rewrite, delete, rename
  std::string path;
  std::string to;     // rename: the new path
  std::string wrote;  // create, rewrite: the key written
  // rewrite, delete: the key taken away ("" none, "?" not a whole token);
  // rename: the key moved.
  std::string took;

  std::string line() const {
    char t[64];
    std::snprintf(t, sizeof t, "%.3f +%.3f", wall, at);
    std::string out = std::string(t) + " " + side + " " + kind + " " + path;
    if (!to.empty()) out += " -> " + to;
    if (!wrote.empty()) out += " wrote=" + wrote;
    if (!took.empty() || kind == "rewrite" || kind == "delete") {
      out += (kind == "rename" ? " moved=" : " took=") + (took.empty() ? "-" : took);
    }
    return out;
  }
};

class Ledger {
 public:
  explicit Ledger(Clock::time_point t0) : t0_(t0), last_change_(t0) {}

  void wrote(const std::string& key) {
    std::lock_guard lock(mu_);
    written_.insert(key);
  }

  void record(Change c, bool done) {
    std::lock_guard lock(mu_);
    const int s = c.side == 'a' ? 0 : 1;
    if (!done) {
      ++counts_[s]["skipped"];
      return;
    }
    ++counts_[s][c.kind];
    c.wall = wall_now();
    c.at = secs(Clock::now() - t0_);
    last_change_ = Clock::now();
    if (!c.wrote.empty()) last_[s][c.path] = c.wrote;
    if ((c.kind == "rewrite" || c.kind == "delete") && !c.took.empty() && c.took != "?") {
      superseded_.insert(c.took);
    }
    if (one_side(c.path)) {
      auto& model = model_[s];
      if (c.kind == "create" || c.kind == "rewrite") {
        model[c.path] = c.wrote;
      } else if (c.kind == "delete") {
        model.erase(c.path);
      } else if (c.kind == "rename") {
        model[c.to] = model[c.path];
        model.erase(c.path);
      }
    }
    changes_.push_back(std::move(c));
  }

  // Whether a path lies in a folder only one side changes.
  static bool one_side(const std::string& path) {
    const std::string folder = path.substr(0, path.find('/'));
    return std::find(kBoth.begin(), kBoth.end(), folder) == kBoth.end();
  }

  // Read once the sides have stopped.
  const std::set<std::string>& written() const { return written_; }
  const std::set<std::string>& superseded() const { return superseded_; }
  const std::map<std::string, std::string>& last(int s) const { return last_[s]; }
  const std::map<std::string, std::string>& model(int s) const { return model_[s]; }
  const std::map<std::string, int>& counts(int s) const { return counts_[s]; }
  const std::vector<Change>& changes() const { return changes_; }
  Clock::time_point last_change() {
    std::lock_guard lock(mu_);
    return last_change_;
  }

 private:
  std::mutex mu_;
  Clock::time_point t0_;
  Clock::time_point last_change_;
  std::set<std::string> written_;
  std::set<std::string> superseded_;
  std::array<std::map<std::string, std::string>, 2> last_;   // path -> key
  std::array<std::map<std::string, std::string>, 2> model_;  // one-side folders
  std::array<std::map<std::string, int>, 2> counts_;
  std::vector<Change> changes_;
};

// ---- one side's changes --------------------------------------------------------

class Side {
 public:
  Side(char side, fs::path root, fs::path scratch, std::uint64_t seed, Ledger& ledger)
      : side_(side),
        root_(std::move(root)),
        scratch_(std::move(scratch)),
        rng_(seed),
        ledger_(ledger) {
    fs::create_directories(scratch_);
  }

  // Changes until `end`, 2 to 4 a second.
  void run(Clock::time_point end) {
    while (!g_stop && Clock::now() < end) {
      nap(std::chrono::milliseconds(250 + rng_() % 251));
      if (g_stop) break;
      one();
    }
  }

  // Errors other than the races a change expects (the path taken or gone).
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  void one() {
    const auto& own = kOwn[side_ == 'a' ? 0 : 1];
    const std::string& folder =
        rng_() % 2 == 0 ? own[rng_() % own.size()] : kBoth[rng_() % kBoth.size()];
    const std::string rel = folder + "/" + name(rng_() % kNames);
    struct stat st {};
    const bool there = ::lstat((root_ / rel).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const unsigned roll = rng_() % 100;
    if (!there || roll < 45) {
      write(rel);
    } else if (roll < 70) {
      remove(rel);
    } else {
      std::string to;
      for (int i = 0; i < kNames && to.empty(); ++i) {
        const std::string other = folder + "/" + name(rng_() % kNames);
        if (other != rel && !fs::exists(fs::symlink_status(root_ / other))) to = other;
      }
      if (to.empty()) {
        write(rel);
      } else {
        move(rel, to);
      }
    }
  }

  static std::string name(std::uint64_t i) { return "f" + std::to_string(i) + ".txt"; }

  // Mostly small files, some up to 200 KiB, and a few of 300 KiB to 3 MiB,
  // which go by blocks.
  std::size_t size() {
    const unsigned roll = rng_() % 100;
    if (roll < 90) return 40 + rng_() % 4000;
    if (roll < 98) return 4096 + rng_() % (200 << 10);
    return (300 << 10) + rng_() % (3 << 20);
  }

  void error(const std::string& what) {
    if (errors_.size() < 10) errors_.push_back(std::string(1, side_) + ": " + what);
  }

  // The key of what a file taken away held, and the file removed.
  std::string took_from(const fs::path& p) {
    const std::string key = whole_token(content_of(p));
    ::unlink(p.c_str());
    return key.empty() ? "?" : key;
  }

  void write(const std::string& rel) {
    const std::uint64_t seq = ++seq_;
    Change c{0, 0, side_, "create", rel, "", key_of(side_, seq), ""};
    const fs::path tmp = scratch_ / ("w" + std::to_string(seq));
    {
      const std::string bytes = token(side_, seq, rel, size());
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!out.flush()) {
        error("cannot write " + tmp.string());
        ledger_.record(std::move(c), false);
        return;
      }
    }
    ledger_.wrote(c.wrote);
    const fs::path p = root_ / rel;
    bool done = false;
    // A new file goes in only where nothing stands; where something does,
    // it is swapped with it and what was there is read.
    for (int attempt = 0; attempt < 4 && !done; ++attempt) {
      if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, p.c_str(), RENAME_NOREPLACE) == 0) {
        c.kind = "create";
        done = true;
      } else if (errno == ENOENT) {
        std::error_code ec;
        fs::create_directories(p.parent_path(), ec);
      } else if (errno != EEXIST) {
        error("rename to " + rel + ": " + std::strerror(errno));
        break;
      } else if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, p.c_str(), RENAME_EXCHANGE) == 0) {
        c.kind = "rewrite";
        c.took = took_from(tmp);
        done = true;
      } else if (errno != ENOENT) {
        error("exchange with " + rel + ": " + std::strerror(errno));
        break;
      }
    }
    if (!done) ::unlink(tmp.c_str());
    ledger_.record(std::move(c), done);
  }

  void remove(const std::string& rel) {
    Change c{0, 0, side_, "delete", rel, "", "", ""};
    const fs::path out = scratch_ / ("d" + std::to_string(++removed_));
    const bool done = ::rename((root_ / rel).c_str(), out.c_str()) == 0;
    if (done) {
      c.took = took_from(out);
    } else if (errno != ENOENT) {
      error("delete " + rel + ": " + std::strerror(errno));
    }
    ledger_.record(std::move(c), done);
  }

  void move(const std::string& rel, const std::string& to) {
    Change c{0, 0, side_, "rename", rel, to, "", ""};
    // What moves, for the log only: read just before.
    c.took = whole_token(content_of(root_ / rel));
    const bool done = ::renameat2(AT_FDCWD, (root_ / rel).c_str(), AT_FDCWD, (root_ / to).c_str(),
                                  RENAME_NOREPLACE) == 0;
    if (!done && errno != ENOENT && errno != EEXIST) {
      error("rename " + rel + ": " + std::strerror(errno));
    }
    ledger_.record(std::move(c), done);
  }

  char side_;
  fs::path root_;
  fs::path scratch_;
  std::mt19937_64 rng_;
  Ledger& ledger_;
  std::uint64_t seq_ = 0;
  std::uint64_t removed_ = 0;
  std::vector<std::string> errors_;
};

// ---- what the folders hold -------------------------------------------------------

struct Copy {
  std::map<std::string, std::string> files;  // path -> bytes (regular files)
  std::size_t landing = 0;                   // landing files of the sync
};

Copy copy_of(const fs::path& root) {
  Copy out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec || !fs::is_regular_file(st)) continue;
    if (it->path().filename().string().rfind(".kssync-", 0) == 0) {
      ++out.landing;
      continue;
    }
    out.files[fs::relative(it->path(), root).string()] = content_of(it->path());
  }
  return out;
}

bool conflict_copy(const std::string& path) {
  return path.find(" (conflict ") != std::string::npos;
}

std::size_t files_below(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) ++n;
  }
  return n;
}

// The activity log of a device's share, gathered as the run goes: the log
// keeps only its newest events.
class Activity {
 public:
  explicit Activity(fs::path file) : file_(std::move(file)) {}
  void gather() {
    std::istringstream in(content_of(file_));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && seen_.insert(line).second) lines_.push_back(line);
    }
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  fs::path file_;
  std::set<std::string> seen_;
  std::vector<std::string> lines_;
};

// The member's last good round (Unix seconds, 0 when none yet).
std::uint64_t member_last_sync(TwoDevices& devices) {
  const auto answer = devices.ask(devices.b(), R"({"op":"sync_status"})");
  const auto* v = std::get_if<json::Value>(&answer);
  const json::Value* shares = v == nullptr ? nullptr : v->find("shares");
  if (shares == nullptr || shares->as_array() == nullptr) return 0;
  for (const json::Value& s : *shares->as_array()) {
    const json::Value* peers = s.find("peers");
    if (peers == nullptr || peers->as_array() == nullptr || peers->as_array()->empty()) continue;
    const json::Value* at = peers->as_array()->front().find("last_sync");
    if (at != nullptr && at->as_u64() != nullptr) return *at->as_u64();
  }
  return 0;
}

bool write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 0;
  std::uint64_t seed = static_cast<std::uint64_t>(std::time(nullptr));
  fs::path keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if (minutes == 0 && std::atof(arg.c_str()) > 0) {
      minutes = std::atof(arg.c_str());
    } else {
      minutes = 0;
      break;
    }
  }
  if (minutes <= 0) {
    std::fprintf(stderr, "usage: soak_bench <minutes> [--seed N] [--keep DIR]\n");
    return 2;
  }
  if (!keep.empty()) {
    std::error_code ec;
    fs::create_directories(keep, ec);
    if (!fs::is_directory(keep)) return fail("cannot make " + keep.string());
  }

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::string why;
  bool skipped = false;
  auto devices = TwoDevices::make(why, skipped);
  if (!devices) return fail(why);
  Device& a = devices->a();
  Device& b = devices->b();
  if (auto no = devices->start_sync({&a, &b})) return fail("no sync service: " + *no);
  const fs::path owner = a.dir / "Shared", member = b.dir / "Shared";
  fs::create_directories(owner);
  fs::create_directories(member);
  if (!devices->stop(a) || !devices->stop(b) || !devices->trust_each_other() ||
      !devices->share(a, owner, b, member, kShare) || !devices->start(a) || !devices->start(b)) {
    return fail("cannot set the share up");
  }
  // The member's first round.
  for (const auto until = Clock::now() + 60s; member_last_sync(*devices) == 0;) {
    if (g_stop) return 130;
    if (Clock::now() >= until) return fail("the member's first round did not end within 60 s");
    nap(200ms);
  }

  const auto run =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
  std::printf("soak_bench: %.4g min, seed %llu, owner a, member b\n", minutes,
              static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  const auto t0 = Clock::now();
  const auto end = t0 + run;
  Ledger ledger(t0);
  Side side_a('a', owner, a.dir / "scratch", seed * 2 + 1, ledger);
  Side side_b('b', member, b.dir / "scratch", seed * 2 + 2, ledger);
  std::array<Activity, 2> activity = {
      Activity(a.sync_dir() / "shares" / kShare / "activity.jsonl"),
      Activity(b.sync_dir() / "shares" / kShare / "activity.jsonl")};
  std::thread ta([&] { side_a.run(end); });
  std::thread tb([&] { side_b.run(end); });

  // The faults, at 30% and 60% of the run; a ping each minute keeps the
  // set-up up.
  const auto kill_at = t0 + run * 3 / 10;
  const auto cut_at = t0 + run * 6 / 10;
  // While the link is cut: since when.
  bool cutting = false;
  Clock::time_point cut_since{};
  bool killed = false, cut_done = false;
  std::string b_before_kill;
  std::string faults;
  auto last_ping = Clock::now();
  auto last_gather = Clock::now();
  auto link = [&](const char* how) {
    return devices->in(b, {"ip", "link", "set", "veth0", how}).code == 0;
  };
  auto keep_up = [&]() -> bool {
    if (Clock::now() - last_ping >= 60s) {
      if (!devices->ping()) return false;
      last_ping = Clock::now();
    }
    if (Clock::now() - last_gather >= 2s) {
      for (auto& log : activity) log.gather();
      last_gather = Clock::now();
    }
    return true;
  };
  char note[160];
  bool went_down = false;
  while (!g_stop && (Clock::now() < end || cutting)) {
    if (!keep_up()) {
      went_down = true;
      break;
    }
    if (!killed && Clock::now() >= kill_at) {
      killed = true;
      const double at = secs(Clock::now() - t0);
      const pid_t pid = b.pid();
      if (pid <= 0 || ::kill(pid, SIGKILL) != 0 || !devices->stop(b)) {
        went_down = true;
        break;
      }
      // Its output so far: starting it again begins a new one.
      b_before_kill = content_of(b.dir / "watch.out") + "(killed)\n";
      nap(3s);
      if (!devices->start(b)) {
        went_down = true;
        break;
      }
      std::snprintf(note, sizeof note,
                    "b's watch killed (SIGKILL) at %.0f s, running again at %.0f s", at,
                    secs(Clock::now() - t0));
      faults += std::string(faults.empty() ? "" : "; ") + note;
    }
    if (!cut_done && !cutting && Clock::now() >= cut_at) {
      if (!link("down")) {
        went_down = true;
        break;
      }
      cutting = true;
      cut_since = Clock::now();
    }
    if (cutting && Clock::now() - cut_since >= kCut) {
      if (!link("up")) {
        went_down = true;
        break;
      }
      std::snprintf(note, sizeof note, "link cut at %.0f s for %.0f s", secs(cut_since - t0),
                    secs(Clock::now() - cut_since));
      faults += std::string(faults.empty() ? "" : "; ") + note;
      cutting = false;
      cut_done = true;
    }
    nap(200ms);
  }
  if (went_down || g_stop) {
    g_stop = true;
    ta.join();
    tb.join();
    if (went_down) return fail("the set-up went down during the run");
    std::fprintf(stderr, "soak_bench: interrupted\n");
    return 130;
  }
  ta.join();
  tb.join();

  // Converged: the two copies hold the same files, and go on doing so for
  // 15 s, a stretch that began within 120 s of the last change.
  const auto last_change = ledger.last_change();
  bool same = false;
  Clock::time_point same_since{};
  Copy ca, cb;
  bool converged = false;
  while (!g_stop) {
    if (!keep_up()) return fail("the set-up went down while waiting for the copies to converge");
    ca = copy_of(owner);
    cb = copy_of(member);
    const auto now = Clock::now();
    if (ca.files == cb.files && ca.landing == 0 && cb.landing == 0) {
      if (!same) {
        same = true;
        same_since = now;
      }
      if (now - same_since >= kSettled) {
        converged = true;
        break;
      }
    } else {
      same = false;
    }
    if (!same && now - last_change > kConvergeLimit) break;
    nap(500ms);
  }
  if (g_stop) {
    std::fprintf(stderr, "soak_bench: interrupted\n");
    return 130;
  }
  for (auto& log : activity) log.gather();

  // Every file a whole token some side wrote.
  std::vector<std::string> broken;
  std::set<std::string> present;
  std::size_t checked = 0;
  for (const auto& [who, copy] : {std::pair<char, const Copy*>{'a', &ca}, {'b', &cb}}) {
    for (const auto& [path, bytes] : copy->files) {
      ++checked;
      const std::string key = whole_token(bytes);
      if (key.empty() || ledger.written().count(key) == 0) {
        broken.push_back(std::string(1, who) + " " + path + " (" + std::to_string(bytes.size()) +
                         " bytes)");
      } else {
        present.insert(key);
      }
    }
  }
  // The folders one side changed, as that side left them, on both copies.
  std::vector<std::string> astray;
  for (int s = 0; s < 2; ++s) {
    for (const auto& [who, copy] : {std::pair<char, const Copy*>{'a', &ca}, {'b', &cb}}) {
      std::map<std::string, std::string> held;
      for (const auto& [path, bytes] : copy->files) {
        const std::string folder = path.substr(0, path.find('/'));
        if (std::find(kOwn[s].begin(), kOwn[s].end(), folder) == kOwn[s].end()) continue;
        const std::string key = whole_token(bytes);
        held[path] = key.empty() ? "?" : key;
      }
      if (held != ledger.model(s)) {
        astray.push_back(std::string("side ") + (s == 0 ? 'a' : 'b') + "'s folders on " + who);
      }
    }
  }
  // The last writes missing from both copies.
  struct Missing {
    char side;
    std::string path;
    std::string key;
  };
  std::vector<Missing> missing;
  std::array<std::size_t, 2> last_writes{}, missed{};
  for (int s = 0; s < 2; ++s) {
    for (const auto& [path, key] : ledger.last(s)) {
      ++last_writes[s];
      if (present.count(key) != 0 || ledger.superseded().count(key) != 0) continue;
      ++missed[s];
      missing.push_back(Missing{s == 0 ? 'a' : 'b', path, key});
    }
  }
  std::sort(missing.begin(), missing.end(), [&](const Missing& x, const Missing& y) {
    return x.path < y.path || (x.path == y.path && x.side < y.side);
  });

  // The report.
  for (int s = 0; s < 2; ++s) {
    const auto& c = ledger.counts(s);
    auto n = [&](const char* k) {
      const auto it = c.find(k);
      return it == c.end() ? 0 : it->second;
    };
    std::printf(
        "changes by %c: %d (create %d, rewrite %d, delete %d, rename %d; %d not made: "
        "the path taken or gone)\n",
        s == 0 ? 'a' : 'b', n("create") + n("rewrite") + n("delete") + n("rename"), n("create"),
        n("rewrite"), n("delete"), n("rename"), n("skipped"));
  }
  std::printf("faults: %s\n", faults.empty() ? "none (the run was too short)" : faults.c_str());
  if (converged) {
    std::printf("converged: yes, %.1f s after the last change (the same for %.0f s after)\n",
                secs(same_since - last_change), secs(kSettled));
  } else {
    std::printf("converged: no, not within %.0f s of the last change\n", secs(kConvergeLimit));
  }
  std::size_t conflicts_a = 0, conflicts_b = 0;
  for (const auto& [p, _] : ca.files) conflicts_a += conflict_copy(p) ? 1 : 0;
  for (const auto& [p, _] : cb.files) conflicts_b += conflict_copy(p) ? 1 : 0;
  std::printf("files: a %zu, b %zu; conflict copies: a %zu, b %zu; landing files: a %zu, b %zu\n",
              ca.files.size(), cb.files.size(), conflicts_a, conflicts_b, ca.landing, cb.landing);
  std::printf("recycled: a %zu, b %zu\n", files_below(a.sync_dir() / "shares" / kShare / "recycle"),
              files_below(b.sync_dir() / "shares" / kShare / "recycle"));
  std::printf("every file a whole token some side wrote: %s (%zu files)\n",
              broken.empty() ? "yes" : "no", checked);
  for (std::size_t i = 0; i < broken.size() && i < 5; ++i) {
    std::printf("  not a whole token: %s\n", broken[i].c_str());
  }
  std::printf("folders one side changed, as that side left them: %s\n",
              astray.empty() ? "yes" : "no");
  for (const auto& x : astray) std::printf("  not as left: %s\n", x.c_str());
  std::printf("last writes missing from both copies: a %zu of %zu, b %zu of %zu\n", missed[0],
              last_writes[0], missed[1], last_writes[1]);
  for (const auto* errs : {&side_a.errors(), &side_b.errors()}) {
    for (const auto& e : *errs) std::printf("  change failed: %s\n", e.c_str());
  }

  // The first few missing, with what happened at their paths.
  for (std::size_t i = 0; i < missing.size() && i < 5; ++i) {
    const Missing& m = missing[i];
    std::printf("missing: %s, %c's write %s\n", m.path.c_str(), m.side, m.key.c_str());
    const std::string stem = m.path.substr(0, m.path.rfind('.'));
    for (const Change& c : ledger.changes()) {
      if (c.path == m.path || c.to == m.path || c.took == m.key) {
        std::printf("  change   %s\n", c.line().c_str());
      }
    }
    for (int s = 0; s < 2; ++s) {
      for (const auto& line : activity[s].lines()) {
        if (line.find("\"p\":\"" + stem) != std::string::npos) {
          std::printf("  %c's log %s\n", s == 0 ? 'a' : 'b', line.c_str());
        }
      }
    }
  }
  std::fflush(stdout);

  if (!keep.empty()) {
    std::string log;
    for (const Change& c : ledger.changes()) log += c.line() + "\n";
    bool kept = write_file(keep / "changes.log", log);
    for (int s = 0; s < 2; ++s) {
      std::string lines;
      for (const auto& line : activity[s].lines()) lines += line + "\n";
      const std::string side(1, s == 0 ? 'a' : 'b');
      const Device& d = s == 0 ? a : b;
      kept = write_file(keep / ("activity-" + side + ".jsonl"), lines) && kept;
      kept = write_file(keep / ("watch-" + side + ".out"),
                        (s == 1 ? b_before_kill : "") + content_of(d.dir / "watch.out")) &&
             kept;
      kept = write_file(keep / ("watch-" + side + ".err"), content_of(d.dir / "watch.err")) && kept;
    }
    if (!kept) std::fprintf(stderr, "soak_bench: could not write all of %s\n", keep.c_str());
  }
  const bool held = converged && broken.empty() && astray.empty() && missing.empty();
  return held ? 0 : 3;
}
