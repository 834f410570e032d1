/*
 * Runs a SyncService over temporary folders that play the part of a mounted NAS root, and checks
 * which subfolders it lists, shares, unshares or refuses. A folder's id from nas_folders goes into
 * nas_add, which returns the share's id and the folder's real path. That share id is what
 * nas_shares lists, what nas_remove takes and what names the state folder under sync/shares.
 * Adding also starts a first scan in the background, so the tests poll the disk for its traces.
 * The temporary folders are declared before the service and so outlive it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sync/service/nas.h"
#include "sync/service/service.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using kestrin::testing::TempDir;
namespace fs = std::filesystem;

std::shared_ptr<SyncService> server(const fs::path& data, std::optional<std::string> nas,
                                    bool server_mode = true) {
  Options o;
  o.port = 0;
  o.local_only = true;
  // Setting folders_root is what makes this a server: without it nas_add refuses, even when a NAS
  // root is given.
  if (server_mode) o.folders_root = (data / "server" / "folders").string();
  o.nas_root = std::move(nas);
  auto s = SyncService::start_with(data / "sync", "NAS box", o);
  EXPECT_TRUE(s);
  return *s;
}

std::vector<std::string> names(const std::vector<nas::NasFolder>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.name);
  return out;
}

// Each half leaves out one of the two settings. The id "zz" belongs to no listed folder, yet the
// expected error names the mode, so the mode has to be checked before the id is looked up.
TEST(Nas, NeedsARootAndServerMode) {
  TempDir data("data"), root("nas");
  auto none = server(data.path(), std::nullopt);
  auto r = none->nas_folders();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no NAS folders are mounted");
  none->shutdown();
  TempDir data2("data");
  auto desk = server(data2.path(), root.path().string(), false);
  auto a = desk->nas_add("zz");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "not a Kestrin Server");
  desk->shutdown();
}

TEST(Nas, ListsSortsAddsAndRemoves) {
  TempDir data("data"), root("nas"), elsewhere("elsewhere");
  // The last three names must not show up in the list, and neither must the plain file made below.
  for (const char* n : {"Beta", "alpha", "Gamma", "#recycle", ".snapshots", "@eaDir"}) {
    fs::create_directories(root / n);
  }
  std::ofstream(root / "plain.txt") << "x";
  // A link that leads out of the root is still listed, but marked as refused with "outside".
  fs::create_directory_symlink(elsewhere.path(), root / "away");
  fs::create_directory_symlink(root / "alpha", root / "zeta-link");
  std::ofstream(root / "alpha" / "kept.txt") << "kept";
  auto svc = server(data.path(), root.path().string());

  auto list = svc->nas_folders();
  ASSERT_TRUE(list) << list.error().message();
  // "alpha" and the link to it are one folder, listed once under the name
  // met first.
  auto listed = names(*list);
  // The order in which a directory is read is not specified, so either name may be met first. The
  // expected list follows whichever won, as "alpha" sorts first and "zeta-link" last.
  const std::string first =
      std::find(listed.begin(), listed.end(), "alpha") != listed.end() ? "alpha" : "zeta-link";
  std::vector<std::string> want{"alpha", "away", "Beta", "Gamma"};
  if (first == "zeta-link") want = {"away", "Beta", "Gamma", "zeta-link"};
  EXPECT_EQ(listed, want);
  const auto away =
      std::find_if(list->begin(), list->end(), [](auto& f) { return f.name == "away"; });
  ASSERT_NE(away, list->end());
  EXPECT_EQ(away->refused, std::optional<std::string>("outside"));
  const auto alpha =
      std::find_if(list->begin(), list->end(), [&](auto& f) { return f.name == first; });
  ASSERT_NE(alpha, list->end());
  EXPECT_FALSE(alpha->refused);
  const std::string alpha_id = alpha->id;
  EXPECT_EQ(alpha_id.size(), 16u);

  // Ids match only in their exact case. An id without letters is the same in upper case, and then
  // there is nothing to check.
  std::string upper = alpha_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper != alpha_id) {
    auto r = svc->nas_add(upper);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no such NAS folder");
  }
  auto added = svc->nas_add(alpha_id);
  ASSERT_TRUE(added) << added.error().message();
  // The path comes back with links resolved, so it is the same whether the folder was listed as
  // "alpha" or "zeta-link".
  EXPECT_EQ(added->second, fs::canonical(root / "alpha").string());
  auto twice = svc->nas_add(alpha_id);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "this folder is shared already");
  EXPECT_EQ(svc->nas_shares(), std::vector<std::string>{added->first});
  // The first scan runs on a thread of its own.
  const fs::path local = data / "sync" / "shares" / added->first / "local.json";
  // Waits at most 200 times 10 ms, about two seconds, and goes on as soon as the file is there.
  for (int i = 0; i < 200 && !fs::exists(local); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(local));

  // Removing ends the share only: the folder and the files in it stay on the NAS.
  auto removed = svc->nas_remove(added->first);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, fs::canonical(root / "alpha"));
  EXPECT_TRUE(fs::exists(root / "alpha" / "kept.txt"));
  EXPECT_TRUE(svc->nas_shares().empty());
  auto gone = svc->nas_remove("0000000000000000");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "no such folder");
  svc->shutdown();
}

// Names are sorted by their lower case in the Unicode sense, not only of
// ASCII letters: an accented capital sorts with its small letter.
TEST(Nas, SortsNamesByTheirUnicodeLowerCase) {
  TempDir data("data"), root("nas");
  for (const char* n : {"Éb", "éa", "Zed", "eb", "Ea", "ÆBLE", "æa"}) {
    fs::create_directories(root / n);
  }
  auto svc = server(data.path(), root.path().string());
  auto list = svc->nas_folders();
  ASSERT_TRUE(list) << list.error().message();
  // Lower-cased names compare by code point, so æ (U+00E6) comes before é (U+00E9) and both come
  // after "zed". Lowering ASCII letters alone would leave Æ (U+00C6) and É (U+00C9) as they are
  // and put "ÆBLE" and "Éb" ahead of "æa".
  EXPECT_EQ(names(*list), (std::vector<std::string>{"Ea", "eb", "Zed", "æa", "ÆBLE", "éa", "Éb"}));
  svc->shutdown();
}

// A stop waits for the threads the service started for one exchange: the
// first scan of a folder added just before, under way when the stop comes,
// has ended when shutdown returns, and nothing appears in the data folder
// afterwards.
TEST(Nas, ShutdownWaitsForTheFirstScanAndNothingFollowsIt) {
  TempDir data("data"), root("nas");
  // Spreads 4000 files over 40 folders, 100 in each, to give the scan enough work to be still
  // running when the stop comes.
  for (int i = 0; i < 4000; ++i) {
    const fs::path dir = root / "photos" / ("day" + std::to_string(i % 40));
    fs::create_directories(dir);
    std::ofstream(dir / ("p" + std::to_string(i) + ".txt")) << "picture " << i;
  }
  auto svc = server(data.path(), root.path().string());
  auto list = svc->nas_folders();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  auto added = svc->nas_add((*list)[0].id);
  ASSERT_TRUE(added) << added.error().message();
  const fs::path state = data / "sync" / "shares" / added->first;
  // The share's state folder is the sign that work has begun. The wait is short, 500 steps of 1
  // ms, so that the stop follows closely.
  for (int i = 0; i < 500 && !fs::exists(state); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  svc->shutdown();

  // Takes down each path with its size, folders counting as 0, so a file that appears, vanishes or
  // grows after the stop makes two listings differ. Sorting is needed because the directory order
  // is not fixed.
  const auto listing = [&] {
    std::vector<std::pair<std::string, std::uintmax_t>> out;
    for (const auto& e : fs::recursive_directory_iterator(data.path())) {
      out.emplace_back(e.path().string(), e.is_regular_file() ? e.file_size() : 0);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto after = listing();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(listing(), after);

  // The state folder of a share is not made again once the service stopped.
  fs::remove_all(data / "sync" / "shares");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(data / "sync" / "shares"));
}

TEST(Nas, RootInsideTheDataFolderIsRefused) {
  TempDir data("data");
  const fs::path root = data / "sync" / "nas";
  fs::create_directories(root / "one");
  auto svc = server(data.path(), root.string());
  auto list = svc->nas_folders();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].refused, std::optional<std::string>("inside_data"));
  // nas_add refuses by itself, with the same word the list gave as its reason, so a caller that
  // overlooks the mark still cannot share the folder.
  auto r = svc->nas_add((*list)[0].id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "inside_data");
  svc->shutdown();
}

}  // namespace
