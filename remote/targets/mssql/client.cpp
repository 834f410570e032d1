/*
 * Speaks the client side of TDS, the protocol of SQL Server, over a Transport that is either the
 * bare socket or TLS on top of it. connect checks the settings, opens TCP, trades PRELOGIN
 * messages, runs the TLS handshake inside PRELOGIN packets unless encryption is off, and signs in.
 * After that, batch and execute build a payload and pass it to exchange, which cuts it into
 * packets and reads the whole answer before it returns. Packet size and transaction are carried
 * from one answer to the next request, so requests on a Client must follow one another.
 */
#include "remote/targets/mssql/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/bytes.h"
#include "base/secret.h"
#include "remote/store/check.h"
#include "remote/targets/tcp.h"

namespace kestrin_remote::mssql {

namespace {

std::unexpected<StoreError> fail(std::string_view word) {
  return std::unexpected(store::reason(word));
}

// ---- TCP ----------------------------------------------------------------

class Socket : public Transport {
 public:
  // Takes over the descriptor and closes it when destroyed.
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() override {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  bool read_exact(std::uint8_t* out, std::size_t n) override {
    return targets::read_exact(fd_, out, n);
  }
  // Reads what is there, up to n bytes: the count, 0 at the end of the
  // stream, -1 on a failure.
  ssize_t read_some(std::uint8_t* out, std::size_t n) { return ::recv(fd_, out, n, 0); }
  bool write_all(const std::uint8_t* in, std::size_t n) override {
    return targets::write_all(fd_, in, n);
  }

 private:
  int fd_;
};

std::unique_ptr<Socket> tcp_connect(const std::string& host, std::uint16_t port,
                                    std::chrono::seconds timeout) {
  const int fd = targets::tcp_connect(host, port, timeout);
  if (fd < 0) return nullptr;
  // The Socket owns fd from here on, so the early return below closes it too.
  auto s = std::make_unique<Socket>(fd);
  // Small packets go out at once.
  const int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return nullptr;
  return s;
}

// Sends the payload as one packet that is also the last of its message. The length field has 16
// bits and counts the header, so anything above 65535 bytes in total is refused instead of split;
// exchange is the way for longer messages.
bool send_packet(Transport& t, std::uint8_t type, const Bytes& payload) {
  if (payload.size() + kHeader > 0xFFFF) return false;
  const auto h = header(type, kEndOfMessage, payload.size() + kHeader);
  Bytes packet(kHeader + payload.size());
  std::copy(h.begin(), h.end(), packet.begin());
  std::copy(payload.begin(), payload.end(), packet.begin() + kHeader);
  return t.write_all(packet.data(), packet.size());
}

// ---- TLS inside PRELOGIN packets -----------------------------------------

// The TLS client's transport. While the handshake runs, every flush sends
// the buffered TLS bytes as one PRELOGIN packet, and reads take the payloads
// of PRELOGIN packets; afterwards TLS records travel over TCP as they are.
struct HandshakeIo {
  Socket* socket = nullptr;
  // Switches read and write between PRELOGIN framing and the plain stream. connect clears it once,
  // after the last handshake bytes have been flushed.
  bool handshake = true;
  // Kept between calls together with its count, because a header may arrive in several pieces.
  std::array<std::uint8_t, kHeader> in_header{};
  std::size_t in_header_read = 0;
  std::size_t in_left = 0;  // payload bytes of the current inbound packet
  // Begins with room for the packet header, which flush fills in. A size of kHeader therefore
  // means that nothing is buffered, and each reset goes back to that size, not to zero.
  Bytes out{Bytes(kHeader)};
  std::size_t out_written = 0;
  bool framing_broken = false;
  bool ended = false;

  bool finish_pending() {
    if (out_written == 0) return true;
    if (!socket->write_all(out.data() + out_written, out.size() - out_written)) return false;
    out.resize(kHeader);
    out_written = 0;
    return true;
  }

