/*
 * Pins the behaviour of the benchmark history and of the transfer rates shown beside it. Records
 * go in through add, which trims old ones, and come out through records or of; to_text and
 * from_text carry them to and from JSON, and save and load do the same against a state folder. The
 * last two tests cover rates worked out from raw byte and time counts, and the compact JSON built
 * for views.
 */
#include "sync/bench/history.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace kestrin_sync::bench {
namespace {

namespace fs = std::filesystem;
using kestrin::base::as_bytes;

// Only kind, device and time vary. The other values are fixed, and FileLayout spells them out in
// its expected text (1 << 20 appears as 1048576), so a change here must be made there too.
Record rec(Kind kind, std::string device, std::uint64_t at) {
  return Record{kind, std::move(device), 100, 200, 1 << 20, 10, 5, at, "0.11.4", false};
}

// A failed ASSERT in a helper returns from the helper only; the calling test runs on.
void write(const fs::path& dir, std::string_view text) {
  ASSERT_TRUE(kestrin::base::replace_file(dir / kHistoryFile, as_bytes(text)));
}

// The time ranges 0-9, 100-109 and 200-209 tell the three groups apart, so the list of times alone
// shows which record was dropped.
TEST(BenchHistory, AddKeepsTenPerKindAndDeviceOnly) {
  History h;
  for (std::uint64_t i = 0; i < 10; ++i) {
    h.add(rec(Kind::Network, "aaaaaaaaaaaaaaaa", i));
    h.add(rec(Kind::Network, "bbbbbbbbbbbbbbbb", 100 + i));
    h.add(rec(Kind::Disk, "aaaaaaaaaaaaaaaa", 200 + i));
  }
  ASSERT_EQ(h.records().size(), 30u);
  // An eleventh record for this kind and device pushes out time 200. The same device's network
  // records stay, since the limit counts kind and device together.
  h.add(rec(Kind::Disk, "aaaaaaaaaaaaaaaa", 999));
  ASSERT_EQ(h.records().size(), 30u);
  // The oldest disk record went; the order of the rest stayed.
  std::vector<std::uint64_t> at;
  for (const auto& r : h.records()) at.push_back(r.at);
  std::vector<std::uint64_t> want;
  for (std::uint64_t i = 0; i < 10; ++i) {
    want.push_back(i);
    want.push_back(100 + i);
    if (i > 0) want.push_back(200 + i);
  }
  want.push_back(999);
  EXPECT_EQ(at, want);
}

TEST(BenchHistory, OfIsNewestFirstAndOneKind) {
  History h;
  h.add(rec(Kind::Network, "aaaaaaaaaaaaaaaa", 1));
  h.add(rec(Kind::Disk, "cccccccccccccccc", 2));
  h.add(rec(Kind::Network, "bbbbbbbbbbbbbbbb", 3));
  const auto net = h.of(Kind::Network);
  ASSERT_EQ(net.size(), 2u);
  EXPECT_EQ(net[0].device, "bbbbbbbbbbbbbbbb");
  EXPECT_EQ(net[1].device, "aaaaaaaaaaaaaaaa");
  ASSERT_EQ(h.of(Kind::Disk).size(), 1u);
}

TEST(BenchHistory, FileLayout) {
  // An empty list stays on one line, and the text has no newline at its end.
  EXPECT_EQ(History{}.to_text(), "{\n  \"records\": []\n}");

  History h;
  h.add(rec(Kind::Network, "aaaaaaaaaaaaaaaa", 7));
  // The quote in the device name checks escaping on the way out and, through the round trip below,
  // on the way back.
  Record disk = rec(Kind::Disk, "me\"x", 8);
  // The cached key is written only when true, so the first record's expected text has none.
  disk.cached = true;
  h.add(disk);
  EXPECT_EQ(h.to_text(),
            "{\n"
            "  \"records\": [\n"
            "    {\n"
            "      \"kind\": \"network\",\n"
            "      \"device\": \"aaaaaaaaaaaaaaaa\",\n"
            "      \"up\": 100,\n"
            "      \"down\": 200,\n"
            "      \"bytes\": 1048576,\n"
            "      \"up_ms\": 10,\n"
            "      \"down_ms\": 5,\n"
            "      \"at\": 7,\n"
            "      \"app\": \"0.11.4\"\n"
            "    },\n"
            "    {\n"
            "      \"kind\": \"disk\",\n"
            "      \"device\": \"me\\\"x\",\n"
            "      \"up\": 100,\n"
            "      \"down\": 200,\n"
            "      \"bytes\": 1048576,\n"
            "      \"up_ms\": 10,\n"
            "      \"down_ms\": 5,\n"
            "      \"at\": 8,\n"
            "      \"app\": \"0.11.4\",\n"
            "      \"cached\": true\n"
            "    }\n"
            "  ]\n"
            "}");
  auto back = History::from_text(h.to_text());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->records(), h.records());
}

