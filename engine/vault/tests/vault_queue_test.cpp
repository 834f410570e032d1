// Queueing changed paths and reconciling protected folders: what is
// refused, queue keys and groups, the walk's limits, and the node events of
// deletions, moves and unreachable folders.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/random.h"

#include "engine/capture/schedule.h"
#include "engine/vault/tests/vault_capture_fixture.h"

namespace kestrin::vault::testing {
namespace {

// A fixed starting time in nanoseconds. The tests hand the time to the vault themselves, so
// settling, expiry and the one-day limit for moves are tested by adding to it, without real
// waiting.
constexpr std::int64_t kT0 = 1'750'000'000 * kSecond;
// A node's newest event: its kind and its other node.
using EventShape = std::pair<std::int64_t, std::int64_t>;

TEST_F(CaptureVaultTest, PathsThatAreNotCapturedAreRefusedWithoutATrace) {
  Vault v = vault_with_docs(false);
  const fs::path docs = this->docs();
  write(docs / "report.tmp", "x");
  write(docs / "~$budget.docx", "x");
  write(docs / "node_modules" / "lib.js", "x");
  write(data() / "outside.txt", "x");
  // One path for each reason to refuse: inside the vault, relative, outside the protected folders,
  // a skipped ending, a skipped prefix, below a skipped folder, and the protected folder itself.
  const fs::path cases[] = {
      vault_dir() / "kestrin.json",
      "docs/relative.txt",
      data() / "outside.txt",
      docs / "report.tmp",
      docs / "~$budget.docx",
      docs / "node_modules" / "lib.js",
      docs,
  };
  for (const fs::path& p : cases) {
    auto q = v.queue_path(p, kT0, false);
    // A path that is not captured is no error: the call succeeds and holds false. Callers have to
    // look at both layers.
    ASSERT_TRUE(q.has_value()) << p << ": " << outcome(q);
    EXPECT_FALSE(*q) << p;
  }
  EXPECT_TRUE(v.queue().empty());
  // The refusal has to come before any node is recorded, or ignored files would pile up in the
  // index.
  EXPECT_EQ(count(v, "SELECT count(*) FROM nodes"), 0);

  folder("docs/a");
  write(docs / "b.txt", "b");
  // The path leads to `b.txt`, which could be captured under its plain name. The `..` makes it a
  // real error here, unlike the quiet false above.
  auto parent = v.queue_path(docs / "a" / ".." / "b.txt", kT0, false);
  ASSERT_FALSE(parent.has_value());
  EXPECT_EQ(parent.error().message(), "parent path components are refused");

  // The reader opens while `v` still holds the write lock, which is allowed. Its refusals come
  // from its own mode, and `x.txt` does not even have to exist.
  Vault ro = open_read_only();
  EXPECT_EQ(outcome(ro.queue_path(docs / "x.txt", kT0, false)), "the vault is open read-only");
  EXPECT_EQ(outcome(ro.reconcile(docs, kT0)), "the vault is open read-only");
}

TEST_F(CaptureVaultTest, QueueKeysNameTheFolderTheTopFolderAndTheNode) {
  Vault v = create(false);
  const fs::path docs = folder("docs");
  const std::int64_t id = protect(v, docs);
  const fs::path top = write(docs / "top.txt", "a");
  // Two folders deep, so that the group can be seen to name only the first folder below the
  // protected one.
  const fs::path deep = write(docs / "Photos" / "2024" / "x.jpg", "b");
  ASSERT_TRUE(v.queue_path(top, kT0, false).value());
  ASSERT_TRUE(v.queue_path(deep, kT0, false).value());
  ASSERT_TRUE(v.queue_path(top, kT0 + kSecond, false).value());  // again: the same record

  // Three calls, two entries: a second hint for the same file updates its entry rather than adding
  // another.
  ASSERT_EQ(v.queue().size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [key, q] : v.queue()) {
    keys.push_back(key);
    // Queue and scheduler must know the same keys; an entry without its counterpart would never be
    // due.
    EXPECT_EQ(v.scheduler().entry(key) != nullptr, true) << key;
  }
  // If the path is not queued, the result ends in `?` where a key has `/`, so the prefix check
  // that follows fails instead of passing on an empty string.
  const auto node_key = [&](const std::string& group, const fs::path& p) {
    for (const auto& [key, q] : v.queue())
      if (q.path == p) return key;
    return group + "?";
  };
  // With folder id 1, files directly in the folder belong to the group `1:` and have keys that
  // begin with `1:/`, while those anywhere below Photos have keys that begin with `1:Photos/`.
  const std::string top_group = std::to_string(id) + ":";
  const std::string photos_group = std::to_string(id) + ":Photos";
  EXPECT_TRUE(node_key(top_group, top).starts_with(top_group + "/"));
  EXPECT_TRUE(node_key(photos_group, deep).starts_with(photos_group + "/"));
  EXPECT_EQ(v.queue_groups().at(top_group), docs);
  EXPECT_EQ(v.queue_groups().at(photos_group), docs / "Photos");
  // The second hint restarted the key's settling.
  EXPECT_EQ(v.scheduler().entry(node_key(top_group, top))->last_hint_ns, kT0 + kSecond);
  // Nodes: the file, and the two folders on the way to the deep one.
  EXPECT_EQ(count(v, "SELECT count(*) FROM nodes WHERE kind = 1"), 2);
  EXPECT_EQ(count(v, "SELECT count(*) FROM nodes WHERE kind = 2"), 2);
}

// The protected folder is itself called `temp` and is still walked. The `tmp` below it is skipped,
// so one of the two files is queued.
TEST_F(CaptureVaultTest, ASkippedFolderNameCountsOnlyBelowTheProtectedFolder) {
  Vault v = create(false);
  const fs::path temp = folder("temp");
  protect(v, temp);
  write(temp / "a.txt", "a");
  write(temp / "tmp" / "b.txt", "b");
  auto queued = v.reconcile(temp, kT0);
  ASSERT_TRUE(queued.has_value()) << outcome(queued);
  EXPECT_EQ(*queued, 1u);
}

TEST_F(CaptureVaultTest, TheWalkFollowsNoLinkAndLeavesTheVaultAndTheKeysAlone) {
  Vault v = create(false);
  // The protected folder holds the vault itself, the key backup folder (with
  // the key file the creation wrote), and links to elsewhere.
  protect(v, volume_root());
  write(data() / "mine.txt", "m");
  // Lies beside the test's own temporary folder and so outside the protected tree. The random
  // number keeps runs at the same time apart.
  const fs::path elsewhere =
      tmp_.path().parent_path() / ("elsewhere-" + std::to_string(base::random_u64()));
  write(elsewhere / "theirs.txt", "t");
  fs::create_directory_symlink(elsewhere, data() / "linked-folder");
  fs::create_symlink(elsewhere / "theirs.txt", data() / "linked-file.txt");
  auto queued = v.reconcile(volume_root(), kT0);
  // Removed before the first assert, because a failed one would leave the test early and the
  // folder behind.
  fs::remove_all(elsewhere);
  ASSERT_TRUE(queued.has_value()) << outcome(queued);
  std::vector<fs::path> paths;
  for (const auto& [key, q] : v.queue()) paths.push_back(q.path);
  EXPECT_TRUE(std::find(paths.begin(), paths.end(), data() / "mine.txt") != paths.end());
  for (const fs::path& p : paths) {
    EXPECT_FALSE(p.native().starts_with(vault_dir().native())) << p;
    EXPECT_FALSE(p.native().starts_with(backup_dir().native())) << p;
    // Both links have this word in their names, so a file reached through either of them would be
    // found out here.
    EXPECT_EQ(p.native().find("linked"), std::string::npos) << p;
  }
  // A change reported in the key backup folder is not taken either.
  const fs::path key = backup_dir() / (std::string(kVaultId) + ".key");
  ASSERT_TRUE(fs::exists(key));
  // The walk and a single hint decide separately, so the exclusion of the key backup folder is
  // checked on both ways into the queue.
  auto q = v.queue_path(key, kT0, false);
  ASSERT_TRUE(q.has_value()) << outcome(q);
  EXPECT_FALSE(*q);
}

TEST_F(CaptureVaultTest, TheWalkStopsSixtyFourLevelsDownAndQueueingToo) {
  Vault v = create(false);
  const fs::path root = folder("deep");
  protect(v, root);
  fs::path dir = root;
  std::vector<fs::path> files;  // files[d]: a file in the folder d levels below
  // Makes 67 files, one on each level from 0 to 66, so that two of them lie beyond the walk's
  // limit.
  for (int d = 0; d <= 66; ++d) {
    files.push_back(write(dir / "f", std::to_string(d)));
    dir /= "d";
  }
  auto queued = v.reconcile(root, kT0);
  ASSERT_TRUE(queued.has_value()) << outcome(queued);
  // Level 64 is still included, which gives 65 files; those on levels 65 and 66 are left out.
  EXPECT_EQ(*queued, 65u);  // levels 0 to 64
  auto deeper = v.queue_path(files[65], kT0, false);
  ASSERT_TRUE(deeper.has_value());
  EXPECT_FALSE(*deeper) << "66 names below the folder: deeper than a walk or a listing goes";
  // The refused hint left the queue as the walk had filled it.
  EXPECT_EQ(v.queue().size(), 65u);
}

// The steps build on one another: each reconcile compares the disk with what the captures before
// it recorded, so their order matters.
TEST_F(CaptureVaultTest, ReconcileQueuesChangesAndRecordsDeletions) {
  Vault v = vault_with_docs(false);
  const fs::path docs = this->docs();
  const fs::path a = write(docs / "a.txt", "alpha");
  const fs::path b = write(docs / "sub" / "b.txt", "beta");
  write(docs / "empty.txt", "");
  std::int64_t now = kT0;
  EXPECT_EQ(v.reconcile(docs, now).value(), 2u);  // the empty file is not queued
  EXPECT_EQ(total(settle(v, now)).revisions.size(), 2u);

  // Nothing changed: nothing queued.
  EXPECT_EQ(v.reconcile(docs, now).value(), 0u);

  // A changed size, or a changed time with the same size, is a change.
  write(a, "alpha, longer");
  EXPECT_EQ(v.reconcile(docs, now).value(), 1u);
  settle(v, now);
  // Ten seconds after 1970, for access and modification alike. The array is used again further
  // down to give the restored file exactly the recorded time.
  struct timeval times[2] = {{10, 0}, {10, 0}};
  ASSERT_EQ(::utimes(b.c_str(), times), 0);
  EXPECT_EQ(v.reconcile(docs, now).value(), 1u);
  TickReport same = total(settle(v, now));
  EXPECT_EQ(same.unchanged, 1u) << "same content under a new time stores nothing";

  // Deleted: one event, and only one.
  const std::int64_t b_node = node_of(v, b);
  fs::remove(b);
  // A deletion puts nothing in the queue. It shows only in the node's newest event, which is why
  // the node was looked up before.
  EXPECT_EQ(v.reconcile(docs, now).value(), 0u);
  EXPECT_EQ(newest_event(v, b_node), EventShape(index::kEventDeleted, 0));
  EXPECT_EQ(v.reconcile(docs, now).value(), 0u);
  // The second reconcile found the file just as absent but added no row, since the newest event
  // already said so.
  EXPECT_EQ(count(v, "SELECT count(*) FROM node_events"), 1);

  // Back: queued again even though size and time are as recorded, and the
  // capture that finds it unchanged records its return.
  write(b, "beta");
  ASSERT_EQ(::utimes(b.c_str(), times), 0);
  EXPECT_EQ(v.reconcile(docs, now).value(), 1u);
  settle(v, now);
  EXPECT_EQ(newest_event(v, b_node).first, index::kEventBack);
}

class MoveTest : public CaptureVaultTest, public ::testing::WithParamInterface<bool> {};

// Reconcile first records a deletion for the old name. Only when the new name is captured with the
// same content can that become a move, and only within a day.
TEST_P(MoveTest, AMoveIsRecognisedWithinADayOnly) {
  const bool late = GetParam();  // the new name is captured a day after the deletion
  Vault v = vault_with_docs(false);
  const fs::path docs = this->docs();
  const fs::path old_name = write(docs / "old.txt", "the same content");
  std::int64_t now = kT0;
  capture_docs(v, now);
  const std::int64_t old_node = node_of(v, old_name);

  const fs::path new_name = docs / "new.txt";
  fs::rename(old_name, new_name);
  ASSERT_TRUE(v.reconcile(docs, now).has_value());
  // At this point both variants look alike: the new name waits in the queue and its content has
  // not been compared yet.
  EXPECT_EQ(newest_event(v, old_node).first, index::kEventDeleted);
  if (late) {
    // The queued key expires meanwhile; a later reconcile finds the file.
    now += 25 * kHour;
    // No revision comes of the old key, so the new name has no capture yet when the day has
    // passed.
    EXPECT_EQ(total(settle(v, now)).revisions.size(), 0u);
    ASSERT_EQ(v.reconcile(docs, now).value(), 1u);
  }
  settle(v, now);
  const std::int64_t new_node = node_of(v, new_name);
  // In time, the event becomes a move that names the new node. A day later the deletion stands as
  // it is, with 0 for the other node.
  const auto expected =
      late ? EventShape(index::kEventDeleted, 0) : EventShape(index::kEventMovedAway, new_node);
  EXPECT_EQ(newest_event(v, old_node), expected);
}

INSTANTIATE_TEST_SUITE_P(Window, MoveTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ADayLater" : "SameDay"; });

// The reverse order of the test above: here the new content is already stored when the old name is
// found missing.
TEST_F(CaptureVaultTest, ADeletionNoticedAfterTheNewNameWasCapturedIsAMove) {
  Vault v = vault_with_docs(false);
  const fs::path docs = this->docs();
  const fs::path old_name = write(docs / "old.txt", "moving content");
  std::int64_t now = kT0;
  capture_docs(v, now);
  const std::int64_t old_node = node_of(v, old_name);
  // The new name is captured through its own hint before the old one's
  // absence is noticed.
  const fs::path new_name = docs / "new.txt";
  fs::rename(old_name, new_name);
  // Only the new name is hinted. The vault still takes the old one to be present, as nothing has
  // looked at it since the rename.
  ASSERT_TRUE(v.queue_path(new_name, now, false).value());
  settle(v, now);
  // This is where the old name's absence comes to light. It must be matched against the capture
  // just made instead of being recorded as a plain deletion.
  ASSERT_TRUE(v.reconcile(docs, now).has_value());
  EXPECT_EQ(newest_event(v, old_node), EventShape(index::kEventMovedAway, node_of(v, new_name)));
}

TEST_F(CaptureVaultTest, AnUnreachableFolderRecordsNoDeletionsUntilItIsReconciledAgain) {
  Vault v = create(false);
  const fs::path docs = folder("docs");
  const std::int64_t id = protect(v, docs);
  const fs::path a = write(docs / "a.txt", "a");
  write(docs / "sub" / "keep.txt", "k");
  std::int64_t now = kT0;
  capture_docs(v, now);
  const std::int64_t a_node = node_of(v, a);

  // Two ways for a listing to fail: a folder that does not exist, and a file given as a folder.
  // Either one marks the whole protected folder as unreachable.
  for (const fs::path& bad : {docs / "missing", a}) {
    auto r = v.reconcile(bad, now);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), Error::Io);
    EXPECT_TRUE(v.unreachable().contains(id));
  }
  fs::remove(a);
  // Succeeds, but covers only `sub`; `a.txt` lies outside it and must get no event. A kind of 0
  // stands for no event.
  ASSERT_TRUE(v.reconcile(docs / "sub", now).has_value());
  EXPECT_EQ(newest_event(v, a_node).first, 0) << "no deletion while the folder is unreachable";
  // The failures are reported by the next tick.
  auto report = v.tick(now + kSecond);
  ASSERT_TRUE(report.has_value());
  // Each failed reconcile is counted under its own reason, so the two do not run together in the
  // report.
  EXPECT_EQ(report->failed_by["gone"], 1u);   // the missing folder
  EXPECT_EQ(report->failed_by["other"], 1u);  // the file listed as a folder

