// Volumes: free space and file-system name of the volume that holds a path.
#pragma once

#include <cstdint>
#include <string>

namespace vesk::platform {

// The volume text that names the volume of a folder in messages and volume queries: on POSIX systems the
// folder itself, on Windows its drive ("C:") or share ("\\server\share"), without a trailing separator.
std::string VolumeOfFolder(const std::string& folder);

// Total free bytes of the volume holding path (all free blocks, not only those left to this user);
// false (and errno in *error when given) when the volume cannot be queried.
bool VolumeFreeBytes(const std::string& path, uint64_t& freeBytes, int* error = nullptr);

// File-system name of the volume holding path. POSIX systems: "FAT32" for any FAT volume (vfat, msdos, fat),
// else the system's type name ("ext4", "tmpfs", ...); the volume is the longest mount point containing the
// path, and a path that does not exist yet is looked up through its nearest existing parent. Windows: the
// name the system gives the volume ("NTFS", "FAT32", "FAT", "exFAT"). False when no volume is found.
bool VolumeFileSystemName(const std::string& path, std::string& name);

// The mount-table part of VolumeFileSystemName: the name (as above) of the longest mount point of a
// mountinfo text (the format of /proc/self/mountinfo) containing the absolute, resolved path. Empty when
// none does.
std::string FileSystemNameFromMountInfo(const std::string& mountInfo, const std::string& resolvedPath);

}  // namespace vesk::platform
