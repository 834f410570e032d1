// Opening files of a folder kept on demand: an owner and a member, two sync
// services in one process talking over 127.0.0.1. The member's rounds run
// only when the test wakes them, so a file the test puts in its folder
// stays unscanned.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/file.h"
#include "sync/folder/folder.h"
#include "sync/ondemand/catalog.h"
#include "sync/service/helpers.h"
#include "sync/service/service.h"
#include "sync/service/store.h"
#include "sync/service/tests/on_demand_fixture.h"
#include "sync/transfer/tests/pair.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using kestrin::testing::TempDir;
namespace fs = std::filesystem;
namespace net = kestrin_sync::net;
namespace base = kestrin::base;
namespace ondemand = kestrin_sync::ondemand;
namespace folder = kestrin_sync::folder;
using kestrin_sync::transfer::testing::random_bytes;
using namespace std::chrono_literals;

using on_demand_fixture::Device;
using on_demand_fixture::kShare;
using on_demand_fixture::start;

// Rounds run only when the test wakes them.
constexpr auto kWoken = 3600s;

// A file with a modification time well in the past, so a scan takes it.
void put(const fs::path& p, base::ByteView bytes) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(base::replace_file(p, bytes));
  fs::last_write_time(p, fs::file_time_type::clock::now() - 100s);
}

base::Bytes read(const fs::path& p) {
  auto b = base::read_file(p);
  return b ? *b : base::Bytes{};
}

class Open : public on_demand_fixture::OnDemandPair {
 protected:
  void start_both() { OnDemandPair::start_both(kWoken); }

  bool wait_for(const std::function<bool()>& done, bool kick, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      if (kick) member->kick_rounds();
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  // Waits until the member lists `n` online-only files and its round ended.
  void listed(std::size_t n) {
    ASSERT_TRUE(wait_for(
        [&] {
          auto c = ondemand::load_catalog(member_dev.state());
          auto note = member->round_note(kShare, owner_dev.id);
          return c && c->placeholders.size() == n && note && note->last_sync && !note->active;
        },
        true));
  }

  std::optional<OpenView> finished(const std::string& p) {
    std::optional<OpenView> out;
    wait_for(
        [&] {
          for (const auto& v : member->opening()) {
            if (v.p == p && v.state != "fetching") out = v;
          }
          return out.has_value();
        },
        false);
    return out;
  }
};

TEST_F(Open, TwoOpensOfOneFileFetchItOnce) {
  const base::Bytes data = random_bytes(6 << 20, 21);
  put(owner_dev.files / "big.bin", data);
  start_both();
  listed(1);

  auto first = SyncService::open(member, kShare, "big.bin");
  auto second = SyncService::open(member, kShare, "big.bin");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->state, "fetching");
  EXPECT_EQ(member->opening().size(), 1u);

  const auto view = finished("big.bin");
  ASSERT_TRUE(view);
  ASSERT_EQ(view->state, "done") << view->error.value_or("");
  EXPECT_EQ(view->path, (member_dev.files / "big.bin").string());
  EXPECT_EQ(read(member_dev.files / "big.bin"), data);
  EXPECT_EQ(view->done, view->total);
  EXPECT_LE(view->bytes, data.size() + data.size() / 10);
  EXPECT_EQ(member->opening().size(), 1u);
  // The file's bytes came once.
  auto note = member->round_note(kShare, owner_dev.id);
  ASSERT_TRUE(note);
  EXPECT_LT(note->bytes_received, data.size() + data.size() / 2);

  // It is held now: recorded in the index, no longer online-only, its
  // blocks gone from the cache, and a new open answers at once.
  EXPECT_FALSE(ondemand::load_catalog(member_dev.state())->placeholders.contains("big.bin"));
  EXPECT_EQ(folder::load_index(member_dev.state()).hash_of("big.bin"), base::blake3(data).hex());
  EXPECT_TRUE(ondemand::load_catalog(member_dev.state())->opened.contains("big.bin"));
  EXPECT_EQ(folder::count_files(member_dev.state() / "cache").files, 0u);
  auto again = SyncService::open(member, kShare, "big.bin");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, "done");
  EXPECT_EQ(again->to_json().as_object()->size(), 9u);
}

TEST_F(Open, AFileMadeHereSinceTheLastScanStaysAndTheFetchedOneIsACopy) {
  const base::Bytes theirs = random_bytes(700000, 22);
  put(owner_dev.files / "notes" / "plan.txt", theirs);
  start_both();
  listed(1);

  // The user writes a file of their own at the online-only path; no round
  // has looked at it yet.
  const base::Bytes mine = random_bytes(1000, 23);
  put(member_dev.files / "notes" / "plan.txt", mine);

  auto opened = SyncService::open(member, kShare, "notes/plan.txt");
  ASSERT_TRUE(opened);
  const auto view = finished("notes/plan.txt");
  ASSERT_TRUE(view);
  ASSERT_EQ(view->state, "done") << view->error.value_or("");
  EXPECT_EQ(read(member_dev.files / "notes" / "plan.txt"), mine);
  ASSERT_TRUE(view->path);
  EXPECT_NE(*view->path, (member_dev.files / "notes" / "plan.txt").string());
  EXPECT_NE(view->path->find("conflict"), std::string::npos) << *view->path;
  EXPECT_EQ(read(*view->path), theirs);
}

TEST_F(Open, RefusesWhatIsNoFileOfTheFolder) {
  put(owner_dev.files / "a.txt", base::as_bytes("alpha"));
  start_both();
  listed(1);
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {kShare, "../a.txt", "bad path"},
      {kShare, "/a.txt", "bad path"},
      {"ffffffffffffffff", "a.txt", "no such shared folder"},
      {kShare, "b.txt", "no such file"},
  };
  for (const auto& [share, p, text] : cases) {
    auto r = SyncService::open(member, share, p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), text);
  }
  EXPECT_TRUE(member->opening().empty());
}

}  // namespace
