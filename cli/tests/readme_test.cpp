// The README tells a new user what is not kept; it must say what the code
// does.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "engine/capture/schedule.h"
#include "engine/upkeep/retention.h"

namespace kestrin_cli {
namespace {

std::string readme() {
  auto bytes = kestrin::base::read_file(KESTRIN_README, 1 << 20);
  EXPECT_TRUE(bytes.has_value()) << KESTRIN_README;
  return bytes ? std::string(kestrin::base::as_text(*bytes)) : std::string();
}

TEST(Readme, NamesEveryDefaultIgnorePatternAndTheRetentionDefaults) {
  const std::string text = readme();
  for (const std::string& pattern : kestrin::schedule::default_ignore()) {
    EXPECT_NE(text.find("`" + pattern + "`"), std::string::npos) << pattern;
  }
  const kestrin::retention::Settings defaults;
  EXPECT_NE(text.find("at most its " + std::to_string(defaults.max_revisions) + " newest"),
            std::string::npos);
  EXPECT_NE(text.find("none older than " + std::to_string(defaults.max_age_days) + " days"),
            std::string::npos);
  EXPECT_NE(text.find(std::to_string(defaults.cap_percent) + "% of its disk"), std::string::npos);
}

}  // namespace
}  // namespace kestrin_cli
