// The handshake against the published Noise vectors for both protocols of
// the link: every handshake and transport ciphertext and the handshake hash
// byte for byte, from the fixed keys.

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <set>
#include <sstream>

#include "base/bytes.h"
#include "base/json.h"
#include "sync/net/noise.h"

namespace {

using kestrin::base::Bytes;
using kestrin::base::from_hex;
using kestrin::base::to_hex;
namespace noise = kestrin_sync::noise;
namespace json = kestrin::json;

// Replays recorded Noise sessions with both ends in one process and no socket, comparing each
// message with the bytes in a JSON file, then checks failure cases and two ways of sealing a
// frame. For a recorded session, the fields of each party go into a `Side`, `start` turns that
// into a handshake state, and three messages pass between the two states before both are split
// into transport ciphers for the rest. `read_file` gives an empty string for a file it cannot
// open.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Bytes hex_field(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value; a
  // missing field is recorded as a failure and read as empty.
  EXPECT_NE(f, nullptr) << key;
  if (f == nullptr || f->as_string() == nullptr) return {};
  auto b = from_hex(*f->as_string());
  EXPECT_TRUE(b.has_value()) << key;
  return b.value_or(Bytes{});
}

std::optional<Bytes> first_psk(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  // A missing field and an empty list both mean a session without a key.
  if (f == nullptr || f->as_array() == nullptr || f->as_array()->empty()) return std::nullopt;
  return from_hex(*(*f->as_array())[0].as_string());
}

// Owns the bytes that the handshake configuration merely points into, so it has to outlive the
// call to `start`.
struct Side {
  Bytes static_key, ephemeral, prologue;
  std::optional<Bytes> psk;
};

noise::HandshakeState start(bool initiator, const Side& side) {
  noise::HandshakeConfig c;
  c.initiator = initiator;
  c.prologue = side.prologue;
  c.static_private = side.static_key;
  if (side.psk) c.psk = std::span<const std::uint8_t, 32>(side.psk->data(), 32);
  // Replaces the random ephemeral key. Without it the ciphertexts would differ on every run and
  // could not be compared with recorded ones. The span takes 32 bytes unchecked, so the decoded
  // field must have that length.
  c.fixed_ephemeral = std::span<const std::uint8_t, 32>(side.ephemeral.data(), 32);
  auto hs = noise::HandshakeState::start(c);
  EXPECT_TRUE(hs.has_value());
  return std::move(*hs);
}

TEST(NoiseVectors, EveryCiphertextAndHandshakeHash) {
  const std::string text = read_file(std::string(KESTRIN_NET_TEST_DATA) + "/noise/vectors.json");
  auto doc = json::parse(text, 64);
  ASSERT_TRUE(doc.has_value());
  const json::Array& vectors = *doc->find("vectors")->as_array();
  ASSERT_FALSE(vectors.empty());
  std::set<std::string> protocols;

  for (const json::Value& v : vectors) {
    const std::string name = *v.find("protocol_name")->as_string();
    SCOPED_TRACE(name + " from " + *v.find("source")->as_string());
    protocols.insert(name);
    Side init{hex_field(v, "init_static"), hex_field(v, "init_ephemeral"),
              hex_field(v, "init_prologue"), first_psk(v, "init_psks")};
    Side resp{hex_field(v, "resp_static"), hex_field(v, "resp_ephemeral"),
              hex_field(v, "resp_prologue"), first_psk(v, "resp_psks")};
    // A key must be present exactly when the protocol is the one that uses it; a key missing from
    // the file would otherwise show up only as a puzzling mismatch later.
    ASSERT_EQ(init.psk.has_value(), name == noise::kProtocolXXpsk3);

    noise::HandshakeState hi = start(true, init);
    noise::HandshakeState hr = start(false, resp);
    std::optional<noise::Transport> ti, tr;
    const json::Array& messages = *v.find("messages")->as_array();
    ASSERT_GE(messages.size(), 3u);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      const Bytes payload = hex_field(messages[i], "payload");
      const std::string want = *messages[i].find("ciphertext")->as_string();
      // The sides take turns through the whole session, not just the handshake: message 2
      // completes the handshake from the initiator, and message 3, the first transport frame,
      // comes from the responder.
      const bool from_initiator = i % 2 == 0;
      if (i < 3) {
        noise::HandshakeState& w = from_initiator ? hi : hr;
        noise::HandshakeState& r = from_initiator ? hr : hi;
        Bytes msg, got;
        ASSERT_TRUE(w.write_message(payload, msg).has_value());
        EXPECT_EQ(to_hex(msg), want);
        ASSERT_TRUE(r.read_message(msg, got).has_value());
        EXPECT_EQ(got, payload);
        if (i == 2) {
          ASSERT_TRUE(hi.finished() && hr.finished());
          // The recorded hash is compared only where the file has one; that both sides agree on it
          // is checked regardless.
          if (const json::Value* h = v.find("handshake_hash")) {
            EXPECT_EQ(to_hex(hi.handshake_hash()), *h->as_string());
          }
          EXPECT_EQ(hi.handshake_hash(), hr.handshake_hash());
          auto pub_i = noise::keypair_from_private(
              std::span<const std::uint8_t, 32>(init.static_key.data(), 32));
          auto pub_r = noise::keypair_from_private(
              std::span<const std::uint8_t, 32>(resp.static_key.data(), 32));
          // Neither side was given the other's public key. Each learned it from the handshake, so
          // it must equal the one derived from the other's private key.
          EXPECT_EQ(hr.remote_static(), pub_i->public_key);
          EXPECT_EQ(hi.remote_static(), pub_r->public_key);
          auto a = hi.split();
          auto b = hr.split();
          ASSERT_TRUE(a && b);
          ti = std::move(*a);
          tr = std::move(*b);
        }
        continue;
      }
      // Each direction has its own cipher: what one side's `send` seals, only the other side's
      // `recv` opens. They are kept across iterations, as their nonces count up with each frame.
      noise::CipherState& enc = from_initiator ? ti->send : tr->send;
      noise::CipherState& dec = from_initiator ? tr->recv : ti->recv;
      Bytes ct(payload.size() + noise::kTagLen);
      ASSERT_TRUE(enc.encrypt({}, payload.data(), payload.size(), ct.data()).has_value());
      EXPECT_EQ(to_hex(ct), want);
      // Opened in place, as the channel does.
      ASSERT_TRUE(dec.decrypt({}, ct.data(), ct.size(), ct.data()).has_value());
      EXPECT_EQ(Bytes(ct.begin(), ct.end() - noise::kTagLen), payload);
    }
  }
  // Guards against a file that lacks one of the two protocols, which would leave it untested
  // without any failure.
  EXPECT_EQ(protocols, (std::set<std::string>{std::string(noise::kProtocolXX),
                                              std::string(noise::kProtocolXXpsk3)}));
}

