/*
 * Checks the text form of the backup state and of the resume file, and the write that puts them on
 * disk. Most tests make a round trip: a State or Partial is serialized, written with atomic_write,
 * loaded again and compared as a whole. The others feed in damaged, oversized or foreign input and
 * check the error word. Exact strings are compared, so a change in field order or in which fields
 * are left out fails here.
 */
#include "remote/backup/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "base/file.h"
#include "remote/backup/tests/support.h"
#include "testing/temp_dir.h"

namespace kestrin_remote::backup {
namespace {

namespace fs = std::filesystem;
using kestrin::base::as_bytes;
using kestrin::testing::TempDir;

const std::string kHash(64, 'a');

// Makes no folders, so the parent must exist already. It writes straight to the path, which lets a
// test plant content that serialize would not produce.
void put(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// A missing file also reads as "ok" here; only the inner optional tells it from a loaded state.
std::string word_of(const Result<std::optional<State>>& r) {
  return r ? std::string("ok") : std::string(r.error().word());
}

// The two uploads differ on purpose: one has a time and a single part, the other two parts with
// hashes and no time. Between them they show which fields the text leaves out.
State sample() {
  State s;
  s.target_id = std::string(testing::kTargetId);
  s.uploaded["v/kestrin.json"] = Uploaded{10, kHash, 1, 1, {}, 1234};
  s.uploaded["v/objects/ab/cd"] = Uploaded{9000000, kHash, 0, 2, {kHash, kHash}, std::nullopt};
  s.last_generation = 3;
  s.last_catalog_hash = kHash;
  s.seen["v/kestrin.json"] = Seen{3, 1, 10};
  // Entered out of order, and as text "10" would sort before "9"; the output must follow the
  // numbers.
  s.generations[10] = 100;
  s.generations[9] = 90;
  return s;
}

TEST(StateFile, WritesCompactTextInTheFixedOrder) {
  auto text = serialize(sample());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\"target_id\":\"0123456789abcdef\",\"uploaded\":{\"v/kestrin.json\":{\"size\":10,"
            "\"keyed_hash\":\"" + kHash + "\",\"flags\":1,\"mtime_ns\":1234},"
            "\"v/objects/ab/cd\":{\"size\":9000000,\"keyed_hash\":\"" + kHash + "\",\"flags\":0,"
            "\"parts\":2,\"part_hashes\":[\"" + kHash + "\",\"" + kHash + "\"]}},"
            "\"last_generation\":3,\"last_catalog_hash\":\"" + kHash + "\","
            "\"seen\":{\"v/kestrin.json\":{\"last\":3,\"parts\":1,\"size\":10}},"
            "\"generations\":{\"9\":90,\"10\":100}}");
  // Fields left out of the text must come back as the values they had, here one part and no time.
  auto back = State::parse(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, sample());

  // Empty seen and generations are dropped altogether, while an empty uploaded and a missing
  // catalog hash are still written, as {} and null.
  State bare;
  bare.target_id = "x";
  EXPECT_EQ(serialize(bare).value(),
            "{\"target_id\":\"x\",\"uploaded\":{},\"last_generation\":0,\"last_catalog_hash\":null}");
}

TEST(StateFile, ReadsLeniently) {
  // Fields in another order, unknown fields, blanks around the document and a null time are all
  // accepted. The generation key "007" is read as the number 7, and a record without parts has
  // one.
  const std::string minimal =
      " {\"last_generation\":5,\t\"extra\":[1,{\"a\":2}],\"uploaded\":{\"n\":{\"size\":1,"
      "\"keyed_hash\":\"h\",\"flags\":255,\"mtime_ns\":null,\"more\":true}},\"target_id\":\"t\","
      "\"generations\":{\"007\":1}}\r\n";
  auto s = State::parse(minimal);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->last_generation, 5u);
  EXPECT_FALSE(s->last_catalog_hash.has_value());
  EXPECT_TRUE(s->seen.empty());
  EXPECT_EQ(s->generations.at(7), 1u);
  const Uploaded& u = s->uploaded.at("n");
  EXPECT_EQ(u.parts, 1u);
  EXPECT_TRUE(u.part_hashes.empty());
  EXPECT_FALSE(u.mtime_ns.has_value());
  EXPECT_EQ(u.flags, 255);
}

TEST(StateFile, RefusesWhatDoesNotParse) {
  const std::string up = "\"uploaded\":{}";
  // Left without its closing brace, so that a case can add fields; on its own it is a cut-off
  // document.
  const std::string head = "{\"target_id\":\"t\"," + up + ",\"last_generation\":1";
  const std::string rec = "{\"size\":1,\"keyed_hash\":\"h\",\"flags\":";
  // The numbers sit just past their ranges: 256 for flags, 4294967296 (2^32) for parts and
  // 18446744073709551616 (2^64) for generations. "7" and "07" are refused together because both
  // name generation 7. A seen record must state its parts, unlike an uploaded one.
  const std::vector<std::string> cases = {
      "",
      "null",
      "[1,2]",
      head,
      head + "}x",
      head + "," + up + "}",
      "{\"target_id\":\"t\"," + up + "}",
      "{\"target_id\":\"t\",\"last_generation\":1}",
      head + ",\"last_generation\":-1}",
      "{\"target_id\":\"t\",\"uploaded\":{\"n\":" + rec + "256}},\"last_generation\":1}",
      "{\"target_id\":\"t\",\"uploaded\":{\"n\":" + rec + "1,\"parts\":-1}},\"last_generation\":1}",
      "{\"target_id\":\"t\",\"uploaded\":{\"n\":" + rec + "1,\"parts\":4294967296}},\"last_generation\":1}",
      "{\"target_id\":\"t\",\"uploaded\":{\"n\":{\"size\":1,\"flags\":1}},\"last_generation\":1}",
      head + ",\"generations\":{\"x1\":1}}",
      head + ",\"generations\":{\"-1\":1}}",
      head + ",\"generations\":{\"18446744073709551616\":1}}",
      head + ",\"generations\":{\"7\":1,\"07\":2}}",
      head + ",\"seen\":{\"n\":{\"last\":1,\"size\":2}}}",
      head + ",\"last_catalog_hash\":5}",
      "{\"target_id\":\"t\",\"uploaded\":{},\"last_generation\":18446744073709551616}",
  };
  for (const auto& text : cases) {
    auto s = State::parse(text);
    ASSERT_FALSE(s.has_value()) << text;
    EXPECT_EQ(s.error().word(), "config_invalid") << text;
  }
}

TEST(StateFile, LoadsUpToSixteenMiB) {
  TempDir dir("state");
  const fs::path p = dir / "0123456789abcdef.json";
  EXPECT_EQ(word_of(State::load(p)), "ok");
  EXPECT_FALSE(State::load(p)->has_value());  // missing: none

  // Padded with blanks to exactly the limit, then one byte more.
  const std::string doc = "{\"target_id\":\"t\",\"uploaded\":{},\"last_generation\":1}";
  put(p, doc + std::string(kMaxStateFile - doc.size(), ' '));
  EXPECT_EQ(word_of(State::load(p)), "ok");
  put(p, doc + std::string(kMaxStateFile - doc.size() + 1, ' '));
  EXPECT_EQ(word_of(State::load(p)), "too_large");
  // Short enough to pass the size limit, so this failure comes from parsing.
  put(p, "{");
  EXPECT_EQ(word_of(State::load(p)), "config_invalid");
  EXPECT_EQ(word_of(State::load(dir.path())), "local_io");
}

TEST(StateFile, NeverWritesWhatItCouldNotReadBack) {
  // A state whose text falls between the read limit and the write-back
  // limit is refused when it is made, not found unreadable on the next run.
  State s;
  s.target_id = std::string(testing::kTargetId);
  const std::string name(4000, 'n');
  // Five fixed digits make every name equally long, so each record adds the same number of bytes
  // and the count can be worked out.
  auto add = [&](int i) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%05d", i);
    s.uploaded[name + digits] = Uploaded{1, kHash, 0, 1, {}, std::nullopt};
  };
  const std::uint64_t empty = serialized_length(s);
  add(0);
  // The first record has no comma before it, hence the added one: n records make empty + n * each
  // - 1 bytes.
  const std::uint64_t each = serialized_length(s) - empty + 1;  // with its comma
  // The division gives how many records fit, and one more goes past the limit. Long names keep
  // this to about four thousand records.
  const int count = static_cast<int>((kMaxStateFile - empty) / each) + 1;
  for (int i = 1; i < count; ++i) add(i);
  // Both asserts are needed: the text has to lie between the two limits, or the refusal below
  // would not show which of them serialize keeps to.
  ASSERT_GT(serialized_length(s), kMaxStateFile);
  ASSERT_LE(serialized_length(s), kMaxWriteBack);
  auto text = serialize(s);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().word(), "state_too_large");

  // All records are equally long, so dropping any one brings the text back under the limit.
  s.uploaded.erase(std::prev(s.uploaded.end()));
  ASSERT_LE(serialized_length(s), kMaxStateFile);
  TempDir dir("state");
  const fs::path p = dir / "0123456789abcdef.json";
  auto fits = serialize(s);
  ASSERT_TRUE(fits.has_value());
  ASSERT_TRUE(atomic_write(p, as_bytes(*fits)).has_value());
  auto back = State::load(p);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, s);
}

