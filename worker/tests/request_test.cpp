/*
 * Pins the JSON form of requests from both sides: which texts are read, which are refused and in
 * what words, and the one text a value is written as. A table of normal forms drives the first two
 * tests, which read, copy, move and rewrite its rows. The later ones look at defaults, refusals,
 * nesting depth and what becomes of passwords in memory. Two small helpers turn a request or a
 * failed read into a string, so that many expectations are plain text comparisons.
 */
#include "worker/protocol/request.h"
#include "worker/protocol/request_fields.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "worker/tests/heap_watch.h"
#include "worker/tests/protocol_shapes.h"

namespace kestrin_worker::protocol {
namespace {

using testing::positional;
using testing::released_copies;
using testing::reversed;
using testing::with_extra_keys;

// The view must not outlive what to_json() returned, which lives until the end of this expression,
// so the text is copied out first. That copy is an ordinary std::string, which is why the test
// that counts password copies calls to_json() itself.
std::string written(const Request& r) { return std::string(r.to_json().view()); }

// Gives "ok" for a text that was read and the refusal's message otherwise, so one string
// comparison tells both whether and why a read failed.
std::string read_error(std::string_view text) {
  auto r = Request::from_json(text);
  return r ? "ok" : r.error().message();
}

// The normal form of every kind, with values that exercise escapes, signs,
// nulls, nested records and the members that are left out when empty.
const char* const kNormalForms[] = {
    R"({"op":"ping"})",
    R"({"op":"create","root":"/v","volume_root":"/","vault_id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"Home \"A\"","created":"1700000000","index_location":"beside","encrypt":false,"keys":{"store":"none","backup_dir":"/keys"}})",
    R"({"op":"open","root":"/v","volume_root":"/","keys":{"store":"os","backup_dir":null},"frozen":true})",
    R"({"op":"close","vault":"v1"})",
    R"({"op":"protect","vault":"v1","folder":"/home/a/Docs"})",
    R"({"op":"unprotect","vault":"v1","folder":"/home/a/Docs"})",
    R"({"op":"forget_folder","vault":"v1","folder":"/home/a/Old"})",
    R"({"op":"list","vault":"v1","under":null,"filter":"report","offset":200,"limit":18446744073709551615})",
    R"({"op":"get_settings","vault":"v1"})",
    R"({"op":"set_settings","vault":"v1","settings":{"max_revisions":4294967295,"max_age_days":365,"cap_percent":255,"level":3,"exclusions":["*.tmp","~$*"],"method":"fast"}})",
    R"({"op":"recompress","vault":"v1","under":null,"after":-5,"max_bytes":33554432})",
    R"({"op":"measure","vault":"v1"})",
    R"({"op":"folders","vault":"v1"})",
    R"({"op":"subfolders","vault":"v1","under":"/home/a"})",
    R"({"op":"insights","vault":"v1","offset_min":-2147483648})",
    R"({"op":"level","vault":"v1","under":"/home/a","folders":true,"offset":0,"limit":50})",
    R"({"op":"set_label","vault":"v1","folder":"/home/a","label":"Work\tstuff"})",
    R"({"op":"remotes","vault":"v1"})",
    R"({"op":"backup_prepare","vault":"v1","target_id":"t1","snapshot_to":"/v/backup/index-t1-1.sqlite","exclude":["a","b/c"]})",
    R"({"op":"backup_run","vault":"v1","profile":"{\"id\":\"t1\"}","action":"full","secret":"{\"__job_only\":\"\",\"password\":\"p\\\"w\"}"})",
    R"({"op":"backup_cancel","vault":"v1"})",
    R"({"op":"export_key","vault":"v1","password":"correct \"horse\"\n\u0001"})",
    R"({"op":"set_remotes","vault":"v1","list":"[]"})",
    R"({"op":"gone","vault":"v1","path":"/home/a/x.txt","now_ns":null})",
    R"({"op":"hint","vault":"v1","path":"/home/a/é.txt","now_ns":1700000000000000000})",
    R"({"op":"tick","vault":"v1","now_ns":null,"hold_baselines":["/s1","/s2"]})",
    R"({"op":"reconcile","vault":"v1","folder":"/home/a","now_ns":-1})",
    R"({"op":"set_frozen","vault":"v1","frozen":false})",
    R"({"op":"status","vault":"v1"})",
    R"({"op":"history","vault":"v1","path":"/home/a/x.txt"})",
    R"({"op":"restore","vault":"v1","revision":-9223372036854775808,"target":"/tmp/x","replace":true})",
    R"({"op":"service_hello","client_version":"0.11.4"})",
    R"({"op":"migrate","source":"/v"})",
    R"({"op":"list_pending","vault":""})",
    R"({"op":"cancel_pending","vault":"v1","id":"p1"})",
    R"({"op":"purge_pending","vault":"v1","id":"p2"})",
    R"({"op":"store_list","under":""})",
    R"({"op":"move_back","target":"/home/a/vault"})",
};

