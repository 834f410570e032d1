#pragma once
// Capture of one file: from a changed file to a verified revision.
//
// Preparation takes a private copy of the file (the snapshot) between two
// looks at its size and modification time, encodes the snapshot in full or
// as a delta against the file's newest committed revision, checks that the
// encoder read exactly the snapshot, and decodes the encoding again into a
// hashing writer to prove that it reproduces the snapshot. Nothing of a
// preparation touches the index or the store; the spool manager removes its
// staging files on every way out.
//
// Committing seals the content under the vault's content key (when there is
// one) together with a small record of the revision and its place, hands it
// to the journal, and reads the stored bytes back through the index and the
// store before the revision counts as captured.
//
// Functions that take the index run on the vault's thread;
// `prepare_detached_opened`, `facts` and `snapshot` use no index and may run
// on a capture wave's worker threads.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/blake3.h"
#include "base/bytes.h"
#include "base/file.h"
#include "base/io_error.h"
#include "base/secret.h"
#include "codec/codec.h"
#include "engine/capture/revision_codec.h"
#include "engine/core/error.h"
#include "engine/index/index.h"
#include "engine/index/journal.h"

// Held by pointer or taken by reference only; their headers are left to the
// code that uses them.
namespace kestrin::restore {
class Rebuilt;
class Spool;
}  // namespace kestrin::restore
namespace kestrin::store {
class ObjectStore;
}

namespace kestrin::capture {

namespace fs = std::filesystem;
using error::Error;
using error::Result;

// ---- files --------------------------------------------------------------------

// What a regular file's metadata says about its content.
struct Facts {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // saturating at both ends of the signed range
  bool operator==(const Facts&) const = default;
};

// The modification time of `st` in nanoseconds since the epoch, saturating.
std::int64_t mtime_ns_of(const struct stat& st);
// Facts of the path, its final symbolic link not followed: a missing path is
// Io (not found), anything but a regular file InvalidPath.
Result<Facts> facts(const fs::path& path);
// Facts of an open file.
Result<Facts> handle_facts(int fd);

// The path's metadata without following a final link; none when it does not
// exist.
std::expected<std::optional<struct stat>, base::IoError> source_metadata(const fs::path& path);
struct DirEntry {
  fs::path path;
  struct stat meta;
};
// Every entry of the folder in listing order, each with its metadata read
// without following links; an entry removed meanwhile is left out. A
// symbolic link given as the folder is refused (ELOOP or ENOTDIR). Any other
// failure ends the listing.
std::expected<std::vector<DirEntry>, base::IoError> source_read_dir(const fs::path& folder);

// A file of a protected folder is reached from the folder down, name by
// name, without following a symbolic link: neither a link put in the
// protected folder's place nor one in place of a folder below it leads
// anywhere (the folders above the protected folder are followed). The
// folder that holds `path`, opened that way, and the file's own name.
struct Beneath {
  base::UniqueFd folder;
  std::string name;
};
struct BeneathError {
  base::IoError error;
  bool at_root = false;  // the protected folder itself could not be opened
};
// `path` must lie strictly below `root` (else InvalidInput).
std::expected<Beneath, BeneathError> open_parent_beneath(const fs::path& root,
                                                         const fs::path& path);

// A protected folder held open for one pass over it (a walk, a capture
// step), so that a file below it is reached from it in one step that
// crosses no link, instead of folder by folder from the path. Before every
// use its path must still name the held folder; when it does not (the
// folder was moved away, or a link put in its place), or the one step fails
// for any reason, the file is reached the long way, from the path, and the
// answer is that way's. Its descriptor is only read: it may be shared
// between threads.
class HeldFolder {
 public:
  // Opens the folder at `root`; a link in its place is not followed.
  static std::expected<std::shared_ptr<const HeldFolder>, base::IoError> open(const fs::path& root);
  const fs::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Whether the path names the held folder still.
  bool in_place() const;

