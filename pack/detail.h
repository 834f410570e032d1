#pragma once
// Pieces shared by the writer and the reader: the header's fields and the
// zstd context holders.

#include <zstd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
