// Restore of a revision: publishing (with and without hard links), the
// spool, encrypted stores and a caller-supplied target. The setup is in
// restore_fixture.h.

#include "engine/restore/restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/restore/tests/restore_fixture.h"

namespace kestrin::restore {
namespace {

using namespace restore_fixture;

// hash_reader hashes from the file's position to its end, whatever its size.
TEST(HashReader, HashesTheRestOfTheFile) {
  // The process id in the name keeps two runs at the same time out of each other's folder. This
  // test has no fixture behind it, so it removes the folder itself at the end.
  const fs::path dir =
      fs::temp_directory_path() / ("kestrin-hash-reader-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The longest case, 40 MiB and 5 bytes. Each shorter case is a prefix of this buffer, so the
  // content is generated once.
  const base::Bytes data = pseudo_random(9, (40u << 20) + 5);
  // Sizes around the read size of a few MiB and its multiples.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{100}, std::size_t{(2u << 20) - 1}, std::size_t{2u << 20},
        std::size_t{(2u << 20) + 3}, std::size_t{(8u << 20) - 1}, std::size_t{8u << 20},
        std::size_t{(16u << 20) + 1}, data.size()}) {
    // Starting at 3 tells a hash from the descriptor's position apart from one of the whole file.
    // For size 0 that start lies past the end and is skipped, so the empty file is hashed from 0
    // only.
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
      // The answer is the number of bytes hashed and their hash: for size 100 from 3 that is 97
      // and the hash of the last 97 bytes.
      EXPECT_EQ(h->first, static_cast<std::int64_t>(size - from));
      EXPECT_EQ(h->second, base::blake3(content.subspan(from)));
      fs::remove(dir / "f");
    }
  }
  fs::remove_all(dir);
}

// Another writer that renames its own file onto the target right after
// this restore published: the check reads the file this restore published,
// so the vault is not reported damaged.
fs::path g_other_writer;
// Does the real rename first and then moves the other file over the same name, so when it answers
// 0 the path no longer leads to the restored file. The other path comes through a global because
// the arguments are those of rename itself.
int rename_then_replaced(const char* from, const char* to) {
  if (::rename(from, to) != 0) return -1;
  return ::rename(g_other_writer.c_str(), to);
}

// A restore with replace publishes through calls.rename, which is where the other writer steps in.
// The report must still carry the hash of version 0 although the target already holds other bytes:
// it describes what this restore published, not what the path shows afterwards.
TEST_F(RestoreTest, AnotherWritersRenameIsNoDamage) {
  const std::int64_t id = chain_of(0)[0];
  const fs::path target = work_ / "t";
  g_other_writer = work_ / "other";
  testing::write_whole(g_other_writer, testing::bytes_of("another restore's bytes"));
  fsbackend::PublishCalls calls;
  calls.rename = &rename_then_replaced;
  auto r = restore_at(id, target, true, calls);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->blake3, base::blake3(version(0)));
  EXPECT_EQ(testing::read_all(target), testing::bytes_of("another restore's bytes"));
}

