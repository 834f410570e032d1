#include "base/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/pool.h"
#include "base/random.h"

namespace kestrin::base {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<UniqueFd, IoError> open_fd(const fs::path& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

namespace {

// Moves `size` bytes through `step`, a system call (read, write and
// their positioned forms) that moves the bytes from `done` on and answers
// the count; again after an interruption. A call that moves nothing (the
// end of a file) stops it short: the count moved.
template <class Step>
std::expected<std::size_t, IoError> move_whole(std::size_t size, Step step) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = step(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<void, IoError> all_written(std::expected<std::size_t, IoError> moved,
                                         std::size_t size) {
  if (!moved) return std::unexpected(moved.error());
  if (*moved < size)
    return std::unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
  return {};
}

}  // namespace

std::expected<void, IoError> write_all(int fd, ByteView data) {
  return all_written(move_whole(data.size(),
                                [fd, data](std::size_t done) {
                                  return ::write(fd, data.data() + done, data.size() - done);
                                }),
                     data.size());
}

std::expected<void, IoError> pwrite_all(int fd, ByteView data, std::uint64_t offset) {
  return all_written(move_whole(data.size(),
                                [fd, data, offset](std::size_t done) {
                                  return ::pwrite(fd, data.data() + done, data.size() - done,
                                                  static_cast<off_t>(offset + done));
                                }),
                     data.size());
}

std::expected<std::size_t, IoError> read_full(int fd, std::span<std::uint8_t> data) {
  return move_whole(data.size(), [fd, data](std::size_t done) {
    return ::read(fd, data.data() + done, data.size() - done);
  });
}

std::expected<std::size_t, IoError> pread_full(int fd, std::span<std::uint8_t> data,
                                               std::uint64_t offset) {
  return move_whole(data.size(), [fd, data, offset](std::size_t done) {
    return ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
  });
}

std::expected<void, IoError> pread_exact(int fd, std::span<std::uint8_t> data,
                                         std::uint64_t offset) {
  auto n = pread_full(fd, data, offset);
  if (!n) return std::unexpected(n.error());
  if (*n < data.size())
    return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "failed to fill whole buffer"));
  return {};
}

std::expected<void, IoError> sync_fd(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> lock_fd(int fd, int how) {
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  return {};
}

void start_writeback(int fd) {
#ifdef __linux__
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

std::expected<void, IoError> sync_dir(const fs::path& dir) {
  auto fd = open_fd(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return sync_fd(fd->get());
}

std::expected<void, IoError> make_private_dirs(const fs::path& dir) {
  auto is_dir = [&] {
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (is_dir()) return {};
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = make_private_dirs(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return std::unexpected(IoError::last().context(dir.string()));
    if (is_dir()) return {};
    // Something that is no folder stands in the way, as the system says of
    // a path that goes through a file.
    return std::unexpected(IoError::from_errno(ENOTDIR).context(dir.string()));
  }
  // The mask can only have taken bits away; the owner keeps all three.
  if (::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(IoError::last().context(dir.string()));
  return {};
}

namespace {

// Large reads go through pieces of this size: a piece is zero-filled only
// just before the read lands on it, while it is still in the cache.
constexpr std::size_t kReadPiece = 1 << 20;

// The whole-file read behind read_file and read_secret_file. With a wiping
// buffer type every copy of the contents is wiped on the way out, whichever
// way the read ends: the buffer by its allocator (also when it grows), the
// stack buffer a growing file is read through here.
template <class Buf>
std::expected<Buf, IoError> read_whole(const fs::path& path, std::uint64_t max_size) {
  auto fd = open_fd(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoError::last());
  if (static_cast<std::uint64_t>(st.st_size) > max_size) {
    return std::unexpected(IoError::custom(IoKind::InvalidData, "file exceeds size limit"));
  }
  const auto expected = static_cast<std::size_t>(st.st_size);
  Buf out;
  reserve_large(out, expected);
  while (out.size() < expected) {
    const std::size_t at = out.size();
    const std::size_t piece = std::min(expected - at, kReadPiece);
    out.resize(at + piece);
    auto n = read_full(fd->get(), std::span<std::uint8_t>(out.data() + at, piece));
    if (!n) return std::unexpected(n.error());
    out.resize(at + *n);
    if (*n < piece) return out;  // the file shrank since fstat
  }
  // A file that grew since fstat: read on, still within the limit.
  std::uint8_t buf[65536];
  struct WipeOnExit {
    std::uint8_t* p;
    std::size_t n;
    ~WipeOnExit() {
      if (n != 0) wipe(p, n);
    }
  } wipe_buf{buf, std::is_same_v<Buf, SecretBytes> ? sizeof(buf) : 0};
  for (;;) {
    auto m = read_full(fd->get(), buf);
    if (!m) return std::unexpected(m.error());
    if (*m == 0) break;
    if (out.size() + *m > max_size) {
      return std::unexpected(IoError::custom(IoKind::InvalidData, "file exceeds size limit"));
    }
    out.insert(out.end(), buf, buf + *m);
  }
  return out;
}

}  // namespace

std::expected<Bytes, IoError> read_file(const fs::path& path, std::uint64_t max_size) {
  return read_whole<Bytes>(path, max_size);
}

std::expected<SecretBytes, IoError> read_secret_file(const fs::path& path, std::uint64_t max_size) {
  return read_whole<SecretBytes>(path, max_size);
}

std::expected<FileDigest, IoError> hash_file(const fs::path& path) {
  auto fd = open_fd(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return hash_fd(fd->get(), kReadPiece);
}

std::expected<FileDigest, IoError> hash_fd(int fd, std::size_t piece) {
  piece = std::max<std::size_t>(piece, 1);
  // Every read overwrites what it hashes, so the buffer starts unfilled.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(piece);
  Blake3 hasher;
  FileDigest out;
  for (;;) {
    auto n = read_full(fd, std::span<std::uint8_t>(buffer.get(), piece));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    hasher.update(ByteView(buffer.get(), *n));
    out.size += *n;
  }
  out.hash = hasher.finalize();
  return out;
}

std::expected<FileDigest, IoError> hash_fd_wide(int fd, WorkPool& pool) {
  // Pieces small enough to be hashed while the read has just left them in
  // the core's own cache, instead of going back to memory for them.
  constexpr std::size_t kPiece = 256u << 10;
  // Pieces each lane reads and hashes in one round.
  constexpr std::size_t kPerLane = 32;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  // The last byte always goes through `update`, which finalizes the root.
  const std::uint64_t whole = size == 0 ? 0 : (size - 1) / kPiece;
  const std::size_t width = std::max<std::size_t>(pool.workers(), 1) + 1;
  if (whole < 8) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(IoError::last());
    return hash_fd(fd, kPiece);
  }
  // Each lane reads into a buffer of its own, piece after piece, the lanes
  // taking turns along the file; every read overwrites what it hashes, so
  // the buffers start unfilled.
  const std::size_t lanes = static_cast<std::size_t>(std::min<std::uint64_t>(width, whole));
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers(lanes);
  for (auto& b : buffers) b = std::make_unique_for_overwrite<std::uint8_t[]>(kPiece);
  const std::size_t round = lanes * kPerLane;
  std::vector<Blake3Piece> pieces(static_cast<std::size_t>(std::min<std::uint64_t>(round, whole)));
  std::vector<std::optional<IoError>> failed(lanes);
  Blake3 hasher;
  FileDigest out;
  for (std::uint64_t first = 0; first < whole; first += round) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(round, whole - first));
    pool.run(lanes, static_cast<unsigned>(lanes), [&](std::size_t j) {
      std::span<std::uint8_t> piece(buffers[j].get(), kPiece);
      for (std::size_t k = j; k < n; k += lanes) {
        const std::uint64_t at = (first + k) * kPiece;
        if (auto r = pread_exact(fd, piece, at); !r) {
          failed[j] = r.error();
          return;
        }
        pieces[k] = hasher.piece(piece, at);
      }
    });
    for (std::size_t j = 0; j < lanes; ++j) {
      if (!failed[j]) continue;
      // A file that shrank while it was read is hashed again as it is now.
      if (failed[j]->kind == IoKind::UnexpectedEof) {
        if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(IoError::last());
        return hash_fd(fd, kPiece);
      }
      return std::unexpected(*failed[j]);
    }
    for (std::size_t k = 0; k < n; ++k) hasher.join(pieces[k]);
  }
  out.size = whole * kPiece;
  for (std::span<std::uint8_t> buffer(buffers[0].get(), kPiece);;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(out.size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) break;
    hasher.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
    out.size += static_cast<std::uint64_t>(n);
  }
  out.hash = hasher.finalize();
  return out;
}

std::string temp_name(std::string_view prefix) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint8_t r[4];
  random_bytes(r);
  return std::string(prefix) + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + to_hex(r);
}

TempFile::TempFile(const fs::path& path, UniqueFd fd) : path_(path.native()), fd_(std::move(fd)) {}

TempFile::TempFile(TempFile&& o) noexcept
    : path_(std::exchange(o.path_, std::string())), fd_(std::move(o.fd_)) {}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::exchange(o.path_, std::string());
    fd_ = std::move(o.fd_);
  }
  return *this;
}

std::expected<TempFile, IoError> TempFile::create(const fs::path& dir, std::string_view prefix,
                                                  mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    fs::path p = dir / temp_name(prefix);
    auto fd = open_fd(p, O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd) return TempFile(std::move(p), std::move(*fd));
    if (fd.error().kind != IoKind::AlreadyExists || attempt > 16)
      return std::unexpected(fd.error());
  }
}

