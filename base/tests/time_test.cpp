#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace kestrin::base {
namespace {

TEST(Time, StampsAreUtcDatesOnBothSidesOfTheEpoch) {
  struct Case {
    std::int64_t secs;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "1970-01-01 000000"},
      {-1, "1969-12-31 235959"},
      {-31536000, "1969-01-01 000000"},
      {951782400, "2000-02-29 000000"},  // a leap day of a year divisible by 400
      {951868799, "2000-02-29 235959"},
      {4107542399, "2100-02-28 235959"},  // no leap day in 2100
      {1700000000, "2023-11-14 221320"},
      {253402300799, "9999-12-31 235959"},
      {-62135596800, "0001-01-01 000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(stamp_text(c.secs), c.text) << c.secs;
}

}  // namespace
}  // namespace kestrin::base
