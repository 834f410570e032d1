/*
 * These tests cover the group records as plain values: the rules a group must pass, its JSON form
 * in both directions, and the text checks on ids and paths. Paths are treated purely as text, so
 * the folders named need not exist. Error messages and written JSON are compared in full, so a
 * change of wording, key order or default shows up here.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "sync/groups/groups.h"
#include "sync/groups/paths.h"

namespace {

using namespace kestrin_sync::groups;
namespace json = kestrin::json;

// The other fields keep their defaults, which the expected JSON below relies on: two_way, rank 0,
// 90 days for deleted files, enabled.
Member member(std::string id, std::string path) {
  Member m;
  m.id = std::move(id);
  m.path = std::move(path);
  return m;
}

Group group_of(std::vector<Member> members) {
  Group g;
  g.id = "g1";
  g.name = "Photos";
  g.members = std::move(members);
  return g;
}

struct ValidateCase {
  const char* what;
  Group group;
  // Empty when the group is valid; otherwise the exact message expected.
  std::optional<std::string> message;
};

// validate() stops at the first broken rule. A lone member with a bad pattern is therefore told
// about the number of members, not about the pattern.
TEST(GroupValidate, RulesInOrder) {
  Member bad_rules = member("m2", "/b");
  // The first pattern is fine and the second is not, so the message must quote the second.
  bad_rules.excludes = {"ok", "../x"};
  Member empty_id = member("", "/b");
  // Overlap is judged on comparable text and by whole folder names: "/data/a" and "/data/ab" share
  // a prefix but are separate, while "/data" contains "/data/a". The two members are named in list
  // order, whichever lies inside the other. A bad pattern of the group itself is reported under
  // the first member.
  const std::vector<ValidateCase> cases = {
      {"no members", group_of({}), "a group needs at least two members"},
      {"one member, also with a bad pattern",
       [] {
         Group g = group_of({member("m1", "/a")});
         g.excludes = {"../x"};
         return g;
       }(),
       "a group needs at least two members"},
      {"repeated id", group_of({member("m1", "/a"), member("m1", "/b")}),
       "member ids must be unique and not empty"},
      {"empty id", group_of({member("m1", "/a"), empty_id}),
       "member ids must be unique and not empty"},
      {"same folder by case and slash", group_of({member("a", "/data/A"), member("b", "/DATA/a/")}),
       "a and b are the same folder or inside each other"},
      {"back slashes",
       group_of({member("a", "/Users/Ann/Docs/"), member("b", "\\Users\\Ann\\Docs")}),
       "a and b are the same folder or inside each other"},
      {"nested", group_of({member("a", "/data"), member("b", "/data/a")}),
       "a and b are the same folder or inside each other"},
      {"nested the other way", group_of({member("a", "/data/a/x"), member("b", "/data/a")}),
       "a and b are the same folder or inside each other"},
      {"common prefix only", group_of({member("a", "/data/a"), member("b", "/data/ab")}),
       std::nullopt},
      {"second and third overlap",
       group_of({member("x", "/one"), member("y", "/two"), member("z", "/two/sub")}),
       "y and z are the same folder or inside each other"},
      {"bad member pattern", group_of({member("m1", "/a"), bad_rules}),
       "m2: pattern not allowed: ../x"},
      {"empty pattern of the group names the first member",
       [] {
         Group g = group_of({member("m1", "/a"), member("m2", "/b")});
         g.excludes = {"///"};
         return g;
       }(),
       "m1: empty pattern: ///"},
      {"equal ranks, odd roles, relative paths",
       [] {
         Group g = group_of({member("m1", "rel"), member("m2", "/b")});
         // Two disabled members that only send can achieve nothing together, and one path is
         // relative, yet the record is valid: validate() does not judge whether a group is useful.
         g.members[0].role = Role::SendOnly;
         g.members[1].role = Role::SendOnly;
         g.members[0].enabled = false;
         g.members[1].enabled = false;
         return g;
       }(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.group.validate(), c.message) << c.what;
  }
}

TEST(GroupNorm, ComparableText) {
  EXPECT_EQ(norm("/Users/Ann/Docs/"), "/users/ann/docs");
  EXPECT_EQ(norm("\\Users\\Ann\\Docs"), "/users/ann/docs");
  // A path of slashes alone becomes empty, because trailing slashes are dropped down to the last
  // one.
  EXPECT_EQ(norm("///"), "");
  // Lower-casing goes beyond ASCII here, unlike the check for clashing file names in an analysis.
  EXPECT_EQ(norm("/ÄRGER/Σ"), "/ärger/σ");
  // The byte 0xFF is not valid UTF-8 and becomes U+FFFD, which is the three bytes EF BF BD. The
  // result is for comparing, not for opening files.
  EXPECT_EQ(norm(std::string("/a\xff", 3)), "/a\xef\xbf\xbd");
  // Dot components are kept as they are, so two spellings of one folder that differ in this way do
  // not compare equal.
  EXPECT_EQ(norm("/a/./b/.."), "/a/./b/..");
}

TEST(GroupJson, DefaultsWhenKeysAreMissing) {
  auto v = json::parse(
      R"({"id":"g","name":"n","comment":"x","members":[{"id":"m1","path":"/a","role":"two_way","rank":3,"extra":1},)"
      R"({"id":"m2","path":"/b","role":"update_only","rank":0,"keep_deleted_days":null}]})",
      16);
  ASSERT_TRUE(v);
  // The unknown keys "comment" and "extra" are passed over without an error.
  auto g = Group::from_json_value(*v);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->excludes.size(), 0u);
  EXPECT_FALSE(g->never_download_online_only);
  EXPECT_EQ(g->every_minutes, std::nullopt);
  const Member& a = g->members[0];
  EXPECT_EQ(a.label, "");
  EXPECT_TRUE(a.excludes.empty());
  EXPECT_TRUE(a.enabled);
  // A missing key and a null differ: missing gives the default of 90 days, null gives no value at
  // all.
  EXPECT_EQ(a.keep_deleted_days, std::optional<std::uint32_t>(90));
  EXPECT_EQ(a.rank, 3u);
  EXPECT_EQ(g->members[1].keep_deleted_days, std::nullopt);
  EXPECT_EQ(g->members[1].role, Role::UpdateOnly);
}

TEST(GroupJson, GoldenFileText) {
  Group g = group_of({member("m1", "/a"), member("m2", "/b")});
  g.members[0].label = "Disk";
  g.members[0].excludes = {"*.log"};
  g.members[1].role = Role::ReceiveOnly;
  g.members[1].rank = 2;
  // This has to be written out as null. If the key were left out, reading the file back would turn
  // it into 90.
  g.members[1].keep_deleted_days = std::nullopt;
  g.members[1].enabled = false;
  auto text = groups_to_file_text({g});
  ASSERT_TRUE(text);
  const char* golden = R"([
  {
    "id": "g1",
    "name": "Photos",
    "members": [
      {
        "id": "m1",
        "label": "Disk",
        "path": "/a",
        "role": "two_way",
        "rank": 0,
        "excludes": [
          "*.log"
        ],
        "keep_deleted_days": 90,
        "enabled": true
      },
      {
        "id": "m2",
        "label": "",
        "path": "/b",
        "role": "receive_only",
        "rank": 2,
        "excludes": [],
        "keep_deleted_days": null,
        "enabled": false
      }
    ],
    "excludes": [],
    "never_download_online_only": false,
    "every_minutes": null
  }
])";
  EXPECT_EQ(*text, golden);
  auto back = groups_from_file_text(*text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].members[1].keep_deleted_days, std::nullopt);
  // Writing what was read gives the same bytes, so loading and saving an unchanged list does not
  // alter the file.
  EXPECT_EQ(groups_to_file_text(*back).value(), *text);
  EXPECT_EQ(groups_to_file_text({}).value(), "[]");
}

TEST(GroupJson, ValueFormKeepsKeyOrder) {
  Group g = group_of({member("m1", "/a"), member("m2", "/b")});
  g.every_minutes = 5;
  auto v = g.to_json_value();
  ASSERT_TRUE(v);
  EXPECT_EQ(
      json::to_string(*v),
      R"({"id":"g1","name":"Photos","members":[{"id":"m1","label":"","path":"/a","role":"two_way","rank":0,"excludes":[],"keep_deleted_days":90,"enabled":true},{"id":"m2","label":"","path":"/b","role":"two_way","rank":0,"excludes":[],"keep_deleted_days":90,"enabled":true}],"excludes":[],"never_download_online_only":false,"every_minutes":5})");
  // Writing refuses invalid UTF-8 where norm() would replace it, since a replaced byte would make
  // the stored path name a different folder.
  g.members[1].path = std::string("/b\xff", 3);
  auto bad = g.to_json_value();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "path contains invalid UTF-8 characters");
  EXPECT_FALSE(groups_to_file_text({g}));
}

TEST(GroupJson, ReadingErrors) {
  const std::string m = R"({"id":"m1","path":"/a","role":"two_way","rank":0})";
  // Variant names are case-sensitive, and 4294967296 is one more than a u32 can hold. The list
  // "excludes" may be missing but may not be null. The messages name the field or the value at
  // fault.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"name":"n","members":[]})", "missing field `id`"},
      {R"({"id":"g","members":[]})", "missing field `name`"},
      {R"({"id":"g","name":"n","members":[{"id":"m1","path":"/a","rank":0}]})",
       "missing field `role`"},
      {R"({"id":"g","id":"h","name":"n","members":[]})", "duplicate field `id`"},
      {R"({"id":"g","name":"n","members":[{"id":"m1","path":"/a","role":"Two_Way","rank":0}]})",
       "unknown variant `Two_Way`, expected one of `two_way`, `send_only`, `receive_only`, "
       "`update_only`"},
      {R"({"id":"g","name":"n","members":[{"id":"m1","path":"/a","role":"two_way","rank":-1}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"g","name":"n","members":[],"every_minutes":-5})",
       "invalid value: integer `-5`, expected u32"},
      {R"({"id":"g","name":"n","members":[],"every_minutes":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"g","name":"n","members":[],"excludes":null})",
       "invalid type: null, expected a sequence"},
      {R"("text")", "invalid type: string \"text\", expected struct Group"},
      {R"({"id":"g","name":"n","members":[5]})",
       "invalid type: integer `5`, expected struct Member"},
  };
  for (const auto& [text, message] : cases) {
    auto v = json::parse(text, 16);
    // The texts are all well-formed JSON, so the errors come from reading the record. The repeated
    // "id" must survive parsing for from_json_value() to notice it.
    ASSERT_TRUE(v) << text;
    auto g = Group::from_json_value(*v);
    ASSERT_FALSE(g) << text;
    EXPECT_EQ(g.error(), message) << text;
  }
  (void)m;
}

// The id becomes part of file names such as "g.db" and "g.json", so dots, slashes and other
// special characters are refused, and the length is limited to 64.
TEST(GroupIds, OnlyLettersDigitsAndDash) {
  EXPECT_TRUE(valid_group_id("0123456789abcdef"));
  EXPECT_TRUE(valid_group_id(std::string(64, 'A')));
  EXPECT_TRUE(valid_group_id("my-group-2"));
  // The explicit length 3 keeps the zero byte inside the last string; without it the string would
  // end after "a" and be valid.
  for (const std::string& bad :
       {std::string(), std::string(65, 'a'), std::string("a_b"), std::string("ä"),
        std::string("../../Documents/report"), std::string("a/b"), std::string("a.b"),
        std::string(".."), std::string("a b"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(valid_group_id(bad)) << bad;
  }
}

TEST(GroupPaths, JunkAndSafeNames) {
  // Whether a name is junk depends on its kind as well: ".git" counts as a folder only and "*.tmp"
  // as a file only, both in either case.
  EXPECT_TRUE(paths::is_junk(".GIT", true));
  EXPECT_FALSE(paths::is_junk(".git", false));
  EXPECT_TRUE(paths::is_junk("x.TMP", false));
  EXPECT_FALSE(paths::is_junk("x.tmp", true));
  EXPECT_TRUE(paths::is_junk(".kssync-0011.part", false));
  EXPECT_TRUE(paths::is_junk(".DS_Store", false));
  EXPECT_FALSE(paths::is_junk("~", false));
  EXPECT_FALSE(paths::is_junk("", true));
  EXPECT_TRUE(paths::safe_rel("a/b.txt"));
  // Beside empty, "." and ".." components, the list has characters that are separators or special
  // on some systems, and control characters. The bytes C2 85 are U+0085, a control character
  // outside ASCII. The last entry is refused for its length of 1025.
  for (const std::string& bad :
       {std::string(), std::string("/a"), std::string("a//b"), std::string("a/./b"),
        std::string("a/.."), std::string("a:b"), std::string("a\\b"), std::string("a\tb"),
        std::string("a\xc2\x85"), std::string(1025, 'a')}) {
    EXPECT_FALSE(paths::safe_rel(bad)) << bad;
  }
  // Exactly one slash joins the two parts, also when the root is "/" itself. An empty relative
  // path gives the root back unchanged, including its trailing slash.
  EXPECT_EQ(paths::full("/root", "a/b"), "/root/a/b");
  EXPECT_EQ(paths::full("/root/", ""), "/root/");
  EXPECT_EQ(paths::full("/", "a"), "/a");
}

}  // namespace
