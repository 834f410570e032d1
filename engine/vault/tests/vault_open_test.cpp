// Creating, opening and locking a vault.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/core/manifest.h"
#include "engine/crypto/crypto.h"
#include "engine/index/journal.h"
#include "engine/storage/pack.h"
#include "engine/upkeep/evict.h"
#include "engine/vault/tests/vault_fixture.h"

namespace kestrin::vault::testing {
namespace {

// Forwards to the name key tests' helper, so that the mode checks here read like the rest of this
// fixture's calls.
mode_t mode_of(const fs::path& p) { return namekey::testing::mode_of(p); }

// Sets a file's modification time to `seconds` before `now_ns`.
void age_file(const fs::path& p, std::int64_t now_ns, std::int64_t seconds) {
  // A negative `seconds` gives a time after `now_ns`, which the spool sweep's -60 case uses. The
  // split into seconds and nanoseconds below expects a time after 1970, since a negative `t` would
  // give a negative nanosecond part.
  const std::int64_t t = now_ns - seconds * 1'000'000'000;
  struct timespec times[2] = {{t / 1'000'000'000, t % 1'000'000'000},
                              {t / 1'000'000'000, t % 1'000'000'000}};
  // With AT_SYMLINK_NOFOLLOW a link would get the new time itself, not the file it points to.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Returns void because the ASSERT macros need that. A failed assert ends only this helper and
// marks the test as failed; the calling test runs on.
void touch(const fs::path& p) {
  ASSERT_TRUE(base::replace_file(p, base::as_bytes("x")).has_value());
}

// `v` must live to the end of the test: the last check opens the same folder again and is refused
// only because `v` still holds the lock.
TEST_F(VaultTest, CreateWritesTheDefaultsAndHoldsTheLock) {
  Vault v = create();
  EXPECT_FALSE(v.read_only());
  EXPECT_TRUE(v.encrypted());
  EXPECT_EQ(v.name(), "test vault");
  EXPECT_EQ(v.dir(), vault_dir());

  const manifest::Manifest m = stored_manifest();
  EXPECT_EQ(m.schema, "kestrin/1");
  EXPECT_EQ(m.vault_id, kVaultId);
  EXPECT_EQ(m.created, "1765670400");
  EXPECT_EQ(m.backend.kind, "fs");
  EXPECT_EQ(m.backend.profile, "local");
  EXPECT_EQ(m.codec.default_codec, "zstd-delta");
  EXPECT_EQ(m.codec.level, 3);
  EXPECT_EQ(m.codec.media, "store");
  EXPECT_EQ(m.retention.max_revisions, 20u);
  EXPECT_EQ(m.retention.max_age_days, 30u);
  EXPECT_EQ(m.retention.cap_percent, 5);
  EXPECT_TRUE(m.retention.freeze_on_alarm);
  EXPECT_TRUE(m.folders.empty());
  EXPECT_EQ(m.index.format, "sqlite/1");
  EXPECT_EQ(m.index.location, manifest::IndexLocation::Beside);
  EXPECT_EQ(m.index.generation, 0u);
  EXPECT_TRUE(m.crypto.has_value());
  EXPECT_TRUE(namekey::NameHeader::from_manifest(m).has_value());
  // The block settings are not a field of `Manifest`; they arrive among its extra members and have
  // to be looked up by key. The pointer refers into `m`, which outlives it.
  const json::Value* blocks = nullptr;
  for (const auto& e : m.extra) {
    if (e.key == "blocks") blocks = &e.value;
  }
  ASSERT_NE(blocks, nullptr);
  // Comparing the serialised text pins the member order as well as the values. The threshold is 1
  // GiB (1024 * 1024 * 1024), and the sizes are 4, 16 and 64 KiB.
  EXPECT_EQ(json::to_string(*blocks),
            R"({"version":1,"threshold":1073741824,"min":4096,"avg":16384,"max":65536})");

  EXPECT_TRUE(fs::is_regular_file(vault_dir() / "index" / "live.sqlite"));
  // The backup file is named after the vault id, so several vaults can share one key backup folder
  // without their files colliding.
  EXPECT_TRUE(fs::is_regular_file(backup_dir() / (std::string(kVaultId) + ".key")));
  EXPECT_EQ(mode_of(vault_dir() / "spool"), 0700u);
  // Private from the start, whatever the umask lets through: the folder, the
  // index's folder and the index that holds the names.
  EXPECT_EQ(mode_of(vault_dir()), 0700u);
  EXPECT_EQ(mode_of(vault_dir() / "index"), 0700u);
  EXPECT_EQ(mode_of(vault_dir() / "index" / "live.sqlite"), 0600u);

  // The returned vault is the writer.
  EXPECT_EQ(outcome(Vault::open(vault_dir(), volume_root(), keys())),
            "the vault is in use by another process");
}

TEST_F(VaultTest, CreateWithoutEncryptionHasNoContentKey) {
  Vault v = create(false);
  EXPECT_FALSE(v.encrypted());
  EXPECT_FALSE(stored_manifest().crypto.has_value());
}

// The first vault is dropped before the second create, so the refusal comes from the manifest
// found in the folder and not from a held lock.
TEST_F(VaultTest, CreateRefusesAnExistingManifestAndChangesNothing) {
  { Vault v = create(); }
  // The whole text is kept, so that a rewrite of any field would show, not just one of the name or
  // the id.
  const std::string before = manifest_text();
  const auto key_file = backup_dir() / (std::string(kVaultId) + ".key");
  auto key_before = base::read_file(key_file).value();

  // The id, name and creation time all differ from the first call's. Had this create gone ahead,
  // the manifest would have changed and a second key file would stand in the backup folder.
  auto again = Vault::create(vault_dir(), "5f0c8a3e-1111-4222-8333-944455556666", "other", "1",
                             manifest::IndexLocation::Beside, volume_root(), keys());
  EXPECT_EQ(outcome(again), "invalid manifest field: vault already exists");
  EXPECT_EQ(manifest_text(), before);
  EXPECT_EQ(base::read_file(key_file).value(), key_before);
  // Comparing the first key file alone would miss a backup written under the second id; the count
  // of entries catches that.
  EXPECT_EQ(namekey::testing::entries(backup_dir()), 1u);
  // Both puts belong to the first create. The refused one must stop before it offers keys to the
  // store.
  EXPECT_EQ(store_.puts.size(), 2u) << "only the first create offers keys";
}

// With no backup folder given, create fails before it touches the disk: neither the vault folder
// nor a stored key is left to clean up.
TEST_F(VaultTest, CreateWithoutKeyBackupFolderMakesNothing) {
  auto v = Vault::create(vault_dir(), kVaultId, "test vault", "1", manifest::IndexLocation::Beside,
                         volume_root(), KeySources{store_, std::nullopt});
  EXPECT_EQ(outcome(v), "key backup could not be written and verified");
  EXPECT_FALSE(fs::exists(vault_dir()));
  EXPECT_TRUE(store_.puts.empty());
}

// An empty path (a variable set to nothing) names no folder, and the error
// says so rather than showing an empty name.
TEST_F(VaultTest, CreateWithAnEmptyKeyBackupFolderSaysItIsEmpty) {
  // This optional is set but holds an empty path, unlike the `std::nullopt` above. The two cases
  // give different messages, and here only the manifest is checked for absence, not the vault
  // folder.
  auto v = Vault::create(vault_dir(), kVaultId, "test vault", "1", manifest::IndexLocation::Beside,
                         volume_root(), KeySources{store_, fs::path()});
  EXPECT_EQ(outcome(v),
            "key backup could not be written and verified: the key backup folder is an empty path");
  EXPECT_FALSE(fs::exists(vault_dir() / "kestrin.json"));
  EXPECT_TRUE(store_.puts.empty());
}

// Making the keys folder first also makes the vault folder around it, so create starts in a folder
// that exists but has no manifest.
TEST_F(VaultTest, AFailedCreateLeavesNoManifestAndCanBeRepeated) {
  // A key backup folder inside the vault is refused once the vault folder exists.
  fs::create_directories(vault_dir() / "keys");
  auto inside =
      Vault::create(vault_dir(), kVaultId, "test vault", "1", manifest::IndexLocation::Beside,
                    volume_root(), KeySources{store_, vault_dir() / "keys"});
  EXPECT_EQ(outcome(inside), "key backup could not be written and verified: " +
                                 (vault_dir() / "keys").string() + " lies inside the vault");
  EXPECT_FALSE(fs::exists(vault_dir() / "kestrin.json"));
  // Runs in the folder the failed attempt left, with `keys` still inside. What marks a folder as
  // taken is the manifest, not the folder's existence or its other contents.
  Vault v = create();
  EXPECT_FALSE(v.read_only());
}

TEST_F(VaultTest, ACreateThatFailsAfterTheKeysTakesTheirBackupAway) {
  // The index cannot be made: a file stands where its folder would go.
  fs::create_directories(vault_dir());
  // A regular file under the name of the index folder makes that step fail after the key backup
  // has been written, which is the moment this test is about.
  ASSERT_TRUE(base::replace_file(vault_dir() / "index", base::as_bytes("in the way")).has_value());
  auto failed = Vault::create(vault_dir(), kVaultId, "test vault", "1",
                              manifest::IndexLocation::Beside, volume_root(), keys());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), Error::Io);
  // A key file left behind would name a vault that has no manifest, so create has to take back
  // what it wrote when a later step fails.
  EXPECT_FALSE(fs::exists(namekey::backup_path(backup_dir(), kVaultId)))
      << "no key file is left for a vault that was never made";
  EXPECT_FALSE(fs::exists(vault_dir() / "kestrin.json"));

