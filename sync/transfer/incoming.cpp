#include "sync/transfer/incoming.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "base/random.h"
#include "sync/blocks/paths.h"

namespace kestrin_sync::transfer {

using kestrin::base::UniqueFd;

namespace {

std::unexpected<IoError> closed() {
  return std::unexpected(IoError::custom(IoKind::Other, "closed"));
}

// The BLAKE3 hex of the regular file `name` in `dir`; empty for anything
// else, a missing file included.
std::string hash_at(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto d = kestrin::base::hash_fd(fd.get());
  return d ? d->hash.hex() : std::string{};
}

}  // namespace

std::string conflict_name(std::string_view rel, std::string_view label, std::int64_t unix_seconds) {
  const std::size_t slash = rel.rfind('/');
  const std::string_view dir = slash == rel.npos ? std::string_view{} : rel.substr(0, slash + 1);
  const std::string_view name = slash == rel.npos ? rel : rel.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == 0 || dot == name.npos) dot = name.size();
  std::string device;
  for (char c : label) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    device.push_back(c);
  }
  // At most 32 characters, cut on a character boundary.
  std::size_t chars = 0, cut = 0;
  for (; cut < device.size(); ++cut) {
    if ((static_cast<unsigned char>(device[cut]) & 0xc0) != 0x80 && chars++ == 32) break;
  }
  device.resize(cut);
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M", &tm);
  std::string out(dir);
  out += name.substr(0, dot);
  out += " (conflict ";
  out += device;
  out += ' ';
  out += stamp;
  out += ')';
  out += name.substr(dot);
  return out;
}

Result<Incoming> Incoming::start(const std::filesystem::path& root, std::string_view rel) {
  auto parent = folder::open_parent(root, rel, true);
  if (!parent) return std::unexpected(parent.error());
  Incoming in;
  in.dir_ = std::move(parent->first);
  in.leaf_ = std::move(parent->second);
  in.rel_ = std::string(rel);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::array<std::uint8_t, 6> rnd{};
    kestrin::base::random_bytes(rnd);
    std::string name = ".kssync-" + kestrin::base::to_hex(rnd) + ".part";
    const int fd = ::openat(in.dir_.get(), name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      in.fd_ = UniqueFd(fd);
      in.name_ = std::move(name);
      return in;
    }
    if (errno != EEXIST) return std::unexpected(IoError::last());
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

Incoming& Incoming::operator=(Incoming&& other) noexcept {
  if (this != &other) {
    discard();
    dir_ = std::move(other.dir_);
    fd_ = std::move(other.fd_);
    rel_ = std::move(other.rel_);
    leaf_ = std::move(other.leaf_);
    name_ = std::move(other.name_);
    hasher_ = std::move(other.hasher_);
    written_ = other.written_;
  }
  return *this;
}

Incoming::~Incoming() { discard(); }

void Incoming::discard() {
  if (dir_.get() >= 0 && !name_.empty()) ::unlinkat(dir_.get(), name_.c_str(), 0);
  name_.clear();
  fd_.reset();
}

Result<void> Incoming::write(ByteView bytes) {
  if (fd_.get() < 0) return closed();
  hasher_.update(bytes);
  written_ += bytes.size();
  return kestrin::base::write_all(fd_.get(), bytes);
}

Result<std::string> Incoming::finish(const folder::Entry& entry, std::string_view local_hash,
                                     std::string_view label) {
  if (fd_.get() < 0) return closed();
  if (hasher_.finalize().hex() != entry.h || !kestrin::base::sync_fd(fd_.get())) {
    discard();
    return std::unexpected(
        IoError::custom(IoKind::InvalidData, "received file does not match its hash"));
  }
  if (entry.m >= 1) {
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(entry.m / 1'000'000'000);
    times[1].tv_nsec = static_cast<long>(entry.m % 1'000'000'000);
    ::futimens(fd_.get(), times);
  }
  fd_.reset();
  const std::string there = hash_at(dir_.get(), leaf_);
  std::string landed = rel_;
  std::string target = leaf_;
  if (there != local_hash && there != entry.h) {
    landed = conflict_name(rel_, label, static_cast<std::int64_t>(::time(nullptr)));
    target = landed.substr(landed.rfind('/') == landed.npos ? 0 : landed.rfind('/') + 1);
  }
  if (::renameat(dir_.get(), name_.c_str(), dir_.get(), target.c_str()) != 0) {
    const IoError e = IoError::last();
    discard();
    return std::unexpected(e);
  }
  name_.clear();
  ::fsync(dir_.get());
  return landed;
}

}  // namespace kestrin_sync::transfer
