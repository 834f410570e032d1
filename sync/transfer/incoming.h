#pragma once
// A received file being landed: a landing file ".kssync-<12 hex>.part" beside
// its target, opened from the shared folder's root one component at a time
// without following a symbolic link, and the running BLAKE3 of what was
// written. Dropping one that was not finished removes its landing file and
// the folders made for it, while they are empty.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/blake3.h"
#include "base/file.h"
#include "sync/msg/records.h"
#include "sync/transfer/frames.h"

namespace kestrin_sync::transfer {

// Whether `name` is what a landing file is called: ".kssync-", 12
// lower-case hex digits, ".part".
bool is_landing_name(std::string_view name);

// A landing file this process has under way, named by its folder and name
// from just before the file is made until it is renamed into place or
// removed. A file with a landing file's name that no claim names was left
// by a process that ended while it landed it.
class LandingClaim {
 public:
  LandingClaim() = default;
  // Claims `name` in the open folder `dir`; none when the folder cannot be
  // looked at or the name is claimed there already.
  static std::optional<LandingClaim> take(int dir, std::string_view name);
  LandingClaim(LandingClaim&& other) noexcept;
  LandingClaim& operator=(LandingClaim&& other) noexcept;
  ~LandingClaim() { release(); }
  void release();

 private:
  bool held_ = false;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
  std::string name_;
};

// Whether a claim names `name` in the open folder `dir`.
bool is_claimed(int dir, std::string_view name);

// Removes the file `name` of the open folder `dir` unless a claim names it
// or the name no longer leads, without following a link, to the regular
// file with the device and inode numbers `dev` and `ino`; true when it was
// removed.
bool remove_unclaimed(int dir, std::string_view name, std::uint64_t dev, std::uint64_t ino);

// Told of each landing file just before it is renamed into place, and of
// one so told of that is removed instead, so that a record of them shows,
// after a kill, which files were placed: one whose landing file is gone.
class PlaceNotes {
 public:
  virtual ~PlaceNotes() = default;
  // The landing file `landing` (its name in the folder of `entry.p`) is
  // about to be renamed onto `entry.p` or a conflict copy of it.
  virtual void placing(const folder::Entry& entry, std::string_view landing) = 0;
  // The landing file `landing`, told of as placing, is removed instead.
  virtual void dropped(std::string_view landing) = 0;
};

class Incoming {
 public:
  // Creates the target's missing parent folders and a new landing file. An
  // unsafe relative path is refused before anything is made.
  static Result<Incoming> start(const std::filesystem::path& root, std::string_view rel);

  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  // Hashes and writes; "closed" once the file was closed.
  Result<void> write(ByteView bytes);
  // The same for bytes[from..], taking the buffer over instead of copying
  // it: a large file's bytes go to the thread behind as they are. With
  // `expect`, the bytes are a received block not yet checked: they are
  // hashed against it before anything of them reaches the file (on the
  // thread behind when it runs), and a mismatch fails the file with "block
  // does not match its hash" from this or a later call (`settle`, `seal`,
  // `finish` included), nothing of that block or after it written.
  Result<void> write(Bytes&& bytes, std::size_t from = 0,
                     std::optional<kestrin::base::Hash32> expect = std::nullopt);
  // A buffer that an earlier `write` took over and is done with (its bytes
  // left as they were), with room for `need` bytes, or an empty one: a
  // receiver fills it and hands it back through `write`, so that a large
  // file costs no allocation per piece.
  Bytes spare(std::size_t need = 0);
  std::uint64_t written() const { return written_; }
  // `n` bytes written at `at`, once every write before has reached the
  // file; "closed" once it was closed. After a failed write only bytes
  // before the failure are read back, else its error.
  Result<Bytes> read_back(std::uint64_t at, std::uint32_t n);
  // Waits until every byte given to `write` is checked, hashed and
  // written; the first error of doing so.
  Result<void> settle();

  // Checks the hash ("received file does not match its hash"), flushes, sets
  // the time from entry.m when it is 1 or more, and renames the landing file
  // onto entry.p when the file there has `local_hash` or entry.h (a missing
  // file or anything but a regular file counts as the empty hash; with an
  // empty `local_hash` nothing that appeared meanwhile is replaced), else
  // onto the first free conflict-copy name made with `label`. The landed
  // relative path.
  Result<std::string> finish(const folder::Entry& entry, std::string_view local_hash,
                             std::string_view label);

