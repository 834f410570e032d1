/*
 * Runs a three-message Noise XX handshake, with or without a pre-shared key, and the
 * ChaCha20-Poly1305 encryption used both inside it and afterwards. HandshakeState::start seeds a
 * transcript hash and a chaining key. The two sides then alternate write_message and read_message,
 * which feed public keys, ciphertexts and X25519 results into that state through mix_hash and
 * mix_key. Once all three messages are done, split turns the chaining key into two CipherState
 * objects, one per direction. A CipherState numbers its messages with an internal counter, so both
 * ends must handle them in the same order.
 */
#include "sync/net/noise.h"

#include <blake2.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "base/pool.h"
#include "base/random.h"

namespace kestrin_sync::noise {

using kestrin::base::wipe;

// The switch has no default label, so compilers can warn about an enumerator without a case; a
// value that matches none of them falls through to the general text at the end.
std::string_view Error::message() const {
  switch (kind) {
    case ErrorKind::Decrypt:
      return "noise: message authentication failed";
    case ErrorKind::ShortMessage:
      return "noise: handshake message too short";
    case ErrorKind::MessageTooLong:
      return "noise: message too long";
    case ErrorKind::State:
      return "noise: operation out of turn";
    case ErrorKind::NonceExhausted:
      return "noise: nonce exhausted";
    case ErrorKind::BadPublicKey:
      return "noise: invalid public key";
    case ErrorKind::Primitive:
      return "noise: cryptographic primitive failed";
    case ErrorKind::UnknownProtocol:
      return "noise: unknown protocol name";
  }
  return "noise: error";
}

namespace {

// The result converts to std::expected<T, Error> for any T, so functions with different result
// types can share it.
std::unexpected<Error> fail(ErrorKind kind) { return std::unexpected(Error{kind}); }

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kHashLen = 32;

}  // namespace

void blake2s_hash(ByteView data, std::span<std::uint8_t, 32> out) {
  blake2s_state st;
  blake2s_init(&st, kHashLen);
  blake2s_update(&st, data.data(), data.size());
  blake2s_final(&st, out.data(), kHashLen);
  wipe(&st, sizeof st);
}

// HMAC over BLAKE2s: hash(key ^ 0x5c.. || hash(key ^ 0x36.. || data)). The key is first brought to
// exactly one 64-byte block: a 32-byte key gets 32 zero bytes after it, while a 100-byte key is
// replaced by its 32-byte hash and then padded the same way.
void hmac_blake2s(ByteView key, ByteView data, std::span<std::uint8_t, 32> out) {
  std::uint8_t block[kBlockLen] = {};
  if (key.size() > kBlockLen) {
    blake2s_hash(key, std::span<std::uint8_t, 32>(block, 32));
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  std::uint8_t pad[kBlockLen];
  std::uint8_t inner[kHashLen];
  blake2s_state st;

  for (std::size_t i = 0; i < kBlockLen; ++i) pad[i] = block[i] ^ 0x36;
  blake2s_init(&st, kHashLen);
  blake2s_update(&st, pad, kBlockLen);
  blake2s_update(&st, data.data(), data.size());
  blake2s_final(&st, inner, kHashLen);

  for (std::size_t i = 0; i < kBlockLen; ++i) pad[i] = block[i] ^ 0x5c;
  blake2s_init(&st, kHashLen);
  blake2s_update(&st, pad, kBlockLen);
  blake2s_update(&st, inner, kHashLen);
  blake2s_final(&st, out.data(), kHashLen);

  wipe(block, sizeof block);
  wipe(pad, sizeof pad);
  wipe(inner, sizeof inner);
  wipe(&st, sizeof st);
}

namespace {

// HKDF as the Noise framework defines it: two or three 32-byte outputs
// from the chaining key and the input key material.
void hkdf(ByteView ck, ByteView ikm, std::span<std::uint8_t, 32> out1,
          std::span<std::uint8_t, 32> out2, std::uint8_t* out3) {
  // The chaining key acts as the HMAC key and the input material as the data. Each output after
  // the first is the HMAC, under temp, of the previous output followed by a counter byte, so they
  // have to be computed in order.
  SecretArray<32> temp;
  hmac_blake2s(ck, ikm, temp.span());
  const std::uint8_t one = 0x01;
  hmac_blake2s(temp.span(), ByteView(&one, 1), out1);
  std::uint8_t buf[33];
  std::memcpy(buf, out1.data(), 32);
  buf[32] = 0x02;
  hmac_blake2s(temp.span(), ByteView(buf, 33), out2);
  // A null out3 asks for two outputs only; the first two are the same either way.
  if (out3 != nullptr) {
    std::memcpy(buf, out2.data(), 32);
    buf[32] = 0x03;
    hmac_blake2s(temp.span(), ByteView(buf, 33), std::span<std::uint8_t, 32>(out3, 32));
  }
  wipe(buf, sizeof buf);
}

// Lays the counter out as the 12-byte ChaCha20-Poly1305 nonce: four zero bytes, then the counter
// in little-endian order. For n = 258 (0x0102) the bytes are 00 00 00 00 02 01 00 00 00 00 00 00.
// Both peers must agree on this layout or nothing decrypts.
void make_nonce(std::uint64_t n, std::uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

}  // namespace

std::expected<KeyPair, Error> keypair_from_private(std::span<const std::uint8_t, kKeyLen> priv) {
  kestrin::base::ensure_sodium();
  KeyPair kp;
  kp.private_key = PrivateKey(priv);
  if (crypto_scalarmult_base(kp.public_key.data(), kp.private_key.data()) != 0) {
    return fail(ErrorKind::Primitive);
  }
  return kp;
}

std::expected<KeyPair, Error> generate_keypair() {
  kestrin::base::ensure_sodium();
  // Any 32 random bytes will do as a private key, because X25519 fixes the required bits itself
  // during the multiplication.
  PrivateKey priv;
  kestrin::base::random_bytes(priv.span());
  return keypair_from_private(priv.span());
}

// An OpenSSL context together with the direction it was last keyed for. The key stays set up in it
// between messages, so that each message only has to set a nonce.
struct CipherState::Context {
  EVP_CIPHER_CTX* ctx = nullptr;
  bool seal = false;
};

// ctx is null here when EVP_CIPHER_CTX_new failed; EVP_CIPHER_CTX_free accepts that.
void CipherState::ContextFree::operator()(Context* c) const {
  // Freeing the context wipes its copy of the key.
  EVP_CIPHER_CTX_free(c->ctx);
  delete c;
}

// ChaCha20-Poly1305 (RFC 8439) through OpenSSL, whose vectorised code runs
// several times faster than libsodium's on the large data frames of a
// transfer. Keys `c` (made when there is none) for sealing or opening;
// false when that fails, and `c` is then dropped.
bool CipherState::key_context(std::unique_ptr<Context, ContextFree>& c, bool seal) const {
  if (!c) {
    c.reset(new Context);
    c->ctx = EVP_CIPHER_CTX_new();
  }
  // The nonce is left null at this point: aead sets it for each message without touching the key.
  if (c->ctx == nullptr || EVP_CipherInit_ex(c->ctx, EVP_chacha20_poly1305(), nullptr, key_.data(),
                                             nullptr, seal ? 1 : 0) != 1) {
    c.reset();
    return false;
  }
  c->seal = seal;
  return true;
}

// Returns the cached context if it already faces the right way and otherwise keys it again, so
// alternating between sealing and opening on one CipherState costs a key setup at each switch. The
// pointer stays owned by ctx_ and dies when that is reset.
CipherState::Context* CipherState::context(bool seal) {
  if (ctx_ && ctx_->seal == seal) return ctx_.get();
  return key_context(ctx_, seal) ? ctx_.get() : nullptr;
}

namespace {

// One seal or open with a keyed context and the message's nonce. `head`
// (when not empty) comes before the `len` bytes at `in` on sealing, and
// takes the first head.size() bytes of the output on opening; the rest of
// the output, `len` bytes, goes to `out`.
bool aead(EVP_CIPHER_CTX* ctx, bool seal, const std::uint8_t nonce[12], ByteView ad,
          std::span<std::uint8_t> head, const std::uint8_t* in, std::size_t len, std::uint8_t* out,
          std::uint8_t tag[16]) {
  // OpenSSL takes lengths as int, so anything larger is refused before the casts below could
  // change its value.
  if (len > static_cast<std::size_t>(INT_MAX) || ad.size() > static_cast<std::size_t>(INT_MAX) ||
      head.size() > 64) {
    return false;
  }
  // Null cipher and key arguments keep what key_context set; only the nonce and direction are
  // given, which starts a new message.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, seal ? 1 : 0) != 1) return false;
  int n = 0;
  // A null output pointer tells OpenSSL that these bytes are associated data: authenticated, but
  // not encrypted. They must come before any message bytes.
  if (!ad.empty() &&
      EVP_CipherUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  if (!head.empty()) {
    // Sealing reads the head from `head` and writes it before `out`;
    // opening reads it from `in` and writes it to `head`.
    std::uint8_t* to = seal ? out : head.data();
    const std::uint8_t* from = seal ? head.data() : in;
    if (EVP_CipherUpdate(ctx, to, &n, from, static_cast<int>(head.size())) != 1 ||
        n != static_cast<int>(head.size())) {
      return false;
    }
    if (seal) {
      out += head.size();
    } else {
      in += head.size();
    }
  }
  if (len > 0 && EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len)) != 1) return false;
  // The expected tag has to be in place before the final call, since that is where opening
  // compares it. Plaintext has already been written by then, so a caller must discard the output
  // when this function returns false.
  if (!seal && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1) return false;
  if (EVP_CipherFinal_ex(ctx, out + len, &n) != 1) return false;
  return !seal || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
}

}  // namespace

std::expected<void, Error> CipherState::encrypt(ByteView ad, const std::uint8_t* in,
                                                std::size_t len, std::uint8_t* out) {
  return encrypt_after(ad, {}, in, len, out);
}

// Seals head and then in as one message, as if they had been joined first. out must have room for
// head.size() + len + 16 bytes, the tag being last. The counter moves on only after success.
std::expected<void, Error> CipherState::encrypt_after(ByteView ad, ByteView head,
                                                      const std::uint8_t* in, std::size_t len,
                                                      std::uint8_t* out) {
  if (!has_key_) return fail(ErrorKind::State);
  // The largest counter value is reserved and not used for a message, so the counter cannot wrap
  // round to nonces already used.
  if (nonce_ == UINT64_MAX) return fail(ErrorKind::NonceExhausted);
  std::uint8_t nonce[12];
  make_nonce(nonce_, nonce);
  Context* c = context(true);
  // The head is only read when sealing.
  const std::span<std::uint8_t> h(const_cast<std::uint8_t*>(head.data()), head.size());
  if (c == nullptr || !aead(c->ctx, true, nonce, ad, h, in, len, out, out + head.size() + len)) {
    ctx_.reset();  // keyed afresh for the next message
    return fail(ErrorKind::Primitive);
  }
  ++nonce_;
  return {};
}

// Seals a batch, giving message k the nonce nonce_ + k, so the result matches sealing them one by
// one with empty associated data, whatever the number of lanes. The output areas must not overlap,
// since lanes may write at the same time.
std::expected<void, Error> CipherState::encrypt_many(std::span<const Sealing> messages,
                                                     unsigned lanes) {
  if (!has_key_) return fail(ErrorKind::State);
  if (messages.empty()) return {};
  // Written as a subtraction so that it cannot overflow. With nonce_ at UINT64_MAX - 3, three
  // messages fit and leave the counter at UINT64_MAX; a fourth would need the reserved value.
  if (messages.size() > UINT64_MAX - nonce_) return fail(ErrorKind::NonceExhausted);
  // Zero lanes becomes one, and eight lanes for three messages becomes three, so each lane has at
  // least one message.
  lanes = static_cast<unsigned>(std::clamp<std::size_t>(lanes, 1, messages.size()));
  // Lane 0 seals with this state's own context, the others each with one
  // of their own, keyed once.
  std::vector<EVP_CIPHER_CTX*> ctx(lanes);
  Context* first = context(true);
  if (first == nullptr) return fail(ErrorKind::Primitive);
  ctx[0] = first->ctx;
  // Extra contexts are kept in lanes_ for later batches, so only a batch with more lanes than
  // before pays for more key setups.
  while (lanes_.size() < lanes - 1) {
    std::unique_ptr<Context, ContextFree> c;
    if (!key_context(c, true)) return fail(ErrorKind::Primitive);
    lanes_.push_back(std::move(c));
  }
  for (unsigned l = 1; l < lanes; ++l) ctx[l] = lanes_[l - 1]->ctx;
  // char rather than bool: std::vector<bool> packs its flags into shared words, and lanes writing
  // neighbouring flags would race.
  std::vector<char> ok(lanes, 1);
  // Lane l seals messages l, l + lanes, ...: no two lanes share a context.
  auto lane = [&](std::size_t l) {
    // With 8 messages, 3 lanes and nonce_ = 5, lane 1 takes messages 1, 4 and 7 with nonces 6, 9
    // and 12. nonce_ is only read while lanes run and moves to 13 after them.
    for (std::size_t k = l; k < messages.size(); k += lanes) {
      const Sealing& m = messages[k];
      std::uint8_t nonce[12];
      make_nonce(nonce_ + k, nonce);
      const std::span<std::uint8_t> h(const_cast<std::uint8_t*>(m.head.data()), m.head.size());
      if (!aead(ctx[l], true, nonce, {}, h, m.body.data(), m.body.size(), m.out,
                m.out + m.head.size() + m.body.size())) {
        ok[l] = 0;
        return;
      }
    }
  };
  if (lanes == 1) {
    lane(0);
  } else {
    kestrin::base::WorkPool::shared().run(lanes, lanes, lane);
  }
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) {
    ctx_.reset();
    lanes_.clear();
    return fail(ErrorKind::Primitive);
  }
  nonce_ += messages.size();
  return {};
}

std::expected<void, Error> CipherState::decrypt(ByteView ad, const std::uint8_t* in,
                                                std::size_t len, std::uint8_t* out) {
  return decrypt_after(ad, in, len, {}, out);
}

// Opens a message whose last kTagLen bytes are the tag; len counts the head, the body and the tag.
// The first head.size() plaintext bytes go to head and the rest to out.
std::expected<void, Error> CipherState::decrypt_after(ByteView ad, const std::uint8_t* in,
                                                      std::size_t len, std::span<std::uint8_t> head,
                                                      std::uint8_t* out) {
  // Too short to hold the head and the tag, so the subtractions below would wrap round. The state
  // checks are repeated here to report the same errors, in the same order, as open does.
  if (len < kTagLen + head.size()) {
    if (!has_key_) return fail(ErrorKind::State);
    if (nonce_ == UINT64_MAX) return fail(ErrorKind::NonceExhausted);
    return fail(ErrorKind::Decrypt);
  }
  // The tag is copied out first: opening in place overwrites what precedes it.
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, in + len - kTagLen, kTagLen);
  return open(ad, in, len - kTagLen - head.size(), head, out, tag);
}

