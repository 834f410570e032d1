// A soak run of one shared folder: owner a and members b and c (real
// `kestrin-cli watch` processes in network namespaces of their own on one
// bridge, the end-to-end tests' set-up) change it at once for the given
// minutes, 2 to 4 changes a second on each side, in folders only that side
// changes (a0..a2, b0..b2, c0..c2) and folders every side changes
// (abc0..abc3), on eight names in each folder at a time, the eight
// drifting (f0.txt..f7.txt first, one name further every 10 s). A change is
// a create, a rewrite, a delete, a rename within its folder, a move into
// another folder (from a side's own folder into any other it changes, from
// a folder all change into another such folder) or, now and then, a rename
// of a whole folder (`abc1` to `abc1r` and, later, back). The owner's watch
// is killed with SIGKILL at 25% of the run and c's at 45%, each started
// again 3 s later; b's link is cut for 90 s from 50%, and a's for 30 s from
// 30 s into b's cut (each side's veth taken down in its own namespace).
// Each fault strikes the moment the sync lands a file on its side after
// its time (15 s later at most), so that it cuts short a round that has
// fetched something. A kill takes the watch and its worker at once.
//
// A fourth device d (the default; `--devices 3` leaves it out) joins the
// share at 40% of the run with an empty folder, as a user would: a makes
// an invitation code for it, d joins with the code and a's user says yes.
// The moment the first file d fetched shows in its folder, d's watch and
// its worker are killed (SIGKILL); while it is down, d's user removes some
// of the files it has and renames others within their folders (`f7.txt` to
// `f7-renamed.txt`, a name no side writes), names no side writes any more
// first and folders every side changes before the others' own; its watch
// starts again 3 s later, and from then on d changes the folder like the
// others (its own folders are d0..d2, those all change abcd0..abcd3).
// With `--devices 2`, only a and b change it (in a0..a2, b0..b2,
// ab0..ab3), b's watch is killed at 30% and b's link cut for 30 s at 60%.
// Run by hand, as root:
//
//   build/bench/soak_bench <minutes> [--devices 2|3|4] [--seed N] [--keep DIR]
//
// Every write is a token of its own: a line naming side, sequence number,
// path and length, then that many bytes made from the first three, so that
// any file can be told to be one whole write or not. Each change goes in
// with one rename (a new file is written beside the folder first): a
// rewrite swaps it with what stands at the path (RENAME_EXCHANGE) and a
// delete moves the file out, and what was taken away is read afterwards.
// So the run knows exactly which writes a side knowingly superseded, even
// when another device's version had just landed there. Renames and moves
// (RENAME_NOREPLACE) keep the content and supersede nothing; a folder
// rename notes the files it took along.
//
// At the end it waits (up to 180 s after the last change; 120 s with two
// devices) for all copies to hold the same files for 15 s, and prints
// whether and when they converged (or the first paths they disagree on),
// whether every file in every copy is a whole token some side wrote,
// whether the folders one side changed ended as that side left them, and
// for each side:
// - how many of its last writes (the last write it made to each path) are
//   missing from all copies: in no file of any (at any path, conflict
//   copies included; the recycle folders do not count) and superseded by no
//   later change of any side;
// - how many of its deletions came back: the paths whose last change by
//   that side took the file away (a delete, a rename or move away, its
//   folder renamed) and that no later change of any side put a file at
//   again, but that a copy holds at the end with a version some side had
//   taken away from that path (deleted, replaced, renamed or moved off), or
//   with bytes no side wrote.
//   Paths held at the end by another write, one never taken away from
//   there, are counted apart: a write made meanwhile, which the deleting
//   side never had there, may stand against a delete. Conflict copies,
//   which the sync names and makes, are left out.
// The files d removed and renamed while it was down count there as d's
// deletions like any other; a line of their own says how many came back.
// The first few missing and undone ones are listed with their path's
// history (the run's changes and every side's activity log, gathered as the
// run goes). With --keep, the change log, the activity logs, every
// watch's output and each side's share state (its index, bases and logs of
// agreed steps, in state-<side>/) are written to DIR.
//
// Everything it makes lives in one temporary folder and goes at the end;
// the watches are stopped by their ids and the namespaces removed, also
// after Ctrl-C or SIGTERM (cli/tests/two_devices.sh). Exit code 0 when
// every check held, 3 when one did not, 1 when the set-up failed, 2 for a
// wrong command line, 130 when interrupted.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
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
#include <memory>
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
// Eight names are in use in each folder at a time: f{k}.txt .. f{k+7}.txt,
// k going up by one every 10 s. A path is changed for about 80 s and left
// alone after, so that what a fault did to it stays to be seen at the end.
constexpr int kNames = 8;
constexpr auto kDrift = 10s;
constexpr int kMaxSides = 4;
// The copies must stay the same this long to count as converged.
constexpr auto kSettled = 15s;
// How long a fault waits for a file to land on its side.
constexpr auto kLandingWait = 15s;

// The folders of the run, set once before the sides start: each side's own
// (side 0 is a) and those every side changes. A folder renamed as a whole
// takes the other of its two names: "abc1" and "abc1r".
struct Layout {
  int sides = 3;
  std::array<std::vector<std::string>, kMaxSides> own;
  std::vector<std::string> shared;

  static Layout of(int sides) {
    Layout l;
    l.sides = sides;
    std::string all;
    for (int s = 0; s < sides; ++s) {
      const char side = static_cast<char>('a' + s);
      all += side;
      for (int i = 0; i < 3; ++i) l.own[s].push_back(side + std::to_string(i));
    }
    for (int i = 0; i < 4; ++i) l.shared.push_back(all + std::to_string(i));
    return l;
  }

  static std::string other_name(const std::string& folder) {
    return folder.back() == 'r' ? folder.substr(0, folder.size() - 1) : folder + "r";
  }
  // The folder's first name ("abc1" for "abc1r" too).
  static std::string base_of(const std::string& folder) {
    return folder.back() == 'r' ? folder.substr(0, folder.size() - 1) : folder;
  }
  // The side whose own folder holds `path` (0 for a), -1 for a folder all
  // sides change.
  int owner_of(const std::string& path) const {
    const std::string base = base_of(path.substr(0, path.find('/')));
    for (int s = 0; s < sides; ++s) {
      if (std::find(own[s].begin(), own[s].end(), base) != own[s].end()) return s;
    }
    return -1;
  }
};
Layout g_layout;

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

