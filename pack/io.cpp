// Byte sinks, positioned inputs and the library's temporary files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/random.h"
#include "pack/pack.h"

namespace kestrin_pack {

using kestrin::base::IoKind;

FdSink::FdSink(int fd, std::size_t buffer_size) : fd_(fd), capacity_(buffer_size) {
  buffer_.reserve(capacity_);
}

std::expected<void, IoError> FdSink::write(ByteView data) {
  if (buffer_.size() + data.size() <= capacity_) {
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    return {};
  }
  if (auto r = flush(); !r) return r;
  // A block at least as large as the buffer goes straight through.
  if (data.size() >= capacity_) return write_through(data);
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  return {};
}

std::expected<void, IoError> FdSink::write_through(ByteView data) {
  auto r = kestrin::base::write_all(fd_, data);
  // Long outputs are sent on to the device as they grow, so that the sync
  // at their end does not wait for all of it at once.
  unsent_ += data.size();
  if (r && unsent_ >= kWritebackStep) {
    kestrin::base::start_writeback(fd_);
    unsent_ = 0;
  }
  return r;
}

std::expected<void, IoError> FdSink::flush() {
  if (buffer_.empty()) return {};
  auto r = write_through(buffer_);
  buffer_.clear();
  return r;
}

std::expected<std::unique_ptr<FdInput>, IoError> FdInput::open(const fs::path& path) {
  auto fd = kestrin::base::open_fd(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<FdInput>(std::move(*fd));
}

std::expected<std::uint64_t, IoError> FdInput::size() {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(IoError::last());
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, IoError> FdInput::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  return kestrin::base::pread_exact(fd_.get(), out, offset);
}

std::expected<void, IoError> MemoryInput::read_at(std::uint64_t offset,
                                                  std::span<std::uint8_t> out) {
  if (offset > data_.size() || out.size() > data_.size() - offset) {
    return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  if (!out.empty()) std::memcpy(out.data(), data_.data() + offset, out.size());
  return {};
}

std::expected<kestrin::base::TempFile, IoError> create_temp(const fs::path& folder,
                                                            std::string_view prefix) {
  // A name nobody can guess, created only when nothing is there: a link
  // planted under a guessable name can never redirect the write.
  for (int attempt = 0;; ++attempt) {
    std::uint8_t r[6];
    kestrin::base::random_bytes(r);
    fs::path path = folder / (std::string(prefix) + kestrin::base::to_hex(r) + ".tmp");
    auto fd = kestrin::base::open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd) return kestrin::base::TempFile(std::move(path), std::move(*fd));
    if (fd.error().kind != IoKind::AlreadyExists || attempt >= 16) {
      return std::unexpected(fd.error());
    }
  }
}

}  // namespace kestrin_pack
