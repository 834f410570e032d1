// Reads arbitrary bytes as one target profile and as a list of them. What
// reads must carry a target id, write text that reads back the same, and give
// its values, time-out and secret fields without a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remote/store/profile.h"

namespace {

void exercise(const kestrin_remote::profile::Profile& p) {
  namespace profile = kestrin_remote::profile;
  if (!profile::valid_id(p.id)) std::abort();
  const auto back = profile::read_profile(p.to_json());
  if (!back || !(*back == p)) std::abort();
  for (const auto& [name, value] : p.fields) (void)p.value(name);
  (void)p.value("port");
  const auto t = p.timeout().count();
  if (t < 1 || t > 300) std::abort();
  (void)p.secret_keys();
  (void)p.schedule.valid();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace profile = kestrin_remote::profile;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto p = profile::read_profile(text)) exercise(*p);
  if (auto list = profile::read_profiles(text)) {
    for (const auto& p : *list) exercise(p);
    const auto again = profile::read_profiles(profile::write_profiles(*list));
    if (!again || !(*again == *list)) std::abort();
  }
  return 0;
}