char side_name(int s) { return static_cast<char>('a' + s); }

// ---- tokens ----------------------------------------------------------------------

// The whole content of side's write number `seq` at `path`: its header
// line, then `n` bytes that follow from the header alone.
std::string token(char side, std::uint64_t seq, const std::string& path, std::size_t n) {
  std::string out = "kestrin-soak " + std::string(1, side) + " " + std::to_string(seq) + " " +
                    path + " " + std::to_string(n) + "\n";
  constexpr std::array<std::uint64_t, kMaxSides> kSalt = {0x5bd1e995u, 0x1b873593u, 0x85ebca6bu,
                                                          0xc2b2ae35u};
  std::uint64_t x = (seq + 1) * 0x9e3779b97f4a7c15ull ^ kSalt[static_cast<std::size_t>(side - 'a')];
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
  if (!(head >> magic >> side >> seq >> path >> n) || magic != "kestrin-soak" || side.size() != 1 ||
      side[0] < 'a' || side[0] >= 'a' + kMaxSides || content.size() != nl + 1 + n) {
    return "";
  }
  return token(side[0], seq, path, n) == content ? key_of(side[0], seq) : "";
}

// ---- the run's record ----------------------------------------------------------------

struct Change {
  double wall = 0;  // Unix seconds
  double at = 0;    // seconds since the start
  char side = 'a';
  // create, rewrite, delete, rename (within a folder), move (into another
  // folder), folder-rename (path and to are folders)
  std::string kind;
  std::string path;
  std::string to;     // rename, move, folder-rename: the new path
  std::string wrote;  // create, rewrite: the key written
  // rewrite, delete: the key taken away ("" none, "?" not a whole token);
  // rename, move: the key moved.
  std::string took;
  // folder-rename: the files it took along, relative to the folder, each
  // with the key it holds ("?" not a whole token).
  std::vector<std::pair<std::string, std::string>> files;

  // What the change did to one path: put a file there, or took one away
  // (with the key it held, "" unknown).
  struct Effect {
    std::string path;
    bool put = false;
    std::string took;
    std::string key;  // what a put put there, when known
  };
  std::vector<Effect> effects() const {
    if (kind == "create") return {{path, true, "", wrote}};
    if (kind == "rewrite") return {{path, true, took, wrote}};
    if (kind == "delete") return {{path, false, took, ""}};
    if (kind == "rename" || kind == "move") return {{path, false, took, ""}, {to, true, "", took}};
    std::vector<Effect> out;
    for (const auto& [f, key] : files) {
      out.push_back({path + "/" + f, false, key, ""});
      out.push_back({to + "/" + f, true, "", key});
    }
    return out;
  }

  bool touches(const std::string& p) const {
    for (const Effect& e : effects()) {
      if (e.path == p) return true;
    }
    return false;
  }