std::expected<void, Error> CipherState::open(ByteView ad, const std::uint8_t* in, std::size_t len,
                                             std::span<std::uint8_t> head, std::uint8_t* out,
                                             std::uint8_t tag[kTagLen]) {
  if (!has_key_) return fail(ErrorKind::State);
  if (nonce_ == UINT64_MAX) return fail(ErrorKind::NonceExhausted);
  std::uint8_t nonce[12];
  make_nonce(nonce_, nonce);
  Context* c = context(false);
  if (c == nullptr) return fail(ErrorKind::Primitive);
  if (!aead(c->ctx, false, nonce, ad, head, in, len, out, tag)) {
    // Nothing of a forgery may be left for the caller to read.
    kestrin::base::wipe(head.data(), head.size());
    kestrin::base::wipe(out, len);
    ctx_.reset();  // keyed afresh for the next message
    return fail(ErrorKind::Decrypt);
  }
  // A rejected message leaves the counter alone, so the genuine message with this number can still
  // be opened.
  ++nonce_;
  return {};
}

// Prepares a handshake up to the point where the initiator can write. Both sides must use the same
// prologue and agree on whether there is a pre-shared key, because each choice changes the
// transcript hash, and with it every later authentication.
std::expected<HandshakeState, Error> HandshakeState::start(const HandshakeConfig& config) {
  kestrin::base::ensure_sodium();
  HandshakeState hs;
  hs.initiator_ = config.initiator;
  hs.has_psk_ = config.psk.has_value();
  std::string_view name = hs.has_psk_ ? kProtocolXXpsk3 : kProtocolXX;
  if (hs.has_psk_) hs.psk_ = SecretArray<kKeyLen>(*config.psk);

  // A name of up to 32 bytes is the hash itself, zero-padded; a longer one
  // is hashed.
  if (name.size() <= kHashLen) {
    std::memcpy(hs.h_.data(), name.data(), name.size());
  } else {
    blake2s_hash(kestrin::base::as_bytes(name), hs.h_);
  }
  std::memcpy(hs.ck_.data(), hs.h_.data(), kHashLen);
  hs.mix_hash(config.prologue);

  // first<kKeyLen>() is undefined on a shorter span, so the length is checked beforehand.
  if (config.static_private.size() != kKeyLen) return fail(ErrorKind::Primitive);
  auto s = keypair_from_private(config.static_private.first<kKeyLen>());
  if (!s) return std::unexpected(s.error());
  hs.s_ = std::move(*s);

  // A fixed ephemeral key makes the handshake repeatable for the same inputs; otherwise each start
  // draws a new pair.
  if (config.fixed_ephemeral) {
    auto e = keypair_from_private(*config.fixed_ephemeral);
    if (!e) return std::unexpected(e.error());
    hs.e_ = std::move(*e);
  } else {
    auto e = generate_keypair();
    if (!e) return std::unexpected(e.error());
    hs.e_ = std::move(*e);
  }
  return hs;
}

