// The cache cap of an on-demand folder, with the volume's size given by the
// test: figures, eviction under the cap, pins and frees.

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "base/blake3.h"
#include "base/file.h"
#include "sync/blocks/cache.h"
#include "sync/folder/folder.h"
#include "sync/ondemand/cap.h"
#include "sync/ondemand/catalog.h"
#include "sync/service/service.h"
#include "sync/service/store.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using kestrin::testing::TempDir;
namespace fs = std::filesystem;
namespace base = kestrin::base;
namespace ondemand = kestrin_sync::ondemand;
namespace folder = kestrin_sync::folder;
using namespace std::chrono_literals;

constexpr const char* kShare = "0123456789abcdef";
constexpr const char* kFull = "fedcba9876543210";
constexpr const char* kOwner = "1111111111111111";

class SizedEnv : public Env {
 public:
  void wait_kick(Kick& kick, std::uint64_t seen, std::chrono::milliseconds) override {
    kick.wait(seen, 3600s);
  }
  std::optional<std::uint64_t> volume_bytes(const fs::path&) override { return volume; }
  std::optional<std::uint64_t> volume;
};

class Cache : public ::testing::Test {
 protected:
  TempDir data{"cache-data"};
  TempDir files{"cache-files"};
  std::shared_ptr<SizedEnv> env = std::make_shared<SizedEnv>();
  std::shared_ptr<SyncService> service;
  folder::LocalIndex index;
  folder::BaseMap agreed;
  ondemand::Catalog catalog;

  fs::path state() const { return data / "shares" / kShare; }

  // A held file of `n` bytes, in step with the owner.
  void held(const std::string& p, std::size_t n) {
    const std::string text(n, static_cast<char>('a' + p.size() % 20));
    fs::create_directories((files / p).parent_path());
    ASSERT_TRUE(base::replace_file(files / p, base::as_bytes(text)));
    const std::string h = base::blake3(base::as_bytes(text)).hex();
    index.files[p] = folder::Entry{p, h, n, 1};
    agreed[p] = h;
  }
  void online(const std::string& p, std::uint64_t n) {
    catalog.placeholders[p] = folder::Entry{p, std::string(64, 'e'), n, 1};
    index.files[p] = catalog.placeholders[p];
  }
  void start() {
    Store store;
    Share s;
    s.id = kShare;
    s.name = "Shared";
    s.folder = files.path().string();
    s.on_demand = true;
    s.peers = {kOwner};
    store.shares.push_back(s);
    s.id = kFull;
    s.on_demand = false;
    store.shares.push_back(s);
    ASSERT_TRUE(save_store(data.path(), store));
    fs::create_directories(state());
    ASSERT_TRUE(folder::save_index(state(), index));
    ASSERT_TRUE(folder::save_base(state(), kOwner, agreed));
    ASSERT_TRUE(ondemand::save_catalog(state(), catalog));
    Options o;
    o.port = 0;
    o.local_only = true;
    auto made = SyncService::start_with(data.path(), "Member PC", o, SyncService::Deps{env});
    ASSERT_TRUE(made) << made.error().message();
    service = *made;
  }
  ~Cache() override {
    if (service) service->shutdown();
  }
  Share share() { return *service->share_by_id(kShare); }
  ondemand::Catalog saved() { return *ondemand::load_catalog(state()); }
};

TEST_F(Cache, FiguresOfTheFolderAndItsCap) {
  held("a.txt", 1000);
  held("docs/b.txt", 2000);
  online("big.iso", 5000);
  index.files["gone.txt"] = folder::deleted_entry("gone.txt");
  start();
  const kestrin_sync::blocks::BlockCache blocks(state() / "cache");
  ASSERT_TRUE(blocks.put(base::blake3(base::as_bytes("xyz")).hex(), base::as_bytes("xyz")));
  fs::create_directories(state() / "opened" / "k");
  ASSERT_TRUE(base::replace_file(state() / "opened" / "k" / "e.txt", base::as_bytes("12345")));

  struct Case {
    std::optional<std::uint64_t> volume;
    std::uint64_t cap;
    const char* cap_json;
  };
  const Case cases[] = {
      {1'000'099, 50'000, "50000"},  // the division comes first
      {std::nullopt, std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    env->volume = c.volume;
    auto v = service->cache_info(kShare);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, (CacheView{3, 1, 1000 + 2000 + 3 + 5, c.cap, 8000}));
    std::string text;
    json::write(text, v->to_json());
    EXPECT_EQ(text, std::string(R"({"files":3,"cloud":1,"used":3008,"cap":)") + c.cap_json +
                        R"(,"total":8000})");
  }
  // A folder that keeps a full copy answers too, with nothing online-only.
  auto full = service->cache_info(kFull);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->cloud, 0u);
  EXPECT_FALSE(service->cache_info("ffffffffffffffff"));
}

