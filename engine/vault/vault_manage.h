#pragma once
// What the vault answers about its folders and settings, and what its
// upkeep operations report: the adjustable settings, per-folder figures, one
// level of a folder tree, overall insights, a compression measurement, the
// outcome of forgetting a folder and of one recompression batch.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::vault {

struct FileEntry;

// The settings a user may change. The numbers live in the manifest's
// retention and codec sections; the exclusions are name patterns that are
// never captured, kept beside the built-in ones.
struct VaultSettings {
  std::uint32_t max_revisions = 0;
  std::uint32_t max_age_days = 0;
  std::uint8_t cap_percent = 0;
  std::uint8_t level = 0;
  std::vector<std::string> exclusions;
  std::string method = "smart";
  bool operator==(const VaultSettings&) const = default;
};

// Counters of one protected folder (active or retired), or of a folder
// inside one, over everything the vault keeps below it.
struct FolderFigures {
  std::filesystem::path path;
  std::optional<std::string> label;
  bool active = false;
  std::uint64_t files = 0;     // files with at least one revision
  std::uint64_t versions = 0;  // their revisions
  std::uint64_t raw_bytes = 0;
  std::uint64_t stored_bytes = 0;
  std::uint64_t deleted = 0;  // files whose newest event is a deletion
  std::uint64_t moved = 0;    // files whose newest event is a move away
  std::optional<std::int64_t> last_captured_ns;
  std::uint64_t current_files = 0;  // regular files on disk below the folder now
  std::uint64_t current_bytes = 0;
  bool operator==(const FolderFigures&) const = default;
};

// One level of the tree below a folder: the folders directly in it (with
// figures over their subtrees), and one page of the files directly in it.
struct FolderLevelView {
  std::vector<FolderFigures> folders;
  std::uint64_t more_folders = 0;  // folders beyond the ones listed
  std::uint64_t total = 0;         // files directly in the folder, over all pages
  std::vector<FileEntry> files;    // the page, in path order
  std::uint64_t non_utf8 = 0;      // entries of the level whose names are not UTF-8
};

// Figures over the whole vault for people to look at.
struct VaultInsights {
  struct Day {
    std::string date;  // YYYY-MM-DD in the caller's time zone
    std::uint64_t versions = 0;
    std::uint64_t raw_bytes = 0;
  };
  struct Extension {
    std::string extension;  // lower-case, without the dot; "" for none
    std::uint64_t files = 0;
    std::uint64_t stored_bytes = 0;
  };
  std::uint64_t files = 0;
  std::uint64_t versions = 0;
  std::uint64_t raw_bytes = 0;
  std::uint64_t stored_bytes = 0;
  std::uint64_t deleted = 0;
  std::uint64_t moved = 0;
  std::vector<Day> days;              // the last 30 days with captures, oldest first
  std::vector<Extension> extensions;  // the 10 that take the most space, largest first
};

// A measurement of this computer and of a sample of the vault's newest
// revisions at several compression levels.
struct Measurement {
  struct Trial {
    std::int32_t level = 0;
    std::uint64_t kib_per_s = 0;
    std::uint32_t stored_permille = 0;  // stored size in thousandths of the sample
  };
  std::uint64_t cores = 0;
  std::uint64_t threads = 0;
  std::uint64_t sample_bytes = 0;
  std::uint64_t sample_files = 0;
  std::uint64_t media_files = 0;
  std::vector<Trial> levels;
  std::int32_t recommended = 0;
};

// What forgetting a folder's history did.
struct ForgetReport {
  bool found = false;          // the vault knew the folder
  std::uint64_t versions = 0;  // revisions removed
  std::uint64_t freed_bytes = 0;
  bool operator==(const ForgetReport&) const = default;
};

// One batch of recompression. The job's items are the revisions below the
// folder (or in the whole vault) in ascending id order; `next` is the id to
// continue after, none when the job has nothing left.
struct RecompressReport {
  std::uint64_t total = 0;  // items of the whole job
  std::uint64_t done = 0;   // items at or before the batch's last one
  std::uint64_t rewritten = 0;
  std::uint64_t failed = 0;
  std::uint64_t bytes_before = 0;  // stored bytes of the rewritten revisions, before
  std::uint64_t bytes_after = 0;   // and after
  std::optional<std::int64_t> next;
  bool operator==(const RecompressReport&) const = default;
};

}  // namespace kestrin::vault
