// Sync groups at work: analysis plus run of a group of two folders. Driven
// by bench/groups_bench.sh, which also drives the same group through a
// running `watch` and runs unison on the same folders.
//
//   groups_bench tree <dir> <small-count> <large-count> <large-mib>
//       writes <small-count> random files of 1,000 to 20,000 bytes in
//       folders of 400, and <large-count> random files of <large-mib> MiB;
//       the same files for every run
//   groups_bench sync <data-dir> <folder-a> <folder-b>
//       analyses the group of the two folders (its database in <data-dir>,
//       kept from run to run) and applies the analysis; prints the seconds
//       of each step and what was done.
//   groups_bench change <tree> <seed> <percent>
//       changes that share of the tree's files in place: appends to small
//       files, rewrites 1 MiB in the middle of large ones; the files picked
//       depend on the seed, so two seeds pick different files.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/time.h"
#include "sync/groups/apply.h"
#include "sync/groups/db.h"
#include "sync/groups/plan.h"

namespace fs = std::filesystem;
using namespace kestrin_sync::groups;

namespace {

double secs_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int sync(const fs::path& data, const fs::path& a, const fs::path& b) {
  Group g;
  g.id = "bench";
  g.name = "bench";
  Member ma;
  ma.id = "a";
  ma.path = a.string();
  Member mb;
  mb.id = "b";
  mb.path = b.string();
  g.members = {ma, mb};
  auto db = db::Db::open((data / "bench.db").string());
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().text.c_str());
    return 1;
  }
  Meter meter;
  const auto t0 = std::chrono::steady_clock::now();
  auto analysis = plan::analyse(*db, g, Options{}, meter);
  if (!analysis) {
    std::fprintf(stderr, "analyse: %s\n", analysis.error().text.c_str());
    return 1;
  }
  const double analyse_secs = secs_since(t0);
  const auto t1 = std::chrono::steady_clock::now();
  meter.reset();
  meter.total = analysis->action_count();
  auto report = apply::run(*db, g, *analysis, meter, kestrin::base::now_secs());
  if (!report) {
    std::fprintf(stderr, "run: %s\n", report.error().text.c_str());
    return 1;
  }
  const double run_secs = secs_since(t1);
  std::uint64_t failed = 0;
  for (const auto& m : report->members) failed += m.failed + m.skipped;
  std::printf("analyse=%.3f run=%.3f total=%.3f actions=%llu hashed=%llu copied=%llu failed=%llu\n",
              analyse_secs, run_secs, analyse_secs + run_secs,
              static_cast<unsigned long long>(analysis->action_count()),
              static_cast<unsigned long long>(analysis->read_bytes),
              static_cast<unsigned long long>(report->read_bytes),
              static_cast<unsigned long long>(failed));
  return failed == 0 ? 0 : 1;
}

int tree(const fs::path& root, unsigned small, unsigned large, unsigned mib) {
  std::mt19937_64 rng(20260101);
  const auto write = [](const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  const auto random = [&](std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t k = 0; k < n; k += 8) {
      const std::uint64_t v = rng();
      std::memcpy(&s[k], &v, std::min<std::size_t>(8, n - k));
    }
    return s;
  };
  std::uint64_t bytes = 0;
  for (unsigned i = 0; i < small; ++i) {
    const std::string s = random(1000 + rng() % 19001);
    bytes += s.size();
    write(root / ("d" + std::to_string(i / 400)) / ("f" + std::to_string(i) + ".dat"), s);
  }
  for (unsigned i = 0; i < large; ++i) {
    const std::string s = random(std::size_t{mib} << 20);
    bytes += s.size();
    write(root / "large" / ("big" + std::to_string(i) + ".bin"), s);
  }
  std::printf("files=%u bytes=%llu\n", small + large, static_cast<unsigned long long>(bytes));
  return 0;
}

int change(const fs::path& tree, unsigned seed, unsigned percent) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (e.is_regular_file() && e.path().string().find(".sync_deleted") == std::string::npos) {
      files.push_back(e.path());
    }
  }
  // Seeds take their files from different stretches of one shuffled order.
  std::mt19937_64 order(20261215);
  std::vector<fs::path> all = std::move(files);
  std::sort(all.begin(), all.end());
  std::shuffle(all.begin(), all.end(), order);
  const std::size_t n = all.size() * percent / 100;
  const std::size_t from = (seed * n) % std::max<std::size_t>(all.size(), 1);
  std::size_t changed = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const fs::path& p = all[(from + k) % all.size()];
    const auto size = fs::file_size(p);
    if (size > (8u << 20)) {
      std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(size / 2));
      std::string block(1 << 20, static_cast<char>('a' + seed % 26));
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
    } else {
      std::ofstream(p, std::ios::binary | std::ios::app) << "changed by seed " << seed << "\n";
    }
    ++changed;
  }
  std::printf("changed=%zu of %zu\n", changed, all.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "sync") return sync(args[1], args[2], args[3]);
  if (args.size() == 5 && args[0] == "tree") {
    return tree(args[1], static_cast<unsigned>(std::stoul(args[2])),
                static_cast<unsigned>(std::stoul(args[3])),
                static_cast<unsigned>(std::stoul(args[4])));
  }
  if (args.size() == 4 && args[0] == "change") {
    return change(args[1], static_cast<unsigned>(std::stoul(args[2])),
                  static_cast<unsigned>(std::stoul(args[3])));
  }
  std::fprintf(stderr,
               "usage: groups_bench tree <dir> <small-count> <large-count> <large-mib>\n"
               "       groups_bench sync <data-dir> <folder-a> <folder-b>\n"
               "       groups_bench change <tree> <seed> <percent>\n");
  return 2;
}
