#pragma once
// The vault's key space on a local file system. A key is a "/"-separated
// text of lower-case segments; it maps to a file under the vault folder.
// Keys are written create-only: a file appears under its key only complete
// and synced, and is never overwritten or truncated afterwards.

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/file.h"
#include "engine/core/error.h"

namespace kestrin::fsbackend {

namespace fs = std::filesystem;

// Every temporary name ".tmp-<pid>-<n>" takes a fresh n from here.
extern std::atomic<std::uint64_t> TEMP_COUNTER;

// Succeeds when the key follows the grammar: non-empty segments separated by
// "/", none of them "." or "..", none beginning with ".tmp-", each made only
// of a-z, 0-9, ".", "-" and "_". Anything else is InvalidPath.
error::Result<void> validate_key(std::string_view key);

// The system calls that make a finished temporary file durable and put it
// under its key. Each returns 0 or -1 with errno set, like the calls
// themselves. Tests replace them to act out a file system without hard
// links, a rival writer, or to see what was synced. Syncs run side by side:
// `fsync` may be called from several threads at once.
// rename(2) that fails with EEXIST instead of replacing an existing target.
int rename_noreplace(const char* from, const char* to);

struct PublishCalls {
  int (*link)(const char* from, const char* to) = &::link;
  int (*rename_noreplace)(const char* from, const char* to) = &fsbackend::rename_noreplace;
  int (*rename)(const char* from, const char* to) = &::rename;
  int (*fsync)(int fd) = &::fsync;
};

class FsBackend {
 public:
  // Holds the root without touching the file system.
  explicit FsBackend(fs::path root, PublishCalls calls = {})
      : root_(std::move(root)), calls_(calls) {}

  // Creates the root folder with its missing parents (mode 0777 less the
  // umask; an existing folder keeps its mode) and returns the backend.
  static error::Result<FsBackend> create(fs::path root, PublishCalls calls = {});

  const fs::path& root() const { return root_; }

  // The path a key maps to, after validating the key.
  error::Result<fs::path> path_of(std::string_view key) const;

  // The whole file, or none when no file exists under the key.
  error::Result<std::optional<base::Bytes>> read(std::string_view key) const;
  // The BLAKE3 and length of the whole file, read through a small buffer, or
  // none when no file exists under the key. Fails exactly as `read` does.
  error::Result<std::optional<base::FileDigest>> digest(std::string_view key) const;
  // Up to `length` bytes from `offset` (fewer when the file ends earlier), or
  // none when no file exists under the key.
  error::Result<std::optional<base::Bytes>> read_range(std::string_view key, std::uint64_t offset,
                                                       std::uint64_t length) const;
  // True when this call created the key; false when something already sat
  // under it (nothing is written then).
  error::Result<bool> write_new(std::string_view key, base::ByteView bytes) const;
  // Several keys, each as `write_new` would write it, answering per key
  // whether this call created it. Every file is complete and synced before
  // it appears under its key, and every key created is durable when this
  // returns; the syncs run side by side. A failure leaves the keys
  // published before it in place and no temporary behind.
  struct NewFile {
    std::string_view key;
    base::ByteView bytes;
  };
  error::Result<std::vector<bool>> write_new_all(std::span<const NewFile> files) const;
  // `write_new_all` in two halves, so that the files can be written while
  // something else goes on: `write_unpublished` writes and syncs each file
  // under a temporary name beside its key (nothing for a key that exists
  // already), `publish_all` then puts them under their keys and answers as
  // `write_new_all` does. Files dropped unpublished are removed.
  class Unpublished {
   public:
    Unpublished();
    ~Unpublished();
    Unpublished(Unpublished&&) noexcept;
    Unpublished& operator=(Unpublished&&) noexcept;

   private:
    friend class FsBackend;
    struct Files;
    std::unique_ptr<Files> files_;
  };
  error::Result<Unpublished> write_unpublished(std::span<const NewFile> files) const;
  error::Result<std::vector<bool>> publish_all(Unpublished& files) const;
  // Removes the key's file; a missing file is success. Empty folders stay.
  error::Result<void> remove(std::string_view key) const;
  // Every valid key of a regular file that begins with `prefix`, in no
  // particular order. Temporaries, names outside the grammar and anything
  // that is not a regular file are skipped; a missing root lists nothing.
  error::Result<std::vector<std::string>> list(std::string_view prefix) const;
  // Removes every temporary file (".tmp-<pid>-<n>") in the key folders under
  // `folder` (a key prefix ending in "/"), at any depth, and answers how many
  // it removed. Only safe while no other process writes keys here; folders
  // and files that cannot be read or removed are passed over.
  std::uint64_t sweep_temporaries(std::string_view folder) const;

 private:
  struct Staged;
  // Makes the key's folders and writes the bytes under a temporary name
  // beside the key; nothing is written when the key exists already.
  error::Result<Staged> stage(std::string_view key, base::ByteView bytes) const;
  // Syncs and closes the staged file.
  error::Result<void> sync_staged(Staged& staged) const;
  // Puts the synced file under its key without ever replacing what is
  // there; true when this created the key.
  error::Result<bool> publish(Staged& staged) const;
  error::Result<void> sync_folder(const fs::path& dir) const;
  // Each folder once, side by side.
  error::Result<void> sync_folders(std::vector<fs::path> folders) const;

  fs::path root_;
  PublishCalls calls_;
};

}  // namespace kestrin::fsbackend
