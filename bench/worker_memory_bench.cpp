// The address space of the built kestrin-worker at its peak (VmPeak of
// /proc/<pid>/status), run by hand through worker_memory.sh:
//   capture: a fresh worker creates a vault, protects a tree of <files>
//            small files and captures them all (its first capture);
//   backup:  a second fresh worker opens that vault and backs it up whole
//            to a share folder (an encrypted first backup).
// Each phase prints one line: the phase, the files, the seconds it took, the
// worker's VmPeak and the cap it runs under. Everything is made under
// <work>, which must not exist yet.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "base/time.h"
#include "bench/mixed_tree.h"
#include "worker/client.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = kestrin_worker::protocol;
using kestrin_worker::client::VaultWorker;
using protocol::Reply;
using protocol::Request;
using Clock = std::chrono::steady_clock;

// Returning 1 lets a caller report and leave in one step with `return fail(...)`; main passes that
// value on as the exit code.
int fail(const std::string& why) {
  std::cerr << "worker_memory_bench: " << why << "\n";
  return 1;
}

// A field of /proc/<pid>/status in KiB ("VmPeak", "VmSize"), none when the
// process is gone.
std::optional<std::uint64_t> status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // The colon makes the match cover the whole field name, so a longer name that merely begins with
  // `field` is not taken for it.
  const std::string head = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    // `stoull` skips the blanks before the number and stops at the unit: "VmPeak:   204800 kB"
    // gives 204800.
    if (line.starts_with(head)) return std::stoull(line.substr(head.size()));
  }
  return std::nullopt;
}

// The limits come from the client's own constants, and `report` prints the same `kMemoryCap`, so
// the cap shown is the cap asked for here. Each phase calls this once and measures its own worker.
std::expected<VaultWorker, std::string> worker() {
  auto w = VaultWorker::with_limits(KESTRIN_WORKER_PROGRAM,
                                    capped_worker::Limits{kestrin_worker::client::kMemoryCap,
                                                          kestrin_worker::client::kWallLimit});
  if (!w) return std::unexpected("no worker client: " + w.error().text());
  return std::move(*w);
}

// Both phases build their key store here, so the worker that opens the vault is pointed at the
// same folder as the one that created it.
protocol::Keys keys(const fs::path& work) {
  return protocol::Keys{protocol::KeyStoreKind::None, (work / "keys").string()};
}

// The peak comes in KiB and the cap in bytes, hence the two divisors: a peak of 204800 KiB prints
// as 200.0MiB.
void report(const char* phase, int files, Clock::time_point since, std::uint64_t peak_kib) {
  const double secs = std::chrono::duration<double>(Clock::now() - since).count();
  std::printf("%s files=%d seconds=%.1f vm_peak=%.1fMiB cap=%.0fMiB\n", phase, files, secs,
              static_cast<double>(peak_kib) / 1024.0,
              static_cast<double>(kestrin_worker::client::kMemoryCap) / 1048576.0);
  // Output to a pipe or a file is buffered; the flush brings out a finished phase's line even if
  // the next phase dies.
  std::fflush(stdout);
}