TEST_F(RestoreTest, PublishesWithoutOverwritingUnlessAskedTo) {
  const std::int64_t id = chain_of(0)[0];
  const fs::path target = work_ / "t";

  testing::write_whole(target, testing::bytes_of("mine"));
  EXPECT_TRUE(restore_at(id, target).error().is(Error::TargetExists));
  EXPECT_EQ(testing::read_all(target), testing::bytes_of("mine"));
  // The inode is read while the old file is still in place, to compare it with the one found after
  // the replace.
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  auto replaced = restore_at(id, target, true);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(testing::read_all(target), version(0));
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // one rename, not a rewrite in place

  // A folder is an invalid path, not an existing target, so replace makes no difference to the
  // answer.
  fs::create_directory(work_ / "folder");
  EXPECT_TRUE(restore_at(id, work_ / "folder").error().is(Error::InvalidPath));
  EXPECT_TRUE(restore_at(id, work_ / "folder", true).error().is(Error::InvalidPath));
  // None of these ends in a name a file could be given: the empty path, the root, a path ending in
  // dot-dot and one ending in a slash. They are refused for their form; the folder x does not even
  // exist.
  for (const fs::path& p :
       {fs::path(), fs::path("/"), work_ / "x" / "..", fs::path(work_.string() + "/")}) {
    EXPECT_TRUE(restore_at(id, p).error().is(Error::InvalidPath)) << p;
  }
  // A missing folder is named, not the staging file made in it.
  const auto missing = restore_at(id, work_ / "missing-folder" / "f");
  EXPECT_TRUE(missing.error().is(Error::Io));
  EXPECT_EQ(missing.error().message(), "filesystem operation failed: write into " +
                                           (work_ / "missing-folder").string() +
                                           ": No such file or directory (os error 2)");

  // A dangling link counts as something there; replace swaps the link itself.
  fs::create_symlink(work_ / "nowhere", work_ / "link");
  EXPECT_TRUE(restore_at(id, work_ / "link").error().is(Error::TargetExists));
  ASSERT_TRUE(restore_at(id, work_ / "link", true));
  EXPECT_FALSE(fs::is_symlink(work_ / "link"));
  // Had the restore written through the link, the content would now be at nowhere and the link
  // would still be a link.
  EXPECT_FALSE(fs::exists(work_ / "nowhere"));
  EXPECT_EQ(testing::read_all(work_ / "link"), version(0));
  EXPECT_TRUE(leftovers().empty());
}

// A bare name has an empty parent path, so the staging file has to go into the current folder. The
// working folder belongs to the whole process and is set back before the first assertion, since a
// failing ASSERT returns at once and would leave later tests in work_.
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
  // The mask is process-wide as well, so it is put back before anything is asserted.
  const mode_t old = ::umask(027);
  auto r = restore_at(id, work_ / "out");
  ::umask(old);
  ASSERT_TRUE(r);
  struct stat st {};
  ASSERT_EQ(::stat((work_ / "out").c_str(), &st), 0);
  // A new file asks for 0666, and 0666 without the bits of 027 is 0640. A published file that kept
  // the mode of its staging file would show 0600 here.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Staging files are private while they are written, whatever the mask.
  const mode_t open_mask = ::umask(0);
  Spool spool(work_);
  auto staged = spool.create();
  ::umask(open_mask);
  ASSERT_TRUE(staged);
  ASSERT_EQ(::stat(staged->first.c_str(), &st), 0);
  // The mask was 0 when the file was created, so nothing but the mode asked for by the Spool can
  // have taken the other bits away.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // leftovers() searches for this prefix. If staging files were named differently, the checks for
  // leftovers in these tests would pass with files still lying around.
  EXPECT_TRUE(staged->first.filename().string().starts_with(kStaging));
  EXPECT_TRUE(staged->first.filename().string().ends_with(".part"));
}

