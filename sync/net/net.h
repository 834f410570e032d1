#pragma once
// The encrypted link between two devices: dialling private addresses, the
// clear link hello, the Noise handshake (XX, or XXpsk3 with an invitation's
// key) with the hello bound in as prologue, the confirmation code, and the
// channel of encrypted frames that everything after the handshake uses.
//
// Dialling side:   dial -> connect -> frames
// Accepting side:  (listener) -> accept_hello -> caller checks kind and body
//                  -> accept -> frames
//
// Every call blocks on the caller's thread; a Channel belongs to one thread
// at a time. Errors are I/O errors: a kind and a text. No text ever holds
// key material.

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/file.h"
#include "base/io_error.h"
#include "base/secret.h"
#include "sync/net/noise.h"

namespace kestrin_sync::net {

using kestrin::base::Bytes;
using kestrin::base::ByteView;
using kestrin::base::IoError;
using kestrin::base::IoKind;
using kestrin::base::UniqueFd;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// Sizes and time-outs

// Largest raw frame payload (the 2-byte length field).
inline constexpr std::size_t kMaxRawFrame = 65535;
// Largest frame plaintext: a 65,535-byte ciphertext less its 16-byte tag.
inline constexpr std::size_t kMaxPlaintext = kMaxRawFrame - noise::kTagLen;  // 65,519
// JSON bytes in one message piece frame (the plaintext less the kind byte).
inline constexpr std::size_t kPieceSize = kMaxPlaintext - 1;  // 65,518
// Once this much message text has been gathered, a further piece is refused.
inline constexpr std::size_t kAssemblyLimit = std::size_t{256} << 20;
// The most pieces one message may take: as many full pieces as reach the
// assembly limit. A peer that sends short or empty pieces cannot keep a
// reader gathering for ever.
inline constexpr std::size_t kMaxPieces = (kAssemblyLimit + kPieceSize - 1) / kPieceSize;
// The accepting side refuses a link hello body longer than this.
inline constexpr std::size_t kMaxHelloBody = 256;

// Frame kinds: the first plaintext byte of every frame.
inline constexpr std::uint8_t kFrameMessage = 0;
inline constexpr std::uint8_t kFrameData = 1;
inline constexpr std::uint8_t kFramePiece = 2;
inline constexpr std::uint8_t kFrameFileEnd = 3;

// Link hello session kinds.
inline constexpr std::uint8_t kSessionInvite = 1;
inline constexpr std::uint8_t kSessionTrusted = 2;
inline constexpr std::uint8_t kSessionPairing = 3;

struct Timeouts {
  // One connection attempt of `dial`, per address.
  Millis connect{3000};
  // Reads and writes of an established link, and of the dialler's handshake.
  Millis io{60000};
  // The acceptor's wait for each read of the hello and handshake, and the
  // bound on the whole of both: a peer that trickles bytes is cut off here.
  Millis handshake{20000};
};
inline constexpr Timeouts kDefaultTimeouts{};

// ---------------------------------------------------------------------------
// Socket addresses

// An IPv4 or IPv6 address with a port. Its text form is the usual one:
// "192.168.1.20:47110", "[::1]:47110".
class SocketAddr {
 public:
  SocketAddr() = default;
  static SocketAddr v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  static SocketAddr v6(std::array<std::uint8_t, 16> ip, std::uint16_t port);
  // Reads the text form; none when it is not one.
  static std::optional<SocketAddr> parse(std::string_view text);
  // From a system address of family AF_INET or AF_INET6.
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len);

  bool is_v4() const { return v4_; }
  std::uint16_t port() const { return port_; }
  // The address bytes: 4 for IPv4, 16 for IPv6.
  ByteView ip() const { return ByteView(ip_.data(), v4_ ? 4 : 16); }
  std::string to_string() const;
  // The system form; returns its length.
  socklen_t to_sockaddr(sockaddr_storage& out) const;

  bool operator==(const SocketAddr&) const = default;

 private:
  bool v4_ = true;
  std::array<std::uint8_t, 16> ip_{};
  std::uint16_t port_ = 0;
};

// The only addresses that are dialled: IPv4 10/8, 127/8, 172.16/12,
// 192.168/16, 169.254/16, 100.64/10, and of IPv6 ::1 alone.
bool is_private(const SocketAddr& addr);

// ---------------------------------------------------------------------------
// TCP stream

// A connected TCP socket with its own read and write time-outs. A read
// waits at most the read time-out for each piece of data, and never past
// the deadline when one is set. Reads are buffered.
class Stream {
 public:
  explicit Stream(UniqueFd fd);
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;