// step_ counts finished messages: 0 to 2 while the handshake runs, 3 once it is complete, and -1
// after a failure. At -1 or 3 it is nobody's turn.
bool HandshakeState::my_turn() const {
  if (step_ < 0 || step_ >= 3) return false;
  // The initiator writes messages 1 and 3, the responder message 2.
  return initiator_ == (step_ % 2 == 0);
}

// Replaces h_ with the hash of h_ followed by data. Both peers must mix the same bytes in the same
// order, since h_ is the associated data for the handshake's encryption.
void HandshakeState::mix_hash(ByteView data) {
  blake2s_state st;
  blake2s_init(&st, kHashLen);
  blake2s_update(&st, h_.data(), kHashLen);
  blake2s_update(&st, data.data(), data.size());
  blake2s_final(&st, h_.data(), kHashLen);
}

void HandshakeState::mix_key(ByteView ikm) {
  SecretArray<32> ck;
  SecretArray<32> k;
  hkdf(ck_.span(), ikm, ck.span(), k.span(), nullptr);
  ck_ = ck;
  cipher_ = CipherState(k.span());
}

// Takes a third output from the same input, so that the pre-shared key affects the transcript hash
// as well as the chaining key and the cipher key.
void HandshakeState::mix_key_and_hash(ByteView ikm) {
  SecretArray<32> ck;
  std::array<std::uint8_t, 32> temp_h{};
  SecretArray<32> k;
  hkdf(ck_.span(), ikm, ck.span(), temp_h, k.data());
  ck_ = ck;
  mix_hash(temp_h);
  cipher_ = CipherState(k.span());
}