TEST_F(RestoreTest, MaterialisesARevisionOnTheCallersSpool) {
  const auto ids = chain_of(2);
  fs::path staged;
  {
    // The Spool is on vault_ rather than work_, so finding the stage there shows that the caller's
    // folder is used.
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
  // The stage belongs to the Spool, not to whoever received its path: it must be read or moved
  // before the Spool goes out of scope.
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(RestoreTest, TheSpoolRemovesWhatItStillOwns) {
  fs::path kept, dropped;
  {
    Spool spool(work_);
    kept = spool.create()->first;
    dropped = spool.create()->first;
    // Taking a file off the Spool deletes nothing. It ends the ownership, so kept outlives the
    // Spool while dropped goes with it.
    spool.remove(kept);
  }
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(dropped));
}

// A read-only folder refuses the first staging file; checked as an ordinary
// user, since the superuser writes anywhere.
TEST_F(RestoreTest, AReadOnlyFolderRefusesStaging) {
  // The folder gets mode 0555, and the two folders above it 0755 so that the child, running as
  // another user, can still reach it.
  const fs::path folder = work_ / "ro";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0555);
  ::chmod(dir_.c_str(), 0755);
  ::chmod(work_.c_str(), 0755);
  // Giving up the superuser's ids cannot be undone, so it happens in a child and the test process
  // keeps its own. The child answers by exit code: 0 for the expected refusal, 1 for another
  // outcome, 100 if the ids could not be changed. It leaves through _exit so that the exit
  // handlers inherited from the parent do not run twice.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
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
// The seam functions have no argument for state, so they share this global. Each case assigns a
// fresh value before it restores.
Seam g_seam;

// Fails the way the system call does, with -1 and errno, because publishing decides by errno
// whether to go on to the no-replace rename.
int seam_link(const char* from, const char* to) {
  if (g_seam.link_errno == 0) return ::link(from, to);
  errno = g_seam.link_errno;
  return -1;
}
// The rival's file appears after the link was refused and just before the real rename, the last
// moment at which a target can turn up. The call is counted first, so a failing one counts too.
int seam_noreplace(const char* from, const char* to) {
  ++g_seam.noreplace_calls;
  if (g_seam.rival) testing::write_whole(to, testing::bytes_of("rival"));
  if (g_seam.noreplace_errno == 0) return fsbackend::rename_noreplace(from, to);
  errno = g_seam.noreplace_errno;
  return -1;
}
// A restore without replace that fell back on the plain rename would get EACCES from here, so the
// cases that succeed also show that it does not.
int seam_rename(const char*, const char*) {
  errno = EACCES;
  return -1;
}

// Publishing tries the hard link first. EPERM, EOPNOTSUPP and ENOSYS lead on to the no-replace
// rename, while EACCES, EEXIST and EIO end it there. EPERM is ambiguous: it becomes a refusal only
// when the rename answers it too. If the rename answers EINVAL the restore fails with Io rather
// than risk overwriting.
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
    // The case before may have published a file here or left the rival's.
    fs::remove(target);
    // This also sets the call count back to 0, on which the check at the end of the loop depends.
    g_seam = Seam{c.link_errno, c.noreplace_errno, c.rival, 0, {}};
    auto r = restore_at(id, target, false, calls);
    if (!c.error) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(testing::read_all(target), version(0)) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), *c.error) << c.name << ": " << r.error().message();
      // Only the rival leaves a file. In the case "target exists" the EEXIST comes from the seam
      // alone, so there too the path must stay empty.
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

// EACCES and EPERM both count as a refusal and EEXIST as an existing target. A full disk is
// neither and stays a plain Io error.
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

  // Built on the same backend, so the objects are all there: the refusal comes from the missing
  // encryption and not from a missing object.
  const store::ObjectStore plain(store_->backend());
  for (std::int64_t id : {full, delta, blocks}) {
    auto refused = restore(*index_, plain, id, work_ / "plain", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason(), "revision encryption differs from the vault") << id;
  }
  EXPECT_TRUE(testing::names_with(work_, kStaging).empty());
}

// The reverse of the case above: the revision is plain and the store has a cipher. The reason is
// the same, so the two must agree in both directions.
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
  // The file is created on the first call, and later calls answer the same descriptor. O_EXCL
  // refuses a temp file that is already there. The descriptor stays owned by fd_, so the caller
  // must not close it.
  std::expected<int, base::IoError> file() override {
    if (!fd_) {
      auto fd = base::open_fd(temp_, O_RDWR | O_CREAT | O_EXCL, 0600);
      if (!fd) return std::unexpected(fd.error());
      fd_ = std::move(*fd);
    }
    return fd_.get();
  }
  // Moves the finished file to its destination. The count goes up before the check, so a refused
  // commit is counted as well, and EEXIST is the error that the restore turns into TargetExists.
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
  // A spool folder away from the target's own files, so that staging files left by the restore
  // could be told from what the target creates.
  fs::create_directory(vault_ / "spool");
  FileTarget target(work_ / "incoming", work_ / "dest");
  auto r = restore_to(*index_, *store_, ids[3], target, false, vault_ / "spool");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->deltas, 3u);
  EXPECT_EQ(target.commits, 1);
  EXPECT_EQ(testing::read_all(work_ / "dest"), version(3));
  EXPECT_TRUE(testing::names_with(vault_ / "spool", kStaging).empty());

  // A second target is needed because the first still holds the descriptor of the file now at
  // dest, and writing through it would change the published content.
  FileTarget again(work_ / "incoming2", work_ / "dest");
  EXPECT_TRUE(restore_to(*index_, *store_, ids[3], again, false, vault_ / "spool")
                  .error()
                  .is(Error::TargetExists));
  EXPECT_TRUE(testing::names_with(vault_ / "spool", kStaging).empty());
}

}  // namespace
}  // namespace kestrin::restore
