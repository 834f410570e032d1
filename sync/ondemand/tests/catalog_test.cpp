/*
 * Checks the catalog in three forms: as text, as a file in a share's state folder, and in memory,
 * where placeholders, pins and open times are looked up and changed. The text tests pin down the
 * exact layout and which input is refused, and the store test then relies on the same reading
 * rules through the disk. The remaining tests call the catalog's own methods on small hand-made
 * maps. Each test builds its own catalogs, so they share no changing state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "sync/ondemand/catalog.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::ondemand;
using kestrin::testing::TempDir;
namespace fs = std::filesystem;

// The defaults are fixed so that tests which care only for path and hash can omit them; size 3 and
// time 7 are also spelled out in the expected text of the first test.
Entry entry(std::string p, std::string h, std::uint64_t s = 3, std::int64_t m = 7) {
  return Entry{std::move(p), std::move(h), s, m};
}

// Two different values of hash length, so that a test can tell which of two entries for the same
// path survived.
const std::string kH1(64, 'a');
const std::string kH2(64, 'b');

// Compares the whole text, so a change of key order, indentation or number format fails here. An
// empty opens map leaves out its key, while empty unsynced, projected and origin are still
// written.
TEST(CatalogFile, WrittenInFieldOrderWithEmptyOpensLeftOut) {
  Catalog c;
  c.placeholders["a.txt"] = entry("a.txt", kH1);
  // Given out of order on purpose: pins are kept in a sorted set, so "b" is written before "z/".
  c.pinned = {"z/", "b"};
  c.opened["a.txt"] = 5;
  const std::string want =
      "{\n"
      "  \"placeholders\": {\n"
      "    \"a.txt\": {\n"
      "      \"p\": \"a.txt\",\n"
      "      \"h\": \"" +
      kH1 +
      "\",\n"
      "      \"s\": 3,\n"
      "      \"m\": 7\n"
      "    }\n"
      "  },\n"
      "  \"pinned\": [\n"
      "    \"b\",\n"
      "    \"z/\"\n"
      "  ],\n"
      "  \"opened\": {\n"
      "    \"a.txt\": 5\n"
      "  },\n"
      "  \"unsynced\": [],\n"
      "  \"projected\": [],\n"
      "  \"origin\": {}\n"
      "}";
  EXPECT_EQ(catalog_to_text(c), want);

  // Fills the fields that were empty above, so the trip to text and back covers every one of them,
  // with opens now written too.
  c.opens["a.txt"] = {1, 2};
  c.origin["x"] = "y";
  c.unsynced = {"u"};
  c.projected = {"a.txt"};
  const std::string text = catalog_to_text(c);
  EXPECT_NE(text.find("\"opens\""), std::string::npos);
  auto back = catalog_from_text(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, c);
}

// Placeholders, pinned and opened must be present with the right type, and the other keys may be
// absent. Each refusal must carry InvalidData, the kind that loading a damaged file reports as
// well.
TEST(CatalogFile, Reading) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::string ph = R"({"a":{"p":"a","h":")" + kH1 + R"(","s":1,"m":2}})";
  const Case cases[] = {
      {"only the required keys", R"({"placeholders":{},"pinned":["p"],"opened":{"p":3}})", true},
      {"unknown keys are ignored", R"({"placeholders":{},"pinned":[],"opened":{},"x":1})", true},
      {"trailing blanks", "{\"placeholders\":{},\"pinned\":[],\"opened\":{}}\n  ", true},
      {"a placeholder", R"({"placeholders":)" + ph + R"(,"pinned":[],"opened":{}})", true},
      // A catalog that lost a required key is damaged, not empty.
      {"no opened", R"({"placeholders":{},"pinned":[]})", false},
      {"no pinned", R"({"placeholders":{},"opened":{}})", false},
      {"no placeholders", R"({"pinned":[],"opened":{}})", false},
      {"text after the object", R"({"placeholders":{},"pinned":[],"opened":{}} x)", false},
      {"cut short", R"({"placeholders":{},"pinned":[],"ope)", false},
      {"empty", "", false},
      {"an array", "[]", false},
      {"a wrong type", R"({"placeholders":{},"pinned":{},"opened":{}})", false},
  };
  for (const Case& c : cases) {
    auto r = catalog_from_text(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind, kestrin::base::IoKind::InvalidData) << c.name;
    }
  }
  // A repeated pin collapses into one, and optional keys that are absent read as empty.
  auto r = catalog_from_text(R"({"placeholders":{},"pinned":["b","a","b"],"opened":{}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pinned, (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(r->opens.empty() && r->origin.empty() && r->projected.empty() && r->unsynced.empty());
}

// The map key decides the path: the entry under "a" claims to be "elsewhere" and comes back as
// "a". A key that climbs out of the folder loses only its own entry; the rest of the catalog still
// loads.
TEST(CatalogFile, PlaceholderKeysNameTheFileAndUnsafeOnesAreDropped) {
  const std::string text = R"({"placeholders":{"a":{"p":"elsewhere","h":")" + kH1 +
                           R"(","s":1,"m":2},"../x":{"p":"../x","h":")" + kH1 +
                           R"(","s":1,"m":2}},"pinned":[],"opened":{}})";
  auto r = catalog_from_text(text);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->placeholders.size(), 1u);
  EXPECT_EQ(r->placeholders.at("a").p, "a");
}

TEST(CatalogStore, MissingIsEmptyDamagedIsAnError) {
  TempDir dir;
  // The folder is not created here, so loading has to cope without it and saving has to make it.
  const fs::path state = dir.path() / "share";
  auto none = load_catalog(state);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  Catalog c;
  c.placeholders["d/f"] = entry("d/f", kH2, 9, 10);
  c.note_open("d/f", 1000);
  ASSERT_TRUE(save_catalog(state, c));
  struct stat st {};
  ASSERT_EQ(::stat((state / "catalog.json").c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = load_catalog(state);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  // Nothing but the catalog is left in the folder.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(state)) ++n;
  EXPECT_EQ(n, 1u);

  // A file cut short by a crash, an empty one and a folder in its place are
  // all errors: an empty catalog would turn every online-only file into a
  // deletion.
  const std::string whole = kestrin::testing::read_all(state / "catalog.json");
  for (const std::string& bad : {whole.substr(0, whole.size() / 2), std::string()}) {
    ASSERT_TRUE(kestrin::testing::put_file(state / "catalog.json", bad));
    auto r = load_catalog(state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, kestrin::base::IoKind::InvalidData);
  }
  // The second call finds nothing to remove and must still succeed. The name is then free for the
  // folder made next.
  ASSERT_TRUE(remove_catalog(state));
  ASSERT_TRUE(remove_catalog(state));
  fs::create_directory(state / "catalog.json");
  EXPECT_FALSE(load_catalog(state));
}

// Overlay changes both sides. A placeholder fills in for a file scanned as deleted or not scanned
// at all, but gives way to a real file, and is then dropped from the catalog as well.
TEST(Catalog, Overlay) {
  Catalog c;
  c.placeholders["gone"] = entry("gone", kH1);          // scanned as deleted
  c.placeholders["here"] = entry("here", kH1);          // a real file is there now
  c.placeholders["unlisted"] = entry("unlisted", kH2);  // not scanned at all
  std::map<std::string, Entry> files{
      {"gone", Entry{"gone", "", 0, 0}},
      {"here", entry("here", kH2, 50, 60)},
      {"other", entry("other", kH1)},
  };
  c.overlay(files);
  EXPECT_EQ(files.at("gone"), entry("gone", kH1));
  EXPECT_EQ(files.at("here"), entry("here", kH2, 50, 60));
  EXPECT_EQ(files.at("unlisted"), entry("unlisted", kH2));
  EXPECT_EQ(files.at("other"), entry("other", kH1));
  EXPECT_EQ(c.placeholders.count("gone"), 1u);
  EXPECT_EQ(c.placeholders.count("here"), 0u);
  EXPECT_EQ(c.placeholders.count("unlisted"), 1u);
}

// A pin ending in a slash covers what lies below that folder, at any depth, but not the folder's
// own name; a pin without one matches that exact path only. The slash is also what keeps "docs/"
// from matching "docs2/x".
TEST(Catalog, IsPinned) {
  struct Case {
    std::set<std::string> pinned;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {{"docs"}, "docs/a", false},
      {{"docs/"}, "docs/a", true},
      {{"docs/"}, "docs/sub/b.txt", true},
      {{"docs/"}, "docs", false},
      {{"docs/"}, "docs2/x", false},
      {{"docs"}, "docs", true},
      {{""}, "x", false},
      {{"a/", "docs"}, "docs", true},
      {{}, "docs", false},
  };
  for (const Case& c : cases) {
    Catalog cat;
    cat.pinned = c.pinned;
    EXPECT_EQ(cat.is_pinned(c.path), c.want) << c.path;
  }
}

// Two records are kept per path: opens lists the counted times, opened holds the latest one. The
// open 599 seconds after the first adds nothing to the list but still moves the latest time to
// 10,599.
TEST(Catalog, NoteOpen) {
  Catalog c;
  c.note_open("f", 10'000);
  c.note_open("f", 10'000 + 599);  // within ten minutes: counted once
  EXPECT_EQ(c.opens.at("f"), (std::vector<std::uint64_t>{10'000}));
  EXPECT_EQ(c.opened.at("f"), 10'599u);
  c.note_open("f", 9'000);  // an earlier clock never moves the last open back
  EXPECT_EQ(c.opened.at("f"), 10'599u);

  // A time exactly thirty days old is dropped.
  Catalog d;
  // At 100 + kOpenWindowSecs the open at 100 is exactly one window old and goes, while the one at
  // 200 is 100 seconds younger and stays.
  d.opens["f"] = {100, 200};
  d.note_open("f", 100 + kOpenWindowSecs);
  EXPECT_EQ(d.opens.at("f"), (std::vector<std::uint64_t>{200, 100 + kOpenWindowSecs}));
  // Asked 100 seconds later, the open at 200 has reached the full window too, so only the newest
  // one counts.
  EXPECT_EQ(d.opens_within("f", 200 + kOpenWindowSecs), 1u);

  Catalog e;
  // Steps of 601 seconds are just over ten minutes, so each open is counted. The 33 opens span
  // under six hours, so none ages out; the first is dropped because of the limit on the number
  // kept.
  for (std::uint64_t i = 0; i < 33; ++i) e.note_open("f", 1'000'000 + i * 601);
  ASSERT_EQ(e.opens.at("f").size(), kOpensKept);
  EXPECT_EQ(e.opens.at("f").front(), 1'000'000u + 601);
  EXPECT_EQ(e.opens.at("f").back(), 1'000'000u + 32 * 601);
}

// The target's records are replaced, not merged: "b" ends with 5 although its own last open, 9,
// was later. Pins are not moved along.
TEST(Catalog, MoveOpenReplacesTheTargetsRecords) {
  Catalog c;
  c.opened = {{"a", 5}, {"b", 9}};
  c.opens = {{"a", {1, 5}}, {"b", {9}}};
  c.pinned = {"a"};
  c.move_open("a", "b");
  EXPECT_EQ(c.opened, (std::map<std::string, std::uint64_t>{{"b", 5}}));
  EXPECT_EQ(c.opens, (std::map<std::string, std::vector<std::uint64_t>>{{"b", {1, 5}}}));
  EXPECT_EQ(c.pinned, (std::set<std::string>{"a"}));
}

}  // namespace
