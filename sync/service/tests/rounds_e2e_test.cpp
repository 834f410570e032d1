// Two sync services in one process, each with its own data folder, port and
// copy of one shared folder, keeping the folder the same over 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sync/folder/folder.h"
#include "sync/search/search.h"
#include "sync/service/service.h"
#include "sync/service/store.h"
#include "sync/service/tests/on_demand_fixture.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using kestrin::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using on_demand_fixture::Device;
using on_demand_fixture::kShare;
using on_demand_fixture::put;
using on_demand_fixture::read;
using Pair = on_demand_fixture::TrustedPair;

// Every regular file below a folder (links not followed, landing files
// left out) with its hash.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.rfind(".kssync-", 0) == 0) continue;
    auto h = kestrin_sync::folder::hash_file(it->path());
    out[fs::relative(it->path(), root).string()] = h ? *h : "?";
  }
  return out;
}

TEST_F(Pair, FoldersConvergeAndKeepEveryChange) {
  const fs::path A = owner_dev.files.path();
  const fs::path B = member_dev.files.path();
  // A few hundred small files in nested folders and one of several MiB.
  for (int i = 0; i < 300; ++i) {
    put(A / ("d" + std::to_string(i % 7)) / ("sub" + std::to_string(i % 3)) /
            ("f" + std::to_string(i) + ".txt"),
        "file number " + std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x'));
  }
  {
    std::mt19937_64 rng(7);
    std::string big(6 * 1024 * 1024 + 123, '\0');
    for (auto& c : big) c = static_cast<char>(rng());
    put(A / "big" / "video.bin", big);
  }
  put(B / "from-member.txt", "the member's own file");
  start_both();

  auto same = [&] { return tree(A) == tree(B); };
  ASSERT_TRUE(wait_for(same)) << round_error();
  EXPECT_EQ(tree(A).size(), 302u);
  EXPECT_EQ(read(A / "from-member.txt"), "the member's own file");
  // Each side's search index records what the other holds.
  {
    auto idx =
        kestrin_sync::search::SearchIndex::open(member_dev.data / "shares" / kShare / "search.db");
    ASSERT_TRUE(idx);
    auto holders = idx->holders("big/video.bin");
    ASSERT_TRUE(holders);
    ASSERT_EQ(holders->size(), 1u);
    EXPECT_EQ((*holders)[0].device, owner_dev.id);
  }

  // An edit on either side arrives.
  put(B / "d1" / "sub1" / "f1.txt", "edited on the member", 50s);
  ASSERT_TRUE(wait_for([&] { return read(A / "d1/sub1/f1.txt") == "edited on the member"; }))
      << round_error();
  put(A / "d2" / "sub2" / "f2.txt", "edited on the owner", 50s);
  ASSERT_TRUE(wait_for([&] { return read(B / "d2/sub2/f2.txt") == "edited on the owner"; }))
      << round_error();

  // Both sides edit one file: one conflict copy, the same on both sides.
  put(A / "d3" / "sub0" / "f3.txt", "owner's version", 40s);
  put(B / "d3" / "sub0" / "f3.txt", "member's version", 40s);
  auto conflicts = [&](const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& [p, h] : tree(root)) {
      if (p.find("(conflict ") != std::string::npos) out.push_back(p);
    }
    return out;
  };
  ASSERT_TRUE(wait_for([&] { return same() && conflicts(A).size() == 1; })) << round_error();
  const auto copies = conflicts(B);
  ASSERT_EQ(copies.size(), 1u);
  const std::string kept = read(A / "d3/sub0/f3.txt");
  const std::string copy = read(A / copies[0]);
  EXPECT_TRUE((kept == "owner's version" && copy == "member's version") ||
              (kept == "member's version" && copy == "owner's version"))
      << kept << " / " << copy;

  // A delete on the member lands in the owner's recycle folder.
  fs::remove(B / "d4" / "sub1" / "f4.txt");
  ASSERT_TRUE(wait_for([&] { return !fs::exists(A / "d4/sub1/f4.txt"); })) << round_error();
  bool recycled = false;
  const fs::path bin = owner_dev.data / "shares" / kShare / "recycle";
  for (const auto& e : fs::directory_iterator(bin)) {
    if (fs::exists(e.path() / "d4/sub1/f4.txt")) recycled = true;
  }
  EXPECT_TRUE(recycled);
  EXPECT_TRUE(same());
}