  int fd() const { return fd_.get(); }
  Millis read_timeout() const { return read_timeout_; }
  Millis write_timeout() const { return write_timeout_; }
  // A time-out of zero or less waits without limit. Fails only on a stream
  // that has been closed.
  std::expected<void, IoError> set_read_timeout(Millis t);
  std::expected<void, IoError> set_write_timeout(Millis t);
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Reads exactly out.size() bytes: UnexpectedEof when the peer closes
  // first, TimedOut when a wait runs out.
  std::expected<void, IoError> read_exact(std::span<std::uint8_t> out);
  // Makes `n` bytes (at most the buffer's size) ready to look at and hands
  // out a view of them, valid until the next read; they count as consumed.
  std::expected<ByteView, IoError> read_view(std::size_t n);
  // Writes every byte of the parts, in order.
  std::expected<void, IoError> write_all(std::span<const ByteView> parts);
  std::expected<void, IoError> write_all(ByteView data) { return write_all({&data, 1}); }
  // Whether data or the end of the stream is waiting within `wait`, without
  // consuming anything; false when the wait runs out.
  std::expected<bool, IoError> peek(Millis wait);
  // Shuts the connection down and releases the socket.
  void close();

 private:
  std::expected<void, IoError> fill(std::size_t need);
  std::expected<void, IoError> wait_for(short events, Millis timeout);

  UniqueFd fd_;
  Millis read_timeout_{0};
  Millis write_timeout_{0};
  std::optional<Clock::time_point> deadline_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// ---------------------------------------------------------------------------
// Link

using KeyPair = noise::KeyPair;
using PrivateKey = noise::PrivateKey;
using PublicKey = noise::PublicKey;
using Psk = kestrin::base::SecretArray<32>;

// A fresh static key pair.
std::expected<KeyPair, IoError> generate_keypair();

// Connects to the first private address of the list that answers, each
// attempt bounded by the connect time-out. The stream comes back with read
// and write time-outs of `io` and without send delay. "no private address
// to try" (not found) when the list has none; else the last attempt's error.
std::expected<Stream, IoError> dial(std::span<const SocketAddr> addrs,
                                    const Timeouts& timeouts = kDefaultTimeouts);

// Byte counters shared between a channel and whoever shows its traffic.
struct WireCount {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
};

class Channel {
 public:
  Channel(Channel&&) noexcept = default;
  Channel& operator=(Channel&&) noexcept = default;

