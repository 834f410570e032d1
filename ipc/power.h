#pragma once
// Whether the computer runs on battery, from the kernel's power-supply class.

#include <filesystem>

namespace kestrin_ipc::power {

enum class OnBattery { Yes, No, Undetermined };

// Reads /sys/class/power_supply: a mains supply online means no; a battery
// discharging with no mains online means yes; a battery charging or full
// means no (something feeds it); nothing readable means undetermined.
OnBattery on_battery();

// The same reading over a folder laid out like /sys/class/power_supply (one
// folder per supply holding "type", "online", "status").
OnBattery on_battery_at(const std::filesystem::path& supplies);

}  // namespace kestrin_ipc::power