// Four texts come from each row: the row itself and three reshaped ones. Whichever was read, the
// text written back must equal the row byte for byte, so a new row has to be in normal form
// already: op first, members in written order, no spaces between them.
TEST(Request, EveryKindReadsFromEveryShapeAndWritesItsNormalForm) {
  // Holds views, not strings, and outlives the requests read in the loop, so op() has to return
  // text that does not live inside the request.
  std::set<std::string_view> kinds_seen;
  for (const char* normal : kNormalForms) {
    const std::string shapes[] = {normal, reversed(normal), positional(normal),
                                  with_extra_keys(normal, "op")};
    for (const auto& text : shapes) {
      auto r = Request::from_json(text);
      // The text after << is evaluated only when the check fails, so error() is not asked of a
      // successful read.
      ASSERT_TRUE(r) << text << ": " << r.error().message();
      EXPECT_EQ(written(*r), normal) << "read from " << text;
      kinds_seen.insert(r->op());
    }
  }
  // Every kind of the tag table has a row above.
  EXPECT_EQ(kinds_seen, std::set<std::string_view>(Request::json_tag_names.begin(),
                                                   Request::json_tag_names.end()));
}

// A request owns its kind: a copy is equal and apart from its source, a
// moved-from request is a ping, and requests of other kinds or with other
// members differ.
TEST(Request, CopiesAndMovesOwnTheirKind) {
  for (const char* normal : kNormalForms) {
    // Adds the row to the failure messages of this pass, since the checks below do not print it.
    SCOPED_TRACE(normal);
    auto read = Request::from_json(normal);
    ASSERT_TRUE(read);
    Request copy = *read;
    EXPECT_EQ(copy, *read);
    // Starts as a kind other than the row's, except in the close row, so the assignment has to
    // replace the held kind and not just its members.
    Request assigned{Request::Close{"v9"}};
    assigned = copy;
    EXPECT_EQ(assigned, *read);
    Request moved = std::move(copy);
    EXPECT_EQ(written(moved), normal);
    // Reads a moved-from object on purpose: a move leaves a ping, not the old kind with emptied
    // strings.
    EXPECT_EQ(written(copy), R"({"op":"ping"})");
    // Both sides hold equal values at this point, so the check of assigned would pass even if
    // nothing happened. The check that moved has become a ping shows that the move took place.
    assigned = std::move(moved);
    EXPECT_EQ(written(assigned), normal);
    EXPECT_EQ(moved, Request{});
  }

  const Request a{Request::Protect{"v1", "/a"}};
  Request b = a;
  // Changes the member through the reference get returns. If a and b shared one kind, the change
  // would show in a as well.
  b.get<Request::Protect>().folder = "/b";
  EXPECT_EQ(a.get<Request::Protect>().folder, "/a");
  EXPECT_NE(a, b);
  // Vault and folder are the same under another kind, so this differs only if the kind itself
  // counts in the comparison.
  EXPECT_NE(a, (Request{Request::Unprotect{"v1", "/a"}}));
  // Asking for a kind that is not held has two outcomes: get_if gives null, get throws.
  EXPECT_EQ(a.get_if<Request::Unprotect>(), nullptr);
  EXPECT_THROW((void)a.get<Request::Unprotect>(), std::bad_variant_access);
  EXPECT_TRUE(Request{}.holds<Request::Ping>());
}

