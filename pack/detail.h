#pragma once
// Pieces shared by the writer and the reader: the header's fields and the
// zstd context holders.
//
// Entry contents may be secrets (a profile carries the device's private
// key), so every buffer of the writer and the reader that holds them, whole
// or compressed, is wiped when released: kestrin::base::SecretBytes, group
// buffers wiped as far as they were written, zstd contexts from
// `make_cctx` and `make_dctx`.

#include <zstd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pack/pack.h"

namespace kestrin_pack::detail {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxFree>;
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

// Contexts for entry contents: every block of memory they take is wiped
// before it is freed. Null when memory runs out.
CCtxPtr make_cctx();
DCtxPtr make_dctx();

// The 52-byte header: magic, zero byte, format version, flags, Argon2 costs,
// salt and nonce prefix.
struct Header {
  bool sealed = false;
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 16> nonce_prefix{};

  std::array<std::uint8_t, kHeaderSize> bytes() const;
  // Magic, zero byte, version and flags checked; `Damaged` "not a Kestrin
  // pack" otherwise.
  static Result<Header> parse(std::span<const std::uint8_t, kHeaderSize> bytes);
};

}  // namespace kestrin_pack::detail

namespace kestrin_pack::detail {

// The text of an index as it comes, piece by piece: appends about `want`
// more bytes to `text`; false once the text has ended.
using IndexText = std::function<Result<bool>(std::string& text, std::size_t want)>;
using IndexEntry = std::function<Result<void>(Entry&& entry)>;

// Reads an index from its text without keeping either whole: each entry
// is handed to `entry` as soon as it is read (its failure ends the read
// with it) and only the window of text that one value needs is held (at
// most kMaxValueText bytes). The index comes back without entries. More
// than `max_records` records, like any fault of shape, is `Damaged`
// "index"; failures of `more` pass through.
inline constexpr std::size_t kMaxValueText = std::size_t{64} << 20;
Result<Index> read_index(const IndexText& more, const IndexEntry& entry, std::uint64_t max_records);

}  // namespace kestrin_pack::detail

namespace kestrin_pack::detail {

// What the reader keeps of each entry it has admitted: what the rules ask
// of earlier entries and what producing its content needs.
struct Facts {
  kestrin::base::Hash32 hash{};
  std::uint64_t size = 0;
  std::uint64_t holder = 0;  // the entry that holds its bytes
  std::uint16_t chain = 0;   // deltas applied to rebuild it, through `Same` links
  std::uint8_t depth = 0;    // delta depth as the format counts it
  bool dir = false;
};

// A file that grows at its end and is read at given places: appends go
// through a buffer, reads through a window of recent bytes. Unnamed and
// gone when dropped.
class SpillFile {
 public:
  static std::expected<SpillFile, IoError> create(const fs::path& folder);
  // Where the bytes went.
  std::expected<std::uint64_t, IoError> append(ByteView bytes);
  std::expected<void, IoError> read(std::uint64_t offset, std::span<std::uint8_t> out);
  // Writes what is buffered and gives the buffer up.
  std::expected<void, IoError> flush();

 private:
  explicit SpillFile(kestrin::base::UniqueFd fd) : fd_(std::move(fd)) {}
  kestrin::base::UniqueFd fd_;
  std::uint64_t flushed_ = 0;  // bytes in the file; the rest is in `tail_`
  Bytes tail_;
  std::uint64_t window_at_ = 0;
  Bytes window_;
};

// The facts of every entry in order and, when spilled, the entries
// themselves: in memory, or in two unnamed temporary files, so that what
// is held in memory stays small whatever the number of entries.
class EntryStore {
 public:
  EntryStore() = default;
  static std::expected<EntryStore, IoError> spill(const fs::path& folder);

  bool spilled() const { return facts_file_.has_value(); }
  std::uint64_t size() const { return count_; }
  // Adds the next entry's facts, and the entry itself when spilled.
  std::expected<void, IoError> push(const Entry& entry, const Facts& facts);
  std::expected<Facts, IoError> facts(std::uint64_t i);
  // A spilled entry.
  std::expected<void, IoError> entry(std::uint64_t i, Entry& out);
  // Once every entry is in: the write buffers are given up.
  std::expected<void, IoError> seal();

 private:
  std::vector<Facts> facts_;
  std::optional<SpillFile> facts_file_;
  std::optional<SpillFile> entries_file_;
  std::uint64_t count_ = 0;
};

}  // namespace kestrin_pack::detail
