#pragma once
// BLAKE3 over the official C implementation: plain, keyed and key-derivation
// modes, one-shot and incremental, with a 32-byte digest type.

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace kestrin::base {

struct Blake3State;

// The hash of one piece of a larger input, made on its own: a piece is a
// whole subtree of BLAKE3's tree (a power of two of at least 2 KiB, at an
// offset that is a multiple of its length), so pieces may be hashed on any
// thread in any order and joined in order. `halves` holds the chaining
// values of its two halves.
struct Blake3Piece {
  std::array<std::uint8_t, 64> halves{};
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A 32-byte hash; its text is 64 lower-case hex digits.
struct Hash32 {
  std::array<std::uint8_t, 32> bytes{};

  std::string hex() const { return to_hex(bytes); }
  // Exactly 64 hex digits of either case, else none.
  static std::optional<Hash32> from_hex(std::string_view text);
  ByteView view() const { return bytes; }
  auto operator<=>(const Hash32&) const = default;
};

class Blake3 {
 public:
  Blake3();
  // Keyed mode (32-byte key).
  explicit Blake3(const std::array<std::uint8_t, 32>& key);
  // Key-derivation mode with the given context text.
  static Blake3 derive_key(std::string_view context);
  ~Blake3();
  Blake3(const Blake3& other);
  Blake3& operator=(const Blake3& other);
  // A moved-from hasher may only be assigned to or dropped.
  Blake3(Blake3&& other) noexcept = default;
  Blake3& operator=(Blake3&& other) noexcept = default;

  Blake3& update(ByteView data);
  Blake3& update(std::string_view data) { return update(as_bytes(data)); }
  Hash32 finalize() const;
  // Extended output of any length (fills `out`).
  void finalize_into(std::span<std::uint8_t> out) const;
  void reset();

  // Whether bytes [offset, offset + length) can be hashed as a piece.
  static bool is_piece(std::uint64_t offset, std::uint64_t length);
  // Hashes `data`, which lies at `offset` of the whole input and must be a
  // piece, in this hasher's mode. Reads nothing the hasher changes: it may
  // run on several threads at once while the hasher is not updated.
  Blake3Piece piece(ByteView data, std::uint64_t offset) const;
  // Takes in a piece as if its bytes were passed to `update`, when the
  // hasher has taken exactly `piece.offset` bytes, ending on a whole chunk
  // already passed on. Otherwise changes nothing and answers false: the
  // caller then passes the bytes themselves.
  bool join(const Blake3Piece& piece);

 private:
  struct Tag {};
  explicit Blake3(Tag);
  // The state of a keyed hasher holds key material: it is wiped when freed.
  struct WipeAndDelete {
    void operator()(Blake3State* state) const noexcept;
  };
  std::unique_ptr<Blake3State, WipeAndDelete> state_;
};

Hash32 blake3(ByteView data);
class WorkPool;
// blake3(data), hashed in pieces side by side on `pool` when it is large.
Hash32 blake3_wide(ByteView data, WorkPool& pool);
inline Hash32 blake3(std::string_view data) { return blake3(as_bytes(data)); }
Hash32 blake3_keyed(const std::array<std::uint8_t, 32>& key, ByteView data);
// Derives 32 bytes (or out.size() bytes) from key material under a context text.
Hash32 blake3_derive_key(std::string_view context, ByteView material);
void blake3_derive_key(std::string_view context, ByteView material, std::span<std::uint8_t> out);

}  // namespace kestrin::base

template <>
struct std::hash<kestrin::base::Hash32> {
  std::size_t operator()(const kestrin::base::Hash32& h) const noexcept {
    return static_cast<std::size_t>(kestrin::base::load_le64(h.bytes.data()));
  }
};
