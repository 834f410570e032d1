#pragma once
// The upload phase of a backup run (used by run.cpp and its tests): every
// item of the work list becomes one upload task, at most four in flight.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "remote/backup/error.h"
#include "remote/backup/options.h"
#include "remote/backup/progress.h"
#include "remote/backup/scan.h"
#include "remote/backup/state.h"

namespace kestrin_remote::store {
class RemoteStore;
}

namespace kestrin_remote::backup {

// The logical key of the index snapshot in the work list.
inline constexpr std::string_view kSnapshotKey = "index/snapshot.sqlite";
// The resume file is saved at most this often while uploading.
inline constexpr std::uint64_t kResumeEverySecs = 15;
// Upload tasks in flight at most, whatever the options ask.
inline constexpr unsigned kMaxInFlight = 4;

using Named = std::pair<std::string, Uploaded>;  // (object name, record)

struct UploadInput {
  const std::vector<ScanEntry>& work;  // the scanned files, then the snapshot item
  const std::string& root;
  std::uint64_t generation = 0;  // the new generation
  const State& previous;
  const Partial& loaded;                 // the resume file of an earlier run, maybe empty
  const std::set<std::string>* listing;  // the remote listing, when taken
  // Where the current resume file is saved.
  std::filesystem::path resume_path;
  // The clock in whole seconds (monotonic), for the resume timer.
  std::uint64_t (*clock)() = nullptr;
  // Objects a verify run found damaged (object names), when any: a file
  // whose earlier or resumed copy is one of them is stored again.
  const std::set<std::string>* damaged = nullptr;
  // Objects a failed run put parts of that no catalog names (the loaded
  // resume file's), when they may be written again: a file whose remote key
  // one of them stands for is stored under that name, and its parts that
  // already hold the file's content are not sent again.
  const std::map<std::string, Written>* unfinished = nullptr;
};

struct UploadResult {
  std::map<std::string, Uploaded> uploaded;  // the next state's map
  // The current resume file; its `written` holds the loaded file's and
  // every object this run put parts of.
  Partial resume;
  std::uint64_t uploaded_files = 0;
  std::uint64_t reused_files = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t left_out = 0;
  std::uint64_t kept_earlier = 0;
};

// The remote key of a work-list item: root "/" key, or for the snapshot
// root "/index/" generation as 20 digits ".sqlite".
std::string remote_key_of(const std::string& root, const std::string& key,
                          std::uint64_t generation);

// The earlier-record index: the previous state's records by the logical
// path of their object name (a later name replaces an earlier one).
std::map<std::string, Named> earlier_index(const State& previous);

asio::awaitable<Result<UploadResult>> upload_phase(store::RemoteStore& store,
                                                   const BackupOptions& options, Progress& progress,
                                                   UploadInput in);

}  // namespace kestrin_remote::backup
