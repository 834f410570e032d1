// Reads arbitrary bytes as a list of backup target profiles and as a backup
// history. A list that reads must write profiles that read back the same;
// every schedule read must be judged without a fault, whatever the clock.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "worker/backup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace backup = kestrin_worker::backup;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::int64_t now = 0;
  std::memcpy(&now, data, size < sizeof now ? size : sizeof now);

  for (const backup::Profile& p : backup::read_profiles(text)) {
    const auto back = backup::read_profiles("[" + p.to_json() + "]");
    if (back.size() != 1 || !(back[0] == p)) std::abort();
    (void)backup::due_now(p.schedule, std::nullopt, now);
  }
  for (const backup::Record& r : backup::parse_history(text)) {
    kestrin_worker::protocol::BackupSummary s;
    s.last_started = r.started;
    s.last_ended = r.ended;
    s.last_success = r.ended;
    (void)backup::due_now(backup::Schedule{"weekly", 1439, 6, "full", false}, s, now);
  }
  return 0;
}
