// The `vesk` command's system calls on Linux and other POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "vesk_platform.h"

namespace vesk_cli {

const char kPathSeparator = '/';

namespace {

// The terminal while its echo is off, for the handler that puts it back when the prompt is interrupted.
int g_promptTty = -1;
// PromptPassword fills this and the two beside it before it installs the handler, because a
// handler gets nothing but the signal number. All three must be valid by the time the first signal
// can arrive.
termios g_promptSaved{};
int g_promptInterruptedStatus = 130;

// Runs as a signal handler, so it keeps to calls that are allowed there: tcsetattr, write and
// _exit. A stream write or plain exit could deadlock on a lock held by the interrupted code.
void RestoreTerminalAndLeave(int) {
  tcsetattr(g_promptTty, TCSAFLUSH, &g_promptSaved);
  const char line[] = "\n";
  if (write(g_promptTty, line, 1) < 0) {
    // leaving anyway
  }
  _exit(g_promptInterruptedStatus);
}

// The signals that pause or end a run, and the one that only wakes the waiting thread.
constexpr int kWakeSignal = SIGUSR1;

// The one set for both CatchInterrupts, which blocks it, and WaitInterrupt, which waits for it. A
// signal waited for but not blocked would take its default action and end the process, so the two
// must not drift apart.
sigset_t CaughtSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, kWakeSignal);
  return set;
}

}  // namespace

bool SetVariable(const char* name, const std::string& value) { return setenv(name, value.c_str(), 1) == 0; }

// realpath also resolves links and "..", and fails when a component is missing. The output is
// written on success only.
bool AbsolutePath(const std::string& path, std::string* absolute) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return false;
  *absolute = resolved;
  return true;
}

// "/tmp/a.bin" gives "a.bin", a name without a slash comes back whole, and "/tmp/" gives an empty
// string, which PlainFileName refuses.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool PlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool NameTaken(const std::string& path) {
  struct stat info{};
  return lstat(path.c_str(), &info) == 0;
}

// Creating an entry needs search permission on the folder as well as write permission, hence both
// bits.
bool FolderWritable(const std::string& folder) { return access(folder.c_str(), W_OK | X_OK) == 0; }

bool FileReadable(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string TemporaryFolder() {
  const char* tmp = getenv("TMPDIR");
  // A relative or empty TMPDIR is passed over, so the result does not depend on the current
  // folder.
  return tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
}

std::string MakeWorkFolder() {
  const std::string pattern = TemporaryFolder() + "/vesk-work-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
  // terminator. It creates the folder with mode 0700.
  std::vector<char> text(pattern.begin(), pattern.end());
  text.push_back('\0');
  return mkdtemp(text.data()) != nullptr ? std::string(text.data()) : std::string();
}

void RemoveWorkFolder(const std::string& folder) {
  // An empty name is what MakeWorkFolder returns on failure, so its result can be passed here
  // unchecked.
  if (folder.empty()) return;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = folder + "/" + name;
      struct stat info{};
      // lstat, not stat: a link to a folder is unlinked as an entry, and the recursion never walks
      // into the folder it points to.
      if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        RemoveWorkFolder(path);
      } else {
        unlink(path.c_str());
      }
    }
    closedir(dir);
  }
  rmdir(folder.c_str());
}

std::string DefaultLogFolder() {
  const char* state = getenv("XDG_STATE_HOME");
  const char* home = getenv("HOME");
  std::string folder;
  if (state != nullptr && *state == '/') {
    folder = std::string(state) + "/vesk";
  } else if (home != nullptr && *home == '/') {
    folder = std::string(home) + "/.local/state/vesk";
  } else {
    return std::string();
  }
  // Every missing parent, owner-only: the logs name the user's files.
  for (size_t at = 1; at <= folder.size(); ++at) {
    // For "/a/b" this makes "/a" at 2 and "/a/b" at 4; starting at 1 skips the leading slash. A
    // parent that exists makes mkdir fail with EEXIST, which is expected and ignored.
    if (at == folder.size() || folder[at] == '/') mkdir(folder.substr(0, at).c_str(), 0700);
  }
  return folder;
}

