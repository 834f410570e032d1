// Backup targets, the history of past jobs, the schedule and the job slot.

#include "worker/backup.h"
#include "worker/backup_exclude.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace kestrin_worker::backup {
namespace {

using namespace std::chrono_literals;
namespace json = kestrin::json;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("kestrin-backup-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs with the local time zone set to `tz`.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Unix seconds of a UTC date and time.
std::int64_t utc(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<std::int64_t>(::timegm(&tm));
}

// A target's exclude patterns against paths below a protected folder: a
// whole name of any component, letters in either case.
TEST(Exclude, PatternsMatchWholeNamesOfAnyComponent) {
  struct Case {
    const char* path;
    std::vector<std::string> patterns;
    bool excluded;
  };
  const std::vector<Case> cases = {
      {"film.bin", {"*.bin"}, true},
      {"film.BIN", {"*.bin"}, true},
      {"film.bin.txt", {"*.bin"}, false},
      {"cache/a/b.txt", {"cache"}, true},
      {"a/cache/b.txt", {"CACHE"}, true},
      {"cached/b.txt", {"cache"}, false},
      {"a/b.txt", {"a/b.txt"}, false},
      {"notes.md", {"note?.md"}, true},
      {"notes.md", {"note?.txt", "*.md"}, true},
      {"notes.md", {}, false},
      {"x.tmp2", {"*.tmp"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(excluded(fs::path(c.path), c.patterns), c.excluded) << c.path;
  }
}

TEST(Profiles, AProfileReadsWithItsDefaultsAndWritesBackInTableOrder) {
  auto read = read_profiles(R"([{"kind":"sftp","name":"nas","id":"0123456789abcdef","x":[1]}])");
  ASSERT_EQ(read.size(), 1u);
  const Profile& p = read[0];
  EXPECT_FALSE(p.encrypt);
  EXPECT_TRUE(p.write_only);
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ(p.schedule, Schedule{});
  EXPECT_TRUE(p.schedule.valid());
  EXPECT_EQ(p.retention, Retention{});
  EXPECT_EQ(p.to_json(),
            R"({"id":"0123456789abcdef","name":"nas","kind":"sftp","fields":{},"encrypt":false,)"
            R"("write_only":true,"enabled":false,"schedule":{"every":"off","at":120,"weekday":4,)"
            R"("kind":"incremental","wake":false},"retention":{"prune":true,"keep_days":30,)"
            R"("keep_min":7,"max_gb":0}})");

  // One unreadable profile makes the whole list unreadable: no profiles.
  const char* unreadable[] = {
      "",
      "{}",
      "[1]",
      R"([{"name":"n","kind":"k"}])",
      R"([{"id":"a","name":"n","kind":"k","id":"b"}])",
      R"([{"id":"a","name":"n","kind":"k"},{"id":"b"}])",
      R"([{"id":"a","name":"n","kind":"k","schedule":{"at":70000}}])",
  };
  for (const char* list : unreadable) EXPECT_TRUE(read_profiles(list).empty()) << list;
}

TEST(Profiles, ScheduleValidity) {
  const std::pair<Schedule, bool> cases[] = {
      {Schedule{"daily", 1439, 6, "full", false}, true},
      {Schedule{"daily", 1440, 4, "full", false}, false},
      {Schedule{"weekly", 120, 7, "full", false}, false},
      {Schedule{"monthly", 120, 4, "full", false}, false},
      {Schedule{"daily", 120, 4, "Full", false}, false},
  };
  for (const auto& [schedule, valid] : cases) EXPECT_EQ(schedule.valid(), valid) << schedule.every;
}

TEST(History, BadLinesAreSkippedAndTheRestFoldedPerTarget) {
  TempDir dir;
  const std::string base = R"("name":"nas","started":100,"files":5,"uploaded":2,"bytes_sent":7)";
  std::ofstream(dir.path() / "history.jsonl")
      // t1: a success, three failures, a cancelled run, then a verify.
      << R"({"target":"t1","action":"run","ended":110,"generation":3,"kept":2,)" << base
      << R"(,"warning":"prune_denied"})"
      << "\r\n"
      << "\n"
      << R"({"target":"t1","action":"run","ended":120,"error":"network","generation":0,)" << base
      << "}\n"
      << R"({"target":"t1","action":"full","ended":130,"error":"network","generation":0,)" << base
      << "}\n"
      << R"({"target":"t1","action":"run","ended":135,"error":"network","generation":0,)" << base
      << "}\n"
      << R"({"target":"t1","action":"run","ended":140,"error":"cancelled","generation":0,)" << base
      << "}\n"
      << R"({"target":"t1","action":"verify","ended":150,"generation":3,"more":1,)" << base
      << "}\n"
      // Skipped: no generation, a key twice, something after the object.
      << R"({"target":"t0","action":"run","ended":1,)" << base << "}\n"
      << R"({"target":"t0","action":"run","ended":1,"generation":1,"files":1,)" << base << "}\n"
      << R"({"target":"t0","action":"run","ended":1,"generation":1,)" << base << "} x\n"
      << "not json\n"
      // t2: one success; the last line has no line feed.
      << R"({"target":"t2","action":"run","ended":200,"generation":9,)" << base << "}";

  EXPECT_EQ(read_history(dir.path()).size(), 7u);
  const auto all = summaries(dir.path());
  ASSERT_EQ(all.size(), 2u);
  const protocol::BackupSummary& t1 = all[0];
  EXPECT_EQ(t1.target, "t1");
  EXPECT_EQ(t1.last_action, "verify");
  EXPECT_EQ(t1.last_ended, 150);
  EXPECT_FALSE(t1.last_error.has_value());
  EXPECT_EQ(t1.last_success, 110);
  EXPECT_EQ(t1.generation, 3u);
  EXPECT_EQ(t1.kept, 2u);
  EXPECT_EQ(t1.warning, "prune_denied");
  EXPECT_EQ(t1.failures, 3u);
  EXPECT_EQ(all[1].target, "t2");
  EXPECT_EQ(all[1].last_success, 200);
  EXPECT_EQ(all[1].failures, 0u);

  // A line that is not UTF-8 is skipped like any bad line; a missing file
  // is no history.
  std::ofstream(dir.path() / "history.jsonl", std::ios::app) << "\n\xff\n";
  EXPECT_EQ(read_history(dir.path()).size(), 7u);
  EXPECT_TRUE(summaries(dir.path() / "nowhere").empty());
  EXPECT_EQ(state_dir("/v/vault"), fs::path("/v/vault/backup"));
  EXPECT_EQ(keep_list_path("/v/vault/backup/index-a-1.sqlite"),
            fs::path("/v/vault/backup/index-a-1.keep.json"));
}

Record history_record(std::uint64_t n, std::size_t name_length = 10) {
  Record r;
  r.target = "0123456789abcdef";
  r.name = std::string(name_length, 'n');
  r.action = "run";
  r.started = 100;
  r.ended = 100 + static_cast<std::int64_t>(n);
  r.generation = n;
  return r;
}

TEST(History, AppendTrimsPastTheLimitToTheLast199) {
  TempDir dir;
  append_history(dir.path(), history_record(1));
  ASSERT_EQ(read_history(dir.path()).size(), 1u);

  // Lines that fill the file to exactly 256 KiB: no trim at the next append.
  TempDir exact;
  const std::size_t bare = json::to_json(history_record(0, 0)).size() + 1;
  const std::size_t line = bare + 10;
  std::size_t count = (kHistoryTrimAbove - bare) / line;
  {
    std::ofstream out(exact.path() / "history.jsonl", std::ios::binary);
    for (std::size_t i = 0; i < count; ++i) out << json::to_json(history_record(0)) << "\n";
    const std::size_t last = kHistoryTrimAbove - count * line;  // at least `bare`
    out << json::to_json(history_record(0, last - bare)) << "\n";
    ++count;
  }
  ASSERT_EQ(fs::file_size(exact.path() / "history.jsonl"), kHistoryTrimAbove);
  append_history(exact.path(), history_record(7));
  EXPECT_EQ(read_history(exact.path()).size(), count + 1);
  // Now one line past the limit: trimmed to the last 199 plus the new one.
  append_history(exact.path(), history_record(8));
  const auto trimmed = read_history(exact.path());
  ASSERT_EQ(trimmed.size(), kHistoryKeep + 1);
  EXPECT_EQ(trimmed.back().generation, 8u);
  EXPECT_EQ(trimmed[kHistoryKeep - 1].generation, 7u);

  // 150 long records above 256 KiB: all kept, the new one appended.
  TempDir long_lines;
  for (std::uint64_t i = 1; i <= 150; ++i) {
    append_history(long_lines.path(), history_record(i, 2000));
  }
  ASSERT_GT(fs::file_size(long_lines.path() / "history.jsonl"), kHistoryTrimAbove);
  append_history(long_lines.path(), history_record(151));
  EXPECT_EQ(read_history(long_lines.path()).size(), 151u);
}

TEST(History, ALongFileShowsItsNewestRecordsAndACutCharacterHidesNothing) {
  TempDir dir;
  // 600 KiB of records whose names hold two-byte characters: wherever the
  // 512 KiB window starts, it may cut one.
  {
    std::ofstream out(dir.path() / "history.jsonl", std::ios::binary);
    std::uint64_t n = 0;
    std::size_t written = 0;
    while (written < 600 * 1024) {
      Record r = history_record(++n);
      r.name.clear();
      for (int i = 0; i < 100; ++i) r.name += "\xc3\xa9";
      const std::string line = json::to_json(r) + "\n";
      out << line;
      written += line.size();
    }
    out << json::to_json(history_record(999'999)) << "\n";
  }
  const auto records = read_history(dir.path());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().generation, 999'999u);
  EXPECT_EQ(summaries(dir.path()).front().generation, 999'999u);
}

TEST(Schedule, TheLatestSlotDecides) {
  const LocalZone zone("UTC0");
  const auto summary = [](std::int64_t started, std::int64_t ended, std::int64_t success) {
    protocol::BackupSummary s;
    s.last_started = started;
    s.last_ended = ended;
    s.last_success = success;
    return std::optional(s);
  };
  const Schedule daily{"daily", 120, 4, "incremental", false};
  const Schedule hourly{"hourly", 90, 4, "incremental", false};
  const Schedule weekly{"weekly", 120, 4, "full", false};  // Fridays at 02:00
  const std::int64_t yesterday_0205 = utc(2024, 5, 9, 2, 5);
  struct Case {
    const char* what;
    Schedule schedule;
    std::optional<protocol::BackupSummary> summary;
    std::int64_t now;
    bool due;
  };
  const Case cases[] = {
      {"off", Schedule{}, std::nullopt, utc(2024, 5, 10, 12, 0), false},
      {"invalid", Schedule{"daily", 1440, 4, "full", false}, std::nullopt, utc(2024, 5, 10, 12, 0),
       false},
      {"never ran", daily, std::nullopt, utc(2024, 5, 10, 0, 0), true},
      {"before today's slot", daily, summary(yesterday_0205, yesterday_0205, yesterday_0205),
       utc(2024, 5, 10, 1, 59, 59), false},
      {"at today's slot", daily, summary(yesterday_0205, yesterday_0205, yesterday_0205),
       utc(2024, 5, 10, 2, 0, 0), true},
      {"hourly before :30", hourly, summary(0, 0, utc(2024, 5, 10, 9, 31)),
       utc(2024, 5, 10, 10, 29), false},
      {"hourly at :30", hourly, summary(0, 0, utc(2024, 5, 10, 9, 31)), utc(2024, 5, 10, 10, 30),
       true},
      // Friday 01:00: the slot is the Friday before.
      {"weekly early friday", weekly, summary(0, 0, utc(2024, 5, 3, 2, 10)), utc(2024, 5, 10, 1, 0),
       false},
      // Saturday: the slot is the day before.
      {"weekly saturday", weekly, summary(0, 0, utc(2024, 5, 3, 2, 10)), utc(2024, 5, 11, 0, 0),
       true},
      // A run after the slot failed at 02:03: tried again half an hour later.
      {"failed, too soon", daily, summary(utc(2024, 5, 10, 2, 0, 5), utc(2024, 5, 10, 2, 3), 0),
       utc(2024, 5, 10, 2, 32, 59), false},
      {"failed, again", daily, summary(utc(2024, 5, 10, 2, 0, 5), utc(2024, 5, 10, 2, 3), 0),
       utc(2024, 5, 10, 2, 33), true},
  };
  for (const Case& c : cases) EXPECT_EQ(due_now(c.schedule, c.summary, c.now), c.due) << c.what;
}

TEST(Schedule, SlotsAcrossTheClockChanges) {
  // Central Europe: 02:00 to 03:00 is skipped on the last Sunday of March,
  // 02:00 to 03:00 happens twice on the last Sunday of October.
  const LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const auto succeeded_at = [](std::int64_t when) {
    protocol::BackupSummary s;
    s.last_started = when;
    s.last_ended = when;
    s.last_success = when;
    return std::optional(s);
  };
  // 02:30 does not exist on 2024-03-31: the slot is 03:30 CEST, 01:30 UTC.
  const Schedule skipped{"daily", 150, 4, "incremental", false};
  const std::int64_t spring = utc(2024, 3, 31, 2, 0);
  EXPECT_TRUE(due_now(skipped, succeeded_at(utc(2024, 3, 31, 1, 29)), spring));
  EXPECT_FALSE(due_now(skipped, succeeded_at(utc(2024, 3, 31, 1, 31)), spring));
  // 02:30 happens twice on 2024-10-27: the earlier, 00:30 UTC, is the slot.
  const std::int64_t autumn = utc(2024, 10, 27, 2, 0);
  EXPECT_FALSE(due_now(skipped, succeeded_at(utc(2024, 10, 27, 0, 45)), autumn));
  EXPECT_TRUE(due_now(skipped, succeeded_at(utc(2024, 10, 27, 0, 15)), autumn));
}

TEST(Seed, SixtyFourHexDigitsOfEitherCase) {
  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto a = seed_from_hex(lower);
  const auto b = seed_from_hex(upper);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->array(), b->array());
  EXPECT_EQ((*a)[1], 0x11);
  EXPECT_EQ((*a)[31], 0xff);
  for (const std::string& bad : {lower.substr(1), lower + "0", lower.substr(1) + "g"}) {
    EXPECT_FALSE(seed_from_hex(bad).has_value()) << bad;
  }
}

TEST(JobSlot, OneJobAtATimeAndOnlyTheThreeActions) {
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  Backups slot([&](const JobRun& job) {
    ++runs;
    job.report(Progress{"uploading", 1, 4, 10, 40, 3, std::nullopt});
    while (!release.load() && !job.cancel.load()) std::this_thread::sleep_for(2ms);
    Outcome out;
    if (job.cancel.load()) out.error = "cancelled";
    out.bytes_sent = 9;
    return out;
  });
  Profile target;
  target.id = "0123456789abcdef";
  target.name = "nas";
  for (const char* action : {"Run", "run ", "", "backup"}) {
    EXPECT_EQ(slot.start(action, target, {}).error(), "bad_request") << action;
  }
  EXPECT_FALSE(slot.info().has_value());
  slot.cancel();  // nothing runs: nothing to cancel

  TempDir dir;
  const fs::path snapshot = dir.path() / "index-x-1.sqlite";
  std::ofstream(snapshot) << "index";
  std::ofstream(keep_list_path(snapshot)) << "[]";
  ASSERT_TRUE(slot.start("full", target, Prepared{"", "", snapshot, {}}).has_value());
  EXPECT_TRUE(slot.busy());
  EXPECT_EQ(slot.start("verify", target, {}).error(), "busy");
  for (int i = 0; i < 500 && slot.info()->phase != "uploading"; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  auto running = slot.info();
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->target, "0123456789abcdef");
  EXPECT_EQ(running->name, "nas");
  EXPECT_EQ(running->action, "full");
  EXPECT_EQ(running->phase, "uploading");
  EXPECT_EQ(running->bytes_done, 10u);
  EXPECT_FALSE(running->done_secs_ago.has_value());

  slot.cancel();
  for (int i = 0; i < 500 && slot.busy(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_FALSE(slot.busy());
  auto ended = slot.info();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->phase, "failed");
  EXPECT_EQ(ended->error, "cancelled");
  EXPECT_EQ(ended->bytes_sent, 9u);
  EXPECT_EQ(ended->done_secs_ago, 0u);
  EXPECT_FALSE(ended->eta_secs.has_value());
  // The job's snapshot and keep list go with it.
  EXPECT_FALSE(fs::exists(snapshot));
  EXPECT_FALSE(fs::exists(keep_list_path(snapshot)));

  // The next job replaces the ended one.
  release = true;
  ASSERT_TRUE(slot.start("run", target, {}).has_value());
  for (int i = 0; i < 500 && slot.busy(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(slot.info()->phase, "done");
  EXPECT_EQ(runs.load(), 2);
}

// The names in the state folder that begin with `prefix`, in byte order.
std::vector<std::string> names_in(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What a job whose process died left in the state folder is recorded once
// and removed, while what a running job holds stays, however often it is
// looked at; that job's own end then leaves its own line and nothing else.
TEST(JobSlot, WhatADeadJobLeftIsRecordedAndARunningJobIsLeftAlone) {
  TempDir vault;
  const fs::path dir = state_dir(vault.path());
  ASSERT_TRUE(make_state_dir(dir));
  const auto put = [&](const std::string& name, std::string_view text) {
    std::ofstream(dir / name) << text;
  };
  // A job that died while it ran for target ...02, 42 s after its start
  // with 105 MB sent, as its mark last said: its mark, its snapshot and keep
  // list; the target holds generation 7.
  Record mark;
  mark.target = "0000000000000002";
  mark.name = "old nas";
  mark.action = "full";
  mark.started = 1'700'000'000;
  mark.ended = 1'700'000'042;
  mark.bytes_sent = 105'000'000;
  std::string text = json::to_json(mark);
  text.insert(text.size() - 1, R"(,"kind":"sftp")");
  put("running-0000000000000002-77.json", text);
  put("0000000000000002.json", R"({"target_id":"0000000000000002","uploaded":{},)"
                               R"("last_generation":7})");
  put("index-0000000000000002-5.sqlite", "stale snapshot");
  put("index-0000000000000002-5.keep.json", "[]");
  // A keep list without its snapshot, and a mark that does not read.
  put("index-0000000000000002-4.keep.json", "[]");
  put("running-0000000000000003-1.json", "{\"target\":");
  // A link under a snapshot's name is not the system's: neither it nor what
  // it points at is touched.
  put("elsewhere", "not a snapshot");
  fs::create_symlink(dir / "elsewhere", dir / "index-link.sqlite");

  std::atomic<bool> release{false};
  Backups slot([&](const JobRun&) {
    while (!release.load()) std::this_thread::sleep_for(2ms);
    return Outcome{};
  });
  Profile target;
  target.id = "0000000000000001";
  target.name = "nas";
  const fs::path snapshot = dir / "index-0000000000000001-9.sqlite";
  put(snapshot.filename().string(), "live snapshot");
  put(keep_list_path(snapshot).filename().string(), "[]");
  ASSERT_TRUE(slot.start("run", target, Prepared{vault.path().string(), "v", snapshot, {}}));

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const std::vector<JobNote> ended = clear_ended_jobs(dir);
    ASSERT_EQ(ended.size(), pass == 0 ? 1u : 0u);
    if (pass == 0) {
      EXPECT_EQ(note_line(ended[0]),
                "backup failed: kind=sftp target=0000000000000002 action=full "
                "result=interrupted bytes=105000000 seconds=42: " +
                    std::string(kInterruptedText));
    }
    const auto lines = read_history(dir);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "0000000000000002");
    EXPECT_EQ(lines[0].name, "old nas");
    EXPECT_EQ(lines[0].action, "full");
    EXPECT_EQ(lines[0].started, 1'700'000'000);
    EXPECT_GE(lines[0].ended, lines[0].started);
    EXPECT_EQ(lines[0].error, std::optional<std::string>("interrupted"));
    EXPECT_EQ(lines[0].message, std::optional<std::string>(kInterruptedText));
    EXPECT_EQ(lines[0].generation, 7u);
    EXPECT_EQ(lines[0].bytes_sent, 105'000'000u);
    EXPECT_EQ(names_in(dir, "index-"),
              (std::vector<std::string>{"index-0000000000000001-9.keep.json",
                                        "index-0000000000000001-9.sqlite", "index-link.sqlite"}));
    const auto marks = names_in(dir, "running-");
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_TRUE(marks[0].starts_with("running-0000000000000001-")) << marks[0];
    EXPECT_TRUE(fs::exists(dir / "elsewhere"));
  }
  EXPECT_TRUE(slot.busy());

  release = true;
  for (int i = 0; i < 500 && slot.busy(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_FALSE(slot.busy());
  const auto lines = read_history(dir);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].target, "0000000000000001");
  EXPECT_EQ(lines[1].error, std::nullopt);
  EXPECT_EQ(names_in(dir, "running-"), std::vector<std::string>{});
  EXPECT_EQ(names_in(dir, "index-"), std::vector<std::string>{"index-link.sqlite"});
  EXPECT_EQ(clear_ended_jobs(dir).size(), 0u);
  EXPECT_EQ(read_history(dir).size(), 2u);
}

// A running job's mark says how far it got, once it sent more and then
// whenever it sends more, at most every 2 seconds, and stays its job's:
// nothing records it while the job runs. A slot records what a job whose
// process died left, and notes its end for the watcher.
TEST(JobSlot, ARunningJobsMarkSaysWhatItSentAndADeadJobsEndIsNoted) {
  TempDir vault;
  const fs::path dir = state_dir(vault.path());
  ASSERT_TRUE(make_state_dir(dir));
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> release{false};
  Backups slot([&](const JobRun& job) {
    std::uint64_t told = 0;
    while (!release.load()) {
      if (sent.load() != told) {
        told = sent.load();
        Progress p;
        p.phase = "uploading";
        p.bytes_sent = told;
        job.report(p);
      }
      std::this_thread::sleep_for(1ms);
    }
    return Outcome{};
  });
  Profile target;
  target.id = "0000000000000001";
  target.name = "nas";
  target.kind = "webdav";
  ASSERT_TRUE(slot.start("run", target, Prepared{vault.path().string(), "v", std::nullopt, {}}));
  const auto mark = [&]() -> std::optional<Record> {
    const auto names = names_in(dir, "running-");
    if (names.size() != 1) return std::nullopt;
    std::ifstream in(dir / names[0]);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(R"("kind":"webdav")"), std::string::npos) << text;
    const auto lines = parse_history(text);
    return lines.size() == 1 ? std::optional<Record>(lines[0]) : std::nullopt;
  };
  const auto says = [&](std::uint64_t bytes) {
    for (int i = 0; i < 6000; ++i) {
      slot.keep_mark();
      const auto m = mark();
      if (m && m->bytes_sent == bytes) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  ASSERT_TRUE(mark().has_value());
  EXPECT_EQ(mark()->bytes_sent, 0u);
  sent = 4096;
  EXPECT_TRUE(says(4096));
  sent = 10'000;
  EXPECT_TRUE(says(10'000));
  EXPECT_EQ(clear_ended_jobs(dir).size(), 0u);
  EXPECT_EQ(slot.record_ended_jobs(dir), 0u);
  release = true;
  for (int i = 0; i < 500 && slot.busy(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_FALSE(slot.busy());
  EXPECT_EQ(names_in(dir, "running-"), std::vector<std::string>{});
  EXPECT_EQ(read_history(dir).back().bytes_sent, 10'000u);
  (void)slot.take_notes();

  // Left by a job whose process died.
  Record left;
  left.target = "0000000000000003";
  left.name = "old";
  left.action = "run";
  left.started = 1'700'000'000;
  left.ended = 1'700'000'000;
  std::ofstream(dir / "running-0000000000000003-1.json") << json::to_json(left);
  std::ofstream(dir / "remotes.json")
      << R"([{"id":"0000000000000003","name":"old","kind":"share","fields":{"path":"/b"}}])";
  EXPECT_EQ(slot.record_ended_jobs(dir), 1u);
  const std::vector<JobNote> notes = slot.take_notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(note_line(notes[0]),
            "backup failed: kind=share target=0000000000000003 action=run result=interrupted "
            "bytes=0 seconds=0: " +
                std::string(kInterruptedText));
}

}  // namespace
}  // namespace kestrin_worker::backup
