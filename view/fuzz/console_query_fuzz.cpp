// Query strings and paths of the console's read routes: any bytes are
// decoded into valid UTF-8, offsets read as numbers or 0, and a path that
// is accepted as inside a folder never climbs out of it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "view/console.h"
#include "view/console_parts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace console = kestrin_view::console;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const std::string_view name : {"share", "filter", "offset", "path"}) {
    const std::string value = console::param(input, name);
    if (!kestrin::base::is_valid_utf8(value)) std::abort();
    const std::string trimmed = console::trim_unicode(value);
    if (trimmed.size() > value.size() || value.find(trimmed) == std::string::npos) std::abort();
    (void)console::read_offset(value);
    if (const auto plain = console::plain_relative(value)) {
      if (value.empty() || value.front() == '/') std::abort();
      // Only plain names are left, one "/" between each two.
      std::string_view rest = *plain;
      if (rest.empty()) std::abort();
      while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..") std::abort();
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (slash != std::string_view::npos && rest.empty()) std::abort();
      }
    }
  }
  const std::string n = console::norm(input);
  if (n.find('\\') != std::string::npos || (!n.empty() && n.back() == '/')) std::abort();
  return 0;
}
