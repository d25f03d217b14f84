// The `vesk` command's system calls on Windows.
#include <windows.h>
#include <direct.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "vesk_platform.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
// The console mode bit that ErrorTerminalTakesEscapes switches on, defined here for SDK headers
// that lack it.
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace vesk_cli {

const char kPathSeparator = '\\';

namespace {

// Ctrl-C, Ctrl-Break and the console's close, counted for the waiting thread (the handler runs on a thread
// of the system's).
std::mutex g_interruptLock;
std::condition_variable g_interruptSignal;
// The difference between this and g_interruptsTaken is the number of interrupts not yet reported.
// Two quick presses of Ctrl-C therefore make WaitInterrupt return true twice. Both counters and
// g_wake are touched only under g_interruptLock.
int g_interrupts = 0;
int g_interruptsTaken = 0;
bool g_wake = false;

BOOL WINAPI CountInterrupt(DWORD) {
  {
    std::lock_guard<std::mutex> guard(g_interruptLock);
    ++g_interrupts;
  }
  g_interruptSignal.notify_all();
  // TRUE marks the event as handled; otherwise the default handler would end the process on Ctrl-C
  // before the waiting thread could react.
  return TRUE;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

bool SetVariable(const char* name, const std::string& value) { return _putenv_s(name, value.c_str()) == 0; }

bool AbsolutePath(const std::string& path, std::string* absolute) {
  char resolved[_MAX_PATH];
  if (_fullpath(resolved, path.c_str(), sizeof resolved) == nullptr) return false;
  // _fullpath only works on the text of the path and does not look at the disk, so existence needs
  // this separate check (mode 0).
  if (_access(resolved, 0) != 0) return false;
  *absolute = resolved;
  return true;
}

std::string BaseName(const std::string& path) {
  size_t at = path.size();
  while (at > 0 && !IsSeparator(path[at - 1]) && path[at - 1] != ':') --at;
  return path.substr(at);
}

bool PlainFileName(const std::string& name) {
  // A colon is refused along with both separators, since it would name a drive or an alternate
  // data stream instead of a plain file in the folder.
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string::npos;
}

bool NameTaken(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool FolderWritable(const std::string& folder) { return _access(folder.c_str(), 2) == 0; }

bool FileReadable(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

std::string TemporaryFolder() {
  char base[MAX_PATH + 1] = {0};
  const DWORD length = GetTempPathA(MAX_PATH + 1, base);
  // When the buffer is too small, GetTempPathA returns the size it needs, so a length above
  // MAX_PATH means base was not filled.
  return length == 0 || length > MAX_PATH ? std::string(".") : std::string(base);
}

std::string MakeWorkFolder() {
  char base[MAX_PATH + 1] = {0};
  const DWORD length = GetTempPathA(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH) return std::string();
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "vesk-work-%08x", static_cast<unsigned>(random()));
    // Eight hex digits, zero-padded: 42 gives "vesk-work-0000002a". GetTempPathA ends its path
    // with a backslash, so the name is appended directly.
    const std::string folder = std::string(base) + name;
    // _mkdir fails on a name that exists, so a folder of another run is not reused; the loop draws
    // a new number instead, up to 100 times.
    if (_mkdir(folder.c_str()) == 0) return folder;
  }
  return std::string();
}

void RemoveWorkFolder(const std::string& folder) {
  if (folder.empty()) return;
  WIN32_FIND_DATAA entry;
  const HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    // FindFirstFileA has already delivered the first entry, so the body runs before the first
    // FindNextFileA.
    do {
      const std::string name = entry.cFileName;
      if (name == "." || name == "..") continue;
      const std::string path = folder + "\\" + name;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveWorkFolder(path);
      } else {
        DeleteFileA(path.c_str());
      }
    } while (FindNextFileA(search, &entry) != 0);
    // The search handle must be closed before RemoveDirectoryA, because an open one keeps the
    // folder in use.
    FindClose(search);
  }
  RemoveDirectoryA(folder.c_str());
}

std::string DefaultLogFolder() {
  // The user's local application data, as Windows programs keep their logs.
  const char* local = std::getenv("LOCALAPPDATA");
  if (local == nullptr || *local == '\0') return std::string();
  const std::string folder = std::string(local) + "\\vesk";
  _mkdir(folder.c_str());
  return folder;
}

std::string PromptPassword(const std::string& id, int) {
  // The console's echo is switched off while the password is typed, and back on afterwards (Ctrl-C there is
  // taken by the console's line input and leaves the mode as it was).
  const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return {};
  const HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  const std::string prompt = "Password for " + id + ": ";
  DWORD written = 0;
  if (output != INVALID_HANDLE_VALUE) {
    WriteFile(output, prompt.data(), static_cast<DWORD>(prompt.size()), &written, nullptr);
  }
  DWORD saved = 0;
  const bool console = GetConsoleMode(input, &saved) != 0;
  // Only the echo bit is cleared and line input is forced on, so backspace works and ReadFile
  // delivers once Enter is pressed. The untouched value in saved is what goes back afterwards.
  if (console) SetConsoleMode(input, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
  std::string password;
  char c = 0;
  DWORD got = 0;
  // Enter arrives as a carriage return, which stops the loop and is not added. A read of zero
  // bytes or a failed one also ends the input, with what was collected so far.
  while (ReadFile(input, &c, 1, &got, nullptr) != 0 && got == 1 && c != '\n' && c != '\r' &&
         password.size() < 4096) {
    password += c;
  }
  if (console) SetConsoleMode(input, saved);
  if (output != INVALID_HANDLE_VALUE) {
    WriteFile(output, "\r\n", 2, &written, nullptr);
    CloseHandle(output);
  }
  CloseHandle(input);
  return password;
}

namespace {

// The byte the hold locks: far past the end of any file, so that the lock never stands in the way of the
// library's own writes (a Windows lock is enforced on every handle).
OVERLAPPED HoldByte() {
  OVERLAPPED at{};
  // Together with OffsetHigh this is 0x7ffffffffffffffe, two below 2^63. Windows allows locking a
  // range beyond the end of a file. HoldTarget and TargetBusy must agree on this byte, or neither
  // would notice the other's lock.
  at.Offset = 0xfffffffe;
  at.OffsetHigh = 0x7fffffff;
  return at;
}

}  // namespace

TargetHold HoldTarget(const std::string& path, TargetMode mode) {
  // OPEN_ALWAYS leaves existing content alone. CREATE_ALWAYS would empty the file at opening,
  // before it is known whether another run holds it.
  const DWORD disposition = mode == TargetMode::kCreate ? CREATE_NEW : OPEN_ALWAYS;
  // Sharing read and write lets the library open the same file for its own writes during the hold.
  // Delete sharing is left out, so the file cannot be removed or renamed while the handle is open.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD why = GetLastError();
    if (why == ERROR_FILE_EXISTS) return TargetBusy(path) ? TargetHold::kBusy : TargetHold::kExists;
    // CreateFileA reports through GetLastError, but callers read errno after kFailed, so the code
    // is translated: access denied becomes EACCES, everything else ENOENT.
    errno = why == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
    return TargetHold::kFailed;
  }
  OVERLAPPED at = HoldByte();
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    CloseHandle(file);
    return TargetHold::kBusy;
  }
  // Emptying waits until the lock is held. The end of file is set at the current position, so the
  // pointer goes to the start first.
  if (mode == TargetMode::kEmpty) {
    LARGE_INTEGER zero{};
    SetFilePointerEx(file, zero, nullptr, FILE_BEGIN);
    SetEndOfFile(file);
  }
  return TargetHold::kHeld;  // the handle stays open: the lock lasts as long as the process
}

