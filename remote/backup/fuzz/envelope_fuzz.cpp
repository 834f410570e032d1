// Opens fuzzed envelopes under fixed keys, as plain and as sealed targets.

#include <cstddef>
#include <cstdint>

#include "remote/backup/envelope.h"
#include "remote/backup/tests/support.h"

using namespace kestrin_remote::backup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const BackupOptions plain = testing::options(false);
  static const BackupOptions sealed = testing::options(true);
  const kestrin::base::ByteView bytes(data, size);
  const auto name = kestrin::base::as_bytes("vault/objects/ab/cd");
  for (const BackupOptions* o : {&plain, &sealed}) {
    auto d = decode(bytes, name, *o);
    // A refused input is an ordinary outcome; the trap fires only when decode accepts an envelope
    // yet returns more than kMaxPlain bytes, whether they were stored directly or unpacked from a
    // zstd frame.
    if (d && d->plain.size() > kMaxPlain) __builtin_trap();
  }
  return 0;
}
