#include "platform/volumes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace kestrin::platform {
namespace {

namespace fs = std::filesystem;

TEST(MountPoints, ReadsTheFifthFieldWithItsEscapesUndone) {
  const std::string table =
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "40 28 0:50 / /media/My\\040Disk rw - vfat /dev/sdb1 rw\n"
      "41 28 0:51 /sub /srv/back\\134slash\\011tab rw - ext4 /dev/sdc1 rw\n"
      "short line\n"
      "42 28 0:52 / relative rw - tmpfs tmpfs rw\n"
      "43 28 0:53 / /ends\\04 rw - tmpfs tmpfs rw";
  const std::vector<fs::path> expected = {"/", "/media/My Disk", "/srv/back\\slash\ttab",
                                          "/ends\\04"};
  EXPECT_EQ(mount_points(table), expected);
}

TEST(MountPointOf, IsTheMountPointOfTheFileSystemThatHoldsThePath) {
  EXPECT_EQ(mount_point_of("/").value(), fs::path("/"));
  // The process file system is mounted on its own.
  const fs::path proc_self = fs::canonical("/proc/self");
  EXPECT_EQ(mount_point_of(proc_self).value(), fs::path("/proc"));

  // Any other folder: a mount point on the folder's own device, whose parent
  // lies on another device (or which is the root).
  const fs::path here = fs::canonical(fs::temp_directory_path());
  const fs::path root = mount_point_of(here).value();
  struct stat a {
  }, b{}, up{};
  ASSERT_EQ(::stat(here.c_str(), &a), 0);
  ASSERT_EQ(::stat(root.c_str(), &b), 0);
  EXPECT_EQ(a.st_dev, b.st_dev);
  EXPECT_TRUE(here.string().starts_with(root.string()));
  if (root != "/") {
    ASSERT_EQ(::stat(root.parent_path().c_str(), &up), 0);
    EXPECT_NE(up.st_dev, b.st_dev);
  }

  EXPECT_FALSE(mount_point_of("/nonexistent/kestrin-volume-test").has_value());
}

}  // namespace
}  // namespace kestrin::platform