fs::path TempFile::path() const { return path_; }

void TempFile::remove() {
  fd_.reset();
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

namespace {

std::expected<TempFile, IoError> write_temp(const fs::path& path, ByteView data,
                                            const WriteOptions& options) {
  fs::path dir = path.parent_path();
  auto tmp = TempFile::create(dir.empty() ? fs::path(".") : dir, options.temp_prefix, options.mode);
  if (!tmp) return std::unexpected(tmp.error());
  // The umask may have narrowed the bits; set exactly what was asked.
  if (::fchmod(tmp->fd(), options.mode) != 0) return std::unexpected(IoError::last());
  if (auto w = write_all(tmp->fd(), data); !w) return std::unexpected(w.error());
  if (auto s = sync_fd(tmp->fd()); !s) return std::unexpected(s.error());
  tmp->close();
  return tmp;
}

bool links_unsupported(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

}  // namespace

std::expected<void, IoError> replace_file(const fs::path& path, ByteView data,
                                          const WriteOptions& options) {
  auto tmp = write_temp(path, data, options);
  if (!tmp) return std::unexpected(tmp.error());
  if (::rename(tmp->path().c_str(), path.c_str()) != 0) return std::unexpected(IoError::last());
  tmp->keep();
  if (options.sync_folder) {
    fs::path dir = path.parent_path();
    if (auto s = sync_dir(dir.empty() ? fs::path(".") : dir); !s) return std::unexpected(s.error());
  }
  return {};
}

std::expected<void, IoError> publish_no_replace(const fs::path& temp, const fs::path& path) {
  if (::link(temp.c_str(), path.c_str()) == 0) {
    ::unlink(temp.c_str());
    return {};
  }
  int err = errno;
  if (!links_unsupported(err)) return std::unexpected(IoError::from_errno(err));
  // No hard links here: a rename that refuses to replace keeps the promise.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return {};
  return std::unexpected(IoError::last());
}

std::expected<void, IoError> create_file_new(const fs::path& path, ByteView data,
                                             const WriteOptions& options) {
  auto tmp = write_temp(path, data, options);
  if (!tmp) return std::unexpected(tmp.error());
  if (auto p = publish_no_replace(tmp->path(), path); !p) return std::unexpected(p.error());
  tmp->keep();
  if (options.sync_folder) {
    fs::path dir = path.parent_path();
    if (auto s = sync_dir(dir.empty() ? fs::path(".") : dir); !s) return std::unexpected(s.error());
  }
  return {};
}

}  // namespace kestrin::base