// Appends to out, encrypting once a key exists and copying in the clear before that. Encryption
// authenticates h_ as it stands before this ciphertext is mixed in. plain must not point into out,
// which may be reallocated.
std::expected<void, Error> HandshakeState::encrypt_and_hash(ByteView plain, Bytes& out) {
  const std::size_t at = out.size();
  if (!cipher_.has_key()) {
    out.insert(out.end(), plain.begin(), plain.end());
  } else {
    out.resize(at + plain.size() + kTagLen);
    if (auto r = cipher_.encrypt(h_, plain.data(), plain.size(), out.data() + at); !r) return r;
  }
  mix_hash(ByteView(out.data() + at, out.size() - at));
  return {};
}

std::expected<void, Error> HandshakeState::decrypt_and_hash(ByteView cipher, Bytes& out) {
  if (!cipher_.has_key()) {
    out.assign(cipher.begin(), cipher.end());
  } else {
    if (cipher.size() < kTagLen) return fail(ErrorKind::ShortMessage);
    out.resize(cipher.size() - kTagLen);
    if (auto r = cipher_.decrypt(h_, cipher.data(), cipher.size(), out.data()); !r) {
      out.clear();
      return r;
    }
  }
  // The ciphertext is mixed, not the plaintext, to match the writer, and only after opening, which
  // needs the earlier h_.
  mix_hash(cipher);
  return {};
}

