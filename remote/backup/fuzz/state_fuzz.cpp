// Reads fuzzed target state files, resume files, damage files and keep
// lists; what reads back must write out and read back the same.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "remote/backup/keep_list.h"
#include "remote/backup/state.h"

using namespace kestrin_remote::backup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = State::parse(text)) {
    auto out = serialize(*s);
    if (!out) __builtin_trap();
    auto again = State::parse(*out);
    if (!again || !(*again == *s)) __builtin_trap();
  }
  if (auto p = Partial::parse(text)) {
    auto out = serialize(*p);
    if (!out) __builtin_trap();
    auto again = Partial::parse(*out);
    if (!again || !(*again == *p)) __builtin_trap();
  }
  if (auto d = Damaged::parse(text)) {
    auto out = serialize(*d);
    if (!out) __builtin_trap();
    auto again = Damaged::parse(*out);
    if (!again || !(*again == *d)) __builtin_trap();
  }
  (void)KeepList::parse(text);
  return 0;
}
