#pragma once
// A self-signed P-256 certificate for 127.0.0.1 and "localhost", made by a
// test for the TLS servers it runs.

#include <array>
#include <cstdint>
#include <string>

namespace kestrin_remote::targets::testing {

struct SelfSigned {
  std::string cert_pem;
  std::string key_pem;
  std::array<std::uint8_t, 32> sha256{};  // of the certificate's DER bytes
  std::string pin_hex;                    // the same as 64 lower-case digits
  std::string pin_colon;                  // and as 32 upper-case pairs joined by ":"
};

SelfSigned make_self_signed();

}  // namespace kestrin_remote::targets::testing
