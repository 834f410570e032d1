/*
 * Pins down how a host request is read from JSON, written back, classified, copied and wiped. A
 * table with one row per kind of request drives the broad tests, which derive other spellings from
 * each row's normal form and work out the expected result from its letter codes. Position in the
 * table is the request's index, so the class test and the expected list of tags depend on the
 * order of the rows. Smaller tables then cover exact error texts and limits, and the last test
 * searches released heap blocks for a password.
 */
#include "worker/protocol/host_request.h"
#include "worker/protocol/host_request_fields.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "worker/tests/heap_watch.h"
#include "worker/tests/protocol_shapes.h"

namespace kestrin_worker::protocol {
namespace {

namespace json = kestrin::json;
using testing::members_of;
using testing::positional;
using testing::released_copies;
using testing::reversed;
using testing::with_extra_keys;

// Copies the text into an ordinary string, so the result does not depend on the written object
// staying alive.
std::string written(const HostRequest& r) { return std::string(r.to_json().view()); }

// For tests that care only whether a text reads, or with which message it fails.
std::string outcome(std::string_view text) {
  auto r = HostRequest::from_json(text);
  return r ? "ok" : r.error().message();
}

// Reads and writes back; the error's line when the text does not read.
std::string normalised(std::string_view text) {
  // The "error: " prefix keeps a failure from ever being equal to a normal form, so a comparison
  // cannot pass by accident.
  auto r = HostRequest::from_json(text);
  return r ? written(*r) : "error: " + r.error().message();
}

// Keeps the members in the order given, repeated keys included, which the tests for duplicate
// fields rely on. The object is taken by value, so callers can pass one they go on using.
std::string to_text(json::Object members) {
  return json::to_string(json::Value(std::move(members)));
}

// One variant: its normal form with every member given a value of its own,
// and per member, in order:
//   presence  r required, o optional (none when the key is missing, but the
//             positional form must carry it), d defaulted (may be left off);
//   null      n reads as none; v is a JSON value like any other; otherwise
//             the expectation of the type error: s "a string", b "a boolean",
//             u "usize", U "u64", i "i64", I "i32", q "a sequence",
//             S "struct SettingsInfo".
// `minimal` is the normal form of the request read from its required members
// only (empty when every member is required).
struct VariantCase {
  // The exact text the writer must produce, with "op" first and the members in the order that the
  // positional form also uses.
  std::string_view normal;
  // Compared with the request's own name, and used to build the error text for a positional form
  // that is too short.
  std::string_view name;
  // One letter per member, "op" not counted. For list, "oorr" says that under and filter are
  // optional while offset and limit are required.
  std::string_view presence;
  // Runs parallel to presence and must have the same length; the main test checks this for each
  // row before it uses the letters.
  std::string_view nulls;
  // Shows what the reader fills in for members left out: null, false, zero, an empty text or an
  // empty list.
  std::string_view minimal;
};

// The order is part of the expectation: version is 0, status 1, list 2. A row put in or moved
// shifts the numbers after it, so the index sets in the class test have to change with it, and the
// reader's message listing the known tags must follow the same order.
const VariantCase kVariants[] = {
    {R"({"op":"version"})", "Version", "", "", ""},
    {R"({"op":"status"})", "Status", "", "", ""},
    {R"({"op":"list","under":"/a","filter":"*.txt","offset":5,"limit":100})", "List", "oorr",
     "nnuu", R"({"op":"list","under":null,"filter":null,"offset":5,"limit":100})"},
    {R"({"op":"history","path":"/a/b.txt"})", "History", "r", "s", ""},
    {R"({"op":"restore","revision":-7,"target":"/t","replace":true})", "Restore", "rrr", "isb", ""},
    {R"({"op":"protect","folder":"/a"})", "Protect", "r", "s", ""},
    {R"({"op":"unprotect","folder":"/a"})", "Unprotect", "r", "s", ""},
    {R"({"op":"forget_folder","folder":"/a"})", "ForgetFolder", "r", "s", ""},
    {R"({"op":"get_settings"})", "GetSettings", "", "", ""},
    {R"({"op":"set_settings","settings":{"max_revisions":10,"max_age_days":30,"cap_percent":50,)"
     R"("level":3,"exclusions":["*.tmp"],"method":"fast"}})",
     "SetSettings", "r", "S", ""},
    {R"({"op":"pause"})", "Pause", "", "", ""},
    {R"({"op":"shutdown"})", "Shutdown", "", "", ""},
    {R"({"op":"resume"})", "Resume", "", "", ""},
    {R"({"op":"recompress","folder":"/a"})", "Recompress", "o", "n",
     R"({"op":"recompress","folder":null})"},
    {R"({"op":"cancel_job"})", "CancelJob", "", "", ""},
    {R"({"op":"backup","target":"t1","action":"run"})", "Backup", "rr", "ss", ""},
    {R"({"op":"backup_cancel"})", "BackupCancel", "", "", ""},
    {R"({"op":"sync_status"})", "SyncStatus", "", "", ""},
    {R"({"op":"sync_share","folder":"/a","expires_in":3600,"multi":true})", "SyncShare", "rdd",
     "snb", R"({"op":"sync_share","folder":"/a","expires_in":null,"multi":false})"},
    {R"({"op":"sync_now"})", "SyncNow", "", "", ""},
    {R"({"op":"sync_cancel_invite","id":"0a1b2c3d"})", "SyncCancelInvite", "r", "s", ""},
    {R"({"op":"sync_join","code":"K-123","folder":"/j","on_demand":true})", "SyncJoin", "rdd",
     "ssb", R"({"op":"sync_join","code":"K-123","folder":"","on_demand":false})"},
    {R"({"op":"sync_join_resolve","choice":"merge"})", "SyncJoinResolve", "r", "s", ""},
    {R"({"op":"sync_join_offer","device":"d1","share":"s1","folder":"/j","on_demand":true})",
     "SyncJoinOffer", "rrdd", "sssb",
     R"({"op":"sync_join_offer","device":"d1","share":"s1","folder":"","on_demand":false})"},
    {R"({"op":"sync_trust","device":"d1","trusted":true})", "SyncTrust", "rr", "sb", ""},
    {R"({"op":"sync_access","share":"s1","device":"d1","role":"read","expires":1700000000})",
     "SyncAccess", "rrrd", "sssn",
     R"({"op":"sync_access","share":"s1","device":"d1","role":"read","expires":null})"},
    {R"({"op":"sync_keep_on_server","device":"d1","folder":"/a"})", "SyncKeepOnServer", "rr", "ss",
     ""},
    {R"({"op":"sync_revoke","share":"s1","device":"d1"})", "SyncRevoke", "rr", "ss", ""},
    {R"({"op":"sync_files","share":"s1"})", "SyncFiles", "r", "s", ""},
    {R"({"op":"sync_activity","share":"s1"})", "SyncActivity", "r", "s", ""},
    {R"({"op":"sync_search","query":"tax 2023","share":"s1"})", "SyncSearch", "rd", "sn",
     R"({"op":"sync_search","query":"tax 2023","share":null})"},
    {R"({"op":"sync_find","filter":{"words":"x","types":["pdf"]},"shares":["s1","s2"],"device":"this"})",
     "SyncFind", "rdd", "vqn",
     R"({"op":"sync_find","filter":{"words":"x","types":["pdf"]},"shares":[],"device":null})"},
    {R"({"op":"sync_file_info","share":"s1","p":"a/b.txt"})", "SyncFileInfo", "rr", "ss", ""},
    {R"({"op":"group_list"})", "GroupList", "", "", ""},
    {R"({"op":"group_save","group":{"id":"","name":"G","members":[]}})", "GroupSave", "r", "v", ""},
    {R"({"op":"group_delete","id":"g1"})", "GroupDelete", "r", "s", ""},
    {R"({"op":"group_analyse","id":"g1","override_from":"m1","confirmed":["m2"]})", "GroupAnalyse",
     "rdd", "snq", R"({"op":"group_analyse","id":"g1","override_from":null,"confirmed":[]})"},
    {R"({"op":"group_result","id":"g1"})", "GroupResult", "r", "s", ""},
    {R"({"op":"group_run","id":"g1"})", "GroupRun", "r", "s", ""},
    {R"({"op":"group_stop","id":"g1"})", "GroupStop", "r", "s", ""},
    {R"({"op":"sync_traffic","since":1700000000})", "SyncTraffic", "d", "U",
     R"({"op":"sync_traffic","since":0})"},
    {R"({"op":"sync_speed","share":"s1"})", "SyncSpeed", "r", "s", ""},
    {R"({"op":"sync_bench","share":"s1","kind":"disk","device":"d1"})", "SyncBench", "rdd", "snn",
     R"({"op":"sync_bench","share":"s1","kind":null,"device":null})"},
    {R"({"op":"sync_open","share":"s1","p":"a/b.txt"})", "SyncOpen", "rr", "ss", ""},
    {R"({"op":"sync_archive","share":"s1","p":"a.zip"})", "SyncArchive", "rr", "ss", ""},
    {R"({"op":"sync_archive_open","share":"s1","p":"a.zip","entry":"x/y.txt"})", "SyncArchiveOpen",
     "rrr", "sss", ""},
    {R"({"op":"sync_pin","share":"s1","p":"a/","keep":true})", "SyncPin", "rrr", "ssb", ""},
    {R"({"op":"sync_mode","share":"s1","on_demand":true})", "SyncMode", "rr", "sb", ""},
    {R"({"op":"sync_free","share":"s1","p":"a/b"})", "SyncFree", "rr", "ss", ""},
    {R"({"op":"sync_cache","share":"s1"})", "SyncCache", "r", "s", ""},
    {R"({"op":"sync_decide","id":"0123456789ab","allow":true})", "SyncDecide", "rr", "sb", ""},
    {R"({"op":"sync_remove","share":"s1"})", "SyncRemove", "r", "s", ""},
    {R"({"op":"sync_delete","share":"s1","everywhere":true,"recycle":true})", "SyncDelete", "rdd",
     "sbb", R"({"op":"sync_delete","share":"s1","everywhere":false,"recycle":false})"},
    {R"({"op":"sync_forget","device":"d1","recycle":true})", "SyncForget", "rd", "sb",
     R"({"op":"sync_forget","device":"d1","recycle":false})"},
    {R"({"op":"sync_repair","share":"s1"})", "SyncRepair", "r", "s", ""},
    {R"({"op":"sync_auto_keep","device":"d1"})", "SyncAutoKeep", "d", "n",
     R"({"op":"sync_auto_keep","device":null})"},
    {R"({"op":"sync_discovery","on":true})", "SyncDiscovery", "r", "b", ""},
    {R"({"op":"sync_pair_window","open":true})", "SyncPairWindow", "r", "b", ""},
    {R"({"op":"sync_pair_with","id":"n1"})", "SyncPairWith", "r", "s", ""},
    {R"({"op":"sync_pair_request","id":"n1"})", "SyncPairRequest", "r", "s", ""},
    {R"({"op":"sync_link_dismiss","id":"n1"})", "SyncLinkDismiss", "r", "s", ""},
    {R"({"op":"sync_pair_confirm","allow":true})", "SyncPairConfirm", "r", "b", ""},
    {R"({"op":"export_key","password":"correct horse battery"})", "ExportKey", "r", "s", ""},
    {R"({"op":"access_check"})", "AccessCheck", "", "", ""},
    {R"({"op":"access_accept","folder":"/a"})", "AccessAccept", "r", "s", ""},
    {R"({"op":"measure"})", "Measure", "", "", ""},
    {R"({"op":"folders"})", "Folders", "", "", ""},
    {R"({"op":"subfolders","under":"/a"})", "Subfolders", "r", "s", ""},
    {R"({"op":"insights","offset_min":-120})", "Insights", "r", "I", ""},
    {R"({"op":"level","under":"/a","folders":true,"offset":5,"limit":10})", "Level", "rrrr", "sbuu",
     ""},
    {R"({"op":"set_label","folder":"/a","label":"Work"})", "SetLabel", "ro", "sn",
     R"({"op":"set_label","folder":"/a","label":null})"},
    {R"({"op":"remotes"})", "Remotes", "", "", ""},
    {R"({"op":"set_remotes","list":"[]"})", "SetRemotes", "r", "s", ""},
    {R"({"op":"vault_protection"})", "VaultProtection", "", "", ""},
    {R"({"op":"protect_vault"})", "ProtectVault", "", "", ""},
    {R"({"op":"unprotect_vault"})", "UnprotectVault", "", "", ""},
    {R"({"op":"pending_list"})", "PendingList", "", "", ""},
    {R"({"op":"pending_cancel","id":"p1"})", "PendingCancel", "r", "s", ""},
};

// Turns a letter from the nulls column into the whole expected message. Case matters: "u" is usize
// and "U" is u64, "s" a string and "S" the settings record.
std::string null_error(char kind) {
  const char* expected = "";
  switch (kind) {
    case 's':
      expected = "a string";
      break;
    case 'b':
      expected = "a boolean";
      break;
    case 'u':
      expected = "usize";
      break;
    case 'U':
      expected = "u64";
      break;
    case 'i':
      expected = "i64";
      break;
    case 'I':
      expected = "i32";
      break;
    case 'q':
      expected = "a sequence";
      break;
    case 'S':
      expected = "struct SettingsInfo";
      break;
    default:
      // The letters "n" and "v" are dealt with by the caller and must not arrive here, so a
      // mistyped letter in the table is reported as a test failure.
      ADD_FAILURE() << "no null kind " << kind;
  }
  return std::string("invalid type: null, expected ") + expected;
}

// The wording for a positional form that ends too early, for example "struct variant
// HostRequest::Protect with 1 element".
std::string arity(std::string_view name, std::size_t n) {
  return "struct variant HostRequest::" + std::string(name) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

// The wording for a positional form that is too long. It differs from the one for a short form,
// and it too has a singular for one element.
std::string in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

// Each row is read in its normal form, in other object orders, with unknown keys and as an array,
// and is then damaged one member at a time. The letters of the row decide whether the result is a
// request or which message is due.
TEST(HostRequest, EveryVariantInIndexOrder) {
  // A fixed count, so that a row lost from the table is noticed and not just left untested.
  ASSERT_EQ(std::size(kVariants), 78u);
  for (std::size_t index = 0; index < std::size(kVariants); ++index) {
    const VariantCase& c = kVariants[index];
    SCOPED_TRACE(c.normal);
    ASSERT_EQ(c.presence.size(), c.nulls.size());
    // The number of members without the tag, so in the object form member f stands at position f +
    // 1.
    const std::size_t n = c.presence.size();

    // Written back exactly; the tag and name are those of the index.
    auto r = HostRequest::from_json(c.normal);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->index(), index);
    EXPECT_EQ(r->name(), c.name);
    EXPECT_EQ(written(*r), c.normal);
    const json::Object members = members_of(c.normal);
    // The first member of a normal form is the tag.
    EXPECT_EQ(r->op(), *members[0].value.as_string());

    // Other shapes a sender may use read to the same request. A "vault" is
    // not a member of any host request and is skipped like any unknown key.
    EXPECT_EQ(normalised(reversed(c.normal)), c.normal);
    EXPECT_EQ(normalised(with_extra_keys(c.normal, "op")), c.normal);
    json::Object with_vault = members;
    with_vault.push_back({"vault", json::Value("v")});
    EXPECT_EQ(normalised(to_text(with_vault)), c.normal);
    EXPECT_EQ(normalised(positional(c.normal)), c.normal);

    // Positional forms: one element too many, and every shorter prefix.
    json::Array values;
    // Includes the tag, so the array has n + 1 elements.
    for (const auto& m : members) values.push_back(m.value);
    json::Array longer = values;
    longer.push_back(json::Value(nullptr));
    // The reader leaves the tag out of its count. For protect, the array of tag, "/a" and null
    // gives "invalid length 2, expected 1 element in sequence".
    EXPECT_EQ(outcome(json::to_string(json::Value(longer))),
              "invalid length " + std::to_string(n + 1) + ", expected " + in_sequence(n));
    for (std::size_t k = 0; k < n; ++k) {
      // The tag and the first k members. With k at 0 only the tag is left.
      const json::Array prefix(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k + 1));
      // True when every member from k onwards is marked "d". With "rdd" for sync_share, the tag
      // alone fails with length 0, while one or two members are enough. An "o" does not help here:
      // recompress may omit its folder as an object but not as an array.
      const bool rest_defaulted = c.presence.find_first_not_of('d', k) == std::string_view::npos;
      EXPECT_EQ(outcome(json::to_string(json::Value(prefix))),
                rest_defaulted
                    ? "ok"
                    : "invalid length " + std::to_string(k) + ", expected " + arity(c.name, n))
          << k << " members";
    }

    // Objects: each member missing, repeated and null in turn.
    json::Object required_only{members[0]};
    for (std::size_t f = 0; f < n; ++f) {
      const json::Member& m = members[f + 1];
      SCOPED_TRACE(m.key);
      json::Object missing = members;
      missing.erase(missing.begin() + static_cast<std::ptrdiff_t>(f + 1));
      // Optional and defaulted members behave alike in an object: leaving either out is accepted.
      EXPECT_EQ(outcome(to_text(missing)),
                c.presence[f] == 'r' ? "missing field `" + m.key + "`" : "ok");
      if (c.presence[f] == 'r') required_only.push_back(m);

      // The repeated member has the same value as the first, so it is the key alone that is
      // refused.
      json::Object twice = members;
      twice.push_back(m);
      EXPECT_EQ(outcome(to_text(twice)), "duplicate field `" + m.key + "`");

      json::Object with_null = members;
      with_null[f + 1].value = nullptr;
      const char kind = c.nulls[f];
      if (kind == 'n') {
        // For such a member null and absence must give the same request, so the two results are
        // compared with each other.
        EXPECT_EQ(normalised(to_text(with_null)), normalised(to_text(missing)));
      } else if (kind == 'v') {
        // Here null is a real value and has to be written back as null, not dropped or refused.
        EXPECT_EQ(normalised(to_text(with_null)), to_text(with_null));
      } else {
        EXPECT_EQ(outcome(to_text(with_null)), null_error(kind));
      }
    }
    // An empty minimal entry means that nothing can be left out, so the full normal form is
    // expected. For list, only offset and limit are sent, and under and filter come back as null.
    EXPECT_EQ(normalised(to_text(required_only)), c.minimal.empty() ? c.normal : c.minimal);
  }
}

// Faults found while the text is scanned carry the reader's position; faults
// of the variant's members carry none.
TEST(HostRequest, TagScanTexts) {
  // Builds the list of known tags that the message for an unknown tag quotes, in table order.
  std::string all;
  for (const auto& c : kVariants) {
    if (!all.empty()) all += ", ";
    all += "`" + std::string(*members_of(c.normal)[0].value.as_string()) + "`";
  }
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1 and point at the last character read. In the duplicate case the second
  // "op" ends at column 17; in the case with the upper-case key the closing brace is at column 34.
  // Text after a complete version request is reported as trailing, but after a list without its
  // offset the missing field is reported first, so members are checked before the end of the text.
  const Case cases[] = {
      {R"({})", "missing field `op` at line 1 column 2"},
      {R"([])", "missing field `op` at line 1 column 2"},
      {R"({"OP":"list","offset":0,"limit":1})", "missing field `op` at line 1 column 34"},
      {R"({"op":"list","op":"list"})", "duplicate field `op` at line 1 column 17"},
      {R"({"op":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 7"},
      {R"({"op":null})", "invalid type: null, expected variant identifier at line 1 column 10"},
      {R"([7,"list"])",
       "invalid type: integer `7`, expected variant identifier at line 1 column 2"},
      {R"("list")",
       "invalid type: string \"list\", expected internally tagged enum HostRequest at line 1 "
       "column 6"},
      {"5",
       "invalid type: integer `5`, expected internally tagged enum HostRequest at line 1 column 1"},
      {R"({"op":"Protect","folder":"x"})",
       "unknown variant `Protect`, expected one of " + all + " at line 1 column 15"},
      // Members are read in text order: broken JSON before the tag wins.
      {R"({"a":[1,,2],"op":"nope"})", "expected value at line 1 column 9"},
      {"{\"op\":\"version\"}\n", "ok"},
      {"{\"op\":\"version\"} x", "trailing characters at line 1 column 18"},
      {"{\"op\":\"list\"} x", "missing field `offset`"},
      {" \t{\"op\":\"pause\"}\r\n ", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.text;
}

// Members that come before the tag have to be held until the tag says which request they belong
// to. Keys are compared after their escapes are resolved.
TEST(HostRequest, TheTagMayStandAnywhereAndBeEscaped) {
  EXPECT_EQ(normalised(R"({"offset":0,"limit":10,"op":"list"})"),
            R"({"op":"list","under":null,"filter":null,"offset":0,"limit":10})");
  // The escape stands for the letter "o", so this key is "op".
  EXPECT_EQ(normalised(R"({"\u006fp":"list","offset":0,"limit":10})"),
            R"({"op":"list","under":null,"filter":null,"offset":0,"limit":10})");
  // The escape stands for the letter "e", so this key is "folder", and it is also read ahead of
  // the tag.
  EXPECT_EQ(normalised(R"({"fold\u0065r":"a","op":"protect"})"),
            R"({"op":"protect","folder":"a"})");
}

TEST(HostRequest, NestingIsLimitedTo128Levels) {
  // The outer object is one level, so levels - 1 arrays go inside it. They sit under an unknown
  // key, which shows that the limit holds for values that are skipped.
  auto deep = [](std::size_t levels) {
    return R"({"op":"version","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           "}";
  };
  // The object and 127 arrays make exactly 128 levels, the deepest text that still reads.
  EXPECT_EQ(outcome(deep(128)), "ok");
  // Only the start of the message is compared, so the exact column is left open.
  EXPECT_NE(outcome(deep(129)).find("recursion limit exceeded at line 1 column"),
            std::string::npos);
}

// Kinds and ranges of member values; these faults carry no position.
TEST(HostRequest, MemberValueTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Boundary numbers come in pairs around each limit: -2147483648 fits an i32 and -2147483649 does
  // not. An integer outside the member's range is an invalid value, but 18446744073709551616 is
  // too large even for 64 unsigned bits and is read as floating point, so it fails as a wrong
  // type. In the first case the array lacks its two nulls, so the 0 lands on under, which wants a
  // string.
  const Case cases[] = {
      {R"(["list",0,100])", "invalid type: integer `0`, expected a string"},
      {R"(["list",null,null,0,100])", "ok"},
      {R"({"op":"list","under":null,"filter":null,"offset":-1,"limit":10})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"op":"list","offset":1.5,"limit":10})",
       "invalid type: floating point `1.5`, expected usize"},
      {R"({"op":"level","under":"/a","offset":0,"limit":1})", "missing field `folders`"},
      {R"({"op":"level","under":"/a","folders":1,"offset":0,"limit":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"op":"restore","revision":"12","target":"x","replace":false})",
       "invalid type: string \"12\", expected i64"},
      {R"({"op":"restore","revision":9223372036854775808,"target":"x","replace":false})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"op":"restore","revision":-9223372036854775808,"target":"x","replace":false})", "ok"},
      {R"({"op":"restore","revision":7,"target":"x"})", "missing field `replace`"},
      {R"({"op":"restore","replace":true})", "missing field `revision`"},
      {R"({"op":"insights","offset_min":-2147483648})", "ok"},
      {R"({"op":"insights","offset_min":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"op":"insights","offset_min":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"op":"insights","offset_min":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"op":"set_settings","settings":"x"})",
       "invalid type: string \"x\", expected struct SettingsInfo"},
      {R"({"op":"sync_share","folder":"/a","expires_in":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"op":"sync_share","folder":"/a","expires_in":18446744073709551615})", "ok"},
      {R"({"op":"sync_share","folder":"/a","expires_in":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"op":"sync_traffic","since":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"op":"sync_traffic","since":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"op":"sync_trust","device":"d","trusted":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"op":"sync_find","filter":{},"shares":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"op":"sync_find","filter":{},"shares":"a"})",
       "invalid type: string \"a\", expected a sequence"},
      {R"({"op":"export_key","password":12345678901})",
       "invalid type: integer `12345678901`, expected a string"},
      // A short password reads; the host refuses it when it runs the request.
      {R"({"op":"export_key","password":"short"})", "ok"},
      // Words are checked when the request runs, not here.
      {R"({"op":"sync_access","share":"s","device":"d","role":"WRITE"})", "ok"},
      {R"({"op":"sync_bench","share":"s","kind":"Disk"})", "ok"},
      // A key that differs from a member's only in letter case is skipped.
      {R"({"op":"sync_file_info","share":"s","P":"a"})", "missing field `p`"},
      {R"({"op":"sync_delete","share":"s","Recycle":true})", "ok"},
      {R"({"op":"sync_discovery","on":true,"On":false})", "ok"},
      {R"({"op":"protect","Folder":"a"})", "missing field `folder`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.text;
}

TEST(HostRequest, AnyJsonMembersAreKeptForTheHost) {
  // A filter or group that is not the record its handler expects still reads.
  auto find = HostRequest::from_json(R"({"op":"sync_find","filter":null})");
  ASSERT_TRUE(find) << find.error().message();
  const auto* found = find->get_if<HostRequest::SyncFind>();
  ASSERT_NE(found, nullptr);
  // The key is present, so a null filter satisfies the required member and is kept as a value.
  EXPECT_TRUE(found->filter.is_null());
  EXPECT_EQ(written(*find), R"({"op":"sync_find","filter":null,"shares":[],"device":null})");
  // The group comes back with its own key order, "b" before "a", and with 1.5 unchanged, so the
  // reader neither sorts nor reshapes it.
  EXPECT_EQ(normalised(R"(["group_save",[1,{"b":2,"a":1.5}]])"),
            R"({"op":"group_save","group":[1,{"b":2,"a":1.5}]})");
  // Accepting any value does not make the member optional: the key itself still has to be there.
  EXPECT_EQ(outcome(R"({"op":"group_save"})"), "missing field `group`");
  EXPECT_EQ(outcome(R"({"op":"sync_find"})"), "missing field `filter`");

  auto analyse = HostRequest::from_json(R"(["group_analyse","g",null,["m","m"]])");
  ASSERT_TRUE(analyse) << analyse.error().message();
  ASSERT_TRUE(analyse->holds<HostRequest::GroupAnalyse>());
  const auto& a = *analyse->get_if<HostRequest::GroupAnalyse>();
  // In the positional form null holds the place of the optional member, so that the list after it
  // falls on confirmed.
  EXPECT_EQ(a.override_from, std::nullopt);
  // Repeated entries are kept as sent; the reader does not merge them.
  EXPECT_EQ(a.confirmed, (std::vector<std::string>{"m", "m"}));
}

// Reads each row and collects the indexes for which a class test answers yes, then compares them
// with the expected sets.
TEST(HostRequest, ClassesFollowTheIndex) {
  std::set<std::size_t> sync, protection, vault;
  for (std::size_t i = 0; i < std::size(kVariants); ++i) {
    auto r = HostRequest::from_json(kVariants[i].normal);
    ASSERT_TRUE(r);
    if (r->is_sync()) sync.insert(i);
    if (r->is_protection()) protection.insert(i);
    if (r->needs_vault()) vault.insert(i);
  }
  EXPECT_EQ(*sync.begin(), 17u);
  EXPECT_EQ(*sync.rbegin(), 61u);
  // The lowest index is 17 and the highest 61, and 61 - 17 + 1 = 45, so this size proves that the
  // range has no gaps. It takes in the group requests at 33 to 39.
  EXPECT_EQ(sync.size(), 45u);
  // These are vault_protection to pending_cancel, the last five rows. Protect and unprotect for a
  // folder, at 5 and 6, belong to the vault set.
  EXPECT_EQ(protection, (std::set<std::size_t>{73, 74, 75, 76, 77}));
  // The three sets do not overlap, and some requests are in none of them, such as version at 0,
  // pause at 10 and access_check at 63.
  EXPECT_EQ(vault, (std::set<std::size_t>{1,  2,  3,  4,  5,  6,  7,  8,  9,  13,
                                          15, 62, 65, 66, 67, 68, 69, 70, 71, 72}));
}

// A request owns its variant: a copy is equal and apart from its source, a
// moved-from request is a version request, and a request differs from one of
// another kind or with other members.
TEST(HostRequest, CopiesAndMovesOwnTheirVariant) {
  for (const VariantCase& c : kVariants) {
    SCOPED_TRACE(c.normal);
    auto read = HostRequest::from_json(c.normal);
    ASSERT_TRUE(read);
    HostRequest copy = *read;
    EXPECT_EQ(copy, *read);
    // Starts out as another kind of request, so the assignment has to replace the variant and not
    // just its members.
    HostRequest assigned{HostRequest::Backup{"t", "run"}};
    assigned = copy;
    EXPECT_EQ(assigned, *read);
    HostRequest moved = std::move(copy);
    EXPECT_EQ(written(moved), c.normal);
    // The source of a move stays usable: it can be named, written and compared, and acts as a
    // version request.
    EXPECT_EQ(copy.op(), "version");
    EXPECT_EQ(written(copy), R"({"op":"version"})");
    // Move assignment is checked apart from move construction, again over a target that already
    // holds a request.
    assigned = std::move(moved);
    EXPECT_EQ(written(assigned), c.normal);
    // A default-made request is also a version request, so the two must be equal.
    EXPECT_EQ(moved, HostRequest{});
  }

  const HostRequest a{HostRequest::Protect{"/a"}};
  HostRequest b = a;
  ASSERT_NE(b.get_if<HostRequest::Protect>(), nullptr);
  // Changes the copy in place; the next line shows that the source keeps its own folder.
  b.get_if<HostRequest::Protect>()->folder = "/b";
  EXPECT_EQ(a.get_if<HostRequest::Protect>()->folder, "/a");
  EXPECT_NE(a, b);
  // Both carry the same folder, so only the kind can tell them apart.
  EXPECT_NE(a, HostRequest{HostRequest::Unprotect{"/a"}});
  // Asking for a kind that is not held gives a null pointer.
  EXPECT_EQ(a.get_if<HostRequest::Unprotect>(), nullptr);
  // Neither has members, so equality must look at the kind as well.
  EXPECT_NE(HostRequest{HostRequest::Pause{}}, HostRequest{HostRequest::Resume{}});
  EXPECT_TRUE(HostRequest{HostRequest::Pause{}}.holds<HostRequest::Pause>());
}

// The moment of expiry is the given time plus the lifetime, in 64 bits. An invitation without a
// lifetime has no such moment.
TEST(HostRequest, AnInvitationLifetimeSaturates) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  HostRequest::SyncShare share{"/a", std::nullopt, false};
  EXPECT_EQ(share.expires_at(1'700'000'000), std::nullopt);
  share.expires_in = 3600;
  EXPECT_EQ(share.expires_at(1'700'000'000), 1'700'003'600u);
  share.expires_in = kMax;
  // A plain sum would wrap round to 1699999999, a moment before the given time, and the longest
  // lifetime would count as expired already. The sum stays at the maximum instead.
  EXPECT_EQ(share.expires_at(1'700'000'000), kMax);
}

// The password with a quotation mark and a line feed, as text and as JSON.
constexpr std::string_view kSecret = "correct \"horse\" battery\nstaple 7f3a";
// The same password as it stands inside JSON text, where the quotation marks and the line feed are
// escaped. The two spellings differ in their bytes, so a search for one does not find the other.
constexpr std::string_view kSecretJson = R"(correct \"horse\" battery\nstaple 7f3a)";

// Three ways to fail after the password has been read: a second password key, one element too many
// in an array, and broken JSON in a later member.
TEST(HostRequest, APasswordIsWipedWhenTheReadFails) {
  // The password is read before the fault, so a copy exists when the read
  // gives up.
  const char* forms[] = {
      R"({"op":"export_key","password":"@","password":"x"})",
      R"(["export_key","@",1])",
      R"({"op":"export_key","password":"@","x":[1,,]})",
  };
  // Each text is copied into a string because the placeholder in it is replaced.
  for (std::string form : forms) {
    // The escaped spelling goes in, so the reader has to decode it and makes a decoded copy that
    // it must wipe.
    form.replace(form.find('@'), 1, kSecretJson);
    std::string message;
    // Searches for the decoded password only. An empty second text is skipped.
    const int copies = released_copies(kSecret, {}, [&] {
      auto r = HostRequest::from_json(form);
      // The message is kept outside the watched body for the checks below, while the result itself
      // is destroyed under the watch.
      if (!r) message = r.error().message();
    });
    // Shows that the read did fail; without this a text that reads would pass the test without
    // trying the failing path.
    EXPECT_FALSE(message.empty()) << form;
    // The error must not quote the password either, and "horse" is a part that is spelled the same
    // in both forms.
    EXPECT_EQ(message.find("horse"), std::string::npos) << message;
    EXPECT_EQ(copies, 0) << form;
  }
  // Nor does a read and a write leave one behind.
  const std::string text = R"({"op":"export_key","password":")" + std::string(kSecretJson) + "\"}";
  bool same = false;
  // The writer produces the escaped spelling, so this time both are searched for. The input text
  // was made outside and outlives the watch, so its own copy is not counted.
  const int copies = released_copies(kSecret, kSecretJson, [&] {
    auto r = HostRequest::from_json(text);
    // Compared while the written text still exists; its buffer is then released under the watch.
    if (r) same = r->to_json().view() == text;
  });
  // Confirms that the password was read and written in full, so a count of zero is not due to a
  // read that gave up early.
  EXPECT_TRUE(same);
  EXPECT_EQ(copies, 0);
}

}  // namespace
}  // namespace kestrin_worker::protocol
