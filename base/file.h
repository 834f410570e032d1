#pragma once
// File descriptors and whole-file reads and writes. A file that matters is
// written whole under a temporary name in its own folder, synced, and then
// moved into place: by rename when it replaces an older copy, by hard link
// when an existing file must never be overwritten.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/blake3.h"
#include "base/bytes.h"
#include "base/fs_fwd.h"
#include "base/io_error.h"
#include "base/secret.h"

namespace kestrin::base {

namespace fs = std::filesystem;

// An owned file descriptor, closed when released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC, retrying on EINTR.
std::expected<UniqueFd, IoError> open_fd(const fs::path& path, int flags, mode_t mode = 0);

// Writes every byte, retrying short writes and EINTR. A write of 0 bytes
// fails with WriteZero ("failed to write whole buffer").
std::expected<void, IoError> write_all(int fd, ByteView data);
// Writes every byte at the given offset.
std::expected<void, IoError> pwrite_all(int fd, ByteView data, std::uint64_t offset);
// Reads up to data.size() bytes, retrying short reads and EINTR; returns how
// many were read (fewer only at end of file).
std::expected<std::size_t, IoError> read_full(int fd, std::span<std::uint8_t> data);
// The same at the offset, leaving the file position alone.
std::expected<std::size_t, IoError> pread_full(int fd, std::span<std::uint8_t> data,
                                               std::uint64_t offset);
// Reads exactly data.size() bytes at the offset, or UnexpectedEof.
std::expected<void, IoError> pread_exact(int fd, std::span<std::uint8_t> data,
                                         std::uint64_t offset);

// Flushes a file's data and metadata to the device.
std::expected<void, IoError> sync_fd(int fd);
// An advisory lock on an open file (flock(2)), retrying EINTR: `how` is
// LOCK_SH or LOCK_EX, with LOCK_NB added not to wait (WouldBlock while
// another holds it). Such a lock belongs to the open file: it is given up
// when the last descriptor of that open is closed.
std::expected<void, IoError> lock_fd(int fd, int how);
// Asks the system to start writing a file's changed pages to the device and
// returns at once, so that a later `sync_fd` has little left to wait for. A
// hint only: where it is not to be had nothing happens.
void start_writeback(int fd);
// Flushes a folder's entries (after a create, link, rename or unlink in it).
std::expected<void, IoError> sync_dir(const fs::path& dir);
// Makes `dir` and the folders missing above it, each new one 0700 from its
// creation whatever the file-creation mask; folders already there are left
// as they are.
std::expected<void, IoError> make_private_dirs(const fs::path& dir);

// Reads a whole file. When it is longer than max_size the read fails with
// InvalidData ("file exceeds size limit") before the contents are read.
std::expected<Bytes, IoError> read_file(const fs::path& path, std::uint64_t max_size = UINT64_MAX);
// read_file for a key file: the contents only ever sit in wiped-on-release
// memory, also when the read fails part-way.
std::expected<SecretBytes, IoError> read_secret_file(const fs::path& path,
                                                     std::uint64_t max_size = UINT64_MAX);

// The BLAKE3 and length of a file's bytes.
struct FileDigest {
  Hash32 hash;
  std::uint64_t size = 0;
};

// Hashes a whole file as it is read, through one buffer of 1 MiB, without
// ever holding the file in memory.
std::expected<FileDigest, IoError> hash_file(const fs::path& path);
// The same from an open file, from its current position to its end, read
// `piece` bytes at a time.
std::expected<FileDigest, IoError> hash_fd(int fd, std::size_t piece = std::size_t{1} << 20);
class WorkPool;
// The same over the whole file from its start, whatever its position: a
// large file is read and hashed in pieces side by side on `pool`, a few
// pieces at a time. Reads on to the file's end, wherever that is then.
std::expected<FileDigest, IoError> hash_fd_wide(int fd, WorkPool& pool);

// A fresh name for a temporary file: prefix + "<pid>-<counter>-<random>".
std::string temp_name(std::string_view prefix);

struct WriteOptions {
  mode_t mode = 0644;       // permission bits of the new file, from its first byte
  bool sync_folder = true;  // sync the folder after the file is in place
  std::string_view temp_prefix = ".tmp-";
};

// Writes `data` to a new temporary file beside `path` (created exclusively,
// written, synced) and renames it over `path`. The temporary is removed on
// every failure.
std::expected<void, IoError> replace_file(const fs::path& path, ByteView data,
                                          const WriteOptions& options = {});

// Writes `data` to a new temporary beside `path` and publishes it under
// `path` without ever overwriting: by hard link, or where the file system has
// no hard links by rename that refuses an existing target. An existing
// `path` fails with AlreadyExists. The temporary is removed on every path out.
std::expected<void, IoError> create_file_new(const fs::path& path, ByteView data,
                                             const WriteOptions& options = {});

// Publishes the file at `temp` under `path` without overwriting (link, or
// rename-no-replace where links are not supported) and removes `temp`.
std::expected<void, IoError> publish_no_replace(const fs::path& temp, const fs::path& path);

// A temporary file that is removed when released unless it was kept.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const fs::path& path, UniqueFd fd);
  // The moved-from file is left empty: it removes nothing when dropped.
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  ~TempFile() { remove(); }

  // Creates a new file named `dir / temp_name(prefix)` with O_EXCL.
  static std::expected<TempFile, IoError> create(const fs::path& dir, std::string_view prefix,
                                                 mode_t mode);
  fs::path path() const;
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }
  // Forgets the file so that it is not removed.
  void keep() { path_.clear(); }
  void remove();

 private:
  std::string path_;  // the path's text; empty once kept or removed
  UniqueFd fd_;
};

}  // namespace kestrin::base
