// Reads arbitrary bytes as a groups.json file. Whatever reads must validate
// without crashing, and write out to a text that reads back to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/groups/groups.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrin_sync::groups;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = groups_from_file_text(text);
  if (!list) return 0;
  for (const auto& g : *list) {
    (void)g.validate();
    (void)valid_group_id(g.id);
  }
  auto written = groups_to_file_text(*list);
  if (!written) return 0;
  auto again = groups_from_file_text(*written);
  if (!again) std::abort();
  auto rewritten = groups_to_file_text(*again);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
