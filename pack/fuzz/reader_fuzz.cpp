// Runs the export file reader on arbitrary input. The first byte chooses how
// the rest is used: as a whole file, or as an index text and one data group
// framed with valid tags, so that the index and entry rules are reached past
// the record checks. Every entry that opens is then produced and extracted.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "pack/pack.h"
#include "pack/tests/craft.h"

namespace {

using namespace kestrin_pack;

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    auto p = std::filesystem::temp_directory_path() /
             ("kestrin-pack-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const kestrin::base::ByteView rest(data + 1, size - 1);
  Bytes file;
  if ((mode & 1) == 0) {
    file.assign(rest.begin(), rest.end());
  } else {
    // A group of up to 255 bytes (its length in the second byte), then the
    // index text.
    const std::size_t group = rest.empty() ? 0 : std::min<std::size_t>(rest[0], rest.size() - 1);
    testing::Crafter c;
    if (group > 0) c.group(rest.subspan(1, group), (mode & 2) != 0);
    const auto text = rest.subspan(rest.empty() ? 0 : 1 + group);
    file = c.finish(kestrin::base::as_text(text));
  }
  // A sealed header fails at once without a password: key derivation costs
  // are never run on fuzzed settings.
  auto reader = Reader::open(std::make_unique<MemoryInput>(std::move(file)), std::nullopt);
  if (!reader) return 0;
  const std::uint64_t count = reader->index().entries.size();
  for (std::uint64_t i = 0; i < count && i < 64; ++i) {
    DiscardSink sink;
    (void)reader->read_to(i, sink);
    (void)reader->read_vec(i);
  }
  if (count > 0 && (mode & 4) != 0) {
    std::error_code ec;
    const auto dest = scratch() / "out";
    for (std::uint64_t i = 0; i < count && i < 8; ++i) (void)reader->extract(i, dest, true);
    std::filesystem::remove_all(dest, ec);
  }
  return 0;
}
