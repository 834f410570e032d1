#pragma once
// The link to the protected-store service. This build has no such service:
// the connection is a stand-by whose every attempt reports the service
// unavailable, and the two operations that would change files on the
// service's side refuse after their own checks. Callers treat these as
// ordinary errors.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>

#include "base/bytes.h"
#include "base/io_error.h"

namespace kestrin_ipc::service_client {

using kestrin::base::Bytes;
using kestrin::base::ByteView;
using kestrin::base::IoError;

// The largest store listing handed to the service for writing.
inline constexpr std::size_t kMaxStoreOutput = 1'048'576;

class ServiceConnection {
 public:
  // Fails with Unsupported ("service unavailable") on this build.
  static std::expected<ServiceConnection, IoError> connect(std::chrono::milliseconds timeout);
  // One request's bytes in, the answer's bytes out. Fails with Unsupported
  // ("service unavailable") on this build.
  std::expected<Bytes, IoError> exchange_timeout(ByteView request,
                                                 std::chrono::milliseconds timeout);

 private:
  ServiceConnection() = default;
};

// Checks a folder of the store as given to store-list: at most 4096 bytes; no
// NUL, backslash or colon; the empty text, or "/"-separated names that are
// not empty, not "." or "..", and do not end in a blank or a dot (so nothing
// absolute). Fails with InvalidInput ("invalid store folder").
std::expected<void, IoError> validate_under(std::string_view folder);

// Asks the service to recycle the folder a vault was moved out of. The folder
// must be absolute, below a parent, free of NUL, "*" and "?", not a symbolic
// link, and still hold a vault manifest ("old vault folder refused"
// otherwise). On this build it then fails with Unsupported ("recycle
// unavailable").
std::expected<void, IoError> recycle_old_vault(const std::filesystem::path& folder);

// Asks the service to write a store listing to `out`. On this build: Unsupported
// ("store view unavailable") for an absolute path and a listing of at most
// 1 MiB, else InvalidInput ("store output refused").
std::expected<void, IoError> write_store_output(const std::filesystem::path& out, ByteView listing);

}  // namespace kestrin_ipc::service_client
