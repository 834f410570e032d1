/*
 * Turns a failure's kind into its word, unless an Other failure carries its own.
 */
#include "remote/backup/error.h"

#include <array>

namespace kestrin_remote::backup {

namespace {
// Indexed by the numeric value of Kind, so the order here must follow that enumeration.
constexpr std::array<std::string_view, 13> kWords{
    "timeout",          "denied", "not_found", "connect",  "unsupported",          "too_large",
    "host_key_changed", "no_pin", "other",     "rollback", "tampered", "unexpected_plaintext",
    "cancelled"};
}  // namespace

std::string_view BackupError::word() const {
  if (kind_ == Kind::Other && word_ != nullptr) return word_;
  return kWords[static_cast<std::size_t>(kind_)];
}

}  // namespace kestrin_remote::backup