  std::string line() const {
    char t[64];
    std::snprintf(t, sizeof t, "%.3f +%.3f", wall, at);
    std::string out = std::string(t) + " " + side + " " + kind + " " + path;
    if (!to.empty()) out += " -> " + to;
    if (kind == "folder-rename") {
      out += " (" + std::to_string(files.size()) + " files:";
      for (const auto& [f, key] : files) out += " " + f + "=" + key;
      out += ")";
    }
    if (!wrote.empty()) out += " wrote=" + wrote;
    if (!took.empty() || kind == "rewrite" || kind == "delete") {
      out +=
          (kind == "rename" || kind == "move" ? " moved=" : " took=") + (took.empty() ? "-" : took);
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
    const int s = c.side - 'a';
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
    // A side's own folders change by its hand alone, but for the removals
    // and renames of a joining member while it is down, so their model
    // follows the changes made in them.
    const int from = g_layout.owner_of(c.path);
    auto* model = from < 0 ? nullptr : &model_[static_cast<std::size_t>(from)];
    if (c.kind == "create" || c.kind == "rewrite") {
      if (model) (*model)[c.path] = c.wrote;
    } else if (c.kind == "delete") {
      if (model) model->erase(c.path);
    } else if (c.kind == "rename" || c.kind == "move") {
      std::string key = c.took;
      if (model) {
        key = (*model)[c.path];
        model->erase(c.path);
      }
      const int into = g_layout.owner_of(c.to);
      if (into >= 0) model_[static_cast<std::size_t>(into)][c.to] = key;
    } else if (c.kind == "folder-rename" && model) {
      const std::string was = c.path + "/", now = c.to + "/";
      std::map<std::string, std::string> moved;
      for (auto it = model->lower_bound(was); it != model->end() && it->first.rfind(was, 0) == 0;) {
        moved[now + it->first.substr(was.size())] = it->second;
        it = model->erase(it);
      }
      model->merge(moved);
    }
    changes_.push_back(std::move(c));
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
  std::array<std::map<std::string, std::string>, kMaxSides> last_;   // path -> key
  std::array<std::map<std::string, std::string>, kMaxSides> model_;  // own folders
  std::array<std::map<std::string, int>, kMaxSides> counts_;
  std::vector<Change> changes_;
};

// ---- one side's changes --------------------------------------------------------

// The regular files below a folder, relative to it (landing files left
// out), with the key each holds ("?" not a whole token).
std::vector<std::pair<std::string, std::string>> files_in(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec || !fs::is_regular_file(st)) continue;
    if (it->path().filename().string().rfind(".kssync-", 0) == 0) continue;
    const std::string key = whole_token(content_of(it->path()));
    out.emplace_back(fs::relative(it->path(), folder).string(), key.empty() ? "?" : key);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Side {
 public:
  Side(char side, fs::path root, fs::path scratch, std::uint64_t seed, Ledger& ledger,
       Clock::time_point t0)
      : t0_(t0),
        side_(side),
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

  // A removal and a rename within its folder by the side's user, made
  // while its watch is down; true when made.
  bool remove_now(const std::string& rel) { return remove(rel); }
  bool rename_now(const std::string& rel, const std::string& to) { return move(rel, to, "rename"); }

 private:
  void one() {
    const auto& own = g_layout.own[static_cast<std::size_t>(side_ - 'a')];
    const auto& shared = g_layout.shared;
    const bool mine = rng_() % 2 == 0;
    const std::string base = mine ? own[rng_() % own.size()] : shared[rng_() % shared.size()];
    const unsigned roll = rng_() % 100;
    if (roll < 2) {
      rename_folder(base);
      return;
    }
    const std::string folder = current(base);
    const std::string rel = folder + "/" + name(rng_() % kNames);
    struct stat st {};
    const bool there = ::lstat((root_ / rel).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!there || roll < 45) {
      write(rel);
    } else if (roll < 65) {
      remove(rel);
    } else {
      // Within its folder, or into another: from a side's own folder into
      // any it changes, from a folder all change into another such.
      std::string into = folder;
      if (roll >= 82) {
        std::vector<std::string> others;
        for (const auto* list : {&own, &shared}) {
          if (list == &own && !mine) continue;
          for (const auto& f : *list) {
            if (f != base) others.push_back(f);
          }
        }
        into = current(others[rng_() % others.size()]);
      }
      std::string to;
      for (int i = 0; i < kNames && to.empty(); ++i) {
        const std::string other = into + "/" + name(rng_() % kNames);
        if (other != rel && !fs::exists(fs::symlink_status(root_ / other))) to = other;
      }
      if (to.empty()) {
        write(rel);
      } else {
        move(rel, to, into == folder ? "rename" : "move");
      }
    }
  }

  // The i-th of the names in use now.
  std::string name(std::uint64_t i) const {
    return "f" + std::to_string(i + static_cast<std::uint64_t>((Clock::now() - t0_) / kDrift)) +
           ".txt";
  }

  bool is_dir(const std::string& folder) const {
    struct stat st {};
    return ::lstat((root_ / folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  // The name a folder has here now: its first name unless only the other
  // one stands.
  std::string current(const std::string& base) const {
    const std::string other = Layout::other_name(base);
    return !is_dir(base) && is_dir(other) ? other : base;
  }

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
    Change c{0, 0, side_, "create", rel, "", key_of(side_, seq), "", {}};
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

  bool remove(const std::string& rel) {
    Change c{0, 0, side_, "delete", rel, "", "", "", {}};
    const fs::path out = scratch_ / ("d" + std::to_string(++removed_));
    const bool done = ::rename((root_ / rel).c_str(), out.c_str()) == 0;
    if (done) {
      c.took = took_from(out);
    } else if (errno != ENOENT) {
      error("delete " + rel + ": " + std::strerror(errno));
    }
    ledger_.record(std::move(c), done);
    return done;
  }

  bool move(const std::string& rel, const std::string& to, const char* kind) {
    Change c{0, 0, side_, kind, rel, to, "", "", {}};
    // What moves, for the log only: read just before.
    c.took = whole_token(content_of(root_ / rel));
    bool done = false;
    int err = 0;
    for (int attempt = 0; attempt < 2 && !done; ++attempt) {
      done = ::renameat2(AT_FDCWD, (root_ / rel).c_str(), AT_FDCWD, (root_ / to).c_str(),
                         RENAME_NOREPLACE) == 0;
      err = done ? 0 : errno;
      if (done || err != ENOENT || !fs::exists(fs::symlink_status(root_ / rel))) break;
      // The folder moved into may be gone: made again once.
      std::error_code ec;
      fs::create_directories((root_ / to).parent_path(), ec);
    }
    if (!done && err != ENOENT && err != EEXIST) {
      error(std::string(kind) + " " + rel + ": " + std::strerror(err));
    }
    ledger_.record(std::move(c), done);
    return done;
  }

  // Renames the folder from the name it has here to its other name, where
  // that one is free; notes the files it took along.
  void rename_folder(const std::string& base) {
    const std::string from = current(base);
    Change c{0, 0, side_, "folder-rename", from, Layout::other_name(from), "", "", {}};
    if (!is_dir(from)) {
      ledger_.record(std::move(c), false);
      return;
    }
    const bool done = ::renameat2(AT_FDCWD, (root_ / from).c_str(), AT_FDCWD,
                                  (root_ / c.to).c_str(), RENAME_NOREPLACE) == 0;
    if (done) {
      c.files = files_in(root_ / c.to);
    } else if (errno != ENOENT && errno != EEXIST && errno != ENOTEMPTY) {
      error("folder rename " + from + ": " + std::strerror(errno));
    }
    ledger_.record(std::move(c), done);
  }

  Clock::time_point t0_;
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

// A member's last good round with any device of the share (Unix seconds,
// 0 when none yet).
std::uint64_t last_sync(TwoDevices& devices, const Device& member) {
  const auto answer = devices.ask(member, R"({"op":"sync_status"})");
  const auto* v = std::get_if<json::Value>(&answer);
  const json::Value* shares = v == nullptr ? nullptr : v->find("shares");
  if (shares == nullptr || shares->as_array() == nullptr) return 0;
  std::uint64_t last = 0;
  for (const json::Value& s : *shares->as_array()) {
    const json::Value* peers = s.find("peers");
    if (peers == nullptr || peers->as_array() == nullptr) continue;
    for (const json::Value& p : *peers->as_array()) {
      const json::Value* at = p.find("last_sync");
      if (at != nullptr && at->as_u64() != nullptr) last = std::max(last, *at->as_u64());
    }
  }
  return last;
}

bool write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// The key a copy holds at a path: "-" for none, "?" for bytes that are no
// whole token.
std::string held_at(const Copy& copy, const std::string& path) {
  const auto it = copy.files.find(path);
  if (it == copy.files.end()) return "-";
  const std::string key = whole_token(it->second);
  return key.empty() ? "?" : key;
}

// Waits until the sync lands a file in the folder or one of the folders in
// it (its landing file renamed into place), `limit` at most; true when one
// landed.
bool wait_landing(const fs::path& root, Clock::duration limit) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  ::inotify_add_watch(fd, root.c_str(), IN_MOVED_FROM);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) ::inotify_add_watch(fd, it->path().c_str(), IN_MOVED_FROM);
  }
  bool landed = false;
  alignas(inotify_event) char buf[8192];
  for (const auto until = Clock::now() + limit; !landed && !g_stop && Clock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    for (ssize_t at = 0; n > 0 && at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if (ev->len > 0 && std::strncmp(ev->name, ".kssync-", 8) == 0) landed = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  ::close(fd);
  return landed;
}

// Watches a folder, and every folder made in it, for the first file that
// shows there: one renamed into place or made under a name that is no
// landing file's.
class FirstFile {
 public:
  explicit FirstFile(const fs::path& root)
      : root_(root), fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    add(root_);
  }
  ~FirstFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  FirstFile(const FirstFile&) = delete;
  FirstFile& operator=(const FirstFile&) = delete;

  // True once a file showed, waiting `limit` at most for it.
  bool wait(Clock::duration limit) {
    alignas(inotify_event) char buf[8192];
    for (const auto until = Clock::now() + limit; fd_ >= 0 && !shown_ && !g_stop;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50))) <= 0) {
        continue;
      }
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if ((ev->mask & IN_Q_OVERFLOW) != 0) {
          add(root_);
          continue;
        }
        const auto dir = dirs_.find(ev->wd);
        if (ev->len == 0 || dir == dirs_.end()) continue;
        if ((ev->mask & IN_ISDIR) != 0) {
          add(dir->second / ev->name);
        } else if (std::strncmp(ev->name, ".kssync-", 8) != 0) {
          shown_ = true;
        }
      }
    }
    return shown_;
  }

 private:
  // Watches `dir` and the folders in it, and notes a file already there
  // (one may have landed before the folder was watched).
  void add(const fs::path& dir) {
    if (fd_ < 0 || dirs_.size() > 10000) return;
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    if (wd < 0) return;
    dirs_[wd] = dir;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::file_status st = it->symlink_status(ec);
      if (ec) continue;
      if (fs::is_directory(st)) {
        if (std::none_of(dirs_.begin(), dirs_.end(),
                         [&](const auto& d) { return d.second == it->path(); })) {
          add(it->path());
        }
      } else if (fs::is_regular_file(st) &&
                 it->path().filename().string().rfind(".kssync-", 0) != 0) {
        shown_ = true;
      }
    }
  }

  fs::path root_;
  int fd_;
  std::map<int, fs::path> dirs_;
  bool shown_ = false;
};

