// Checks fuzzed catalogs: the input is the catalog's JSON, wrapped in a
// plain envelope so that the reader behind the envelope is reached, and also
// the catalog listing built from its lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "remote/backup/catalog.h"
#include "remote/backup/envelope.h"
#include "remote/backup/tests/support.h"

using namespace kestrin_remote::backup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const BackupOptions options = testing::options(false);
  kestrin::base::Bytes envelope{'K', 'S', 'B', '1', 0};
  envelope.insert(envelope.end(), data, data + size);
  const std::string name = catalog_name(testing::kVault, 1);
  (void)check_catalog(envelope, name, 1, options);

  std::vector<std::string> names;
  std::string line;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      names.push_back(std::move(line));
      line.clear();
    } else {
      line.push_back(static_cast<char>(data[i]));
    }
  }
  names.push_back(std::move(line));
  if (auto l = catalog_listing_of(std::move(names), testing::kVault)) {
    for (std::size_t i = 1; i < l->size(); ++i) {
      if ((*l)[i - 1] >= (*l)[i]) __builtin_trap();
    }
  }
  return 0;
}