  // Listing the protected folder itself succeeds, which clears the mark, and the deletion held
  // back until now is recorded.
  ASSERT_TRUE(v.reconcile(docs, now).has_value());
  EXPECT_FALSE(v.unreachable().contains(id));
  EXPECT_EQ(newest_event(v, a_node).first, index::kEventDeleted);
}

// What takes a sub-folder's place between its parent's listing and its own.
enum class Swap { Removed, LinkToFolder, File };

// Runs the same checks for each kind of swap; whatever takes the folder's place, the outcome has
// to be the same.
class VanishingFolderTest : public CaptureVaultTest, public ::testing::WithParamInterface<Swap> {};

TEST_P(VanishingFolderTest, IsADeletionOfWhatItHeldNeverAFailure) {
  Vault v = create(false);
  const fs::path docs = folder("docs");
  const std::int64_t id = protect(v, docs);
  const fs::path keep = write(docs / "keep.txt", "stays");
  const fs::path held = write(docs / "sub" / "held.txt", "goes with its folder");
  std::int64_t now = kT0;
  capture_docs(v, now);
  const std::int64_t held_node = node_of(v, held);
  // Holds the same name, so that a link followed would find the file again.
  const fs::path elsewhere = write(data() / "elsewhere" / "held.txt", "goes with its folder");
  // This name was never captured. If the walk followed the link, the file would be queued and the
  // count below would not be 0.
  write(data() / "elsewhere" / "new.txt", "must not be walked");

  bool swapped = false;
  // The hook runs when the walk comes to a folder, after the parent was listed with `sub` still in
  // it. Swapping there hits the gap between the two listings on every run, without a race.
  v.set_walk_hook([&](const fs::path& folder, std::uint64_t, bool) {
    // Acts once only; a further visit would otherwise remove the replacement that was just put
    // there.
    if (folder != docs / "sub" || swapped) return;
    swapped = true;
    fs::remove_all(docs / "sub");
    if (GetParam() == Swap::LinkToFolder)
      fs::create_directory_symlink(elsewhere.parent_path(), docs / "sub");
    if (GetParam() == Swap::File) write(docs / "sub", "a file now");
  });
  auto r = v.reconcile(docs, now);
  // The hook refers to local variables of this test and should not run in later walks.
  v.set_walk_hook({});
  // Without this check the test could pass without the swap ever having taken place.
  ASSERT_TRUE(swapped);
  ASSERT_TRUE(r.has_value()) << outcome(r);
  EXPECT_EQ(*r, 0u) << "nothing behind the swapped folder is queued";
  EXPECT_FALSE(v.unreachable().contains(id));
  EXPECT_EQ(newest_event(v, held_node).first, index::kEventDeleted);
  // The file beside the swapped folder has no event: the deletion is limited to what `sub` held.
  EXPECT_EQ(newest_event(v, node_of(v, keep)).first, 0);
  auto report = v.tick(now + kSecond);
  ASSERT_TRUE(report.has_value());
  // A folder that vanishes during the walk is an ordinary deletion, so the next tick must not
  // report it as a failure either.
  EXPECT_EQ(report->failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Swaps, VanishingFolderTest,
                         ::testing::Values(Swap::Removed, Swap::LinkToFolder, Swap::File),
                         [](const auto& info) {
                           switch (info.param) {
                             case Swap::Removed:
                               return "Removed";
                             case Swap::LinkToFolder:
                               return "LinkToFolder";
                             default:
                               return "File";
                           }
                         });

TEST_F(CaptureVaultTest, ANewFolderThatVanishesDuringTheWalkLeavesNoTrace) {
  Vault v = vault_with_docs(false);
  const fs::path docs = this->docs();
  write(docs / "fresh" / "a.txt", "new");
  // Removes the folder after its parent has been listed and before its own files are seen.
  v.set_walk_hook([&](const fs::path& folder, std::uint64_t, bool) {
    if (folder == docs / "fresh") fs::remove_all(folder);
  });
  auto r = v.reconcile(docs, kT0);
  v.set_walk_hook({});
  ASSERT_TRUE(r.has_value()) << outcome(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(v.queue().empty());
  // Nothing in this folder was ever captured, so there is nothing whose deletion could be
  // recorded, unlike in the test above.
  EXPECT_EQ(count(v, "SELECT count(*) FROM node_events"), 0);
}

// Compare the later test of a queued file that is simply gone, which leaves the queue without a
// failure. Here a file stands where a folder was, and that is reported.
TEST_F(CaptureVaultTest, AFileThatCannotBeReachedAnyMoreFailsOnceAndLeavesTheQueue) {
  Vault v = vault_with_docs(false);
  const fs::path docs = this->docs();
  const fs::path file = write(docs / "sub" / "a.txt", "soon unreachable");
  ASSERT_TRUE(v.queue_path(file, kT0, false).value());
  // Its folder becomes a file: the path leads nowhere, and looking again
  // within the same scan will not change that.
  fs::remove_all(docs / "sub");
  write(docs / "sub", "in the folder's place");

  std::int64_t now = kT0;
  const TickReport r = total(settle(v, now));
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(v.pending(), 0u);
  auto again = v.tick(now + kSecond);
  ASSERT_TRUE(again.has_value());
  // The failed file was taken out of the queue, so the next tick does not try it again and does
  // not repeat the report.
  ASSERT_EQ(again->failed, 0u);
  // The report named the file.
  v.queue_path(file, now, false);
  auto named = v.tick(now + 5 * kSecond);
  ASSERT_TRUE(named.has_value());
  ASSERT_EQ(named->failed_paths.size(), 1u);
  EXPECT_EQ(named->failed_paths[0].path, file);
  // The kind tells this apart from a missing file: a part of the path exists but is no folder.
  EXPECT_EQ(named->failed_paths[0].error.io_error()->kind, base::IoKind::NotADirectory);
}

// One path can have been captured under two nested protected folders, each with its own node. The
// history has to bring both together.
TEST_F(CaptureVaultTest, HistoryShowsEveryFolderRecordThatCapturedThePath) {
  Vault v = create(false);
  const fs::path docs = folder("docs");
  protect(v, docs);
  const fs::path inner = folder("docs/inner");
  protect(v, inner);
  const fs::path file = write(inner / "a.txt", "first");
  std::int64_t now = kT0;
  // Only the inner folder is reconciled, so the first revision belongs to its record.
  ASSERT_TRUE(v.reconcile(inner, now).has_value());
  settle(v, now);
  // Given up, the inner folder leaves its files to the outer one, which
  // captures them under its own record.
  ASSERT_TRUE(v.unprotect(inner).value());
  write(file, "second, captured through the outer folder");
  ASSERT_TRUE(v.reconcile(docs, now).has_value());
  settle(v, now);

  auto h = v.history(file);
  ASSERT_TRUE(h.has_value()) << outcome(h);
  ASSERT_EQ(h->size(), 2u);
  // Different nodes prove that the second capture was not simply added to the inner folder's
  // record.
  EXPECT_NE((*h)[0].node_id, (*h)[1].node_id);
  // The older revision comes first, though the two belong to different nodes.
  EXPECT_EQ(content_of(v, (*h)[0].id), "first");
  EXPECT_EQ(content_of(v, (*h)[1].id), "second, captured through the outer folder");
}

TEST_F(CaptureVaultTest, FilesGoneWithTheirFolderLeaveTheQueueAtTheNextReconcile) {
  Vault v = vault_with_docs(false);
  const fs::path docs = this->docs();
  const fs::path kept = write(docs / "kept.txt", "captured before");
  std::int64_t now = kT0;
  capture_docs(v, now);
  const std::int64_t kept_node = node_of(v, kept);
  // A burst still queued when the whole folder is deleted and made again:
  // the watcher hints every path it saw go.
  std::vector<fs::path> burst;
  // These files are queued but never captured, so they have no revisions when their folder
  // disappears.
  for (int i = 0; i < 20; ++i) {
    burst.push_back(write(docs / "burst" / ("f" + std::to_string(i) + ".txt"), "x"));
    ASSERT_TRUE(v.queue_path(burst.back(), now, false).has_value());
  }
  fs::remove_all(docs);
  fs::create_directories(docs);
  const fs::path fresh = write(docs / "fresh.txt", "made with the new folder");
  // Only the call's success is checked, not whether it queued the path; a hint for a path that is
  // gone must not be an error.
  for (const fs::path& p : burst) ASSERT_TRUE(v.queue_path(p, now, false).has_value());
  ASSERT_TRUE(v.queue_path(kept, now, false).has_value());

  // Of the files still on disk only `fresh.txt` is new. The same pass drops the 20 burst files and
  // `kept.txt` from the queue.
  ASSERT_EQ(v.reconcile(docs, now).value(), 1u);
  // This file had been captured, so its disappearance is recorded; the burst files were not and
  // merely leave the queue.
  EXPECT_EQ(newest_event(v, kept_node).first, index::kEventDeleted);
  EXPECT_EQ(v.pending(), 1u) << "only the new file waits";
  const TickReport r = total(settle(v, now));
  EXPECT_EQ(r.revisions.size(), 1u);
  EXPECT_EQ(r.failed, 0u);
  auto h = v.history(fresh);
  ASSERT_TRUE(h.has_value()) << outcome(h);
  EXPECT_EQ(h->size(), 1u);
}

// Two ways to be gone: one file vanishes together with its folder, and the other's name now
// belongs to a folder.
TEST_F(CaptureVaultTest, AQueuedFileThatIsGoneLeavesTheQueueWithoutAReconcile) {
  Vault v = vault_with_docs(false);
  const fs::path docs = this->docs();
  const fs::path file = write(docs / "sub" / "brief.txt", "soon gone");
  const fs::path other = write(docs / "dir-later", "a file first");
  std::int64_t now = kT0;
  ASSERT_TRUE(v.queue_path(file, now, false).value());
  ASSERT_TRUE(v.queue_path(other, now, false).value());
  fs::remove_all(docs / "sub");
  fs::remove(other);
  fs::create_directories(other);  // a folder in the file's place
  const TickReport r = total(settle(v, now));
  // Both entries leave through the ticks alone and neither counts as a failure, since a
  // short-lived file is nothing unusual.
  EXPECT_EQ(v.pending(), 0u);
  EXPECT_EQ(r.revisions.size(), 0u);
  EXPECT_EQ(r.failed, 0u);
}

// Where a link takes a folder's place after the files were captured.
enum class LinkAt { ProtectedFolder, FolderBelow };

// Runs once with the link in place of the protected folder and once with it one level below, as
// the final reconcile treats the two differently.
class FolderTurnedLinkTest : public CaptureVaultTest,
                             public ::testing::WithParamInterface<LinkAt> {};

TEST_P(FolderTurnedLinkTest, HintedFilesAreNeverReadThroughTheLink) {
  Vault v = create(false);
  const fs::path docs = folder("docs");
  const std::int64_t id = protect(v, docs);
  const fs::path a = write(docs / "sub" / "a.txt", "mine");
  std::int64_t now = kT0;
  capture_docs(v, now);
  const std::int64_t a_node = node_of(v, a);
  // The number before the link appears. Later checks compare against it, so a single file read
  // through the link would show.
  const std::int64_t revisions = count(v, "SELECT count(*) FROM revisions");

  // Elsewhere holds other content under the same names, and a new file.
  const fs::path replaced = GetParam() == LinkAt::ProtectedFolder ? docs : docs / "sub";
  const fs::path elsewhere = folder("elsewhere");
  // Places the foreign files so that `docs/sub/a.txt` resolves through the link in both variants:
  // under `elsewhere/sub` if docs is replaced, directly in `elsewhere` if sub is.
  const std::string inner = GetParam() == LinkAt::ProtectedFolder ? "sub/" : "";
  write(elsewhere / (inner + "a.txt"), "theirs, not mine");
  write(elsewhere / (inner + "new.txt"), "theirs too");
  fs::remove_all(replaced);
  fs::create_directory_symlink(elsewhere, replaced);
  // Makes sure the link really stands there; otherwise the checks below would prove nothing about
  // links.
  ASSERT_EQ(fs::read_symlink(replaced), elsewhere);

  // The changes seen through the link are hinted, as a watcher would.
  for (const fs::path& p : {a, docs / "sub" / "new.txt"}) (void)v.queue_path(p, now, false);
  if (GetParam() == LinkAt::FolderBelow) {
    auto r = v.reconcile(docs / "sub", now);
    EXPECT_FALSE(r.has_value()) << "the folder asked for is a link";
  }
  const TickReport r = total(settle(v, now));
  EXPECT_EQ(r.revisions.size(), 0u);
  EXPECT_EQ(count(v, "SELECT count(*) FROM revisions"), revisions);
  auto h = v.history(a);
  ASSERT_TRUE(h.has_value()) << outcome(h);
  ASSERT_EQ(h->size(), 1u);
  // The stored content is still the first one, so the history was not extended or changed by what
  // lies behind the link.
  EXPECT_EQ(content_of(v, h->back().id), "mine");

  auto full = v.reconcile(docs, now);
  // A link in place of the protected folder says nothing about the files that were there, so no
  // deletion may follow. One level down the protected tree can still be listed, and the absence is
  // certain.
  if (GetParam() == LinkAt::ProtectedFolder) {
    // Unreachable, as the walk finds it: nothing recorded as deleted.
    EXPECT_FALSE(full.has_value());
    EXPECT_TRUE(v.unreachable().contains(id));
    EXPECT_EQ(newest_event(v, a_node).first, 0);
  } else {
    // What the folder held is gone from the protected tree.
    ASSERT_TRUE(full.has_value()) << outcome(full);
    EXPECT_EQ(*full, 0u);
    EXPECT_EQ(newest_event(v, a_node).first, index::kEventDeleted);
  }
  // Settling again after the full reconcile shows that the walk queued nothing from behind the
  // link either.
  EXPECT_EQ(total(settle(v, now)).revisions.size(), 0u);
  EXPECT_EQ(count(v, "SELECT count(*) FROM revisions"), revisions);
}

INSTANTIATE_TEST_SUITE_P(Links, FolderTurnedLinkTest,
                         ::testing::Values(LinkAt::ProtectedFolder, LinkAt::FolderBelow),
                         [](const auto& info) {
                           return info.param == LinkAt::ProtectedFolder ? "ProtectedFolder"
                                                                        : "FolderBelow";
                         });

TEST_F(CaptureVaultTest, SourceStateOfAnAbsentFileAndOfAPathOutsideEveryFolder) {
  Vault v = vault_with_docs(false);
  const fs::path docs = this->docs();
  auto absent = v.source_meta(docs / "nothing.txt");
  ASSERT_TRUE(absent.has_value());
  // Two layers: the call succeeded, and the empty optional inside says there is no such file. A
  // path outside every protected folder is an error instead.
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(outcome(v.source_meta(data() / "elsewhere.txt")), "invalid path encoding or target");
}

}  // namespace
}  // namespace kestrin::vault::testing
