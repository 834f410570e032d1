// Repairs of a shared folder: which files are read again, what is reported,
// and the progress record in the status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/blake3.h"
#include "sync/folder/folder.h"
#include "sync/service/service.h"
#include "sync/service/store.h"
#include "testing/temp_dir.h"

namespace {

using namespace kestrin_sync::service;
using kestrin::testing::TempDir;
namespace fs = std::filesystem;
namespace folder = kestrin_sync::folder;
namespace json = kestrin::json;
using namespace std::chrono_literals;

constexpr const char* kShare = "00000000000000d1";

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The file's entry as a scan would make it.
folder::Entry scanned(const fs::path& root, const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat((root / p).c_str(), &st), 0);
  return folder::Entry{p, *folder::hash_file(root / p), static_cast<std::uint64_t>(st.st_size),
                       folder::mtime_ns(st)};
}

// A named pipe's entry: empty, with its own modification time.
folder::Entry scanned_pipe(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return folder::Entry{p.filename().string(), kestrin::base::blake3(std::string_view()).hex(), 0,
                       folder::mtime_ns(st)};
}

// Rewrites a file in place, keeping its size and modification time.
void corrupt(const fs::path& p, std::string_view text) {
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  {
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class Repair : public ::testing::Test {
 protected:
  TempDir data{"svc"}, root{"share"};
  std::shared_ptr<SyncService> svc;
  fs::path state;

  void start(const fs::path& folder_path) {
    Store st;
    Share s;
    s.id = kShare;
    s.name = "share";
    s.folder = folder_path.string();
    s.owner = true;
    st.shares.push_back(s);
    ASSERT_TRUE(save_store(data.path(), st));
    Options o;
    o.port = 0;
    o.local_only = true;
    auto started = SyncService::start_with(data.path(), "Here", o);
    ASSERT_TRUE(started);
    svc = *started;
    state = data / "shares" / kShare;
  }
  void TearDown() override {
    if (svc) svc->shutdown();
  }

  // The share's repair record once it left "running" (null while it runs
  // after the limit).
  json::Value finished(std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    json::Value last(nullptr);
    while (std::chrono::steady_clock::now() < until) {
      const json::Value status = svc->status();
      last = json::Value(nullptr);
      if (const json::Value* list = status.find("repairs"); list && list->as_array()) {
        for (const auto& v : *list->as_array()) {
          if (*v.find("share")->as_string() == kShare) last = v;
        }
      }
      if (!last.is_null() && *last.find("state")->as_string() != "running") return last;
      std::this_thread::sleep_for(20ms);
    }
    return json::Value(nullptr);
  }
};

TEST_F(Repair, ReportsContentChangedBehindTheFileSystemsBack) {
  start(root.path());
  folder::LocalIndex index;
  // 250 damaged files: the first 200 in path order are listed.
  for (int i = 0; i < 250; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "bad/%03d.txt", i);
    put(root / name, "good content");
    index.files[name] = scanned(root.path(), name);
    corrupt(root / name, "evil");
  }
  put(root / "ok.txt", "fine");
  index.files["ok.txt"] = scanned(root.path(), "ok.txt");
  // Edited the usual way: a new modification time, so not read.
  put(root / "edited.txt", "before");
  index.files["edited.txt"] = scanned(root.path(), "edited.txt");
  index.files["edited.txt"].m -= 5'000'000'000;
  put(root / "edited.txt", "after!");
  index.files["gone.txt"] = folder::deleted_entry("gone.txt");
  index.files["missing.txt"] = folder::Entry{"missing.txt", std::string(64, 'a'), 1, 1};
  ASSERT_TRUE(folder::save_index(state, index));

  ASSERT_TRUE(svc->repair(kShare));
  const json::Value v = finished();
  ASSERT_FALSE(v.is_null());
  EXPECT_EQ(*v.find("state")->as_string(), "done");
  EXPECT_EQ(*v.find("checked")->as_u64(), 251u);
  EXPECT_EQ(*v.find("damaged_total")->as_u64(), 250u);
  const auto& listed = *v.find("damaged")->as_array();
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(*listed.front().as_string(), "bad/000.txt");
  EXPECT_EQ(*listed.back().as_string(), "bad/199.txt");
  EXPECT_TRUE(v.find("error")->is_null());
  EXPECT_EQ(*v.find("placeholders_fixed")->as_u64(), 0u);
  // A repair only reports: the files and the index stay as they are.
  EXPECT_EQ(folder::load_index(state).files.at("bad/000.txt"), index.files.at("bad/000.txt"));
}

TEST_F(Repair, OneAtATimePerShareAndAMissingFolderFails) {
  start(root.path());
  EXPECT_EQ(svc->repair("00000000000000ff").error().message(), "no such shared folder");
  // A pipe listed as an empty file holds the repair at its read until a
  // writer comes and goes.
  const fs::path pipe = root / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  folder::LocalIndex index;
  index.files["pipe"] = scanned_pipe(pipe);
  ASSERT_TRUE(folder::save_index(state, index));
  ASSERT_TRUE(svc->repair(kShare));
  auto again = svc->repair(kShare);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "a repair is running");
  EXPECT_EQ(again.error().kind, kestrin::base::IoKind::WouldBlock);
  {
    const int fd = ::open(pipe.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  const json::Value first = finished();
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(*first.find("checked")->as_u64(), 1u);
  EXPECT_EQ(*first.find("damaged_total")->as_u64(), 0u);
  fs::remove(pipe);

  // Once it ended a new one starts afresh; without its folder it fails.
  fs::rename(root.path(), root.path().string() + "-moved");
  ASSERT_TRUE(svc->repair(kShare));
  const json::Value second = finished();
  fs::rename(root.path().string() + "-moved", root.path());
  ASSERT_FALSE(second.is_null());
  EXPECT_EQ(*second.find("state")->as_string(), "failed");
  EXPECT_EQ(*second.find("error")->as_string(), "the shared folder is missing on this computer");
  EXPECT_EQ(*second.find("checked")->as_u64(), 0u);
}

}  // namespace
