#pragma once
// The reason word of an object-storage client failure, which store::reason
// then turns into a StoreError. It reads only the failure's marks (status,
// service code, TLS and connection marks, errno), never a message text.

#include <string_view>

#include "remote/targets/object/client.h"

namespace kestrin_remote::errors {

// "sign_in_failed", "tls_untrusted", "tls_failed", "target_full" (HTTP 507,
// or no room on a share's disk), "connect_failed", "not_found", "denied",
// "unsupported", "config_invalid", "rate_limited" or "failed".
std::string_view storage_code(const object::ClientError& error);

}  // namespace kestrin_remote::errors
