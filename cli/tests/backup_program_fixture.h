#pragma once
// A running kestrin-cli watch that backs its vault up to a share folder, in
// a temporary folder: the vault, its keys, a protected folder and the share,
// and the host requests and history a backup test looks at. Shared by the
// backup program tests, one file per area.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/tests/cli_process.h"
#include "worker/backup.h"

namespace kestrin_cli::testing::backup_program {

namespace history = kestrin_worker::backup;

inline constexpr std::string_view kTarget = "00c0ffee00c0ffee";

class BackupProgram : public ::testing::Test {
 protected:
  BackupProgram();

  Ran run(std::vector<std::string> args);

  // Starts the vault host on the vault and waits until it is online.
  Cli::Running watch();

  // Sends `set_remotes` with the list (a JSON text) and gives the answer.
  std::string set_remotes(const std::string& list);

  // The list of the one encrypted target on the share folder.
  std::string share_list() const;
  std::string share_list(const fs::path& folder) const;

  // Starts a job of the target through the control socket; the job before
  // it may still be ending after its history line was written.
  std::string backup(std::string_view action);

  // Writes `files` and protects docs.
  void protect(const std::map<fs::path, std::string>& files);

  // Protects `files`, starts the host, sets the share target and waits for
  // its first backup to succeed; gives the running host.
  Cli::Running backed_up(const std::map<fs::path, std::string>& files);

  // The vault file that an object on the share holds: its path below the
  // vault's folder there, without a versioned-name suffix or part number.
  std::string vault_file_of(const fs::path& object) const;

  // Whether the vault holds every file of docs with its current content.
  bool captured(const std::map<fs::path, std::string>& files);

  std::string host(const std::string& request);

  std::string socket() const;

  // Waits for the history to hold `n` records and returns them.
  std::vector<history::Record> records(std::size_t n);

  // The object on the share that holds the largest stored file of the
  // vault; of equal ones the newest, which the latest generation names.
  fs::path largest_object() const;

  static void flip_byte(const fs::path& file);

  // The vault's stored files as (key, size and time), as a backup sees them.
  std::map<std::string, std::pair<std::uint64_t, std::int64_t>> stored_files();

  TempDir tmp;
  Cli cli;
  fs::path keys = tmp / "keys";
  fs::path vault = tmp / "vault";
  fs::path docs = tmp / "docs";
  fs::path share = tmp / "share";
};

}  // namespace kestrin_cli::testing::backup_program
