#pragma once
// Small helpers shared by the two halves of protection.

#include <filesystem>
#include <string>

#include "base/utf8.h"
#include "host/protection_link.h"

namespace kestrin_host::protection::steps {

// The greeting that starts every exchange with the service.
inline protocol::Request hello() {
  return protocol::Request{protocol::Request::ServiceHello{std::string(kClientVersion)}};
}

// A path as the text the service is given.
inline std::string lossy(const std::filesystem::path& p) {
  return kestrin::base::lossy_utf8(p.native());
}

}  // namespace kestrin_host::protection::steps
