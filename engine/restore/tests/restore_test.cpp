// Restore of a revision: chains, the block road, publishing, refusals, and
// what a failure leaves behind.

#include "engine/restore/restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/blocks/tests/blocks_fixture.h"

namespace kestrin::restore {
namespace {

using testing::pseudo_random;

constexpr std::string_view kStaging = ".kestrin-restore-";

// Version i of a file: the same random body with a few bytes changed.
base::Bytes version(int i) {
  base::Bytes v = pseudo_random(77, 40000);
  for (int k = 0; k < i; ++k) v[static_cast<std::size_t>(1000 + 3000 * k)] ^= 0x5a;
  base::append(v, pseudo_random(static_cast<std::uint64_t>(100 + i), 50));
  return v;
}

class RestoreTest : public testing::VaultTest {
 protected:
  // Revisions 0..n of the node: version 0 in full, each later one a delta
  // on the one before. Answers their ids.
  std::vector<std::int64_t> chain_of(int n) {
    std::vector<std::int64_t> ids = {add_full(node_, 1, version(0))};
    for (int i = 1; i <= n; ++i) {
      ids.push_back(add_delta(node_, i + 1, version(i - 1), version(i), ids.back(), i));
    }
    return ids;
  }
  Result<RestoreReport> restore_at(std::int64_t id, const fs::path& target, bool replace = false,
                                   const fsbackend::PublishCalls& calls = {}) {
    return restore(*index_, *store_, id, target, replace, calls);
  }
  std::vector<std::string> leftovers() const { return testing::names_with(work_, kStaging); }
};

TEST_F(RestoreTest, AFullRevisionRestoresWithNoDeltas) {
  const std::int64_t id = chain_of(0)[0];
  auto r = restore_at(id, work_ / "out");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testing::read_all(work_ / "out"), version(0));
  EXPECT_EQ(*r, (RestoreReport{base::blake3(base::ByteView(version(0))), id, 40050, 0}));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RestoreTest, EightDeltasRestoreAndANinthIsRefused) {
  const auto ids = chain_of(9);
  for (int i : {1, 5, 8}) {
    const fs::path out = work_ / ("out" + std::to_string(i));
    auto r = restore_at(ids[static_cast<std::size_t>(i)], out);
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(r->deltas, static_cast<std::uint64_t>(i));
    EXPECT_EQ(testing::read_all(out), version(i)) << i;
  }
  auto r = restore_at(ids[9], work_ / "out9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "revision cannot be restored: delta chain is longer than allowed");
  EXPECT_FALSE(fs::exists(work_ / "out9"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RestoreTest, ADeltaOnABlockRevisionRestores) {
  base::Bytes base;
  const std::vector<base::Bytes> pieces = {pseudo_random(1, 30000), pseudo_random(2, 20000)};
  const std::int64_t b = add_blocks(node_, 1, pieces, {0, 1, 0}, base);
  base::Bytes next = base;
  next[12345] ^= 1;
  base::append(next, pseudo_random(3, 99));
  const std::int64_t d = add_delta(node_, 2, base, next, b, 1);

  auto r = restore_at(d, work_ / "out");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->deltas, 1u);
  EXPECT_EQ(testing::read_all(work_ / "out"), next);
  ASSERT_TRUE(restore_at(b, work_ / "base"));
  EXPECT_EQ(testing::read_all(work_ / "base"), base);
}

TEST_F(RestoreTest, ARevisionIsRebuiltInMemoryWithItsCheckedHash) {
  // A full revision alone and at the end of a chain of deltas.
  const auto ids = chain_of(3);
  for (int i : {0, 3}) {
    auto r = rebuild_in_memory(*index_, *store_, ids[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->has_value()) << i;
    EXPECT_TRUE(base::Bytes((*r)->content().begin(), (*r)->content().end()) == version(i)) << i;
    EXPECT_EQ((*r)->hash(), base::blake3(base::ByteView(version(i)))) << i;
  }
  // A chain that starts with a block revision is left to the staging files.
  base::Bytes content;
  const std::int64_t b = add_blocks(node_, 5, {pseudo_random(1, 30000)}, {0, 0}, content);
  auto blocks = rebuild_in_memory(*index_, *store_, b);
  ASSERT_TRUE(blocks) << blocks.error().message();
  EXPECT_FALSE(blocks->has_value());
  // Damage is refused as a restore refuses it, and no version is answered.
  ASSERT_TRUE(conn().execute("UPDATE revisions SET blake3 = zeroblob(32) WHERE id = ?1", ids[1]));
  auto damaged = rebuild_in_memory(*index_, *store_, ids[3]);
  EXPECT_EQ(testing::damage_reason(damaged), "decoded revision differs from the index");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RestoreTest, ABlockRevisionWithAMissingPackLeavesNothingBehind) {
  base::Bytes content;
  const std::int64_t id = add_blocks(node_, 1, {pseudo_random(1, 30000)}, {0, 0}, content);
  const auto keys = store_->backend().list("bpacks/").value();
  for (const std::string& key : keys) {
    ASSERT_TRUE(store_->backend().remove(key));
  }
  auto r = restore_at(id, work_ / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "revision cannot be restored: a block pack is missing");
  EXPECT_FALSE(fs::exists(work_ / "out"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RestoreTest, APackedRevisionRestores) {
  const base::Bytes small = pseudo_random(4, 3000);
  const std::int64_t id = add_full(node_, 1, small, true);
  ASSERT_TRUE(restore_at(id, work_ / "out"));
  EXPECT_EQ(testing::read_all(work_ / "out"), small);
}

TEST_F(RestoreTest, RefusesRevisionsItCannotRebuild) {
  const auto ids = chain_of(1);
  const std::int64_t other = add_node("other");
  const std::int64_t foreign = add_delta(other, 1, version(1), version(2), ids[1], 2);
  const std::int64_t bad_codec = insert(row_for(node_, 10, version(0), {}, 7, std::nullopt, 0));
  const std::int64_t full_with_base =
      insert(row_for(node_, 11, version(0), {}, index::kCodecFull, ids[0], 0));
  const std::int64_t delta_without_base =
      insert(row_for(node_, 12, version(0), {}, index::kCodecDelta, std::nullopt, 1));
  auto set = [&](std::string_view column, std::int64_t value, std::int64_t id) {
    ASSERT_TRUE(conn().execute(
        "UPDATE revisions SET " + std::string(column) + " = ?1 WHERE id = ?2", value, id));
  };
  struct Case {
    std::int64_t id;
    const char* text;
  };
  std::vector<Case> cases = {
      {9999, "revision cannot be restored: revision is not in the index"},
      {foreign, "revision cannot be restored: delta base belongs to another file"},
      {bad_codec, "revision cannot be restored: codec and delta base disagree"},
      {full_with_base, "revision cannot be restored: codec and delta base disagree"},
      {delta_without_base, "revision cannot be restored: codec and delta base disagree"},
  };
  for (const Case& c : cases) {
    auto r = restore_at(c.id, work_ / "out");
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message(), c.text) << c.id;
  }
  struct StateCase {
    const char* column;
    std::int64_t value;
    const char* text;
  };
  for (const StateCase& c : {StateCase{"state", 2, "revision is damaged"},
                             StateCase{"state", 3, "revision is being evicted"},
                             StateCase{"state", 0, "revision is not committed"},
                             StateCase{"crypto", 2, "unsupported revision encryption"},
                             StateCase{"size", -1, "indexed size is negative"}}) {
    set(c.column, c.value, ids[0]);  // the base of the chain
    auto r = restore_at(ids[1], work_ / "out");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().reason(), c.text);
    set(c.column,
        c.column == std::string_view("state")    ? 1
        : c.column == std::string_view("crypto") ? 0
                                                 : 40050,
        ids[0]);
  }
  ASSERT_TRUE(conn().execute("UPDATE revisions SET object_id = x'00' WHERE id = ?1", ids[0]));
  EXPECT_EQ(restore_at(ids[1], work_ / "out").error().reason(), "object id is malformed");
  EXPECT_FALSE(fs::exists(work_ / "out"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RestoreTest, DamageIsFoundAndLeavesNothingBehind) {
  const auto ids = chain_of(2);
  struct Case {
    const char* sql;
    const char* reason;
  };
  for (const Case& c : {
           Case{"UPDATE revisions SET stored_size = stored_size + 1 WHERE id = ?1",
                "stored size differs from the index"},
           Case{"UPDATE revisions SET size = size + 1 WHERE id = ?1", "codec container corrupt"},
           Case{"UPDATE revisions SET blake3 = zeroblob(32) WHERE id = ?1",
                "decoded revision differs from the index"},
       }) {
    for (std::int64_t id : {ids[0], ids[2]}) {
      auto before = index_->revision(id).value().value();
      ASSERT_TRUE(conn().execute(c.sql, id));
      auto r = restore_at(ids[2], work_ / "out");
      ASSERT_FALSE(r) << c.sql;
      EXPECT_EQ(testing::damage_reason(r), c.reason) << c.sql << " on " << id;
      EXPECT_FALSE(fs::exists(work_ / "out"));
      EXPECT_TRUE(leftovers().empty()) << c.sql;
      ASSERT_TRUE(conn().execute(
          "UPDATE revisions SET stored_size = ?1, size = ?2, blake3 = ?3 WHERE id = ?4",
          before.stored_size, before.size, before.blake3, id));
    }
  }

  // A stored object whose bytes changed.
  auto row = index_->revision(ids[1]).value().value();
  store::ObjectId oid;
  std::copy(row.object_id.begin(), row.object_id.end(), oid.bytes.begin());
  const fs::path object = store_->backend().path_of(store::object_key(oid)).value();
  base::Bytes bytes = testing::read_all(object);
  bytes.back() ^= 1;
  fs::remove(object);
  testing::write_whole(object, bytes);
  EXPECT_EQ(testing::damage_reason(restore_at(ids[2], work_ / "out")),
            "stored object bytes do not match their id");
  fs::remove(object);
  EXPECT_TRUE(restore_at(ids[2], work_ / "out").error().is(Error::ObjectMissing));
  EXPECT_TRUE(leftovers().empty());
}

// Content of many frames, stored as a large loose object, restores exactly,
// through a delta as well, and a changed byte in its stored object is found.
TEST_F(RestoreTest, ALargeChainRestoresExactlyAndItsDamageIsFound) {
  base::Bytes first = pseudo_random(5, 21u << 20);
  std::fill_n(first.begin() + (3u << 20), 5u << 20, 0x41);  // a run that compresses
  base::Bytes second = first;
  second[(17u << 20) + 3] ^= 0xff;
  base::append(second, pseudo_random(6, 5000));
  const std::int64_t full = add_full(node_, 1, first);
  const std::int64_t delta = add_delta(node_, 2, first, second, full, 1);
  for (const auto& [id, content] : {std::pair{full, &first}, std::pair{delta, &second}}) {
    const fs::path out = work_ / ("out-" + std::to_string(id));
    auto r = restore_at(id, out);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(testing::read_all(out) == *content);
    EXPECT_EQ(r->blake3, base::blake3(base::ByteView(*content)));
  }
  auto row = index_->revision(full).value().value();
  store::ObjectId oid;
  std::copy(row.object_id.begin(), row.object_id.end(), oid.bytes.begin());
  const fs::path object = store_->backend().path_of(store::object_key(oid)).value();
  base::Bytes bytes = testing::read_all(object);
  bytes[bytes.size() / 2] ^= 1;
  fs::remove(object);
  testing::write_whole(object, bytes);
  EXPECT_EQ(testing::damage_reason(restore_at(delta, work_ / "out")),
            "stored object bytes do not match their id");
  EXPECT_FALSE(fs::exists(work_ / "out"));
  EXPECT_TRUE(leftovers().empty());
}

// A container damaged inside a frame in the middle, stored under its own
// id, fails the whole restore as the codec's damage whether it is decoded
// into the staging file or into memory as the base of a chain, and leaves
// nothing behind; the same chain on a sound base restores exactly.
TEST_F(RestoreTest, AFrameDamagedInTheMiddleFailsTheWholeRestore) {
  base::Bytes first = pseudo_random(7, 21u << 20);
  std::fill_n(first.begin() + (9u << 20), 6u << 20, 0x41);  // a run that compresses
  base::Bytes second = first;
  second[(13u << 20) + 5] ^= 0xff;
  base::Bytes container;
  ASSERT_TRUE(kestrin_codec::encode_inner(kestrin_codec::Source::memory(first), container,
                                          kestrin_codec::EncodeOptions{}, nullptr));
  for (const std::size_t at :
       {container.size() / 2, std::size_t{11u << 20} + 100, container.size() - 9}) {
    SCOPED_TRACE(at);
    base::Bytes bad = container;
    bad[at] ^= 0x10;
    const std::int64_t full =
        store_container(node_, 1, first, bad, index::kCodecFull, std::nullopt, 0, false);
    const std::int64_t delta = add_delta(node_, 2, first, second, full, 1);
    for (const std::int64_t id : {full, delta}) {
      EXPECT_EQ(testing::damage_reason(restore_at(id, work_ / "out")), "codec container corrupt");
      EXPECT_FALSE(fs::exists(work_ / "out"));
      EXPECT_TRUE(leftovers().empty());
    }
    ASSERT_TRUE(conn().execute("DELETE FROM revisions"));
  }
  const std::int64_t full = add_full(node_, 1, first);
  const std::int64_t delta = add_delta(node_, 2, first, second, full, 1);
  auto r = restore_at(delta, work_ / "out");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(testing::read_all(work_ / "out") == second);
}

// hash_reader hashes from the file's position to its end, whatever its size.
TEST(HashReader, HashesTheRestOfTheFile) {
  const fs::path dir =
      fs::temp_directory_path() / ("kestrin-hash-reader-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const base::Bytes data = pseudo_random(9, (40u << 20) + 5);
  // Sizes around the read size of a few MiB and its multiples.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{100}, std::size_t{(2u << 20) - 1}, std::size_t{2u << 20},
        std::size_t{(2u << 20) + 3}, std::size_t{(8u << 20) - 1}, std::size_t{8u << 20},
        std::size_t{(16u << 20) + 1}, data.size()}) {
    for (std::size_t from : {std::size_t{0}, std::size_t{3}}) {
      if (from > size) continue;
      SCOPED_TRACE(::testing::Message() << "size " << size << " from " << from);
      const base::ByteView content = base::ByteView(data).first(size);
      testing::write_whole(dir / "f", content);
      auto fd = base::open_fd(dir / "f", O_RDONLY);
      ASSERT_TRUE(fd);
      ASSERT_EQ(::lseek(fd->get(), static_cast<off_t>(from), SEEK_SET), static_cast<off_t>(from));
      auto h = hash_reader(fd->get());
      ASSERT_TRUE(h);
      EXPECT_EQ(h->first, static_cast<std::int64_t>(size - from));
      EXPECT_EQ(h->second, base::blake3(content.subspan(from)));
      fs::remove(dir / "f");
    }
  }
  fs::remove_all(dir);
}

TEST_F(RestoreTest, PublishesWithoutOverwritingUnlessAskedTo) {
  const std::int64_t id = chain_of(0)[0];
  const fs::path target = work_ / "t";

  testing::write_whole(target, testing::bytes_of("mine"));
  EXPECT_TRUE(restore_at(id, target).error().is(Error::TargetExists));
  EXPECT_EQ(testing::read_all(target), testing::bytes_of("mine"));
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  auto replaced = restore_at(id, target, true);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(testing::read_all(target), version(0));
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // one rename, not a rewrite in place

  fs::create_directory(work_ / "folder");
  EXPECT_TRUE(restore_at(id, work_ / "folder").error().is(Error::InvalidPath));
  EXPECT_TRUE(restore_at(id, work_ / "folder", true).error().is(Error::InvalidPath));
  for (const fs::path& p :
       {fs::path(), fs::path("/"), work_ / "x" / "..", fs::path(work_.string() + "/")}) {
    EXPECT_TRUE(restore_at(id, p).error().is(Error::InvalidPath)) << p;
  }
  EXPECT_TRUE(restore_at(id, work_ / "missing-folder" / "f").error().is(Error::Io));

  // A dangling link counts as something there; replace swaps the link itself.
  fs::create_symlink(work_ / "nowhere", work_ / "link");
  EXPECT_TRUE(restore_at(id, work_ / "link").error().is(Error::TargetExists));
  ASSERT_TRUE(restore_at(id, work_ / "link", true));
  EXPECT_FALSE(fs::is_symlink(work_ / "link"));
  EXPECT_FALSE(fs::exists(work_ / "nowhere"));
  EXPECT_EQ(testing::read_all(work_ / "link"), version(0));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RestoreTest, ABareNameStagesInTheWorkingFolder) {
  const std::int64_t id = chain_of(0)[0];
  const fs::path here = fs::current_path();
  fs::current_path(work_);
  auto r = restore_at(id, "bare");
  fs::current_path(here);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testing::read_all(work_ / "bare"), version(0));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RestoreTest, ThePublishedFileHasTheModeOfANewFile) {
  const std::int64_t id = chain_of(0)[0];
  const mode_t old = ::umask(027);
  auto r = restore_at(id, work_ / "out");
  ::umask(old);
  ASSERT_TRUE(r);
  struct stat st {};
  ASSERT_EQ(::stat((work_ / "out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Staging files are private while they are written, whatever the mask.
  const mode_t open_mask = ::umask(0);
  Spool spool(work_);
  auto staged = spool.create();
  ::umask(open_mask);
  ASSERT_TRUE(staged);
  ASSERT_EQ(::stat(staged->first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(staged->first.filename().string().starts_with(kStaging));
  EXPECT_TRUE(staged->first.filename().string().ends_with(".part"));
}

TEST_F(RestoreTest, MaterialisesARevisionOnTheCallersSpool) {
  const auto ids = chain_of(2);
  fs::path staged;
  {
    Spool spool(vault_);
    auto m = materialize_revision(*index_, *store_, ids[2], spool);
    ASSERT_TRUE(m) << m.error().message();
    staged = m->first;
    EXPECT_EQ(m->second.id, ids[2]);
    EXPECT_EQ(testing::read_all(staged), version(2));
    // Only the last stage is left, on the Spool's list.
    EXPECT_EQ(spool.files(), std::vector<fs::path>{staged});
    EXPECT_EQ(testing::names_with(vault_, kStaging).size(), 1u);
  }
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(RestoreTest, TheSpoolRemovesWhatItStillOwns) {
  fs::path kept, dropped;
  {
    Spool spool(work_);
    kept = spool.create()->first;
    dropped = spool.create()->first;
    spool.remove(kept);
  }
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(dropped));
}

// A read-only folder refuses the first staging file; checked as an ordinary
// user, since the superuser writes anywhere.
TEST_F(RestoreTest, AReadOnlyFolderRefusesStaging) {
  const fs::path folder = work_ / "ro";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0555);
  ::chmod(dir_.c_str(), 0755);
  ::chmod(work_.c_str(), 0755);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    Spool spool(folder);
    auto r = spool.create();
    ::_exit(!r && r.error().is(Error::PublishRefused) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(testing::names_with(folder, kStaging).empty());
}

// ---- publishing through a seam -------------------------------------------------

struct Seam {
  int link_errno = 0;       // 0: the real link
  int noreplace_errno = 0;  // 0: the real no-replace rename
  bool rival = false;       // another process creates the target first
  int noreplace_calls = 0;
  fs::path rival_path;
};
Seam g_seam;

int seam_link(const char* from, const char* to) {
  if (g_seam.link_errno == 0) return ::link(from, to);
  errno = g_seam.link_errno;
  return -1;
}
int seam_noreplace(const char* from, const char* to) {
  ++g_seam.noreplace_calls;
  if (g_seam.rival) testing::write_whole(to, testing::bytes_of("rival"));
  if (g_seam.noreplace_errno == 0) return fsbackend::rename_noreplace(from, to);
  errno = g_seam.noreplace_errno;
  return -1;
}
int seam_rename(const char*, const char*) {
  errno = EACCES;
  return -1;
}

TEST_F(RestoreTest, PublishingWithoutHardLinksNeverOverwrites) {
  const std::int64_t id = chain_of(0)[0];
  const fsbackend::PublishCalls calls{
      .link = &seam_link, .rename_noreplace = &seam_noreplace, .rename = &seam_rename};
  struct Case {
    const char* name;
    int link_errno;
    int noreplace_errno;
    bool rival;
    std::optional<Error::Kind> error;  // none: restored
    bool renamed;                      // the no-replace rename was tried
  };
  const Case cases[] = {
      {"hard link", 0, 0, false, std::nullopt, false},
      {"no links (FAT answers EPERM)", EPERM, 0, false, std::nullopt, true},
      {"no links (EOPNOTSUPP)", EOPNOTSUPP, 0, false, std::nullopt, true},
      {"no links (ENOSYS)", ENOSYS, 0, false, std::nullopt, true},
      {"no links, target created meanwhile", EPERM, 0, true, Error::TargetExists, true},
      {"permission denied", EACCES, 0, false, Error::PublishRefused, false},
      {"folder refuses with EPERM", EPERM, EPERM, false, Error::PublishRefused, true},
      {"no links and no refusing rename", EPERM, EINVAL, false, Error::Io, true},
      {"target exists", EEXIST, 0, false, Error::TargetExists, false},
      {"device failure", EIO, 0, false, Error::Io, false},
  };
  for (const Case& c : cases) {
    const fs::path target = work_ / "seam";
    fs::remove(target);
    g_seam = Seam{c.link_errno, c.noreplace_errno, c.rival, 0, {}};
    auto r = restore_at(id, target, false, calls);
    if (!c.error) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(testing::read_all(target), version(0)) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), *c.error) << c.name << ": " << r.error().message();
      if (c.rival)
        EXPECT_EQ(testing::read_all(target), testing::bytes_of("rival")) << c.name;
      else
        EXPECT_FALSE(fs::exists(target)) << c.name;
    }
    EXPECT_EQ(g_seam.noreplace_calls, c.renamed ? 1 : 0) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
  // With replace, a refused rename is a refusal.
  EXPECT_TRUE(restore_at(id, work_ / "seam", true, calls).error().is(Error::PublishRefused));
  EXPECT_TRUE(leftovers().empty());
}

TEST(PublishErrors, MapPermissionAndExistence) {
  EXPECT_EQ(blocked(base::IoError::from_errno(EACCES)), Error(Error::PublishRefused));
  EXPECT_EQ(blocked(base::IoError::from_errno(EPERM)), Error(Error::PublishRefused));
  EXPECT_EQ(blocked(base::IoError::from_errno(EEXIST)), Error(Error::TargetExists));
  EXPECT_TRUE(blocked(base::IoError::from_errno(ENOSPC)).is(Error::Io));
}

// ---- encryption -----------------------------------------------------------------

class EncryptedRestoreTest : public testing::EncryptedVaultTest {};

TEST_F(EncryptedRestoreTest, RestoresSealedChainsAndRefusesAPlainStore) {
  const std::int64_t full = add_full(node_, 1, version(0));
  const std::int64_t delta = add_delta(node_, 2, version(0), version(1), full, 1);
  base::Bytes content;
  const std::int64_t blocks = add_blocks(node_, 3, {pseudo_random(5, 70000)}, {0, 0}, content);
  auto r = restore(*index_, *store_, delta, work_ / "out", false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testing::read_all(work_ / "out"), version(1));
  ASSERT_TRUE(restore(*index_, *store_, blocks, work_ / "blocks", false));
  EXPECT_EQ(testing::read_all(work_ / "blocks"), content);

  const store::ObjectStore plain(store_->backend());
  for (std::int64_t id : {full, delta, blocks}) {
    auto refused = restore(*index_, plain, id, work_ / "plain", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason(), "revision encryption differs from the vault") << id;
  }
  EXPECT_TRUE(testing::names_with(work_, kStaging).empty());
}

TEST_F(RestoreTest, APlainRevisionThroughAnEncryptedStoreIsRefused) {
  const std::int64_t id = chain_of(0)[0];
  std::array<std::uint8_t, 32> key{};
  const store::ObjectStore sealed = store_->with_content(
      std::make_shared<crypto::ContentCipher>(std::string(testing::kTestVaultId), key));
  auto r = restore(*index_, sealed, id, work_ / "out", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason(), "revision encryption differs from the vault");
  EXPECT_TRUE(leftovers().empty());
}

// ---- a caller-supplied target ---------------------------------------------------

class FileTarget final : public RestoreTarget {
 public:
  FileTarget(fs::path temp, fs::path dest) : temp_(std::move(temp)), dest_(std::move(dest)) {}
  std::expected<int, base::IoError> file() override {
    if (!fd_) {
      auto fd = base::open_fd(temp_, O_RDWR | O_CREAT | O_EXCL, 0600);
      if (!fd) return std::unexpected(fd.error());
      fd_ = std::move(*fd);
    }
    return fd_.get();
  }
  std::expected<void, base::IoError> commit(bool replace) override {
    ++commits;
    if (!replace && fs::exists(dest_)) return std::unexpected(base::IoError::from_errno(EEXIST));
    if (::rename(temp_.c_str(), dest_.c_str()) != 0) return std::unexpected(base::IoError::last());
    return {};
  }
  int commits = 0;

 private:
  fs::path temp_, dest_;
  base::UniqueFd fd_;
};

TEST_F(RestoreTest, RestoresIntoACallerSuppliedTarget) {
  const auto ids = chain_of(3);
  fs::create_directory(vault_ / "spool");
  FileTarget target(work_ / "incoming", work_ / "dest");
  auto r = restore_to(*index_, *store_, ids[3], target, false, vault_ / "spool");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->deltas, 3u);
  EXPECT_EQ(target.commits, 1);
  EXPECT_EQ(testing::read_all(work_ / "dest"), version(3));
  EXPECT_TRUE(testing::names_with(vault_ / "spool", kStaging).empty());

  FileTarget again(work_ / "incoming2", work_ / "dest");
  EXPECT_TRUE(restore_to(*index_, *store_, ids[3], again, false, vault_ / "spool")
                  .error()
                  .is(Error::TargetExists));
  EXPECT_TRUE(testing::names_with(vault_ / "spool", kStaging).empty());
}

}  // namespace
}  // namespace kestrin::restore