  // With the obstacle gone, the same id must work again; the failed attempt may leave nothing that
  // blocks it.
  fs::remove(vault_dir() / "index");
  Vault v = create();
  EXPECT_FALSE(v.read_only());
}

// A read-only open normally makes a missing spool. Its absence afterwards shows that the manifest
// is read before anything is made in the folder.
TEST_F(VaultTest, OpenWithoutAManifestIsAFilesystemError) {
  fs::create_directories(vault_dir());
  auto v = Vault::open_read_only(vault_dir(), volume_root(), keys());
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().kind(), Error::Io);
  EXPECT_FALSE(fs::exists(vault_dir() / "spool"));
}

TEST_F(VaultTest, ManifestWithoutNameProtectionIsRefused) {
  { create(); }
  // The vault made above was a temporary and is already closed, so its manifest can be edited here
  // without a writer beside it.
  manifest::Manifest m = stored_manifest();
  // Name protection is kept among the extra members. Only that one is taken out and the rest is
  // written back, so the error has to come from the missing member and not from a damaged file.
  std::erase_if(m.extra, [](const json::Member& e) { return e.key == "name_protection"; });
  ASSERT_TRUE(manifest::write_atomic(vault_dir() / "kestrin.json", m).has_value());
  EXPECT_EQ(outcome(Vault::open_read_only(vault_dir(), volume_root(), keys())),
            "invalid manifest field: name_protection");
}

