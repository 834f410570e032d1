/*
 * Pins how a Reply is read from JSON and written back, by comparing exact text in both directions.
 * A table holds one normal-form text per kind; helpers turn it into the other shapes a peer may
 * send, and these are read both as bare content and inside a Response envelope. Further tables
 * cover absent members that take defaults and texts that must be refused with an exact message.
 * The last test runs reads and writes under the heap watch to show that a secret stays out of
 * error messages and released memory. Since row position doubles as the numeric tag, the first
 * table must follow the order of Reply::json_tag_names.
 */
#include "worker/protocol/reply.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "worker/protocol/reply_fields.h"
#include "worker/protocol/response.h"
#include "worker/tests/heap_watch.h"
#include "worker/tests/protocol_shapes.h"

namespace kestrin_worker::protocol {
namespace {

using testing::positional;
using testing::released_copies;
using testing::reversed;
using testing::with_extra_keys;

// These fragments are macros because adjacent string literals are joined at compile time, which
// lets one record be spliced into several rows. Members stand in the order the writer emits them,
// as the results are compared byte for byte. Here moved_to shows that an absent destination is
// written as null, and size shows that a negative number survives.
#define FILE_INFO \
  R"({"folder":"/home/a","path":"/home/a/r.txt","relative":"r.txt","revisions":2,"size":-1,"stored":10,"last_captured_ns":1700000000000000000,"healthy":true,"revision_ns":[1,2],"revision_mtime_ns":[3,4],"events":[{"at_ns":5,"kind":"deleted"}],"moved_to":null,"moved_from":"/home/a/q.txt"})"
#define FOLDER_INFO \
  R"({"path":"/home/a","label":"Docs","active":true,"files":1,"versions":2,"raw_bytes":3,"stored_bytes":4,"deleted":5,"moved":6,"last_captured_ns":null,"current_files":7,"current_bytes":8})"
// Has no braces of its own: the ticked row puts it straight after the kind, while the status row
// wraps it in braces as last_tick. The keys of failed_by stand in sorted order, because the writer
// sorts them.
#define TICK_INFO \
  R"("captured":[1,-2],"unchanged":3,"deferred":0,"requeued":1,"failed":2,"failed_by":{"a":1,"b":1},"evicted":0,"cap_exceeded":false,"skipped_empty":0,"skipped_online":5,"paused_low_disk":true,"pending":500)"
// Without braces for the same reason: the service row places these members beside its kind, the
// status row inside a nested object.
#define SERVICE_INFO \
  R"("version":"0.11.4","vault_dir":"/store/v","protected":true,"admin":false,"migration":null,"relocked":2)"
#define ACCESS_ALERT \
  R"({"folder":"/home/a","owner_before":"1000","owner_now":"0","before_is_me":true,"now_is_me":false,"owner_changed":true,"access_changed":false,"lost_read":true,"lost_write":false,"since":1700000000,"paused_saving":true,"paused_sync":false})"

// A row that gives just the normal form leaves `array` null, and the test then derives the
// positional form from `normal`.
struct Row {
  // Must be exactly what the writer produces, down to member order and spacing, since it is both
  // an input and the expected output.
  const char* normal;
  // The positional form, where it cannot be made from the normal form
  // because the normal form leaves members out.
  const char* array = nullptr;
};

// The normal form of every kind, in kind order.
const Row kRows[] = {
    {R"({"kind":"pong","version":"0.11.4"})"},
    {R"({"kind":"opened","vault":"v1","folders":["/home/a","/home/b \"q\"\n"]})"},
    {R"({"kind":"protected","root":-5})"},
    {R"({"kind":"unprotected","was_protected":true})"},
    {R"({"kind":"forgotten","found":true,"versions":12,"freed_bytes":18446744073709551615})"},
    {R"({"kind":"listed","total":1,"files":[)" FILE_INFO R"(],"non_utf8":2})"},
    {R"({"kind":"level","folders":[)" FOLDER_INFO
     R"(],"more_folders":3,"total":4,"files":[)" FILE_INFO R"(],"non_utf8":0})"},
    {R"({"kind":"insights","totals":{"z":1,"a":[1.5,null,true,"x",-2],"n":{"m":{}}}})"},
    {R"({"kind":"settings","max_revisions":100,"max_age_days":365,"cap_percent":20,"level":3,"exclusions":["*.tmp"],"method":"smart"})"},
    {R"({"kind":"recompressed","total":10,"done":4,"rewritten":3,"failed":1,"bytes_before":900,"bytes_after":600,"next":42})"},
    {R"({"kind":"measured","cores":4,"threads":8,"sample_bytes":1048576,"sample_files":12,"media_files":3,"levels":[{"level":-1,"kib_per_s":90000,"stored_permille":412}],"recommended":3})"},
    {R"({"kind":"folders","folders":[)" FOLDER_INFO R"(]})"},
    {R"({"kind":"remotes","list":"[{\"id\":\"t1\"}]"})"},
    {R"({"kind":"backup_ready","vault_dir":"/v","seed":"00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF"})"},
    {R"({"kind":"gone","recorded":1})"},
    {R"({"kind":"hinted","queued":false})"},
    {R"({"kind":"ticked",)" TICK_INFO "}"},
    {R"({"kind":"reconciled","queued":5,"online_only":0,"pending":7})"},
    {R"({"kind":"status","unavailable_folders":1,"last_tick":{)" TICK_INFO
     R"(},"encrypted":true,"service":{)" SERVICE_INFO
     R"(},"vault":"v1","folders":["/home/a"],"files":2,"revisions":3,"raw_bytes":4,"stored_bytes":5,"unhealthy":0,"pending":6,"online_only":7,"pending_by_folder":[["/home/a",6]],"progress":null,"frozen":false,"retired":["/old"],"paused":false,"vault_dir":"/v","job":null,"busy":true,"low_disk":false,"labels":[["/home/a","Docs"]],"baselines":[["/s",-9]],"events":8,"gone":9,"access":[)" ACCESS_ALERT
     "]}",
     R"(["status",1,{)" TICK_INFO R"(},true,{)" SERVICE_INFO
     R"(},"v1",["/home/a"],2,3,4,5,0,6,7,[["/home/a",6]],null,false,["/old"],false,"/v",null,true,false,[["/home/a","Docs"]],[["/s",-9]],null,[],8,9,[)" ACCESS_ALERT
     "]]"},
    {R"({"kind":"history","revisions":[{"id":7,"captured_ns":1,"mtime_ns":2,"size":3,"stored_size":4,"blake3":"af","chain_depth":0,"pinned":false,"healthy":true}]})"},
    {R"({"kind":"restored","revision":7,"size":12,"blake3":"af13","deltas":0})"},
    {R"({"kind":"done"})"},
    {R"({"kind":"access","alerts":[)" ACCESS_ALERT "]}"},
    {R"({"kind":"sync_info","info":[1,{"b":null,"a":"x"},true]})"},
    {R"({"kind":"key_file","hex":"4b534b455932"})"},
    {R"({"kind":"service",)" SERVICE_INFO "}"},
    {R"({"kind":"pending","items":[{"id":"p1","what":"delete","folder":"/a","versions":2,"bytes":100,"asked_at":-1,"due_at":5}]})"},
    {R"({"kind":"store_listing","entries":[{"name":"a","dir":false,"size":3,"modified":-1}]})"},
};

// The positional form with the kind given by its index.
std::string indexed(const std::string& array, std::size_t index) {
  // The result is used unchecked, so `array` must be valid JSON with an array of at least one
  // element at the top. Callers pass a positional form, whose first element is the kind's name.
  auto v = json::parse(array, 128);
  (*v->as_array())[0] = json::Value(index);
  // For index 0, ["pong","0.11.4"] comes out as [0,"0.11.4"].
  return json::to_string(*v);
}

// Starts from an empty string, so the result holds this reply's text and nothing else.
std::string written(const Reply& r) {
  std::string out;
  r.to_json(out);
  return out;
}

// Row i is taken as kind i in two places: as the numeric tag built by indexed() and as the
// position in json_tag_names. Inserting a kind in the middle of the enum therefore means inserting
// its row at the same place.
TEST(Reply, EveryKindReadsFromEveryShapeAndWritesItsNormalForm) {
  // Holds views that outlive the replies they came from, so kind() has to return text that does
  // not belong to the reply.
  std::set<std::string_view> kinds_seen;
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const std::string normal = kRows[i].normal;
    // The status row brings its own array. Between baselines and events it has a null and an empty
    // array for two members the normal form leaves out; derived from the normal form, the array
    // would lack them and events would land two slots too early.
    const std::string array = kRows[i].array != nullptr ? kRows[i].array : positional(normal);
    const std::string shapes[] = {normal, reversed(normal), array, indexed(array, i),
                                  with_extra_keys(normal, "kind")};
    for (const auto& text : shapes) {
      // As the content an envelope kept...
      auto kept = json::parse(text, 128);
      ASSERT_TRUE(kept) << text;
      // Takes an already parsed tree, as opposed to the envelope path below, which starts from
      // text.
      auto r = Reply::read_content(*kept);
      ASSERT_TRUE(r) << text << ": " << r.error().message();
      // Comparing text rather than values also catches a wrong member order, a leaked unknown key
      // or a member that should have been left out.
      EXPECT_EQ(written(*r), normal) << "read from " << text;
      EXPECT_EQ(r->kind(), Reply::json_tag_names[i]);
      kinds_seen.insert(r->kind());
      // ...and inside both shapes of an ok answer.
      for (const std::string& envelope :
           {R"({"result":)" + text + R"(,"status":"ok"})", R"(["ok",)" + text + "]"}) {
        // The first envelope puts result ahead of status, so the content is met before it is known
        // to be an ok answer. The expected output has status first in either case.
        auto resp = Response::from_json(envelope);
        ASSERT_TRUE(resp) << envelope << ": " << resp.error().message();
        std::string out;
        resp->to_json(out);
        EXPECT_EQ(out, R"({"status":"ok","result":)" + normal + "}");
      }
    }
  }
  // Catches a kind that was added to Reply without a row here: its name would be in the right-hand
  // set and missing from the left.
  EXPECT_EQ(kinds_seen,
            std::set<std::string_view>(Reply::json_tag_names.begin(), Reply::json_tag_names.end()));
}

