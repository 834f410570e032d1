/*
 * Checks the JSON form of the reply records: which texts read, what they look like when written
 * again, and the exact wording when a read fails. The bulk is tables of cases, one table per group
 * of records; each row pairs a reader for one record type with an input and the text it must
 * yield. One loop runs a table, so a new rule is covered by adding a row. The last two tests leave
 * the tables and check the conversions to and from JSON value trees, holding them to the same
 * member order as the compact text.
 */
#include "worker/protocol/reply_records.h"
#include "worker/protocol/record_tables.h"
#include "worker/protocol/reply_records_fields.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kestrin_worker::protocol {
namespace {

// Reads a record and writes it again: its normal form, or the reading error.
template <class T>
std::string normal(std::string_view text) {
  // Success and failure both come back as one string, so a table row needs a single expected text
  // for either outcome. The prefix keeps an error from being mistaken for a written record.
  auto r = json::read<T>(text, 127);
  return r ? json::to_json(*r) : "error: " + r.error().message();
}

using Reader = std::string (*)(std::string_view);

// A plain function pointer is enough because each instantiation of `normal` has the same
// signature, whatever record it reads. That lets one table mix types, such as FolderInfo and
// FolderLevel. The texts are string literals, so a row owns nothing.
struct Case {
  Reader read;
  const char* text;
  const char* expected;  // the normal form, or "error: " and the reading error
};

// Trailing defaults may be left off an array: 8 of 13 elements read, 7 do not. Too short an array
// is refused with the record's name, too long a one with just the count. Absent `events` becomes
// an empty list, but an explicit null fails, while `moved_to` takes null. Elements of `events` may
// mix the array and object forms. A repeated key or a bad value is reported even when required
// keys are also absent; with several absent, as `folder` and `healthy` here, the first in member
// order is named.
const Case kFileCases[] = {
    // Only the eight required keys: the rest take their defaults and are all written.
    {normal<FileInfo>,
     R"({"healthy":true,"last_captured_ns":-3,"stored":-1,"size":-1,"revisions":2,"relative":"r","path":"/f/r","folder":"/f"})",
     R"({"folder":"/f","path":"/f/r","relative":"r","revisions":2,"size":-1,"stored":-1,"last_captured_ns":-3,"healthy":true,"revision_ns":[],"revision_mtime_ns":[],"events":[],"moved_to":null,"moved_from":null})"},
    {normal<FileInfo>,
     R"(["/f","/f/r","r",1,0,0,0,false,[5],[-6],[[7,"deleted"],{"kind":"moved","at_ns":8,"x":{}}],null,"/f/s"])",
     R"({"folder":"/f","path":"/f/r","relative":"r","revisions":1,"size":0,"stored":0,"last_captured_ns":0,"healthy":false,"revision_ns":[5],"revision_mtime_ns":[-6],"events":[{"at_ns":7,"kind":"deleted"},{"at_ns":8,"kind":"moved"}],"moved_to":null,"moved_from":"/f/s"})"},
    {normal<FileInfo>, R"(["/f","/f/r","r",1,0,0,0,false])",
     R"({"folder":"/f","path":"/f/r","relative":"r","revisions":1,"size":0,"stored":0,"last_captured_ns":0,"healthy":false,"revision_ns":[],"revision_mtime_ns":[],"events":[],"moved_to":null,"moved_from":null})"},
    {normal<FileInfo>, R"(["/f","/f/r","r",1,0,0,0])",
     "error: invalid length 7, expected struct FileInfo with 13 elements"},
    {normal<FileInfo>, R"(["/f","/f/r","r",1,0,0,0,false,[],[],[],null,null,1])",
     "error: invalid length 14, expected 13 elements in sequence"},
    {normal<FileInfo>,
     R"({"path":"p","relative":"r","revisions":1,"size":0,"stored":0,"last_captured_ns":0})",
     "error: missing field `folder`"},
    {normal<FileInfo>,
     R"({"folder":"f","path":"p","relative":"r","revisions":1,"size":0,"stored":0,"last_captured_ns":0,"healthy":true,"events":null})",
     "error: invalid type: null, expected a sequence"},
    {normal<FileInfo>, R"({"folder":"f","path":"p","path":"q"})", "error: duplicate field `path`"},
    {normal<FileInfo>, R"({"folder":"f","path":"p","relative":"r","revisions":-1})",
     "error: invalid value: integer `-1`, expected usize"},
    {normal<FileInfo>,
     R"({"folder":"f","path":"p","relative":"r","revisions":1,"size":0,"stored":0,"last_captured_ns":0,"healthy":true,"events":[[1]]})",
     "error: invalid length 1, expected struct EventInfo with 2 elements"},
    {normal<ListInfo>, R"([0,[],0])", R"({"total":0,"files":[],"non_utf8":0})"},
    {normal<ListInfo>, R"({"total":1,"files":[],"non_utf8":-1})",
     "error: invalid value: integer `-1`, expected usize"},
    {normal<ListInfo>, R"({"total":1,"files":null,"non_utf8":0})",
     "error: invalid type: null, expected a sequence"},
    {normal<ListInfo>, R"({"total":1,"files":[5],"non_utf8":0})",
     "error: invalid type: integer `5`, expected struct FileInfo"},
};

// A key that may be absent is not always one that an array may leave off. `last_captured_ns` reads
// as null when its key is absent, yet an array must reach it: 10 elements read and 9 fail,
// although the tenth may be null. Just `current_files` and `current_bytes` can be dropped from the
// end, each becoming 0. Those counts refuse null, unlike `label`. When both `deleted` and `moved`
// are absent, the error names `deleted`, which comes first in member order.
const Case kFolderCases[] = {
    {normal<FolderInfo>,
     R"({"moved":6,"deleted":5,"stored_bytes":4,"raw_bytes":3,"versions":2,"files":1,"active":false,"path":"/a","x":[1]})",
     R"({"path":"/a","label":null,"active":false,"files":1,"versions":2,"raw_bytes":3,"stored_bytes":4,"deleted":5,"moved":6,"last_captured_ns":null,"current_files":0,"current_bytes":0})"},
    {normal<FolderInfo>, R"(["/a","L",true,1,2,3,4,5,6,null])",
     R"({"path":"/a","label":"L","active":true,"files":1,"versions":2,"raw_bytes":3,"stored_bytes":4,"deleted":5,"moved":6,"last_captured_ns":null,"current_files":0,"current_bytes":0})"},
    {normal<FolderInfo>, R"(["/a",null,true,1,2,3,4,5,6,-7,8])",
     R"({"path":"/a","label":null,"active":true,"files":1,"versions":2,"raw_bytes":3,"stored_bytes":4,"deleted":5,"moved":6,"last_captured_ns":-7,"current_files":8,"current_bytes":0})"},
    {normal<FolderInfo>, R"(["/a",null,true,1,2,3,4,5,6])",
     "error: invalid length 9, expected struct FolderInfo with 12 elements"},
    {normal<FolderInfo>, R"(["/a",null,true,1,2,3,4,5,6,null,0,0,0])",
     "error: invalid length 13, expected 12 elements in sequence"},
    {normal<FolderInfo>, R"({"files":1})", "error: missing field `path`"},
    {normal<FolderInfo>,
     R"({"path":"/a","active":true,"files":1,"versions":2,"raw_bytes":3,"stored_bytes":4,"last_captured_ns":1})",
     "error: missing field `deleted`"},
    {normal<FolderInfo>, R"({"path":"/a","active":1})",
     "error: invalid type: integer `1`, expected a boolean"},
    {normal<FolderInfo>, R"({"path":"/a","current_files":null})",
     "error: invalid type: null, expected u64"},
    {normal<FolderLevel>, R"([[],0,0,[],0])",
     R"({"folders":[],"more_folders":0,"total":0,"files":[],"non_utf8":0})"},
    {normal<FolderLevel>, R"({"folders":[],"more_folders":0,"total":0,"files":[]})",
     "error: missing field `non_utf8`"},
    {normal<FolderLevel>, R"([[],0,0,[]])",
     "error: invalid length 4, expected struct FolderLevel with 5 elements"},
    {normal<FolderLevel>, R"({"folders":{},"more_folders":0})",
     "error: invalid type: map, expected a sequence"},
    {normal<FolderLevel>, R"({"folders":[true]})",
     "error: invalid type: boolean `true`, expected struct FolderInfo"},
    {normal<FolderLevel>, R"({"folders":[],"more_folders":-1})",
     "error: invalid value: integer `-1`, expected usize"},
};

// The two records differ in sign rules. RevisionInfo sizes are signed, so -1 reads and is written
// back unchanged, while RestoredInfo refuses -1 for `size`. The large numbers sit at the limits:
// 9223372036854775808 is one more than an i64 holds, and 18446744073709551615 is the largest
// 64-bit unsigned value, so `deltas` must keep all 64 bits without passing through a signed or
// floating type.
const Case kRevisionCases[] = {
    {normal<RevisionInfo>,
     R"({"healthy":false,"pinned":true,"chain_depth":-2,"blake3":"ab","stored_size":-1,"size":-1,"mtime_ns":3,"captured_ns":2,"id":1,"x":null})",
     R"({"id":1,"captured_ns":2,"mtime_ns":3,"size":-1,"stored_size":-1,"blake3":"ab","chain_depth":-2,"pinned":true,"healthy":false})"},
    {normal<RevisionInfo>,
     R"({"id":1,"captured_ns":2,"mtime_ns":3,"size":1,"stored_size":1,"blake3":"ab","chain_depth":0,"pinned":false})",
     "error: missing field `healthy`"},
    {normal<RevisionInfo>, R"({"captured_ns":2})", "error: missing field `id`"},
    {normal<RevisionInfo>, R"({"id":1,"id":2})", "error: duplicate field `id`"},
    {normal<RevisionInfo>, R"({"id":9223372036854775808})",
     "error: invalid value: integer `9223372036854775808`, expected i64"},
    {normal<RevisionInfo>, R"({"pinned":null})", "error: invalid type: null, expected a boolean"},
    {normal<RevisionInfo>, R"({"pinned":0})",
     "error: invalid type: integer `0`, expected a boolean"},
    {normal<RevisionInfo>, R"([1,2,3,4,5,"h",0,false])",
     "error: invalid length 8, expected struct RevisionInfo with 9 elements"},
    {normal<RestoredInfo>, R"({"deltas":18446744073709551615,"blake3":"h","size":0,"revision":-4})",
     R"({"revision":-4,"size":0,"blake3":"h","deltas":18446744073709551615})"},
    {normal<RestoredInfo>, R"({"revision":1,"size":-1})",
     "error: invalid value: integer `-1`, expected u64"},
    {normal<RestoredInfo>, R"({"revision":1,"size":1,"blake3":"h","deltas":-1})",
     "error: invalid value: integer `-1`, expected usize"},
    {normal<RestoredInfo>, R"([1,2,"h"])",
     "error: invalid length 3, expected struct RestoredInfo with 4 elements"},
};

// Integer limits are tested on both sides: 255 fits `cap_percent` and 256 does not; 4294967295
// fits `max_revisions` and 4294967296 does not. The reader enforces the width of the type, not a
// sensible percentage. `method` is last and has a default, so 5 elements read as "smart" and 4
// fail. An explicit null does not select that default; it is an error.
const Case kSettingsCases[] = {
    {normal<SettingsInfo>,
     R"({"exclusions":[],"level":1,"cap_percent":1,"max_age_days":1,"max_revisions":1})",
     R"({"max_revisions":1,"max_age_days":1,"cap_percent":1,"level":1,"exclusions":[],"method":"smart"})"},
    {normal<SettingsInfo>, R"([4294967295,0,255,19,["a"],"custom"])",
     R"({"max_revisions":4294967295,"max_age_days":0,"cap_percent":255,"level":19,"exclusions":["a"],"method":"custom"})"},
    {normal<SettingsInfo>, R"([1,1,1,1,[]])",
     R"({"max_revisions":1,"max_age_days":1,"cap_percent":1,"level":1,"exclusions":[],"method":"smart"})"},
    {normal<SettingsInfo>, R"([1,1,1,1])",
     "error: invalid length 4, expected struct SettingsInfo with 6 elements"},
    {normal<SettingsInfo>, R"([1,1,1,1,[],"m",0])",
     "error: invalid length 7, expected 6 elements in sequence"},
    {normal<SettingsInfo>,
     R"({"max_revisions":1,"max_age_days":1,"cap_percent":1,"level":1,"exclusions":[],"method":null})",
     "error: invalid type: null, expected a string"},
    {normal<SettingsInfo>, R"({"max_revisions":1,"max_age_days":1,"cap_percent":1})",
     "error: missing field `level`"},
    {normal<SettingsInfo>, R"({"level":1,"level":2})", "error: duplicate field `level`"},
    {normal<SettingsInfo>, R"({"cap_percent":256})",
     "error: invalid value: integer `256`, expected u8"},
    {normal<SettingsInfo>, R"({"level":-1})", "error: invalid value: integer `-1`, expected u8"},
    {normal<SettingsInfo>, R"({"max_revisions":4294967296})",
     "error: invalid value: integer `4294967296`, expected u32"},
};

// `levels` accepts array and object elements side by side, so `[3,900,412]` becomes level 3, 900
// KiB/s and 412 permille. Absent `media_files` reads as 0, whereas absent `levels` fails. In
// RecompressInfo, `next` may be absent as a key but not from an array, so 6 elements fail. A
// `next` of 0 stays 0 and must not collapse into null, and 1.0 is refused although its value is
// whole.
const Case kMeasureCases[] = {
    {normal<MeasureInfo>,
     R"({"recommended":-1,"levels":[[3,900,412],{"stored_permille":1000,"kib_per_s":0,"level":-7}],"sample_files":2,"sample_bytes":3,"threads":8,"cores":4})",
     R"({"cores":4,"threads":8,"sample_bytes":3,"sample_files":2,"media_files":0,"levels":[{"level":3,"kib_per_s":900,"stored_permille":412},{"level":-7,"kib_per_s":0,"stored_permille":1000}],"recommended":-1})"},
    {normal<MeasureInfo>, R"([1,2,3,4,5,[],6])",
     R"({"cores":1,"threads":2,"sample_bytes":3,"sample_files":4,"media_files":5,"levels":[],"recommended":6})"},
    {normal<MeasureInfo>,
     R"({"cores":1,"threads":2,"sample_bytes":3,"sample_files":4,"recommended":6})",
     "error: missing field `levels`"},
    {normal<MeasureInfo>, R"({"levels":[1]})",
     "error: invalid type: integer `1`, expected struct LevelInfo"},
    {normal<MeasureInfo>, R"({"levels":[[1,2]]})",
     "error: invalid length 2, expected struct LevelInfo with 3 elements"},
    {normal<MeasureInfo>, R"({"recommended":2147483648})",
     "error: invalid value: integer `2147483648`, expected i32"},
    {normal<MeasureInfo>, R"({"cores":-1})", "error: invalid value: integer `-1`, expected usize"},
    {normal<MeasureInfo>, R"({"sample_bytes":-1})",
     "error: invalid value: integer `-1`, expected u64"},
    {normal<RecompressInfo>,
     R"({"total":10,"done":4,"rewritten":3,"failed":0,"bytes_before":900,"bytes_after":600})",
     R"({"total":10,"done":4,"rewritten":3,"failed":0,"bytes_before":900,"bytes_after":600,"next":null})"},
    {normal<RecompressInfo>, R"([10,4,3,0,900,600,0])",
     R"({"total":10,"done":4,"rewritten":3,"failed":0,"bytes_before":900,"bytes_after":600,"next":0})"},
    {normal<RecompressInfo>, R"([10,4,3,0,900,600])",
     "error: invalid length 6, expected struct RecompressInfo with 7 elements"},
    {normal<RecompressInfo>, R"({"total":1,"done":1,"rewritten":1,"failed":1,"bytes_before":1})",
     "error: missing field `bytes_after`"},
    {normal<RecompressInfo>, R"({"failed":-1})",
     "error: invalid value: integer `-1`, expected usize"},
    {normal<RecompressInfo>, R"({"next":1.0})",
     "error: invalid type: floating point `1.0`, expected i64"},
};

// Here no key has a default, so an array needs its full 4 elements. `modified` may be negative but
// `size` may not, and 1 does not pass for true. A bare string in place of the record fails with
// the record's name in the error.
const Case kStoreCases[] = {
    {normal<StoreEntry>, R"({"x":1,"modified":-1,"size":0,"dir":true,"name":"a"})",
     R"({"name":"a","dir":true,"size":0,"modified":-1})"},
    {normal<StoreEntry>, R"({"name":"a","size":0,"modified":0})", "error: missing field `dir`"},
    {normal<StoreEntry>, R"({"name":"a","dir":null})",
     "error: invalid type: null, expected a boolean"},
    {normal<StoreEntry>, R"({"name":"a","dir":1})",
     "error: invalid type: integer `1`, expected a boolean"},
    {normal<StoreEntry>, R"({"size":-1})", "error: invalid value: integer `-1`, expected u64"},
    {normal<StoreEntry>, R"(["a",false,1])",
     "error: invalid length 3, expected struct StoreEntry with 4 elements"},
    {normal<StoreEntry>, R"("a")", "error: invalid type: string \"a\", expected struct StoreEntry"},
};

// EXPECT rather than ASSERT lets the remaining rows run after a mismatch. Rows carry no name, so
// the input text is printed to identify the failing one.
void run(std::span<const Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

// One test per table, so a failure names the group of records it belongs to.
TEST(ReplyRecords, FileListing) { run(kFileCases); }
TEST(ReplyRecords, Folders) { run(kFolderCases); }
TEST(ReplyRecords, HistoryAndRestore) { run(kRevisionCases); }
TEST(ReplyRecords, Settings) { run(kSettingsCases); }
TEST(ReplyRecords, MeasurementAndRecompression) { run(kMeasureCases); }
TEST(ReplyRecords, StoreListing) { run(kStoreCases); }

TEST(ReplyRecords, RevisionValuesMatchTheCompactText) {
  // The fields of `b`, the record compared on its own below, hold distinct numbers and opposite
  // booleans, so two swapped members would change the text.
  const RevisionInfo a{1, 10, 9, -1, 5, "aa", 0, false, true};
  const RevisionInfo b{2, 20, 19, 7, 6, "bb", 1, true, false};
  const RevisionInfo c{3, 30, 29, 8, 7, "cc", 2, false, true};
  // The JSON value lists the members in the same order as the compact text.
  EXPECT_EQ(json::to_string(b.to_json_value()), json::to_json(b));
  // The list borrows the records through references, so they must outlive it. The expected array
  // has the same order as given here, ids 3, 2, 1.
  const std::vector<std::reference_wrapper<const RevisionInfo>> newest_first{c, b, a};
  EXPECT_EQ(json::to_string(RevisionInfo::list_to_json_value(newest_first)),
            "[" + json::to_json(c) + "," + json::to_json(b) + "," + json::to_json(a) + "]");
  // An empty list must give an empty array, not null.
  EXPECT_EQ(json::to_string(RevisionInfo::list_to_json_value({})), "[]");
}

TEST(ReplyRecords, SettingsConvertToAndFromJsonValues) {
  // `method` is set to something other than its default "smart"; if the conversion dropped it, the
  // record read back would differ.
  SettingsInfo s;
  s.max_revisions = 10000;
  s.max_age_days = 36500;
  s.cap_percent = 90;
  s.level = 19;
  s.exclusions = {"*.tmp", "node_modules"};
  s.method = "fast";
  const json::Value v = s.to_json_value();
  EXPECT_EQ(json::to_string(v), json::to_json(s));
  auto back = SettingsInfo::from_json_value(v);
  // ASSERT stops the test here, since the next check dereferences the result.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);

  // The value-tree reader follows the same array rule as the text reader: five elements are
  // enough, and the absent `method` takes its default.
  auto array = json::parse(R"([1,2,3,4,[]])", 8);
  auto from_array = SettingsInfo::from_json_value(*array);
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->method, "smart");

  // Null for the whole record is an error, not a record full of defaults.
  auto bad = SettingsInfo::from_json_value(json::Value(nullptr));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid type: null, expected struct SettingsInfo");
}

}  // namespace
}  // namespace kestrin_worker::protocol