std::expected<void, Error> HandshakeState::dh_mix(const PrivateKey& priv, const PublicKey& pub) {
  SecretArray<32> shared;
  // libsodium refuses a result of all zeros (a low-order public key).
  if (crypto_scalarmult(shared.data(), priv.data(), pub.data()) != 0) {
    return fail(ErrorKind::BadPublicKey);
  }
  mix_key(shared.span());
  return {};
}

// Builds the next message in out, replacing its contents; payload must not be a view of out.
// Without a pre-shared key the first payload travels unencrypted, as no cipher key exists yet.
// With 32-byte keys, 16-byte tags, no pre-shared key and empty payloads, the three messages take
// 32, 96 and 64 bytes.
std::expected<void, Error> HandshakeState::write_message(ByteView payload, Bytes& out) {
  out.clear();
  if (!my_turn()) return fail(ErrorKind::State);
  const int step = step_;
  step_ = -1;  // unusable unless this message is written whole
  auto put_e = [&] {
    out.insert(out.end(), e_.public_key.begin(), e_.public_key.end());
    mix_hash(e_.public_key);
    // In the pre-shared key variant the ephemeral public key also goes into the chaining key,
    // which gives even the first message's payload a cipher key.
    if (has_psk_) mix_key(e_.public_key);
  };
  std::expected<void, Error> r;
  if (step == 0) {
    put_e();  // -> e
  } else if (step == 1) {
    put_e();  // <- e, ee, s, es
    // re_ was filled when message 1 was read; the turn order guarantees that this happened.
    r = dh_mix(e_.private_key, *re_);
    if (r) r = encrypt_and_hash(s_.public_key, out);
    if (r) r = dh_mix(s_.private_key, *re_);
  } else {
    r = encrypt_and_hash(s_.public_key, out);  // -> s, se, [psk]
    if (r) r = dh_mix(s_.private_key, *re_);
    if (r && has_psk_) mix_key_and_hash(psk_.span());
  }
  if (r) r = encrypt_and_hash(payload, out);
  // The length is known only after the state has advanced, so an oversized payload ends the
  // handshake.
  if (r && out.size() > kMaxMessage) r = fail(ErrorKind::MessageTooLong);
  if (!r) {
    out.clear();
    return r;
  }
  step_ = step + 1;
  return {};
}

