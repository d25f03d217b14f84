#include "platform/volume.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vesk::platform::FileSystemNameFromMountInfo;

TEST(Volume, FreeBytesOfTheTempFolder) {
  uint64_t freeBytes = 0;
  ASSERT_TRUE(vesk::platform::VolumeFreeBytes("/tmp", freeBytes));
  EXPECT_GT(freeBytes, 0u);
  int error = 0;
  EXPECT_FALSE(vesk::platform::VolumeFreeBytes("/no/such/folder/anywhere", freeBytes, &error));
  EXPECT_EQ(freeBytes, 0u);
  EXPECT_NE(error, 0);
  EXPECT_FALSE(vesk::platform::VolumeFreeBytes("", freeBytes));
}

TEST(Volume, FileSystemNameOfTheRootAndOfMissingPaths) {
  std::string name;
  ASSERT_TRUE(vesk::platform::VolumeFileSystemName("/", name));
  EXPECT_FALSE(name.empty());
  // A path that does not exist yet belongs to the volume of its nearest existing parent.
  std::string tmpName;
  ASSERT_TRUE(vesk::platform::VolumeFileSystemName("/tmp", tmpName));
  std::string missing;
  ASSERT_TRUE(vesk::platform::VolumeFileSystemName("/tmp/no-such-dir/file.bin", missing));
  EXPECT_EQ(missing, tmpName);
  EXPECT_FALSE(vesk::platform::VolumeFileSystemName("", name));
  EXPECT_TRUE(name.empty());
}

const char kMountInfo[] =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:25 / /tmp rw,nosuid - tmpfs tmpfs rw\n"
    "31 22 8:17 / /media/usb rw - vfat /dev/sdb1 rw,fmask=0022\n"
    "32 22 8:18 / /media/old\\040disk rw - msdos /dev/sdb2 rw\n"
    "33 22 8:19 / /mnt/f rw - fat /dev/sdb3 rw\n"
    "34 22 8:20 / /mnt/data rw shared:5 master:2 - xfs /dev/sdc1 rw\n"
    "35 34 8:21 / /mnt/data/deep rw - btrfs /dev/sdc2 rw\n"
    "36 22 8:22 / /mnt/data rw - ext3 /dev/sdd1 rw\n"
    "garbage line\n";

TEST(Volume, LongestContainingMountPointNamesTheFileSystem) {
  struct {
    const char* path;
    const char* name;
  } const cases[] = {
      {"/", "ext4"},
      {"/home/user/file", "ext4"},
      {"/tmp", "tmpfs"},
      {"/tmp/x/y", "tmpfs"},
      {"/tmpfoo", "ext4"},  // a mount point contains only paths below it, not names that begin alike
      {"/media/usb/movie.mkv", "FAT32"},
      {"/media/old disk/a", "FAT32"},  // escaped blank in the mount point
      {"/mnt/f", "FAT32"},
      {"/mnt/data/deep/x", "btrfs"},
      {"/mnt/data/x", "ext3"},  // the later mount on the same point hides the earlier one
  };
  for (const auto& c : cases) EXPECT_EQ(FileSystemNameFromMountInfo(kMountInfo, c.path), c.name) << c.path;
  EXPECT_EQ(FileSystemNameFromMountInfo("", "/"), "");
  EXPECT_EQ(FileSystemNameFromMountInfo("30 22 0:25 / /tmp rw - tmpfs tmpfs rw\n", "/home"), "");
}

}  // namespace
