// The token stream a server answers with, from outside input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "remote/targets/mssql/tds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = kestrin_remote::mssql::read_tokens(std::span<const std::uint8_t>(data, size));
  if (r) {
    for (const auto& set : r->sets) {
      for (const auto& row : set.rows) {
        if (row.size() != set.columns.size()) __builtin_trap();
      }
    }
  }
  return 0;
}