// The optional lets the test drop the first vault at a chosen moment. Both opens run in this one
// process, so the lock must refuse a second writer here too, not only one in another process.
TEST_F(VaultTest, SecondWriterIsBusyUntilTheFirstIsDropped) {
  std::optional<Vault> first = create();
  EXPECT_EQ(outcome(Vault::open(vault_dir(), volume_root(), keys())),
            "the vault is in use by another process");
  first.reset();
  Vault second = open();
  EXPECT_FALSE(second.read_only());
}

// The lock is held against other processes: a child opens the vault for
// writing; the parent is refused as a writer but may read beside it, and
// opens for writing once the child has dropped its vault.
TEST_F(VaultTest, LockIsHeldAcrossProcessesAndReleasedOnDrop) {
  {
    Vault v = create();
    protect(v, data());
    // Gives the index one committed revision, so that the reader further down has something to
    // count while the child holds the lock.
    add_revision(v, add_path(v, 0, "x"), 1);
  }
  // Two pipes keep the processes in step: over `opened` the child tells whether its open
  // succeeded, and over `release` the parent tells it to let go.
  int opened[2];
  int release[2];
  ASSERT_EQ(::pipe(opened), 0);
  ASSERT_EQ(::pipe(release), 0);
  // The fork comes after the vault above is closed; otherwise the child would inherit an open
  // vault and its lock. The child uses no test macros and reports through the pipe and its exit
  // code.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(opened[0]);
    ::close(release[1]);
    // Declared outside the inner block so that it outlives the vault. `_exit` runs no destructors,
    // so the block has to end first for the vault to be dropped and the lock released.
    int code = 0;
    {
      auto v = Vault::open(vault_dir(), volume_root(), keys());
      const char ok = v ? '1' : '0';
      code = v ? 0 : 1;
      (void)!::write(opened[1], &ok, 1);
      // The read below blocks until the parent writes a byte. As the child closed its own write
      // end, the read also returns when the parent dies, and the child does not hang.
      char c;
      (void)!::read(release[0], &c, 1);
    }
    ::_exit(code);
  }
  ::close(opened[1]);
  ::close(release[0]);
  char ok = 0;
  // The parent has closed its copy of the write end, so if the child dies early this read returns
  // 0 and the assert fails, instead of waiting for ever.
  ASSERT_EQ(::read(opened[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');

  EXPECT_EQ(outcome(Vault::open(vault_dir(), volume_root(), keys())),
            "the vault is in use by another process");
  {
    Vault reader = open_read_only();
    EXPECT_TRUE(reader.read_only());
    auto stats = reader.stats();
    ASSERT_TRUE(stats.has_value()) << outcome(stats);
    EXPECT_EQ(stats->revisions, 1u);
    // Both changes are refused on the read-only vault itself, before the question of who holds the
    // lock comes up.
    EXPECT_EQ(outcome(reader.protect(data())), "the vault is open read-only");
    EXPECT_EQ(outcome(reader.unprotect(data())), "the vault is open read-only");
  }

  // The byte ends the child's wait. Waiting for its exit next is what makes the later open
  // reliable, since by then the child's vault has been dropped.
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(opened[0]);
  ::close(release[1]);

  Vault again = open();
  EXPECT_FALSE(again.read_only());
}

TEST_F(VaultTest, ReadOnlyOpenRecoversNothingButMakesTheSpool) {
  { create(); }
  const fs::path spool = vault_dir() / "spool";
  // Removing the spool makes the next check meaningful: the folder can only be there again if the
  // read-only open made it.
  fs::remove_all(spool);
  {
    Vault v = open_read_only();
    EXPECT_TRUE(fs::is_directory(spool));
  }
  const fs::path stale = spool / ".kestrin-restore-1.part";
  touch(stale);
  // Two hours is well past the 3600 seconds at which the sweep takes a staging file, so only the
  // kind of open decides whether it stays.
  age_file(stale, clock_ns(), 7200);
  { Vault v = open_read_only(); }
  EXPECT_TRUE(fs::exists(stale)) << "a read-only open removed a staging file";
  { Vault v = open(); }
  EXPECT_FALSE(fs::exists(stale)) << "a writable open kept a stale staging file";
}

// A capture stopped after its object and marker were stored is finished by
// the next writable open, and left alone by a read-only one.
TEST_F(VaultTest, WritableOpenReplaysTheJournal) {
  // The journal reports each point it reaches. Returning an error there stops the capture at once
  // and leaves disk and index as a crash would; returning an empty result lets it go on.
  struct StopAfterCommit : journal::CrashSeam {
    Result<void> reached(journal::After point) override {
      if (point == journal::After::MarkedCommitted)
        return std::unexpected(Error(Error::InjectedCrash));
      return {};
    }
  };
  const fs::path file = data() / "f.txt";
  {
    Vault v = create(false);
    protect(v, data());
    const journal::PendingCapture pending =
        pending_capture(add_path(v, 0, "f.txt"), base::as_bytes("content"),
                        base::to_bytes("content"), index::kCryptoPlain, v.next_generation());
    StopAfterCommit stop;
    // The message is compared, not just the failure, so that a capture which broke for some other
    // reason does not pass for the planned stop.
    EXPECT_EQ(outcome(journal::capture(v.index().connection(), v.store(), pending, &stop)),
              Error(Error::InjectedCrash).message());
  }
  {
    Vault reader = open_read_only();
    EXPECT_TRUE(reader.history(file)->empty());
  }
  Vault v = open();
  auto history = v.history(file);
  ASSERT_TRUE(history.has_value()) << outcome(history);
  EXPECT_EQ(history->size(), 1u);
  EXPECT_EQ(v.generation(), 1u) << "the commit marker's generation";
}

// An eviction stopped after its revisions were marked is finished by the next
// writable open, and a small-object pack that nothing names is removed then;
// a read-only open changes neither.
TEST_F(VaultTest, WritableOpenResumesEvictionsAndSweepsOrphanPacks) {
  // Works like the journal's seam: the eviction has marked its revisions but is stopped before it
  // goes further.
  struct StopAfterMarking : evict::Stops {
    Result<void> reached(evict::Point point) override {
      if (point == evict::Point::Marked) return std::unexpected(Error(Error::InjectedCrash));
      return {};
    }
  };
  const fs::path file = data() / "f.txt";
  std::string orphan_key;
  {
    Vault v = create(false);
    protect(v, data());
    const std::int64_t node = add_path(v, 0, "f.txt");
    std::vector<std::int64_t> ids;
    for (std::int64_t seq : {1, 2}) {
      const std::string content = "content " + std::to_string(seq);
      // Each capture takes its own generation. The sequence number is no argument of
      // `pending_capture`, so it is set afterwards; the last check uses it to tell the two
      // revisions apart.
      journal::PendingCapture p =
          pending_capture(node, base::as_bytes(content), base::to_bytes(content),
                          index::kCryptoPlain, v.next_generation());
      p.revision.seq = seq;
      auto id = journal::capture(v.index().connection(), v.store(), p);
      ASSERT_TRUE(id.has_value()) << outcome(id);
      ids.push_back(*id);
    }
    StopAfterMarking stop;
    // Only the first revision, with sequence number 1, is up for eviction. The one left at the end
    // must therefore be number 2.
    const std::int64_t oldest[] = {ids[0]};
    EXPECT_EQ(outcome(evict::execute(v.index(), v.store(), oldest, false, &stop)),
              Error(Error::InjectedCrash).message());
    // This content goes straight into a pack without a capture, so no row of the index refers to
    // it and the pack counts as an orphan.
    const std::string stray = "not named by any row";
    const pack::PackEntry entry{base::as_bytes(stray), store::ObjectId::of(base::as_bytes(stray)),
                                node, 9};
    auto written = pack::write(v.store(), v.next_generation(), std::span(&entry, 1));
    ASSERT_TRUE(written.has_value()) << outcome(written);
    orphan_key = written->key;
  }
  // A failed listing also returns 0, the very count the last check hopes for. The expectation
  // inside keeps such a failure from passing as a swept pack.
  const auto packs = [&](const Vault& v) {
    auto listed = pack::list(v.store());
    EXPECT_TRUE(listed.has_value()) << outcome(listed);
    return listed ? listed->packs.size() : 0u;
  };
  {
    Vault reader = open_read_only();
    // The marked revision still shows in the history, as a read-only open does not finish the
    // eviction.
    EXPECT_EQ(reader.history(file)->size(), 2u);
    EXPECT_EQ(packs(reader), 1u);
  }
  Vault v = open();
  auto history = v.history(file);
  ASSERT_TRUE(history.has_value()) << outcome(history);
  ASSERT_EQ(history->size(), 1u) << "the marked revision was not evicted";
  EXPECT_EQ(history->front().seq, 2);
  EXPECT_EQ(packs(v), 0u) << orphan_key << " survived the open";
}

// The id of a process that has ended.
pid_t ended_process() {
  // The child has to be waited for: until then it remains a zombie, whose id still counts as a
  // process in the system.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  // Only a wait interrupted by a signal is repeated; any other error ends the loop.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return child;
}

TEST_F(VaultTest, SpoolSweepRemovesOldFilesAndThoseOfEndedProcesses) {
  const fs::path spool = tmp_ / "spool";
  fs::create_directories(spool);
  // One fixed time serves both to age the files and to sweep them, so the cases at 3599 and 3600
  // seconds land exactly on either side of the limit.
  const std::int64_t now = clock_ns();
  const std::string alive = std::to_string(::getpid());
  const std::string ended = std::to_string(ended_process());
  struct Case {
    std::string name;
    std::int64_t age_seconds;
    bool directory;
    bool removed;
  };
  // Two name forms are swept: `.kestrin-restore-*.part` and `kestrin-*.ksc-spool`. A match goes
  // from an age of 3600 seconds on, or at once if its process has ended. Folders stay, as do names
  // that miss the leading dot or the ending.
  const Case cases[] = {
      {".kestrin-restore-a.part", 3599, false, false},
      {".kestrin-restore-b.part", 3600, false, true},
      {".kestrin-restore-c.part", 86400, false, true},
      {".kestrin-restore-d.part", -60, false, false},  // in the future
      {".kestrin-restore-e.part", 86400, true, false},
      {".kestrin-restore-f.tmp", 86400, false, false},
      {"kestrin-restore-g.part", 86400, false, false},
      {"kestrin-" + alive + "-4.ksc-spool", 3600, false, true},
      {"kestrin-" + alive + "-5.ksc-spool", 3599, false, false},
      {"kestrin-.ksc-spool.keep", 86400, false, false},
      // A process that has ended leaves its files behind at any age.
      {".kestrin-restore-" + ended + "-1-0.part", 0, false, true},
      {"kestrin-" + ended + "-6.ksc-spool", 0, false, true},
      {".kestrin-restore-" + ended + "-1-1.part", 0, true, false},
      {".kestrin-restore-" + alive + "-1-0.part", 0, false, false},
      {"kestrin-" + alive + "-7.ksc-spool", 0, false, false},
  };
  for (const Case& c : cases) {
    const fs::path p = spool / c.name;
    if (c.directory) {
      fs::create_directories(p);
    } else {
      touch(p);
    }
    // The time is set last because writing the file would reset it. Folders are aged as well, so
    // they survive for being folders and not for being new.
    age_file(p, now, c.age_seconds);
  }
  sweep_spool_at(spool, now);
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(spool / c.name), c.removed) << c.name;
  sweep_spool_at(tmp_ / "missing", now);  // never fails
}

// Temporary files a crashed writer left in the key folders go at the next
// writable open; a read-only open leaves them.
TEST_F(VaultTest, AWritableOpenRemovesTemporariesOfTheKeyFolders) {
  { Vault v = create(); }
  // One temporary for each kind of key folder, some of them a level further down, so a sweep that
  // looked only at the top of each would fail.
  const std::vector<fs::path> left = {
      vault_dir() / "objects" / "ab" / ".tmp-999999-1",
      vault_dir() / "commits" / "00000000000000000001" / ".tmp-999999-2",
      vault_dir() / "packs" / ".tmp-999999-3",
      vault_dir() / "bpacks" / "00000000000000000002" / ".tmp-4-4",
  };
  // Lies beside a real temporary but lacks the `.tmp-` prefix. It guards against a sweep that
  // takes too much.
  const fs::path kept = vault_dir() / "objects" / "ab" / "tmp-not-a-temporary";
  for (const fs::path& p : left) {
    fs::create_directories(p.parent_path());
    touch(p);
  }
  // Must follow the loop, which makes the `ab` folder this file goes into.
  touch(kept);
  { Vault r = open_read_only(); }
  for (const fs::path& p : left) EXPECT_TRUE(fs::exists(p)) << p;
  { Vault w = open(); }
  for (const fs::path& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(kept));
}

TEST(VaultFunctions, WaveThreadsAreHalfTheProcessorsFromOneToEight) {
  // Half the count rounded down, then held between 1 and 8: 15 gives 7, 64 would give 32 and is
  // cut to 8, and 0 or 1 is raised to 1.
  const std::pair<unsigned, unsigned> cases[] = {{0, 1}, {1, 1},  {2, 1},  {3, 1},
                                                 {4, 2}, {15, 7}, {16, 8}, {64, 8}};
  for (auto [processors, threads] : cases)
    EXPECT_EQ(wave_threads_for(processors), threads) << processors;
  EXPECT_GE(wave_threads(), 1u);
}

TEST(VaultFunctions, DiskReserveIsATwentiethAndAtLeastOneGiB) {
  constexpr std::uint64_t GiB = 1ull << 30;
  // A twentieth of 10 GiB is half a GiB, so the lower bound applies; from 100 GiB the twentieth is
  // 5 GiB. The largest total shows that the sum does not overflow on the way.
  EXPECT_EQ(disk_reserve_for(10 * GiB), GiB);
  EXPECT_EQ(disk_reserve_for(100 * GiB), 5 * GiB);
  EXPECT_EQ(disk_reserve_for(0), GiB);
  EXPECT_EQ(disk_reserve_for(UINT64_MAX), UINT64_MAX / 20);
}

TEST(VaultFunctions, PlatformKindsFromTheStoredColumn) {
  // Stored values 1 to 4 map to 0 to 3. Those outside that range do not fail but give 2, the same
  // as a stored 3.
  const std::pair<std::int64_t, int> cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3},
                                                {0, 2}, {5, 2}, {-1, 2}};
  for (auto [stored, kind] : cases) EXPECT_EQ(platform_kind(stored), kind) << stored;
}