  // `finish` in three steps, for landing many files with few flushes (see
  // `LandingBatch`). `seal` checks the hash, sets the time, starts the
  // write-out and closes the file; `flush` waits until its data is on the
  // device; `place` picks the name as `finish` does and renames, leaving
  // the folder unflushed.
  Result<void> seal(const folder::Entry& entry);
  Result<void> flush();
  Result<std::string> place(const folder::Entry& entry, std::string_view local_hash,
                            std::string_view label);
  // The open folder the file lands in.
  int dir() const { return dir_.get(); }
  // Where `place` tells of the landing file before it renames it; none
  // tells no one. `notes` outlives the file's landing.
  void note_to(PlaceNotes* notes) { notes_ = notes; }
  // Removes the folders made for a file that did not land, while they are
  // empty. Done when it fails; done again once others that shared such a
  // folder are gone too.
  void remove_made_folders();

 private:
  struct Behind;

  Incoming();
  void discard();
  Result<void> write_checked(ByteView bytes, const std::optional<kestrin::base::Hash32>& expect);

  kestrin::base::UniqueFd dir_;
  kestrin::base::UniqueFd fd_;
  std::string rel_;       // the target, relative to the root
  std::string leaf_;      // the target's name in dir_
  std::string name_;      // the landing file's name in dir_
  LandingClaim claim_;    // of name_ in dir_, while the file is there
  std::size_t made_ = 0;  // folders made for it, removed again if it never lands
  kestrin::base::Blake3 hasher_;
  std::uint64_t written_ = 0;
  std::uint64_t unstarted_ = 0;    // bytes written since the last write-out began
  std::uint64_t landed_ = 0;       // bytes in the file, in order, before any failure
  std::optional<IoError> failed_;  // the first failure of a write
  bool sealed_ = false;            // checked and closed, not yet renamed
  PlaceNotes* notes_ = nullptr;
  // From 1 MiB on, the hashing and writing run on a thread of their own.
  std::unique_ptr<Behind> behind_;
};

// Received files landed together: first the data of every file is flushed,
// then each is renamed onto its name, then each folder that took one is
// flushed once. A crash at any point leaves landing files at worst, never
// part of a file under a real name, and a batch costs the device a few
// flushes instead of two per file. Files not yet landed are removed when
// the batch is dropped.
class LandingBatch {
 public:
  // Files at which a batch is worth landing; each holds one descriptor.
  static constexpr std::size_t kFiles = 128;
  // Bytes at which a batch is worth landing.
  static constexpr std::uint64_t kBytes = std::uint64_t{256} << 20;

  // A sealed file and what `place` needs; `tag` comes back with it.
  void add(Incoming incoming, folder::Entry entry, std::string local_hash, std::size_t tag);
  bool empty() const { return items_.empty(); }
  bool full() const { return items_.size() >= kFiles || bytes_ >= kBytes; }

  // Lands every file, telling `landed` (tag, landed relative path) for
  // each once all of them, and their folders, are on the device. A file
  // that cannot be flushed or renamed is removed and told to `failed` (tag,
  // why) while the others land; without `failed`, the first such error is
  // returned once the others have landed. Only a flush of the whole volume
  // that fails ends the batch at once, every file not yet renamed removed.
  using OnPlaced = std::function<void(std::size_t, const std::string&)>;
  using OnFailed = std::function<void(std::size_t, const IoError&)>;
  Result<void> land(std::string_view label, const OnPlaced& landed, const OnFailed& failed = {});

 private:
  struct Item {
    Incoming incoming;
    folder::Entry entry;
    std::string local_hash;
    std::size_t tag;
  };
  std::vector<Item> items_;
  std::uint64_t bytes_ = 0;
};

// "YYYY-MM-DD HHMM" in UTC of a time in Unix seconds (0 before 1970).
std::string stamp(std::int64_t unix_seconds);

// "{stem} (conflict {device} {stamp}){ext}" of a relative path, the device
// text being the label's letters, digits, blanks and '-', at most 32 of
// them; from the second on (n > 1) " {n}" follows the stamp, so that copies
// made in the same minute each get a name of their own.
//
// A copy of a conflict copy is named after the file the first copy was made
// of: "a (conflict B …).txt" conflicting again gives "a (conflict C …).txt".
std::string conflict_name(std::string_view rel, std::string_view label, std::int64_t unix_seconds,
                          unsigned n = 1);

// The path a conflict copy's name was made from, or none when `rel` is no
// conflict copy's name.
std::optional<std::string> conflict_origin(std::string_view rel);
// `rel` with every conflict copy's part of its name taken off: the file it
// is, or was first, a copy of.
std::string conflict_root(std::string_view rel);

}  // namespace kestrin_sync::transfer
