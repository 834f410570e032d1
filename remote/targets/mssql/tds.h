#pragma once
// The parts of TDS 7.4 the MS SQL Server store speaks: packet headers, the
// PRELOGIN payload, LOGIN7, SQL batches, RPC calls of sp_executesql with
// Unicode text and VARBINARY(MAX) parameters, and the reader of the token
// stream a server answers with (LOGINACK, ENVCHANGE, COLMETADATA, ROW,
// NBCROW, DONE, ERROR and the tokens that travel beside them).
//
// Everything here works on bytes; moving them is the client's (client.h).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrin_remote::mssql {

using Bytes = std::vector<std::uint8_t>;

namespace packet_type {
inline constexpr std::uint8_t kSqlBatch = 0x01;
inline constexpr std::uint8_t kRpc = 0x03;
inline constexpr std::uint8_t kTabular = 0x04;
inline constexpr std::uint8_t kLogin7 = 0x10;
inline constexpr std::uint8_t kPrelogin = 0x12;
}  // namespace packet_type

inline constexpr std::size_t kHeader = 8;
inline constexpr std::size_t kMaxPreloginMessage = 65'535;
inline constexpr std::uint8_t kEndOfMessage = 0x01;

// The 8-byte header: type, status, length (big-endian, header included),
// SPID 0, packet id, window 0.
std::array<std::uint8_t, kHeader> header(std::uint8_t type, std::uint8_t status, std::size_t length,
                                         std::uint8_t packet_id = 1);

// The 18-byte PRELOGIN payload: VERSION 0.0.0 and ENCRYPTION `encryption`.
Bytes prelogin(std::uint8_t encryption);

// The ENCRYPTION byte of a PRELOGIN answer payload, or none (algorithm of
// the option list: 5-byte entries up to the terminator 0xFF).
std::optional<std::uint8_t> encryption(std::span<const std::uint8_t> payload);

// UTF-8 to UTF-16LE and back; none for text that is not valid.
std::optional<Bytes> utf16le(std::string_view utf8);
std::optional<std::string> utf8_of_utf16le(std::span<const std::uint8_t> bytes);

struct Login {
  std::string user;
  std::string_view password;  // encoded into the message only
  std::string database;
  std::string app = "kestrin";
  std::uint32_t packet_size = 4096;
};
// The LOGIN7 payload; the password obfuscated as the protocol says (nibbles
// swapped, then XOR 0xA5).
std::optional<Bytes> login7(const Login& login);

// The ALL_HEADERS block with the transaction descriptor.
void all_headers(Bytes& out, std::uint64_t transaction);

// An SQL batch payload.
std::optional<Bytes> sql_batch(std::string_view sql, std::uint64_t transaction);

// A parameter of sp_executesql: text (NVARCHAR) or bytes (VARBINARY(MAX)).
using Param = std::variant<std::string, Bytes>;

// An RPC payload calling sp_executesql with the statement, the declaration
// of @P1, @P2, ... and their values.
std::optional<Bytes> execute_sql(std::string_view sql, const std::vector<Param>& params,
                                 std::uint64_t transaction);

// A column value: none for NULL, text for character types (UTF-8), bytes
// for binary types, an integer for integer types.
using Value = std::variant<std::monostate, std::string, Bytes, std::int64_t>;
using Row = std::vector<Value>;

struct ResultSet {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

struct ServerError {
  std::uint32_t number = 0;
  std::uint8_t severity = 0;
};

// What one answer message said.
struct Response {
  std::vector<ResultSet> sets;
  std::optional<ServerError> error;  // the first ERROR token
  bool login_ack = false;
  bool done_error = false;                   // a DONE token with its error bit
  std::optional<std::uint32_t> packet_size;  // ENVCHANGE 4
  std::optional<std::uint64_t> transaction;  // ENVCHANGE 8 (begin); 0 after 9 or 10
};

// Reads the token stream of one answer message; none when it breaks the
// format (a truncated token, an unknown token or type, a bad length).
std::optional<Response> read_tokens(std::span<const std::uint8_t> message);

}  // namespace kestrin_remote::mssql