TEST_F(Cache, OverTheCapTheLeastRecentlyOpenedFilesGoButNotWhatIsKeptOrInUse) {
  held("a.txt", 1000);
  held("b.txt", 1000);
  held("c.txt", 1000);
  held("d/pinned.txt", 1000);
  held("opened-late.txt", 1000);
  held("landing.txt", 1000);
  catalog.pinned = {"d/"};
  catalog.opened = {{"opened-late.txt", 500}, {"a.txt", 100}};
  start();
  // 6000 bytes held and 10 in the block cache; a volume of 82,000 gives a
  // cap of 4100.
  env->volume = 82'000;
  const kestrin_sync::blocks::BlockCache blocks(state() / "cache");
  const std::string used_h = base::blake3(base::as_bytes("in use")).hex();
  const std::string idle_h = base::blake3(base::as_bytes("idle")).hex();
  ASSERT_TRUE(blocks.put(used_h, base::as_bytes("in use")));
  ASSERT_TRUE(blocks.put(idle_h, base::as_bytes("idle")));
  // A fetch is running: it needs one block and lands "landing.txt".
  auto lease = ondemand::Leases::hold(service->leases(kShare), {used_h}, {"landing.txt"});

  auto lock = service->folder_lock(kShare);
  {
    std::lock_guard held_lock(*lock);
    ondemand::Catalog c = saved();
    service->enforce_cap(share(), c, "c.txt");
    ASSERT_TRUE(ondemand::save_catalog(state(), c));
  }
  // The idle block went, the one in use stayed.
  EXPECT_FALSE(blocks.get(idle_h));
  EXPECT_TRUE(blocks.get(used_h));
  // Never opened first (b.txt; c.txt is kept), then the oldest open
  // (a.txt); then the cap is met.
  for (const char* p : {"a.txt", "b.txt"}) {
    EXPECT_FALSE(fs::exists(files / p)) << p;
    EXPECT_TRUE(saved().placeholders.contains(p)) << p;
  }
  for (const char* p : {"c.txt", "d/pinned.txt", "opened-late.txt", "landing.txt"}) {
    EXPECT_TRUE(fs::exists(files / p)) << p;
  }
  // Once the fetch is over its block goes at the next pass.
  lease.reset();
  {
    std::lock_guard held_lock(*lock);
    ondemand::Catalog c = saved();
    env->volume = 40'000;  // cap 2000 against 4000 held
    service->enforce_cap(share(), c, "");
  }
  EXPECT_FALSE(blocks.get(used_h));
}

TEST_F(Cache, PinsAndFrees) {
  held("docs/a.txt", 100);
  held("docs/sub/b.txt", 100);
  held("top.txt", 100);
  start();
  ASSERT_TRUE(service->pin(kShare, "docs/", true));
  ASSERT_TRUE(service->pin(kShare, "top.txt", true));
  EXPECT_EQ(saved().pinned, (std::set<std::string>{"docs/", "top.txt"}));
  EXPECT_TRUE(saved().is_pinned("docs/sub/b.txt"));

  // Freeing a file inside a pinned folder evicts nothing and keeps the pin.
  auto none = service->free(kShare, "docs/a.txt");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(fs::exists(files / "docs" / "a.txt"));
  EXPECT_TRUE(saved().pinned.contains("docs/"));

  // Unpinning "docs" takes "docs/" and everything under it.
  ASSERT_TRUE(service->pin(kShare, "docs/sub/b.txt", true));
  ASSERT_TRUE(service->pin(kShare, "docs", false));
  EXPECT_EQ(saved().pinned, (std::set<std::string>{"top.txt"}));

  // Freeing everything unpins everything and evicts what is in step.
  auto all = service->free(kShare, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 300u);
  EXPECT_TRUE(saved().pinned.empty());
  EXPECT_EQ(saved().placeholders.size(), 3u);
  EXPECT_FALSE(fs::exists(files / "top.txt"));

  // Refusals.
  const std::tuple<std::string, std::string, std::string> refused[] = {
      {kFull, "a", "not an on-demand folder"},
      {kShare, "../x", "not an on-demand folder"},
      {"ffffffffffffffff", "a", "no such shared folder"},
  };
  for (const auto& [id, p, text] : refused) {
    auto r = service->pin(id, p, true);
    ASSERT_FALSE(r) << id << " " << p;
    EXPECT_EQ(r.error().message(), text);
  }
  auto f = service->free(kFull, "");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "not an on-demand folder");
}

