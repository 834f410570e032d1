// The location marker: reading, merging writes, and following it to a moved
// vault.

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "host/place.h"
#include "host/protection.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kestrin_host {
namespace {

namespace json = kestrin::json;
using kestrin::testing::read_all;
using kestrin::testing::TempDir;
namespace fs = std::filesystem;

// ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper: the test
// is marked failed but runs on. Some tests write into folders nothing has made yet, so put_file
// has to make missing parents.
void put(const fs::path& p, std::string_view text) { ASSERT_TRUE(kestrin::testing::put_file(p, text)); }

// Turns the object into one string, so a single comparison checks keys, values and the order of
// the keys.
std::string compact(const json::Object& o) { return json::to_string(json::Value(o)); }

// A caller of read_marker cannot tell a missing, oversized or damaged marker from an empty one:
// each gives an object without keys.
TEST(Marker, ReadsOnlyASmallObject) {
  TempDir dir;
  const fs::path m = dir / "location.json";
  EXPECT_TRUE(protection::read_marker(m).empty());

  // 65,535 bytes are read; 65,536 are not.
  std::string padded = R"({"vault":"/v","pad":")";
  // The opening text is 21 bytes and the closing quote and brace take 2, so 65,512 letters are
  // added: 21 + 65,512 + 2 = 65,535.
  padded += std::string(65'535 - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(padded.size(), 65'535u);
  put(m, padded);
  EXPECT_EQ(protection::read_marker(m).size(), 2u);
  // A space after the closing brace is still valid JSON, so the size alone can be why nothing is
  // read.
  put(m, padded + " ");
  EXPECT_TRUE(protection::read_marker(m).empty());

  // The array and the string are valid JSON but not objects; the other two are an object cut off
  // in the middle and an empty file.
  for (std::string_view damaged : {"[1,2]", "{\"vault\":", "\"text\"", ""}) {
    put(m, damaged);
    EXPECT_TRUE(protection::read_marker(m).empty()) << damaged;
  }
}

TEST(Marker, SaveMergesIntoTheExistingObject) {
  TempDir dir;
  const fs::path m = dir / "location.json";
  put(m, R"({"sync":"/s","vault":"/old","service_pending":false,"return_vault":"/r"})");
  // A key that exists gets its new value where it stands, a new key goes to the end, and keys not
  // named here are kept, even one that is false.
  ASSERT_TRUE(protection::save_marker(m, {{"vault", "/new"}, {"added", true}}));
  EXPECT_EQ(
      read_all(m),
      R"({"sync":"/s","vault":"/new","service_pending":false,"return_vault":"/r","added":true})");
  // Only the marker itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // Dropping a key keeps the others in place; a marker left empty goes.
  ASSERT_TRUE(protection::drop_marker_key(m, "service_pending"));
  EXPECT_EQ(read_all(m), R"({"sync":"/s","vault":"/new","return_vault":"/r","added":true})");
  put(m, R"({"vault":"/v"})");
  ASSERT_TRUE(protection::drop_marker_key(m, "vault"));
  // With its last key gone the file is removed, not left behind as an empty object.
  EXPECT_FALSE(fs::exists(m));

  // A repeated key counts once: first place, last value.
  put(m, R"({"vault":"/a","x":1,"vault":"/b"})");
  EXPECT_EQ(compact(protection::read_marker(m)), R"({"vault":"/b","x":1})");

  // A damaged marker is replaced by the saved keys alone.
  put(m, "not json");
  ASSERT_TRUE(protection::save_marker(m, {{"vault", "/v"}}));
  EXPECT_EQ(read_all(m), R"({"vault":"/v"})");
}

// With Dots::Skipped a "." and doubled or trailing slashes do not count, but ".." stays a
// component like any other, since behind a symbolic link it may lead elsewhere than the text
// suggests.
TEST(Marker, SamePathComparesComponents) {
  EXPECT_TRUE(kestrin::base::same_path("/a/b", "/a//b/", kestrin::base::Dots::Skipped));
  EXPECT_TRUE(kestrin::base::same_path("/a/./b", "/a/b", kestrin::base::Dots::Skipped));
  EXPECT_FALSE(kestrin::base::same_path("/a/b", "/a/B", kestrin::base::Dots::Skipped));
  EXPECT_FALSE(kestrin::base::same_path("/a/b/..", "/a", kestrin::base::Dots::Skipped));
  EXPECT_FALSE(kestrin::base::same_path("a/b", "/a/b", kestrin::base::Dots::Skipped));
  EXPECT_TRUE(kestrin::base::within("/a/b/c", "/a/b/", kestrin::base::Dots::Skipped));
  EXPECT_TRUE(kestrin::base::within("/a/b", "/a/b", kestrin::base::Dots::Skipped));
  // "/a/b" is a prefix of "/a/bc" as text, yet "bc" and "b" are different components.
  EXPECT_FALSE(kestrin::base::within("/a/bc", "/a/b", kestrin::base::Dots::Skipped));
  EXPECT_FALSE(kestrin::base::within("/a", "/a/b", kestrin::base::Dots::Skipped));
}

