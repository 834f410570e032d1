/*
 * Checks the manifest reader and writer against each other and against fixed texts, then file
 * replacement in a real folder. Table cases are often made by `with`, which edits one member of
 * the written `minimal()` manifest, so a refusal points at that member. Results are compared by
 * message, and every kind of JSON fault has the same one. The ManifestFile tests count the entries
 * of their folder to notice temporaries left behind.
 */
#include "engine/core/manifest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/file.h"

namespace kestrin::manifest {
namespace {

using error::Error;

// A canonical manifest with every section: crypto, extras at each level
// (nested, in an order that is not sorted), two folders and an index folder.
const std::string kFull = R"({
  "schema": "kestrin/1",
  "vault_id": "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b",
  "name": "Home \"docs\"\t/ é",
  "created": "2024-05-01T10:00:00Z",
  "backend": {
    "kind": "fs",
    "profile": "local",
    "zeta": 1
  },
  "codec": {
    "default": "zstd",
    "level": 3,
    "media": "store",
    "dict": null
  },
  "crypto": {
    "kdf": "argon2id",
    "params": {
      "m": 65536,
      "t": 3,
      "p": 1,
      "ratio": 0.5
    },
    "salt": "c2FsdA",
    "cipher": "xchacha20poly1305",
    "wrapped_dek": "d3JhcA",
    "key_id": "k1",
    "device_wrap": ""
  },
  "retention": {
    "max_revisions": 4294967295,
    "max_age_days": 0,
    "cap_percent": 50,
    "freeze_on_alarm": true,
    "b": [],
    "a": {}
  },
  "folders": [
    {
      "root_os": "/home/me/Documents",
      "platform": "linux",
      "include": [],
      "exclude": [
        "*.tmp",
        "\u0001"
      ],
      "added_ns": -5
    },
    {
      "root_os": "/Users/me/Desktop",
      "platform": "macos",
      "include": [
        "a"
      ],
      "exclude": []
    }
  ],
  "index": {
    "generation": 18446744073709551615,
    "format": "sqlite",
    "location": "folder",
    "moved": true,
    "folder": "/mnt/index"
  },
  "name_protection": {
    "z": [
      1,
      {
        "y": "x",
        "b": null
      }
    ],
    "a": -1.25
  },
  "blocks": {}
}
)";

// The smallest model that passes `validate`; crypto and folders stay empty. The braces fill
// members in declaration order, so a field added in the middle of a record has to be added here
// too.
Manifest minimal() {
  Manifest m;
  m.schema = "kestrin/1";
  m.vault_id = "00000000-0000-4000-8000-000000000000";
  m.name = "v";
  m.created = "now";
  m.backend = {"fs", "local", {}};
  m.codec = {"zstd", 3, "store", {}};
  m.retention = {10, 30, 10, false, {}};
  m.index = {1, "sqlite", IndexLocation::Beside, std::nullopt, {}};
  return m;
}

// Gives "ok" for success, so one table can mix accepted and refused texts. For JSON faults it
// shows that the text was refused, not why.
std::string error_of(std::string_view text) {
  auto r = read(text);
  return r ? "ok" : r.error().message();
}

// A valid manifest with one member of the top-level object replaced
// (`key` names the member; its value text replaces the old one).
std::string with(std::string_view key, std::string_view value) {
  // Relies on the writer's layout: top-level members start with two spaces and nested ones with
  // more, so a nested key does not end the search for the value's end.
  std::string text = write(minimal());
  // The first match at any depth is taken, so the key must not occur earlier inside another
  // section.
  const std::string needle = "\"" + std::string(key) + "\": ";
  const auto at = text.find(needle);
  // An ASSERT is not possible in a function that returns a value.
  EXPECT_NE(at, std::string::npos) << key;
  const auto start = at + needle.size();
  // The value runs up to the next top-level member or the closing brace.
  auto end = std::min(text.find("\n  \"", start), text.rfind("\n}"));
  // Keeps the comma before the next member. For "index", the last member, the search for a next
  // one finds nothing, the closing brace is taken, and there is no comma to keep.
  if (text[end - 1] == ',') --end;
  text.replace(start, end - start, value);
  return text;
}

