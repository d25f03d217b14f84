#include "platform/volume.h"

#include <windows.h>

#include <vector>

#include "platform/wide_text.h"

namespace vesk::platform {
namespace {

// Root of the volume holding path, with its trailing separator ("C:\", "\\server\share\"); empty when the
// system cannot tell. A path that does not exist yet still names its volume.
std::wstring VolumeRoot(const std::string& path, DWORD* error) {
  if (path.empty()) {
    if (error != nullptr) *error = ERROR_PATH_NOT_FOUND;
    return std::wstring();
  }
  const std::wstring wide = Widen(path);
  std::vector<wchar_t> root(wide.size() + MAX_PATH + 2);
  if (GetVolumePathNameW(wide.c_str(), root.data(), static_cast<DWORD>(root.size())) == 0) {
    if (error != nullptr) *error = GetLastError();
    return std::wstring();
  }
  std::wstring result(root.data());
  if (!result.empty() && result.back() != L'\\') result.push_back(L'\\');
  return result;
}

}  // namespace

std::string VolumeOfFolder(const std::string& folder) {
  std::wstring root = VolumeRoot(folder.empty() ? std::string(".") : folder, nullptr);
  if (root.empty()) {
    // A drive-letter path still names its drive.
    if (folder.size() >= 2 && folder[1] == ':') return folder.substr(0, 2);
    return folder.empty() ? std::string(".") : folder;
  }
  while (!root.empty() && root.back() == L'\\') root.pop_back();
  return Narrow(root);
}

bool VolumeFreeBytes(const std::string& path, uint64_t& freeBytes, int* error) {
  freeBytes = 0;
  DWORD failure = 0;
  // Only an existing path is asked about (the system would name the volume of any path text).
  if (!path.empty() && GetFileAttributesW(Widen(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (error != nullptr) *error = ErrnoFromSystemError(GetLastError());
    return false;
  }
  std::wstring root = VolumeRoot(path, &failure);
  ULARGE_INTEGER available{}, total{}, free{};
  if (root.empty() || GetDiskFreeSpaceExW(root.c_str(), &available, &total, &free) == 0) {
    if (error != nullptr) *error = ErrnoFromSystemError(root.empty() ? failure : GetLastError());
    return false;
  }
  // All free bytes of the volume, not only those the user's quota leaves.
  freeBytes = free.QuadPart;
  return true;
}

bool VolumeFileSystemName(const std::string& path, std::string& name) {
  name.clear();
  const std::wstring root = VolumeRoot(path, nullptr);
  if (root.empty()) return false;
  wchar_t fileSystem[MAX_PATH + 1] = {0};
  if (GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fileSystem, MAX_PATH + 1) == 0)
    return false;
  name = Narrow(fileSystem, wcslen(fileSystem));
  return !name.empty();
}

}  // namespace vesk::platform
