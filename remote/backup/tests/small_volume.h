#pragma once
// Tests of targets whose disk fills up: each runs again in a child process
// in a mount namespace of its own (without the test library that makes every
// volume look roomy), where the folder the server writes to is a small tmpfs;
// nothing stays mounted.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/file.h"
#include "testing/temp_dir.h"

namespace kestrin_remote::backup::testing {

inline constexpr const char* kChildVar = "KESTRIN_TEST_SMALL_VOLUME";

// Runs the current test again in a child process with a mount namespace of
// its own; true in that child, false (with the child's outcome checked) in
// the parent.
inline bool in_own_mount_namespace() {
  if (std::getenv(kChildVar) != nullptr) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  kestrin::testing::TempDir out("full-target");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "env -u LD_PRELOAD " + std::string(kChildVar) +
                              "=1 unshare -m --propagation private '" + self +
                              "' --gtest_filter='" + filter + "' > '" +
                              (out.path() / "child.out").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  const auto text = kestrin::base::read_file(out.path() / "child.out");
  const std::string said = text ? std::string(kestrin::base::as_text(*text)) : "";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;
  return false;
}

// A tmpfs over a folder, with the folder's owner and mode; unmounted when
// dropped.
class SmallVolume {
 public:
  SmallVolume(std::filesystem::path at, std::string_view size) : at_(std::move(at)) {
    struct stat st {};
    EXPECT_EQ(::stat(at_.c_str(), &st), 0) << at_;
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    const std::string data = "size=" + std::string(size) + ",mode=" + mode +
                             ",uid=" + std::to_string(st.st_uid) +
                             ",gid=" + std::to_string(st.st_gid);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, data.c_str()) == 0;
    EXPECT_TRUE(mounted_) << at_ << ": " << std::strerror(errno);
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  void grow() {
    EXPECT_EQ(::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT, "size=96m"), 0)
        << std::strerror(errno);
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace kestrin_remote::backup::testing
