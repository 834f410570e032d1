/*
 * Walks a MySQL connection by hand up to the TLS handshake and brings back the certificate's two
 * digests and the outcome of the chain check. The order is fixed by the protocol: the server
 * speaks first, its greeting is parsed for the TLS flag, a short plaintext request follows, and
 * only then does OpenSSL take over the same socket. Success means that a certificate was obtained,
 * not that it is acceptable, so a caller must still look at `trusted` or compare the pin.
 */
#include "remote/targets/mysql/mysql_tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "remote/targets/tcp.h"

namespace kestrin_remote::db {

std::string_view mysql_error_word(unsigned code);  // mysql_store.cpp

namespace {

constexpr std::uint32_t kClientLongPassword = 0x1;
constexpr std::uint32_t kClientProtocol41 = 0x200;
constexpr std::uint32_t kClientSsl = 0x800;
constexpr std::uint32_t kClientSecureConnection = 0x8000;
constexpr std::size_t kMaxGreeting = 65'536;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

std::optional<bool> greeting_offers_tls(std::span<const std::uint8_t> p) {
  // protocol version 10, server version NUL-terminated, connection id (4),
  // scramble part 1 (8), filler (1), lower capability flags (2).
  if (p.empty() || p[0] != 10) return std::nullopt;
  const auto nul = std::find(p.begin() + 1, p.end(), std::uint8_t{0});
  if (nul == p.end()) return std::nullopt;
  // With the version "8.0" the NUL is at index 4, so the flags start at 4 + 1 + 4 + 8 + 1 = 18 and
  // the payload needs at least 20 bytes.
  const std::size_t at = static_cast<std::size_t>(nul - p.begin()) + 1 + 4 + 8 + 1;
  if (at + 2 > p.size()) return std::nullopt;
  const std::uint32_t caps = p[at] | (std::uint32_t{p[at + 1]} << 8);
  return (caps & kClientSsl) != 0;
}

std::expected<ServerCertificate, std::string_view> server_certificate(
    const std::string& host, std::uint16_t port, std::chrono::seconds timeout,
    const std::function<void(int)>& connected) {
  Fd sock{targets::tcp_connect(host, port, timeout)};
  if (sock.fd < 0) return std::unexpected("network");
  // The callback only borrows the descriptor: `sock` closes it on each return path, after which
  // the number may belong to another socket.
  if (connected) connected(sock.fd);

  std::array<std::uint8_t, 4> header{};
  if (!targets::read_exact(sock.fd, header.data(), header.size()))
    return std::unexpected("network");
  const std::size_t length =
      header[0] | (std::size_t{header[1]} << 8) | (std::size_t{header[2]} << 16);
  // Refusing zero keeps the read of `greeting[0]` in bounds, and the upper limit keeps a peer's
  // 24-bit length from forcing a 16 MiB allocation.
  if (length == 0 || length > kMaxGreeting) return std::unexpected("failed");
  std::vector<std::uint8_t> greeting(length);
  if (!targets::read_exact(sock.fd, greeting.data(), length)) return std::unexpected("network");
  // Bytes 1 and 2 hold the code, low byte first: 0x10 0x04 gives 1040. A packet too short to hold
  // them counts as code 0.
  if (greeting[0] == 0xFF) {
    // An error packet instead of the greeting (too many connections, a host
    // that is not allowed): its code decides the word.
    const unsigned code = length >= 3 ? greeting[1] | (unsigned{greeting[2]} << 8) : 0;
    return std::unexpected(mysql_error_word(code));
  }
  const auto offers = greeting_offers_tls(greeting);
  if (!offers) return std::unexpected("failed");
  if (!*offers) return std::unexpected("tls_required");

  // The SSL request: the header with sequence 1, then capability flags,
  // maximum packet size, character set and 23 bytes of filler.
  std::array<std::uint8_t, 4 + 32> request{};
  request[0] = 32;
  request[3] = 1;
  // The flags add up to 0x8A01, sent low byte first as 01 8A 00 00.
  const std::uint32_t caps =
      kClientLongPassword | kClientProtocol41 | kClientSsl | kClientSecureConnection;
  for (int i = 0; i < 4; ++i) request[4 + i] = static_cast<std::uint8_t>(caps >> (8 * i));
  request[8 + 3] = 0x01;  // 16 MiB, little-endian
  request[12] = 45;       // utf8mb4_general_ci
  if (!targets::write_all(sock.fd, request.data(), request.size()))
    return std::unexpected("network");

  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected("tls_failed");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx.get());
  // The handshake goes on whatever the chain check says; the caller decides
  // by the pin or by the outcome of the check.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), sock.fd) != 1) return std::unexpected("tls_failed");
  // The expected name or address becomes part of the chain check, so a mismatch shows up in the
  // verify result below. Server name indication carries only DNS names, hence none for an IP
  // literal.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  if (targets::is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    SSL_set1_host(ssl.get(), host.c_str());
  }
  if (SSL_connect(ssl.get()) != 1) {
    // OpenSSL's error queue belongs to the thread, and leftovers could be mistaken for the failure
    // of a later TLS call on it.
    ERR_clear_error();
    return std::unexpected("tls_failed");
  }
  std::unique_ptr<X509, X509Free> cert(SSL_get1_peer_certificate(ssl.get()));
  if (!cert) return std::unexpected("tls_failed");
  ServerCertificate out;
  unsigned int n = 0;
  if (X509_digest(cert.get(), EVP_sha256(), out.sha256.data(), &n) != 1 || n != 32 ||
      X509_digest(cert.get(), EVP_sha1(), out.sha1.data(), &n) != 1 || n != 20) {
    return std::unexpected("tls_failed");
  }
  // The verify result also reads X509_V_OK when the peer sent no certificate, so it means
  // something only after the null check on `cert`.
  out.trusted = SSL_get_verify_result(ssl.get()) == X509_V_OK;
  ERR_clear_error();
  return out;
}

}  // namespace kestrin_remote::db
