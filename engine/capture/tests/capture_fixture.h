#pragma once
// A small vault for the capture tests: the journal tests' index and store,
// a folder of source files and a private spool folder.

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "base/file.h"
#include "engine/capture/capture.h"
#include "engine/index/tests/journal_fixture.h"

namespace kestrin::capture::testing {

namespace fs = std::filesystem;

// The message of a failed result, or "ok".
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

class FileCaptureTest : public journal::testing::JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    src_ = dir_ / "src";
    spool_ = dir_ / "spool";
    fs::create_directories(src_);
    fs::create_directories(spool_);
    ::chmod(spool_.c_str(), 0700);
    settings_.spool = spool_;
  }

  fs::path write_file(const std::string& name, base::ByteView content) {
    const fs::path p = src_ / name;
    EXPECT_TRUE(base::replace_file(p, content, {.mode = 0644, .sync_folder = false}).has_value());
    return p;
  }
  fs::path write_file(const std::string& name, std::string_view content) {
    return write_file(name, base::as_bytes(content));
  }

  // A chain of `n` folders under the root, each inside the one before; the
  // file under the k-th lies k + 1 names deep.
  std::vector<std::int64_t> folder_chain(int n) {
    std::vector<std::int64_t> chain;
    std::optional<std::int64_t> parent;
    for (int i = 0; i < n; ++i) {
      auto id =
          idx().upsert_node({root_, parent, journal::testing::bytes("n"),
                             journal::testing::bytes("k" + std::to_string(i)), index::kNodeFolder});
      EXPECT_TRUE(id.has_value());
      if (!id) break;
      chain.push_back(*id);
      parent = *id;
    }
    return chain;
  }

  // Each preparation takes the next generation, as the vault hands them out.
  Result<Prep> prepare_file(std::int64_t node_id, const fs::path& path) {
    return capture::prepare(idx(), store(), node_id, path, now_, ++generation_, settings_);
  }

  // Prepares and commits the file; answers the new revision, or none when
  // the file was unchanged.
  std::optional<index::Revision> capture_file(std::int64_t node_id, const fs::path& path) {
    auto prep = prepare_file(node_id, path);
    EXPECT_TRUE(prep.has_value()) << outcome(prep);
    if (!prep || std::holds_alternative<Unchanged>(*prep)) return std::nullopt;
    auto done = commit_one(idx(), store(), std::move(std::get<std::unique_ptr<Prepared>>(*prep)));
    EXPECT_TRUE(done.has_value()) << outcome(done);
    if (!done) return std::nullopt;
    auto rev = idx().revision(std::get<Captured>(*done).revision_id);
    EXPECT_TRUE(rev.has_value() && rev->has_value());
    return **rev;
  }

  // Nothing of any preparation is left in the spool folder.
  void expect_spool_empty() {
    for (const auto& e : fs::directory_iterator(spool_))
      ADD_FAILURE() << "left behind: " << e.path();
  }

  fs::path src_;
  fs::path spool_;
  CaptureSettings settings_;
  std::int64_t now_ = 1'700'000'000'000'000'000;
  std::uint64_t generation_ = 0;
};

}  // namespace kestrin::capture::testing