TEST_F(Pair, LinkOnTheOwnersSideIsNeverWrittenThrough) {
  const fs::path A = owner_dev.files.path();
  const fs::path B = member_dev.files.path();
  TempDir outside("outside");
  // The owner's copy holds a link named like a folder of the member's.
  fs::create_directory_symlink(outside.path(), A / "docs");
  put(B / "docs" / "planted.txt", "from the member");
  put(B / "ok.txt", "an ordinary file");
  start_both();

  ASSERT_TRUE(wait_for([&] { return fs::exists(A / "ok.txt"); })) << round_error();
  // Rounds keep going: a later edit still arrives.
  put(B / "ok.txt", "edited", 50s);
  ASSERT_TRUE(wait_for([&] { return read(A / "ok.txt") == "edited"; })) << round_error();
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(fs::is_symlink(A / "docs"));
  // Nor does the owner's link reach the member.
  EXPECT_FALSE(fs::exists(B / "docs" / "ok.txt"));
}

TEST_F(Pair, ReadOnlyMemberGetsTheOwnersVersionBack) {
  const fs::path A = owner_dev.files.path();
  const fs::path B = member_dev.files.path();
  member_access = Access{Role::Read, std::nullopt};
  put(A / "plan.txt", "the owner's plan");
  std::atomic<int> won{0};
  start_both();
  member->set_notifier([&](Event e) {
    if (auto* w = std::get_if<OwnerWon>(&e)) won += static_cast<int>(w->count);
  });
  ASSERT_TRUE(wait_for([&] { return read(B / "plan.txt") == "the owner's plan"; }))
      << round_error();
  // The member's edit never reaches the owner; it is moved aside and the
  // owner's version comes back.
  put(B / "plan.txt", "the member's change", 50s);
  put(B / "extra.txt", "a new file of the member", 50s);
  ASSERT_TRUE(wait_for([&] {
    return read(B / "plan.txt") == "the owner's plan" && won.load() == 1;
  })) << round_error();
  bool aside = false;
  for (const auto& e : fs::directory_iterator(B)) {
    const std::string n = e.path().filename().string();
    if (n.find("(conflict read-only Member PC ") != std::string::npos) {
      aside = read(e.path()) == "the member's change";
    }
  }
  EXPECT_TRUE(aside);
  EXPECT_EQ(read(A / "plan.txt"), "the owner's plan");
  EXPECT_FALSE(fs::exists(A / "extra.txt"));
  auto s = member->share_by_id(kShare);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->my_access);
  EXPECT_EQ(s->my_access->role, Role::Read);
}

TEST_F(Pair, MemberGetsTheWordListsOfTheOwnersFiles) {
  put(owner_dev.files / "notes" / "trip.txt", "harbour lantern harbour");
  put(owner_dev.files / "photo.jpg", "not a document");
  start_both();
  const auto h = kestrin_sync::folder::hash_file(owner_dev.files / "notes" / "trip.txt");
  ASSERT_TRUE(h);
  auto words_at = [&](Device& d) -> std::optional<std::string> {
    auto idx = kestrin_sync::search::SearchIndex::open(d.data / "shares" / kShare / "search.db");
    if (!idx) return std::nullopt;
    auto w = idx->words(*h);
    return w ? *w : std::nullopt;
  };
  // The member never reads the file for its words: they come from the owner,
  // which keeps them too.
  ASSERT_TRUE(wait_for([&] { return words_at(member_dev).has_value(); })) << round_error();
  EXPECT_EQ(words_at(member_dev), "harbour lantern");
  EXPECT_EQ(words_at(owner_dev), "harbour lantern");
  auto idx =
      kestrin_sync::search::SearchIndex::open(member_dev.data / "shares" / kShare / "search.db");
  ASSERT_TRUE(idx);
  kestrin_sync::search::Filter f;
  f.words = "lantern";
  auto hits = idx->find(f, 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].p, "notes/trip.txt");
}

}  // namespace
