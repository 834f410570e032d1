/*
 * Plays the server end of TDS over loopback, from raw bytes up to a small in-memory table. A
 * listener thread gives each connection its own session thread, which answers PRELOGIN, runs a TLS
 * handshake if both ends ask for it, then loops: read a message, match its SQL against the few
 * known statements, build tokens, answer. Sessions share the table, the counters, the recorded
 * statements and the script's countdowns under one mutex. PRELOGIN has to come first, on the raw
 * socket, because Conn moves to TLS only once the handshake is over.
 */
#include "remote/targets/mssql/tests/tds_peer.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "remote/targets/tcp.h"
#include "testing/loopback.h"

namespace kestrin_remote::mssql::testing {

namespace {

// ---- little helpers, written apart from the client's on purpose ----------

void le16(Bytes& b, std::uint32_t v) {
  // Low byte first, and anything above 16 bits is dropped: 0x1234 goes out as 34 12.
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void le32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void le64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Neither reader checks bounds, so the caller must know that two bytes, or four for rd32, are
// there.
std::uint32_t rd16(const Bytes& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t rd32(const Bytes& b, std::size_t at) {
  // The top byte is widened to unsigned before its shift; as an int, a value of 0x80 or more would
  // reach the sign bit.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// ASCII-and-Latin test texts only: one UTF-16 unit per character of the
// BMP, taken from UTF-8.
Bytes ucs2(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t n = 1;
    // The lead byte tells the length of the sequence: C3 A9 gives (3 << 6) | 0x29 = 0xE9, written
    // as E9 00.
    if ((c & 0xE0) == 0xC0) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      n = 3;
    }
    le16(out, cp);
    i += n;
  }
  return out;
}
std::string utf8(const std::uint8_t* p, std::size_t bytes) {
  std::string out;
  // Works on single units, and an odd last byte is ignored. 0x20AC becomes E2 82 AC. A surrogate
  // half becomes a three-byte sequence of its own, which ucs2() turns back into the same unit, so
  // such names survive the round trip.
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    const std::uint32_t cp = p[i] | (p[i + 1] << 8);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// length_field counts the 8 header bytes and is written high byte first, unlike the integers in
// tokens: a 10-byte payload needs 18, sent as 00 12. Bit 0 of status marks the last packet of a
// message.
Bytes packet(std::uint8_t type, std::uint8_t status, const Bytes& payload,
             std::size_t length_field) {
  Bytes p{type,
          status,
          static_cast<std::uint8_t>(length_field >> 8),
          static_cast<std::uint8_t>(length_field),
          0,
          0,
          1,
          0};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// SQL Server's LIKE with ESCAPE '\', on whole bytes (the tests use ASCII).
bool like(std::string_view s, std::string_view p) {
  if (p.empty()) return s.empty();
  if (p[0] == '%') {
    // Tries every split, the empty rest included, so "a%" matches "a" as well as "abc".
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (like(s.substr(i), p.substr(1))) return true;
    }
    return false;
  }
  if (s.empty()) return false;
  // Must come before the "_" test, so that an escaped underscore matches only a real one. A lone
  // backslash at the end of the pattern falls through and is compared as itself.
  if (p[0] == '\\' && p.size() > 1) return s[0] == p[1] && like(s.substr(1), p.substr(2));
  if (p[0] == '_') return like(s.substr(1), p.substr(1));
  if (p[0] == '[') return false;  // the store escapes every "["
  return s[0] == p[0] && like(s.substr(1), p.substr(1));
}

// The UTF-16 code units of UTF-8 text: a four-byte sequence is two.
std::size_t utf16_units(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // Counts every byte that is not a continuation byte, and a four-byte lead once more below. A
    // pair that utf8() wrote as two three-byte halves also gives 2, so both spellings agree.
    if ((b & 0xC0) != 0x80) ++n;
    if (b >= 0xF0) ++n;
  }
  return n;
}

// A batch of nothing but SET statements, one a line and nothing after them
// (no ";"): the session options a
// driver sends after signing in, which a server takes without a word.
bool only_session_options(std::string_view sql) {
  // Blank lines do not count, so an empty batch gives false.
  bool any = false;
  while (!sql.empty()) {
    const std::size_t nl = sql.find('\n');
    std::string_view line = sql.substr(0, nl);
    sql = nl == std::string_view::npos ? std::string_view() : sql.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 4 || (line.substr(0, 4) != "set " && line.substr(0, 4) != "SET ") ||
        line.find(';') != std::string_view::npos) {
      return false;
    }
    any = true;
  }
  return any;
}

// ---- the byte stream: plain TCP, or TLS over memory BIOs -----------------

struct Conn {
  int fd = -1;
  // Null until the handshake has finished, and this is what switches read() and write() from the
  // socket to TLS. Conn owns none of its members; session() keeps the SSL alive for as long as it
  // uses the Conn.
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // network bytes into the TLS server
  BIO* out = nullptr;  // its bytes towards the network