int capture(const fs::path& work, int files, std::string& name) {
  auto w = worker();
  if (!w) return fail(w.error());
  Request::Create c;
  c.root = (work / "vault").string();
  c.volume_root = "/";
  c.vault_id = "3b241101-e2bb-4255-8caf-4136c566a962";
  c.name = "memory bench";
  c.created = "1765670400";
  c.index_location = "beside";
  c.keys = keys(work);
  auto opened = w->call(Request{c});
  if (!opened) return fail("create: " + opened.error().text());
  name = opened->get<Reply::Opened>().vault;
  // The clock starts after the create call, so the seconds cover protecting, reconciling and
  // ticking only. VmPeak is a lifetime maximum and so includes the create as well.
  const auto started = Clock::now();
  if (auto r = w->call(Request{Request::Protect{name, (work / "docs").string()}}); !r) {
    return fail("protect: " + r.error().text());
  }
  // The time is read once and from here on moved by hand, so the ticks below need no real waiting.
  std::int64_t now = kestrin::base::now_ns();
  if (auto r = w->call(Request{Request::Reconcile{name, (work / "docs").string(), now}}); !r) {
    return fail("reconcile: " + r.error().text());
  }
  std::uint64_t captured = 0;
  // Each tick tells the worker that one more second has passed. The bound, about 27.8 hours of
  // such time, keeps a worker that never settles from looping forever; the count check after the
  // loop then decides.
  for (int i = 0; i < 100000; ++i) {
    now += 1'000'000'000;
    auto r = w->call(Request{Request::Tick{name, now, {}}});
    if (!r) return fail("tick: " + r.error().text());
    const auto& t = r->get<protocol::TickInfo>();
    captured += t.captured.size();
    // A single failed file ends the run, since the figures would otherwise stand for fewer files
    // than the line names.
    if (t.failed != 0) return fail("tick: " + std::to_string(t.failed) + " files failed");
    // The captures of this tick are already added, so the last batch counts too.
    if (t.pending == 0) break;
  }
  if (captured < static_cast<std::uint64_t>(files)) {
    return fail("captured " + std::to_string(captured) + " of " + std::to_string(files));
  }
  // The peak is read while `w` is still in scope: a process's entry under /proc disappears with
  // it.
  const auto pid = w->child_pid();
  const auto peak = pid ? status_kib(*pid, "VmPeak") : std::nullopt;
  if (!peak) return fail("no VmPeak of the worker");
  report("capture", files, started, *peak);
  return 0;
}

int backup(const fs::path& work, int files) {
  auto w = worker();
  if (!w) return fail(w.error());
  auto opened = w->call(Request{Request::Open{(work / "vault").string(), "/", keys(work), false}});
  if (!opened) return fail("open: " + opened.error().text());
  const std::string name = opened->get<Reply::Opened>().vault;
  fs::create_directories(work / "share");
  Request::BackupRun run;
  run.vault = name;
  run.profile = R"({"id":"00000000000000b1","name":"share","kind":"share","fields":{"path":")" +
                (work / "share").string() + R"("},"encrypt":true})";
  run.action = "run";
  run.secret = kestrin::base::SecretString(R"({"__job_only":""})");
  // Only the backup is timed; starting the worker and opening the vault come before.
  const auto started = Clock::now();
  // Success here does not mean that the backup is done: its end and its result are looked for in
  // the status replies below.
  if (auto r = w->call(Request{run}); !r) return fail("backup_run: " + r.error().text());
  std::optional<protocol::BackupJobInfo> job;
  while (Clock::now() - started < std::chrono::hours(1)) {
    auto s = w->call(Request{Request::Status{name}});
    if (!s) return fail("status: " + s.error().text());
    const auto& info = s->get<protocol::StatusInfo>();
    // `done_secs_ago` is what marks an ended job. The job is stored outside the loop because
    // `info` refers into `s`, which is gone after each pass.
    if (info.backup && info.backup->done_secs_ago) {
      job = info.backup;
      break;
    }
    // The poll interval also limits the precision: the printed seconds can be about 0.1 too high.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!job) return fail("the backup did not end within an hour");
  // An ended job may still have failed, so the error is checked apart from the end.
  if (job->error) return fail("the backup failed: " + *job->error);
  const auto pid = w->child_pid();
  const auto peak = pid ? status_kib(*pid, "VmPeak") : std::nullopt;
  if (!peak) return fail("no VmPeak of the worker");
  report("backup", files, started, *peak);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: worker_memory_bench <work> <files>");
  // The paths below are sent to another process; made absolute, they do not depend on its working
  // directory.
  const fs::path work = fs::absolute(argv[1]);
  const int files = std::atoi(argv[2]);
  // `atoi` gives 0 for text that is no number, so this rejects such an argument too.
  if (files < 1) return fail("the number of files must be at least 1");
  if (fs::exists(work)) return fail(work.string() + " exists already");
  // This creates `work` itself along with the key folder, so it has to follow the check that
  // `work` does not exist.
  fs::create_directories(work / "keys");
  kestrin_bench::make_mixed_tree(work / "docs", files, 0, 0);
  std::string name;
  // The backup opens the vault that the capture leaves behind, so a failed capture ends the run
  // with its code.
  if (int rc = capture(work, files, name); rc != 0) return rc;
  return backup(work, files);
}
