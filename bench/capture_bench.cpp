// Capture throughput: a fresh vault (plain or encrypted) takes a whole tree,
// then a second pass over the unchanged tree. Driven by
// bench/capture_bench.sh, which also makes the tree and runs restic and
// borg on it.
//
//   capture_bench tree <dir> [small-count] [large-count]
//       writes <small-count> files of 1-64 KiB (half text, half random) in
//       folders of 100, and <large-count> files of 8-200 MiB (text and
//       random stripes); prints the file count and the byte total
//   capture_bench capture <plain|encrypted> <tree> <work-dir>
//       creates a vault in <work-dir>, protects <tree>, captures it (one
//       reconcile, then ticks until nothing is pending) and reconciles and
//       ticks once more with nothing changed; prints one line per pass
//
// The clock handed to the vault advances one second per tick, so files
// settle at once; the figures are wall-clock time of the work itself.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/time.h"
#include "engine/blocks/blocks.h"
#include "engine/core/manifest.h"
#include "engine/crypto/namekey.h"
#include "engine/vault/vault.h"

using namespace kestrin;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVaultId = "6f1c2a9e-3b7d-4e58-9a0f-2c4d6e8f1a3b";
constexpr std::int64_t kSecond = 1'000'000'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "capture_bench: %s\n", what.c_str());
  std::exit(1);
}
template <class T>
T must(error::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

// User and system time used so far by the process, or by the calling
// thread alone.
double cpu_seconds(int who = RUSAGE_SELF) {
  struct rusage u {};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Text that zstd shrinks to about a third, or random bytes.
void fill(std::mt19937_64& rng, std::string& out, std::size_t n, bool text) {
  out.resize(n);
  if (text) {
    static const char* words[] = {"capture ", "vault ",  "revision ", "delta ", "the ",  "of ",
                                  "file ",    "folder ", "snapshot ", "\n",     "data ", "1234 "};
    std::size_t at = 0;
    while (at < n) {
      const char* w = words[rng() % 12];
      for (const char* p = w; *p && at < n; ++p) out[at++] = *p;
    }
  } else {
    for (std::size_t i = 0; i < n; i += 8) {
      const std::uint64_t r = rng();
      for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(r >> (8 * k));
    }
  }
}

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) die("write " + p.string());
}

int make_tree(const fs::path& dir, int small, int large) {
  std::mt19937_64 rng(20261214);
  std::uint64_t total = 0;
  std::string buf;
  for (int i = 0; i < small; ++i) {
    const fs::path folder = dir / "small" / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(folder);
    const std::size_t size = 1024 + rng() % (63 * 1024);
    fill(rng, buf, size, i % 2 == 0);
    write_file(folder / ("f" + std::to_string(i) + (i % 2 == 0 ? ".txt" : ".bin")), buf);
    total += size;
  }
  fs::create_directories(dir / "large");
  for (int i = 0; i < large; ++i) {
    const std::uint64_t size = (8ull << 20) + rng() % (192ull << 20);
    std::ofstream f(dir / "large" / ("big" + std::to_string(i) + ".dat"), std::ios::binary);
    for (std::uint64_t at = 0; at < size;) {
      const std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(size - at, 1 << 20));
      fill(rng, buf, piece, (at >> 20) % 2 == 0);
      f.write(buf.data(), static_cast<std::streamsize>(piece));
      at += piece;
    }
    if (!f) die("write large file");
    total += size;
  }
  std::printf("files=%d bytes=%llu\n", small + large, static_cast<unsigned long long>(total));
  return 0;
}

struct Pass {
  double secs = 0;
  double cpu_secs = 0;    // user and system time of the whole process
  double vault_secs = 0;  // the same of the vault's thread
  double reconcile_secs = 0;
  std::uint64_t prepare_ms = 0;
  std::uint64_t commit_ms = 0;
  std::uint64_t events_ms = 0;
  std::uint64_t retention_ms = 0;
  std::uint64_t queued = 0;
  std::uint64_t captured = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t failed = 0;
  std::uint64_t ticks = 0;
};