// A changed byte anywhere in an encrypted handshake message, or a message
// out of turn, ends the handshake with an error; nothing is read past it.
TEST(NoiseHandshake, TamperedOrOutOfTurnMessagesFail) {
  auto ki = noise::generate_keypair();
  auto kr = noise::generate_keypair();
  ASSERT_TRUE(ki && kr);
  // One position in each part of the 96-byte second message: byte 0 is in the 32-byte ephemeral
  // key sent in clear, byte 40 in the 48 bytes of the encrypted static key, and byte 95 is the
  // last of the tag. A change to the clear key is noticed as well, because it alters the shared
  // secret.
  for (std::size_t flip : {std::size_t{0}, std::size_t{40}, std::size_t{95}}) {
    SCOPED_TRACE(flip);
    noise::HandshakeConfig ci;
    ci.initiator = true;
    ci.static_private = ki->private_key.span();
    noise::HandshakeConfig cr;
    cr.static_private = kr->private_key.span();
    auto hi = noise::HandshakeState::start(ci);
    auto hr = noise::HandshakeState::start(cr);
    Bytes m1, m2, p, scratch;
    ASSERT_TRUE(hi->write_message({}, m1));
    EXPECT_FALSE(hi->write_message({}, scratch).has_value());  // not its turn
    ASSERT_TRUE(hr->read_message(m1, p));
    ASSERT_TRUE(hr->write_message({}, m2));
    ASSERT_EQ(m2.size(), 96u);  // e, encrypted s and the tag of the empty payload
    m2[flip] ^= 1;
    auto r = hi->read_message(m2, p);
    ASSERT_FALSE(r.has_value());
    // A successful read would have made it this side's turn; after the failure it can no longer
    // write, so the handshake cannot be resumed.
    EXPECT_FALSE(hi->my_turn());
    EXPECT_FALSE(hi->write_message({}, scratch).has_value());
  }
}

// A frame sealed from a head and a body apart is the frame of the two
// joined: the peer opens it with the plain transport, tag and nonce alike.
TEST(NoiseTransport, SealingHeadAndBodyApartMatchesSealingThemJoined) {
  std::array<std::uint8_t, noise::kKeyLen> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(7 * i + 1);
  struct Case {
    std::size_t head;
    std::size_t body;
  };
  // Lengths on either side of ChaCha20's 64-byte block and the largest frame.
  const Case cases[] = {{1, 0}, {1, 1}, {1, 63}, {1, 64}, {1, 65518}, {3, 61}, {64, 1000}};
  // The head of 1 with a body of 63 fills one block exactly and a body of 64 runs one byte over.
  // At the top, 1 + 65518 is 65519, and the 16-byte tag brings it to 65535, the most a two-byte
  // length can hold.
  for (const Case& c : cases) {
    Bytes joined(c.head + c.body);
    for (std::size_t i = 0; i < joined.size(); ++i) joined[i] = static_cast<std::uint8_t>(i * 31);
    noise::CipherState whole(key), apart(key), open(key);
    // Both at the same, non-zero nonce.
    Bytes scratch(16);
    // Sealing nothing yields just a tag and moves the nonce from 0 to 1. `open` has to open one
    // such frame as well, or its count would lag behind and the real frame would fail.
    ASSERT_TRUE(whole.encrypt({}, nullptr, 0, scratch.data()));
    ASSERT_TRUE(apart.encrypt({}, nullptr, 0, scratch.data()));
    ASSERT_TRUE(open.decrypt({}, scratch.data(), 16, scratch.data()));
    Bytes a(joined.size() + noise::kTagLen);
    Bytes b(joined.size() + noise::kTagLen);
    ASSERT_TRUE(whole.encrypt({}, joined.data(), joined.size(), a.data()));
    ASSERT_TRUE(apart.encrypt_after({}, Bytes(joined.begin(), joined.begin() + c.head),
                                    joined.data() + c.head, c.body, b.data()));
    EXPECT_EQ(a, b) << c.head << "+" << c.body;
    Bytes plain(joined.size());
    // Opens the frame that was sealed in two parts, with the ordinary call that knows nothing of
    // the split.
    ASSERT_TRUE(open.decrypt({}, b.data(), b.size(), plain.data())) << c.head << "+" << c.body;
    EXPECT_EQ(plain, joined);
  }
}

}  // namespace