// A reply owns its kind: a copy is equal and apart from its source, the
// default reply is a pong without a version, a moved-from one is done.
TEST(Reply, CopiesAndMovesOwnTheirKind) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.normal);
    auto kept = json::parse(row.normal, 128);
    ASSERT_TRUE(kept);
    auto read = Reply::read_content(*kept);
    ASSERT_TRUE(read);
    Reply copy = *read;
    EXPECT_EQ(copy, *read);
    // Starts as another kind, so for nearly all rows the assignment has to replace the held
    // alternative, not just assign its members.
    Reply assigned{Reply::Gone{3}};
    assigned = copy;
    EXPECT_EQ(assigned, *read);
    Reply moved = std::move(copy);
    EXPECT_EQ(written(moved), row.normal);
    // Reads the moved-from reply on purpose: it must stay usable and hold none of the old members.
    EXPECT_EQ(written(copy), R"({"kind":"done"})");
    // Here the target already holds the same kind with equal content, which covers move assignment
    // within one alternative.
    assigned = std::move(moved);
    EXPECT_EQ(written(assigned), row.normal);
  }
  EXPECT_EQ(written(Reply{}), R"({"kind":"pong","version":""})");

  // Equal copies could still share storage, so one is changed: after b gains "/b", a must still
  // list just "/a".
  const Reply a{Reply::Opened{"v1", {"/a"}}};
  Reply b = a;
  b.get<Reply::Opened>().folders.push_back("/b");
  EXPECT_EQ(a.get<Reply::Opened>().folders, std::vector<std::string>{"/a"});
  EXPECT_NE(a, b);
  // Replies of different kinds are unequal whatever their members hold.
  EXPECT_NE((Reply{Reply::Gone{1}}), (Reply{Reply::Hinted{true}}));
  // Asking for a kind the reply does not hold gives null from get_if and an exception from get.
  EXPECT_EQ(a.get_if<Reply::Pong>(), nullptr);
  EXPECT_THROW((void)a.get<Reply::Pong>(), std::bad_variant_access);
}

