#pragma once
// The object-storage client behind the object-storage store: one service
// (S3, WebDAV or a local folder) under a root folder, reached by keys that
// are paths relative to that root.
//
// Client calls block; the store runs them on a thread of their own and
// abandons them at its deadline, setting the cancel flag that the client
// checks while it waits on the network. A client is shared by every
// operation of a store and must be safe to call from several threads.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "remote/store/error.h"

namespace kestrin_remote::object {

using Bytes = std::vector<std::uint8_t>;
using Cancel = std::atomic<bool>;

// The service error codes that mean the request's signature or credentials
// were refused, and any other code the service named.
enum class ServiceCode : std::uint8_t {
  none,
  signature_does_not_match,
  invalid_access_key_id,
  invalid_token,
  expired_token,
  slow_down,
  other,
};

// A client failure, with the marks the error mapping reads instead of text.
struct ClientError {
  enum class Kind : std::uint8_t {
    unexpected,
    not_found,
    denied,
    unsupported,
    config_invalid,
    rate_limited,
  };
  Kind kind = Kind::unexpected;
  // The service may succeed when asked again (a 5xx answer, a cut transfer).
  bool temporary = false;
  // The HTTP status of the answer, 0 when there was none.
  int http_status = 0;
  ServiceCode code = ServiceCode::none;
  // The server's certificate was not trusted; another TLS failure.
  bool tls_untrusted = false;
  bool tls_failed = false;
  // No connection could be made or kept; the transfer ran out of time.
  bool connect = false;
  bool timed_out = false;
  // The errno of a failed local file operation, 0 when none.
  int os_error = 0;
  // A listing that failed after it had started delivering entries.
  bool in_stream = false;

  static ClientError of(Kind kind) {
    ClientError e;
    e.kind = kind;
    return e;
  }
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

// One entry of a recursive listing: its path relative to the root.
struct Entry {
  enum class Type : std::uint8_t { file, folder, unknown };
  std::string path;
  Type type = Type::unknown;
};

// Takes the entries of a listing one by one; an error stops the listing and
// becomes its result.
using EntrySink = std::function<std::expected<void, store::StoreError>(Entry)>;

// A listing's outcome: the client's failure or the sink's.
using ListResult = std::expected<void, std::variant<ClientError, store::StoreError>>;

class ObjectClient {
 public:
  virtual ~ObjectClient() = default;

  // The size of the object under the key; a missing one fails not_found.
  virtual ClientResult<std::uint64_t> stat(const std::string& key, const Cancel& cancel) = 0;
  // At most `length` bytes of the object from its start.
  virtual ClientResult<Bytes> read(const std::string& key, std::uint64_t length,
                                   const Cancel& cancel) = 0;
  // Makes the bytes the whole object under the key.
  virtual ClientResult<void> write(const std::string& key, const Bytes& bytes,
                                   const Cancel& cancel) = 0;
  // Whether the service has folders to create.
  virtual bool can_create_folders() const = 0;
  // Makes the folder (a path ending in "/") and every missing one above it;
  // an existing folder is no error.
  virtual ClientResult<void> create_folder(const std::string& path, const Cancel& cancel) = 0;
  // Every entry below the folder ("" for the root, else a path ending in
  // "/"), at any depth, handed to the sink.
  virtual ListResult list(const std::string& folder, const EntrySink& sink,
                          const Cancel& cancel) = 0;
  // Removes the object under the key; a missing object is no error.
  virtual ClientResult<void> remove(const std::string& key, const Cancel& cancel) = 0;
};

}  // namespace kestrin_remote::object