  bool raw_read(std::uint8_t* p, std::size_t n) { return targets::read_exact(fd, p, n); }
  bool raw_write(const std::uint8_t* p, std::size_t n) { return targets::write_all(fd, p, n); }
  Bytes drain() {
    Bytes b(static_cast<std::size_t>(BIO_ctrl_pending(out)));
    if (!b.empty()) BIO_read(out, b.data(), static_cast<int>(b.size()));
    return b;
  }
  bool read(std::uint8_t* p, std::size_t n) {
    if (!ssl) return raw_read(p, n);
    while (n > 0) {
      // May return less than was asked for, since one call yields at most one record; the loop
      // goes on until n bytes are in.
      const int got = SSL_read(ssl, p, static_cast<int>(n));
      if (got > 0) {
        p += got;
        n -= static_cast<std::size_t>(got);
        continue;
      }
      // WANT_READ only means that the memory BIO has run dry, so more is fetched from the socket.
      // Any other result ends the connection.
      if (SSL_get_error(ssl, got) != SSL_ERROR_WANT_READ) return false;
      std::uint8_t buf[8192];
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      // A closed client gives 0 and the receive timeout gives -1; both count as a failed read.
      if (r <= 0) return false;
      BIO_write(in, buf, static_cast<int>(r));
    }
    return true;
  }
  bool write(const Bytes& b) {
    if (!ssl) return raw_write(b.data(), b.size());
    if (SSL_write(ssl, b.data(), static_cast<int>(b.size())) <= 0) return false;
    // SSL_write leaves its records in the memory BIO, so nothing reaches the client until they are
    // drained and sent.
    const Bytes wire = drain();
    return raw_write(wire.data(), wire.size());
  }
  // One TDS message: its type and payload.
  std::optional<std::pair<std::uint8_t, Bytes>> message() {
    Bytes all;
    std::uint8_t type = 0;
    while (true) {
      std::uint8_t h[8];
      if (!read(h, 8)) return std::nullopt;
      const std::size_t len = (std::size_t{h[2]} << 8) | h[3];
      // The length includes the header, so a smaller one would wrap around in len - 8 below.
      if (len < 8) return std::nullopt;
      type = h[0];
      const std::size_t at = all.size();
      all.resize(at + len - 8);
      if (!read(all.data() + at, len - 8)) return std::nullopt;
      // Payloads are joined until a packet has the end-of-message bit; the type returned is that
      // of the last packet.
      if (h[1] & 1) return std::make_pair(type, std::move(all));
    }
  }
  // An answer message in packets of 4096 bytes.
  bool answer(const Bytes& payload) {
    std::size_t at = 0;
    // Runs at least once, so an empty payload still sends one final packet. 5000 bytes go out as
    // 4088 and 912, with only the second marked last.
    do {
      const std::size_t n = std::min<std::size_t>(4096 - 8, payload.size() - at);
      const bool last = at + n >= payload.size();
      Bytes part(payload.begin() + static_cast<std::ptrdiff_t>(at),
                 payload.begin() + static_cast<std::ptrdiff_t>(at + n));
      if (!write(packet(0x04, last ? 1 : 0, part, n + 8))) return false;
      at += n;
    } while (at < payload.size());
    return true;
  }
};

// ---- tokens ----------------------------------------------------------------

void done(Bytes& b, std::uint16_t status = 0, std::uint64_t rows = 0) {
  b.push_back(0xFD);
  // 0x10 says that the row count is valid; it is set only when rows is not 0.
  le16(b, status | (rows ? 0x10 : 0));
  le16(b, 0);
  le64(b, rows);
}
void error(Bytes& b, std::uint32_t number) {
  // The body is built apart because its length stands in front of it. The function ends with its
  // own DONE carrying the error bit, so a caller must not add another.
  Bytes body;
  le32(body, number);
  body.push_back(1);   // state
  body.push_back(16);  // class
  const Bytes msg = ucs2("scripted failure");
  le16(body, static_cast<std::uint32_t>(msg.size() / 2));
  body.insert(body.end(), msg.begin(), msg.end());
  body.push_back(0);  // server name
  body.push_back(0);  // procedure name
  le32(body, 1);      // line
  b.push_back(0xAA);
  le16(b, static_cast<std::uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  done(b, 0x0002);
}
// The values of the text types (database, language, packet size, ...) are
// counted in UTF-16 units; those of the others (transactions) in bytes.
void envchange(Bytes& b, std::uint8_t type, const Bytes& fresh, const Bytes& old) {
  const bool text = type <= 6 || type == 13 || type == 19;
  b.push_back(0xE3);
  // The 3 covers the type byte and the two length bytes.
  le16(b, static_cast<std::uint32_t>(3 + fresh.size() + old.size()));
  b.push_back(type);
  b.push_back(static_cast<std::uint8_t>(text ? fresh.size() / 2 : fresh.size()));
  b.insert(b.end(), fresh.begin(), fresh.end());
  b.push_back(static_cast<std::uint8_t>(text ? old.size() / 2 : old.size()));
  b.insert(b.end(), old.begin(), old.end());
}
// max is in bytes: 510 stands for 255 UTF-16 units, and 0xFFFF announces a value in PLP form,
// which plp_value() must then write.
void column(Bytes& b, std::uint8_t type, std::uint16_t max, const char* name) {
  le32(b, 0);
  le16(b, 0x0001);  // nullable
  b.push_back(type);
  le16(b, max);
  // Only the NVARCHAR type carries a collation, five bytes long.
  if (type == 0xE7) b.insert(b.end(), {0x09, 0x04, 0xD0, 0x00, 0x34});
  const Bytes n = ucs2(name);
  b.push_back(static_cast<std::uint8_t>(n.size() / 2));
  b.insert(b.end(), n.begin(), n.end());
}
void text_value(Bytes& b, const std::string& s) {
  const Bytes u = ucs2(s);
  le16(b, static_cast<std::uint32_t>(u.size()));
  b.insert(b.end(), u.begin(), u.end());
}
// A PLP value in chunks of 3000 bytes, as a server may send it.
void plp_value(Bytes& b, const Bytes& v) {
  le64(b, v.size());
  // 7000 bytes go as chunks of 3000, 3000 and 1000. An empty value has no chunk, just the closing
  // length 0, which is needed in both cases.
  for (std::size_t at = 0; at < v.size(); at += 3000) {
    const std::size_t n = std::min<std::size_t>(3000, v.size() - at);
    le32(b, static_cast<std::uint32_t>(n));
    b.insert(b.end(), v.begin() + static_cast<std::ptrdiff_t>(at),
             v.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  le32(b, 0);
}

// Handed out when a transaction begins and expected back in the header of each request until it
// ends. Its wire bytes run 01 to 08, so a swapped byte order gives a different number.
constexpr std::uint64_t kDescriptor = 0x0807060504030201;

// The parameters of an sp_executesql call: statement, declaration, values.
struct Call {
  std::string sql;
  std::vector<Bytes> values;  // text as UTF-8 bytes, binary as is
  std::uint64_t transaction = 0;
  // Set only when the whole request was read; session() drops the connection otherwise.
  bool ok = false;
};

Call read_call(const Bytes& p) {
  Call c;
  // A request opens with 22 bytes of headers, followed by 6 that name the procedure. The
  // transaction descriptor sits at 10, after two 4-byte lengths and a 2-byte header type.
  if (p.size() < 22 + 6 || rd32(p, 0) != 22) return c;
  c.transaction = static_cast<std::uint64_t>(rd32(p, 10)) | (std::uint64_t{rd32(p, 14)} << 32);
  std::size_t at = 22;
  if (rd16(p, at) != 0xFFFF || rd16(p, at + 2) != 10) return c;
  // Skips the 0xFFFF marker, the procedure number 10 (sp_executesql) and the option flags, two
  // bytes each.
  at += 6;
  std::vector<Bytes> params;
  // Whether `n` more bytes are there; a parameter cut short spoils the call.
  const auto has = [&](std::size_t n) { return n <= p.size() && at <= p.size() - n; };
  while (at < p.size()) {
    const std::size_t name = p[at];
    // A length byte, the name at two bytes a character, and a status byte: "@P1" takes 1 + 6 + 1 =
    // 8.
    at += 1 + 2 * name + 1;
    if (!has(3)) return c;
    const std::uint8_t type = p[at++];
    const std::uint32_t max = rd16(p, at);
    at += 2;
    if (type == 0xE7) at += 5;
    Bytes value;
    if (max == 0xFFFF) {
      // PLP: the total (or "unknown" when the sender streams it), then
      // chunks up to one of length 0.
      if (!has(8)) return c;
      const std::uint64_t total = rd32(p, at) | (std::uint64_t{rd32(p, at + 4)} << 32);
      constexpr std::uint64_t kUnknown = 0xFFFFFFFFFFFFFFFE;
      at += 8;
      while (true) {
        if (!has(4)) return c;
        const std::uint32_t n = rd32(p, at);
        at += 4;
        if (n == 0) break;
        if (!has(n)) return c;
        value.insert(value.end(), p.begin() + static_cast<std::ptrdiff_t>(at),
                     p.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
      }
      // A stated total must equal the sum of the chunks; a streamed value has none to compare.
      if (total != kUnknown && value.size() != total) return c;
    } else {
      if (!has(2)) return c;
      const std::uint32_t n = rd16(p, at);
      at += 2;
      if (!has(n)) return c;
      value.assign(p.begin() + static_cast<std::ptrdiff_t>(at),
                   p.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
    }
    // Text is kept as UTF-8 so that it compares directly with the statements and the table's keys.
    if (type == 0xE7) {
      const std::string s = utf8(value.data(), value.size());
      value.assign(s.begin(), s.end());
    }
    params.push_back(std::move(value));
  }
  // The first two parameters are the statement and its declaration, so @P1 ends up as values[0].
  if (params.size() < 2) return c;
  c.sql.assign(params[0].begin(), params[0].end());
  c.values.assign(params.begin() + 2, params.end());
  c.ok = true;
  return c;
}

}  // namespace

TdsPeer::TdsPeer(Script s) : script(std::move(s)), cert_(targets::testing::make_self_signed()) {
  const auto listener = kestrin::testing::listen_loopback(8);
  listener_ = listener.fd;
  port_ = listener.port;
  // Started last, since serve() uses the listener set just above.
  thread_ = std::thread([this] { serve(); });
}

TdsPeer::~TdsPeer() {
  stop_ = true;  // sessions end with their client, or at the 10 s read limit
  // serve() joins its sessions before it returns, so this waits for them too, and the listener
  // stays open until nothing can accept on it.
  thread_.join();
  ::close(listener_);
}

void TdsPeer::serve() {
  while (!stop_) {
    const int fd = kestrin::testing::accept_within(listener_, 50);
    // Goes back to the stop_ test, which is how the destructor gets the loop to end.
    if (fd < 0) continue;
    timeval tv{};
    tv.tv_sec = 10;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    {
      std::lock_guard lock(mutex);
      ++connections;
    }
    // Each connection on a thread of its own: a stalled one must not hold
    // up the client's next connection.
    sessions_.emplace_back([this, fd] {
      session(fd);
      ::close(fd);
    });
  }
  for (auto& t : sessions_) t.join();
}

void TdsPeer::session(int fd) {
  Conn c;
  c.fd = fd;
  Script s;
  {
    std::lock_guard lock(mutex);
    // A copy, so most settings stay fixed for the connection. The countdowns are taken from the
    // shared script instead, and two fields are refreshed at each statement.
    s = script;
  }
  // PRELOGIN, read raw.
  std::uint8_t h[8];
  if (!c.raw_read(h, 8)) return;
  Bytes payload(((std::size_t{h[2]} << 8) | h[3]) - 8);
  if (!c.raw_read(payload.data(), payload.size())) return;
  bool client_wants_tls = false;
  {
    std::lock_guard lock(mutex);
    std::array<std::uint8_t, 8> hh;
    std::copy(h, h + 8, hh.begin());
    prelogin_headers.push_back(hh);
    prelogin_payloads.push_back(payload);
    // The ENCRYPTION option wherever it stands among the client's options:
    // ON (1) and REQ (3) ask for TLS.
    for (std::size_t at = 0; at + 5 <= payload.size() && payload[at] != 0xFF; at += 5) {
      // An option entry is five bytes: token, offset and length, the last two high byte first. The
      // offset counts from the start of the payload, and 0xFF ends the entries.
      const std::size_t offset = (std::size_t{payload[at + 1]} << 8) | payload[at + 2];
      if (payload[at] == 0x01 && offset < payload.size()) {
        client_wants_tls = payload[offset] == 1 || payload[offset] == 3;
      }
    }
  }
  // Two entries and the end mark take 5 + 5 + 1 = 11 bytes, so the version starts at 0x0B and,
  // being 6 long, puts the encryption byte at 0x11. Change one and the offsets must follow.
  Bytes answer{0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00,
               0x01, 0xFF, 0x0F, 0x00, 0x07, 0xD0, 0x00, 0x00, s.encryption};
  if (s.answer_without_encryption)
    answer = {0x00, 0x00, 0x06, 0x00, 0x06, 0xFF, 15, 0, 7, 0xD0, 0, 0};
  if (s.answer_oversized) {
    // Each packet's length, 40008, still fits the 16-bit field; together they carry 80000 bytes,
    // more than a single packet could state.
    const Bytes filler(40'000, 0);
    if (!c.raw_write(packet(0x04, 0, filler, filler.size() + 8).data(), filler.size() + 8)) return;
    if (!c.raw_write(packet(0x04, 1, filler, filler.size() + 8).data(), filler.size() + 8)) return;
    return;
  }
  if (s.answer_in_two_packets) {
    // Seven bytes cut the answer inside its second option entry or its version data, so the client
    // has to join the packets before it parses.
    const Bytes first(answer.begin(), answer.begin() + 7);
    const Bytes second(answer.begin() + 7, answer.end());
    const Bytes p1 = packet(0x04, 0, first, first.size() + 8);
    const Bytes p2 = packet(0x04, 1, second, second.size() + 8);
    if (!c.raw_write(p1.data(), p1.size()) || !c.raw_write(p2.data(), p2.size())) return;
  } else {
    const Bytes p = packet(0x04, 1, answer, answer.size() + 8);
    if (!c.raw_write(p.data(), p.size())) return;
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(nullptr, &SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, &SSL_free);
  if (client_wants_tls && (s.encryption == 1 || s.encryption == 3) &&
      !s.answer_without_encryption) {
    ctx.reset(SSL_CTX_new(TLS_server_method()));
    // TLS 1.3 tickets would make one more server flight after the client has finished its
    // handshake. The loop below would wrap it in a TDS packet where the client already expects
    // bare TLS records.
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(cert_.cert_pem.data(), -1),
                                                 &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(cert_.key_pem.data(), -1),
                                                 &BIO_free);
    X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx.get(), x);
    SSL_CTX_use_PrivateKey(ctx.get(), k);
    // The context holds its own references by now, so these are released here.
    X509_free(x);
    EVP_PKEY_free(k);
    ssl.reset(SSL_new(ctx.get()));
    c.in = BIO_new(BIO_s_mem());
    c.out = BIO_new(BIO_s_mem());
    // The SSL takes over both BIOs and frees them with itself.
    SSL_set_bio(ssl.get(), c.in, c.out);
    SSL_set_accept_state(ssl.get());
    // The handshake: every flight of the server goes out as one packet, and
    // the client's records arrive in PRELOGIN packets.
    while (true) {
      const int r = SSL_do_handshake(ssl.get());
      // Sent before r is looked at, because the call that completes or fails the handshake may
      // also have left bytes to send.
      const Bytes flight = c.drain();
      if (!flight.empty()) {
        // The tiny packet is a bare header with no TLS data, after which the session ends.
        Bytes p = s.tls_tiny_packet ? packet(s.tls_packet_type, 1, {}, 8)
                                    : packet(s.tls_packet_type, 1, flight, flight.size() + 8);
        if (!c.raw_write(p.data(), p.size())) return;
        if (s.tls_tiny_packet) return;
      }
      if (r == 1) break;
      if (SSL_get_error(ssl.get(), r) != SSL_ERROR_WANT_READ) return;
      std::uint8_t ph[8];
      if (!c.raw_read(ph, 8)) return;
      const std::size_t len = (std::size_t{ph[2]} << 8) | ph[3];
      // Checks the client's header strictly: PRELOGIN type, last packet, SPID 0, packet number 1,
      // window 0 and a payload that is not empty.
      if (ph[0] != 0x12 || ph[1] != 0x01 || ph[4] != 0 || ph[5] != 0 || ph[6] != 1 || ph[7] != 0 ||
          len <= 8) {
        return;
      }
      Bytes rec(len - 8);
      if (!c.raw_read(rec.data(), rec.size())) return;
      BIO_write(c.in, rec.data(), static_cast<int>(rec.size()));
    }
    // From here the nesting turns round: TLS records carry TDS packets, where the handshake had
    // packets carrying records.
    c.ssl = ssl.get();
    std::lock_guard lock(mutex);
    tls_used = true;
  }

  // The TDS exchange.
  std::uint64_t transaction = 0;
  std::optional<std::map<std::string, Bytes>> before;  // the table when the transaction began
  // Takes the lock itself, so it must be called without it; that is why the branches below only
  // set failed. With no transaction open the table stays as it is.
  const auto rollback = [&] {
    std::lock_guard lock(mutex);
    if (before) table = std::move(*before);
    before.reset();
    transaction = 0;
  };
  while (true) {
    auto m = c.message();
    if (!m) break;
    auto& [type, p] = *m;
    Bytes out;
    if (type == 0x10) {
      // LOGIN7: user, password (un-obfuscated), database.
      if (p.size() < 94) break;
      // Each slot is an offset and a length in characters, starting at byte 36; the length is
      // doubled to bytes. Slot 1 is at 40, slot 2 at 44 and slot 8 at 68.
      const auto field = [&](std::size_t slot) {
        return std::make_pair(rd16(p, 36 + 4 * slot), 2 * rd16(p, 38 + 4 * slot));
      };
      const auto [uo, ul] = field(1);
      const auto [po, pl] = field(2);
      const auto [dbo, dbl] = field(8);
      Bytes pw(p.begin() + po, p.begin() + po + pl);
      // The client swaps the nibbles and then applies 0xA5, so the steps are undone in reverse:
      // for "p", A2 becomes 07 and then 70.
      for (auto& b : pw) {
        b ^= 0xA5;
        b = static_cast<std::uint8_t>((b << 4) | (b >> 4));
      }
      const bool version = rd32(p, 4) == 0x74000004;
      const bool match = version && utf8(p.data() + uo, ul) == s.user &&
                         utf8(pw.data(), pw.size()) == s.password &&
                         utf8(p.data() + dbo, dbl) == s.database;
      if (s.login_error || !match) {
        // A scripted error wins even over correct credentials; a mismatch gives 18456, login
        // failed.
        error(out, s.login_error ? s.login_error : 18456);
      } else {
        {
          std::lock_guard lock(mutex);
          ++logins;
        }
        envchange(out, 1, ucs2(s.database), ucs2("master"));
        // The packet size announced here is the one answer() cuts its packets to.
        envchange(out, 4, ucs2("4096"), ucs2("4096"));
        // Interface SQL, then the TDS version as the protocol writes it:
        // most significant byte first (7.4 is 0x74000004).
        Bytes ack{0x01, 0x74, 0x00, 0x00, 0x04};
        const Bytes name = ucs2("scripted");
        ack.push_back(static_cast<std::uint8_t>(name.size() / 2));
        ack.insert(ack.end(), name.begin(), name.end());
        ack.insert(ack.end(), {16, 0, 0, 0});
        out.push_back(0xAD);
        le16(out, static_cast<std::uint32_t>(ack.size()));
        out.insert(out.end(), ack.begin(), ack.end());
        done(out);
      }
      if (!c.answer(out)) break;
      continue;
    }

    std::string sql;
    Call call;
    std::uint64_t descriptor = 0;
    if (type == 0x01 && p.size() >= 22) {
      descriptor = static_cast<std::uint64_t>(rd32(p, 10)) | (std::uint64_t{rd32(p, 14)} << 32);
      sql = utf8(p.data() + 22, p.size() - 22);
    } else if (type == 0x03) {
      call = read_call(p);
      if (!call.ok) break;
      sql = call.sql;
      descriptor = call.transaction;
    } else {
      break;
    }
    bool stall = false;
    bool close = false;
    {
      std::lock_guard lock(mutex);
      statements.push_back(sql);
      // Expects 0 outside a transaction and kDescriptor inside. A mismatch is only recorded for
      // the test; the statement still runs.
      if (descriptor != transaction) bad_transaction_descriptor = true;
      // Counts down in the shared script, so statements of all sessions count together: 3 closes
      // the connection on the third one, which is recorded but neither run nor answered.
      if (script.close_at_statement > 0 && --script.close_at_statement == 0) close = true;
      if (script.stall_at_statement > 0 && --script.stall_at_statement == 0) stall = true;
      s.table_missing = script.table_missing;
      s.null_value_of = script.null_value_of;
    }
    if (close) break;
    // Sleeps without the lock, so other sessions carry on meanwhile.
    if (stall) std::this_thread::sleep_for(std::chrono::seconds(2));

    const std::string& t = s.table;
    // text(0) is @P1; a missing parameter reads as empty.
    const auto text = [&](std::size_t i) {
      return i < call.values.size() ? std::string(call.values[i].begin(), call.values[i].end())
                                    : std::string();
    };
    bool failed = false;
    // Statements are matched by their exact text, so a change in the client's SQL has to be made
    // here too. Transaction control and session options come before the table_missing test and
    // succeed even then.
    if (sql == "SET XACT_ABORT ON; BEGIN TRANSACTION") {
      std::lock_guard lock(mutex);
      before = table;
      transaction = kDescriptor;
      Bytes d;
      // Beginning reports the descriptor as the new value, committing reports it as the old one.
      le64(d, kDescriptor);
      envchange(out, 8, d, {});
      done(out);
    } else if (sql == "COMMIT TRANSACTION") {
      Bytes d;
      le64(d, transaction);
      envchange(out, 9, {}, d);
      done(out);
      std::lock_guard lock(mutex);
      before.reset();
      transaction = 0;
    } else if (type == 0x01 && only_session_options(sql)) {
      done(out);
    } else if (s.table_missing) {
      error(out, 208);
      failed = true;
    } else if (sql ==
               "SELECT k,v FROM " + t + " WITH (HOLDLOCK) WHERE k=@P1 OR k LIKE @P2 ESCAPE '\\'") {
      out.push_back(0x81);
      le16(out, 2);
      column(out, 0xE7, 510, "k");
      column(out, 0xA5, 0xFFFF, "v");
      std::uint64_t n = 0;
      std::lock_guard lock(mutex);
      for (const auto& [k, v] : table) {
        if (k != text(0) && !like(k, text(1))) continue;
        if (s.null_value_of == k) {
          out.push_back(0xD2);
          // A bitmap of null columns, lowest bit first: 0x02 is the second, whose value is then
          // left out of the row.
          out.push_back(0x02);  // v is NULL
          text_value(out, k);
        } else {
          out.push_back(0xD1);
          text_value(out, k);
          plp_value(out, v);
        }
        ++n;
      }
      done(out, 0, n);
    } else if (sql == "DELETE FROM " + t + " WHERE k=@P1 OR k LIKE @P2 ESCAPE '\\'") {
      std::uint64_t n = 0;
      std::lock_guard lock(mutex);
      for (auto it = table.begin(); it != table.end();) {
        if (it->first == text(0) || like(it->first, text(1))) {
          it = table.erase(it);
          ++n;
        } else {
          ++it;
        }
      }
      done(out, 0, n);
    } else if (sql == "INSERT INTO " + t + " (k,v,created) VALUES (@P1,@P2,SYSUTCDATETIME())") {
      std::lock_guard lock(mutex);
      // The countdown stands first, so every INSERT uses it up, a duplicate key included. A
      // scripted failure, a duplicate and a wrong number of values all give 2627.
      if ((script.fail_insert > 0 && --script.fail_insert == 0) || table.contains(text(0)) ||
          call.values.size() != 2) {
        error(out, 2627);
        failed = true;
      } else if (utf16_units(text(0)) > 255) {
        // A name longer than the NVARCHAR(255) column: the server refuses
        // it ("would be truncated").
        error(out, 2628);
        failed = true;
      } else {
        table[text(0)] = call.values[1];
        done(out, 0, 1);
      }
    } else if (sql == "SELECT k FROM " + t +
                          " WHERE k LIKE @P1 ESCAPE '\\' AND CHARINDEX('#',k)=0 ORDER BY k") {
      out.push_back(0x81);
      le16(out, 1);
      column(out, 0xE7, 510, "k");
      std::uint64_t n = 0;
      std::lock_guard lock(mutex);
      // The map walks its keys in byte order, which provides the ORDER BY.
      for (const auto& [k, v] : table) {
        if (!like(k, text(0)) || k.find('#') != std::string::npos) continue;
        out.push_back(0xD1);
        text_value(out, k);
        ++n;
      }
      done(out, 0, n);
    } else {
      error(out, 102);  // syntax
      failed = true;
    }
    // XACT_ABORT: an error ends the transaction without effect.
    if (failed && transaction != 0) {
      // The transaction is 0 again after this, so a later request that still sends the old
      // descriptor is recorded as bad.
      rollback();
    }
    if (!c.answer(out)) break;
  }
  // A connection that ends inside a transaction commits nothing.
  rollback();
}

}  // namespace kestrin_remote::mssql::testing
