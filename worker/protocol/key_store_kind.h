#pragma once
// Where the answering side keeps a copy of the vault's keys. Kept apart from
// request.h so that the options that carry it need not read the requests.

#include <cstdint>

namespace kestrin_worker::protocol {

enum class KeyStoreKind : std::uint8_t { Os, None };

}  // namespace kestrin_worker::protocol