TEST(AtomicWrite, MakesPrivateFoldersAndFilesAndLeavesNoTemporary) {
  TempDir dir("state");
  const fs::path folder = dir / "vault" / "backup";
  const fs::path p = folder / "0123456789abcdef.json";
  // Neither folder exists yet, so the first write makes both. The next two replace the file, once
  // with new content and once with the same.
  ASSERT_TRUE(atomic_write(p, as_bytes("one")).has_value());
  ASSERT_TRUE(atomic_write(p, as_bytes("two")).has_value());
  ASSERT_TRUE(atomic_write(p, as_bytes("two")).has_value());
  EXPECT_EQ(kestrin::base::as_text(kestrin::base::read_file(p).value()), "two");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"0123456789abcdef.json"});

  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The parent folder made on the way must be as private as the one that holds the file.
  for (const fs::path& d : {folder, dir / "vault"}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

TEST(AtomicWrite, RefusesOversizedAndParentlessPathsLeavingTheTargetAlone) {
  TempDir dir("state");
  const fs::path p = dir / "s.json";
  ASSERT_TRUE(atomic_write(p, as_bytes("kept")).has_value());
  // One byte over the limit: the write must fail with the old content still in place and no
  // temporary beside it.
  auto big = atomic_write(p, std::vector<std::uint8_t>(kMaxWriteBack + 1, 'x'));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().word(), "too_large");
  EXPECT_EQ(kestrin::base::as_text(kestrin::base::read_file(p).value()), "kept");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"s.json"});

  // A bare file name has no parent folder to work in, which counts as a bad setting. A regular
  // file standing where the folder should be is a disk error instead.
  EXPECT_EQ(atomic_write("s.json", as_bytes("x")).error().word(), "config_invalid");
  put(dir / "file", "");
  EXPECT_EQ(atomic_write(dir / "file" / "s.json", as_bytes("x")).error().word(), "local_io");
}

