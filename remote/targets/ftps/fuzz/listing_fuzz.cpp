// Reads arbitrary bytes as FTP listing lines, as a server may send them: each
// reader either refuses a line or names an entry that is part of the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "remote/targets/ftps/listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ftps = kestrin_remote::ftps;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  for (auto parse : {&ftps::parse_mlsd, &ftps::parse_unix, &ftps::parse_dos}) {
    const auto entry = parse(line);
    if (!entry) continue;
    if (entry->type != ftps::Entry::Type::skip && entry->name.empty()) std::abort();
    if (line.find(entry->name) == std::string_view::npos) std::abort();
  }
  std::optional<ftps::Pin> pin;
  (void)ftps::read_pin(std::string(line), pin);
  return 0;
}
