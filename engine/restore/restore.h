#pragma once
// Restoring a revision: the delta chain is followed down to a full or block
// revision (at most 9 revisions in all), every stored container is read,
// opened when the vault encrypts content, decoded within limits and checked
// against the index, the result is staged in the target's own folder and
// published there without overwriting anything (unless asked to replace),
// and the published file is hashed once more.
//
// Restore takes no lock and writes nothing into the vault, so it works on a
// vault opened read-only while another process writes to it.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/blake3.h"
#include "base/bytes.h"
#include "base/file.h"
#include "base/io_error.h"
#include "engine/core/error.h"
#include "engine/index/index.h"
#include "engine/restore/codec_failure.h"
#include "engine/restore/restore_report.h"
#include "engine/storage/fsbackend.h"
#include "engine/storage/store.h"

// The container codec's types that restore only names.
namespace kestrin_codec {
class CodecError;
struct Limits;
}  // namespace kestrin_codec

namespace kestrin::restore {

namespace fs = std::filesystem;
using error::Error;
using error::Result;

// Every staging name takes a fresh value from here.
extern std::atomic<std::uint64_t> SPOOL_COUNTER;

inline constexpr std::size_t kMaxChain = 9;

// A folder in which staging files are made, and the files it still owns;
// releasing it removes them.
// The staging files a restore writes: "<prefix><pid>-<ns>-<n><suffix>".
inline constexpr std::string_view kStagingPrefix = ".kestrin-restore-";
inline constexpr std::string_view kStagingSuffix = ".part";

class Spool {
 public:
  explicit Spool(fs::path folder) : folder_(std::move(folder)) {}
  Spool(Spool&& other) noexcept;
  Spool& operator=(Spool&&) = delete;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();

  // A new empty file ".kestrin-restore-<pid>-<ns>-<n>.part", created
  // exclusively with mode 0600 and open for writing. A refused folder is
  // PublishRefused; 16 names in use fail with "no free staging name".
  Result<std::pair<fs::path, base::UniqueFd>> create();
  // Takes the path off the list without touching the file.
  void remove(const fs::path& path);

  const fs::path& folder() const { return folder_; }
  const std::vector<fs::path>& files() const { return files_; }

  // The files of a scratch spool are working copies that go away with it
  // and are never published, so they are not synced to stable storage.
  void set_scratch() { scratch_ = true; }
  bool scratch() const { return scratch_; }

 private:
  fs::path folder_;
  std::vector<fs::path> files_;
  bool scratch_ = false;
};

// A target supplied by the caller: a file to fill and a commit that makes it
// visible at its destination. Released by the caller after the restore.
class RestoreTarget {
 public:
  virtual ~RestoreTarget() = default;
  // An open file that can be written, synced, positioned and read.
  virtual std::expected<int, base::IoError> file() = 0;
  virtual std::expected<void, base::IoError> commit(bool replace) = 0;
};

// The revisions from the full or block revision up to `revision_id`.
Result<std::vector<index::Revision>> resolve_chain(const index::Index& index,
                                                   std::int64_t revision_id);
// The stored container of a full or delta revision: a small-object pack
// entry or a loose object, checked against its id.
// The id of a revision stored as a loose object; none when its bytes sit in
// a small-object pack or its object id is malformed (which `fetch` refuses).
Result<std::optional<store::ObjectId>> loose_object(const index::Index& index,
                                                    const index::Revision& revision);
Result<base::Bytes> fetch(const index::Index& index, const store::ObjectStore& store,
                          const index::Revision& revision);
// The metadata record sealed with a revision's content names the revision's
// file (its node), sequence number, size, content hash and codec; a record
// that names another revision, or cannot be read, is damage.
Result<void> check_sealed_record(base::ByteView record, const index::Revision& revision);
// Builds the chain's last revision in a staging file of the Spool and
// answers its path; at most two staging files exist at a time.
Result<fs::path> materialize(const index::Index& index, const store::ObjectStore& store,
                             std::span<const index::Revision> chain, Spool& spool);
// Resolves and materialises a revision on the caller's Spool; answers the
// staging path and the revision.
Result<std::pair<fs::path, index::Revision>> materialize_revision(const index::Index& index,
                                                                  const store::ObjectStore& store,
                                                                  std::int64_t revision_id,
                                                                  Spool& spool);

// A revision's content rebuilt in memory, decoded and checked against the
// index: its bytes and their BLAKE3.
class Rebuilt {
 public:
  struct Held;
  explicit Rebuilt(std::unique_ptr<Held> held);
  Rebuilt(Rebuilt&&) noexcept;
  Rebuilt& operator=(Rebuilt&&) noexcept;
  ~Rebuilt();

  base::ByteView content() const;
  const base::Hash32& hash() const;

 private:
  std::unique_ptr<Held> held_;
};
// Rebuilds a revision in memory, each version of its chain decoded side by
// side against the one before it; none when its chain starts with a block
// revision, holds a version above 1 GiB, or the memory cannot be had (the
// caller then materialises it in a file).
Result<std::optional<Rebuilt>> rebuild_in_memory(const index::Index& index,
                                                 const store::ObjectStore& store,
                                                 std::int64_t revision_id);

// Restores the revision at `target`, staging in the target's own folder.
// `calls` are the system calls that publish (replaced by tests).
Result<RestoreReport> restore(const index::Index& index, const store::ObjectStore& store,
                              std::int64_t revision_id, const fs::path& target, bool replace,
                              const fsbackend::PublishCalls& calls = {});
// Restores into a caller-supplied target, staging in `spool_folder`.
Result<RestoreReport> restore_to(const index::Index& index, const store::ObjectStore& store,
                                 std::int64_t revision_id, RestoreTarget& target, bool replace,
                                 const fs::path& spool_folder);

// Puts the staged file at the target: by rename with replace; otherwise by
// hard link, or where the file system has no hard links by a rename that
// refuses an existing target. Nothing existing is ever overwritten without
// replace.
Result<void> publish(const fs::path& staged, const fs::path& target, bool replace,
                     const fsbackend::PublishCalls& calls = {});
// Permission refused: PublishRefused; an existing target: TargetExists;
// anything else: the I/O error.
Error blocked(base::IoError e);

// The limits under which a container that must hold `raw_size` bytes is
// decoded, for a restore and for the check of a fresh encoding alike.
kestrin_codec::Limits decode_limits(std::uint64_t raw_size);
// Syncs a folder; failures are ignored.
void sync_dir(const fs::path& folder);
// Byte count and BLAKE3 from the file's position to its end, read a few MiB
// at a time into a buffer the calling thread keeps for later calls.
Result<std::pair<std::int64_t, base::Hash32>> hash_reader(int fd);

}  // namespace kestrin::restore