Pass run_pass(vault::Vault& v, const fs::path& tree, std::int64_t& now) {
  Pass p;
  const double cpu_start = cpu_seconds();
  const double vault_start = cpu_seconds(RUSAGE_THREAD);
  const auto start = std::chrono::steady_clock::now();
  p.queued = must(v.reconcile(tree, now), "reconcile");
  p.reconcile_secs = seconds_since(start);
  do {
    now += kSecond;
    vault::TickReport r = must(v.tick(now), "tick");
    p.captured += r.revisions.size();
    p.unchanged += r.unchanged;
    p.failed += r.failed;
    p.prepare_ms += r.prepare_ms;
    p.commit_ms += r.commit_ms;
    p.events_ms += r.events_ms;
    p.retention_ms += r.retention_ms;
    for (const auto& [kind, n] : r.failed_by)
      std::fprintf(stderr, "failed %s: %llu\n", kind.c_str(), static_cast<unsigned long long>(n));
    ++p.ticks;
  } while (v.pending() > 0 && p.ticks < 100'000);
  p.secs = seconds_since(start);
  p.cpu_secs = cpu_seconds() - cpu_start;
  p.vault_secs = cpu_seconds(RUSAGE_THREAD) - vault_start;
  return p;
}

// Every regular file of the tree, in path order.
std::vector<fs::path> tree_files(const fs::path& tree) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (!e.is_symlink() && e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Changes 1% of the files (every hundredth: appends and small edits in
// turn) and 1 MiB in the middle of the first file of at least 100 MB,
// keeping each original under `saved` for `revert`.
int change_tree(const fs::path& tree, const fs::path& saved) {
  std::mt19937_64 rng(29);
  std::uint64_t changed = 0;
  bool large_done = false;
  std::string buf;
  const std::vector<fs::path> files = tree_files(tree);
  auto keep = [&](const fs::path& p) {
    const fs::path copy = saved / fs::relative(p, tree);
    fs::create_directories(copy.parent_path());
    fs::copy_file(p, copy, fs::copy_options::overwrite_existing);
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path& p = files[i];
    const std::uint64_t size = fs::file_size(p);
    if (!large_done && size >= 100'000'000) {
      keep(p);
      fill(rng, buf, 1 << 20, false);
      std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(static_cast<std::streamoff>(size / 2));
      f.write(buf.data(), static_cast<std::streamsize>(buf.size()));
      if (!f) die("change " + p.string());
      large_done = true;
      ++changed;
      continue;
    }
    if (i % 100 != 0 || size == 0) continue;
    keep(p);
    std::string content = read_all(p);
    if (changed % 2 == 0) {
      fill(rng, buf, 1024, true);
      content += buf;
    } else {
      fill(rng, buf, std::min<std::size_t>(100, content.size()), true);
      std::copy(buf.begin(), buf.end(),
                content.begin() + static_cast<std::ptrdiff_t>(content.size() / 2 - buf.size() / 2));
    }
    fs::permissions(p, fs::perms::owner_write, fs::perm_options::add);
    write_file(p, content);
    ++changed;
  }
  std::fprintf(stderr, "changed=%llu\n", static_cast<unsigned long long>(changed));
  return 0;
}

// Puts back the originals kept by `change_tree`.
int revert_tree(const fs::path& tree, const fs::path& saved) {
  for (const auto& e : fs::recursive_directory_iterator(saved)) {
    if (!e.is_regular_file()) continue;
    fs::copy_file(e.path(), tree / fs::relative(e.path(), saved),
                  fs::copy_options::overwrite_existing);
  }
  fs::remove_all(saved);
  return 0;
}

int capture(bool encrypted, const fs::path& tree, const fs::path& work) {
  fs::remove_all(work);
  fs::create_directories(work / "keys");
  namekey::NoOsStore store;
  const vault::KeySources keys{store, work / "keys"};
  std::optional<vault::Vault> made = must(
      vault::Vault::create_with_encryption(work / "vault", kVaultId, "bench", "1765670400",
                                           manifest::IndexLocation::Beside, work, keys, encrypted),
      "create");
  // With CAPTURE_BENCH_BLOCK_THRESHOLD set (bytes, at least 1 MiB), files
  // above it are stored as blocks: the large files of the mixed tree take
  // the block road instead of the 256 MiB default.
  if (const char* threshold = std::getenv("CAPTURE_BENCH_BLOCK_THRESHOLD")) {
    made.reset();
    const fs::path file = work / "vault" / manifest::FILE_NAME;
    auto bytes = base::read_file(file);
    if (!bytes) die("read manifest");
    manifest::Manifest m = must(manifest::read(base::ByteView(*bytes)), "parse manifest");
    std::erase_if(m.extra, [](const json::Member& e) { return e.key == "blocks"; });
    blocks::Params params;
    params.threshold = std::stoull(threshold);
    m.extra.push_back({"blocks", params.to_value()});
    if (auto w = manifest::write_atomic(file, m); !w) die("write manifest: " + w.error().message());
    made = must(vault::Vault::open(work / "vault", work, keys), "open");
  }
  vault::Vault& v = *made;
  must(v.protect(fs::absolute(tree)), "protect");
  std::int64_t now = base::now_ns();
  const Pass first = run_pass(v, fs::absolute(tree), now);
  const Pass second = run_pass(v, fs::absolute(tree), now);
  std::vector<std::pair<const char*, Pass>> passes = {{"first", first}, {"unchanged", second}};
  // With CAPTURE_BENCH_CHANGE set, a third pass after 1% of the files changed.
  if (std::getenv("CAPTURE_BENCH_CHANGE") != nullptr) {
    const fs::path saved = work / "saved";
    change_tree(tree, saved);
    passes.emplace_back("changed", run_pass(v, fs::absolute(tree), now));
    revert_tree(tree, saved);
  }
  for (const auto& [name, p] : passes) {
    std::printf(
        "%s secs=%.3f cpu=%.3f vault_cpu=%.3f reconcile=%.3f prepare=%.3f commit=%.3f events=%.3f "
        "retention=%.3f queued=%llu captured=%llu unchanged=%llu failed=%llu ticks=%llu\n",
        name, p.secs, p.cpu_secs, p.vault_secs, p.reconcile_secs, p.prepare_ms / 1000.0,
        p.commit_ms / 1000.0, p.events_ms / 1000.0, p.retention_ms / 1000.0,
        static_cast<unsigned long long>(p.queued), static_cast<unsigned long long>(p.captured),
        static_cast<unsigned long long>(p.unchanged), static_cast<unsigned long long>(p.failed),
        static_cast<unsigned long long>(p.ticks));
  }
  std::uint64_t failed = 0;
  for (const auto& [name, p] : passes) failed += p.failed;
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "tree") {
    return make_tree(args[1], args.size() > 2 ? std::stoi(args[2]) : 20'000,
                     args.size() > 3 ? std::stoi(args[3]) : 20);
  }
  if (args.size() == 3 && args[0] == "change") return change_tree(args[1], args[2]);
  if (args.size() == 3 && args[0] == "revert") return revert_tree(args[1], args[2]);
  if (args.size() == 4 && args[0] == "capture" && (args[1] == "plain" || args[1] == "encrypted")) {
    return capture(args[1] == "encrypted", args[2], args[3]);
  }
  std::fprintf(stderr,
               "usage: capture_bench tree <dir> [small] [large]\n"
               "       capture_bench capture plain|encrypted <tree> <work-dir>\n"
               "       capture_bench change|revert <tree> <saved-dir>\n");
  return 2;
}
