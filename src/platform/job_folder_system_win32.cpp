#include "platform/job_folder_system.h"

#include <windows.h>

#include "platform/wide_text.h"

namespace vesk::platform {

namespace {

HANDLE OpenUnshared(const std::string& path, DWORD disposition) {
  // No sharing at all: while it is open, every other open of the file fails with a sharing violation.
  return CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool HeldFile::Create(const std::string& path) {
  Release(false);
  const HANDLE handle = OpenUnshared(path, CREATE_NEW);
  if (handle == INVALID_HANDLE_VALUE) return false;
  m_handle = reinterpret_cast<intptr_t>(handle);
  m_strPath = path;
  return true;
}

HeldFile::Take HeldFile::TryTake(const std::string& path) {
  Release(false);
  const HANDLE handle = OpenUnshared(path, OPEN_EXISTING);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Take::kMissing : Take::kHeld;
  }
  m_handle = reinterpret_cast<intptr_t>(handle);
  m_strPath = path;
  return Take::kTaken;
}

void HeldFile::Release(bool remove) {
  if (m_handle == kNone) return;
  // A file opened without sharing cannot be deleted while open: closed first.
  CloseHandle(reinterpret_cast<HANDLE>(m_handle));
  if (remove) DeleteFileW(Widen(m_strPath).c_str());
  m_handle = kNone;
  m_strPath.clear();
}

bool MakeNewDirectory(const std::string& path) {
  return !path.empty() && CreateDirectoryW(Widen(path).c_str(), nullptr) != 0;
}

bool RemoveEmptyDirectory(const std::string& path) {
  return !path.empty() && RemoveDirectoryW(Widen(path).c_str()) != 0;
}

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(GetCurrentProcessId());
}

}  // namespace vesk::platform