// A request built from a kind takes an rvalue's members without copying
// them, and copies an lvalue or a const kind, leaving it as it was.
TEST(Request, BuiltFromAKindMovesAnRvalueAndCopiesTheRest) {
  const std::string folder(64, 'f');  // too long to be kept inside the string
  Request::Protect kind{"v1", folder};
  // Taken before any request is built. A string this long keeps its text on the heap, and moving
  // it hands over that allocation, so comparing data() tells a move from a copy where comparing
  // the text cannot.
  const char* buffer = kind.folder.data();
  const Request copied{kind};
  EXPECT_EQ(kind.folder, folder);
  EXPECT_NE(copied.get<Request::Protect>().folder.data(), buffer);
  const Request::Protect& const_kind = kind;
  // std::move on a const reference gives a const rvalue, whose members cannot be moved from, so
  // this has to end in a copy like the lvalue above.
  const Request copied_const{std::move(const_kind)};
  EXPECT_EQ(kind.folder, folder);
  EXPECT_NE(copied_const.get<Request::Protect>().folder.data(), buffer);
  // Comes last because it takes the buffer away from kind; the checks before it need kind.folder
  // intact.
  const Request moved{std::move(kind)};
  EXPECT_EQ(moved.get<Request::Protect>().folder.data(), buffer);
  // All three requests must hold the same values, however they got them. The expected ones are
  // built from folder, because kind has given its text away by now.
  for (const Request* r : {&copied, &copied_const, &moved}) {
    EXPECT_EQ(r->get<Request::Protect>(), (Request::Protect{"v1", folder}));
    EXPECT_EQ(*r, (Request{Request::Protect{"v1", folder}}));
  }
}

// Builds requests in code instead of reading them, so the writer is checked without help from the
// reader.
TEST(Request, WritesItsValuesCompactWithTheOpFirst) {
  EXPECT_EQ(written(Request{Request::Close{"v1"}}), R"({"op":"close","vault":"v1"})");
  // An absent backup_dir is written as null and a false frozen is written too; neither is dropped
  // for being empty.
  Request open{Request::Open{"/v", "/", Keys{KeyStoreKind::Os, std::nullopt}, false}};
  EXPECT_EQ(
      written(open),
      R"({"op":"open","root":"/v","volume_root":"/","keys":{"store":"os","backup_dir":null},"frozen":false})");
  // Empty lists of these two fields are left out; every other field is always written.
  EXPECT_EQ(written(Request{Request::Tick{"v", std::nullopt, {}}}),
            R"({"op":"tick","vault":"v","now_ns":null})");
  // snapshot_to is an empty string, not an empty list, so it stays in the text while exclude goes.
  EXPECT_EQ(written(Request{Request::BackupPrepare{"v", "t", "", {}}}),
            R"({"op":"backup_prepare","vault":"v","target_id":"t","snapshot_to":""})");
  EXPECT_EQ(written(Request{Request::Recompress{"v", std::nullopt, 0, 33554432}}),
            R"({"op":"recompress","vault":"v","under":null,"after":0,"max_bytes":33554432})");
  // The quotation mark and the line feed are escaped; the slash and the byte 0x7f pass through as
  // they are.
  EXPECT_EQ(written(Request{Request::ExportKey{"v", Password("a\"b\nc/\x7f")}}),
            "{\"op\":\"export_key\",\"vault\":\"v\",\"password\":\"a\\\"b\\nc/\x7f\"}");
}

TEST(Request, AbsentMembersTakeTheirDefaults) {
  // encrypt is left out and becomes true, so a create that does not mention encryption asks for
  // it. The missing backup_dir inside keys becomes none.
  auto create = Request::from_json(
      R"({"op":"create","root":"r","volume_root":"/","vault_id":"i","name":"n","created":"1","index_location":"beside","keys":{"store":"none"}})");
  ASSERT_TRUE(create) << create.error().message();
  const auto& c = create->get<Request::Create>();
  EXPECT_TRUE(c.encrypt);
  EXPECT_EQ(c.keys, (Keys{KeyStoreKind::None, std::nullopt}));

  auto tick = Request::from_json(R"({"vault":"v","op":"tick"})");
  ASSERT_TRUE(tick);
  EXPECT_EQ(*tick, (Request{Request::Tick{"v", std::nullopt, {}}}));

  // Missing under and filter read as none. offset has no such default: the refusal table below has
  // a list without it.
  auto list = Request::from_json(R"({"op":"list","vault":"v","offset":1,"limit":2})");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (Request{Request::List{"v", std::nullopt, std::nullopt, 1, 2}}));

  // In an array the fields go by position after the op, so a field can be left out only at the
  // end. Three of four are given here, and exclude becomes empty.
  auto prep = Request::from_json(R"(["backup_prepare","v","t",""])");
  ASSERT_TRUE(prep);
  EXPECT_TRUE(prep->get<Request::BackupPrepare>().exclude.empty());

  // A nested record may be an array even when the request around it is an object. The five
  // elements end at exclusions; method, the sixth, falls back to "smart".
  auto settings =
      Request::from_json(R"({"op":"set_settings","vault":"v","settings":[1,2,3,4,[]]})");
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->get<Request::SetSettings>().settings.method, "smart");

  // Three things must not disturb a ping: an op inside an unknown member's value, a vault of the
  // wrong type, which is not judged because a ping has no such field, and white space around the
  // text.
  auto ping = Request::from_json(" {\"x\":{\"op\":\"close\"},\"op\":\"ping\",\"vault\":7}\r\n\t ");
  ASSERT_TRUE(ping);
  EXPECT_EQ(written(*ping), R"({"op":"ping"})");
}