// Kills a watch and every process under it (its worker) with SIGKILL, at
// once: the watch is stopped first, so that it does nothing more while
// those are found. The number of processes killed under it; -1 when the
// watch was not there to kill.
int kill_tree(pid_t pid) {
  if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) return -1;
  std::vector<pid_t> under;
  for (std::vector<pid_t> next{pid}; !next.empty() && under.size() < 64;) {
    const pid_t p = next.back();
    next.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(p) + "/task", ec), end;
         !ec && it != end; it.increment(ec)) {
      std::istringstream children(content_of(it->path() / "children"));
      for (long c = 0; children >> c;) {
        under.push_back(static_cast<pid_t>(c));
        next.push_back(static_cast<pid_t>(c));
      }
    }
  }
  int killed = 0;
  for (const pid_t p : under) killed += ::kill(p, SIGKILL) == 0 ? 1 : 0;
  return ::kill(pid, SIGKILL) == 0 ? killed : -1;
}

std::string json_text(const std::string& text) {
  std::string out;
  json::write(out, json::Value(text));
  return out;
}

// A text at a key of an object, "" when there is none.
std::string text_at(const json::Value* v, const char* key) {
  const json::Value* at = v == nullptr ? nullptr : v->find(key);
  return at != nullptr && at->as_string() != nullptr ? *at->as_string() : std::string();
}

// The faults of a run: kills of a watch and cuts of a side's link, each the
// moment a file lands on that side after its time (15 s at most later), so
// that it cuts a round short where that round has fetched something.
struct Kill {
  int side;
  double at;  // share of the run
  bool done = false;
};
struct Cut {
  int side;
  double at;                // share of the run
  Clock::duration after{};  // added to `at`
  Clock::duration length{};
  bool down = false, done = false, landed = false;
  Clock::time_point since{};
};

}  // namespace