TEST(ResumeFile, BelongsToOneTargetBaseAndEncryption) {
  TempDir dir("state");
  BackupOptions o = testing::options(true);
  o.state_file = dir / "backup" / "0123456789abcdef.json";
  EXPECT_EQ(partial_path(o), dir / "backup" / "0123456789abcdef.partial.json");

  Partial p;
  p.target_id = o.target_id;
  p.base_generation = 4;
  p.encrypt = true;
  // A record maps the plain key to the name it was stored under, here with a version suffix, and
  // to its upload data.
  p.records["v/kestrin.json"] = {"v/kestrin.json.__ksb_" + kHash, Uploaded{3, kHash, 2, 1, {}, 5}};
  const std::string text = serialize(p).value();
  EXPECT_EQ(text, "{\"target_id\":\"0123456789abcdef\",\"base_generation\":4,\"encrypt\":true,"
                  "\"records\":{\"v/kestrin.json\":[\"v/kestrin.json.__ksb_" + kHash +
                      "\",{\"size\":3,\"keyed_hash\":\"" + kHash + "\",\"flags\":2,\"mtime_ns\":5}]}}");
  ASSERT_TRUE(atomic_write(partial_path(o), as_bytes(text)).has_value());
  EXPECT_EQ(load_partial(o, 4), p);

  // A resume file that does not match gives an empty Partial, not an error, so the caller starts
  // afresh. Base generation, encryption and target are each changed alone to show that one
  // difference is enough.
  EXPECT_EQ(load_partial(o, 5), Partial{});
  BackupOptions plain = o;
  plain.encrypt = false;
  EXPECT_EQ(load_partial(plain, 4), Partial{});
  // The copy keeps the same state_file, so the same resume file is read and the target id inside
  // it decides.
  BackupOptions other = o;
  other.target_id = "fedcba9876543210";
  EXPECT_EQ(load_partial(other, 4), Partial{});
  EXPECT_TRUE(fs::exists(partial_path(o)));  // a refused file stays

  // Without its last brace the text does not parse, which is also treated as having nothing to
  // resume.
  put(partial_path(o), text.substr(0, text.size() - 1));
  EXPECT_EQ(load_partial(o, 4), Partial{});
}

// The id becomes the file name, so it must be exactly 16 lower-case hex digits. That keeps slashes
// and dots, as in "../../etc/passwd", out of the path.
TEST(StateFilePath, OnlyAWellFormedTargetIdNamesAFile) {
  auto ok = state_file_path("/v/backup", "0123456789abcdef");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, fs::path("/v/backup/0123456789abcdef.json"));
  for (std::string_view id : {"", "../../etc/passwd", "0123456789ABCDEF", "0123456789abcde",
                              "0123456789abcdef0", "0123456789abcde/", "..", "0123456789abcdeg"}) {
    auto r = state_file_path("/v/backup", id);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error().word(), "config_invalid");
  }
}

}  // namespace
}  // namespace kestrin_remote::backup
