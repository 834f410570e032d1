/*
 * Hashes a file while it is being written, by reading each reported range back on the work pool.
 * written() cuts ranges into pieces, start() gives each piece a slot from a small ring, and join()
 * adds finished slots to the hash in content order. finish() joins what is left and answers length
 * and hash. A read error stops further pieces, and a range out of order makes finish() hash the
 * whole file instead.
 */
#include "engine/restore/read_back.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <span>

namespace kestrin::restore {

namespace fs = std::filesystem;
using error::Error;
using error::io_at;
using error::Result;

namespace {
// Pieces read back at once, at most; each has its own buffer.
constexpr std::size_t kBehind = 4;
}  // namespace

Result<std::pair<std::int64_t, base::Hash32>> hash_whole(int fd) {
  auto digest = base::hash_fd_wide(fd, base::WorkPool::shared());
  if (!digest) return std::unexpected(Error::io(digest.error()));
  if (digest->size > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(Error::TooLarge);
  return std::pair{static_cast<std::int64_t>(digest->size), digest->hash};
}

struct ReadBack::Slot {
  // Overwritten by each read before it is hashed: never filled first.
  std::unique_ptr<std::uint8_t[]> buffer;
  // While set, the worker may be using this slot; the other fields are read after waiting for it.
  base::WorkPool::Handle job;
  std::uint64_t at = 0;
  std::size_t length = 0;
  std::optional<base::Blake3Piece> piece;
  std::optional<base::IoError> failed;
};

ReadBack::ReadBack(base::UniqueFd in, const fs::path& path)
    : in_(std::move(in)), path_(path), pool_(base::WorkPool::shared()), slots_(kBehind) {}

std::unique_ptr<ReadBack> ReadBack::open(base::UniqueFd in, const fs::path& path) {
  std::unique_ptr<ReadBack> made(new ReadBack(std::move(in), path));
  for (Slot& s : made->slots_) {
    s.buffer.reset(new (std::nothrow) std::uint8_t[kPiece]);
    if (!s.buffer) return nullptr;
  }
  return made;
}

ReadBack::~ReadBack() {
  // Running jobs point into the slots and this object, so they must end before the members go.
  for (Slot& s : slots_) {
    if (s.job) pool_.wait(s.job);
  }
}

void ReadBack::written(std::uint64_t offset, std::uint64_t length) {
  if (offset != next_) whole_ = true;
  const std::uint64_t end = offset + length;
  while (offset < end && !whole_ && !error_) {
    // Cuts at multiples of kPiece: with 8 MiB pieces, 12 MiB written at 6 MiB become pieces of 2,
    // 8 and 2 MiB.
    const std::uint64_t piece = std::min(end, (offset / kPiece + 1) * kPiece) - offset;
    start(offset, static_cast<std::size_t>(piece));
    offset += piece;
  }
  next_ = end;
}

void ReadBack::start(std::uint64_t at, std::size_t length) {
  Slot& s = slots_[started_ % kBehind];
  // The ring is full: the fifth piece reuses slot 0, so the first, the oldest, is joined before
  // its buffer is overwritten.
  if (s.job) {
    // join() has set error_, which ends the loop in written().
    if (auto j = join(s); !j) return;
    ++taken_;
  }
  s.at = at;
  s.length = length;
  s.piece.reset();
  s.failed.reset();
  const int fd = in_.get();
  s.job = pool_.start(1, 2, [&s, fd, this](std::size_t) {
    const std::span<std::uint8_t> back(s.buffer.get(), s.length);
    if (auto r = base::pread_exact(fd, back, s.at); !r) {
      s.failed = r.error();
      return;
    }
    if (base::Blake3::is_piece(s.at, s.length)) s.piece = fresh_.piece(back, s.at);
  });
  ++started_;
}

Result<void> ReadBack::join(Slot& s) {
  pool_.wait(s.job);
  s.job.reset();
  if (s.failed) {
    if (!error_) error_ = *s.failed;
    return std::unexpected(io_at("read", path_, *s.failed));
  }
  // Without a joinable piece the bytes are hashed from the buffer, which stays intact until the
  // slot is reused.
  if (!s.piece || !hasher_.join(*s.piece)) hasher_.update(base::ByteView(s.buffer.get(), s.length));
  return {};
}

Result<std::pair<std::int64_t, base::Hash32>> ReadBack::finish() {
  // Goes on from the oldest unjoined piece: after six pieces, two are already joined and slots 2,
  // 3, 0 and 1 follow.
  for (; taken_ < started_ && !error_; ++taken_) {
    if (auto j = join(slots_[taken_ % kBehind]); !j) return std::unexpected(j.error());
  }
  if (error_) return std::unexpected(io_at("read", path_, *error_));
  if (whole_) return hash_whole(in_.get());
  struct stat st {};
  if (::fstat(in_.get(), &st) != 0)
    return std::unexpected(io_at("read", path_, base::IoError::last()));
  // Nothing lies beyond what was written and read back.
  const std::int64_t size = st.st_size == static_cast<off_t>(next_) ? st.st_size : -1;
  return std::pair{size, hasher_.finalize()};
}

}  // namespace kestrin::restore