  // The other device's static public key as the handshake authenticated it.
  const PublicKey& remote_key() const { return remote_key_; }
  // The confirmation code, "ddd ddd", the same on both sides.
  const std::string& code() const { return code_; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t received() const { return received_; }
  Stream& stream() { return stream_; }
  const std::shared_ptr<WireCount>& wire() const { return wire_; }

  // Encrypts and writes one frame of `plaintext` (at most 65,519 bytes).
  std::expected<void, IoError> send(ByteView plaintext);
  // The same for a frame of the kind byte followed by `body` (at most
  // 65,518 bytes), sealed in the channel's own buffer.
  std::expected<void, IoError> send(std::uint8_t kind, ByteView body);
  // One frame of `send_frames`: the kind byte and a body of at most 65,518
  // bytes.
  struct Frame {
    std::uint8_t kind = 0;
    ByteView body;
  };
  // The frames in order, on the wire exactly as one `send(kind, body)` each,
  // but sealed several at a time (side by side when they are large) and
  // written with few calls. A body too long is refused before anything is
  // sent; the first failure ends the call, frames already sent stay sent.
  // With `ends` (increasing frame counts), the frames go out in groups:
  // group g is frames ends[g - 1] (0 for the first) to ends[g] - 1, and
  // `written(g)` is called once it is written, before anything after it.
  std::expected<void, IoError> send_frames(std::span<const Frame> frames,
                                           std::span<const std::size_t> ends = {},
                                           const std::function<void(std::size_t)>& written = {});
  // Reads and decrypts one frame. An empty frame as the first one the link
  // receives is kKeyRefused (permission denied), see `accept`.
  std::expected<Bytes, IoError> recv();
  // The same into `out`, whose storage is reused.
  std::expected<void, IoError> recv(Bytes& out);
  // Reads one frame of a kind byte and a body, and opens the kind into
  // `kind` and the body straight into `room`: its length. A frame with
  // nothing in it, or whose body is larger than `room`, is "unexpected
  // frame" once it is opened.
  std::expected<std::size_t, IoError> recv_into(std::uint8_t& kind, std::span<std::uint8_t> room);
  // Whether data (or the end of the stream) is waiting within `wait` (at
  // least 1 ms), without consuming it. Afterwards the read time-out is `then`.
  std::expected<bool, IoError> readable(Millis wait, Millis then);
  // Makes `wire` this channel's wire counter, adding what the channel has
  // counted so far; the previous counter is released.
  void attach_wire(std::shared_ptr<WireCount> wire);

 private:
  friend std::expected<Channel, IoError> finish(Stream stream, noise::HandshakeState hs);
  Channel(Stream stream, noise::Transport transport, PublicKey remote, std::string code);
  std::expected<void, IoError> seal_and_write(std::size_t plain_len);
  // Writes the frame sealed in out_ (ct_len bytes after its 2-byte length)
  // and counts it.
  std::expected<void, IoError> write_sealed(std::size_t ct_len);
  void count_sent(std::uint64_t n);
  // The next frame's ciphertext, counted as received; one too short to hold
  // a tag fails to decrypt.
  std::expected<ByteView, IoError> read_frame();

  Stream stream_;
  noise::Transport transport_;
  PublicKey remote_key_{};
  std::string code_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  std::shared_ptr<WireCount> wire_;
  // The frame being sent: 2 bytes of length, then the ciphertext.
  std::unique_ptr<std::uint8_t[]> out_;
  // The frames of one `send_frames` write, one after another.
  std::unique_ptr<std::uint8_t[]> batch_;
  std::size_t batch_room_ = 0;
};

// The dialling side: writes the link hello (kind, 2-byte big-endian body
// length, body), then runs the handshake as initiator with kind and body as
// prologue, XXpsk3 when a key is given. Closes the stream on any failure.
std::expected<Channel, IoError> connect(Stream stream, const PrivateKey& key, std::uint8_t kind,
                                        ByteView body, const Psk* psk);

struct Hello {
  std::uint8_t kind = 0;
  Bytes body;
};

// Reads the link hello from a freshly accepted stream: read time-out
// `handshake`, write time-out `io`, and a deadline `handshake` from now that
// stays on the stream until `accept` has finished. A body over 256 bytes
// fails "hello too long" before any of it is read. The stream stays with
// the caller.
std::expected<Hello, IoError> accept_hello(Stream& stream,
                                           const Timeouts& timeouts = kDefaultTimeouts);

// The accepting side: the handshake as responder with the hello's kind and
// body as prologue. Afterwards the read time-out is `io` and the deadline is
// gone. Closes the stream on any failure; when the last handshake message
// does not open with the pre-shared key, an empty raw frame goes back first,
// which the dialler's first read reports as kKeyRefused.
std::expected<Channel, IoError> accept(Stream stream, const PrivateKey& key, std::uint8_t kind,
                                       ByteView body, const Psk* psk,
                                       const Timeouts& timeouts = kDefaultTimeouts);

// The common end of both sides: the remote key, the confirmation code and
// the switch to transport mode.
std::expected<Channel, IoError> finish(Stream stream, noise::HandshakeState hs);

// One raw frame: 2 bytes of big-endian length, then that many bytes.
std::expected<Bytes, IoError> read_raw(Stream& stream);
// "frame too large" (other) for more than 65,535 bytes, nothing written.
std::expected<void, IoError> write_raw(Stream& stream, ByteView data);

// A failure of the handshake library as an invalid-data error.
IoError noise_err(const noise::Error& e);

// The confirmation code of a handshake hash: its first 4 bytes, big-endian,
// modulo 1,000,000, as "ddd ddd".
std::string confirmation_code(ByteView handshake_hash);

// ---------------------------------------------------------------------------
// Message text framing

// Writes the text of one message: one frame of kind 0 when it has at most
// 65,518 bytes; otherwise full pieces of kind 2 and a last frame of kind 0
// with the rest (only the kind byte when nothing is left).
std::expected<void, IoError> send_message_text(Channel& channel, ByteView text);
// No bound on a message's text beyond the assembly limit.
inline constexpr std::size_t kAnyLength = static_cast<std::size_t>(-1);
// Gathers the text of one message from its pieces. "unexpected frame"
// (invalid data) for an empty frame, a frame of another kind, a piece once
// 256 MiB have been gathered, or more pieces than that limit allows.
// "message too long" (invalid data) for a frame that would take the text
// beyond `most` bytes, refused before any of it is kept.
std::expected<Bytes, IoError> recv_message_text(Channel& channel, std::size_t most = kAnyLength);

// Fixed texts.
inline constexpr std::string_view kNoPrivateAddress = "no private address to try";
inline constexpr std::string_view kFrameTooLarge = "frame too large";
inline constexpr std::string_view kHelloTooLong = "hello too long";
inline constexpr std::string_view kNoPeerKey = "no peer key";
inline constexpr std::string_view kUnexpectedFrame = "unexpected frame";
inline constexpr std::string_view kMessageTooLong = "message too long";
inline constexpr std::string_view kTimedOut = "timed out";
inline constexpr std::string_view kEndOfStream = "end of stream";
// The first frame of a link is empty: the acceptor could not open the
// handshake's last message with its pre-shared key (permission denied).
inline constexpr std::string_view kKeyRefused = "the other side refused the key";

}  // namespace kestrin_sync::net
