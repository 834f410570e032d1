// Opening a large file of a shared folder on a device that joined it on
// demand, fetched from one and then from two devices that hold it, beside a
// plain copy of the same file over the same link (rsync from its daemon) as
// the ceiling. Three real `kestrin-cli watch` processes in three network
// namespaces on one bridge (the three-device set-up of the end-to-end
// tests): a owns the folder, b is a full member, c joins on demand. Run by
// hand, as root, through bench/ondemand_bench.sh:
//
//   build/bench/ondemand_bench [MiB] [runs]
//
// First b stays stopped, so that only a holds the file; then b starts,
// fetches its copy, and the file is held by both. Each run frees c's copy
// first (the member's own "free up space"), so that every open fetches all
// of it, and checks the opened file's hash against the owner's.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/blake3.h"
#include "cli/tests/two_devices.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = kestrin::json;
using Clock = std::chrono::steady_clock;
using kestrin_cli::testing::Device;
using kestrin_cli::testing::TwoDevices;
using namespace std::chrono_literals;

constexpr char kShare[] = "ba5eba11f11e0bed";
constexpr char kFile[] = "big.bin";
constexpr std::uint16_t kRsyncPort = 8730;
constexpr double kMiB = 1024.0 * 1024.0;

int fail(const std::string& why) {
  std::fprintf(stderr, "ondemand_bench: %s\n", why.c_str());
  return 1;
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Bytes that do not repeat, so that no block is found twice and nothing
// compresses; dated a minute back so that the owner's scan takes it at once.
bool write_noise(const fs::path& p, std::uint64_t size) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> buf(1 << 17);
    std::uint64_t x = 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(::getpid());
    std::uint64_t left = size;
    while (left > 0 && out) {
      for (auto& w : buf) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w = x;
      }
      const std::uint64_t n = std::min<std::uint64_t>(left, buf.size() * 8);
      out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
      left -= n;
    }
    if (!out) return false;
  }
  std::error_code ec;
  fs::last_write_time(p, fs::file_time_type::clock::now() - 60s, ec);
  return !ec;
}

std::string hash_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  kestrin::base::Blake3 h;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    h.update(std::string_view(buf.data(), n));
  }
  return h.finalize().hex();
}

std::string text(const json::Value* v) {
  return v != nullptr && v->as_string() != nullptr ? *v->as_string() : std::string();
}

std::uint64_t number(const json::Value* v) {
  return v != nullptr && v->as_u64() != nullptr ? *v->as_u64() : 0;
}

json::Value ask(TwoDevices& devices, const Device& d, const std::string& request) {
  auto a = devices.ask(d, request);
  return std::holds_alternative<json::Value>(a) ? std::get<json::Value>(a) : json::Value();
}

std::string share_request(const std::string& op) {
  return R"({"op":")" + op + R"(","share":")" + kShare + R"(","p":")" + kFile + R"("})";
}

// The bytes a device's status says it sent to the device `id` in the share.
std::uint64_t sent_to(TwoDevices& devices, const Device& d, const std::string& id) {
  const json::Value st = ask(devices, d, R"({"op":"sync_status"})");
  const json::Value* shares = st.find("shares");
  if (shares == nullptr || shares->as_array() == nullptr) return 0;
  for (const json::Value& s : *shares->as_array()) {
    const json::Value* peers = s.find("peers");
    if (text(s.find("id")) != kShare || peers == nullptr || peers->as_array() == nullptr) continue;
    for (const json::Value& p : *peers->as_array()) {
      if (text(p.find("id")) == id) return number(p.find("bytes_sent"));
    }
  }
  return 0;
}

// Polls `done` every `step` until it holds or `limit` passes.
bool wait_for(const std::function<bool()>& done, Clock::duration limit,
              Clock::duration step = 200ms) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

pid_t spawn(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int r = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return r == 0 ? pid : -1;
}

