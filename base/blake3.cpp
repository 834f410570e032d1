#include "base/blake3.h"

#include <blake3.h>

#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "base/pool.h"
#include "base/secret.h"

// From the C implementation's internal interface: one compression in place.
extern "C" void blake3_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64],
                                         std::uint8_t block_len, std::uint64_t counter,
                                         std::uint8_t flags);

namespace kestrin::base {

struct Blake3State {
  blake3_hasher h;
};

std::optional<Hash32> Hash32::from_hex(std::string_view text) {
  auto a = from_hex_array<32>(text);
  if (!a) return std::nullopt;
  return Hash32{*a};
}

Blake3::Blake3(Tag) : state_(new Blake3State) {}

Blake3::Blake3() : Blake3(Tag{}) { blake3_hasher_init(&state_->h); }

Blake3::Blake3(const std::array<std::uint8_t, 32>& key) : Blake3(Tag{}) {
  blake3_hasher_init_keyed(&state_->h, key.data());
}

Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 h{Tag{}};
  blake3_hasher_init_derive_key_raw(&h.state_->h, context.data(), context.size());
  return h;
}

void Blake3::WipeAndDelete::operator()(Blake3State* state) const noexcept {
  wipe(state, sizeof(Blake3State));
  delete state;
}

Blake3::~Blake3() = default;

Blake3::Blake3(const Blake3& other) : Blake3(Tag{}) { state_->h = other.state_->h; }

Blake3& Blake3::operator=(const Blake3& other) {
  if (this == &other) return *this;
  if (!state_) state_.reset(new Blake3State);
  state_->h = other.state_->h;
  return *this;
}

Blake3& Blake3::update(ByteView data) {
  blake3_hasher_update(&state_->h, data.data(), data.size());
  return *this;
}

Hash32 Blake3::finalize() const {
  Hash32 out;
  blake3_hasher_finalize(&state_->h, out.bytes.data(), out.bytes.size());
  return out;
}

void Blake3::finalize_into(std::span<std::uint8_t> out) const {
  blake3_hasher_finalize(&state_->h, out.data(), out.size());
}

void Blake3::reset() { blake3_hasher_reset(&state_->h); }

namespace {

constexpr std::uint64_t kChunk = BLAKE3_CHUNK_LEN;
constexpr std::uint8_t kParentFlag = 1 << 2;
// Pieces of the wide hash: large enough that joining them costs nothing,
// small enough to spread 16 MiB over every thread.
constexpr std::size_t kWidePiece = 2u << 20;

std::uint64_t chunk_bytes(const blake3_hasher& h) {
  return std::uint64_t{h.chunk.buf_len} + std::uint64_t{h.chunk.blocks_compressed} * 64;
}

// The chaining value of a parent node over the 64 bytes at `node`, written
// over them.
void merge_parent(const blake3_hasher& h, std::uint8_t* node) {
  std::uint32_t cv[8];
  std::memcpy(cv, h.key, sizeof cv);
  blake3_compress_in_place(cv, node, 64, 0, static_cast<std::uint8_t>(h.chunk.flags | kParentFlag));
  std::memcpy(node, cv, 32);  // the words' bytes in order: x86-64 and ARM are little-endian
}

// What the C implementation does before it pushes a chaining value: merges
// until one value is left for each 1-bit of the chunks counted so far.
void push_cv(blake3_hasher& h, const std::uint8_t* cv, std::uint64_t chunk_counter) {
  const auto keep = static_cast<std::size_t>(std::popcount(chunk_counter));
  while (h.cv_stack_len > keep) {
    merge_parent(h, &h.cv_stack[(h.cv_stack_len - 2) * BLAKE3_OUT_LEN]);
    h.cv_stack_len -= 1;
  }
  std::memcpy(&h.cv_stack[h.cv_stack_len * BLAKE3_OUT_LEN], cv, BLAKE3_OUT_LEN);
  h.cv_stack_len += 1;
}

}  // namespace

bool Blake3::is_piece(std::uint64_t offset, std::uint64_t length) {
  return length >= 2 * kChunk && std::has_single_bit(length) && offset % length == 0;
}

Blake3Piece Blake3::piece(ByteView data, std::uint64_t offset) const {
  // A hasher of this mode that has counted `offset` bytes already: fed a
  // whole subtree at once, it compresses it down to its two halves and
  // pushes both.
  blake3_hasher h = state_->h;
  h.cv_stack_len = 0;
  std::memcpy(h.chunk.cv, h.key, sizeof h.chunk.cv);
  h.chunk.chunk_counter = offset / kChunk;
  h.chunk.buf_len = 0;
  h.chunk.blocks_compressed = 0;
  blake3_hasher_update(&h, data.data(), data.size());
  Blake3Piece out;
  std::memcpy(out.halves.data(), h.cv_stack, out.halves.size());
  out.offset = offset;
  out.length = data.size();
  wipe(&h, sizeof h);
  return out;
}

bool Blake3::join(const Blake3Piece& piece) {
  blake3_hasher& h = state_->h;
  if (!is_piece(piece.offset, piece.length) || chunk_bytes(h) != 0 ||
      h.chunk.chunk_counter * kChunk != piece.offset) {
    return false;
  }
  const std::uint64_t first = piece.offset / kChunk;
  push_cv(h, piece.halves.data(), first);
  push_cv(h, piece.halves.data() + BLAKE3_OUT_LEN, first + piece.length / kChunk / 2);
  h.chunk.chunk_counter = first + piece.length / kChunk;
  return true;
}

Hash32 blake3(ByteView data) { return Blake3().update(data).finalize(); }

Hash32 blake3_wide(ByteView data, WorkPool& pool) {
  // The last byte always goes through `update`, which finalizes the root.
  const std::size_t whole = data.empty() ? 0 : (data.size() - 1) / kWidePiece;
  if (whole < 2) return blake3(data);
  Blake3 hasher;
  std::vector<Blake3Piece> pieces(whole);
  pool.run(whole, pool.workers() + 1, [&](std::size_t i) {
    pieces[i] = hasher.piece(data.subspan(i * kWidePiece, kWidePiece), i * kWidePiece);
  });
  for (const Blake3Piece& p : pieces) hasher.join(p);
  hasher.update(data.subspan(whole * kWidePiece));
  return hasher.finalize();
}

Hash32 blake3_keyed(const std::array<std::uint8_t, 32>& key, ByteView data) {
  return Blake3(key).update(data).finalize();
}

Hash32 blake3_derive_key(std::string_view context, ByteView material) {
  return Blake3::derive_key(context).update(material).finalize();
}

void blake3_derive_key(std::string_view context, ByteView material, std::span<std::uint8_t> out) {
  Blake3::derive_key(context).update(material).finalize_into(out);
}

}  // namespace kestrin::base
