#include "platform/job_folder_system.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "platform/paths.h"
#include "platform/wide_text.h"

namespace vesk::platform {

namespace {

HANDLE OpenUnshared(const std::string& path, DWORD disposition) {
  // No sharing at all: while it is open, every other open of the file fails with a sharing violation. A
  // reparse point is opened as itself, never followed.
  return CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool IsReparsePoint(HANDLE handle, bool* isDirectory) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(handle, &info) == 0) return true;  // unknown: taken as a link
  if (isDirectory != nullptr) *isDirectory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

bool HeldFolder::Open(const std::string& path) {
  Close();
  m_nLastError = 0;
  if (path.empty()) {
    m_nLastError = ENOENT;
    return false;
  }
  // Without delete sharing: while it is open nobody renames, moves or deletes it, so its name keeps naming it.
  const HANDLE handle = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    m_nLastError = ErrnoFromSystemError(GetLastError());
    return false;
  }
  bool isDirectory = false;
  if (IsReparsePoint(handle, &isDirectory) || !isDirectory) {
    m_nLastError = ELOOP;
    CloseHandle(handle);
    return false;
  }
  m_handle = reinterpret_cast<intptr_t>(handle);
  m_strPath = path;
  return true;
}

void HeldFolder::Close() {
  if (m_handle == kNone) return;
  CloseHandle(reinterpret_cast<HANDLE>(m_handle));
  m_handle = kNone;
  m_strPath.clear();
}

bool HeldFolder::ListFiles(std::vector<std::string>& names) const {
  names.clear();
  if (m_handle == kNone) return false;
  WIN32_FIND_DATAW entry{};
  const HANDLE find = FindFirstFileExW(Widen(JoinPath(m_strPath, "*")).c_str(), FindExInfoBasic, &entry,
                                       FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    names.push_back(Narrow(entry.cFileName, wcslen(entry.cFileName)));
  } while (FindNextFileW(find, &entry) != 0);
  FindClose(find);
  std::sort(names.begin(), names.end());
  return true;
}

bool HeldFolder::DeleteEntry(const std::string& name) const {
  // DeleteFileW removes a symbolic link itself, never its target.
  return m_handle != kNone && !name.empty() && ::DeleteFileW(Widen(JoinPath(m_strPath, name)).c_str()) != 0;
}

bool HeldFile::Create(const HeldFolder& folder, const std::string& name) {
  Release(false);
  if (!folder.IsOpen() || name.empty()) return false;
  const std::string path = JoinPath(folder.Path(), name);
  const HANDLE handle = OpenUnshared(path, CREATE_NEW);
  if (handle == INVALID_HANDLE_VALUE) return false;
  m_handle = reinterpret_cast<intptr_t>(handle);
  m_strName = name;
  m_strPath = path;
  return true;
}

HeldFile::Take HeldFile::TryTake(const HeldFolder& folder, const std::string& name) {
  Release(false);
  if (!folder.IsOpen() || name.empty()) return Take::kMissing;
  const std::string path = JoinPath(folder.Path(), name);
  const HANDLE handle = OpenUnshared(path, OPEN_EXISTING);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Take::kMissing : Take::kHeld;
  }
  if (IsReparsePoint(handle, nullptr)) {
    CloseHandle(handle);
    return Take::kHeld;
  }
  m_handle = reinterpret_cast<intptr_t>(handle);
  m_strName = name;
  m_strPath = path;
  return Take::kTaken;
}

void HeldFile::Release(bool remove) {
  if (m_handle == kNone) return;
  // A file opened without sharing cannot be deleted while open: closed first.
  CloseHandle(reinterpret_cast<HANDLE>(m_handle));
  if (remove) ::DeleteFileW(Widen(m_strPath).c_str());
  m_handle = kNone;
  m_strName.clear();
  m_strPath.clear();
}

bool MakeNewDirectory(const std::string& path, int* error) {
  const bool made = !path.empty() && ::CreateDirectoryW(Widen(path).c_str(), nullptr) != 0;
  if (error != nullptr) *error = made ? 0 : (path.empty() ? ENOENT : ErrnoFromSystemError(GetLastError()));
  return made;
}

bool RemoveEmptyDirectory(const std::string& path) {
  // A directory link of that name is removed as the link, never its target's content.
  return !path.empty() && RemoveDirectoryW(Widen(path).c_str()) != 0;
}

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(GetCurrentProcessId());
}

}  // namespace vesk::platform