  // During the handshake this only collects bytes and reports them as written; they leave with the
  // next flush, so several TLS records can share one packet. A buffer that would grow past
  // kMaxPreloginMessage fails and is marked as a framing error.
  int write(const char* data, int n) {
    if (n < 0) return -1;
    if (out_written > 0 && !finish_pending()) return -1;
    if (!handshake) {
      return socket->write_all(reinterpret_cast<const std::uint8_t*>(data),
                               static_cast<std::size_t>(n))
                 ? n
                 : -1;
    }
    if (out.size() + static_cast<std::size_t>(n) > kMaxPreloginMessage) {
      framing_broken = true;
      return -1;
    }
    out.insert(out.end(), data, data + n);
    return n;
  }

  bool flush() {
    if (out.size() == kHeader) return true;
    // The header can be written only now, when the length is known: 200 buffered bytes give a
    // length field of kHeader + 200.
    if (out_written == 0) {
      const auto h = header(packet_type::kPrelogin, kEndOfMessage, out.size());
      std::copy(h.begin(), h.end(), out.begin());
    }
    const bool ok = socket->write_all(out.data(), out.size());
    out.resize(kHeader);
    out_written = 0;
    return ok;
  }

  // Hands out at most the rest of the current packet, so the next header is never mistaken for TLS
  // bytes. With the 8-byte TDS header, a length field of 264 gives in_left = 256; if OpenSSL then
  // asks for the 5 bytes of a record header, 251 remain for later calls. A short count is fine, as
  // OpenSSL asks again.
  int read(char* data, int n) {
    if (n <= 0) return 0;
    if (!handshake) {
      const ssize_t got =
          socket->read_some(reinterpret_cast<std::uint8_t*>(data), static_cast<std::size_t>(n));
      if (got == 0) ended = true;
      return got > 0 ? static_cast<int>(got) : -1;
    }
    if (in_left == 0) {
      while (in_header_read < kHeader) {
        const ssize_t got =
            socket->read_some(in_header.data() + in_header_read, kHeader - in_header_read);
        if (got <= 0) {
          ended = got == 0;
          return -1;
        }
        in_header_read += static_cast<std::size_t>(got);
      }
      const std::size_t length = (std::size_t{in_header[2]} << 8) | in_header[3];
      // A packet without payload is refused as well: in_left would be 0, and the read below would
      // ask for 0 bytes and take the answer for the end of the stream.
      if (in_header[0] != packet_type::kPrelogin || length < kHeader + 1) {
        framing_broken = true;
        return -1;
      }
      in_left = length - kHeader;
      in_header_read = 0;
    }
    const std::size_t want = std::min(in_left, static_cast<std::size_t>(n));
    // The count may be less than asked for, so in_left goes down by what came and not by want.
    const ssize_t got = socket->read_some(reinterpret_cast<std::uint8_t*>(data), want);
    if (got <= 0) {
      ended = got == 0;
      return -1;
    }
    in_left -= static_cast<std::size_t>(got);
    return static_cast<int>(got);
  }
};

int bio_write(BIO* b, const char* data, int n) {
  // With the retry flags cleared, OpenSSL takes -1 as a final failure and not as a wish to be
  // called again.
  BIO_clear_retry_flags(b);
  return static_cast<HandshakeIo*>(BIO_get_data(b))->write(data, n);
}
int bio_read(BIO* b, char* data, int n) {
  BIO_clear_retry_flags(b);
  return static_cast<HandshakeIo*>(BIO_get_data(b))->read(data, n);
}
// OpenSSL asks for a flush when a flight of handshake messages is complete, and that is what sends
// the collected packet. Other requests are answered with 0, meaning not supported.
long bio_ctrl(BIO* b, int cmd, long, void*) {
  if (cmd == BIO_CTRL_FLUSH) return static_cast<HandshakeIo*>(BIO_get_data(b))->flush() ? 1 : 0;
  return 0;
}
int bio_create(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

// Built once and shared by the connections of the process. It holds no connection state; that sits
// in the HandshakeIo which connect attaches to each BIO.
BIO_METHOD* handshake_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tds prelogin");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// The verifier: only the pinned certificate passes; a refused one is
// recorded for the user to pin.
struct Verifier {
  std::optional<Pin> pin;
  // Shared with the caller of connect, who can read the fingerprint after the connection has
  // failed.
  std::shared_ptr<Seen> seen;
};

// Every call of SSL_get_ex_new_index gives a new slot, so the static makes connect and
// verify_certificate use the same one.
int verifier_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Writes the high half of each byte first: 0x3F, 0xA0 becomes "3F:A0".
std::string colon_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(':');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// OpenSSL calls this for problems as well as for certificates it accepts, possibly more than once
// for one certificate. Its own verdict, the first argument, is ignored; returning 1 goes on and 0
// ends the handshake.
int verify_certificate(int, X509_STORE_CTX* ctx) {
  // Only the end-entity certificate decides; there is no trust store.
  if (X509_STORE_CTX_get_error_depth(ctx) != 0) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* v = ssl ? static_cast<Verifier*>(SSL_get_ex_data(ssl, verifier_index())) : nullptr;
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  std::array<std::uint8_t, 32> digest{};
  unsigned int n = 0;
  // Without a verifier, a certificate or a full digest the answer is no. Nothing is recorded then,
  // as there is no fingerprint to show.
  if (!v || !cert || X509_digest(cert, EVP_sha256(), digest.data(), &n) != 1 || n != 32) return 0;
  if (v->pin && *v->pin == digest) {
    // Clears the complaint OpenSSL may have about a self-signed certificate, so that the stored
    // verification result agrees with the answer.
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  // Reached without a pin as well as with a different one; connect tells the two apart afterwards.
  std::lock_guard lock(v->seen->mutex);
  v->seen->text = colon_hex(digest);
  return 0;
}

// The TDS stream once the handshake is done: TLS records straight over TCP.
class TlsTransport : public Transport {
 public:
  // Takes over all the objects the SSL refers to by raw pointer. Moving the unique_ptrs leaves the
  // objects at their addresses, so those pointers stay valid.
  TlsTransport(std::unique_ptr<Socket> socket, std::unique_ptr<HandshakeIo> io,
               std::unique_ptr<SSL_CTX, SslCtxFree> ctx, std::unique_ptr<SSL, SslFree> ssl,
               std::unique_ptr<Verifier> verifier)
      : socket_(std::move(socket)),
        io_(std::move(io)),
        ctx_(std::move(ctx)),
        ssl_(std::move(ssl)),
        verifier_(std::move(verifier)) {}
  ~TlsTransport() override {
    // The SSL goes first, while the HandshakeIo and the verifier it points to still exist. Left to
    // the reverse order of the members, the verifier would be destroyed before it.
    ssl_.reset();
    ctx_.reset();
  }
  bool read_exact(std::uint8_t* out, std::size_t n) override {
    while (n > 0) {
      // SSL_read takes an int, so a larger request is cut to 1 << 30 bytes a turn and the loop
      // fetches the rest.
      const int got =
          SSL_read(ssl_.get(), out, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      if (got <= 0) {
        // The error queue belongs to the thread, so entries left here could be mistaken for the
        // failure of a later TLS call.
        ERR_clear_error();
        return false;
      }
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  bool write_all(const std::uint8_t* in, std::size_t n) override {
    while (n > 0) {
      const int put =
          SSL_write(ssl_.get(), in, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      if (put <= 0) {
        ERR_clear_error();
        return false;
      }
      in += put;
      n -= static_cast<std::size_t>(put);
    }
    return true;
  }

 private:
  std::unique_ptr<Socket> socket_;
  std::unique_ptr<HandshakeIo> io_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::unique_ptr<Verifier> verifier_;
};

// Picks the most telling word for a failed handshake and must run before the error queue is
// cleared. Broken framing comes first, since OpenSSL sees it merely as a failed read.
std::string_view handshake_word(const HandshakeIo& io) {
  if (io.framing_broken) return "tls_tds_framing";
  const unsigned long e = ERR_peek_error();
  if (e != 0 && ERR_GET_LIB(e) == ERR_LIB_SSL) {
    const int r = ERR_GET_REASON(e);
    // Alerts sent by the server appear as this offset plus the alert number, so handshake_failure,
    // alert 40, arrives as 1040.
    if (r >= SSL_AD_REASON_OFFSET) return "tls_alert";
    switch (r) {
      case SSL_R_DECRYPTION_FAILED:
      case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
        return "tls_decrypt_failed";
      case SSL_R_NO_SHARED_CIPHER:
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_NO_PROTOCOLS_AVAILABLE:
      case SSL_R_NO_SHARED_GROUPS:
      case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
        return "tls_peer_incompatible";
      case SSL_R_CERTIFICATE_VERIFY_FAILED:
        return "tls_certificate_invalid";
      case SSL_R_UNEXPECTED_MESSAGE:
      case SSL_R_UNEXPECTED_RECORD:
      case SSL_R_BAD_PACKET:
        return "tls_peer_invalid";
      case SSL_R_LENGTH_MISMATCH:
      case SSL_R_BAD_LENGTH:
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_RECORD_LENGTH_MISMATCH:
      case SSL_R_PACKET_LENGTH_TOO_LONG:
        return "tls_message_invalid";
      default:
        break;
    }
  }
  // Also reached for SSL reasons without a word above, so a connection closed in the middle of the
  // handshake is still named as such.
  if (io.ended) return "tls_eof";
  return "tls_failed";
}

// Accepts an IP literal or a host name of at most 253 characters with labels of 1 to 63. One dot
// at the end is allowed: "db.local." leaves label at 0 but ends in a dot. "a..b" fails at its
// second dot, where the label is empty.
bool usable_server_name(std::string_view host) {
  if (targets::is_ip_literal(std::string(host))) return true;
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0 || host.back() == '.';
}

}  // namespace

// ---- messages -------------------------------------------------------------

std::optional<Bytes> read_message(Transport& t, std::size_t limit, std::uint8_t* type) {
  // Joins the payloads of packets until one is flagged as the end of the message, and drops the
  // headers. After an empty result the stream may stand in the middle of a message, so no further
  // message can be read from it.
  Bytes out;
  while (true) {
    std::array<std::uint8_t, kHeader> h{};
    if (!t.read_exact(h.data(), h.size())) return std::nullopt;
    const std::size_t length = (std::size_t{h[2]} << 8) | h[3];
    // Checked before the buffer grows, so the length a server announces cannot make it exceed the
    // limit. A packet of just a header is allowed and adds nothing.
    if (length < kHeader || out.size() + length > limit) return std::nullopt;
    if (type) *type = h[0];
    const std::size_t at = out.size();
    out.resize(at + length - kHeader);
    if (!t.read_exact(out.data() + at, length - kHeader)) return std::nullopt;
    if (h[1] & kEndOfMessage) return out;
  }
}

// Sends one message and reads its answer. With a packet size of 4096 and the 8-byte header, room
// is 4088, so a payload of 5000 bytes goes out as packets of 4088 and 912 with ids 1 and 2; ids
// wrap after 255. The payload is taken by reference so that a secret one can be wiped in place.
ClientResult<Response> Client::exchange(std::uint8_t type, Bytes& payload, bool secret) {
  const auto io = std::unexpected(ClientError{ClientError::Kind::io, 0});
  const std::size_t room = packet_size_ - kHeader;
  std::uint8_t id = 1;
  Bytes packet;
  for (std::size_t at = 0;; at += room) {
    const std::size_t n = std::min(room, payload.size() - at);
    // True at once for an empty payload, which still goes out as one packet.
    const bool last = at + n >= payload.size();
    const auto h = header(type, last ? kEndOfMessage : 0, n + kHeader, id++);
    packet.assign(h.begin(), h.end());
    packet.insert(packet.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                  payload.begin() + static_cast<std::ptrdiff_t>(at + n));
    const bool sent = t_->write_all(packet.data(), packet.size());
    // The packet is a second copy of the secret, and it is wiped before the result of the write is
    // looked at, so a failed write clears it too.
    if (secret) kestrin::base::wipe(packet.data(), packet.size());
    if (!sent) return io;
    if (last) break;
  }
  if (secret) kestrin::base::wipe(payload.data(), payload.size());
  std::uint8_t answer_type = 0;
  auto message = read_message(*t_, kMaxResponse, &answer_type);
  if (!message) return io;
  if (answer_type != packet_type::kTabular) return std::unexpected(ClientError{});
  auto response = read_tokens(*message);
  if (!response) return std::unexpected(ClientError{});
  // Sizes outside 512 to 32767 are ignored and the old one stays. A size below kHeader would make
  // room wrap round to a huge number in the next exchange.
  if (response->packet_size && *response->packet_size >= 512 && *response->packet_size <= 32767) {
    packet_size_ = *response->packet_size;
  }
  // Taken over before errors are looked at, because an answer that carries an error may still have
  // changed the transaction that the next request must name.
  if (response->transaction) transaction_ = *response->transaction;
  if (response->error) {
    return std::unexpected(ClientError{ClientError::Kind::server, response->error->number});
  }
  // The server flagged a failure without giving an error number, so 0 stands for it and sql_error
  // ends at server_error.
  if (response->done_error) return std::unexpected(ClientError{ClientError::Kind::server, 0});
  return std::move(*response);
}

ClientResult<void> Client::login(const Login& login) {
  auto payload = login7(login);
  if (!payload) return std::unexpected(ClientError{});
  auto r = exchange(packet_type::kLogin7, *payload, true);
  if (!r) return std::unexpected(r.error());
  // An answer without an error is not enough: the session counts as signed in only when the server
  // acknowledges the login.
  if (!r->login_ack) return std::unexpected(ClientError{});
  return {};
}

ClientResult<Response> Client::batch(std::string_view sql) {
  // The request names the transaction from the latest answer, so a statement sent after one that
  // began a transaction runs inside it.
  auto payload = sql_batch(sql, transaction_);
  if (!payload) return std::unexpected(ClientError{});
  return exchange(packet_type::kSqlBatch, *payload, false);
}

// Values travel as parameters beside the statement, so they need no quoting in its text.
ClientResult<Response> Client::execute(std::string_view sql, const std::vector<Param>& params) {
  auto payload = execute_sql(sql, params, transaction_);
  if (!payload) return std::unexpected(ClientError{});
  return exchange(packet_type::kRpc, *payload, false);
}

// A broken connection counts as a connect failure even when it happens long after the login.
// Server numbers without a case of their own end as server_error.
StoreError sql_error(const ClientError& e) {
  if (e.kind == ClientError::Kind::io) return StoreError::Kind::connect;
  if (e.kind == ClientError::Kind::server) {
    switch (e.number) {
      case 208:
        return StoreError::other("table_missing");
      case 229:
      case 230:
      case 262:
      case 916:
      case 18456:
        return StoreError::Kind::denied;
      case 911:
      case 4060:
        return StoreError::other("db_missing");
      default:
        break;
    }
  }
  return StoreError::other("server_error");
}

// Has three outcomes: an error for text that is no pin, an empty optional for blank text, and the
// digest. A caller that tests the outer result learns only whether the text was acceptable, not
// whether there is a pin.
std::expected<std::optional<Pin>, StoreError> parse_pin(std::string_view text) {
  text = check::trim_blanks(text);
  if (text.empty()) return std::optional<Pin>{};
  auto digest = check::tls_pin_digest(text);
  if (!digest) return std::unexpected(StoreError::other("config_invalid"));
  return std::optional<Pin>(*digest);
}

std::expected<std::unique_ptr<Client>, StoreError> connect(const profile::Profile& profile,
                                                           const secrets::JobSecrets& secrets,
                                                           const Names& names,
                                                           const std::shared_ptr<Seen>& seen,
                                                           std::chrono::seconds timeout,
                                                           const secrets::Source& source) {
  // 1. to 3.: the settings.
  const auto tls_field = profile.value("tls");
  // A profile that says nothing gets encryption, and an unknown word is refused, not read as off.
  const std::string tls = tls_field ? *tls_field : "required";
  if (tls != "required" && tls != "off") return fail("bad_choice");
  const bool encrypted = tls == "required";
  auto pin = parse_pin(profile.value("tls_pin").value_or(""));
  if (!pin) return std::unexpected(pin.error());
  const std::string host = profile.value("host").value_or("");
  // The port's text is kept here: a view of the profile's answer would
  // outlive the text it looks at.
  const std::string port_copy = profile.value("port").value_or("");
  const auto port = check::port_number(port_copy);
  if (!port || *port == 0) return fail("out_of_range");

  // 4. and 6.: TCP and the PRELOGIN exchange.
  auto socket = tcp_connect(host, *port, timeout);
  if (!socket) return fail("connect");
  if (!send_packet(*socket, packet_type::kPrelogin, prelogin(encrypted ? 3 : 2)))
    return fail("connect");
  auto answer = read_message(*socket, kMaxPreloginMessage);
  if (!answer) return fail("connect");
  // With encryption off only the answer 2 is accepted, and with it required only 1 or 3. Whatever
  // else comes back ends in tls_required, so a profile that requires TLS never goes on in clear.
  const auto offered = encryption(*answer);

  std::unique_ptr<Transport> transport;
  if (!encrypted) {
    // 7. In clear only with a server that does not encrypt at all.
    if (offered != 2) return fail("tls_required");
    transport = std::move(socket);
  } else {
    // 8. The handshake inside PRELOGIN packets.
    if (offered != 1 && offered != 3) return fail("tls_required");
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
      return fail("tls_failed");
    }
    // The callback takes the place of a trust store: none is loaded, and the pin decides.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, verify_certificate);
    if (!usable_server_name(host)) return fail("config_invalid");
    auto verifier = std::make_unique<Verifier>(Verifier{*pin, seen});
    auto io = std::make_unique<HandshakeIo>();
    io->socket = socket.get();
    // Declared after io and verifier, so that an early return frees the SSL while the objects it
    // points to still exist.
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    BIO* bio = BIO_new(handshake_method());
    if (!ssl || !bio) {
      // Until SSL_set_bio the BIO has no other owner and must be freed by hand.
      if (bio) BIO_free(bio);
      return fail("tls_failed");
    }
    BIO_set_data(bio, io.get());
    // Giving the same BIO for both directions hands over its single reference, and the SSL frees
    // it from then on.
    SSL_set_bio(ssl.get(), bio, bio);
    SSL_set_ex_data(ssl.get(), verifier_index(), verifier.get());
    // Server name indication is defined for host names only, so an address is not sent.
    if (!targets::is_ip_literal(host)) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    // handshake_word reads the oldest entry of the queue, which must come from this handshake.
    ERR_clear_error();
    if (SSL_connect(ssl.get()) != 1) {
      // 7. A refused certificate decides, whatever the handshake said.
      std::string_view word = handshake_word(*io);
      ERR_clear_error();
      std::lock_guard lock(seen->mutex);
      if (seen->text)
        return std::unexpected(pin->has_value() ? StoreError::Kind::host_key_changed
                                                : StoreError::Kind::no_pin);
      return fail(word);
    }
    // Handshake bytes still buffered have to leave in a PRELOGIN packet before the switch, because
    // write goes straight to the socket afterwards.
    if (!io->flush()) return fail("connect");
    io->handshake = false;
    transport = std::make_unique<TlsTransport>(std::move(socket), std::move(io), std::move(ctx),
                                               std::move(ssl), std::move(verifier));
  }

  // 10. to 12.: the login, with the password wiped as soon as it is sent.
  auto password = secrets::resolve(profile, secrets, "password", source);
  if (!password) return fail("secret_store");
  // A profile without a password is no error and signs in with an empty one; only a failed lookup
  // ends as secret_store. The local outlives the login call that uses its view.
  const secrets::Secret secret = *password ? std::move(**password) : secrets::Secret();
  auto client = std::make_unique<Client>(std::move(transport));
  Login login;
  login.user = profile.value("user").value_or("");
  login.password = secret.view();
  login.database = names.database;
  auto signed_in = client->login(login);
  // A refused login takes the same mapping as a statement, so 18456 becomes denied and 4060
  // db_missing. The client is destroyed on the way out, which closes the connection.
  if (!signed_in) return std::unexpected(sql_error(signed_in.error()));
  return client;
}

}  // namespace kestrin_remote::mssql
