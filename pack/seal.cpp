// Record tags: XChaCha20-Poly1305 under an Argon2id key for a file sealed
// with a password, a keyless BLAKE3 check value otherwise. Either way the tag
// covers the record's context: the file's header, the record's kind, its raw
// length and its number, so a record moved, swapped or relabelled fails.

#include "base/blake3.h"
#include "base/sealing.h"
#include "pack/detail.h"
#include "pack/pack.h"

namespace kestrin_pack {

namespace sealing = kestrin::sealing;

// Derives the key for a password. The three settings can come straight from a file's header, so
// they are bounded before Argon2id spends memory or time on them. Settings out of bounds report
// kPasswordSettings, a derivation that fails reports an I/O error.
Result<Key> kek(std::string_view password, std::span<const std::uint8_t, 16> salt,
                std::uint32_t memory_kib, std::uint32_t passes, std::uint32_t lanes) {
  // The upper memory bound is 1 GiB counted in KiB. Argon2 needs 8 KiB for each lane, so 4 lanes
  // need at least 32. By the time 8 * lanes is computed lanes is known to be at most 4, so the
  // product cannot wrap.
  if (lanes < 1 || lanes > 4 || passes < 1 || passes > 10 || memory_kib < 8 ||
      memory_kib > 1'048'576 || memory_kib < 8 * lanes) {
    return std::unexpected(Error::damaged(reason::kPasswordSettings));
  }
  Key key;
  if (!sealing::argon2id(kestrin::base::as_bytes(password), salt, memory_kib, passes, lanes,
                         key.span())) {
    key.clear();
    return std::unexpected(Error::io_other(kKeyDerivationFailed));
  }
  return key;
}

Seal::Seal(const std::array<std::uint8_t, kHeaderSize>& header, std::optional<Key> key)
    : header_(header), key_(std::move(key)) {}

// Puts the header at bytes 0 to 51, the kind at 52, the raw length at 53 to 56 and the record
// number at 57 to 64. Sealing and opening both build their context here, so a change to this
// layout makes existing files fail to open.
std::array<std::uint8_t, 65> Seal::context(std::uint64_t record, std::uint8_t kind,
                                           std::uint32_t raw_length) const {
  std::array<std::uint8_t, 65> ctx{};
  std::copy(header_.begin(), header_.end(), ctx.begin());
  ctx[52] = kind;
  kestrin::base::store_le32(ctx.data() + 53, raw_length);
  kestrin::base::store_le64(ctx.data() + 57, record);
  return ctx;
}

namespace {

// The nonce is the header's 16-byte prefix (bytes 36 to 51) followed by the record number. Under
// one header and key a record number must therefore seal one payload only: a second use would
// repeat the nonce, which XChaCha20-Poly1305 does not tolerate.
std::array<std::uint8_t, sealing::kNonceSize> nonce_of(
    const std::array<std::uint8_t, kHeaderSize>& header, std::uint64_t record) {
  std::array<std::uint8_t, sealing::kNonceSize> nonce{};
  std::copy(header.begin() + 36, header.begin() + 52, nonce.begin());
  kestrin::base::store_le64(nonce.data() + 16, record);
  return nonce;
}

// Keeps the first kTagSize bytes of the 32-byte BLAKE3 hash. The context has a fixed length, so
// context and payload can be hashed back to back without doubt about where one ends.
std::array<std::uint8_t, kTagSize> check_value(ByteView context, ByteView payload) {
  kestrin::base::Blake3 h;
  h.update(context);
  h.update(payload);
  const kestrin::base::Hash32 full = h.finalize();
  std::array<std::uint8_t, kTagSize> tag{};
  std::copy(full.bytes.begin(), full.bytes.begin() + kTagSize, tag.begin());
  return tag;
}

}  // namespace

// The buffer holds the payload followed by kTagSize spare bytes for the tag. It must be at least
// kTagSize long, or the subtraction for n wraps; seal_into checks this and both seal overloads
// grow the payload first.
void Seal::seal_in_place(std::uint64_t record, std::uint8_t kind, std::uint32_t raw_length,
                         std::span<std::uint8_t> buffer) const {
  const auto ctx = context(record, kind, raw_length);
  const std::size_t n = buffer.size() - kTagSize;
  if (key_) {
    const auto nonce = nonce_of(header_, record);
    // Encrypts in place; the tag lands in the last 16 bytes.
    sealing::aead_seal(key_->span(), nonce, ctx, ByteView(buffer.data(), n), buffer.data());
    return;
  }
  const auto tag = check_value(ctx, ByteView(buffer.data(), n));
  std::copy(tag.begin(), tag.end(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
}

Result<void> Seal::seal_into(std::uint64_t record, std::uint8_t kind, std::uint32_t raw_length,
                             std::span<std::uint8_t> buffer, std::size_t n) const {
  // The first test keeps the subtraction in the second from wrapping. With a 16-byte tag, a buffer
  // of 20 bytes takes a payload of at most 4.
  if (buffer.size() < kTagSize || n > buffer.size() - kTagSize) {
    return std::unexpected(Error::io_other(kSealFailed));
  }
  seal_in_place(record, kind, raw_length, buffer.first(n + kTagSize));
  return {};
}

// Checks the tag and, with a key, decrypts over the ciphertext. The span keeps its length, so the
// tag bytes still stand at its end and the open overloads cut them off.
Result<void> Seal::open_in_place(std::uint64_t record, std::uint8_t kind, std::uint32_t raw_length,
                                 std::span<std::uint8_t> stored) const {
  const auto ctx = context(record, kind, raw_length);
  if (key_) {
    if (stored.size() < kTagSize) return std::unexpected(Error(Error::WrongPassword));
    const auto nonce = nonce_of(header_, record);
    // A failed tag cannot tell a wrong key from changed bytes, so damage to a sealed file is
    // reported as WrongPassword as well.
    if (!sealing::aead_open(key_->span(), nonce, ctx, stored, stored.data())) {
      return std::unexpected(Error(Error::WrongPassword));
    }
    return {};
  }
  if (stored.size() < kTagSize) return std::unexpected(Error::damaged(reason::kShortRecord));
  const std::size_t n = stored.size() - kTagSize;
  const auto tag = check_value(ctx, ByteView(stored.data(), n));
  if (!kestrin::base::constant_time_equal(tag, ByteView(stored.data() + n, kTagSize))) {
    return std::unexpected(Error::damaged(reason::kPartChanged));
  }
  return {};
}

Result<void> Seal::seal(std::uint64_t record, std::uint8_t kind, std::uint32_t raw_length,
                        Bytes& payload) const {
  payload.resize(payload.size() + kTagSize);
  seal_in_place(record, kind, raw_length, payload);
  return {};
}

Result<void> Seal::seal(std::uint64_t record, std::uint8_t kind, std::uint32_t raw_length,
                        kestrin::base::SecretBytes& payload) const {
  payload.resize(payload.size() + kTagSize);
  seal_in_place(record, kind, raw_length, payload);
  return {};
}

Result<void> Seal::open(std::uint64_t record, std::uint8_t kind, std::uint32_t raw_length,
                        Bytes& stored) const {
  if (auto r = open_in_place(record, kind, raw_length, stored); !r) return r;
  // Cannot wrap: open_in_place has already refused anything shorter than a tag.
  stored.resize(stored.size() - kTagSize);
  return {};
}

Result<void> Seal::open(std::uint64_t record, std::uint8_t kind, std::uint32_t raw_length,
                        kestrin::base::SecretBytes& stored) const {
  if (auto r = open_in_place(record, kind, raw_length, stored); !r) return r;
  stored.resize(stored.size() - kTagSize);
  return {};
}

}  // namespace kestrin_pack

namespace kestrin_pack::detail {

// The numbers are little-endian, and the salt and nonce prefix fill bytes 20 to 51. nonce_of reads
// the prefix at these same offsets.
std::array<std::uint8_t, kHeaderSize> Header::bytes() const {
  std::array<std::uint8_t, kHeaderSize> out{};
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  out[6] = kFormatVersion;
  out[7] = sealed ? 1 : 0;
  kestrin::base::store_le32(out.data() + 8, memory_kib);
  kestrin::base::store_le32(out.data() + 12, passes);
  kestrin::base::store_le32(out.data() + 16, lanes);
  std::copy(salt.begin(), salt.end(), out.begin() + 20);
  std::copy(nonce_prefix.begin(), nonce_prefix.end(), out.begin() + 36);
  return out;
}

// Checks the magic, version and flag but not the password settings, which kek bounds. As a flag
// above 1 is refused, bytes() on the result gives back the same 52 bytes, which the tags depend
// on.
Result<Header> Header::parse(std::span<const std::uint8_t, kHeaderSize> b) {
  if (!std::equal(kMagic.begin(), kMagic.end(), b.begin(),
                  [](char m, std::uint8_t x) { return static_cast<std::uint8_t>(m) == x; }) ||
      b[6] != kFormatVersion || b[7] > 1) {
    return std::unexpected(Error::damaged(reason::kNotAPack));
  }
  Header h;
  h.sealed = b[7] == 1;
  h.memory_kib = kestrin::base::load_le32(b.data() + 8);
  h.passes = kestrin::base::load_le32(b.data() + 12);
  h.lanes = kestrin::base::load_le32(b.data() + 16);
  std::copy(b.begin() + 20, b.begin() + 36, h.salt.begin());
  std::copy(b.begin() + 36, b.begin() + 52, h.nonce_prefix.begin());
  return h;
}

}  // namespace kestrin_pack::detail