bool TargetBusy(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED at = HoldByte();
  // Without the exclusive flag this asks for a shared lock, which fails at once against
  // HoldTarget's exclusive one but not against another probe.
  const bool busy = !LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
  // Closing the handle may release a lock only after a delay, so it is given back explicitly; a
  // HoldTarget right after this call could otherwise find the byte still locked.
  if (!busy) UnlockFileEx(file, 0, 1, 0, &at);
  CloseHandle(file);
  return busy;
}

bool FreeBytes(const std::string& folder, int64_t* bytes) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExA(folder.c_str(), &available, nullptr, nullptr)) return false;
  *bytes = static_cast<int64_t>(available.QuadPart);
  return true;
}

std::string MakeRunLogFolder(const std::string& base, int keep) {
  (void)keep;  // old run folders are left to the user on Windows
  _mkdir(base.c_str());
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char stamp[64];
  // The stamp starts with the separator, so it is appended to base as it is. Fields are
  // zero-padded: 9:05:07 gives "090507". The process id keeps runs started in the same second
  // apart.
  std::snprintf(stamp, sizeof stamp, "\\run-%04u%02u%02u-%02u%02u%02u-%lu", now.wYear, now.wMonth, now.wDay,
                now.wHour, now.wMinute, now.wSecond, static_cast<unsigned long>(GetCurrentProcessId()));
  const std::string folder = base + stamp;
  return _mkdir(folder.c_str()) == 0 ? folder : std::string();
}

void IgnoreBrokenPipe() {}

bool OutputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

bool ErrorIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

int ErrorTerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) != 0) {
    // The window's edges are inclusive: Left 0 and Right 119 make 120 columns. This is the visible
    // window, not the wider scroll buffer.
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return columns;
  }
  const char* columns = std::getenv("COLUMNS");
  const int given = columns != nullptr ? std::atoi(columns) : 0;
  return given > 0 ? given : 80;
}

bool ErrorTerminalTakesEscapes() {
  // The console takes them once asked to.
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails when standard error is a file or a pipe, which takes no escapes.
  if (GetConsoleMode(error, &mode) == 0) return false;
  return SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void CatchInterrupts() { SetConsoleCtrlHandler(CountInterrupt, TRUE); }

bool WaitInterrupt(int waitMs) {
  std::unique_lock<std::mutex> guard(g_interruptLock);
  // The condition is checked before sleeping and after every wakeup, so an interrupt or wake that
  // came earlier ends the wait at once and a spurious wakeup does not.
  g_interruptSignal.wait_for(guard, std::chrono::milliseconds(waitMs),
                             [] { return g_wake || g_interrupts > g_interruptsTaken; });
  // Interrupts go before wakes. When both are pending this returns true and leaves g_wake set, so
  // the next call returns at once, with false unless another interrupt is waiting.
  if (g_interrupts > g_interruptsTaken) {
    ++g_interruptsTaken;
    return true;
  }
  g_wake = false;
  return false;
}

void WakeInterruptWaiter() {
  {
    std::lock_guard<std::mutex> guard(g_interruptLock);
    // The flag remembers a wake sent while nobody waits; a notification alone would be lost.
    // Several wakes before the next wait count as one.
    g_wake = true;
  }
  g_interruptSignal.notify_all();
}

void LeaveAtOnce(int status) { std::_Exit(status); }

}  // namespace vesk_cli
