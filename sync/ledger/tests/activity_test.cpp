/*
 * Pins down the text of log lines, the limits of reading and appending, and the summaries of a
 * Batch. The file tests write or append to activity.jsonl in a temporary folder and read it back,
 * so most of them exercise writer and reader together. Expected values are built with ev, whose
 * times double as identities: they show which events were dropped and which were kept.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sync/ledger/activity.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::activity;
using kestrin::testing::TempDir;
namespace fs = std::filesystem;

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Sets the fields directly, without the clipping of Event::at. The message comes before the count
// here, although n precedes m in a written line, and p has to be set afterwards.
Event ev(std::uint64_t t, Kind k, std::string d = {}, std::string m = {}, std::uint64_t n = 0) {
  Event e;
  e.t = t;
  e.k = k;
  e.d = std::move(d);
  e.m = std::move(m);
  e.n = n;
  return e;
}

TEST(ActivityClip, DropsControlCharactersAndCountsCharacters) {
  // The first text is split into pieces because a hex escape takes in every hex digit after it:
  // without the break, \x07 followed by b would read as a single escape.
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"a\x07"
       "b\xC2\x85"
       "c",
       2, "ab"},
      {"abc", 0, ""},
      {"\xC3\xA9\xF0\x9F\x98\x80x", 2, "\xC3\xA9\xF0\x9F\x98\x80"},  // é and an emoji: one each
      {"tab\there\x7F", 100, "tabhere"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.text, c.limit), c.want) << c.text;
}

TEST(ActivityLine, WritesOnlyKeysThatHoldSomething) {
  EXPECT_EQ(event_line(ev(5, Kind::Joined)), R"({"t":5,"k":"joined"})");
  // The quotes in the path check escaping both ways: the line must show them escaped, and parsing
  // it must give the same event back.
  Event sent = ev(7, Kind::Sent, "Laptop");
  sent.p = "dir/\"q\".txt";
  EXPECT_EQ(event_line(sent), R"({"t":7,"k":"sent","d":"Laptop","p":"dir/\"q\".txt"})");
  EXPECT_EQ(event_line(ev(9, Kind::Error, "Nas", "lost link", 3)),
            R"({"t":9,"k":"error","d":"Nas","n":3,"m":"lost link"})");
  Event back;
  ASSERT_TRUE(parse_event_line(event_line(sent), back));
  EXPECT_EQ(back, sent);
}

TEST(ActivityLine, ReaderTable) {
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {R"({"k":"kept_copy","t":4,"zz":[1,2],"n":2})", true},
      {R"(  {"t":4,"k":"added"}  )", true},
      {R"({"t":4})", false},
      {R"({"t":4,"k":"moved"})", false},
      {R"({"t":4,"k":"sent","t":5})", false},
      {R"({"t":-1,"k":"sent"})", false},
      {R"({"t":4,"k":"sent","d":7})", false},
      {R"({"t":4,"k":"sent"} x)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Event e;
    EXPECT_EQ(parse_event_line(c.line, e), c.ok) << c.line;
  }
  // The first row is parsed again for its content: the unknown zz is ignored, the order of keys
  // does not matter, and the missing texts stay empty.
  Event e;
  ASSERT_TRUE(parse_event_line(cases[0].line, e));
  EXPECT_EQ(e, ev(4, Kind::KeptCopy, "", "", 2));
}

TEST(ActivityRead, KeepsTheLast200AndReadSeesNewestFirst) {
  TempDir dir("act");
  std::string text;
  // With 250 lines and a limit of 200, times 0 to 49 fall away and 50 becomes the oldest. The
  // carriage returns must be stripped, and the garbage and blank lines after them must not take up
  // places.
  for (int i = 0; i < 250; ++i) text += event_line(ev(i, Kind::Sent, "d")) + "\r\n";
  text += "garbage\n\n";
  write_text(dir / "activity.jsonl", text);
  auto oldest = read_oldest_first(dir.path());
  ASSERT_EQ(oldest.size(), 200u);
  EXPECT_EQ(oldest.front().t, 50u);
  EXPECT_EQ(oldest.back().t, 249u);
  auto newest = read(dir.path());
  EXPECT_EQ(newest.front().t, 249u);
}

TEST(ActivityRead, NotUtf8ReadsEmptyAndTheNextAppendReplacesIt) {
  TempDir dir("act");
  // The byte 0xFF is never valid in UTF-8. It spoils the whole file, including the good line
  // before it, so the append starts from an empty log.
  write_text(dir / "activity.jsonl", event_line(ev(1, Kind::Sent)) + "\n\xFF\n");
  EXPECT_TRUE(read_oldest_first(dir.path()).empty());
  ASSERT_TRUE(append(dir.path(), {ev(2, Kind::Joined, "x")}).has_value());
  EXPECT_EQ(read_text(dir / "activity.jsonl"), event_line(ev(2, Kind::Joined, "x")) + "\n");
}

// A log past 1 MiB whose cut falls inside a character of several bytes still
// reads its whole lines, so an append keeps the history instead of wiping it.
TEST(ActivityRead, CutInsideACharacterKeepsTheLinesBeforeIt) {
  TempDir dir("act");
  std::string text;
  std::string d;
  for (int i = 0; i < 500; ++i) d += "\xE2\x82\xAC";  // the euro sign, three bytes
  int lines = 0;
  // Three fields of 1500 bytes make each line over 4500 bytes, so somewhat more than 200 lines
  // reach the limit. The extra 10 ensures that there is a byte at index kReadLimit to look at.
  while (text.size() <= kReadLimit + 10) {
    Event e = ev(lines++, Kind::Received, d);
    e.p = d;
    e.m = d;
    text += event_line(e) + "\n";
  }
  // Leading blank lines (skipped by the reader) move the cut into the middle
  // of a character.
  for (int i = 0; i < 3 && (static_cast<unsigned char>(text[kReadLimit]) & 0xC0) != 0x80; ++i) {
    text.insert(0, "\n");
  }
  // Continuation bytes have the form 10xxxxxx, so this confirms that the cut really splits a
  // character; otherwise the test would prove nothing.
  ASSERT_EQ(static_cast<unsigned char>(text[kReadLimit]) & 0xC0, 0x80);
  write_text(dir / "activity.jsonl", text);
  auto got = read_oldest_first(dir.path());
  ASSERT_FALSE(got.empty());
  // The cut can cost at most the last two lines, so 202 or more leave the full 200 to be read.
  ASSERT_GT(lines, 201);
  EXPECT_EQ(got.size(), 200u);
  ASSERT_TRUE(append(dir.path(), {ev(9999, Kind::Joined)}).has_value());
  auto after = read_oldest_first(dir.path());
  EXPECT_GT(after.size(), 1u);
  EXPECT_EQ(after.back().t, 9999u);
}

TEST(ActivityAppend, FoldsEqualErrorsIntoOne) {
  TempDir dir("act");
  ASSERT_TRUE(append(dir.path(), {ev(1, Kind::Error, "Nas", "lost")}).has_value());
  // The first of these meets the entry already in the file and the second meets the result, giving
  // 1 + 1 = 2 and then 3, with time 3. The error of Pi has another text and gets its own entry.
  ASSERT_TRUE(
      append(dir.path(), {ev(2, Kind::Error, "Nas", "lost"), ev(3, Kind::Error, "Nas", "lost"),
                          ev(4, Kind::Error, "Pi", "lost")})
          .has_value());
  auto got = read_oldest_first(dir.path());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], ev(3, Kind::Error, "Nas", "lost", 3));
  EXPECT_EQ(got[1], ev(4, Kind::Error, "Pi", "lost"));
}

TEST(ActivityAppend, DropsTheOldestPast200AndWritesPrivately) {
  TempDir dir("act");
  std::vector<Event> many;
  for (int i = 0; i < 200; ++i) many.push_back(ev(i, Kind::Sent));
  ASSERT_TRUE(append(dir.path(), many).has_value());
  // The 201st event pushes out the one with time 0, so the log now starts at 1.
  ASSERT_TRUE(append(dir.path(), {ev(500, Kind::Added, "n")}).has_value());
  auto got = read_oldest_first(dir.path());
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got.front().t, 1u);
  EXPECT_EQ(got.back().t, 500u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "activity.jsonl").c_str(), &st), 0);
  // The mask leaves only the permission bits, without the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"activity.jsonl"});  // no temporary left
}

TEST(ActivityAppend, EmptyListTouchesNothing) {
  TempDir dir("act");
  // The folder share does not exist, so its absence afterwards shows that an empty list returns
  // before any folder is made.
  ASSERT_TRUE(append(dir / "share", {}).has_value());
  EXPECT_FALSE(fs::exists(dir / "share"));
}

TEST(ActivityBatch, OverflowBecomesOneSummaryPerKind) {
  Batch b;
  for (int i = 0; i < 205; ++i)
    b.push(ev(100 + i, Kind::Sent, i == 0 ? "" : "dev" + std::to_string(i)));
  b.push(ev(1000, Kind::Received, "r"));
  auto events = std::move(b).into_events();
  ASSERT_EQ(events.size(), 1u + 200u + 1u);
  // Times 100 to 104 were dropped, hence a count of 5. The very first had no text, so dev1 from
  // the second is used, and 105 is the time of the first event kept.
  EXPECT_EQ(events[0], ev(105, Kind::Sent, "dev1", "", 5));
  EXPECT_EQ(events[1].t, 105u);
  EXPECT_EQ(events[200].t, 304u);
  // The single Received event stays below its own limit and keeps its place after the 200 kept
  // Sent events.
  EXPECT_EQ(events[201].k, Kind::Received);

  Batch small;
  for (int i = 0; i < 3; ++i) small.push(ev(i, Kind::Conflict));
  auto three = std::move(small).into_events();
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2].t, 2u);
}

TEST(ActivityJson, ViewsMatchTheLines) {
  std::vector<Event> events{ev(1, Kind::Revoked, "abc"), ev(2, Kind::Error, "x", "m", 2)};
  // The views and the lines are produced by separate code, so comparing them catches a change made
  // to only one.
  EXPECT_EQ(kestrin::json::to_string(events_to_json(events)),
            "[" + event_line(events[0]) + "," + event_line(events[1]) + "]");
  kestrin::json::Object view;
  write_events_field(view, "activity", events);
  EXPECT_EQ(kestrin::json::to_string(kestrin::json::Value(std::move(view))),
            R"({"activity":[)" + event_line(events[0]) + "," + event_line(events[1]) + "]}");
}

}  // namespace
