// The kernel's change source on a real folder tree.

#include "platform/file_events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace kestrin::platform::file_events {
namespace {

using namespace std::chrono_literals;

using TempDir = kestrin::testing::TempDir;

// The stream closes when the function returns, so the changes to the file have been made before
// the caller starts to wait for their events.
void write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Collects what the source reports; a test may hold the callback up.
class Collector {
 public:
  // The returned function points back to this collector, so the collector must outlive the source
  // that calls it. While held_ is set, a call waits inside the callback and blocks the thread that
  // delivers events. That wait releases mu_, so the test can still call hold() or has().
  Callback callback() {
    return [this](Result r) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !held_; });
      results_.push_back(std::move(r));
      cv_.notify_all();
    };
  }
  void hold(bool on) {
    std::lock_guard lock(mu_);
    held_ = on;
    // Without this wake-up a callback already waiting would not notice that the hold is off.
    cv_.notify_all();
  }
  // Waits until a result satisfies `match`.
  bool wait(const std::function<bool(const Result&)>& match, std::chrono::seconds budget = 5s) {
    std::unique_lock lock(mu_);
    // A new call starts at the first result again, so a change reported before the call still
    // counts. Within one call `seen` survives the wake-ups, so results already turned down are not
    // matched twice. `match` runs with mu_ locked and must not call into the collector.
    std::size_t seen = 0;
    return cv_.wait_for(lock, budget, [&] {
      for (; seen < results_.size(); ++seen) {
        if (match(results_[seen])) return true;
      }
      return false;
    });
  }
  // Looks at what has arrived so far and does not wait. A false answer therefore means little
  // until a later change has been seen, which is why tests wait for a marker file first.
  bool has(const std::function<bool(const Result&)>& match) {
    std::lock_guard lock(mu_);
    for (const Result& r : results_) {
      if (match(r)) return true;
    }
    return false;
  }
  std::vector<Result> taken() {
    std::lock_guard lock(mu_);
    return results_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Result> results_;
  bool held_ = false;
};

// An event of the kind (and sub-kind) that names the path.
std::function<bool(const Result&)> event(Kind kind, const fs::path& path,
                                         std::optional<ModifyKind> modify = std::nullopt) {
  // The matcher holds its own copies and stays valid after the arguments are gone. Without
  // `modify` any sub-kind passes. The path may be any one of those the event names, so a rename
  // passes whether its two names come in one event or in two.
  return [=](const Result& r) {
    const auto* e = std::get_if<Event>(&r);
    if (e == nullptr || e->kind != kind || (modify && e->modify != *modify)) return false;
    return std::find(e->paths.begin(), e->paths.end(), path) != e->paths.end();
  };
}

// Any event naming a path that lies in `folder`.
std::function<bool(const Result&)> anything_in(const fs::path& folder) {
  return [=](const Result& r) {
    const auto* e = std::get_if<Event>(&r);
    if (e == nullptr) return false;
    for (const fs::path& p : e->paths) {
      // Compares whole names: for the folder /t/one, the path /t/one/sub/q.txt matches and so does
      // /t/one itself, while /t/one2 differs at the last name.
      auto [a, b] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
      if (a == folder.end()) return true;
    }
    return false;
  };
}

class FileEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_inotify(collected_.callback());
    ASSERT_TRUE(s.has_value()) << s.error().text;
    source_ = std::move(*s);
  }
  // A test that ends early while holding leaves the callback waiting; it has to be let go before
  // the source is destroyed.
  void TearDown() override { collected_.hold(false); }

  // Members are destroyed in reverse order: the source first, then the collector its callback
  // points to, then the folder tree. Keep this order.
  TempDir tmp_;
  Collector collected_;
  std::unique_ptr<ChangeSource> source_;
};

TEST_F(FileEvents, ReportsTheChangesOfEveryFolderBelowTheWatchedOne) {
  const fs::path root = tmp_.path() / "docs";
  fs::create_directories(root / "deep" / "er");
  // deep/er exists before the watch starts, so the events below it show that watch() also covers
  // subfolders already there.
  ASSERT_TRUE(source_->watch(root).has_value());

  const fs::path a = root / "deep" / "er" / "a.txt";
  write(a, "one");
  EXPECT_TRUE(collected_.wait(event(Kind::Create, a)));
  EXPECT_TRUE(collected_.wait(event(Kind::Modify, a, ModifyKind::Data)));

  const fs::path b = root / "deep" / "b.txt";
  fs::rename(a, b);
  EXPECT_TRUE(collected_.wait(event(Kind::Modify, a, ModifyKind::Name)));
  EXPECT_TRUE(collected_.wait(event(Kind::Modify, b, ModifyKind::Name)));

  fs::remove(b);
  EXPECT_TRUE(collected_.wait(event(Kind::Remove, b)));
}

