// The README tells a new user what is not kept and shows the requests a
// user sends; it must say what the code does, and every request it shows
// must be one the program reads.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/json_record.h"
#include "cli/host_client.h"
#include "cli/tests/cli_process.h"
#include "cli/tests/fake_host.h"
#include "engine/capture/schedule.h"
#include "engine/upkeep/retention.h"
#include "engine/vault/vault_capture.h"
#include "remote/store/kinds.h"
#include "remote/store/profile.h"
#include "remote/store/secrets.h"
#include "remote/targets/settings.h"
#include "sync/groups/groups.h"
#include "worker/protocol/host_request.h"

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

// The README's text with every run of white space made one blank, so that a
// phrase is found wherever the lines break.
std::string flowed(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out.push_back(blank ? ' ' : c);
  }
  return out;
}

// How deep a file may lie is said with the numbers `scan` warns with.
TEST(Readme, GivesTheDepthLimitsTheScanWarnsWith) {
  namespace vault = kestrin::vault;
  const std::string text = flowed(readme());
  EXPECT_NE(text.find("folders at most " + std::to_string(vault::kMaxWalkDepth) + " levels"),
            std::string::npos);
  for (const std::size_t names : {vault::kMaxSealedNames, vault::kMaxRelativeNames}) {
    EXPECT_NE(
        text.find("deeper than " + std::to_string(names) + " names below their protected folder"),
        std::string::npos)
        << names;
  }
}

// The single-quoted argument of every line of a shell example that begins
// with `command '` (it may run over several lines).
std::vector<std::string> quoted_after(const std::string& text, std::string_view command) {
  std::vector<std::string> out;
  const std::string start = "\n" + std::string(command) + " '";
  for (std::size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
    const std::size_t from = at + start.size();
    const std::size_t to = text.find('\'', from);
    if (to == std::string::npos) break;
    out.push_back(text.substr(from, to - from));
  }
  return out;
}

// Every host request the README shows is one the host reads as written.
TEST(Readme, EveryRequestShownReadsAsAHostRequest) {
  using kestrin_worker::protocol::HostRequest;
  const std::vector<std::string> asks = quoted_after(readme(), "ask");
  ASSERT_FALSE(asks.empty());
  for (const std::string& text : asks) {
    auto request = HostRequest::from_json(text);
    EXPECT_TRUE(request.has_value()) << text;
    if (!request || request->kind() != HostRequest::Kind::GroupSave) continue;
    // The group of a group_save reads as a group and is acceptable.
    auto group =
        kestrin_sync::groups::Group::from_json_value(request->get<HostRequest::GroupSave>().group);
    ASSERT_TRUE(group.has_value()) << group.error() << "\n" << text;
    EXPECT_EQ(group->validate(), std::nullopt) << text;
  }
}

// Every target list the README shows is stored as written: it reads as a
// list of profiles whose targets can run, names only fields of its kind,
// and holds no secret.
TEST(Readme, EveryTargetListShownIsAcceptedAsWritten) {
  namespace profile = kestrin_remote::profile;
  const std::vector<std::string> lists = quoted_after(readme(), "set_remotes");
  ASSERT_FALSE(lists.empty());
  for (const std::string& text : lists) {
    auto profiles = profile::read_profiles(text);
    ASSERT_TRUE(profiles.has_value()) << text;
    EXPECT_EQ(kestrin_remote::settings::list_fault(*profiles), std::nullopt) << text;
    for (const auto& p : *profiles) {
      const auto kind = kestrin_remote::kinds::kind(p.kind);
      ASSERT_TRUE(kind.has_value()) << p.kind;
      EXPECT_NE(kind->group, "cloud") << p.kind;
      for (const auto& [name, value] : p.fields) {
        EXPECT_NE(kind->field(name), nullptr) << p.kind << " has no field " << name;
      }
      EXPECT_TRUE(kestrin_remote::secrets::in_clear(p).empty()) << text;
    }
  }
}