TEST(VaultFunctions, PathsFromOsBytesAreCopiedAsTheyAre) {
  // The byte 0xff occurs in no valid UTF-8 text, so a conversion or an encoding check on the way
  // would change or refuse this path.
  const std::uint8_t raw[] = {'/', 'a', 0xff, 'b'};
  auto p = path_from_os(raw);
  ASSERT_TRUE(p.has_value());
  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, `\xffb` would be read as a single escape.
  EXPECT_EQ(p->native(), std::string("/a\xff"
                                     "b"));
  EXPECT_GT(clock_ns(), 0);
}

// ---- downgrade guards ---------------------------------------------------------------------

TEST_F(VaultTest, ManifestStrippedOfItsCryptoSectionIsRefused) {
  { create(); }
  // The crypto section is what declares a vault encrypted. Without it the folder would pass for a
  // plain vault, so both kinds of open must notice from the keys still around that it is not.
  manifest::Manifest m = stored_manifest();
  m.crypto.reset();
  ASSERT_TRUE(manifest::write_atomic(vault_dir() / "kestrin.json", m).has_value());

  // The content key is in the key backup file, and the device key in the store.
  EXPECT_EQ(outcome(Vault::open(vault_dir(), volume_root(), keys())),
            "name key does not match this vault");
  EXPECT_EQ(outcome(Vault::open_read_only(vault_dir(), volume_root(), keys())),
            "name key does not match this vault");

  // Without the backup folder the store's device key gives it away.
  ASSERT_TRUE(store_.items.contains(crypto::device_account(kVaultId)));
  EXPECT_EQ(outcome(Vault::open(vault_dir(), volume_root(), KeySources{store_, std::nullopt})),
            "name key does not match this vault");

  // Neither place has a content key: the vault opens as a plain one.
  store_.items.erase(crypto::device_account(kVaultId));
  EXPECT_EQ(outcome(Vault::open(vault_dir(), volume_root(), KeySources{store_, std::nullopt})),
            "ok");
}

