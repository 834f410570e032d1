#pragma once
// The options of one backup job: built once by the job thread, the layout
// prefix written once by the job runner, read by everything else.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "remote/backup/keep_list.h"
#include "remote/backup/keys.h"

namespace kestrin_remote::backup {

struct BackupOptions {
  std::optional<KeepList> keep_list;   // none without a snapshot or keep list file
  std::filesystem::path vault_folder;
  std::filesystem::path index_snapshot;  // empty when the job has none
  std::filesystem::path state_file;      // <vault>/backup/<target id>.json
  std::string folder;                    // the layout prefix; may be empty
  std::string vault_id;
  std::string target_id;
  const BackupKeys& keys;  // borrowed from the job thread, which outlives the options
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  unsigned concurrency = 4;
  bool encrypt = false;
  bool full = false;
  Compression compression = Compression::Auto;
};

}  // namespace kestrin_remote::backup

namespace kestrin_remote::backup {

// The target's state file in the backup state directory:
// "<state dir>/<target id>.json". Only a well-formed target id (16
// lower-case hex digits) names a file; any other id is "config_invalid".
Result<std::filesystem::path> state_file_path(const std::filesystem::path& state_dir,
                                              std::string_view target_id);

}  // namespace kestrin_remote::backup