TEST(Request, RefusalsNameWhatWasWrong) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1 and give the last character read when the fault was seen. In the repeated
  // op case the second key fills columns 15 to 18, hence column 18. In the array form the op is
  // not counted: the short list case has five elements in its text but a length of 4.
  const Case cases[] = {
      // Faults of the envelope are found while the text is scanned and carry
      // where the reader stood.
      {R"({"vault":"v"})", "missing field `op` at line 1 column 13"},
      {R"({"op":"close","op":"close","vault":"v"})", "duplicate field `op` at line 1 column 18"},
      {R"({"op":"Open"})",
       "unknown variant `Open`, expected one of `ping`, `create`, `open`, `close`, `protect`, "
       "`unprotect`, `forget_folder`, `list`, `get_settings`, `set_settings`, `recompress`, "
       "`measure`, `folders`, `subfolders`, `insights`, `level`, `set_label`, `remotes`, "
       "`backup_prepare`, `backup_run`, `backup_cancel`, `export_key`, `set_remotes`, `gone`, "
       "`hint`, `tick`, `reconcile`, `set_frozen`, `status`, `history`, `restore`, "
       "`service_hello`, `migrate`, `list_pending`, `cancel_pending`, `purge_pending`, "
       "`store_list`, `move_back` at line 1 column 12"},
      {R"({"op":0,"vault":"v"})",
       "invalid type: integer `0`, expected variant identifier at line 1 column 7"},
      {"\"ping\"",
       "invalid type: string \"ping\", expected internally tagged enum Request at line 1 column 6"},
      {"[]", "missing field `op` at line 1 column 2"},
      {"{\"op\":\"close\",\n\"vault\":\"v\"} {\"op\":\"ping\"}",
       "trailing characters at line 2 column 14"},
      {R"({"op":"close","vault":"v")", "EOF while parsing an object at line 1 column 25"},
      // Faults in the kind's fields carry no position.
      {R"({"op":"list","vault":"v","limit":1})", "missing field `offset`"},
      {R"({"op":"level","vault":"v","folders":true,"offset":0,"limit":1})",
       "missing field `under`"},
      {R"({"op":"purge_pending","vault":"v"})", "missing field `id`"},
      {R"({"op":"close","vault":"v","vault":"w"})", "duplicate field `vault`"},
      {R"({"op":"close","vault":7})", "invalid type: integer `7`, expected a string"},
      {R"({"op":"close","vault":null})", "invalid type: null, expected a string"},
      {R"({"op":"insights","vault":"v","offset_min":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"op":"list","vault":"v","offset":-1,"limit":1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"op":"restore","vault":"v","revision":1.5,"target":"t","replace":false})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"op":"backup_prepare","vault":"v","target_id":"t","snapshot_to":"","exclude":null})",
       "invalid type: null, expected a sequence"},
      {R"({"op":"tick","vault":"v","hold_baselines":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"op":"open","root":"r","volume_root":"/","keys":{"store":"OS"},"frozen":false})",
       "unknown variant `OS`, expected `os` or `none`"},
      {R"({"op":"open","root":"r","volume_root":"/","keys":{"backup_dir":null},"frozen":false})",
       "missing field `store`"},
      {R"({"op":"open","root":"r","volume_root":"/","keys":{"store":"os","backup_dir":"a","backup_dir":"b"},"frozen":false})",
       "duplicate field `backup_dir`"},
      {R"({"op":"open","root":"r","volume_root":"/","keys":"os","frozen":false})",
       "invalid type: string \"os\", expected struct Keys"},
      {R"({"op":"open","root":"r","volume_root":"/","keys":{"store":"os"}})",
       "missing field `frozen`"},
      {R"({"op":"set_settings","vault":"v","settings":{"max_revisions":1,"max_age_days":1,"cap_percent":256,"level":1,"exclusions":[]}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"op":"set_settings","vault":"v"})", "missing field `settings`"},
      // The positional form.
      {R"(["close"])", "invalid length 0, expected struct variant Request::Close with 1 element"},
      {R"(["list","v",null,null,0])",
       "invalid length 4, expected struct variant Request::List with 5 elements"},
      {R"(["close","v","w"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
  };
  // Messages are compared in full, the list of known kinds included, so adding or renaming a kind
  // changes an expectation above.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(Request, NestingIsBoundedWithTheRequestAsTheFirstLevel) {
  // The request's own object is one level, so 127 levels take 126 arrays. levels must be at least
  // 1, because the subtraction is unsigned and would wrap. The arrays sit under a key a ping does
  // not know, which shows that ignored values count toward the depth too.
  auto nested = [](std::size_t levels) {
    return R"({"op":"ping","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           "}";
  };
  EXPECT_EQ(read_error(nested(127)), "ok");
  // rfind starting at 0 can match only at the very beginning, so this is a prefix check that
  // leaves the exact column open.
  EXPECT_EQ(read_error(nested(128)).rfind("recursion limit exceeded at line 1 column ", 0), 0u)
      << read_error(nested(128));
}

