#pragma once
// Block lists of files shared between devices: how a file is cut into
// content-defined blocks, the checks a block list from another device must
// pass, groups of blocks with their two fixed-layout byte forms, and blocks
// encoded for the wire.
//
// Group table: one 44-byte row per group, integers little-endian:
//   hash [32] (BLAKE3 of the group's entry list), block count u32, bytes u64
// Group entry list: one 36-byte record per block of the group:
//   block hash [32], block length u32
//
// The cut (FastCDC 2020, 16 KiB / 64 KiB / 256 KiB, normalisation 1, seed 0)
// and these layouts must be the same on every device: devices compare block
// and group hashes with each other. Everything here is a pure function of
// its inputs or of the one file it reads.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/io_error.h"
#include "sync/msg/records.h"

namespace kestrin_sync::blocks {

using kestrin::base::Bytes;
using kestrin::base::ByteView;
using kestrin::base::IoError;

template <class T>
using Result = std::expected<T, IoError>;

inline constexpr std::uint32_t kMinBlock = 16384;
inline constexpr std::uint32_t kAvgBlock = 65536;
inline constexpr std::uint32_t kMaxBlock = 262144;
inline constexpr std::uint32_t kMaxGroupBlocks = 256;
inline constexpr std::size_t kGroupRow = 44;
inline constexpr std::size_t kEntryRow = 36;

// The most blocks (and so groups) a file of `s` bytes may have.
constexpr std::uint64_t max_blocks(std::uint64_t s) { return s / kMinBlock + 2; }

// A run of consecutive blocks of one manifest.
struct Group {
  std::array<std::uint8_t, 32> hash{};
  std::uint64_t bytes = 0;
  std::uint32_t count = 0;
  bool operator==(const Group&) const = default;
};

// A group made from a manifest, with the block indices it covers.
struct GroupRange {
  Group group;
  std::size_t first = 0;
  std::size_t end = 0;
};

// A block of a group entry list: hash text and length.
using Entry = std::pair<std::string, std::uint32_t>;

// Cuts and hashes one local file.
Result<Manifest> of_file(const std::filesystem::path& path);
// The same from an open file, read from its current position; the file is
// left at its end.
Result<Manifest> of_fd(int fd);
// The same on up to `threads` threads of the work pool, reading about
// `piece` bytes at a time (at least twice the largest block) into each of
// two buffers of that size and one largest block. Every choice yields the
// same manifest as one thread. A file that changes meanwhile yields blocks
// that add up to the bytes its whole hash covers.
Result<Manifest> of_fd(int fd, unsigned threads, std::size_t piece);
inline constexpr std::size_t kCutPiece = std::size_t{16} << 20;
// The threads a cut uses by default.
unsigned cut_threads();

// Checks a manifest received from another device against the hash and size
// the caller expects.
Result<void> check(const Manifest& m, std::string_view h, std::uint64_t s);

// The groups of a manifest, in order, with their block ranges.
Result<std::vector<GroupRange>> groups(const Manifest& m);

// The group entry list of blocks first to end - 1 (first <= end <= blocks).
Result<Bytes> group_entries(const Manifest& m, std::size_t first, std::size_t end);

// Rebuilds a manifest from the entry lists of all its groups, then checks it.
Result<Manifest> from_groups(std::string_view h, std::uint64_t s,
                             const std::vector<std::vector<Entry>>& entries);

Bytes encode_groups(const std::vector<GroupRange>& groups);
Result<std::vector<Group>> decode_groups(ByteView table, std::uint64_t s);
Result<std::vector<Entry>> decode_group_entries(ByteView list, const Group& group);

// One block for the wire: zstd level 1 when that saves more than 3 %.
struct Encoded {
  bool z = false;
  Bytes bytes;
};
Encoded encode(ByteView block);
// Decodes and checks one received block against the block asked for.
Result<Bytes> decode(bool z, ByteView bytes, const Block& block);
// The same, taking over the received bytes when they are the block itself.
Result<Bytes> decode(bool z, Bytes&& bytes, const Block& block);

std::string hex(const std::array<std::uint8_t, 32>& bytes);

// Reads one block of a local file at its place and checks its hash.
Result<Bytes> read_block(int fd, const Block& block);

// The compact JSON text of a manifest, and back.
std::string to_json(const Manifest& m);
Result<Manifest> manifest_from_json(std::string_view text);

}  // namespace kestrin_sync::blocks