// The marker lies in the parent of the typed folder, and its target must be an absolute path. It
// is followed when the target holds kestrin.json, or when the marker has service or
// service_pending set to true.
TEST(ResolveVault, FollowsAMarkerOnlyToAVault) {
  TempDir dir;
  const fs::path typed = dir / "data" / "v";
  const fs::path moved_to = dir / "big" / "Kestrin" / "vault";
  const fs::path marker = dir / "data" / "location.json";
  fs::create_directories(typed);
  fs::create_directories(moved_to);
  auto mark = [&](const std::string& body) { put(marker, body); };
  // The JSON text brings its own quotes and escapes, so the bodies below add none around it.
  const std::string target = json::to_string(json::Value(moved_to.string()));

  // No manifest at the target yet: the typed folder stays.
  mark(R"({"vault":)" + target + "}");
  EXPECT_EQ(kestrin_host::resolve_vault(typed), typed);
  put(moved_to / "kestrin.json", "{}");
  EXPECT_EQ(kestrin_host::resolve_vault(typed), moved_to);
  // Appending an empty name adds a trailing slash. The parent of "data/v/" is "data/v" itself, so
  // the slash must be dropped before the marker is looked for.
  EXPECT_EQ(kestrin_host::resolve_vault(dir / "data" / "v" / ""), moved_to);

  // Without the manifest, only the marker's flags can make the target count from here on.
  fs::remove(moved_to / "kestrin.json");
  mark(R"({"vault":)" + target + R"(,"service":true})");
  EXPECT_EQ(kestrin_host::resolve_vault(typed), moved_to);
  mark(R"({"vault":)" + target + R"(,"service_pending":true})");
  EXPECT_EQ(kestrin_host::resolve_vault(typed), moved_to);
  // The text "true" and the number 1 are not the JSON value true, so neither flag counts.
  mark(R"({"vault":)" + target + R"(,"service":"true","service_pending":1})");
  EXPECT_EQ(kestrin_host::resolve_vault(typed), typed);
  mark(R"({"vault":"relative/vault","service":true})");
  EXPECT_EQ(kestrin_host::resolve_vault(typed), typed);
  // The closing brace is missing, so the whole marker reads as empty, although its vault and
  // service keys look complete.
  mark(R"({"vault":)" + target + R"(,"service":true)");
  EXPECT_EQ(kestrin_host::resolve_vault(typed), typed);
}

