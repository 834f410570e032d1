// The lines a watching program prints about sync events: a round that keeps
// failing the same way is said once, until its error changes or a round
// works again; conflict copies are named up to a bound and counted beyond
// it; joins are said on both sides; names from other devices cannot forge
// a line.

#include "sync/service/notices.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sync/ledger/activity.h"

namespace kestrin_sync::service {
namespace {

constexpr std::string_view kFolder = "/home/anna/Photos";

class Lines : public ::testing::Test {
 protected:
  void SetUp() override {
    notices.set_sink([this](std::string line) { said.push_back(std::move(line)); });
  }
  // One round with `device` ("a" or "b") of the one share; no events.
  void round(const std::string& device, std::optional<std::string> error) {
    notices.round(kFolder, "share", device, device == "a" ? "Laptop" : "Desk", error, {});
  }

  Notices notices;
  std::vector<std::string> said;
};

TEST_F(Lines, AFailingRoundIsSaidOnceUntilItChangesOrWorks) {
  struct Step {
    const char* device;
    std::optional<std::string> error;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
  };
  const std::string pre = "sync /home/anna/Photos: ";
  const std::vector<Case> cases = {
      {"rounds that work say nothing", {{"a", std::nullopt}, {"a", std::nullopt}}, {}},
      {"the same failure every round",
       {{"a", "connection refused"}, {"a", "connection refused"}, {"a", "connection refused"}},
       {pre + "sync with Laptop failed: connection refused"}},
      {"a failure that changes is said again, and so is one that changes back",
       {{"a", "connection refused"},
        {"a", "timed out"},
        {"a", "timed out"},
        {"a", "connection refused"}},
       {pre + "sync with Laptop failed: connection refused",
        pre + "sync with Laptop failed: timed out",
        pre + "sync with Laptop failed: connection refused"}},
      {"a round that works again ends the failure",
       {{"a", "connection refused"},
        {"a", std::nullopt},
        {"a", std::nullopt},
        {"a", "connection refused"}},
       {pre + "sync with Laptop failed: connection refused", pre + "sync with Laptop works again",
        pre + "sync with Laptop failed: connection refused"}},
      {"each device fails on its own",
       {{"a", "disk full"}, {"b", "disk full"}, {"a", "disk full"}, {"b", std::nullopt}},
       {pre + "sync with Laptop failed: disk full", pre + "sync with Desk failed: disk full",
        pre + "sync with Desk works again"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notices fresh;
    std::vector<std::string> lines;
    fresh.set_sink([&](std::string line) { lines.push_back(std::move(line)); });
    for (const Step& s : c.steps) {
      fresh.round(kFolder, "share", s.device, std::string(s.device) == "a" ? "Laptop" : "Desk",
                  s.error, {});
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(Lines, ConflictCopiesAreNamedUpToTheBoundAndCountedBeyondIt) {
  // The events as a round's batch hands them over, with more conflicts
  // than the log keeps: the oldest come as a summary that counts them.
  activity::Batch batch;
  const std::size_t made = activity::kMaxEvents + 5;
  for (std::size_t i = 0; i < made; ++i) {
    activity::Event e = activity::Event::at(1, activity::Kind::Conflict, "Laptop");
    e.p = "docs/f" + std::to_string(i) + " (conflict Laptop 2025-01-01 1200).txt";
    batch.push(std::move(e));
  }
  batch.push(activity::Event::at(1, activity::Kind::Received, "Laptop"));
  notices.round(kFolder, "share", "a", "Laptop", std::nullopt, std::move(batch).into_events());

  ASSERT_EQ(said.size(), kConflictLines + 1);
  for (std::size_t i = 0; i < kConflictLines; ++i) {
    EXPECT_TRUE(said[i].starts_with("sync /home/anna/Photos: conflict copy docs/f")) << said[i];
    EXPECT_TRUE(said[i].ends_with(
        " (conflict Laptop 2025-01-01 1200).txt holds Laptop's version of a file changed on "
        "both sides"))
        << said[i];
  }
  EXPECT_EQ(said.back(), "sync /home/anna/Photos: " + std::to_string(made - kConflictLines) +
                             " more conflict copies made with Laptop (the folder's activity "
                             "lists them)");
}

TEST_F(Lines, ChangesMovedAsideAndJoinsAreSaidAndOtherEventsAreNot) {
  activity::Event kept = activity::Event::at(1, activity::Kind::KeptCopy, "Owner PC");
  kept.n = 3;
  notices.round(kFolder, "share", "a", "Owner PC", std::nullopt,
                {kept, activity::Event::at(1, activity::Kind::Sent, "Owner PC"),
                 activity::Event::at(1, activity::Kind::Recycled, "Owner PC")});
  notices.logged(kFolder, activity::Event::at(1, activity::Kind::Added, "Desk"));
  notices.logged(kFolder, activity::Event::at(1, activity::Kind::Joined, "Owner PC"));
  notices.logged(kFolder, activity::Event::at(1, activity::Kind::Revoked, "Desk"));
  EXPECT_EQ(said, (std::vector<std::string>{
                      "sync /home/anna/Photos: 3 file(s) changed here moved to conflict copies: "
                      "this device may only read the folder, and Owner PC's versions took their "
                      "place",
                      "sync /home/anna/Photos: Desk joined",
                      "sync /home/anna/Photos: joined, shared by Owner PC",
                  }));
}

TEST_F(Lines, NamesFromOtherDevicesCannotBreakALine) {
  // A device name, a path and an error, each with a line feed and an
  // escape sequence that would forge a line or move the terminal's cursor.
  activity::Event e;
  e.t = 1;
  e.k = activity::Kind::Conflict;
  e.d = "Laptop\n1700000000 captured=9";
  e.p = "a\r\x1b[2Kb.txt";
  notices.round("/srv/\nfolders", "share", "a", "Laptop\n1700000000 fake", "bad\nthing", {e});
  notices.logged(kFolder, activity::Event::at(1, activity::Kind::Added, ""));
  ASSERT_EQ(said.size(), 3u);
  for (const std::string& line : said) {
    for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
  }
  EXPECT_EQ(said[1], "sync /srv/folders: sync with Laptop1700000000 fake failed: badthing");
  // A device without a name is still named.
  EXPECT_EQ(said[2], "sync /home/anna/Photos: the other device joined");
}

TEST_F(Lines, NothingIsSaidOrRememberedWithoutASink) {
  notices.set_sink({});
  round("a", "connection refused");
  notices.logged(kFolder, activity::Event::at(1, activity::Kind::Added, "Desk"));
  // The failure was never said, so the first sink hears of it.
  notices.set_sink([this](std::string line) { said.push_back(std::move(line)); });
  round("a", "connection refused");
  EXPECT_EQ(said, std::vector<std::string>{
                      "sync /home/anna/Photos: sync with Laptop failed: connection refused"});
}

}  // namespace
}  // namespace kestrin_sync::service