// The input is already canonical, so the final comparison covers key order, indentation, escapes
// and extras at once.
TEST(Manifest, FullManifestRoundTripsByteForByte) {
  auto m = read(kFull);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->name, "Home \"docs\"\t/ \xC3\xA9");
  EXPECT_EQ(m->codec.level, 3);
  ASSERT_TRUE(m->crypto);
  EXPECT_EQ(m->crypto->params.size(), 4u);
  // The largest 32-bit value; the generation below is the largest 64-bit one. A reader that went
  // through a double would round that one to 2^64.
  EXPECT_EQ(m->retention.max_revisions, 4294967295u);
  ASSERT_EQ(m->folders.size(), 2u);
  EXPECT_EQ(m->folders[0].exclude[1], "\x01");
  ASSERT_EQ(m->folders[0].extra.size(), 1u);
  // The folder's one unknown key lands in its own extras, not in those of the manifest.
  EXPECT_EQ(m->folders[0].extra[0].key, "added_ns");
  EXPECT_EQ(m->index.generation, UINT64_MAX);
  EXPECT_EQ(m->index.location, IndexLocation::Folder);
  EXPECT_EQ(m->index.folder, "/mnt/index");
  ASSERT_EQ(m->extra.size(), 2u);
  EXPECT_EQ(m->extra[0].key, "name_protection");
  // "b" stands before "a" in the text, so this shows that extras are not sorted.
  EXPECT_EQ(m->retention.extra[0].key, "b");
  EXPECT_EQ(write(*m), kFull);
}

