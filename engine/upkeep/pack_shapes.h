#pragma once
// What compaction learns of the small-object packs it reads, kept by the
// vault between passes.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrin::compact {

// What compaction learnt of a pack it read and verified: its length and the
// offset and length of each entry. A pack never changes under its key, so a
// vault keeps these from one pass to the next instead of reading every live
// pack again; a pack chosen for rewriting is still read and verified whole.
struct PackShape {
  std::uint64_t length = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;  // offset, length
};
using PackShapes = std::unordered_map<std::string, PackShape>;

}  // namespace kestrin::compact