// Each text holds a password and is refused for something other than its value: a wrong type, a
// repeated field, a missing action, one element too many. Other refusals quote the value they
// reject, so this guards against the password slipping into a message. Searching for its first
// part also catches a shortened quote.
TEST(Request, ErrorsNeverQuoteTheSecret) {
  const char* texts[] = {
      R"({"op":"export_key","password":"hunter2-secret","vault":false})",
      R"({"op":"export_key","password":"hunter2-secret","password":"hunter2-secret"})",
      R"({"op":"backup_run","vault":"v","profile":"{}","secret":"hunter2-secret"})",
      R"(["export_key","v","hunter2-secret",1])",
  };
  for (const char* text : texts) {
    auto r = Request::from_json(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos) << r.error().message();
  }
}

// The secret with a quotation mark and a line feed, as text and as JSON.
constexpr std::string_view kSecret = "correct \"horse\" battery\nstaple 7f3a";
// Must stay the JSON spelling of the constant above. It is three characters longer, one for each
// quotation mark and one for the line feed; the raw literal keeps the backslashes as characters.
constexpr std::string_view kSecretJson = R"(correct \"horse\" battery\nstaple 7f3a)";

TEST(Request, NoCopyOfAPasswordSurvivesAReadAndAWrite) {
  // Built before the counted call and freed after it: the input has to contain the password, and
  // its own buffer is not what is tested here.
  const std::string text =
      R"({"op":"export_key","vault":"v1","password":")" + std::string(kSecretJson) + "\"}";
  // Only plain values leave the lambda, so the request and its text are gone before the checks
  // run. A failed read returns early and leaves this false; without that check it would pass for
  // having no copies to find.
  bool read = false;
  std::size_t written_size = 0;
  const int copies = released_copies(kSecret, kSecretJson, [&] {
    auto r = Request::from_json(text);
    if (!r) return;
    read = r->get<Request::ExportKey>().password == kSecret;
    // The written text holds the password as well. Taking just its size lets it be destroyed
    // within the counted call.
    written_size = r->to_json().size();
  });
  EXPECT_TRUE(read);
  // The input is already in normal form, so equal lengths show that the whole request was written,
  // without making another string of it.
  EXPECT_EQ(written_size, text.size());
  EXPECT_EQ(copies, 0);
}

TEST(Request, APasswordIsWipedAfterAFailedRead) {
  // The password is read before the member that fails, so the read has
  // already made its copy when it gives up.
  const char* forms[] = {
      R"({"op":"export_key","password":"@","vault":7})",
      R"({"op":"backup_run","vault":"v","profile":"{}","action":"run","secret":"@","x":[1,,]})",
      R"(["export_key","v","@",0])",
  };
  // The forms fail in different ways: a wrong type in a later field, a syntax error inside an
  // unknown member, and an extra element in the array form.
  for (std::string form : forms) {
    // The @ marks where the password goes. A form without one would make replace throw, as find
    // would return npos.
    form.replace(form.find('@'), 1, kSecretJson);
    bool failed = false;
    // The result of the failed read is a temporary that dies at the end of its statement inside
    // the lambda, so what it held is released before the count comes back.
    const int copies =
        released_copies(kSecret, {}, [&] { failed = !Request::from_json(form).has_value(); });
    EXPECT_TRUE(failed) << form;
    EXPECT_EQ(copies, 0) << form;
  }
}

}  // namespace
}  // namespace kestrin_worker::protocol