// Mirrors write_message, mixing the same values in the same order. A call out of turn or an
// oversized message is refused before anything changes; any failure after that ends the handshake.
std::expected<void, Error> HandshakeState::read_message(ByteView message, Bytes& payload) {
  payload.clear();
  if (step_ < 0 || step_ >= 3 || my_turn()) return fail(ErrorKind::State);
  if (message.size() > kMaxMessage) return fail(ErrorKind::MessageTooLong);
  const int step = step_;
  step_ = -1;  // a failed message ends the handshake
  ByteView rest = message;
  auto take_e = [&]() -> std::expected<void, Error> {
    if (rest.size() < kKeyLen) return fail(ErrorKind::ShortMessage);
    PublicKey re;
    std::memcpy(re.data(), rest.data(), kKeyLen);
    rest = rest.subspan(kKeyLen);
    re_ = re;
    mix_hash(re);
    if (has_psk_) mix_key(re);
    return {};
  };
  auto take_s = [&]() -> std::expected<void, Error> {
    // An encrypted static key carries a tag: 32 + 16 = 48 bytes.
    const std::size_t n = kKeyLen + (cipher_.has_key() ? kTagLen : 0);
    if (rest.size() < n) return fail(ErrorKind::ShortMessage);
    Bytes plain;
    if (auto r = decrypt_and_hash(rest.first(n), plain); !r) return r;
    PublicKey rs;
    std::memcpy(rs.data(), plain.data(), kKeyLen);
    rs_ = rs;
    rest = rest.subspan(n);
    return {};
  };
  std::expected<void, Error> r;
  if (step == 0) {
    r = take_e();  // -> e
  } else if (step == 1) {
    r = take_e();  // <- e, ee, s, es
    if (r) r = dh_mix(e_.private_key, *re_);
    if (r) r = take_s();
    // The writer combined its static private key with our ephemeral public key; this side reaches
    // the same secret from the opposite halves.
    if (r) r = dh_mix(e_.private_key, *rs_);
  } else {
    r = take_s();  // -> s, se, [psk]
    if (r) r = dh_mix(e_.private_key, *rs_);
    if (r && has_psk_) mix_key_and_hash(psk_.span());
  }
  // Whatever remains is the payload. Once a key exists, even an empty payload needs its tag, so a
  // message cut off here fails as too short.
  if (r) r = decrypt_and_hash(rest, payload);
  if (!r) return r;
  step_ = step + 1;
  return {};
}

std::expected<Transport, Error> HandshakeState::split() {
  if (!finished()) return fail(ErrorKind::State);
  SecretArray<32> k1;
  SecretArray<32> k2;
  hkdf(ck_.span(), ByteView(), k1.span(), k2.span(), nullptr);
  Transport t;
  // The first key protects traffic from the initiator and the second traffic from the responder,
  // so one side's send key is the other's receive key.
  t.send = CipherState(initiator_ ? k1.span() : k2.span());
  t.recv = CipherState(initiator_ ? k2.span() : k1.span());
  // The handshake's secrets are no longer needed.
  ck_.clear();
  psk_.clear();
  e_.private_key.clear();
  cipher_ = CipherState();
  return t;
}

}  // namespace kestrin_sync::noise