// Reading is lenient about optional members and writing is not: a default filled in on reading
// appears in the output, as pending does when {"kind":"reconciled","queued":5} is written back
// with "pending":0.
TEST(Reply, AbsentMembersAreFilledWhenWrittenAgain) {
  struct Case {
    const char* text;
    const char* normal;
  };
  // Repeated keys are accepted where they are not declared members. In failed_by the last value
  // wins and keys are sorted, so b:1, a:2, a:3 becomes a:3, b:1. In the free-form info the last
  // value wins too, but the key keeps its first place. Unknown keys such as extra are dropped even
  // when repeated. The tag 21 is the index of done.
  const Case cases[] = {
      {R"({"kind":"reconciled","queued":5})",
       R"({"kind":"reconciled","queued":5,"online_only":0,"pending":0})"},
      {R"(["reconciled",4])", R"({"kind":"reconciled","queued":4,"online_only":0,"pending":0})"},
      {R"({"kind":"hinted","queued":false,"path":"/x"})", R"({"kind":"hinted","queued":false})"},
      {R"({"kind":"done","x":1})", R"({"kind":"done"})"},
      {R"({"kind":21})", R"({"kind":"done"})"},
      {R"(["done"])", R"({"kind":"done"})"},
      {R"({"version":"a","kind":"pong","extra":{"deep":[1,2]},"extra":null})",
       R"({"kind":"pong","version":"a"})"},
      {R"(["listed",0,[],0])", R"({"kind":"listed","total":0,"files":[],"non_utf8":0})"},
      {R"({"kind":"measured","cores":1,"threads":1,"sample_bytes":0,"sample_files":0,"levels":[],"recommended":0})",
       R"({"kind":"measured","cores":1,"threads":1,"sample_bytes":0,"sample_files":0,"media_files":0,"levels":[],"recommended":0})"},
      {R"({"kind":"recompressed","total":1,"done":1,"rewritten":0,"failed":0,"bytes_before":5,"bytes_after":9,"next":null})",
       R"({"kind":"recompressed","total":1,"done":1,"rewritten":0,"failed":0,"bytes_before":5,"bytes_after":9,"next":null})"},
      {R"({"kind":"settings","max_revisions":1,"max_age_days":1,"cap_percent":1,"level":1,"exclusions":[]})",
       R"({"kind":"settings","max_revisions":1,"max_age_days":1,"cap_percent":1,"level":1,"exclusions":[],"method":"smart"})"},
      {R"({"kind":"insights","totals":null})", R"({"kind":"insights","totals":null})"},
      {R"({"kind":"sync_info","info":{"a":1,"b":2,"a":3}})",
       R"({"kind":"sync_info","info":{"a":3,"b":2}})"},
      {R"({"kind":"backup_ready","seed":"","vault_dir":""})",
       R"({"kind":"backup_ready","vault_dir":"","seed":""})"},
      {R"({"kind":"ticked","captured":[],"unchanged":0,"deferred":0,"requeued":0,"failed":0,"failed_by":{"b":1,"a":2,"a":3},"evicted":0,"cap_exceeded":false,"skipped_empty":0,"paused_low_disk":false,"pending":0})",
       R"({"kind":"ticked","captured":[],"unchanged":0,"deferred":0,"requeued":0,"failed":0,"failed_by":{"a":3,"b":1},"evicted":0,"cap_exceeded":false,"skipped_empty":0,"skipped_online":0,"paused_low_disk":false,"pending":0})"},
      // A status with no last tick, service, backup job or summaries leaves
      // those four keys out; progress and job are written as null.
      {R"({"kind":"status","vault":"v","folders":[],"files":0,"revisions":0,"raw_bytes":0,"stored_bytes":0,"unhealthy":0,"pending":0,"frozen":true})",
       R"({"kind":"status","unavailable_folders":0,"encrypted":false,"vault":"v","folders":[],"files":0,"revisions":0,"raw_bytes":0,"stored_bytes":0,"unhealthy":0,"pending":0,"online_only":0,"pending_by_folder":[],"progress":null,"frozen":true,"retired":[],"paused":false,"vault_dir":"","job":null,"busy":false,"low_disk":false,"labels":[],"baselines":[],"events":0,"gone":0,"access":[]})"},
  };
  for (const auto& c : cases) {
    auto kept = json::parse(c.text, 128);
    ASSERT_TRUE(kept) << c.text;
    auto r = Reply::read_content(*kept);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(written(*r), c.normal) << c.text;
  }
}

