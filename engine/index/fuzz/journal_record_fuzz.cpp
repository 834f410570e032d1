// Journal records from the index: any text either decodes or is refused, and
// a record that decodes encodes to a text that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/bytes.h"
#include "engine/index/journal.h"

using namespace kestrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = journal::hex_decode(text); bytes) {
    if (kestrin::base::to_hex(*bytes).size() != text.size()) std::abort();
  }
  auto record = journal::decode_record(text);
  if (!record) return 0;
  const std::string again = journal::encode_record(record->revision, record->generation);
  auto back = journal::decode_record(again);
  if (!back || !(back->revision == record->revision) || back->generation != record->generation) {
    std::abort();
  }
  return 0;
}