TEST_F(VaultTest, EncryptedRevisionsWithoutAContentKeyAreRefused) {
  {
    Vault v = create(false);
    const std::int64_t folder = protect(v, data());
    EXPECT_GT(folder, 0);
    add_revision(v, add_path(v, 0, "plain.txt"), 1);
  }
  EXPECT_EQ(outcome(Vault::open_read_only(vault_dir(), volume_root(), keys())), "ok");
  {
    Vault v = open();
    // The vault has no content key, yet this row claims to be encrypted. The row alone makes the
    // next opens fail; the manifest is as it was when the open above succeeded.
    add_revision(v, add_path(v, 0, "sealed.txt"), 1, {.crypto = 2});
  }
  EXPECT_EQ(outcome(Vault::open(vault_dir(), volume_root(), keys())),
            "name key does not match this vault");
  EXPECT_EQ(outcome(Vault::open_read_only(vault_dir(), volume_root(), keys())),
            "name key does not match this vault");

  // The refused writable open let go of the lock on its way out.
  {
    auto conn =
        sqlite::Connection::open(vault_dir() / "index" / "live.sqlite", SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn.has_value());
    // Clears the mark on all revisions through a plain SQLite connection, since the vault can no
    // longer be opened to do it.
    ASSERT_TRUE(conn->execute("UPDATE revisions SET crypto = 0").has_value());
  }
  EXPECT_EQ(outcome(Vault::open(vault_dir(), volume_root(), keys())), "ok");
}