 private:
  HeldFolder() = default;
  fs::path path_;
  base::UniqueFd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// The metadata of `path`, reached from the held folder in one step, its own
// link not followed; none when that one step cannot answer (the file is
// then looked at the long way, which tells why).
std::optional<struct stat> metadata_below(const HeldFolder& held, const fs::path& path);
// The file's metadata reached that way, its own link not followed; none when
// the name is not in its folder. With `held` (the protected folder `root`
// held open), reached from it in one step.
std::expected<std::optional<struct stat>, BeneathError> source_metadata_beneath(
    const fs::path& root, const fs::path& path, const HeldFolder* held = nullptr);
// Opens the regular file at `path` for reading, reached that way: a link in
// the file's place is ELOOP, anything else that is no regular file
// InvalidPath. With `held`, as for `source_metadata_beneath`.
Result<base::UniqueFd> open_source(const fs::path& root, const fs::path& path,
                                   const HeldFolder* held = nullptr);
// The folder `name` of the open folder `parent`, opened for listing; a link
// in its place is not followed (ELOOP), a file in its place is ENOTDIR.
std::expected<base::UniqueFd, base::IoError> open_folder_at(int parent, const std::string& name);
// As `source_read_dir`, for an open folder (which stays the caller's);
// `folder` is its path, put in front of every entry's name.
std::expected<std::vector<DirEntry>, base::IoError> read_dir_at(int fd, const fs::path& folder);

// ---- settings and results -----------------------------------------------------

struct CaptureSettings {
  fs::path spool;          // the vault's private staging folder
  std::int32_t level = 3;  // zstd level, 1..=22
  bool compress = true;    // whether a full encoding compresses its chunks
  // Called once the snapshot is taken, before the file is looked at again
  // (a seam for tests).
  std::function<void()> after_snapshot;
  // Whether the prepared bytes are stored as they are (no content key):
  // they are then hashed where they are prepared, for the journal to name
  // them by.
  bool stored_as_prepared = false;
};

// Hashes and counts every byte that passes; with a file, writes the bytes to
// it first and hashes exactly what the file accepted.
class HashWriter final : public kestrin_codec::Sink {
 public:
  HashWriter() = default;
  // Writes to `fd`, which stays owned by the caller.
  explicit HashWriter(int fd) : fd_(fd) {}

  std::expected<void, base::IoError> write_all(base::ByteView data);
  std::expected<void, base::IoError> write(base::ByteView data) override { return write_all(data); }
  // Without a file nothing is kept but the hash and the count.
  bool measures_only() const override { return fd_ < 0; }

  std::uint64_t count() const { return count_; }
  base::Hash32 hash() const { return hasher_.finalize(); }