TEST_F(FileEvents, FoldersThatAppearAreWatchedWithWhatTheyHold) {
  const fs::path root = tmp_.path() / "docs";
  fs::create_directories(root);
  ASSERT_TRUE(source_->watch(root).has_value());

  // Made in place.
  const fs::path made = root / "made";
  fs::create_directories(made);
  EXPECT_TRUE(collected_.wait(event(Kind::Create, made)));

  // Moved in from outside with a folder already inside it.
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside / "inner");
  write(outside / "inner" / "old.txt", "old");
  const fs::path moved = root / "moved";
  fs::rename(outside, moved);
  // The folder comes in by a rename, so it shows as a name change and not as a Create. Waiting for
  // it gives the source time to take up the folder before the test writes inside.
  EXPECT_TRUE(collected_.wait(event(Kind::Modify, moved, ModifyKind::Name)));

  // Changes inside both are seen from now on.
  write(made / "x.txt", "x");
  write(moved / "inner" / "y.txt", "y");
  EXPECT_TRUE(collected_.wait(event(Kind::Create, made / "x.txt")));
  EXPECT_TRUE(collected_.wait(event(Kind::Create, moved / "inner" / "y.txt")));

  // A folder renamed inside the tree reports under its new name only.
  const fs::path renamed = root / "renamed";
  fs::rename(moved, renamed);
  EXPECT_TRUE(collected_.wait(event(Kind::Modify, renamed, ModifyKind::Name)));
  write(renamed / "inner" / "z.txt", "z");
  EXPECT_TRUE(collected_.wait(event(Kind::Create, renamed / "inner" / "z.txt")));
  // The new name has been reported by now, so a second report under the old name would point to a
  // path kept from before the rename.
  EXPECT_FALSE(collected_.has(event(Kind::Create, moved / "inner" / "z.txt")));
}

TEST_F(FileEvents, LinksAreNotFollowed) {
  const fs::path root = tmp_.path() / "docs";
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(root);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, root / "link");
  ASSERT_TRUE(source_->watch(root).has_value());

  write(elsewhere / "secret.txt", "not ours");
  // A change inside the tree after it shows that the first one had its turn.
  write(root / "marker.txt", "m");
  ASSERT_TRUE(collected_.wait(event(Kind::Create, root / "marker.txt")));
  // A followed link could report under the target's path or under the link's, so both are checked.
  EXPECT_FALSE(collected_.has(anything_in(elsewhere)));
  EXPECT_FALSE(collected_.has(anything_in(root / "link")));
}

TEST_F(FileEvents, AWatchedFolderThatGoesAwayIsReportedLost) {
  const fs::path root = tmp_.path() / "docs";
  fs::create_directories(root / "sub");
  ASSERT_TRUE(source_->watch(root).has_value());
  // An inotify watch belongs to the folder itself and not to its path, so it would go on reporting
  // after the move unless the source drops it.
  fs::rename(root, tmp_.path() / "gone");
  EXPECT_TRUE(collected_.wait([&](const Result& r) {
    const auto* e = std::get_if<WatchError>(&r);
    return e != nullptr && e->lost == root;
  }));
  // Nothing of the moved tree is reported under the old name.
  write(tmp_.path() / "gone" / "sub" / "late.txt", "late");
  fs::create_directories(root);
  ASSERT_TRUE(source_->watch(root).has_value());
  write(root / "back.txt", "b");
  // This marker is written after late.txt, so once it arrives a stale report of late.txt would be
  // in the results too.
  ASSERT_TRUE(collected_.wait(event(Kind::Create, root / "back.txt")));
  EXPECT_FALSE(collected_.has(event(Kind::Create, root / "sub" / "late.txt")));
}

TEST_F(FileEvents, LostEventsAskForARescan) {
  const fs::path root = tmp_.path() / "docs";
  fs::create_directories(root);
  ASSERT_TRUE(source_->watch(root).has_value());
  write(root / "first.txt", "1");
  ASSERT_TRUE(collected_.wait(event(Kind::Create, root / "first.txt")));

  // While the event thread is held up, more changes than the kernel queues.
  collected_.hold(true);
  // Gives the event thread something to deliver, and the pause lets it get stuck in the held
  // callback before the flood starts.
  write(root / "second.txt", "2");
  std::this_thread::sleep_for(200ms);
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  // Stays in force when the limit file cannot be opened.
  long queued = 16384;
  limit >> queued;
  // A new file causes at least two events, its creation and its data. With a limit of 16384 the
  // loop writes 8292 files, so at least 16584 events, more than the queue takes.
  for (long i = 0; i < queued / 2 + 100; ++i) {
    write(root / ("churn-" + std::to_string(i)), std::to_string(i));
  }
  // Made while the queue is full: its own event is lost.
  fs::create_directories(root / "late");
  collected_.hold(false);
  // The write into `late` has to come after this event: the test relies on the folder being
  // watched by the time the rescan is reported.
  EXPECT_TRUE(collected_.wait([](const Result& r) {
    const auto* e = std::get_if<Event>(&r);
    return e != nullptr && e->rescan;
  }));
  // Yet it is watched from then on.
  write(root / "late" / "x.txt", "x");
  EXPECT_TRUE(collected_.wait(event(Kind::Create, root / "late" / "x.txt")));
}

TEST_F(FileEvents, UnwatchedFoldersReportNothing) {
  const fs::path one = tmp_.path() / "one";
  const fs::path two = tmp_.path() / "two";
  fs::create_directories(one / "sub");
  fs::create_directories(two);
  ASSERT_TRUE(source_->watch(one).has_value());
  ASSERT_TRUE(source_->watch(two).has_value());
  ASSERT_TRUE(source_->unwatch(one).has_value());
  // A second unwatch of the same folder is an error, not a silent success.
  EXPECT_FALSE(source_->unwatch(one).has_value());

  write(one / "sub" / "quiet.txt", "q");
  write(two / "loud.txt", "l");
  ASSERT_TRUE(collected_.wait(event(Kind::Create, two / "loud.txt")));
  EXPECT_FALSE(collected_.has(anything_in(one)));
}

TEST_F(FileEvents, AFolderThatCannotBeWatchedIsAnError) {
  EXPECT_FALSE(source_->watch(tmp_.path() / "missing").has_value());
  write(tmp_.path() / "plain", "not a folder");
  EXPECT_FALSE(source_->watch(tmp_.path() / "plain").has_value());
}

}  // namespace
}  // namespace kestrin::platform::file_events
