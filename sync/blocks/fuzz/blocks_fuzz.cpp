// The readers of what another device sends about a file's blocks: the
// manifest's JSON form, the group table and a group entry list. None may
// crash, and what they accept must pass the checks the receiver relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/blocks/manifest.h"

using namespace kestrin_sync::blocks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const ByteView rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto m = manifest_from_json(
          std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
      if (m && check(*m, m->h, m->s)) {
        auto g = groups(*m);
        if (!g) std::abort();
        auto back = decode_groups(encode_groups(*g), m->s);
        if (!back || back->size() != g->size()) std::abort();
      }
      break;
    }
    case 1: {
      // The first 8 bytes name the file's size.
      if (rest.size() < 8) return 0;
      const std::uint64_t s = kestrin::base::load_le64(rest.data());
      auto g = decode_groups(rest.subspan(8), s);
      if (g) {
        if (g->size() > max_blocks(s)) std::abort();
        std::uint64_t total = 0;
        for (const auto& x : *g) total += x.bytes;
        if (total != s) std::abort();
      }
      break;
    }
    default: {
      if (rest.size() < 44) return 0;
      auto table = decode_groups(rest.first(44), kestrin::base::load_le64(rest.data() + 36));
      if (!table || table->empty()) return 0;
      auto entries = decode_group_entries(rest.subspan(44), (*table)[0]);
      if (entries && entries->size() != (*table)[0].count) std::abort();
      break;
    }
  }
  return 0;
}