TEST_F(VaultTest, GenerationStartsFromTheHighestStoredKey) {
  { create(); }
  // The two folders carry different generations, 7 and 42. The vault must look through both kinds
  // and take the highest, so it stands at 42 and hands out 43 next.
  const fs::path markers = vault_dir() / "commits" / "00000000000000000007";
  const fs::path bpacks = vault_dir() / "bpacks" / "00000000000000000042";
  fs::create_directories(markers);
  fs::create_directories(bpacks);
  touch(bpacks / (std::string(64, 'a') + ".b"));
  // This name is no generation number and must be passed over without failing the open.
  touch(vault_dir() / "bpacks" / "not-a-pack");
  const fs::path orphan = bpacks / (std::string(64, 'a') + ".b");
  {
    Vault v = open_read_only();
    EXPECT_EQ(v.generation(), 42u);
    EXPECT_EQ(v.next_generation(), 43u);
  }
  EXPECT_TRUE(fs::exists(orphan));
  // No frame names the block pack: a writable open removes it.
  { Vault v = open(); }
  EXPECT_FALSE(fs::exists(orphan));
}

TEST_F(VaultTest, FreshOpenStartsWithEmptyCaptureState) {
  { create(); }
  Vault v = open();
  EXPECT_EQ(v.pending(), 0u);
  EXPECT_FALSE(v.frozen());
  // The flag starts off on a fresh open and changes only through this call here.
  v.set_frozen(true);
  EXPECT_TRUE(v.frozen());
  EXPECT_GE(v.wave_threads(), 1u);
  // The reserve never goes under 1 GiB, however small the disk, so this bound holds on the machine
  // running the test.
  EXPECT_GE(v.disk_reserve(), 1ull << 30);
  EXPECT_GT(v.disk_total(), 0u);
}

}  // namespace
}  // namespace kestrin::vault::testing