TEST(BenchHistory, ReadingRules) {
  // Left without its closing brace, so that a case can append more keys before closing the record.
  const std::string good =
      R"({"kind":"disk","device":"d","up":1,"down":2,"bytes":3,"up_ms":4,"down_ms":5,"at":6,"app":"a")";
  // Takes the time as raw text, so a case can write numbers that the field's type cannot hold.
  auto with_at = [](std::string at) {
    return R"({"kind":"disk","device":"d","up":1,"down":2,"bytes":3,"up_ms":4,"down_ms":5,"at":)" +
           at + R"(,"app":"a")";
  };
  struct Case {
    const char* name;
    std::string text;
    // Zero means a valid but empty history, which is not the same as none.
    std::optional<std::size_t> records;  // none: not a history
  };
  const std::vector<Case> cases = {
      {"no records key", "{}", 0},
      {"other keys ignored", R"({"x":[{"y":1}],"records":[)" + good + R"(,"z":null}]})", 1},
      {"cached absent", R"({"records":[)" + good + "}]}", 1},
      {"cached false", R"({"records":[)" + good + R"(,"cached":false}]})", 1},
      {"app missing",
       R"({"records":[{"kind":"disk","device":"d","up":1,"down":2,"bytes":3,"up_ms":4,"down_ms":5,"at":6}]})",
       std::nullopt},
      {"unknown kind", R"({"records":[{"kind":"cpu"})" + good.substr(14) + "}]}", std::nullopt},
      {"key twice in record", R"({"records":[)" + good + R"(,"up":9}]})", std::nullopt},
      {"key twice at top", R"({"records":[],"records":[]})", std::nullopt},
      {"negative number", R"({"records":[)" + with_at("-1") + "}]}", std::nullopt},
      {"fraction", R"({"records":[)" + with_at("1.5") + "}]}", std::nullopt},
      {"largest number", R"({"records":[)" + with_at("18446744073709551615") + "}]}", 1},
      {"cached not a flag", R"({"records":[)" + good + R"(,"cached":1}]})", std::nullopt},
      {"trailing text", "{} x", std::nullopt},
      {"trailing blanks", "{}\n \n", 0},
      {"not an object", "[]", std::nullopt},
      {"records not a list", R"({"records":{}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto h = History::from_text(c.text);
    // Must stop the test on a mismatch: past this point a parsed history implies an expected
    // count, so reading *c.records is sound.
    ASSERT_EQ(h.has_value(), c.records.has_value()) << c.name;
    if (h) {
      EXPECT_EQ(h->records().size(), *c.records) << c.name;
    }
  }
  // The table checks counts only; this shows that an absent cached key reads as false.
  auto cached = History::from_text(R"({"records":[)" + good + "}]}");
  ASSERT_TRUE(cached);
  EXPECT_FALSE(cached->records()[0].cached);
}

TEST(BenchHistory, SaveAndLoadInTheStateFolder) {
  kestrin::testing::TempDir dir("bench");
  const fs::path state = dir / "shares" / "s1";
  // Nothing there yet: an empty history; saving makes the folders.
  EXPECT_TRUE(History::load(state).records().empty());
  History h;
  h.add(rec(Kind::Disk, "aaaaaaaaaaaaaaaa", 5));
  ASSERT_TRUE(h.save(state));
  EXPECT_EQ(History::load(state).records(), h.records());
  // Only the file itself is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(state)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"bench.json"});

  // One bad record loses the whole file's contents.
  write(state, R"({"records":[{"kind":"disk"}]})");
  // load gives an empty history for unreadable contents just as for a missing file, so a caller
  // cannot tell the two apart.
  EXPECT_TRUE(History::load(state).records().empty());
}

TEST(BenchHistory, SaveReportsAFolderItCannotMake) {
  kestrin::testing::TempDir dir("bench");
  History h;
  h.add(rec(Kind::Disk, "aaaaaaaaaaaaaaaa", 5));
  // A plain file stands where a parent folder is needed, so the folder cannot be made and save has
  // to report failure.
  ASSERT_TRUE(kestrin::base::create_file_new(dir / "plain", as_bytes("x")));
  EXPECT_FALSE(h.save(dir / "plain" / "s"));
}

TEST(BenchObserved, RatesNeedAMebibyteAndTime) {
  // A type local to this test is accepted by observed, which therefore depends on the member names
  // and not on one fixed counts type.
  struct Counts {
    std::uint64_t zin, zout, ms_in, ms_out, rounds;
  };
  struct Case {
    Counts counts;
    std::optional<std::uint64_t> down, up;
  };
  // Each direction is judged by itself: 5,000,000 bytes in 2000 ms give 2,500,000 a second, while
  // zero time gives none. In the last row bytes times 1000 exceeds 64 bits; the expected values
  // are those of a product held at UINT64_MAX and then divided by the milliseconds.
  const std::vector<Case> cases = {
      {{1'048'575, 0, 1000, 0, 3}, std::nullopt, std::nullopt},
      {{1'048'576, 0, 1000, 0, 3}, 1'048'576, std::nullopt},
      {{1'048'576, 5'000'000, 0, 2000, 3}, std::nullopt, 2'500'000},
      {{UINT64_MAX, UINT64_MAX, 1000, 3000, 0}, UINT64_MAX / 1000, UINT64_MAX / 3000},
  };
  for (const auto& c : cases) {
    const Observed o = observed("dev", "Desk", c.counts);
    EXPECT_EQ(o.bytes_in, c.counts.zin);
    EXPECT_EQ(o.bytes_out, c.counts.zout);
    EXPECT_EQ(o.rounds, c.counts.rounds);
    EXPECT_EQ(o.down, c.down) << c.counts.zin;
    EXPECT_EQ(o.up, c.up) << c.counts.zout;
  }
}

TEST(BenchJson, ViewForms) {
  EXPECT_EQ(kestrin::json::to_string(to_json(std::optional<Kind>{})), "null");
  EXPECT_EQ(kestrin::json::to_string(to_json(std::optional<Kind>{Kind::Disk})), "\"disk\"");
  // A missing rate is written as null and its key kept, unlike the cached key of a record.
  const Observed o{"d1", "Desk", 5, 6, std::nullopt, 7, 8};
  EXPECT_EQ(
      kestrin::json::to_string(to_json(std::span<const Observed>(&o, 1))),
      R"([{"device":"d1","name":"Desk","bytes_in":5,"bytes_out":6,"down":null,"up":7,"rounds":8}])");
  // Kind words match by exact case, and an unknown word gives none.
  EXPECT_EQ(kind_from_word("Disk"), std::nullopt);
  EXPECT_EQ(kind_from_word("network"), Kind::Network);
}

}  // namespace
}  // namespace kestrin_sync::bench
