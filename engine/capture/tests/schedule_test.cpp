// The capture scheduler and its name filter.

#include "engine/capture/schedule.h"

#include <gtest/gtest.h>

namespace kestrin::schedule {
namespace {

// Times are nanoseconds that the tests pass in by hand, so hours go by without waiting and a limit
// can be tested to the nanosecond. A key enters through hint, discover or put_back, due_checks and
// early_checks name the keys to look at, observe hands in what was seen, and take_events gives out
// what has come to a decision. Each test builds its own Scheduler, so no state passes from one to
// another.
constexpr std::int64_t kSecond = 1'000'000'000;

// With the default time, two samples of the same size are equal, which is what settling looks for.
// The default is 1 and not 0, since 0 is used below for a time that could not be read.
Sample measured(std::int64_t size, std::int64_t mtime = 1) {
  return Sample{.size = size, .mtime_ns = mtime, .state = Sample::kMeasured};
}

std::vector<Event> ready(std::initializer_list<const char*> keys) {
  std::vector<Event> out;
  for (const char* k : keys) out.push_back({Event::Kind::Ready, k});
  return out;
}

TEST(IsIgnored, DefaultPatterns) {
  // The pattern has to cover the whole name, so "x.tmpl" and "partial" stay although they contain
  // parts that look like ignored ones. Letter case does not matter for ASCII letters, as
  // "movie.PART" shows.
  const std::pair<std::string_view, bool> cases[] = {
      {"Report~1.TMP", true},
      {"~$budget.xlsx", true},
      {".~lock.notes.odt#", true},
      {"Thumbs.db", true},
      {"._photo.jpg", true},
      {"movie.PART", true},
      {"draft.swp", true},
      {"x.tmpl", false},
      {"partial", false},
      {"notes.txt", false},
      {"", false},
      {"ÄRGER.TMP", true},
  };
  for (auto [name, ignored] : cases) EXPECT_EQ(is_ignored(name, default_ignore()), ignored) << name;
}

TEST(IsIgnored, GlobMatching) {
  struct Case {
    std::string_view pattern;
    std::string_view name;
    bool matches;
  };
  // A star may have to give up its first choice. In "a.tmp.tmp" against "*.tmp", the text after
  // the star first fits at the inner ".tmp", but the name does not end there, so the star has to
  // take "a.tmp" instead.
  const Case cases[] = {
      {"*", "", true},
      {"?", "", false},
      {"?.txt", "é.txt", true},  // one character, two bytes
      {"??.txt", "é.txt", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*.tmp", "a.tmp.tmp", true},
      {"*.tmp", "a.tmp.txt", false},
      {"**x", "x", true},
      {"É*", "É-upper", true},
      {"é*", "É-upper", false},  // only ASCII letters fold
      {"*.TMP", "a.tmp", true},  // both sides fold
      {"A?C", "abc", true},
      {"*.txt", "é.TXT", true},
      {"?*", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_ignored(c.name, {std::string(c.pattern)}), c.matches)
        << c.pattern << " ~ " << c.name;
  }
  // An empty list of patterns ignores nothing; it does not fall back to the default ones.
  EXPECT_FALSE(is_ignored("anything", {}));
}

TEST(Scheduler, AFileSettlesAfterTwoEqualLooksASecondApart) {
  Scheduler s(Config::defaults());
  EXPECT_TRUE(s.hint("docs/a.txt", 0));
  EXPECT_TRUE(s.due_checks(kSecond).empty()) << "quiet for 2 s first";
  // The quiet time is reached at exactly 2 s, so the limit itself already counts.
  EXPECT_EQ(s.due_checks(2 * kSecond), std::vector<std::string>{"docs/a.txt"});
  s.observe("docs/a.txt", measured(5), 2 * kSecond);
  EXPECT_TRUE(s.take_events(2 * kSecond).empty());
  // An equal look that comes one nanosecond early does not settle the file, but it does not
  // restart the wait either: the look at 3 s is still measured from the one at 2 s.
  s.observe("docs/a.txt", measured(5), 3 * kSecond - 1);
  EXPECT_TRUE(s.take_events(3 * kSecond - 1).empty()) << "not yet a second";
  s.observe("docs/a.txt", measured(5), 3 * kSecond);
  EXPECT_EQ(s.take_events(3 * kSecond), ready({"docs/a.txt"}));
  // Reporting a key as ready also drops it, so a later change needs a new hint to be followed.
  EXPECT_EQ(s.tracked(), 0u);
}

TEST(Scheduler, AFileOlderThanTheSettledAgeIsReadyAtItsFirstLook) {
  // The start is 1'000'000 s so that taking a whole day, 86'400 s, from it still leaves a positive
  // time.
  const std::int64_t t = 1'000'000 * kSecond;  // the hint and the early look
  struct Case {
    const char* what;
    std::int64_t age_rule;  // 0: off
    Sample sample;
    bool ready;
  };
  // An age of exactly 3 s is enough, and one nanosecond less is not. A time of 0 would be very old
  // by subtraction alone but must not count as settled, nor may a time after now. The sample of
  // state 3 is 10 s old, so its state is what holds it back.
  const Case cases[] = {
      {"untouched for 3 s", 3 * kSecond, measured(5, t - 3 * kSecond), true},
      {"untouched for a day", 3 * kSecond, measured(5, t - 86'400 * kSecond), true},
      {"written just now", 3 * kSecond, measured(5, t - kSecond / 2), false},
      {"one nanosecond too young", 3 * kSecond, measured(5, t - 3 * kSecond + 1), false},
      {"a time from the future", 3 * kSecond, measured(5, t + kSecond), false},
      {"a time that could not be read", 3 * kSecond, measured(5, 0), false},
      {"not a regular file", 3 * kSecond, Sample{5, t - 10 * kSecond, 3}, false},
      {"rule off", 0, measured(5, t - 86'400 * kSecond), false},
  };
  for (const Case& c : cases) {
    Config config = Config::defaults();
    config.settled_age_ns = c.age_rule;
    Scheduler s(config);
    s.hint("docs/a.txt", t);
    EXPECT_TRUE(s.due_checks(t).empty()) << c.what << ": the regular look waits";
    const auto early = s.early_checks(t);
    if (c.age_rule == 0) {
      EXPECT_TRUE(early.empty()) << c.what;
      // With the rule off no early look is offered, so there is nothing to observe.
      continue;
    }
    ASSERT_EQ(early, std::vector<std::string>{"docs/a.txt"}) << c.what;
    s.observe("docs/a.txt", c.sample, t);
    EXPECT_EQ(s.take_events(t), c.ready ? ready({"docs/a.txt"}) : std::vector<Event>{}) << c.what;
  }
}

TEST(Scheduler, AnEarlyLookWaitsItsTimeAfterTheHint) {
  Config config = Config::defaults();
  config.settled_age_ns = kSecond;
  config.early_look_after_ns = kSecond / 2;
  Scheduler s(config);
  const std::int64_t t = 1'000'000 * kSecond;
  s.hint("docs/a.txt", t);
  EXPECT_TRUE(s.early_checks(t + kSecond / 2 - 1).empty());
  ASSERT_EQ(s.early_checks(t + kSecond / 2), std::vector<std::string>{"docs/a.txt"});
  // At this look the file is 1.5 s old, more than the 1 s asked for, so one look is enough.
  s.observe("docs/a.txt", measured(5, t - kSecond), t + kSecond / 2);
  EXPECT_EQ(s.take_events(t + kSecond / 2), ready({"docs/a.txt"}));
}

TEST(Scheduler, AFileStillBeingWrittenWaitsOutTheSettleTimesDespiteTheAgeRule) {
  Config config = Config::defaults();
  config.settled_age_ns = 3 * kSecond;
  Scheduler s(config);
  // Hinted at 0 and written again at 0.5 s and 1.5 s: every early look finds
  // it young, and none of them counts as a regular look.
  s.hint("docs/a.txt", 0);
  for (const std::int64_t at : {kSecond / 2, 3 * kSecond / 2}) {
    // At each of these looks the file is one nanosecond old, far below the 3 s of the age rule.
    s.observe("docs/a.txt", measured(5, at), at + 1);
    EXPECT_TRUE(s.take_events(at + 1).empty());
  }
  // The regular looks then settle it as always: two equal looks a second
  // apart after the quiet time.
  ASSERT_EQ(s.due_checks(2 * kSecond), std::vector<std::string>{"docs/a.txt"});
  s.observe("docs/a.txt", measured(5, 3 * kSecond / 2), 2 * kSecond);
  EXPECT_TRUE(s.take_events(2 * kSecond).empty());
  // The file is now 1.5 s old, still too young for the age rule. It becomes ready because this
  // look equals the one at 2 s, a full second earlier.
  s.observe("docs/a.txt", measured(5, 3 * kSecond / 2), 3 * kSecond);
  EXPECT_EQ(s.take_events(3 * kSecond), ready({"docs/a.txt"}));
}

TEST(Scheduler, AHintRestartsSettlingAndAbsenceDropsTheKey) {
  Scheduler s(Config::defaults());
  s.hint("k", 0);
  s.observe("k", measured(5), 2 * kSecond);
  // The hint comes one nanosecond after the first look. The next look at 4 s sees the same sample,
  // but it counts as a first one, so the key is ready at 5 s and not before.
  s.hint("k", 2 * kSecond + 1);
  s.observe("k", measured(5), 4 * kSecond);
  EXPECT_TRUE(s.take_events(4 * kSecond).empty()) << "the hint cleared the earlier look";
  s.observe("k", measured(5), 5 * kSecond);
  EXPECT_EQ(s.take_events(5 * kSecond), ready({"k"}));

  s.hint("gone", 0);
  s.observe("gone", Sample{.state = Sample::kAbsent}, 2 * kSecond);
  // An absent file is dropped at once and without an event, since there is nothing left to
  // capture.
  EXPECT_EQ(s.entry("gone"), nullptr);
  // A sample of another state is kept but never makes the key stable.
  s.hint("odd", 0);
  s.observe("odd", Sample{.size = 1, .mtime_ns = 1, .state = 3}, 2 * kSecond);
  // The two samples are equal and 7 s apart, more than enough for a regular file, so it is the
  // state that keeps the key from settling.
  s.observe("odd", Sample{.size = 1, .mtime_ns = 1, .state = 3}, 9 * kSecond);
  EXPECT_TRUE(s.take_events(9 * kSecond).empty());
}

TEST(Scheduler, DiscoverLeavesATrackedKeyAlone) {
  Scheduler s(Config::defaults());
  s.hint("k", 0);
  s.observe("k", measured(1), 2 * kSecond);
  EXPECT_TRUE(s.discover("k", 2 * kSecond + 5));
  // A hint at this point would have moved the time and cleared the look at 2 s. As discover does
  // neither, the look at 3 s completes the pair.
  EXPECT_EQ(s.entry("k")->last_hint_ns, 0);
  s.observe("k", measured(1), 3 * kSecond);
  EXPECT_EQ(s.take_events(3 * kSecond), ready({"k"}));
  // The name is ignored even below a folder, and false tells the caller that the key was not
  // taken.
  EXPECT_FALSE(s.discover("x/Thumbs.db", 0));
  EXPECT_FALSE(s.hint("x/Thumbs.db", 0));
  EXPECT_EQ(s.tracked(), 0u);
}

TEST(Scheduler, AKeyThatKeepsChangingIsOverdueFromItsFirstHint) {
  Scheduler s(Config::defaults());
  s.hint("busy", 0);
  std::int64_t size = 0;
  // The looks fall at 2, 102, 202, 302, 402 and 502 s, each a second after a new hint and with
  // another size, so no two of them can settle the key.
  for (std::int64_t t = 2 * kSecond; t < 600 * kSecond; t += 100 * kSecond) {
    s.hint("busy", t - kSecond);
    s.observe("busy", measured(++size), t);
  }
  // The 600 s run from the first hint at 0. The last hint at 501 s does not push the limit back,
  // or a file in constant use would never be reported.
  EXPECT_TRUE(s.take_events(600 * kSecond - 1).empty());
  EXPECT_EQ(s.take_events(600 * kSecond), (std::vector<Event>{{Event::Kind::Overdue, "busy"}}));
}

TEST(Scheduler, OverflowQueuesThenCountsGroups) {
  Config c = Config::defaults();
  c.max_entries = 2;
  c.max_overflow = 2;
  Scheduler s(c);
  // The first two keys are tracked and the next two queued. The last three fit nowhere and are
  // counted by their group, c, a and c, which makes two rescans. hint still returns true, because
  // the key is not lost: its group will be scanned.
  for (const char* k : {"a/1", "a/2", "b/3", "b/4", "c/5", "a/6", "c/7"}) EXPECT_TRUE(s.hint(k, 0));
  EXPECT_EQ(s.tracked(), 2u);
  EXPECT_EQ(s.queued(), 2u);
  EXPECT_EQ(s.rescans(), 2u);
  EXPECT_TRUE(s.hint("b/3", 1)) << "a queued key keeps its place";
  EXPECT_EQ(s.queued(), 2u);

  for (const char* k : {"a/1", "a/2"}) {
    s.observe(k, measured(1), 2 * kSecond);
    s.observe(k, measured(1), 3 * kSecond);
  }
  // Taking the ready keys frees the two tracked places, and the same call then refills them from
  // the queue.
  EXPECT_EQ(s.take_events(3 * kSecond), (std::vector<Event>{{Event::Kind::Ready, "a/1"},
                                                            {Event::Kind::Ready, "a/2"},
                                                            {Event::Kind::Rescan, "a"},
                                                            {Event::Kind::Rescan, "c"}}));
  // Refilled from the queue in arrival order; the counts start again.
  ASSERT_NE(s.entry("b/3"), nullptr);
  ASSERT_NE(s.entry("b/4"), nullptr);
  // A key from the queue starts its time when it gets a place, here at 3 s, and not at its hint at
  // 0. Its overdue limit is counted from there.
  EXPECT_EQ(s.entry("b/3")->first_hint_ns, 3 * kSecond);
  EXPECT_EQ(s.queued(), 0u);
  EXPECT_EQ(s.rescans(), 0u);
}

TEST(Scheduler, PutBackReadyIsReportedAgainUntilAHint) {
  Scheduler s(Config::defaults());
  // A key put back as ready had already settled, so it is reported again without new looks.
  s.put_back({Event::Kind::Ready, "k"}, 10 * kSecond);
  EXPECT_TRUE(s.due_checks(100 * kSecond).empty()) << "a put-back key is not looked at";
  EXPECT_EQ(s.take_events(10 * kSecond), ready({"k"}));

  s.put_back({Event::Kind::Ready, "k"}, 20 * kSecond);
  s.hint("k", 21 * kSecond);
  EXPECT_TRUE(s.take_events(21 * kSecond).empty()) << "the hint makes it settle again";

  s.put_back({Event::Kind::Overdue, "gone"}, 0);
  // An overdue key that is put back does not become a tracked entry, unlike a ready one.
  EXPECT_EQ(s.entry("gone"), nullptr);
  s.put_back({Event::Kind::Rescan, "g"}, 0);
  // Key k was hinted again and is still tracked, so the test looks at the last event, which is the
  // rescan that was put back.
  EXPECT_EQ(s.take_events(0).back(), (Event{Event::Kind::Rescan, "g"}));
}

TEST(Scheduler, DueChecksAreSortedAndSaturateAtTheEndOfTime) {
  Scheduler s(Config::defaults());
  for (const char* k : {"b", "a", "c"}) s.hint(k, 0);
  // Adding a waiting time to INT64_MAX would overflow, and a wrapped sum would lie in the past and
  // make "late" due at once. The sum has to stop at the largest value instead.
  s.hint("late", INT64_MAX);
  // The keys were hinted as b, a, c, so the order of the answer comes from sorting and not from
  // arrival.
  EXPECT_EQ(s.due_checks(2 * kSecond), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.take_events(INT64_MAX - 1).size(), 3u) << "overdue: a, b, c but not late";
}

}  // namespace
}  // namespace kestrin::schedule
