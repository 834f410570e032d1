#pragma once
// The connection of an MS SQL Server target: TCP, the PRELOGIN exchange in
// clear, the TLS handshake carried inside PRELOGIN packets with a verifier
// that accepts only the pinned certificate, then the program's own TDS
// client over the TLS stream (or over TCP when the profile's "tls" is
// "off"), signed in with LOGIN7.
//
// Everything here blocks; the store runs it on a lane of its own, and every
// socket has the target's time-out as its send and receive limit.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "remote/store/error.h"
#include "remote/store/profile.h"
#include "remote/store/secrets.h"
#include "remote/targets/mssql/tds.h"

namespace kestrin_remote::mssql {

using store::StoreError;

// A failure of the TDS client: of the connection, an error the server
// reported (by its number), or an answer the client cannot read.
struct ClientError {
  enum class Kind { io, server, protocol };
  Kind kind = Kind::protocol;
  std::uint32_t number = 0;
};
template <class T>
using ClientResult = std::expected<T, ClientError>;

// A byte stream both ways: plain TCP or TLS.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool read_exact(std::uint8_t* out, std::size_t n) = 0;
  virtual bool write_all(const std::uint8_t* in, std::size_t n) = 0;
};

// A signed-in TDS client; one request at a time.
class Client {
 public:
  explicit Client(std::unique_ptr<Transport> transport) : t_(std::move(transport)) {}

  // Sends LOGIN7 and reads the answer; a LOGINACK is required.
  ClientResult<void> login(const Login& login);
  // A batch without parameters, its answer read to the end.
  ClientResult<Response> batch(std::string_view sql);
  // sp_executesql with the parameters bound as @P1, @P2, ...
  ClientResult<Response> execute(std::string_view sql, const std::vector<Param>& params);

 private:
  ClientResult<Response> exchange(std::uint8_t type, Bytes& payload, bool secret);

  std::unique_ptr<Transport> t_;
  std::uint32_t packet_size_ = 4096;
  std::uint64_t transaction_ = 0;
};

// The largest answer message the client reads.
inline constexpr std::size_t kMaxResponse = 256u << 20;

// The certificate a refused handshake presented, as upper-case colon hex;
// written by the verifier, read by `connect`.
struct Seen {
  std::mutex mutex;
  std::optional<std::string> text;
};

using Pin = std::array<std::uint8_t, 32>;

// "tls_pin": none when blank, else 64 hex digits or 32 pairs joined by ":";
// other "config_invalid" otherwise.
std::expected<std::optional<Pin>, StoreError> parse_pin(std::string_view text);

// Database, schema and table of the profile.
struct Names {
  std::string database;
  std::string schema;
  std::string table;
};

// Connects and signs in; the failures are the words of the connection
// (bad_choice, config_invalid, out_of_range, connect, tls_required,
// tls_failed, host_key_changed, no_pin, tls_* of the handshake,
// secret_store) and the server's answer to the login.
std::expected<std::unique_ptr<Client>, StoreError> connect(
    const profile::Profile& profile, const secrets::JobSecrets& secrets, const Names& names,
    const std::shared_ptr<Seen>& seen, std::chrono::seconds timeout,
    const secrets::Source& source = secrets::system_source());

// Reads one whole message (packets up to the end-of-message bit) from a
// transport: none on an input failure, a header length below 8, or more than
// `limit` bytes in all.
std::optional<Bytes> read_message(Transport& t, std::size_t limit, std::uint8_t* type = nullptr);

// The failure of a client error, as the store reports it.
StoreError sql_error(const ClientError& e);

}  // namespace kestrin_remote::mssql