// Reaps a child within `limit`, else stops it (TERM, then KILL); its exit
// code, or -1.
int reap(pid_t pid, Clock::duration limit) {
  int status = 0;
  const auto until = Clock::now() + limit;
  pid_t r = 0;
  while ((r = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  if (r == 0) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && (r = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    if (r == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    return -1;
  }
  return r == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An rsync daemon in a's namespace serving a's copy of the folder.
class RsyncDaemon {
 public:
  bool start(TwoDevices& devices, const Device& a, const fs::path& folder) {
    const fs::path conf = a.dir / "rsyncd.conf";
    std::ofstream(conf) << "use chroot = no\nuid = root\ngid = root\n[share]\n  path = "
                        << folder.string() << "\n  read only = yes\n";
    pid_ = spawn(
        {"ip", "netns", "exec", a.netns, "rsync", "--daemon", "--no-detach", "--address=" + a.addr,
         "--port=" + std::to_string(kRsyncPort), "--config=" + conf.string()},
        a.dir / "rsyncd.log");
    if (pid_ < 0) return false;
    return wait_for([&] { return devices.connects(devices.c(), a.addr, kRsyncPort); }, 10s, 50ms);
  }
  ~RsyncDaemon() {
    if (pid_ > 0) (void)reap(pid_, 0s);
  }

 private:
  pid_t pid_ = -1;
};

struct Figure {
  double seconds = 0;
  double fetched_at = 0;  // when every block had come (opens only)
};

// rsync of the owner's file from the daemon into a folder of c's, from c's
// namespace; none when it failed or the copy differs.
std::optional<Figure> copy_with_rsync(const Device& a, const Device& c, const fs::path& into,
                                      const std::string& want) {
  std::error_code ec;
  fs::remove_all(into, ec);
  fs::create_directories(into);
  const auto t0 = Clock::now();
  const pid_t pid =
      spawn({"ip", "netns", "exec", c.netns, "rsync", "-a",
             "rsync://" + a.addr + ":" + std::to_string(kRsyncPort) + "/share/" + kFile,
             into.string() + "/"},
            c.dir / "rsync.log");
  if (pid < 0 || reap(pid, 600s) != 0) return std::nullopt;
  Figure f;
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const bool same = hash_of(into / kFile) == want;
  fs::remove_all(into, ec);
  if (!same) return std::nullopt;
  return f;
}

// Opens the file on c (its copy freed first, so that all of it is fetched)
// and waits for its path; none when the open failed or the bytes differ.
std::optional<Figure> open_on_c(TwoDevices& devices, const std::string& want, std::string& why) {
  const Device& c = devices.c();
  const json::Value freed = ask(devices, c, share_request("sync_free"));
  if (freed.find("freed") == nullptr) {
    why = "cannot free c's copy";
    return std::nullopt;
  }
  if (fs::exists(c.dir / "OnDemand" / kFile)) {
    why = "c's copy is still there after it was freed";
    return std::nullopt;
  }
  auto all_in = [&] {
    const json::Value st = ask(devices, c, R"({"op":"sync_status"})");
    const json::Value* list = st.find("opening");
    if (list == nullptr || list->as_array() == nullptr) return false;
    for (const json::Value& o : *list->as_array()) {
      if (text(o.find("p")) != kFile || text(o.find("state")) != "fetching") continue;
      const std::uint64_t total = number(o.find("total"));
      return total > 0 && number(o.find("done")) == total;
    }
    return false;
  };
  Figure f;
  std::string path, last;
  int polls = 0;
  const auto t0 = Clock::now();
  const bool came = wait_for(
      [&] {
        const json::Value v = ask(devices, c, share_request("sync_open"));
        const std::string state = text(v.find("state"));
        last = v.is_null() ? "no answer" : state + " " + text(v.find("error"));
        // Every 50 ms, c's status says how far the fetch is; once every
        // block is in, what is left is putting the file together and
        // landing it.
        if (f.fetched_at == 0 && state == "fetching" && ++polls % 5 == 0 && all_in()) {
          f.fetched_at = std::chrono::duration<double>(Clock::now() - t0).count();
        }
        if (state == "done") path = text(v.find("path"));
        return !path.empty() || !text(v.find("error")).empty();
      },
      600s, 10ms);
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!came || path.empty()) {
    why = "the open did not finish: " + last;
    return std::nullopt;
  }
  if (hash_of(path) != want) {
    why = "the opened file differs from the owner's";
    return std::nullopt;
  }
  return f;
}

void print(const char* what, double mib, const Figure& f, const std::string& extra = {}) {
  std::printf("  %-26s %7.2f s  %7.1f MiB/s", what, f.seconds, mib / f.seconds);
  if (f.fetched_at > 0) std::printf("  (blocks all in at %.2f s)", f.fetched_at);
  std::printf("%s\n", extra.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (mib == 0 || runs <= 0) return fail("usage: ondemand_bench [MiB] [runs]");
  const std::uint64_t size = mib * 1024 * 1024;

  std::string why;
  bool skipped = false;
  auto made = TwoDevices::make(why, skipped, false, false, true);
  if (!made) return fail(why);
  TwoDevices& devices = *made;
  Device& a = devices.a();
  Device& b = devices.b();
  Device& c = devices.c();

  if (auto no = devices.start_sync({&a, &b, &c})) return fail("no sync service: " + *no);
  const std::string c_id = text(ask(devices, c, R"({"op":"sync_status"})").find("device_id"));
  for (const Device* d : {&a, &b, &c}) {
    if (!devices.stop(*d)) return fail("cannot stop the watches");
  }
  if (!devices.trust_each_other()) return fail("cannot make the devices trust each other");
  const fs::path owner_copy = a.dir / "Shared", full_copy = b.dir / "Shared",
                 on_demand = c.dir / "OnDemand";
  for (const auto& f : {owner_copy, full_copy, on_demand}) fs::create_directories(f);
  if (!write_noise(owner_copy / kFile, size)) return fail("cannot write the file");
  const std::string want = hash_of(owner_copy / kFile);
  if (!devices.share(a, owner_copy, {{&b, full_copy, false}, {&c, on_demand, true}}, kShare)) {
    return fail("cannot write the share");
  }
  // b stays stopped for now: only a holds the file.
  if (!devices.start(a) || !devices.start(c)) return fail("cannot start the watches");

  // c lists the file without holding it.
  if (!wait_for(
          [&] {
            (void)ask(devices, c, R"({"op":"sync_now"})");
            const json::Value v =
                ask(devices, c, R"({"op":"sync_files","share":")" + std::string(kShare) + R"("})");
            const json::Value* list = v.as_array() != nullptr ? &v : v.find("files");
            if (list == nullptr || list->as_array() == nullptr) return false;
            for (const json::Value& f : *list->as_array()) {
              if (text(f.find("p")) == kFile) return true;
            }
            return false;
          },
          120s)) {
    return fail("c never listed the file");
  }

  RsyncDaemon rsyncd;
  if (!rsyncd.start(devices, a, owner_copy)) return fail("the rsync daemon did not come up");
  const double m = static_cast<double>(mib);
  std::printf("%llu MiB of random bytes; a owns the folder, c joined on demand\n",
              static_cast<unsigned long long>(mib));

  auto round = [&](const char* label, int run, const Device* second) -> bool {
    std::printf("%s, run %d (load %s)\n", label, run, load().c_str());
    const auto ceiling = copy_with_rsync(a, c, c.dir / "rsync", want);
    if (!ceiling) {
      fail("rsync failed or copied other bytes (see " + (c.dir / "rsync.log").string() + ")");
      return false;
    }
    print("rsync from a's daemon", m, *ceiling);
    const std::uint64_t a0 = sent_to(devices, a, c_id);
    const std::uint64_t b0 = second != nullptr ? sent_to(devices, *second, c_id) : 0;
    std::string why_not;
    const auto opened = open_on_c(devices, want, why_not);
    if (!opened) {
      fail(why_not);
      return false;
    }
    const double from_a = static_cast<double>(sent_to(devices, a, c_id) - a0) / kMiB;
    const double from_b =
        second != nullptr ? static_cast<double>(sent_to(devices, *second, c_id) - b0) / kMiB : 0;
    char extra[160];
    std::snprintf(extra, sizeof extra, "  a sent %.0f MiB, b %.0f MiB; %.0f%% of rsync", from_a,
                  from_b, 100.0 * ceiling->seconds / opened->seconds);
    print("open on c", m, *opened, extra);
    std::fflush(stdout);
    return true;
  };

  for (int i = 1; i <= runs; ++i) {
    if (!round("held by a alone", i, nullptr)) return 1;
  }

  // b starts and fetches its copy: now two devices hold the file.
  if (!devices.start(b)) return fail("cannot start b");
  if (!wait_for(
          [&] {
            (void)ask(devices, b, R"({"op":"sync_now"})");
            std::error_code ec;
            return fs::file_size(full_copy / kFile, ec) == size && !ec;
          },
          600s)) {
    return fail("b never got its copy");
  }
  if (hash_of(full_copy / kFile) != want) return fail("b's copy differs from a's");
  // b's rounds after its fetch settle before the first measurement.
  std::this_thread::sleep_for(5s);
  for (int i = 1; i <= runs; ++i) {
    if (!round("held by a and b", i, &b)) return 1;
  }
  std::printf("done (load %s)\n", load().c_str());
  return 0;
}
