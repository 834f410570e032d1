// The grammar of every command word: what each argument list becomes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/lib.h"
#include "cli/tests/parse_cases.h"

namespace kestrin_cli {
namespace {

using namespace parse_cases;

// Brackets each argument so that empty ones and embedded spaces stay visible in a failure trace:
// {"create", "--name", ""} becomes [create][--name][].
std::string show(const Strings& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

TEST(ParseArgs, EveryCommandWord) {
  std::vector<ParseCase> cases;
  // The names decay to pointers of one type, which lets the braced list deduce. A new group of
  // cases has to be added here, or it is never run.
  for (auto part : {command_and_vault_cases, protect_watch_and_serve_cases, key_and_backup_cases,
                    relocate_and_store_cases}) {
    std::vector<ParseCase> more = part();
    cases.insert(cases.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  }
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(show(c.args));
    ParseResult got = parse_args(c.args);
    if (c.command) {
      // A wrong outcome ends the whole test here, since *got below needs a value; a mere mismatch
      // lets the later cases run.
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_TRUE(*got == *c.command);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.message);
    }
  }
}

TEST(ParseArgs, StoreWordsShareOneUsageMessage) {
  // Pins the length of the shared usage text, so an edit that changes its size fails here first.
  ASSERT_EQ(storecmd::kUsage.size(), 134u);
  // Refusals cover a missing or repeated option, a relative --out, --target or second
  // prepare-protection path, and an --under that is absolute or has "..", a colon, an empty
  // segment or one ending in a dot.
  const std::vector<Strings> refused = {
      {"store-list"},
      {"store-list", "--under", "a"},
      {"store-list", "--under", "a", "--under", "b", "--out", "/o"},
      {"store-list", "--under", "a", "--out", "rel"},
      {"store-list", "--under", "/abs", "--out", "/o"},
      {"store-list", "--under", "a/../b", "--out", "/o"},
      {"store-list", "--under", "a./b", "--out", "/o"},
      {"store-list", "--under", "a //b", "--out", "/o"},
      {"store-list", "--under", "a//b", "--out", "/o"},
      {"store-list", "--under", "a/", "--out", "/o"},
      {"store-list", "--under", "c:x", "--out", "/o"},
      {"store-list", "--under", "a", "--out"},
      {"service-move-back", "--target", "rel"},
      {"service-move-back", "--target", "/a", "x"},
      {"service-move-back", "--to", "/a"},
      {"prepare-protection", "/v", "d"},
  };
  for (const Strings& args : refused) {
    SCOPED_TRACE(show(args));
    ParseResult got = parse_args(args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), storecmd::kUsage);
  }
}

TEST(ParseU64, DigitsWithOptionalPlusWithinRange) {
  EXPECT_EQ(parse_u64("0"), 0u);
  EXPECT_EQ(parse_u64("+007"), 7u);
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  // Signs other than one leading plus, spaces, prefixes and exponents are refused, as is
  // 18446744073709551616, one above UINT64_MAX.
  for (std::string_view bad :
       {"", "+", "-", "-0", " 1", "1 ", "0x10", "1e3", "18446744073709551616"}) {
    EXPECT_EQ(parse_u64(bad), std::unexpected("invalid number: " + std::string(bad))) << bad;
  }
  // The message shows the argument as lossy text.
  EXPECT_EQ(parse_u64("1\xff"), std::unexpected(std::string("invalid number: 1\uFFFD")));
}

}  // namespace
}  // namespace kestrin_cli