TargetHold HoldTarget(const std::string& path, TargetMode mode) {
  // No O_TRUNC here: opening happens before the lock is tried, so it would empty a file that
  // another run is still writing. kEmpty truncates further down, once the lock is held.
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (mode == TargetMode::kCreate ? O_EXCL : 0);
  const int fd = open(path.c_str(), flags, 0666);
  if (fd < 0) {
    if (errno != EEXIST) return TargetHold::kFailed;
    return TargetBusy(path) ? TargetHold::kBusy : TargetHold::kExists;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may change errno, and callers read it after kFailed, so it is saved and put back.
    const int why = errno;
    close(fd);
    errno = why;
    return why == EWOULDBLOCK ? TargetHold::kBusy : TargetHold::kFailed;
  }
  if (mode == TargetMode::kEmpty && ftruncate(fd, 0) != 0) {
    const int why = errno;
    close(fd);
    errno = why;
    return TargetHold::kFailed;
  }
  // The descriptor stays open: the lock lasts as long as the process.
  return TargetHold::kHeld;
}

bool TargetBusy(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // A shared lock is enough to detect the holder's exclusive one, and two probes at the same
  // moment do not take each other for a holder. The lock belongs to the open descriptor, so a hold
  // taken by this very process counts as busy too.
  const bool busy = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return busy;
}

bool FreeBytes(const std::string& folder, int64_t* bytes) {
  struct statvfs info{};
  if (statvfs(folder.c_str(), &info) != 0) return false;
  *bytes = static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
  return true;
}

