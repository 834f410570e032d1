/*
 * Decides whether the computer draws on its battery by walking one folder per power supply and
 * reading small text files in each. The loop only gathers three flags, and the verdict falls after
 * it, so the order in which the supplies are listed does not matter. An attribute that cannot be
 * read counts as no evidence, not as an error.
 */
#include "ipc/power.h"

#include <optional>
#include <string>
#include <system_error>

#include "base/file.h"

namespace kestrin_ipc::power {

namespace {

// One short attribute file, without its trailing white space.
std::optional<std::string> attribute(const std::filesystem::path& file) {
  auto bytes = kestrin::base::read_file(file, 4096);
  if (!bytes) return std::nullopt;
  std::string s(bytes->begin(), bytes->end());
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

OnBattery on_battery() { return on_battery_at("/sys/class/power_supply"); }

OnBattery on_battery_at(const std::filesystem::path& supplies) {
  bool mains_online = false;
  bool discharging = false;
  bool fed = false;  // a battery that reports being charged or full
  std::error_code ec;
  // Opening and stepping both report through ec, so a missing folder ends the loop at once with no
  // flag set and yields Undetermined.
  for (std::filesystem::directory_iterator it(supplies, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto& dir = it->path();
    auto type = attribute(dir / "type");
    if (!type) continue;
    if (*type == "Mains") {
      if (attribute(dir / "online") == "1") mains_online = true;
    } else if (*type == "Battery") {
      auto status = attribute(dir / "status");
      if (status == "Discharging") {
        discharging = true;
      } else if (status == "Charging" || status == "Full" || status == "Not charging") {
        fed = true;
      }
    }
  }
  // Mains outranks a discharging battery, and one discharging battery outranks another that is
  // charging.
  if (mains_online) return OnBattery::No;
  if (discharging) return OnBattery::Yes;
  if (fed) return OnBattery::No;
  return OnBattery::Undetermined;
}

}  // namespace kestrin_ipc::power
