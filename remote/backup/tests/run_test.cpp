#include "remote/backup/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "base/file.h"
#include "remote/backup/catalog.h"
#include "remote/backup/envelope.h"
#include "remote/backup/tests/support.h"
#include "remote/store/memory_store.h"
#include "remote/store/profile.h"
#include "remote/store/tests/await.h"
#include "testing/temp_dir.h"

namespace kestrin_remote::backup {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::TempDir;
using store::FakeStore;
using store::MemoryStore;
using store::testing::await;
using namespace testing;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sets a file's modification time, so that "changed" never depends on the
// clock's resolution.
void touch(const fs::path& p, std::int64_t secs) {
  struct timespec t[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

// A store that hands every call to another and can fail the n-th put, or
// run a hook before each put.
class Faulty : public store::RemoteStore {
 public:
  explicit Faulty(store::RemoteStore& inner) : inner_(inner) {}
  asio::awaitable<store::Result<void>> put(std::string key, store::Bytes bytes) override {
    ++puts;
    put_keys.push_back(key);
    if (before_put) before_put(key);
    if (fail_put_at == puts) co_return std::unexpected(store::StoreError::Kind::connect);
    if (fail_put && fail_put(key))
      co_return std::unexpected(store::StoreError::other("target_full"));
    co_return co_await inner_.put(std::move(key), std::move(bytes));
  }
  asio::awaitable<store::Result<std::optional<store::Bytes>>> get(std::string key) override {
    co_return co_await inner_.get(std::move(key));
  }
  asio::awaitable<store::Result<std::vector<std::string>>> list(std::string prefix) override {
    co_return co_await inner_.list(std::move(prefix));
  }
  asio::awaitable<store::Result<void>> remove(std::string key) override {
    co_return co_await inner_.remove(std::move(key));
  }
  int puts = 0;
  int fail_put_at = -1;
  std::vector<std::string> put_keys;
  std::function<void(const std::string&)> before_put;
  // Puts of the keys it holds for fail as on a full target.
  std::function<bool(const std::string&)> fail_put;

 private:
  store::RemoteStore& inner_;
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write(vault() / "kestrin.json", R"({"v":1})");
    write(vault() / "objects/ab/cdef01", "first object");
    write(vault() / "objects/ab/cdef02", std::string(5000, 'x'));
    write(vault() / "packs/p1.pack", "pack bytes");
    write(vault() / "commits/1/abcdef01.c", "");
    write(snapshot(), "index snapshot v1");
    for (const char* f : {"kestrin.json", "objects/ab/cdef01", "objects/ab/cdef02", "packs/p1.pack",
                          "commits/1/abcdef01.c", "backup/index.sqlite"}) {
      touch(vault() / f, 1'700'000'000);
    }
    o.vault_folder = vault();
    o.index_snapshot = snapshot();
    o.state_file = vault() / "backup" / (std::string(kTargetId) + ".json");
  }
  fs::path vault() const { return dir.path() / "vault"; }
  fs::path snapshot() const { return vault() / "backup/index.sqlite"; }
  std::string root() const { return std::string(kVault); }

  Result<RunReport> run(store::RemoteStore& s, const profile::Retention* r = nullptr) {
    Progress p;
    return await(run_inner(s, o, r, p));
  }
  Result<VerifyReport> verify(store::RemoteStore& s) {
    Progress p;
    auto st = State::load(o.state_file);
    const State* state = st && *st ? &**st : nullptr;
    return await(verify_inner(s, o, p, state));
  }
  Body catalog_of(MemoryStore& m, std::uint64_t g) {
    const std::string name = catalog_name(root(), g);
    auto all = m.objects();
    auto checked = check_catalog(all.at(name), name, g, o);
    EXPECT_TRUE(checked.has_value());
    return checked ? checked->body : Body{};
  }

  TempDir dir;
  BackupOptions o = options(false);
};

TEST_F(RunTest, FirstAndSecondGenerationChainAndOnlyTheChangeIsSent) {
  MemoryStore m;
  auto first = run(m);
  ASSERT_TRUE(first.has_value()) << first.error().word();
  EXPECT_EQ(first->generation, 1u);
  EXPECT_EQ(first->uploaded, 6u);  // five files and the snapshot
  EXPECT_EQ(first->reused, 0u);
  const Body g1 = catalog_of(m, 1);
  EXPECT_FALSE(g1.prev.has_value());
  ASSERT_EQ(g1.entries.size(), 6u);

  // Nothing changed: no new generation, nothing sent.
  auto same = run(m);
  ASSERT_TRUE(same.has_value()) << same.error().word();
  EXPECT_EQ(same->generation, 1u);
  EXPECT_EQ(same->uploaded, 0u);
  EXPECT_EQ(same->bytes_sent, 0u);
  EXPECT_FALSE(m.objects().contains(catalog_name(root(), 2)));

  // A changed manifest (and a new snapshot) make generation 2, whose prev
  // is generation 1's mac; the changed file goes under a versioned name.
  write(vault() / "kestrin.json", R"({"v":2})");
  write(snapshot(), "index snapshot v2");
  const std::size_t objects_before = m.objects().size();
  auto second = run(m);
  ASSERT_TRUE(second.has_value()) << second.error().word();
  EXPECT_EQ(second->generation, 2u);
  EXPECT_EQ(second->uploaded, 2u);
  EXPECT_EQ(second->reused, 4u);
  EXPECT_EQ(m.objects().size(), objects_before + 3);  // manifest, snapshot, catalog
  const Body g2 = catalog_of(m, 2);
  EXPECT_EQ(g2.prev, std::optional<std::string>(o.keys.hash(body_json(g1))));
  bool versioned_manifest = false;
  for (const Entry& e : g2.entries) {
    if (logical_path(e.key) == root() + "/kestrin.json") {
      versioned_manifest = e.key != root() + "/kestrin.json";
    }
  }
  EXPECT_TRUE(versioned_manifest);
  EXPECT_TRUE(m.objects().contains(root() + "/kestrin.json"));  // generation 1's copy stays

  auto checked = verify(m);
  ASSERT_TRUE(checked.has_value()) << checked.error().word();
  EXPECT_EQ(checked->generation, 2u);
  EXPECT_EQ(checked->entries, 6u);
}

TEST_F(RunTest, ResumeAfterAFailedPutReusesWhatWasStored) {
  MemoryStore m;
  Faulty f(m);
  o.concurrency = 1;
  f.fail_put_at = 4;
  auto failed = run(f);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().word(), "connect");
  EXPECT_FALSE(fs::exists(o.state_file));
  EXPECT_TRUE(fs::exists(partial_path(o)));

  f.fail_put_at = -1;
  f.puts = 0;
  auto again = run(f);
  ASSERT_TRUE(again.has_value()) << again.error().word();
  EXPECT_EQ(again->generation, 1u);
  EXPECT_EQ(again->reused, 3u);    // the three stored before the failure
  EXPECT_EQ(again->uploaded, 3u);  // the rest and the snapshot
  EXPECT_EQ(f.puts, 4);            // three files and the catalog
  EXPECT_FALSE(fs::exists(partial_path(o)));
  EXPECT_TRUE(verify(m).has_value());
}

// Every object on the target that no catalog names (catalogs aside).
std::set<std::string> unnamed(MemoryStore& m, const BackupOptions& o) {
  std::set<std::string> referenced;
  std::set<std::string> stored;
  for (const auto& [name, bytes] : m.objects()) {
    if (name.find("/catalog/") == std::string::npos) {
      stored.insert(name);
      continue;
    }
    const std::string digits = name.substr(name.rfind('/') + 1, 20);
    auto checked = check_catalog(bytes, name, std::stoull(digits), o);
    EXPECT_TRUE(checked.has_value()) << name;
    if (!checked) continue;
    for (const Entry& e : checked->body.entries) {
      for (std::uint32_t n = 0; n < std::max<std::uint32_t>(e.parts, 1); ++n) {
        referenced.insert(part_key(e.key, n));
      }
    }
  }
  std::set<std::string> out;
  for (const auto& name : stored) {
    if (!referenced.contains(name)) out.insert(name);
  }
  return out;
}

// A run that fails halfway through a large file (the target full at its
// third part): the next run stores the file under the name the failed run
// began, sends none of the parts the target already holds with the same
// bytes, and leaves nothing behind that no catalog names, whatever became
// of the file meanwhile. A write-only target keeps what it was sent.
TEST_F(RunTest, AFailedRunsUploadsAreTakenUpAndItsLeftoversRemoved) {
  struct Case {
    const char* what;
    std::optional<std::string> big_then;  // the file at the next run; none: deleted
    bool deletes;                         // the target allows deletion
    std::size_t parts_sent_again;         // of the large file's first two parts
  };
  const std::string first(2 * kPartSize + 10, 'b');
  std::string edited = first;
  edited[kPartSize + 5] = 'e';  // the second part differs
  const std::vector<Case> cases{
      {"unchanged", first, true, 0},
      {"second part edited", edited, true, 1},
      {"shrunk to one part", std::string(100, 's'), true, 1},
      {"deleted", std::nullopt, true, 0},
      {"unchanged, write-only target", first, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir fresh;
    o.state_file = fresh.path() / (std::string(kTargetId) + ".json");
    const fs::path big = vault() / "objects/ef/big";
    write(big, first);
    touch(big, 1'700'000'000);
    MemoryStore m;
    Faulty f(m);
    o.concurrency = 1;
    f.fail_put = [](const std::string& key) { return key.ends_with("/objects/ef/big~p2"); };
    auto failed = run(f);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().word(), "target_full");
    const std::string began = root() + "/objects/ef/big";
    ASSERT_TRUE(m.objects().contains(began));
    ASSERT_TRUE(m.objects().contains(began + "~p1"));

    if (c.big_then) {
      write(big, *c.big_then);
      touch(big, 1'700'000'100);
    } else {
      fs::remove(big);
    }
    f.fail_put = nullptr;
    f.put_keys.clear();
    const profile::Retention keep_all{true, 3650, 10, 0};
    auto again = run(f, c.deletes ? &keep_all : nullptr);
    ASSERT_TRUE(again.has_value()) << again.error().word();
    EXPECT_EQ(again->generation, 1u);
    std::size_t sent_again = 0;
    for (const auto& key : f.put_keys) {
      if (key == began || key == began + "~p1") ++sent_again;
      // Never a second name for the file.
      if (key.find("/objects/ef/big") != std::string::npos) {
        EXPECT_TRUE(key.starts_with(began)) << key;
      }
    }
    EXPECT_EQ(sent_again, c.parts_sent_again);
    if (c.deletes) {
      EXPECT_EQ(unnamed(m, o), std::set<std::string>{});
    } else {
      EXPECT_EQ(again->swept_objects, 0u);
    }
    EXPECT_FALSE(fs::exists(partial_path(o)));
    auto v = verify(m);
    EXPECT_TRUE(v.has_value()) << v.error().word();
    fs::remove(big);
  }
}

// A file stored under its plain name, gone from a later generation and
// then back with other bytes, is stored under a new name: the generation
// that still names the first copy keeps it.
TEST_F(RunTest, AFileThatComesBackNeverReplacesTheCopyAnOlderGenerationNames) {
  MemoryStore m;
  const fs::path f = vault() / "objects/ab/cdef03";
  write(f, "the first bytes");
  touch(f, 1'700'000'000);
  ASSERT_TRUE(run(m).has_value());
  const std::string plain = root() + "/objects/ab/cdef03";
  const store::Bytes kept = m.objects().at(plain);

  fs::remove(f);
  write(snapshot(), "index snapshot v2");
  auto without = run(m);
  ASSERT_TRUE(without.has_value()) << without.error().word();
  EXPECT_EQ(without->generation, 2u);

  write(f, "other bytes, back again");
  touch(f, 1'700'000'200);
  write(snapshot(), "index snapshot v3");
  auto back = run(m);
  ASSERT_TRUE(back.has_value()) << back.error().word();
  EXPECT_EQ(back->generation, 3u);
  EXPECT_EQ(m.objects().at(plain), kept);
  for (const Entry& e : catalog_of(m, 3).entries) {
    if (logical_path(e.key) == plain) {
      EXPECT_NE(e.key, plain);
    }
  }
  ASSERT_TRUE(verify(m).has_value());
}

TEST_F(RunTest, EncryptedCatalogSizesAreRoundedToWholeBlocks) {
  const std::vector<std::pair<std::size_t, std::uint64_t>> cases = {
      {0, 0}, {1, 4096}, {4096, 4096}, {4097, 8192}};
  for (const auto& [size, recorded] : cases) {
    write(vault() / "objects/cd/size", std::string(size, 's'));
    TempDir fresh;
    o.state_file = fresh.path() / (std::string(kTargetId) + ".json");
    o.encrypt = true;
    MemoryStore m;
    auto r = run(m);
    ASSERT_TRUE(r.has_value()) << r.error().word();
    const Body b = catalog_of(m, 1);
    bool found = false;
    for (const Entry& e : b.entries) {
      if (e.key == root() + "/objects/cd/size") {
        found = true;
        EXPECT_EQ(e.size, recorded) << size;
        EXPECT_EQ(e.flags & kFlagSealed, kFlagSealed);
      }
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(verify(m).has_value()) << size;
  }
}

TEST_F(RunTest, AFileThatVanishesWithoutAnEarlierCopyIsCountedNotHidden) {
  MemoryStore m;
  Faulty f(m);
  o.concurrency = 1;
  // The first put (the manifest's) removes a file the scan has seen.
  f.before_put = [&](const std::string&) { fs::remove(vault() / "packs/p1.pack"); };
  auto r = run(f);
  ASSERT_TRUE(r.has_value()) << r.error().word();
  EXPECT_EQ(r->left_out, 1u);
  EXPECT_EQ(r->warning, std::optional<std::string>("files_left_out"));
  EXPECT_EQ(catalog_of(m, 1).entries.size(), 5u);
}

TEST_F(RunTest, ForeignNamesInTheCatalogFolderAreSkippedAndTold) {
  MemoryStore m;
  ASSERT_TRUE(run(m).has_value());
  m.set(root() + "/catalog/.DS_Store", {1, 2, 3});
  write(vault() / "kestrin.json", R"({"v":3})");
  auto r = run(m);
  ASSERT_TRUE(r.has_value()) << r.error().word();
  EXPECT_EQ(r->generation, 2u);
  EXPECT_EQ(r->foreign_catalog_names, 1u);
  EXPECT_EQ(r->warning, std::optional<std::string>("foreign_catalog_files"));
  auto v = verify(m);
  ASSERT_TRUE(v.has_value()) << v.error().word();
  EXPECT_EQ(v->foreign_catalog_names, 1u);
}

TEST_F(RunTest, FirstRunOnATargetWithCatalogsNeedsLocalState) {
  MemoryStore m;
  ASSERT_TRUE(run(m).has_value());
  fs::remove(o.state_file);
  const auto before = m.objects();
  auto r = run(m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().word(), "local_state_required");
  EXPECT_EQ(m.objects(), before);
}

TEST_F(RunTest, VerifyReportsTamperedObjectsAndMissingParts) {
  MemoryStore m;
  write(vault() / "objects/ef/big", std::string(kPartSize + 10, 'b'));
  ASSERT_TRUE(run(m).has_value());
  ASSERT_TRUE(verify(m).has_value());
  const std::string big = root() + "/objects/ef/big";

  // One flipped byte in any stored object.
  for (const std::string& name : {root() + "/objects/ab/cdef01", big + "~p1"}) {
    MemoryStore copy;
    for (auto& [k, v] : m.objects()) copy.set(k, v);
    auto bytes = copy.objects().at(name);
    bytes[bytes.size() / 2] ^= 0x01;
    copy.set(name, bytes);
    auto r = verify(copy);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().word(), "tampered") << name;
  }
  // A part the store lost, or whose pieces do not fit together.
  for (const store::StoreError& e :
       {store::StoreError(store::StoreError::Kind::not_found),
        store::StoreError::other("invalid_parts"), store::StoreError::other("bad_parts")}) {
    FakeStore fake;
    for (auto& [k, v] : m.objects()) fake.memory().set(k, v);
    // The catalog listing and reads come first; the failure hits the first
    // object read after them.
    Progress p;
    auto st = State::load(o.state_file).value();
    auto loaded = await(load_catalog(fake, o, &*st));
    ASSERT_TRUE(loaded.has_value());
    fake.fail_next(FakeStore::Op::get, e);
    auto r = await(entry_stream(fake, o, loaded->body.entries.front()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().word(), "tampered") << e.word();
  }
  // Other store failures are passed on.
  FakeStore fake;
  for (auto& [k, v] : m.objects()) fake.memory().set(k, v);
  auto st = State::load(o.state_file).value();
  auto loaded = await(load_catalog(fake, o, &*st));
  fake.fail_next(FakeStore::Op::get, store::StoreError::Kind::timeout);
  EXPECT_EQ(await(entry_stream(fake, o, loaded->body.entries.front())).error().word(), "timeout");
}

TEST_F(RunTest, VerifyRecordsEveryDamagedObjectAndTheNextRunStoresThemAgain) {
  MemoryStore m;
  ASSERT_TRUE(run(m).has_value());
  const std::map<std::string, store::Bytes> intact = m.objects();
  // One object broken, one lost; the verify reads on past the first.
  const std::string broken = root() + "/objects/ab/cdef01";
  const std::string lost = root() + "/packs/p1.pack";
  auto bytes = intact.at(broken);
  bytes[bytes.size() / 2] ^= 0x01;
  m.set(broken, bytes);
  ASSERT_TRUE(await(m.remove(lost)).has_value());

  std::vector<std::string> files;
  {
    Progress p;
    auto st = State::load(o.state_file).value();
    auto r = await(verify_inner(m, o, p, &*st, &files));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().word(), "tampered");
  }
  EXPECT_EQ(files, (std::vector<std::string>{"objects/ab/cdef01", "packs/p1.pack"}));
  EXPECT_EQ(load_damaged(o), (std::set<std::string>{broken, lost}));

  // Nothing changed in the vault, yet the two are stored again, under new
  // names; every other object stays as it was.
  auto again = run(m);
  ASSERT_TRUE(again.has_value()) << again.error().word();
  EXPECT_EQ(again->generation, 2u);
  EXPECT_EQ(again->uploaded, 2u);
  EXPECT_EQ(again->reused, 4u);
  for (const auto& [name, stored] : intact) {
    if (name != broken && name != lost && name.find("/catalog/") == std::string::npos) {
      EXPECT_EQ(m.objects().at(name), stored) << name;
    }
  }
  EXPECT_FALSE(fs::exists(damaged_path(o)));
  ASSERT_TRUE(verify(m).has_value());

  // A damage record of another target is not this one's.
  ASSERT_TRUE(save_damaged(o, {broken}).has_value());
  auto text = kestrin::base::read_file(damaged_path(o));
  ASSERT_TRUE(text.has_value());
  std::string other(kestrin::base::as_text(*text));
  other.replace(other.find(kTargetId), kTargetId.size(), "fedcba9876543210");
  write(damaged_path(o), other);
  EXPECT_TRUE(load_damaged(o).empty());
}

TEST_F(RunTest, ChangingSnapshotFailsAndCancelStopsTheRun) {
  MemoryStore m;
  Faulty f(m);
  o.concurrency = 1;
  f.before_put = [&](const std::string& key) {
    if (key.find("/index/") != std::string::npos) write(snapshot(), "grown while read, longer");
  };
  auto r = run(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().word(), "snapshot_changing");

  o.cancel->store(true);
  auto c = run(m);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().word(), "cancelled");
}

}  // namespace
}  // namespace kestrin_remote::backup