namespace {

constexpr char kRunPrefix[] = "run-";
constexpr char kRunLock[] = "vesk.lock";

// Whether some running process holds the run folder's lock.
bool RunHeld(const std::string& folder) {
  const int fd = open((folder + "/" + kRunLock).c_str(), O_RDONLY | O_CLOEXEC);
  // A run folder without a lock file counts as not held, so MakeRunLogFolder may delete it.
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

}  // namespace

std::string MakeRunLogFolder(const std::string& base, int keep) {
  for (size_t at = 1; at <= base.size(); ++at) {
    if (at == base.size() || base[at] == '/') mkdir(base.substr(0, at).c_str(), 0700);
  }
  char stamp[32];
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string folder;
  for (int attempt = 0; attempt < 100 && folder.empty(); ++attempt) {
    std::string name = base + "/" + kRunPrefix + stamp + "-" + std::to_string(getpid());
    // The first try has no suffix, the later ones end in -1 to -99. Only EEXIST leads to another
    // try; any other error would repeat, so it ends the search.
    if (attempt > 0) name += "-" + std::to_string(attempt);
    if (mkdir(name.c_str(), 0700) == 0) folder = name;
    else if (errno != EEXIST) return std::string();
  }
  if (folder.empty()) return std::string();
  const int fd = open((folder + "/" + kRunLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) flock(fd, LOCK_EX);  // held until the process ends
  // The oldest run folders beyond keep go, unless a running process still holds one.
  std::vector<std::string> runs;
  if (DIR* dir = opendir(base.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind(kRunPrefix, 0) == 0) runs.push_back(name);
    }
    closedir(dir);
  }
  // The stamp has fixed-width fields from year down to second, so sorting by name puts the oldest
  // runs first.
  std::sort(runs.begin(), runs.end());
  const size_t keepCount = keep > 0 ? static_cast<size_t>(keep) : 1;
  // With 12 runs and keep 10, k takes 0 and 1, the two oldest. Adding keepCount on the left avoids
  // an unsigned subtraction that would wrap when there are fewer runs than that.
  for (size_t k = 0; k + keepCount < runs.size(); ++k) {
    const std::string old = base + "/" + runs[k];
    struct stat info{};
    if (old == folder || lstat(old.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || RunHeld(old)) continue;
    RemoveWorkFolder(old);
  }
  return folder;
}

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

bool OutputIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

std::string PromptPassword(const std::string& id, int interruptedStatus) {
  // Opens the controlling terminal itself, so the prompt works even when standard input or output
  // is redirected.
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return {};
  const std::string prompt = "Password for " + id + ": ";
  termios saved{};
  const bool terminal = tcgetattr(tty, &saved) == 0;
  struct sigaction previous[3];
  const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int signal : signals) sigaddset(&unblock, signal);
  sigset_t blocked;
  // CatchInterrupts may have blocked these signals, and then Ctrl-C would stay pending and the
  // handler would not run. The old mask is kept in blocked for putBack.
  pthread_sigmask(SIG_UNBLOCK, &unblock, &blocked);
  if (terminal) {
    // Ctrl-C at the prompt must not leave the terminal without echo.
    g_promptTty = tty;
    g_promptSaved = saved;
    g_promptInterruptedStatus = interruptedStatus;
    struct sigaction restore{};
    restore.sa_handler = RestoreTerminalAndLeave;
    sigemptyset(&restore.sa_mask);
    for (int k = 0; k < 3; ++k) sigaction(signals[k], &restore, &previous[k]);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Line mode lets the terminal handle backspace before the bytes are read. TCSAFLUSH also
    // throws away what was typed before the echo went off.
    quiet.c_lflag |= ICANON;
    tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  // Undoes the setup in a fixed order: echo first, while the handler still covers an interrupt,
  // then the old handlers, and the signal mask last.
  auto putBack = [&] {
    if (terminal) {
      tcsetattr(tty, TCSAFLUSH, &saved);
      for (int k = 0; k < 3; ++k) sigaction(signals[k], &previous[k], nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
  };
  // The prompt comes once the echo is off, so nothing typed after it shows.
  if (write(tty, prompt.data(), prompt.size()) < 0) {
    putBack();
    close(tty);
    return {};
  }
  std::string password;
  char c = 0;
  while (read(tty, &c, 1) == 1 && c != '\n' && c != '\r' && password.size() < 4096) password += c;
  putBack();
  if (write(tty, "\n", 1) < 0) {
    // the prompt's line end is cosmetic
  }
  close(tty);
  return password;
}

bool ErrorIsTerminal() { return isatty(STDERR_FILENO) != 0; }

int ErrorTerminalColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  const char* columns = getenv("COLUMNS");
  // atoi gives 0 for text that is no number, which falls through to 80.
  const int given = columns != nullptr ? atoi(columns) : 0;
  return given > 0 ? given : 80;
}

bool ErrorTerminalTakesEscapes() {
  const char* term = getenv("TERM");
  return term != nullptr && *term != '\0' && strcmp(term, "dumb") != 0;
}

namespace {
pthread_t g_waiter{};
}  // namespace

void CatchInterrupts() {
  const sigset_t set = CaughtSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The wake signal is sent to this one thread, so the thread that calls CatchInterrupts must also
  // be the one that calls WaitInterrupt. Threads started later inherit the blocked mask, which
  // keeps the signals pending for the wait.
  g_waiter = pthread_self();
}

bool WaitInterrupt(int waitMs) {
  const sigset_t set = CaughtSignals();
  // 1500 ms becomes 1 s and 500000000 ns; the nanosecond field must stay below one second.
  const timespec wait{waitMs / 1000, static_cast<long>(waitMs % 1000) * 1000 * 1000};
  const int signal = sigtimedwait(&set, nullptr, &wait);
  // A timeout returns -1 and a wake returns kWakeSignal; both count as no interrupt.
  return signal > 0 && signal != kWakeSignal;
}

// With no wait under way the signal stays pending and ends the next one. Several wakes sent before
// that merge into one.
void WakeInterruptWaiter() { pthread_kill(g_waiter, kWakeSignal); }

void LeaveAtOnce(int status) { _exit(status); }

}  // namespace vesk_cli
