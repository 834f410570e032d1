// Runs the JSON reader, the tag scan and the record codec on arbitrary bytes.
// Whatever reads must write out again and read back to the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/json_record.h"

namespace {

using namespace kestrin::json;

// The fields cover the three ways a field can be declared here: `name` and `size` must be present,
// `at` is optional and the rest are defaulted. `any` takes a whole tree, so arbitrary JSON can sit
// inside a typed record.
struct Item {
  std::string name;
  std::uint32_t size = 0;
  std::optional<std::int64_t> at;
  std::vector<std::pair<std::string, std::uint64_t>> pairs;
  std::map<std::string, std::uint8_t> levels;
  Value any;
  static constexpr std::string_view json_name = "struct Item";
  static constexpr auto json_fields() {
    return std::tuple{field("name", &Item::name),
                      field("size", &Item::size),
                      field("at", &Item::at).optional(),
                      field("pairs", &Item::pairs).defaulted(),
                      field("levels", &Item::levels).defaulted(),
                      field("any", &Item::any).defaulted()};
  }
};
struct Empty {
  static constexpr std::string_view json_name = "unit variant Msg::Empty";
  static constexpr auto json_fields() { return std::tuple{}; }
};
// The names stand in the order of the variant's alternatives, "item" for Item and "empty" for
// Empty. A tag is read as a position in the name list, so both lists must change together.
struct Msg {
  std::variant<Item, Empty> value;
  static constexpr std::array<std::string_view, 2> json_tag_names{"item", "empty"};
  static constexpr TagSpec json_tags{"t", json_tag_names, "internally tagged enum Msg", true};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = parse(text, 128)) {
    const std::string once = to_string(*v);
    auto back = parse(once, 128);
    // The reparse has to match twice: as a tree, and as text once it is written again.
    if (!back || !(*back == *v) || to_string(*back) != once) std::abort();
    std::string pretty;
    write_pretty(pretty, *v);
    auto from_pretty = parse(pretty, 128);
    if (!from_pretty || !(*from_pretty == *v)) std::abort();
  }
  if (auto m = read_tagged<Msg>(text, 128)) {
    const std::string once = to_json(*m);
    auto back = read_tagged<Msg>(once, 128);
    // Only the text is compared, since Item, Empty and Msg declare no equality of their own.
    if (!back || to_json(*back) != once) std::abort();
  }
  (void)read<Item>(text, 127);
  return 0;
}
