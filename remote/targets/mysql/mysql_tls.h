#pragma once
// The certificate a MySQL server presents, fetched before the client library
// connects: the library can pin a certificate only by its SHA-1 fingerprint,
// so the store checks the SHA-256 pin (or the trusted roots) on this first
// handshake and then hands the library the SHA-1 fingerprint of the very
// certificate it accepted. No credentials travel on this connection.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrin_remote::db {

struct ServerCertificate {
  std::array<std::uint8_t, 32> sha256{};
  std::array<std::uint8_t, 20> sha1{};
  // Whether the chain leads to a trusted root of the system and names the host.
  bool trusted = false;
};

// Connects, reads the server's greeting, asks for TLS and runs the handshake.
// Fails with a reason word: "network" (no connection, or it broke),
// "tls_required" (the server offers no TLS), "tls_failed" (the handshake
// failed), or the word of a server error sent instead of the greeting.
// `connected`, when given, is called with the socket as soon as it is
// connected, so that another thread can end the connection under a wait on
// a server that stopped answering; the socket is closed on return.
std::expected<ServerCertificate, std::string_view> server_certificate(
    const std::string& host, std::uint16_t port, std::chrono::seconds timeout,
    const std::function<void(int)>& connected = {});

// Whether the greeting payload offers TLS; none when it is malformed.
std::optional<bool> greeting_offers_tls(std::span<const std::uint8_t> payload);

}  // namespace kestrin_remote::db