// Neither fallback text equals an expected message, so a row that is not valid JSON, or one that
// is wrongly accepted, fails its comparison and shows which of the two happened.
std::string content_error(std::string_view text) {
  auto kept = json::parse(text, 128);
  if (!kept) return "bad test text";
  auto r = Reply::read_content(*kept);
  return r ? "ok" : r.error().message();
}

// The messages are compared whole, so rewording one in the reader breaks its row here.
TEST(Reply, RefusalsNameWhatWasWrong) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Lengths in the positional messages leave out the tag: ["opened","v"] has length 1. Too few
  // elements name the expected struct or variant, too many name just the count. An array of four
  // settings is refused although an object may omit method. Members are checked in declared order,
  // so an empty opened reports vault before folders, while a repeated key is reported ahead of
  // missing ones, as the history row shows. 9223372036854775808 is one more than an i64 can hold,
  // and 28 is the first index past the last kind.
  const Case cases[] = {
      // The kind.
      {"null", "invalid type: null, expected internally tagged enum Reply"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Reply"},
      {"{}", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"Kind":"pong","version":"x"})", "missing field `kind`"},
      {R"({"kind":"pong","kind":"pong","version":"x"})", "duplicate field `kind`"},
      {R"({"kind":"Pong","version":"x"})",
       "unknown variant `Pong`, expected one of `pong`, `opened`, `protected`, `unprotected`, "
       "`forgotten`, `listed`, `level`, `insights`, `settings`, `recompressed`, `measured`, "
       "`folders`, `remotes`, `backup_ready`, `gone`, `hinted`, `ticked`, `reconciled`, `status`, "
       "`history`, `restored`, `done`, `access`, `sync_info`, `key_file`, `service`, `pending`, "
       "`store_listing`"},
      // The first tag is read before a second one is seen.
      {R"({"kind":"nope","kind":"pong"})",
       "unknown variant `nope`, expected one of `pong`, `opened`, `protected`, `unprotected`, "
       "`forgotten`, `listed`, `level`, `insights`, `settings`, `recompressed`, `measured`, "
       "`folders`, `remotes`, `backup_ready`, `gone`, `hinted`, `ticked`, `reconciled`, `status`, "
       "`history`, `restored`, `done`, `access`, `sync_info`, `key_file`, `service`, `pending`, "
       "`store_listing`"},
      {R"({"kind":28})", "invalid value: integer `28`, expected variant index 0 <= i < 28"},
      {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {R"({"kind":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"([["pong"],"x"])", "invalid type: sequence, expected variant identifier"},
      // Members of the kinds.
      {R"({"kind":"pong"})", "missing field `version`"},
      {R"({"kind":"pong","version":null})", "invalid type: null, expected a string"},
      {R"({"kind":"pong","version":"a","version":"b"})", "duplicate field `version`"},
      {R"({"kind":"opened","vault":"v"})", "missing field `folders`"},
      {R"({"kind":"opened"})", "missing field `vault`"},
      {R"({"kind":"protected","root":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"kind":"unprotected","was_protected":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"forgotten"})", "missing field `found`"},
      {R"({"kind":"forgotten","found":false})", "missing field `versions`"},
      {R"({"kind":"forgotten","found":true,"versions":-1,"freed_bytes":0})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"hinted","queued":3})", "invalid type: integer `3`, expected a boolean"},
      {R"({"kind":"reconciled","queued":true})", "invalid type: boolean `true`, expected usize"},
      {R"({"kind":"reconciled","online_only":2,"pending":9})", "missing field `queued`"},
      {R"({"kind":"gone","recorded":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"kind":"access","alerts":null})", "invalid type: null, expected a sequence"},
      {R"({"kind":"access"})", "missing field `alerts`"},
      {R"({"kind":"pending","items":[{"id":"p","what":"w","folder":"f","versions":1,"bytes":1,"asked_at":1}]})",
       "missing field `due_at`"},
      {R"({"kind":"remotes","list":[]})", "invalid type: sequence, expected a string"},
      {R"({"kind":"sync_info"})", "missing field `info`"},
      {R"({"kind":"insights"})", "missing field `totals`"},
      {R"({"kind":"key_file","hex":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"store_listing"})", "missing field `entries`"},
      {R"({"kind":"store_listing","entries":[{"name":"a","size":0,"modified":0}]})",
       "missing field `dir`"},
      {R"({"kind":"level","folders":[],"more_folders":0,"total":0,"files":[]})",
       "missing field `non_utf8`"},
      {R"({"kind":"history","revisions":[{"id":1,"id":2}]})", "duplicate field `id`"},
      {R"({"kind":"listed","total":0,"files":[{"folder":"f"}],"non_utf8":0})",
       "missing field `path`"},
      // Positional forms.
      {R"(["pong"])", "invalid length 0, expected struct variant Reply::Pong with 1 element"},
      {R"(["pong","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["opened","v"])",
       "invalid length 1, expected struct variant Reply::Opened with 2 elements"},
      {R"(["forgotten",true,2])",
       "invalid length 2, expected struct variant Reply::Forgotten with 3 elements"},
      {R"(["forgotten",true,2,512,1])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["backup_ready","/v"])",
       "invalid length 1, expected struct variant Reply::BackupReady with 2 elements"},
      {R"(["done",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["listed",0,[]])", "invalid length 2, expected struct ListInfo with 3 elements"},
      {R"(["recompressed",10,4,3,0,900,600])",
       "invalid length 6, expected struct RecompressInfo with 7 elements"},
      {R"(["settings",1,1,1,1])", "invalid length 4, expected struct SettingsInfo with 6 elements"},
      {R"(["folders",[],1])", "invalid length 2, expected 1 element in sequence"},
      {R"(["ticked"])", "invalid length 0, expected struct TickInfo with 12 elements"},
      {R"(["service"])", "invalid length 0, expected struct ServiceInfo with 6 elements"},
  };
  // Uses EXPECT, so one wrong message does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(content_error(c.text), c.message) << c.text;
}

