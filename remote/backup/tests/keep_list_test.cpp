/*
 * Checks how a keep list decides which keys stay, how it is parsed from JSON and how it is found
 * beside an index snapshot. Keys under objects/, commits/, packs/ and bpacks/ stay when the list
 * names them; keys outside those folders stay regardless.
 */
#include "remote/backup/keep_list.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace kestrin_remote::backup {
namespace {

namespace fs = std::filesystem;

TEST(KeepList, KeepTestByKind) {
  // Object names are listed without the slash after their first two characters: "objects/ab/cdef"
  // is looked up as "abcdef", and "objects/abcdef" matches nothing. A commit is looked up among
  // the objects by its file name without ".c". Packs are compared by their whole key, so listing
  // "p2" does not keep "packs/p2".
  KeepList list;
  list.objects = {"abcdef", "abcd/ef"};
  list.packs = {"packs/p1", "p2"};
  list.bpacks = {"bpacks/b1"};
  struct Case {
    std::string_view key;
    bool keeps;
  } cases[] = {
      {"objects/ab/cdef", true},    {"objects/ab/cdeg", false},  {"objects/ab/cd/ef", true},
      {"objects/abcdef", false},    {"objects/", false},         {"objects", true},
      {"commits/7/abcdef.c", true}, {"commits/7/abcdef", false}, {"commits/abcdef.c", false},
      {"commits/7/c", false},       {"commits/7/abcdeg.c", false}, {"packs/p1", true},
      {"packs/p2", false},          {"packs/", false},           {"bpacks/b1", true},
      {"bpacks/b2", false},         {"kestrin.json", true},      {"a.txt", true},
      {"index/x", true},            {"other/objects/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(list.keeps(c.key), c.keeps) << c.key;

  // An empty list is not a pass for everything: it drops keys in the four listed folders.
  const KeepList empty;
  for (std::string_view key : {"objects/ab/cd", "commits/1/ab.c", "packs/p1", "bpacks/b1"}) {
    EXPECT_FALSE(empty.keeps(key)) << key;
  }
  for (std::string_view key : {"kestrin.json", "index/00000000000000000001.sqlite", "packs"}) {
    EXPECT_TRUE(empty.keeps(key)) << key;
  }
}

TEST(KeepList, ReadsTheWorkersFile) {
  // Repeated entries collapse into one and unknown members are skipped, whatever they hold.
  auto list = KeepList::parse(
      " {\"objects\":[\"ab\",\"ab\"],\"packs\":[\"packs/p\"],\"extra\":{\"x\":[1]},"
      "\"bpacks\":[],\"left_out\":7}\n");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->objects, (std::set<std::string>{"ab"}));
  EXPECT_EQ(list->packs, (std::set<std::string>{"packs/p"}));
  EXPECT_TRUE(list->bpacks.empty());
  EXPECT_EQ(list->left_out, 7u);

  auto empty = KeepList::parse("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->objects.empty());
  EXPECT_EQ(empty->left_out, 0u);

  // A member given twice is refused, though a repeated entry inside an array is not.
  for (std::string_view text :
       {"{\"objects\":\"ab\"}", "{\"objects\":[1]}", "{\"left_out\":-1}",
        "{\"packs\":[],\"packs\":[]}", "{} x", "[]", "", "{\"objects\":[null]}"}) {
    auto r = KeepList::parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().word(), "config_invalid") << text;
  }
}

TEST(KeepList, LivesBesideItsSnapshot) {
  kestrin::testing::TempDir dir("keep");
  const fs::path snapshot = dir / "00000000000000000003.sqlite";
  EXPECT_EQ(KeepList::path_for(snapshot), dir / "00000000000000000003.keep.json");

  // The outer result tells whether loading worked, the inner one whether a list exists; a missing
  // file is no error.
  auto none = KeepList::load(snapshot);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  std::ofstream(KeepList::path_for(snapshot)) << "{\"objects\":[\"abcd\"]}";
  auto some = KeepList::load(snapshot);
  ASSERT_TRUE(some.has_value() && some->has_value());
  EXPECT_TRUE((*some)->keeps("objects/ab/cd"));

  std::ofstream(KeepList::path_for(snapshot)) << "{\"objects\":";
  EXPECT_EQ(KeepList::load(snapshot).error().word(), "config_invalid");
  fs::remove(KeepList::path_for(snapshot));
  // A directory at the list's path exists but can't be read as a file, so it must give an error
  // and not pass for a missing list.
  fs::create_directory(KeepList::path_for(snapshot));
  EXPECT_EQ(KeepList::load(snapshot).error().word(), "local_io");
}

}  // namespace
}  // namespace kestrin_remote::backup
