/*
 * Reads a remote file block by block: the manifest's block list turns the position into a range of
 * blocks, the swarm brings them into the cache, and the bytes are copied from the first one only.
 * Callers wanting more must read again.
 */
#include "sync/ondemand/remote_file.h"

#include <algorithm>
#include <cstring>

namespace kestrin_sync::ondemand {

using kestrin::base::IoError;
using kestrin::base::IoKind;

Result<std::size_t> RemoteFile::read(std::span<std::uint8_t> out) {
  const blocks::Manifest& m = swarm_.manifest();
  if (position_ >= m.s || out.empty()) return 0;
  // Even a 10-byte read at position 0 asks for the blocks of the first 262144 bytes.
  const std::uint64_t ahead = std::max<std::uint64_t>(out.size(), kReadWindow);
  const std::uint64_t end =
      std::min(m.s, position_ > UINT64_MAX - ahead ? UINT64_MAX : position_ + ahead);

  // The blocks from the one under the position up to the window's end.
  const auto first = std::partition_point(
      m.b.begin(), m.b.end(), [&](const blocks::Block& b) { return b.o + b.n <= position_; });
  if (first == m.b.end()) return 0;
  std::vector<std::uint32_t> wanted;
  for (auto it = first; it != m.b.end() && it->o < end; ++it) {
    wanted.push_back(static_cast<std::uint32_t>(it - m.b.begin()));
  }
  if (auto r = swarm_.fetch(wanted); !r) return std::unexpected(r.error());

  const blocks::Block& block = *first;
  auto bytes = swarm_.cache().get(block.h);
  if (!bytes || bytes->size() != block.n) {
    return std::unexpected(IoError::custom(IoKind::NotFound, std::string(kBlockMissing)));
  }
  // For a block at offset 1000 with 500 bytes and position 1200, `at` is 200 and at most 300 bytes
  // are copied.
  const std::uint64_t at = position_ - block.o;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), block.n - at));
  std::memcpy(out.data(), bytes->data() + at, n);
  position_ += n;
  return n;
}

}  // namespace kestrin_sync::ondemand
