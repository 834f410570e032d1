#pragma once
// The vault host's export of a vault's keys, for the export_key host request.

#include <filesystem>
#include <string_view>

#include "worker/protocol/request.h"
#include "worker/protocol/response.h"

namespace kestrin_host {

namespace fs = std::filesystem;
namespace protocol = kestrin_worker::protocol;

// Exports the vault's keys sealed under `password`: `key_file` with the
// file's bytes in lower-case hexadecimal, or "weak_password", "wrong_key",
// "key_missing" or "io" with "the vault key could not be exported".
protocol::Response export_key(const fs::path& vault, const protocol::Keys& keys,
                              std::string_view password);

}  // namespace kestrin_host
