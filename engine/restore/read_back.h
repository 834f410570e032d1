#pragma once
// Reading back a staging file while it is written: each piece the writer
// reports is read from the file again and hashed on the work pool, in the
// order of the content, while later pieces are written. Once the file is
// complete its length and hash are known without a second pass over it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/blake3.h"
#include "base/file.h"
#include "base/pool.h"
#include "codec/codec.h"
#include "engine/core/error.h"

namespace kestrin::restore {

// The length and hash of a whole file from its start, read in pieces side
// by side on the work pool.
error::Result<std::pair<std::int64_t, base::Hash32>> hash_whole(int fd);

class ReadBack final : public kestrin_codec::WriteWatch {
 public:
  // The most a piece is read at once; pieces never reach across a multiple
  // of it, so that whole ones are hashed apart and joined.
  static constexpr std::size_t kPiece = 8u << 20;

  // Reads through `in`, opened on the file at `path` (named in errors);
  // none when the memory for its pieces cannot be had.
  static std::unique_ptr<ReadBack> open(base::UniqueFd in, const std::filesystem::path& path);
  ReadBack(const ReadBack&) = delete;
  ReadBack& operator=(const ReadBack&) = delete;
  // Waits for every read still running.
  ~ReadBack() override;

  // The bytes [offset, offset + length) are in the file now. Pieces are
  // expected one after the other from the start; any other order is
  // answered by hashing the whole file at the end.
  void written(std::uint64_t offset, std::uint64_t length) override;

  // Once every piece is written: the file's length (-1 when the file holds
  // more or less than the pieces told of) and the hash of what was read
  // back. A file whose pieces came out of order is hashed whole here.
  error::Result<std::pair<std::int64_t, base::Hash32>> finish();

 private:
  struct Slot;
  ReadBack(base::UniqueFd in, const std::filesystem::path& path);
  void start(std::uint64_t at, std::size_t length);
  error::Result<void> join(Slot& s);

  base::UniqueFd in_;
  std::filesystem::path path_;
  base::WorkPool& pool_;
  std::vector<Slot> slots_;
  const base::Blake3 fresh_;  // read by the workers only
  base::Blake3 hasher_;
  std::size_t started_ = 0;  // pieces started
  std::size_t taken_ = 0;    // pieces joined into the hash
  std::uint64_t next_ = 0;   // where the next piece should start
  bool whole_ = false;       // the pieces are not followed: hashed whole at the end
  std::optional<base::IoError> error_;
};

}  // namespace kestrin::restore
