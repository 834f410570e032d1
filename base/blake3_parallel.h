#pragma once
// BLAKE3 of a long input with its whole 1 MiB pieces hashed on several
// threads. The digest is the one Blake3 gives for the same bytes: a piece
// that more input follows is a complete subtree of the hash tree, so its
// chaining value can be computed on its own and merged in order.

#include <memory>

#include "base/blake3.h"
#include "base/bytes.h"

namespace kestrin::base {

class Blake3Parallel {
 public:
  // Uses up to `threads` threads besides the caller's (none: all on the
  // caller's thread).
  explicit Blake3Parallel(unsigned threads);
  ~Blake3Parallel();
  Blake3Parallel(const Blake3Parallel&) = delete;
  Blake3Parallel& operator=(const Blake3Parallel&) = delete;

  Blake3Parallel& update(ByteView data);
  // The digest of everything given so far; the hasher is spent afterwards.
  Hash32 finalize();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Threads a hasher of `bytes` bytes is worth: none for short input.
unsigned blake3_threads_for(std::uint64_t bytes);

}  // namespace kestrin::base
