// Driven by backup_bench.sh: one backup job of a vault folder to a share
// folder, as the watcher's job slot runs it, timed. Prints one line:
// "seconds=<s> files=<n> uploaded=<n> bytes_sent=<n> generation=<n>".
//
// Usage: backup_bench <vault-dir> <share-dir> <index-snapshot> [plain]

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "worker/backup.h"

namespace fs = std::filesystem;
namespace backup = kestrin_worker::backup;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: backup_bench <vault-dir> <share-dir> <index-snapshot> [plain]\n");
    return 2;
  }
  backup::Profile profile;
  profile.id = "00000000000000be";
  profile.name = "bench";
  profile.kind = "share";
  profile.fields["path"] = fs::absolute(argv[2]).string();
  profile.encrypt = !(argc > 4 && std::string(argv[4]) == "plain");
  backup::Prepared prepared;
  prepared.vault_folder = fs::absolute(argv[1]).string();
  prepared.vault_id = "3b241101-e2bb-4255-8caf-4136c566a962";
  prepared.snapshot = fs::absolute(argv[3]);
  for (std::size_t i = 0; i < 32; ++i) prepared.seed[i] = static_cast<std::uint8_t>(i);
  const std::string action = "run";
  const std::atomic<bool> cancel{false};
  // The share keeps no secrets.
  const kestrin_remote::secrets::JobSecrets secrets;
  const backup::JobRun job{action, profile, prepared, cancel, {}, {}, {}, secrets};
  const auto start = std::chrono::steady_clock::now();
  const backup::Outcome o = backup::remote_job(job);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (o.error) {
    std::fprintf(stderr, "backup failed: %s\n", o.error->c_str());
    return 1;
  }
  std::printf("seconds=%.3f files=%llu uploaded=%llu bytes_sent=%llu generation=%llu\n", secs,
              static_cast<unsigned long long>(o.files), static_cast<unsigned long long>(o.uploaded),
              static_cast<unsigned long long>(o.bytes_sent),
              static_cast<unsigned long long>(o.generation));
  return 0;
}