int main(int argc, char** argv) {
  double minutes = 0;
  int sides = 4;
  std::uint64_t seed = static_cast<std::uint64_t>(std::time(nullptr));
  fs::path keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if (arg == "--devices" && i + 1 < argc) {
      const std::string n = argv[++i];
      sides = n == "2" ? 2 : n == "3" ? 3 : n == "4" ? 4 : 0;
      if (sides == 0) {
        minutes = 0;
        break;
      }
    } else if (minutes == 0 && std::atof(arg.c_str()) > 0) {
      minutes = std::atof(arg.c_str());
    } else {
      minutes = 0;
      break;
    }
  }
  if (minutes <= 0) {
    std::fprintf(stderr, "usage: soak_bench <minutes> [--devices 2|3|4] [--seed N] [--keep DIR]\n");
    return 2;
  }
  if (!keep.empty()) {
    std::error_code ec;
    fs::create_directories(keep, ec);
    if (!fs::is_directory(keep)) return fail("cannot make " + keep.string());
  }
  g_layout = Layout::of(sides);
  const bool three = sides >= 3;
  // The fourth device joins during the run; the others share from the start.
  const bool joining = sides == 4;
  const std::size_t joiner = 3;
  const auto converge_limit = three ? 180s : 120s;

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::string why;
  bool skipped = false;
  auto devices = TwoDevices::make(why, skipped, false, false, three, joining);
  if (!devices) return fail(why);
  std::vector<Device*> dev = {&devices->a(), &devices->b()};
  if (three) dev.push_back(&devices->c());
  if (joining) dev.push_back(&devices->d());
  const auto n = static_cast<std::size_t>(sides);
  // The devices that share the folder from the start.
  const std::size_t first_n = joining ? joiner : n;
  std::vector<fs::path> root;
  for (Device* d : dev) root.push_back(d->dir / "Shared");
  for (Device* d : dev) {
    if (auto no = devices->start_sync({d})) return fail("no sync service: " + *no);
  }
  for (const auto& r : root) fs::create_directories(r);
  bool stopped = true;
  for (std::size_t s = 0; s < first_n; ++s) stopped = devices->stop(*dev[s]) && stopped;
  std::vector<TwoDevices::Member> members;
  for (std::size_t s = 1; s < first_n; ++s) members.push_back({dev[s], root[s], false});
  if (!stopped || !devices->trust_each_other() ||
      !devices->share(*dev[0], root[0], members, kShare)) {
    return fail("cannot set the share up");
  }
  for (std::size_t s = 0; s < first_n; ++s) {
    if (!devices->start(*dev[s])) return fail(std::string("cannot start side ") + dev[s]->side);
  }
  // Every member's first round.
  for (std::size_t s = 1; s < first_n; ++s) {
    for (const auto until = Clock::now() + 60s; last_sync(*devices, *dev[s]) == 0;) {
      if (g_stop) return 130;
      if (Clock::now() >= until) {
        return fail(std::string("member ") + dev[s]->side +
                    "'s first round did not end within 60 s");
      }
      nap(200ms);
    }
  }

  const auto run =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
  std::printf("soak_bench: %.4g min, seed %llu, owner a, %s\n", minutes,
              static_cast<unsigned long long>(seed),
              joining ? "members b and c, d joining at 40%"
              : three ? "members b and c"
                      : "member b");
  std::fflush(stdout);
  const auto t0 = Clock::now();
  const auto end = t0 + run;
  Ledger ledger(t0);
  std::vector<std::unique_ptr<Side>> side;
  std::vector<Activity> activity;
  for (std::size_t s = 0; s < n; ++s) {
    side.push_back(std::make_unique<Side>(side_name(static_cast<int>(s)), root[s],
                                          dev[s]->dir / "scratch", seed * 3 + 1 + s, ledger, t0));
    activity.emplace_back(dev[s]->sync_dir() / "shares" / kShare / "activity.jsonl");
  }
  std::vector<std::thread> threads;
  for (std::size_t s = 0; s < first_n; ++s) {
    threads.emplace_back([sd = side[s].get(), end] { sd->run(end); });
  }
  auto join = [&] {
    for (auto& t : threads) t.join();
  };

  // The faults; a ping each minute keeps the set-up up.
  std::vector<Kill> kills;
  std::vector<Cut> cuts;
  struct {
    double at = 0.40;  // share of the run
    bool done = false;
    // The paths d's user removed or renamed away while it was down.
    std::vector<std::string> taken;
  } join_at;
  join_at.done = !joining;
  if (three) {
    kills = {{0, 0.25}, {2, 0.45}};
    cuts = {{1, 0.50, 0s, 90s}, {0, 0.50, 30s, 30s}};
  } else {
    kills = {{1, 0.30}};
    cuts = {{1, 0.60, 0s, 30s}};
  }
  auto at = [&](double share, Clock::duration after = 0s) {
    return t0 + std::chrono::duration_cast<Clock::duration>(run * share) + after;
  };
  std::string faults;
  std::vector<std::string> before_kill(n);
  auto last_ping = Clock::now();
  auto last_gather = Clock::now();
  auto link = [&](int s, const char* how) {
    return devices->in(*dev[static_cast<std::size_t>(s)], {"ip", "link", "set", "veth0", how})
               .code == 0;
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
  auto cutting = [&] {
    return std::any_of(cuts.begin(), cuts.end(), [](const Cut& c) { return c.down; });
  };
  char note[240];
  // d joins by an invitation code of a's, a's user saying yes; it is killed
  // the moment its first file shows, its user removes and renames some of
  // the files it has then, and it starts again 3 s later. "" when done (or
  // asked to stop), else why the set-up failed.
  auto join_member = [&]() -> std::string {
    Device& d = *dev[joiner];
    const fs::path& folder = root[joiner];
    FirstFile first(folder);
    const auto made = devices->ask(
        *dev[0], R"({"op":"sync_share","folder":)" + json_text(root[0].string()) + "}");
    std::string code;
    if (const auto* v = std::get_if<json::Value>(&made)) {
      const json::Value* invites = v->find("invites");
      if (invites != nullptr && invites->as_array() != nullptr) {
        for (const json::Value& inv : *invites->as_array()) {
          if (text_at(&inv, "share") == kShare && !text_at(&inv, "code").empty()) {
            code = text_at(&inv, "code");
          }
        }
      }
    }
    if (code.empty()) {
      const auto* e = std::get_if<std::string>(&made);
      return "a made no invitation code for the share: " + (e ? *e : "none in its answer");
    }
    const auto started = devices->ask(d, R"({"op":"sync_join","code":)" + json_text(code) +
                                             R"(,"folder":)" + json_text(folder.string()) + "}");
    if (const auto* e = std::get_if<std::string>(&started)) return "d cannot join: " + *e;
    // a's user says yes.
    std::string pending;
    for (const auto until = Clock::now() + 60s; pending.empty() && !g_stop;) {
      if (!keep_up()) return "the set-up went down";
      if (Clock::now() >= until) return "d's request to join did not reach a within 60 s";
      const auto st = devices->ask(*dev[0], R"({"op":"sync_status"})");
      const auto* v = std::get_if<json::Value>(&st);
      const json::Value* p = v == nullptr ? nullptr : v->find("pending");
      if (p != nullptr && p->as_array() != nullptr && !p->as_array()->empty()) {
        pending = text_at(&p->as_array()->front(), "id");
      } else {
        nap(100ms);
      }
    }
    if (g_stop) return "";
    const auto yes = devices->ask(
        *dev[0], R"({"op":"sync_decide","id":)" + json_text(pending) + R"(,"allow":true})");
    if (const auto* e = std::get_if<std::string>(&yes)) return "a's yes to d failed: " + *e;
    const double allowed = secs(Clock::now() - t0);
    // Killed the moment its first file shows (180 s at most).
    bool shown = false;
    for (const auto until = Clock::now() + 180s; !shown && !g_stop && Clock::now() < until;) {
      if (!keep_up()) return "the set-up went down";
      shown = first.wait(1s);
    }
    if (g_stop) return "";
    std::string state;
    if (!shown) {
      const auto st = devices->ask(d, R"({"op":"sync_status"})");
      const auto* v = std::get_if<json::Value>(&st);
      const json::Value* j = v == nullptr ? nullptr : v->find("join");
      state = "its join " + text_at(j, "state") + " " + text_at(j, "error");
    }
    const double when = secs(Clock::now() - t0);
    const int under = kill_tree(d.pid());
    if (under < 0 || !devices->stop(d)) return "cannot kill d's watch";
    before_kill[joiner] += content_of(d.dir / "watch.out") + "(killed)\n";

    // What its user removes and renames: names no side writes any more
    // first (one to spare behind the first name in use), in folders every
    // side changes before the others' own.
    const long first_in_use = static_cast<long>((Clock::now() - t0) / kDrift) - 1;
    const auto held = files_in(folder);
    std::vector<std::pair<int, std::string>> pick;
    for (const auto& [rel, key] : held) {
      const std::size_t slash = rel.find('/');
      unsigned long i = 0;
      char tail = 0;
      if (key == "?" || slash == std::string::npos ||
          std::sscanf(rel.c_str() + slash + 1, "f%lu.tx%c", &i, &tail) != 2 ||
          rel.substr(slash + 1) != "f" + std::to_string(i) + ".txt") {
        continue;
      }
      const int rank =
          (static_cast<long>(i) < first_in_use ? 0 : 2) + (g_layout.owner_of(rel) < 0 ? 0 : 1);
      pick.emplace_back(rank, rel);
    }
    std::mt19937_64 rng(seed * 7 + 5);
    std::shuffle(pick.begin(), pick.end(), rng);
    std::stable_sort(pick.begin(), pick.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    int removed = 0, renamed = 0;
    for (std::size_t i = 0; i < pick.size() && i < 6; ++i) {
      const std::string& rel = pick[i].second;
      if (!(i % 2 == 0
                ? side[joiner]->remove_now(rel)
                : side[joiner]->rename_now(rel, rel.substr(0, rel.size() - 4) + "-renamed.txt"))) {
        continue;
      }
      join_at.taken.push_back(rel);
      ++(i % 2 == 0 ? removed : renamed);
    }
    nap(3s);
    if (g_stop) return "";
    if (!devices->start(d)) return "cannot start d's watch again";
    threads.emplace_back([sd = side[joiner].get(), end] { sd->run(end); });
    char text[400];
    std::snprintf(
        text, sizeof text,
        "d joined at %.0f s (a's yes), killed (SIGKILL, its watch and %d processes under it) at "
        "%.0f s %s (%zu files in its folder then), %d of them removed and %d renamed while it "
        "was down, running again at %.0f s",
        allowed, under, when,
        shown ? "as its first file showed" : ("with no file shown within 180 s, " + state).c_str(),
        held.size(), removed, renamed, secs(Clock::now() - t0));
    faults += std::string(faults.empty() ? "" : "; ") + text;
    return "";
  };
  std::string went_why;
  bool went_down = false;
  while (!g_stop && !went_down && (Clock::now() < end || cutting())) {
    if (!keep_up()) {
      went_down = true;
      break;
    }
    if (!join_at.done && Clock::now() >= at(join_at.at)) {
      join_at.done = true;
      went_why = join_member();
      if (!went_why.empty()) {
        went_down = true;
        break;
      }
    }
    for (Kill& k : kills) {
      if (k.done || Clock::now() < at(k.at)) continue;
      k.done = true;
      const auto s = static_cast<std::size_t>(k.side);
      const pid_t pid = dev[s]->pid();
      const bool landed = wait_landing(root[s], kLandingWait);
      const double when = secs(Clock::now() - t0);
      const int under = kill_tree(pid);
      if (under < 0 || !devices->stop(*dev[s])) {
        went_down = true;
        break;
      }
      // Its output so far: starting it again begins a new one.
      before_kill[s] += content_of(dev[s]->dir / "watch.out") + "(killed)\n";
      nap(3s);
      if (!devices->start(*dev[s])) {
        went_down = true;
        break;
      }
      std::snprintf(note, sizeof note,
                    "%c's watch and %d processes under it killed (SIGKILL) at %.0f s%s, running "
                    "again at %.0f s",
                    side_name(k.side), under, when, landed ? " as a file landed" : " (none landed)",
                    secs(Clock::now() - t0));
      faults += std::string(faults.empty() ? "" : "; ") + note;
    }
    for (Cut& c : cuts) {
      if (went_down || c.done) continue;
      if (!c.down && Clock::now() >= at(c.at, c.after) && Clock::now() < end) {
        c.landed = wait_landing(root[static_cast<std::size_t>(c.side)], kLandingWait);
        if (!link(c.side, "down")) {
          went_down = true;
          break;
        }
        c.down = true;
        c.since = Clock::now();
      }
      if (c.down && Clock::now() - c.since >= c.length) {
        if (!link(c.side, "up")) {
          went_down = true;
          break;
        }
        std::snprintf(note, sizeof note, "%c's link cut at %.0f s%s for %.0f s", side_name(c.side),
                      secs(c.since - t0), c.landed ? " as a file landed" : " (none landed)",
                      secs(Clock::now() - c.since));
        faults += std::string(faults.empty() ? "" : "; ") + note;
        c.down = false;
        c.done = true;
      }
    }
    nap(200ms);
  }
  if (went_down || g_stop) {
    g_stop = true;
    join();
    if (went_down) {
      return fail(went_why.empty() ? "the set-up went down during the run" : went_why);
    }
    std::fprintf(stderr, "soak_bench: interrupted\n");
    return 130;
  }
  join();
  std::size_t unreached = 0;
  for (const Kill& k : kills) unreached += k.done ? 0 : 1;
  for (const Cut& c : cuts) unreached += c.done ? 0 : 1;
  unreached += join_at.done ? 0 : 1;

  // Converged: every copy holds the same files, and goes on doing so for
  // 15 s, a stretch that began within the limit after the last change.
  const auto last_change = ledger.last_change();
  bool same = false;
  Clock::time_point same_since{};
  std::vector<Copy> copy(n);
  bool converged = false;
  while (!g_stop) {
    if (!keep_up()) return fail("the set-up went down while waiting for the copies to converge");
    bool alike = true;
    for (std::size_t s = 0; s < n; ++s) {
      copy[s] = copy_of(root[s]);
      alike = alike && copy[s].landing == 0 && copy[s].files == copy[0].files;
    }
    const auto now = Clock::now();
    if (alike) {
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
    if (!same && now - last_change > converge_limit) break;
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
  for (std::size_t s = 0; s < n; ++s) {
    for (const auto& [path, bytes] : copy[s].files) {
      ++checked;
      const std::string key = whole_token(bytes);
      if (key.empty() || ledger.written().count(key) == 0) {
        broken.push_back(std::string(1, side_name(static_cast<int>(s))) + " " + path + " (" +
                         std::to_string(bytes.size()) + " bytes)");
      } else {
        present.insert(key);
      }
    }
  }
  // The folders one side changed, as that side left them, on every copy.
  std::vector<std::string> astray;
  for (int s = 0; s < sides; ++s) {
    for (std::size_t on = 0; on < n; ++on) {
      std::map<std::string, std::string> held;
      for (const auto& [path, bytes] : copy[on].files) {
        if (g_layout.owner_of(path) != s) continue;
        const std::string key = whole_token(bytes);
        held[path] = key.empty() ? "?" : key;
      }
      const auto& model = ledger.model(s);
      if (held == model) continue;
      // The first paths that differ: what the copy holds, what was left.
      std::string which;
      int shown = 0;
      for (auto h = held.cbegin(), m = model.cbegin();
           (h != held.end() || m != model.end()) && shown < 3;) {
        std::string path, got = "-", left = "-";
        if (m == model.end() || (h != held.end() && h->first < m->first)) {
          path = h->first;
          got = (h++)->second;
        } else if (h == held.end() || m->first < h->first) {
          path = m->first;
          left = (m++)->second;
        } else {
          path = h->first;
          got = (h++)->second;
          left = (m++)->second;
        }
        if (got == left) continue;
        which += "; " + path + " holds " + got + ", left " + left;
        ++shown;
      }
      astray.push_back(std::string("side ") + side_name(s) + "'s folders on " +
                       side_name(static_cast<int>(on)) + which);
    }
  }
  // The last writes missing from every copy.
  struct Missing {
    char side;
    std::string path;
    std::string key;
  };
  std::vector<Missing> missing;
  std::array<std::size_t, kMaxSides> last_writes{}, missed{};
  for (int s = 0; s < sides; ++s) {
    for (const auto& [path, key] : ledger.last(s)) {
      ++last_writes[s];
      if (present.count(key) != 0 || ledger.superseded().count(key) != 0) continue;
      ++missed[s];
      missing.push_back(Missing{side_name(s), path, key});
    }
  }
  std::sort(missing.begin(), missing.end(), [&](const Missing& x, const Missing& y) {
    return x.path < y.path || (x.path == y.path && x.side < y.side);
  });
  // The deletions undone: paths a side's last change took a file away from,
  // that no later change put a file at, and that a copy holds at the end
  // with a version some side had taken away from there and no side put
  // back since (by a rename or a move). (A version replaced
  // at another path may have been moved here meanwhile by a side that never
  // saw it replaced.)
  struct Undone {
    char side;
    std::string path;
    double at;
  };
  std::vector<Undone> undone;
  std::array<std::size_t, kMaxSides> deletions{}, came_back{}, stood{};
  {
    std::map<std::string, std::size_t> last_put;  // path -> index of the last change
    std::array<std::map<std::string, std::pair<std::size_t, bool>>, kMaxSides> last_act;
    std::map<std::string, std::set<std::string>> taken;  // path -> keys taken from there
    const auto& changes = ledger.changes();
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const auto s = static_cast<std::size_t>(changes[i].side - 'a');
      for (const auto& e : changes[i].effects()) {
        last_act[s][e.path] = {i, e.put};
        if (e.put) last_put[e.path] = i;
        if (!e.took.empty()) taken[e.path].insert(e.took);
        // A version put back by a rename or a move is there by right again.
        if (!e.key.empty()) taken[e.path].erase(e.key);
      }
    }
    for (int s = 0; s < sides; ++s) {
      for (const auto& [path, act] : last_act[s]) {
        // Conflict copies are named and made by the sync; a side only
        // carries them along with a folder it renames.
        if (act.second || conflict_copy(path)) continue;
        const auto put = last_put.find(path);
        if (put != last_put.end() && put->second > act.first) continue;
        ++deletions[s];
        bool back = false, stale = false;
        for (const Copy& c : copy) {
          const std::string key = held_at(c, path);
          if (key == "-") continue;
          back = true;
          if (key == "?" || taken[path].count(key) != 0) stale = true;
        }
        if (stale) {
          ++came_back[s];
          undone.push_back(Undone{side_name(s), path, changes[act.first].at});
        } else if (back) {
          ++stood[s];
        }
      }
    }
  }
  std::sort(undone.begin(), undone.end(), [](const Undone& x, const Undone& y) {
    return x.path < y.path || (x.path == y.path && x.side < y.side);
  });

  // The report.
  auto per_side = [&](auto figure) {
    std::string out;
    for (int s = 0; s < sides; ++s) {
      out += std::string(s == 0 ? "" : ", ") + side_name(s) + " " + figure(s);
    }
    return out;
  };
  for (int s = 0; s < sides; ++s) {
    const auto& c = ledger.counts(s);
    auto count = [&](const char* k) {
      const auto it = c.find(k);
      return it == c.end() ? 0 : it->second;
    };
    std::printf(
        "changes by %c: %d (create %d, rewrite %d, delete %d, rename %d, move %d, folder rename "
        "%d; %d not made: the path taken or gone)\n",
        side_name(s),
        count("create") + count("rewrite") + count("delete") + count("rename") + count("move") +
            count("folder-rename"),
        count("create"), count("rewrite"), count("delete"), count("rename"), count("move"),
        count("folder-rename"), count("skipped"));
  }
  std::printf("faults: %s%s\n", faults.empty() ? "none" : faults.c_str(),
              unreached == 0   ? ""
              : faults.empty() ? " (the run was too short)"
                               : "; the others not reached (the run was too "
                                 "short)");
  if (converged) {
    std::printf(
        "converged: yes, %.1f s after the last change (%s the same for %.0f s "
        "after)\n",
        secs(same_since - last_change),
        n == 2 ? "both copies" : ("all " + std::to_string(n) + " copies").c_str(), secs(kSettled));
  } else {
    std::set<std::string> paths;
    for (const Copy& c : copy) {
      for (const auto& [p, _] : c.files) paths.insert(p);
    }
    std::vector<std::string> apart;
    for (const auto& p : paths) {
      std::string held;
      bool differ = false;
      for (std::size_t s = 0; s < n; ++s) {
        const std::string key = held_at(copy[s], p);
        held += std::string(s == 0 ? "" : ", ") + side_name(static_cast<int>(s)) + " " + key;
        const auto it = copy[s].files.find(p), first = copy[0].files.find(p);
        differ = differ || (it == copy[s].files.end()) != (first == copy[0].files.end()) ||
                 (it != copy[s].files.end() && it->second != first->second);
      }
      if (differ) apart.push_back(p + ": " + held);
    }
    std::printf("converged: no, not within %.0f s of the last change (%zu paths apart%s)\n",
                secs(converge_limit), apart.size(),
                std::any_of(copy.begin(), copy.end(), [](const Copy& c) { return c.landing > 0; })
                    ? ", landing files left"
                    : "");
    for (std::size_t i = 0; i < apart.size() && i < 8; ++i) {
      std::printf("  apart: %s\n", apart[i].c_str());
    }
  }
  std::printf("files: %s; conflict copies: %s; landing files: %s\n",
              per_side([&](int s) { return std::to_string(copy[s].files.size()); }).c_str(),
              per_side([&](int s) {
                std::size_t k = 0;
                for (const auto& [p, _] : copy[s].files) k += conflict_copy(p) ? 1 : 0;
                return std::to_string(k);
              }).c_str(),
              per_side([&](int s) { return std::to_string(copy[s].landing); }).c_str());
  std::printf("recycled: %s\n", per_side([&](int s) {
                                  return std::to_string(files_below(dev[s]->sync_dir() / "shares" /
                                                                    kShare / "recycle"));
                                }).c_str());
  std::printf("every file a whole token some side wrote: %s (%zu files)\n",
              broken.empty() ? "yes" : "no", checked);
  for (std::size_t i = 0; i < broken.size() && i < 5; ++i) {
    std::printf("  not a whole token: %s\n", broken[i].c_str());
  }
  std::printf("folders one side changed, as that side left them: %s\n",
              astray.empty() ? "yes" : "no");
  for (const auto& x : astray) std::printf("  not as left: %s\n", x.c_str());
  std::printf("last writes missing from all copies: %s\n",
              per_side([&](int s) {
                return std::to_string(missed[s]) + " of " + std::to_string(last_writes[s]);
              }).c_str());
  std::printf("deletions undone: %s\n", per_side([&](int s) {
                                          return std::to_string(came_back[s]) + " of " +
                                                 std::to_string(deletions[s]);
                                        }).c_str());
  std::printf("deleted paths held again by a write never taken from there (made meanwhile): %s\n",
              per_side([&](int s) { return std::to_string(stood[s]); }).c_str());
  if (joining) {
    // Those of d's deletions its user made while it was down, after its
    // first file landed.
    std::string back;
    std::size_t k = 0;
    for (const auto& path : join_at.taken) {
      if (std::none_of(undone.begin(), undone.end(),
                       [&](const Undone& u) { return u.side == 'd' && u.path == path; })) {
        continue;
      }
      ++k;
      back += (k == 1 ? ": " : ", ") + path;
    }
    std::printf("d's removals and renames while it was down, undone: %zu of %zu%s\n", k,
                join_at.taken.size(), back.c_str());
  }
  for (const auto& sd : side) {
    for (const auto& e : sd->errors()) std::printf("  change failed: %s\n", e.c_str());
  }

  // The first few missing and undone, with what happened at their paths.
  auto history = [&](const std::string& path, const std::string& key) {
    for (const Change& c : ledger.changes()) {
      if (c.touches(path) || (!key.empty() && c.took == key)) {
        std::printf("  change   %s\n", c.line().c_str());
      }
    }
    // Its file under either name of its folder, conflict copies too.
    const std::string folder = path.substr(0, path.find('/'));
    const std::string rest = path.substr(folder.size());
    const std::string stem = rest.substr(0, rest.rfind('.'));
    for (std::size_t s = 0; s < n; ++s) {
      for (const auto& line : activity[s].lines()) {
        for (const auto& f : {folder, Layout::other_name(folder)}) {
          if (line.find("\"p\":\"" + f + stem) != std::string::npos) {
            std::printf("  %c's log %s\n", side_name(static_cast<int>(s)), line.c_str());
            break;
          }
        }
      }
    }
  };
  for (std::size_t i = 0; i < missing.size() && i < 5; ++i) {
    const Missing& m = missing[i];
    std::printf("missing: %s, %c's write %s\n", m.path.c_str(), m.side, m.key.c_str());
    history(m.path, m.key);
  }
  for (std::size_t i = 0; i < undone.size() && i < 5; ++i) {
    const Undone& u = undone[i];
    std::string held;
    for (std::size_t s = 0; s < n; ++s) {
      held += std::string(s == 0 ? "" : ", ") + side_name(static_cast<int>(s)) + " " +
              held_at(copy[s], u.path);
    }
    std::printf("undone: %s, %c's at +%.3f s; held at the end: %s\n", u.path.c_str(), u.side, u.at,
                held.c_str());
    history(u.path, "");
  }
  std::fflush(stdout);

  if (!keep.empty()) {
    std::string log;
    for (const Change& c : ledger.changes()) log += c.line() + "\n";
    bool kept = write_file(keep / "changes.log", log);
    for (std::size_t s = 0; s < n; ++s) {
      std::string lines;
      for (const auto& line : activity[s].lines()) lines += line + "\n";
      const std::string name(1, side_name(static_cast<int>(s)));
      const Device& d = *dev[s];
      kept = write_file(keep / ("activity-" + name + ".jsonl"), lines) && kept;
      kept = write_file(keep / ("watch-" + name + ".out"),
                        before_kill[s] + content_of(d.dir / "watch.out")) &&
             kept;
      kept = write_file(keep / ("watch-" + name + ".err"), content_of(d.dir / "watch.err")) && kept;
      // What the side's sync agreed on with the others, as the run left it.
      const fs::path state = d.sync_dir() / "shares" / kShare;
      std::error_code ec;
      fs::create_directories(keep / ("state-" + name), ec);
      for (fs::directory_iterator it(state, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        if (file == "local.json" || file.rfind("base-", 0) == 0 || file.rfind("moves-", 0) == 0) {
          kept = write_file(keep / ("state-" + name) / file, content_of(it->path())) && kept;
        }
      }
    }
    if (!kept) std::fprintf(stderr, "soak_bench: could not write all of %s\n", keep.c_str());
  }
  const bool held =
      converged && broken.empty() && astray.empty() && missing.empty() && undone.empty();
  return held ? 0 : 3;
}