TEST(Manifest, WriterFillsAndDropsWhatTheModelSays) {
  Manifest m = minimal();
  m.name = std::string("\t\"\\\x01\xC3\xA9/\x1b", 8);
  const std::string text = write(m);
  EXPECT_NE(text.find(R"("name": "\t\"\\\u0001)"
                      "\xC3\xA9"
                      R"(/\u001b",)"),
            std::string::npos)
      << text;
  // Unset crypto and an empty folder list are still written, while an unset index folder is not.
  // The closing quote in the search text for "folder" keeps "folders" from matching.
  EXPECT_NE(text.find("\"crypto\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\"folders\": [],\n"), std::string::npos);
  EXPECT_EQ(text.find("\"folder\""), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);

  // Unknown crypto keys vanish, a missing device_wrap is written empty, the
  // index folder comes last; a missing location reads as "beside".
  std::string in = with(
      "crypto",
      R"({"kdf":"k","params":{},"salt":"s","cipher":"c","wrapped_dek":"w","key_id":"i","junk":1})");
  in = in.substr(0, in.find("\"index\": ")) +
       R"("index": {"generation": 2, "format": "f", "folder": "/x", "more": [1]}})";
  // The index was replaced from its key to the end of the text, which works because it is the last
  // member. Its "folder" stands before "more" here and must come out after it.
  auto r = read(in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->index.location, IndexLocation::Beside);
  const std::string out = write(*r);
  EXPECT_NE(out.find("\"key_id\": \"i\",\n    \"device_wrap\": \"\"\n  },"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("junk"), std::string::npos);
  EXPECT_NE(out.find("\"location\": \"beside\",\n    \"more\": [\n      1\n    ],\n    \"folder\": "
                     "\"/x\"\n  }"),
            std::string::npos)
      << out;

  // A path that is not UTF-8 is written with U+FFFD and still reads.
  Manifest p = minimal();
  // 0xFF becomes one U+FFFD and the cut-off sequence E2 82 another, so two are expected. The
  // length is given because the bytes are not valid text.
  p.index.folder = std::string("/a\xFF\xE2\x82", 5);
  EXPECT_NE(write(p).find("\"folder\": \"/a\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos);
  EXPECT_TRUE(read(write(p)));
}

TEST(Manifest, AlternativeFormsOfSections) {
  struct Case {
    const char* key;
    const char* value;
    const char* message;
  };
  // Six crypto values leave device_wrap at its default, seven fill it and eight are too many. An
  // enum may also come as an object with its name as key and null as value. A level of 3.0 is
  // refused because it is not written as an integer.
  const Case cases[] = {
      {"crypto", "null", "ok"},
      {"crypto", R"(["k",{},"s","c","w","i"])", "ok"},
      {"crypto", R"(["k",{},"s","c","w","i","d"])", "ok"},
      {"crypto", R"(["k",{},"s","c","w","i","d","e"])", "invalid manifest JSON"},
      {"crypto", "{}", "invalid manifest JSON"},
      {"crypto",
       R"({"kdf":"k","params":[],"salt":"s","cipher":"c","wrapped_dek":"w","key_id":"i"})",
       "invalid manifest JSON"},
      {"index", R"({"generation":1,"format":"f","location":{"central":null},"folder":null})", "ok"},
      {"index", R"({"generation":1,"format":"f","location":"elsewhere"})", "invalid manifest JSON"},
      {"index", R"({"generation":-1,"format":"f"})", "invalid manifest JSON"},
      {"folders", "[]", "ok"},
      {"folders", R"([{"root_os":"/","platform":"linux","include":[]}])", "invalid manifest JSON"},
      {"name", "5", "invalid manifest JSON"},
      {"codec", R"({"default":"z","level":3.0,"media":"m"})", "invalid manifest JSON"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(with(c.key, c.value)), c.message) << c.key << " " << c.value;
  }
  // The table shows only that this form is accepted; here the values are looked at, with a null
  // folder read as none.
  auto central =
      read(with("index", R"({"generation":1,"format":"f","location":{"central":null}})"));
  ASSERT_TRUE(central);
  EXPECT_EQ(central->index.location, IndexLocation::Central);
  EXPECT_FALSE(central->index.folder);
}

TEST(Manifest, RefusalTable) {
  const std::string good = write(minimal());
  // Filled with spaces to exactly MAX_SIZE, 1048576 bytes. White space after the value is allowed,
  // so the row with one more space fails on size alone.
  std::string padded = good + std::string(MAX_SIZE - good.size(), ' ');
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {padded, "ok"},
      {padded + " ", "manifest exceeds 1 MiB"},
      {good + "\n", "ok"},
      {good + "{}", "invalid manifest JSON"},
      {good + "x", "invalid manifest JSON"},
      {"\xEF\xBB\xBF" + good, "invalid manifest JSON"},
      {R"({"a":1,"\u0061":2,"schema":"kestrin/1"})", "invalid manifest JSON"},
      {R"({"schema":"kestrin/1","x":{"a":1,"a":1}})", "invalid manifest JSON"},
      // The secret key wins over an earlier duplicate and over broken JSON after it.
      {R"({"a":1,"a":2,"b":{"c":[{"Access_Token":1}]}})",
       "secret field refused at /b/c/0/Access_Token"},
      {R"({"password":null,"x":[)", "secret field refused at /password"},
      {R"({"x":{"a/b~token":1}})", "secret field refused at /x/a~1b~0token"},
      {R"({"x":{"WRAPPED_DEK":1}})", "secret field refused at /x/WRAPPED_DEK"},
      {R"({"x":{"my_dek":1}})", "secret field refused at /x/my_dek"},
      {R"({"x":{"\u212Aek":1}})",
       "secret field refused at /x/\xE2\x84\xAA"
       "ek"},
      {R"([1,2)", "invalid manifest JSON"},
      {"[]", "unsupported manifest schema"},
      {"\"kestrin/1\"", "unsupported manifest schema"},
      {"null", "unsupported manifest schema"},
      {R"({"schema":"kestrin/2","vault_id":5})", "unsupported manifest schema"},
      {R"({"schema":1})", "unsupported manifest schema"},
      {R"({"schema":"kestrin/1"})", "invalid manifest JSON"},
      {with("codec", R"({"default":"z","level":22,"media":"m"})"), "ok"},
      {with("codec", R"({"default":"z","level":23,"media":"m"})"),
       "invalid manifest field: codec.level"},
      {with("codec", R"({"default":"z","level":0,"media":"m"})"),
       "invalid manifest field: codec.level"},
      {with("codec", R"({"default":"z","level":256,"media":"m"})"), "invalid manifest JSON"},
      {with("retention",
            R"({"max_revisions":1,"max_age_days":1,"cap_percent":50,"freeze_on_alarm":false})"),
       "ok"},
      {with("retention",
            R"({"max_revisions":1,"max_age_days":1,"cap_percent":51,"freeze_on_alarm":false})"),
       "invalid manifest field: retention.cap_percent"},
      {with("vault_id", R"("00000000-0000-4000-8000-00000000000A")"),
       "invalid manifest field: vault_id"},
      {with("vault_id", R"("00000000-0000-4000-8000_000000000000")"),
       "invalid manifest field: vault_id"},
      {with("folders", R"([{"root_os":"/","platform":"linux","include":[],"exclude":[]}])"), "ok"},
      {with("folders", R"([{"root_os":"/","platform":"MacOS","include":[],"exclude":[]}])"),
       "invalid manifest field: folders.platform"},
      // Only crypto may come as an array of its values; for any other
      // section a complete array of its values is still a wrong type.
      {with("backend", R"(["fs","local"])"), "invalid manifest JSON"},
      {with("codec", R"(["zstd",3,"store"])"), "invalid manifest JSON"},
      {with("retention", "[10,30,10,false]"), "invalid manifest JSON"},
      {with("index", R"([1,"sqlite","beside",null])"), "invalid manifest JSON"},
      {with("folders", R"([["/","linux",[],[]]])"), "invalid manifest JSON"},
  };
  // The printed text is cut to 200 characters because two of the rows are about 1 MiB long.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text.substr(0, 200);
}

TEST(Manifest, SecretKeysAndTheirExceptions) {
  // Mixed case and prefixes are both covered: "Token" is folded first, and "my_credential" matches
  // by its ending.
  for (const char* key : {"password", "Token", "access_token", "db_passwd", "Private_Key", "kek",
                          "API_KEY", "my_credential", "unwrapped_key", "passphrase", "secret"}) {
    EXPECT_TRUE(prohibited_key(key)) << key;
  }
  // "Key_Id" misses the exact-case exception but passes anyway, since no ending matches it. The
  // plurals pass because only the end of a key is compared.
  for (const char* key : {"key_id", "wrapped_dek", "Key_Id", "tokens", "secrets", "kind", ""}) {
    EXPECT_FALSE(prohibited_key(key)) << key;
  }
}

TEST(Manifest, NestingLimit) {
  // The unknown schema is there on purpose: a text within the limit parses and stops at the schema
  // error, one beyond it stops as bad JSON. `levels` must be at least 1, or the subtraction wraps
  // around.
  auto nested = [](std::size_t levels) {
    // The manifest object is level 1.
    return R"({"schema":"kestrin/2","x":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  // The object and 126 arrays make 127 levels; one array more is refused.
  EXPECT_EQ(error_of(nested(127)), "unsupported manifest schema");
  EXPECT_EQ(error_of(nested(128)), "invalid manifest JSON");
}

// Gives each test an empty folder of its own and removes it afterwards.
class ManifestFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrin-manifest-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run that stopped halfway may have left a folder of the same name, whose files
    // would spoil the entry counts.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Counts direct children only: a folder counts as one, whatever it holds.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_),
                                                  std::filesystem::directory_iterator()));
  }
  std::filesystem::path dir_;
};