// One marker lies beside several vault folders; only the folder it was
// written for follows it.
TEST(ResolveVault, FollowsAMarkerOnlyFromTheFolderItWasWrittenFor) {
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path moved_to = dir / "big" / "Kestrin" / "vault";
  fs::create_directories(data / "v");
  fs::create_directories(data / "v2");
  put(moved_to / "kestrin.json", "{}");
  // v2 holds a vault of its own while v is an empty folder; the cases turn on that difference.
  put(data / "v2" / "kestrin.json", "{}");
  const std::string target = json::to_string(json::Value(moved_to.string()));
  const auto text = [](const fs::path& p) { return json::to_string(json::Value(p.string())); };

  struct Case {
    const char* name;
    std::string marker;
    fs::path typed;
    fs::path expected;
  };
  // A recorded source, moved_from or migration_source, decides alone: v2 follows when it is named,
  // despite its own manifest, and "gone" stays when it is not, despite having none. Without a
  // recorded source, a folder that holds a manifest stays and one without follows.
  const std::vector<Case> cases = {
      {"the moved folder", R"({"vault":)" + target + R"(,"moved_from":)" + text(data / "v") + "}",
       data / "v", moved_to},
      {"the moved folder with a trailing separator",
       R"({"vault":)" + target + R"(,"moved_from":)" + text(data / "v") + "}", data / "v" / "",
       moved_to},
      {"a sibling that holds its own vault",
       R"({"vault":)" + target + R"(,"moved_from":)" + text(data / "v") + "}", data / "v2",
       data / "v2"},
      {"a sibling without a vault",
       R"({"vault":)" + target + R"(,"moved_from":)" + text(data / "v") + "}", data / "gone",
       data / "gone"},
      {"a marker that records no source, from a folder without a vault",
       R"({"vault":)" + target + "}", data / "v", moved_to},
      {"a marker that records no source, from a folder with a vault", R"({"vault":)" + target + "}",
       data / "v2", data / "v2"},
      {"the old place of a vault in the store",
       R"({"vault":)" + target + R"(,"service":true,"migration_source":)" + text(data / "v2") + "}",
       data / "v2", moved_to},
      {"a vault beside the old place of one in the store",
       R"({"vault":)" + target + R"(,"service":true,"migration_source":)" + text(data / "v") + "}",
       data / "v2", data / "v2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(data / "location.json", c.marker);
    EXPECT_EQ(kestrin_host::resolve_vault(c.typed), c.expected);
  }
}

// The watcher and every command find a vault by one rule: through the
// location markers and every symbolic link, to the folder the vault really
// is in, with its sync data folder beside that folder, never beside a link.
// A link whose vault was moved away leads to the marker where the vault
// really was; a marker written beside a link by earlier builds still leads.
TEST(FindVault, ThroughLinksAndMarkers) {
  TempDir dir;
  // Puts the per-user folder inside the temporary one, so a marker of the user running the test
  // cannot change the results.
  kestrin::testing::ScopedEnv xdg("XDG_DATA_HOME", (dir / "xdg").string());
  // find_vault answers with real paths, so the expected ones must start from a root free of links,
  // even if the temporary folder is reached through one.
  const fs::path root = fs::canonical(dir.path());
  const fs::path app = root / "xdg" / "Kestrin";
  const fs::path data = root / "data";
  const fs::path links = root / "links";
  const fs::path moved_to = root / "big" / "Kestrin" / "vault";
  const fs::path before = root / "before" / "vault";
  put(data / "v" / "kestrin.json", "{}");
  put(moved_to / "kestrin.json", "{}");
  put(before / "kestrin.json", "{}");
  put(app / "vault" / "kestrin.json", "{}");
  const auto text = [](const fs::path& p) { return json::to_string(json::Value(p.string())); };
  put(data / "location.json",
      R"({"vault":)" + text(moved_to) + R"(,"moved_from":)" + text(data / "gone") + "}");
  fs::create_directories(links);
  fs::create_directory_symlink(data / "v", links / "v");
  fs::create_directory_symlink(data, links / "data");
  // A relative target counts from the folder of the link, so this leads to data/gone, which does
  // not exist; the marker in data names it as moved_from.
  fs::create_directory_symlink("../data/gone", links / "gone");
  fs::create_directory_symlink(links / "gone", links / "chain");
  // Nothing exists at old/vault and no marker lies beside it, so only the marker in the links
  // folder, which names the link itself, can lead on.
  fs::create_directory_symlink(root / "old" / "vault", links / "old");
  put(links / "location.json",
      R"({"vault":)" + text(before) + R"(,"moved_from":)" + text(links / "old") + "}");

  // "named" is the folder reached through links before a marker is followed, "vault" the one after
  // it. For links/gone these are data/gone and big/Kestrin/vault.
  struct Case {
    const char* name;
    fs::path typed;
    fs::path named;
    fs::path vault;
  };
  const Case cases[] = {
      {"the real path", data / "v", data / "v", data / "v"},
      {"a link to the vault", links / "v", data / "v", data / "v"},
      {"a link to its folder", links / "data" / "v" / "", data / "v", data / "v"},
      {"a link whose vault moved away", links / "gone", data / "gone", moved_to},
      {"a link to such a link", links / "chain", data / "gone", moved_to},
      {"the moved folder's real path", data / "gone", data / "gone", moved_to},
      {"a marker beside the link", links / "old", links / "old", before},
      {"the per-user vault", app / "vault", app / "vault", app / "vault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto place = find_vault(c.typed);
    ASSERT_TRUE(place) << place.error().message();
    EXPECT_EQ(place->named, c.named);
    EXPECT_EQ(place->vault, c.vault);
    // For links/v this is data/sync, not links/sync; for a moved vault it lies beside the new
    // place.
    EXPECT_EQ(place->sync, c.vault.parent_path() / "sync");
    EXPECT_FALSE(place->in_store);
    // resolve_vault hands back the path as typed when no marker was followed: links/v stays
    // links/v, though find_vault names data/v.
    EXPECT_EQ(resolve_vault(c.typed), c.vault == c.named ? c.typed : c.vault);
  }

  // A folder that is not there, and links that lead round in a circle.
  fs::create_directory_symlink(links / "loop", links / "loop");
  // The marker in data does not help "none", because its moved_from names another folder. The
  // error must carry the path as it was typed.
  for (const fs::path& missing : {data / "none", links / "loop"}) {
    SCOPED_TRACE(missing);
    auto place = find_vault(missing);
    ASSERT_FALSE(place);
    EXPECT_NE(place.error().message().find(missing.string()), std::string::npos)
        << place.error().message();
  }
}

// A vault's marker is the one beside it, unless the per-user marker names that vault as its own.
TEST(MarkerFor, PerUserMarkerGovernsItsOwnVaults) {
  TempDir dir;
  kestrin::testing::ScopedEnv xdg("XDG_DATA_HOME", (dir / "xdg").string());
  const fs::path app = dir / "xdg" / "Kestrin";

  EXPECT_EQ(protection::marker_for(app / "vault" / ""), app / "location.json");
  EXPECT_EQ(protection::marker_for("/data/v"), fs::path("/data/location.json"));
  // The doubled and trailing slashes show that the vault is matched by components: /data/v now
  // belongs to the per-user marker, where before this write it had the one in /data.
  put(app / "location.json", R"({"vault":"/data//v/"})");
  EXPECT_EQ(protection::marker_for("/data/v"), app / "location.json");
  // The root is its own parent, so its marker lies directly in it.
  EXPECT_EQ(protection::marker_for("/"), fs::path("/location.json"));
}

}  // namespace
}  // namespace kestrin_host