TEST(Reply, SecretsAreNeverQuotedAndLeaveNoCopyBehind) {
  // Both texts are far longer than a std::string keeps inline, so a stray string copy would land
  // on the heap where the watch can see it. Their openings, 5eed and 4b53, occur in no message by
  // chance and are searched for below.
  constexpr std::string_view kSeed =
      "5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed";
  constexpr std::string_view kHex = "4b534b4559320a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  // Each text places the secret before the part that is refused: a vault_dir of the wrong type,
  // one element too many, and a second hex. The strings hold the secrets themselves, which does no
  // harm because they are built before the watch is armed and released after it is disarmed.
  const std::string bad[] = {
      R"({"status":"ok","result":{"kind":"backup_ready","seed":")" + std::string(kSeed) +
          R"(","vault_dir":5}})",
      R"({"status":"ok","result":["key_file",")" + std::string(kHex) + R"(",1]})",
      R"({"status":"ok","result":{"kind":"key_file","hex":")" + std::string(kHex) +
          R"(","hex":""}})",
  };
  for (const auto& text : bad) {
    std::string message;
    // Both texts are searched for in each round, though a given input holds one of them. The
    // parsed result must die inside the body, because blocks released after the watch is disarmed
    // are not counted.
    const int copies = released_copies(kSeed, kHex, [&] {
      auto r = Response::from_json(text);
      if (!r) message = r.error().message();
    });
    // Shows that the read did fail; had it succeeded, message would have stayed empty and the
    // checks below would prove nothing.
    EXPECT_FALSE(message.empty()) << text;
    // Looking for the first four characters also catches a message that quotes the secret cut
    // short.
    EXPECT_EQ(message.find("5eed"), std::string::npos) << message;
    EXPECT_EQ(message.find("4b53"), std::string::npos) << message;
    EXPECT_EQ(copies, 0) << text;
  }

  // A forwarded answer, read and written again into a wiped buffer.
  const std::string good =
      R"({"status":"ok","result":{"kind":"backup_ready","vault_dir":"/v","seed":")" +
      std::string(kSeed) + R"("}})";
  // Stays 0 if the read fails, so the size check below keeps a failed read from passing as one
  // that left no copies.
  std::size_t size = 0;
  const int copies = released_copies(kSeed, {}, [&] {
    auto r = Response::from_json(good);
    if (!r) return;
    // Lives inside the body so that its buffer is released, and searched, while the watch is
    // armed. An ordinary string here would hand the seed back to the heap unwiped and be counted.
    kestrin::base::SecretString out;
    r->to_json(out);
    size = out.size();
  });
  // The input is already in normal form, with status first and vault_dir before seed, so the
  // rewritten answer must have the same length. Just the length is taken out of the body, which
  // keeps the seed from being copied for the comparison.
  EXPECT_EQ(size, good.size());
  EXPECT_EQ(copies, 0);
}

}  // namespace
}  // namespace kestrin_worker::protocol
