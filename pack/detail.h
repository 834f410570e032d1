#pragma once
// Pieces shared by the writer and the reader: the header's fields and the
// zstd context holders.

#include <zstd.h>

#include <array>
#include <cstdint>
#include <memory>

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
