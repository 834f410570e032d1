#pragma once
// The one answer type between processes: `ok` with a `Reply`, or `error`
// with a snake_case kind that programs test and a message for people.
// Written {"status":"ok","result":{...}} or
// {"status":"error","kind":...,"message":...}, compact, "status" first.
//
// The records' field tables (key order, presence, defaults) are in
// response_fields.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "base/json.h"
#include "base/json_record.h"
#include "worker/protocol/reply.h"

namespace kestrin_worker::protocol {

// The kinds of error answer the host and the worker give of their own. An
// answer that passes on a vault's error carries the engine's word for it
// instead (worker/serve.h).
enum class ErrorKind : std::uint8_t {
  BadRequest,   // the request could not be read, or asks for what cannot be
  Busy,         // a job that excludes this one runs
  Io,           // an operation of the system failed
  NoService,    // the protected-store service is not installed
  NoVault,      // the worker holds no vault of that name
  ServiceDown,  // the protected-store service does not answer, or holds the vault closed
  Unsupported,  // the request is not served here
  VaultBusy,    // another process holds the vault
  Worker,       // the vault worker failed or answered out of turn
};

// The word of each kind, as it is written in an answer.
inline constexpr std::array<std::string_view, 9> kErrorKindWords{
    "bad_request",  "busy",        "io",         "no_service", "no_vault",
    "service_down", "unsupported", "vault_busy", "worker"};

constexpr std::string_view word(ErrorKind kind) {
  return kErrorKindWords[static_cast<std::size_t>(kind)];
}

struct Response {
  struct Ok {
    Reply result;
    static constexpr std::string_view json_name = "struct variant Response::Ok";
    static constexpr auto json_fields();
    bool operator==(const Ok&) const = default;
  };

  struct Error {
    std::string kind;     // "bad_request", "busy", "worker", "vault_busy", ...
    std::string message;  // for people
    static constexpr std::string_view json_name = "struct variant Response::Error";
    static constexpr auto json_fields();
    bool operator==(const Error&) const = default;
  };

  std::variant<Ok, Error> value;

  static constexpr std::array<std::string_view, 2> json_tag_names{"ok", "error"};
  static constexpr json::TagSpec json_tags{"status", json_tag_names,
                                           "internally tagged enum Response", false};
  // Deepest nesting of arrays and objects an answer may hold, its own object
  // or array counting as the first level.
  static constexpr std::size_t kMaxDepth = 127;

  static Response ok(Reply reply) { return Response{Ok{std::move(reply)}}; }
  static Response error(ErrorKind kind, std::string message) {
    return Response{Error{std::string(word(kind)), std::move(message)}};
  }
  // An error answer that passes on another's word, such as a vault's.
  static Response error(std::string kind, std::string message) {
    return Response{Error{std::move(kind), std::move(message)}};
  }

  // The reply of an `ok` answer, or null for an `error`.
  const Reply* reply() const {
    const auto* o = std::get_if<Ok>(&value);
    return o != nullptr ? &o->result : nullptr;
  }

  // Appends the compact JSON text. `Buf` is std::string, or a wiped buffer
  // (base::SecretString) for answers that carry a seed or a key file.
  void to_json(std::string& out) const;
  void to_json(kestrin::base::SecretString& out) const;

  // Reads one answer from one whole buffer. Faults found while the text is
  // scanned (its syntax, the nesting limit, the value's shape, "status",
  // anything after the value) end with " at line {} column {}"; faults in
  // the members of the answer and in its reply carry no position.
  static ReadResult<Response> from_json(std::string_view bytes);

  bool operator==(const Response&) const = default;
};

}  // namespace kestrin_worker::protocol
