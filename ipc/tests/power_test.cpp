/*
 * Builds small power-supply trees in a temporary folder and checks what on_battery_at concludes
 * from each. Every table row gives the supply folders with the text of their attribute files; the
 * loop writes them out, passes the root to the function and compares the answer. Undetermined is
 * the expected answer wherever the files settle neither Yes nor No.
 */
#include "ipc/power.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "ipc/tests/temp_dir.h"

namespace kestrin_ipc::power {
namespace {

namespace fs = std::filesystem;

// One supply folder: its attribute files and their contents.
using Supply = std::map<std::string, std::string>;

TEST(Power, ReadsTheSupplyFolders) {
  struct Case {
    const char* name;
    std::map<std::string, Supply> supplies;
    OnBattery want;
  };
  // An online mains supply outranks a discharging battery, while an offline one proves nothing by
  // itself. One row has no newline after its values, so both forms must be understood.
  const Case cases[] = {
      {"nothing", {}, OnBattery::Undetermined},
      {"mains online", {{"AC", {{"type", "Mains\n"}, {"online", "1\n"}}}}, OnBattery::No},
      {"mains offline alone",
       {{"AC", {{"type", "Mains\n"}, {"online", "0\n"}}}},
       OnBattery::Undetermined},
      {"discharging, mains offline",
       {{"AC", {{"type", "Mains\n"}, {"online", "0\n"}}},
        {"BAT0", {{"type", "Battery\n"}, {"status", "Discharging\n"}}}},
       OnBattery::Yes},
      {"discharging, no mains supply",
       {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}},
       OnBattery::Yes},
      {"mains online wins",
       {{"ADP1", {{"type", "Mains\n"}, {"online", "1\n"}}},
        {"BAT1", {{"type", "Battery\n"}, {"status", "Discharging\n"}}}},
       OnBattery::No},
      {"charging", {{"BAT0", {{"type", "Battery\n"}, {"status", "Charging\n"}}}}, OnBattery::No},
      {"full", {{"BAT0", {{"type", "Battery\n"}, {"status", "Full\n"}}}}, OnBattery::No},
      {"unknown status",
       {{"BAT0", {{"type", "Battery\n"}, {"status", "Unknown\n"}}}},
       OnBattery::Undetermined},
      {"no type file", {{"BAT0", {{"status", "Discharging\n"}}}}, OnBattery::Undetermined},
      {"other kinds", {{"usb", {{"type", "USB\n"}, {"online", "1\n"}}}}, OnBattery::Undetermined},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own root, so supplies of an earlier row cannot affect a later answer.
    testing::TempDir t;
    for (const auto& [name, files] : c.supplies) {
      fs::create_directories(t.path() / name);
      // The stream is a temporary: it closes at the end of the statement, so the text is written
      // before on_battery_at reads it.
      for (const auto& [file, text] : files) std::ofstream(t.path() / name / file) << text;
    }
    EXPECT_EQ(on_battery_at(t.path()), c.want);
  }
  EXPECT_EQ(on_battery_at("/nonexistent/power_supply"), OnBattery::Undetermined);
}

}  // namespace
}  // namespace kestrin_ipc::power
