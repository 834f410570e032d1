// The README tells a new user what is not kept and shows the requests a
// user sends; it must say what the code does, and every request it shows
// must be one the program reads.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "engine/capture/schedule.h"
#include "engine/upkeep/retention.h"
#include "engine/vault/vault_capture.h"
#include "remote/store/kinds.h"
#include "remote/store/profile.h"
#include "remote/store/secrets.h"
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
// list of profiles of kinds that have a store, names only fields of its
// kind, and holds no secret.
TEST(Readme, EveryTargetListShownIsAcceptedAsWritten) {
  namespace profile = kestrin_remote::profile;
  const std::vector<std::string> lists = quoted_after(readme(), "set_remotes");
  ASSERT_FALSE(lists.empty());
  for (const std::string& text : lists) {
    auto profiles = profile::read_profiles(text);
    ASSERT_TRUE(profiles.has_value()) << text;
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

}  // namespace
}  // namespace kestrin_cli