// A path names a listed file or a folder however it is written; a folder is
// pinned whole. Anything else is not found, and nothing is pinned.
TEST_F(Cache, APinNamesAListedFileOrAFolderHoweverItIsWritten) {
  held("docs/a.txt", 10);
  held("docs/sub/b.txt", 10);
  held("top.txt", 10);
  index.files["was.txt"] = folder::deleted_entry("was.txt");
  catalog.placeholders["far/online.txt"] =
      folder::Entry{"far/online.txt", std::string(64, 'e'), 5, 1};
  fs::create_directories(files / "empty");
  start();
  struct Case {
    const char* p;
    const char* pinned;  // the catalog's element, empty when refused
  };
  const Case cases[] = {
      {"docs", "docs/"},
      {"docs/", "docs/"},
      {"docs//", "docs/"},
      {"docs/sub", "docs/sub/"},
      {"far", "far/"},
      {"empty", "empty/"},
      {"top.txt", "top.txt"},
      {"top.txt/", "top.txt"},
      {"docs/a.txt", "docs/a.txt"},
      {"far/online.txt", "far/online.txt"},
      {"doc", ""},
      {"docs/a", ""},
      {"top", ""},
      {"was.txt", ""},
      {"nothing/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    const auto r = service->pin(kShare, c.p, true);
    if (*c.pinned == '\0') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, base::IoKind::NotFound);
      EXPECT_EQ(r.error().message(), "no such file or folder");
      EXPECT_TRUE(saved().pinned.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(saved().pinned, std::set<std::string>{c.pinned});
    // Unpinned by the same spelling.
    ASSERT_TRUE(service->pin(kShare, c.p, false));
    EXPECT_TRUE(saved().pinned.empty());
  }

  // The whole folder is no pin; unpinning it takes every pin.
  const auto whole = service->pin(kShare, "", true);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind, base::IoKind::InvalidInput);
  ASSERT_TRUE(service->pin(kShare, "docs", true));
  ASSERT_TRUE(service->pin(kShare, "", false));
  EXPECT_TRUE(saved().pinned.empty());

  // A pin whose files the owner has since removed can still be taken
  // away; unpinning what was never there is not found.
  ondemand::Catalog stale = saved();
  stale.pinned = {"gone/"};
  ASSERT_TRUE(ondemand::save_catalog(state(), stale));
  ASSERT_TRUE(service->pin(kShare, "gone", false));
  EXPECT_TRUE(saved().pinned.empty());
  EXPECT_EQ(service->pin(kShare, "gone", false).error().kind, base::IoKind::NotFound);
}

TEST(DirSize, CountsALinkAsItselfNotWhatItPointsTo) {
  TempDir dir("dirsize");
  fs::create_directories(dir / "big");
  ASSERT_TRUE(base::replace_file(dir / "big" / "f", base::as_bytes(std::string(10000, 'x'))));
  fs::create_directories(dir / "top" / "sub");
  ASSERT_TRUE(base::replace_file(dir / "top" / "sub" / "g", base::as_bytes("12345")));
  fs::create_directory_symlink(dir / "big", dir / "top" / "link");
  const std::uint64_t link = fs::read_symlink(dir / "top" / "link").string().size();
  EXPECT_EQ(dir_size(dir / "top"), 5 + link);
  EXPECT_EQ(dir_size(dir / "missing"), 0u);
}

}  // namespace