TEST_F(ManifestFile, ReplacesTheFileAndLeavesNoTemporary) {
  const auto path = dir_ / FILE_NAME;
  Manifest m = minimal();
  // The first call creates the file where there was none, the second replaces it.
  ASSERT_TRUE(write_atomic(path, m));
  m.name = "second";
  ASSERT_TRUE(write_atomic(path, m));
  auto bytes = base::read_file(path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(base::as_text(*bytes), write(m));
  auto back = read(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // One entry means that both temporaries were renamed away.
  EXPECT_EQ(entries(), 1u);
}

// Each manifest here is built in memory and written without complaint; it is the reading back
// inside `write_atomic` that refuses it.
TEST_F(ManifestFile, RefusedManifestTouchesNothing) {
  const auto path = dir_ / FILE_NAME;
  Manifest bad_level = minimal();
  bad_level.codec.level = 0;
  EXPECT_EQ(write_atomic(path, bad_level).error().message(), "invalid manifest field: codec.level");
  Manifest secret = minimal();
  secret.extra.push_back({"api_token", "x"});
  EXPECT_EQ(write_atomic(path, secret).error().message(), "secret field refused at /api_token");
  Manifest not_utf8 = minimal();
  // The byte 0xFF cannot occur in UTF-8, so the written text is not valid JSON.
  not_utf8.name = "\xFF";
  EXPECT_EQ(write_atomic(path, not_utf8).error().message(), "invalid manifest JSON");
  // Zero entries: the text is refused before a temporary is created.
  EXPECT_EQ(entries(), 0u);

  // An old manifest stays as it was.
  ASSERT_TRUE(write_atomic(path, minimal()));
  // The same refusal with a file already in place; its bytes and the entry count must not change.
  EXPECT_FALSE(write_atomic(path, bad_level));
  EXPECT_EQ(base::as_text(*base::read_file(path)), write(minimal()));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ManifestFile, StepsOverALeftoverTemporaryName) {
  // Reads the number that the next attempt will take, without taking it. This holds only while
  // nothing else in the process creates a temporary in between.
  const std::string leftover = std::string(FILE_NAME) + "." + std::to_string(::getpid()) + "." +
                               std::to_string(TEMPORARY_SEQUENCE.load()) + ".tmp";
  { std::ofstream(dir_ / leftover) << "old"; }
  // The first attempt meets the leftover and the second uses the next number, so the write still
  // succeeds.
  ASSERT_TRUE(write_atomic(dir_ / FILE_NAME, minimal()));
  EXPECT_EQ(base::as_text(*base::read_file(dir_ / leftover)), "old");
  // The leftover and the new manifest: names that were stepped over are not cleaned up.
  EXPECT_EQ(entries(), 2u);
}

TEST_F(ManifestFile, PathsWithoutAFileNameOrAWritableTarget) {
  // Both are refused by name before anything is written: ".." is not a file name, and "/" has an
  // empty one.
  EXPECT_EQ(write_atomic(dir_ / "..", minimal()).error().kind(), Error::InvalidPath);
  EXPECT_EQ(write_atomic("/", minimal()).error().kind(), Error::InvalidPath);
  // A folder in the manifest's place: the rename fails and the temporary goes.
  std::filesystem::create_directories(dir_ / FILE_NAME / "inner");
  auto r = write_atomic(dir_ / FILE_NAME, minimal());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Io);
  // Only the folder standing in the manifest's place is left; "inner" lies below it and is not
  // counted.
  EXPECT_EQ(entries(), 1u);
  // A folder that does not exist: nothing can be created.
  EXPECT_EQ(write_atomic(dir_ / "missing" / FILE_NAME, minimal()).error().kind(), Error::Io);
}

TEST_F(ManifestFile, BareFileNameWritesInTheWorkingFolder) {
  // The working folder belongs to the whole process, so the old one is kept to be restored.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  auto r = write_atomic(std::string(FILE_NAME), minimal());
  // Restored before the ASSERT, which leaves the test on failure; later tests would otherwise run
  // in a folder that TearDown has removed.
  std::filesystem::current_path(old);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir_ / FILE_NAME));
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace kestrin::manifest
