// What the `vesk` command needs from its system, one file per system (vesk_platform_posix.cpp,
// vesk_platform_win32.cpp): environment, paths and folders, the password prompt, the terminal, and the wait for
// Ctrl-C. The command itself (vesk.cpp) has no system conditional.
#pragma once

#include <cstdint>
#include <string>

namespace vesk_cli {

// The folder separator of the system's paths.
extern const char kPathSeparator;

// Sets an environment variable of this process; false when the system refused.
bool SetVariable(const char* name, const std::string& value);

// The absolute form of an existing path; false (errno set) when it does not exist.
bool AbsolutePath(const std::string& path, std::string* absolute);
// The last component of a path (after its last separator).
std::string BaseName(const std::string& path);
// True for a name that stays inside its folder: not empty, no separator, not "." or "..".
bool PlainFileName(const std::string& name);
// Whether the folder holds an entry of that name, even one that stat cannot follow (a dangling link).
bool NameTaken(const std::string& path);
// Whether the calling user may write into the folder, or read the file; false with errno set otherwise.
bool FolderWritable(const std::string& folder);
bool FileReadable(const std::string& path);

// A fresh folder of this run's own (only its user may enter it) in the system's temporary folder; empty on
// failure. RemoveWorkFolder deletes it with the files in it (it holds files only, or folders of files).
std::string MakeWorkFolder();
void RemoveWorkFolder(const std::string& folder);
// Where the library's logs go when VESK_LOG_DIR is not set, created owner-only; empty when there is no
// such place.
std::string DefaultLogFolder();

// A download's target file, opened for this run and held against every other run of vesk while it writes
// (a lock that only other runs heed, released when the process ends). kCreate makes a new file and fails
// with kExists when there is one (the check and the creation are one step); kEmpty opens or makes the file
// and empties it once it is held; kKeep opens or makes it as it is.
enum class TargetMode { kCreate, kEmpty, kKeep };
enum class TargetHold { kHeld, kExists, kBusy, kFailed };  // kBusy: another run holds it; kFailed: errno set
TargetHold HoldTarget(const std::string& path, TargetMode mode);
// Whether another run holds the file at path (false when there is none or it cannot be opened).
bool TargetBusy(const std::string& path);
// The system's temporary folder ($TMPDIR, else /tmp).
std::string TemporaryFolder();
// Free bytes for the calling user on the volume of the folder; false when the system does not tell.
bool FreeBytes(const std::string& folder, int64_t* bytes);

// A folder of this run's own for the library's logs inside base (created owner-only with its parents), held
// until the process ends; of the run folders in base only the newest keep are kept (a held one never goes).
// Empty when it cannot be made.
std::string MakeRunLogFolder(const std::string& base, int keep);

// A write to a closed pipe fails with EPIPE instead of ending the process.
void IgnoreBrokenPipe();
// Whether standard output is a terminal.
bool OutputIsTerminal();

// Asks for the password on the terminal with its echo off; empty when there is no terminal. Ctrl-C at the
// prompt puts the echo back and ends the process with status interruptedStatus.
std::string PromptPassword(const std::string& id, int interruptedStatus);

// Whether standard error is a terminal, and then its width in columns (COLUMNS, or 80, when the system does
// not tell) and whether it takes the cursor escapes (not for TERM=dumb or an unset TERM).
bool ErrorIsTerminal();
int ErrorTerminalColumns();
bool ErrorTerminalTakesEscapes();

// Ctrl-C (and, on POSIX systems, SIGTERM and SIGHUP) are taken by WaitInterrupt only, from the moment
// CatchInterrupts has run; call it before any other thread starts.
void CatchInterrupts();
// Waits at most waitMs for the next interrupt or a WakeInterruptWaiter; true for an interrupt.
bool WaitInterrupt(int waitMs);
// Ends a WaitInterrupt that is under way (or the next one) at once; any thread may call it.
void WakeInterruptWaiter();
// Ends the process at once with status (no destructors, no library shutdown).
[[noreturn]] void LeaveAtOnce(int status);

}  // namespace vesk_cli
