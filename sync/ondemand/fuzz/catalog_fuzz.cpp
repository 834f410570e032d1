// The reader of "catalog.json". It must not crash; a catalog it accepts
// holds only placeholders under paths a scan could make, each named by its
// key, and reads back the same after it is written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "sync/blocks/paths.h"
#include "sync/ondemand/catalog.h"

using namespace kestrin_sync::ondemand;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto c = catalog_from_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c) return 0;
  for (const auto& [p, e] : c->placeholders) {
    if (e.p != p || !kestrin_sync::folder::safe_rel(p)) std::abort();
  }
  auto back = catalog_from_text(catalog_to_text(*c));
  if (!back || !(*back == *c)) std::abort();
  // The operations never fail, whatever the catalog holds.
  std::map<std::string, Entry> files;
  c->overlay(files);
  for (const auto& [p, t] : c->opened) c->note_open(p, t);
  if (!c->placeholders.empty()) (void)c->is_pinned(c->placeholders.begin()->first);
  return 0;
}