// The README's table of target kinds names every field of every kind that
// has a store.
TEST(Readme, NamesEveryFieldOfEveryTargetKind) {
  const std::string text = readme();
  for (const std::string_view id : {"share", "s3", "webdav", "ftp", "sftp", "mysql", "mssql"}) {
    const std::string head = "\n| `" + std::string(id) + "` |";
    const std::size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos) << id;
    const std::string row = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    const auto kind = kestrin_remote::kinds::kind(id);
    ASSERT_TRUE(kind.has_value()) << id;
    for (const auto& field : kind->fields) {
      EXPECT_NE(row.find("`" + std::string(field.name) + "`"), std::string::npos)
          << id << " " << field.name;
    }
  }
}

// The table of target keys gives the schedule and the retention a target
// gets when it leaves them out, every key of each.
TEST(Readme, GivesTheScheduleAndRetentionATargetGetsByDefault) {
  namespace profile = kestrin_remote::profile;
  auto bare = profile::read_profiles(R"([{"id":"0123456789abcdef","name":"n","kind":"share"}])");
  ASSERT_TRUE(bare.has_value() && bare->size() == 1);
  const std::string text = readme();
  const std::pair<std::string_view, std::string> rows[] = {
      {"schedule", kestrin::json::to_json(bare->front().schedule)},
      {"retention", kestrin::json::to_json(bare->front().retention)},
  };
  for (const auto& [key, defaults] : rows) {
    const std::string head = "\n| `" + std::string(key) + "` |";
    const std::size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos) << key;
    const std::string row = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    EXPECT_NE(row.find("| `" + defaults + "` |"), std::string::npos)
        << key << " defaults to " << defaults << "\n"
        << row;
  }
}

// The exit code the README's table of backup-start gives a line the command
// prints; none when no row names it. A row's line may end in placeholders
// ("<kind>: <message>"), which stand for any text.
std::optional<int> documented_exit(const std::string& text, std::string_view printed) {
  static const std::regex row(R"(\n\| (\d+) \| `([^`]*)` \|)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator();
       ++it) {
    const std::string line = (*it)[2];
    const std::size_t open = line.find('<');
    if (open == std::string::npos ? printed == line
                                  : printed.starts_with(std::string_view(line).substr(0, open))) {
      return std::stoi((*it)[1]);
    }
  }
  return std::nullopt;
}

// Every outcome of backup-start is in the README with the exit code the
// command gives it, which are its own and not those of the help text.
TEST(Readme, GivesTheExitCodeOfEveryLineBackupStartPrints) {
  namespace protocol = kestrin_worker::protocol;
  using testing::FakeHost;
  testing::TempDir dir;
  const std::string socket = (dir / "host.sock").string();
  testing::ScopedEnv host_env{"KESTRIN_HOST", socket};
  // The wait for a host that never comes up passes at once: the clock moves
  // only when the command sleeps.
  std::chrono::steady_clock::time_point now{};
  BackupStartPacing pacing;
  pacing.now = [&] { return now; };
  pacing.sleep = [&](std::chrono::steady_clock::duration d) { now += d; };

  struct Case {
    const char* what;
    FakeHost::Answer backup;  // none: no host at all
  };
  const Case cases[] = {
      {"no host", nullptr},
      {"started", [](auto&) { return FakeHost::ok(protocol::Reply{protocol::Reply::Done{}}); }},
      {"refused", [](auto&) { return FakeHost::error("bad_request", "no such backup target"); }},
      // An answer too large for a frame never arrives.
      {"no answer", [](auto&) { return std::string(kestrin_ipc::kMaxFrame + 1, ' '); }},
  };
  const std::string text = readme();
  for (const Case& c : cases) {
    std::optional<FakeHost> host;
    if (c.backup) {
      host.emplace(socket, [&](const protocol::HostRequest& r) {
        return r.op() == "status" ? FakeHost::status_of("/v") : c.backup(r);
      });
      ASSERT_EQ(host->error(), "") << c.what;
    }
    StringWriter out;
    const int code =
        execute_backup_start(Command::BackupStart{"0123456789abcdef", "run"}, out, pacing);
    std::string line = out.text();
    if (line.ends_with('\n')) line.pop_back();
    EXPECT_EQ(documented_exit(text, line), std::optional<int>(code)) << c.what << ": " << line;
  }
}

}  // namespace
}  // namespace kestrin_cli
