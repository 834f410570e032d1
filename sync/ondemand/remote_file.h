#pragma once
// A file that only other devices hold, read in place: a byte stream with a
// read position whose reads fetch, through a swarm, just the blocks around
// the position into the share's block cache and copy from there.

#include <cstdint>
#include <span>

#include "sync/ondemand/swarm.h"

namespace kestrin_sync::ondemand {

// Bytes fetched ahead of the position by a read that misses the cache.
inline constexpr std::uint64_t kReadWindow = 262144;

class RemoteFile {
 public:
  // The swarm is borrowed and must outlive the reader.
  explicit RemoteFile(Swarm& swarm) : swarm_(swarm) {}

  std::uint64_t size() const { return swarm_.manifest().s; }
  std::uint64_t position() const { return position_; }
  // Moves the read position only; at or past the end reads as the end.
  void seek(std::uint64_t position) { position_ = position; }

  // Copies at most the rest of the block under the position into `out`;
  // 0 at the end of the file or for an empty buffer. The position does not
  // move on an error.
  Result<std::size_t> read(std::span<std::uint8_t> out);

 private:
  Swarm& swarm_;
  std::uint64_t position_ = 0;
};

}  // namespace kestrin_sync::ondemand
