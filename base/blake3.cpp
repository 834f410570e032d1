#include "base/blake3.h"

#include <blake3.h>

#include <cstring>
#include <memory>

#include "base/secret.h"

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

Hash32 blake3(ByteView data) { return Blake3().update(data).finalize(); }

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