 private:
  base::Blake3 hasher_;
  std::uint64_t count_ = 0;
  int fd_ = -1;
};

// A private copy of the source: a small one in memory, from where it is
// encoded, a larger one in the spool folder.
struct Snapshot {
  fs::path path;  // empty when the copy is in memory
  std::uint64_t bytes = 0;
  base::Hash32 blake3;
  std::optional<base::Bytes> content;
};

// Snapshots of files up to this size are also held in memory.
inline constexpr std::uint64_t kMemorySnapshot = 4'194'304;

// A revision ready for commit. Its journal part carries the revision row's
// values, the content as it will be stored, the generation of a loose
// commit's marker and the journal row's creation time.
struct Prepared : journal::PendingCapture {
  std::uint64_t size = 0;        // the file size the snapshot was taken at
  base::Hash32 snapshot_blake3;  // the snapshot's hash, kept apart from the row
  // The BLAKE3 of `bytes` as prepared, when it was made then; dropped when
  // the bytes are sealed. What is stored is still read back against it.
  std::optional<base::Hash32> bytes_blake3;
};

// The file equals the node's newest committed revision.
struct Unchanged {
  std::int64_t revision_id = 0;
  bool operator==(const Unchanged&) const = default;
};
using Prep = std::variant<Unchanged, std::unique_ptr<Prepared>>;

// A committed and verified revision.
struct Captured {
  std::optional<std::int64_t> base_rev;
  std::int64_t revision_id = 0;
  std::int64_t seq = 0;
  std::uint64_t size = 0;
  std::uint64_t stored_size = 0;  // length of the stored bytes read back
  bool operator==(const Captured&) const = default;
};
using CaptureOutcome = std::variant<Captured, Unchanged>;

// What a preparation without the index needs to know beforehand.
struct DetachedPlan {
  struct Previous {
    base::Bytes blake3;
    std::int64_t id = 0;
    std::int64_t size = 0;
  };
  std::optional<Previous> previous;  // the newest committed revision
  std::int64_t next_seq = 1;
  // The newest committed revision rebuilt, when the file may become a delta
  // of it: in memory, or else into a staging file that lives as long as
  // `base_spool`.
  struct Base {
    std::int64_t id = 0;
    std::int64_t chain_depth = 0;
    fs::path staging;  // empty when the base is in memory
    std::shared_ptr<const restore::Rebuilt> memory;
  };
  std::optional<Base> base;
  std::shared_ptr<restore::Spool> base_spool;
};

// An encoding of the snapshot that awaits its proof.
struct Candidate {
  struct Base {
    std::int64_t id = 0;
    std::int64_t chain_depth = 0;
    fs::path staging;  // the base's content, on the preparation's spool
    std::shared_ptr<const restore::Rebuilt> memory;  // or here, read only
  };
  base::Bytes container;
  codec::CodecStats stats;
  std::optional<Base> base;  // present for a delta
};

// A delta is tried only against a base at a depth below this.
inline constexpr std::int64_t kMaxChainDepth = 8;

// ---- preparation --------------------------------------------------------------

// Copies the open file from its position to its end into a new staging file,
// or into memory when `keep` is set and it fits kMemorySnapshot.
Result<Snapshot> snapshot(int fd, restore::Spool& spool, bool keep = false);

// Checks and opens the path, then `prepare_opened`.
Result<Prep> prepare(const index::Index& index, const store::ObjectStore& store,
                     std::int64_t node_id, const fs::path& path, std::int64_t now,
                     std::uint64_t generation, const CaptureSettings& settings);
// Prepares from an open file (closed before this returns), in full or as a
// delta against the newest committed revision.
Result<Prep> prepare_opened(const index::Index& index, const store::ObjectStore& store,
                            std::int64_t node_id, base::UniqueFd file, std::int64_t now,
                            std::uint64_t generation, const CaptureSettings& settings);
// None when the file may become a delta and so needs the index; else what a
// detached preparation needs.
Result<std::optional<DetachedPlan>> plan(const index::Index& index, std::int64_t node_id);
// What a preparation without the index needs, in every case: a file that
// may become a delta gets its base rebuilt now, into a staging file in
// `spool_dir` (none when it cannot be rebuilt: that only costs the delta).
Result<DetachedPlan> plan_with_base(const index::Index& index, const store::ObjectStore& store,
                                    std::int64_t node_id, const fs::path& spool_dir);
// Prepares without the index (closes the file before it returns): in full,
// or as a delta against the plan's base when that is smaller, as
// `prepare_opened` would.
Result<Prep> prepare_detached_opened(const DetachedPlan& plan, std::int64_t node_id,
                                     base::UniqueFd file, std::int64_t now,
                                     std::uint64_t generation, const CaptureSettings& settings);
// Decodes the candidate again and builds the revision when it reproduces
// the snapshot.
Result<Prep> finish(Candidate candidate, std::int64_t node_id, std::int64_t seq,
                    std::int64_t mtime_ns, std::uint64_t size, const base::Hash32& snapshot_blake3,
                    std::int64_t now, std::uint64_t generation, const CaptureSettings& settings);

// ---- sealing, commit and read-back ---------------------------------------------

// A revision's place is recorded with at most this many names.
inline constexpr std::size_t kMaxRecordComponents = 64;

// The compact JSON record sealed with the content of an encrypted revision.
Result<base::SecretBytes> metadata_record(const index::Index& index, const Prepared& prepared);
// What the commit of a prepared revision needs from the index, read once:
// the record it is sealed with (when the store has a content cipher) and the
// length of the content as the journal will store it.
struct Sealing {
  std::optional<base::SecretBytes> record;
  std::uint64_t stored = 0;
};
// Fails where sealing would (for example a node chain too deep for the
// record).
Result<Sealing> sealing(const index::Index& index, const store::ObjectStore& store,
                        const Prepared& prepared);
// The sealing of each of many prepared revisions, as `sealing` answers it:
// the index is read for all of them in one read transaction.
std::vector<Result<Sealing>> sealings(const index::Index& index, const store::ObjectStore& store,
                                      std::span<const Prepared* const> prepared);
// The length of the content as the journal will store it: sealed when the
// store has a content cipher. Fails where sealing would (for example a node
// chain too deep for the record).
Result<std::uint64_t> stored_length(const index::Index& index, const store::ObjectStore& store,
                                    const Prepared& prepared);
// Seals the content in place when the store has a content cipher and proves
// that it opens again; a revision already sealed is refused.
Result<void> protect_content(const index::Index& index, const store::ObjectStore& store,
                             Prepared& prepared);
// Proves a committed revision: its row and its stored bytes must be what
// was prepared.
Result<CaptureOutcome> read_back(const index::Index& index, const store::ObjectStore& store,
                                 std::int64_t revision_id, const Prepared& prepared);

// Seals, commits as a loose object and reads back; sealed with the record
// of `sealing` when one is given.
Result<CaptureOutcome> commit_one(const index::Index& index, const store::ObjectStore& store,
                                  std::unique_ptr<Prepared> prepared,
                                  const Sealing* sealing = nullptr);
// Seals copies of all, commits them as one small-object pack under
// `generation` and reads each back; outcomes in the order of the list, or the
// first failure. `sealings`, when given, holds each item's `sealing`, whose
// records are used instead of being read again.
Result<std::vector<CaptureOutcome>> commit_batch(const index::Index& index,
                                                 const store::ObjectStore& store,
                                                 std::span<const std::unique_ptr<Prepared>> batch,
                                                 std::uint64_t generation,
                                                 std::span<const Sealing> sealings = {});
// Seals copies of all, commits each as a loose object (every step of the
// journal taken for all of them at once) and reads each back; outcomes in
// the order of the list, or the first failure, after which each item may be
// committed again alone. `sealings` as for `commit_batch`.
Result<std::vector<CaptureOutcome>> commit_loose(const index::Index& index,
                                                 const store::ObjectStore& store,
                                                 std::span<const std::unique_ptr<Prepared>> batch,
                                                 std::span<const Sealing> sealings = {});

}  // namespace kestrin::capture
