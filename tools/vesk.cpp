// vesk: the command-line host of libvesk. It drives the library the way a desktop client does: the blocking
// transfer call runs on one thread, a second thread polls the getters and draws the progress, and the main
// thread waits for signals and pauses (Vesk_SetStop, on a short-lived thread of its own) or closes the
// library. Only the public interface is used (include/vesk/vesk.h).
#include <dirent.h>
#if defined(_WIN32)
#include <windows.h>
#include <direct.h>
#include <io.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vesk/vesk.h"

#ifndef VESK_TOOL_VERSION
#define VESK_TOOL_VERSION "0.0.0"
#endif

namespace {

#if defined(_WIN32)
// The few POSIX calls below, as the Windows C library offers them.
int setenv(const char* name, const char* value, int) { return _putenv_s(name, value) == 0 ? 0 : -1; }
char* realpath(const char* path, char* resolved) {
  return _fullpath(resolved, path, PATH_MAX) != nullptr && _access(resolved, 0) == 0 ? resolved : nullptr;
}
int mkdir(const char* path, int) { return _mkdir(path); }
#endif

// Exit statuses (listed in the help text).
enum Status {
  kOk = 0,
  kFailed = 1,
  kUsage = 2,
  kPaused = 3,
  kLoginRefused = 4,
  kNewerLibrary = 5,
  kInterrupted = 130,
};

const char kHelp[] =
    "usage: vesk [OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  login                                    log in and report the result\n"
    "  download FILE_NO [DIR] [--name NAME] [--resume]\n"
    "                                           download file FILE_NO into DIR (default: the current\n"
    "                                           folder) under its own name or NAME; --resume continues\n"
    "                                           from the complete chunks of a file already there\n"
    "  upload PATH [--name NAME]                upload the local file PATH (as NAME); prints the file\n"
    "                                           number the control server gave it\n"
    "  info FILE_NO                             print the file's name and size\n"
    "\n"
    "Options:\n"
    "  --host HOST      control server host (sets VESK_CONTROL_HOST)\n"
    "  --port PORT      control server port (sets VESK_CONTROL_PORT)\n"
    "  --json           one JSON object per progress step and one at the end, on standard output\n"
    "  -h, --help       this text\n"
    "  --version        the version of vesk (that of the library it was built with)\n"
    "\n"
    "The account comes from VESK_ID and VESK_PASSWORD; without VESK_PASSWORD the password is asked for on\n"
    "the terminal (not echoed). It is never taken from the command line. The other settings are the\n"
    "library's environment variables (VESK_CONTROL_HOST, VESK_CONTROL_PORT, VESK_LOG_DIR, ...; see the user\n"
    "guide). Logs go to VESK_LOG_DIR, by default $XDG_STATE_HOME/vesk (~/.local/state/vesk).\n"
    "\n"
    "Ctrl-C pauses a transfer and prints the command that resumes it; a second Ctrl-C closes the library\n"
    "at once.\n"
    "\n"
    "Exit status:\n"
    "  0    success\n"
    "  1    failed (the error code and its meaning are printed)\n"
    "  2    bad usage\n"
    "  3    paused (by Ctrl-C or a stop); run the printed command to resume\n"
    "  4    login refused or failed\n"
    "  5    a newer library is required (its download address is printed)\n"
    "  130  interrupted before a transfer began\n";

// ---------------------------------------------------------------------------------------------------------
// Text helpers

std::string FormatList(const char* format, va_list arguments) {
  va_list again;
  va_copy(again, arguments);
  const int length = vsnprintf(nullptr, 0, format, arguments);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

std::string Format(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = FormatList(format, arguments);
  va_end(arguments);
  return text;
}

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += Format("\\u%04x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The word quoted for a POSIX shell when it holds anything but plain characters.
std::string ShellWord(const std::string& word) {
  bool plain = !word.empty();
  for (char c : word) {
    if (!(isalnum(static_cast<unsigned char>(c)) || strchr("-_./:=@,+", c) != nullptr)) plain = false;
  }
  if (plain) return word;
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Bytes(int64_t value) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double amount = static_cast<double>(value < 0 ? 0 : value);
  int unit = 0;
  while (amount >= 1024.0 && unit < 4) {
    amount /= 1024.0;
    ++unit;
  }
  return unit == 0 ? Format("%.0f %s", amount, units[unit]) : Format("%.1f %s", amount, units[unit]);
}

std::string Duration(int64_t seconds) {
  if (seconds < 0) return "--:--";
  if (seconds >= 3600) {
    return Format("%" PRId64 ":%02d:%02d", seconds / 3600, static_cast<int>(seconds / 60 % 60),
                  static_cast<int>(seconds % 60));
  }
  return Format("%d:%02d", static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
}

const char* ErrorMeaning(int code) {
  switch (code) {
    case 1: return "FTP connection failed";
    case 2: return "FTP login failed";
    case 3: return "FTP upload failed";
    case 4: return "FTP download failed";
    case 5: return "file open failed";
    case 6: return "not enough disk space";
    default: return "no error code reported";
  }
}

bool ParseNumber(const char* text, int64_t minValue, int64_t* value) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  const long long parsed = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || parsed < minValue) return false;
  *value = parsed;
  return true;
}

// A name that stays inside its folder: not empty, no separator, not "." or "..".
bool PlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// ---------------------------------------------------------------------------------------------------------
// Command line

struct Options {
  std::string command;
  std::vector<std::string> positional;
  std::string name;
  bool nameGiven = false;
  bool resume = false;
  bool json = false;
  std::string host;
  std::string port;
};

int Usage(const char* text) {
  fprintf(stderr, "vesk: %s\nTry 'vesk --help'.\n", text);
  return kUsage;
}

// kOk to go on; kUsage after a usage message; -1 after --help or --version.
int ParseArguments(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* target) {
      if (i + 1 >= argc) return false;
      *target = argv[++i];
      return true;
    };
    if (arg == "-h" || arg == "--help") {
      fputs(kHelp, stdout);
      return -1;
    }
    if (arg == "--version") {
      printf("vesk %s\n", VESK_TOOL_VERSION);
      return -1;
    }
    if (arg == "--json") {
      options->json = true;
    } else if (arg == "--resume") {
      options->resume = true;
    } else if (arg == "--name") {
      if (!value(&options->name)) return Usage("--name needs a value");
      options->nameGiven = true;
    } else if (arg == "--host") {
      if (!value(&options->host) || options->host.empty()) return Usage("--host needs a value");
    } else if (arg == "--port") {
      int64_t port = 0;
      if (!value(&options->port) || !ParseNumber(options->port.c_str(), 1, &port) || port > 65535) {
        return Usage("--port needs a port number (1 to 65535)");
      }
    } else if (arg == "--password" || arg.rfind("--password=", 0) == 0) {
      return Usage("the password is never taken from the command line (other users can read it there); "
                   "set VESK_PASSWORD or type it at the prompt");
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage(("unknown option " + arg).c_str());
    } else if (options->command.empty()) {
      options->command = arg;
    } else {
      options->positional.push_back(arg);
    }
  }
  const std::string& c = options->command;
  const size_t n = options->positional.size();
  if (c.empty()) return Usage("no command given");
  if (c == "login" || c == "info" || c == "download" || c == "upload") {
    const size_t minimum = c == "login" ? 0 : 1;
    const size_t maximum = c == "login" ? 0 : (c == "download" ? 2 : 1);
    if (n < minimum || n > maximum) return Usage(("wrong number of arguments for " + c).c_str());
  } else {
    return Usage(("unknown command " + c).c_str());
  }
  if ((options->resume && c != "download") || (options->nameGiven && c != "download" && c != "upload")) {
    return Usage(("--resume and --name do not apply to " + c).c_str());
  }
  if (options->nameGiven && !PlainFileName(options->name)) {
    return Usage("--name takes a plain file name (no '/', not '.' or '..')");
  }
  if (c == "download" || c == "info") {
    int64_t fileNo = 0;
    if (!ParseNumber(options->positional[0].c_str(), 1, &fileNo)) {
      return Usage("FILE_NO is a positive decimal number");
    }
  }
  return kOk;
}

// ---------------------------------------------------------------------------------------------------------
// Account and settings

#if defined(_WIN32)
// The console's echo is switched off while the password is typed, and back on afterwards.
std::string PromptPassword(const std::string& id) {
  const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return {};
  const HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  const std::string prompt = "Password for " + id + ": ";
  DWORD written = 0;
  if (output != INVALID_HANDLE_VALUE) WriteFile(output, prompt.data(), static_cast<DWORD>(prompt.size()), &written, nullptr);
  DWORD saved = 0;
  const bool console = GetConsoleMode(input, &saved) != 0;
  if (console) SetConsoleMode(input, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
  std::string password;
  char c = 0;
  DWORD got = 0;
  while (ReadFile(input, &c, 1, &got, nullptr) != 0 && got == 1 && c != '\n' && c != '\r' && password.size() < 4096)
    password += c;
  if (console) SetConsoleMode(input, saved);
  if (output != INVALID_HANDLE_VALUE) {
    WriteFile(output, "\r\n", 2, &written, nullptr);
    CloseHandle(output);
  }
  CloseHandle(input);
  return password;
}
#else
// The terminal while its echo is off, for the handler that puts it back when the prompt is interrupted.
int g_promptTty = -1;
termios g_promptSaved{};

void RestoreTerminalAndLeave(int) {
  tcsetattr(g_promptTty, TCSAFLUSH, &g_promptSaved);
  const char line[] = "\n";
  if (write(g_promptTty, line, 1) < 0) {
    // leaving anyway
  }
  _exit(kInterrupted);
}

std::string PromptPassword(const std::string& id) {
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return {};
  const std::string prompt = "Password for " + id + ": ";
  termios saved{};
  const bool terminal = tcgetattr(tty, &saved) == 0;
  struct sigaction previous[3];
  const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
  if (terminal) {
    // Ctrl-C at the prompt must not leave the terminal without echo.
    g_promptTty = tty;
    g_promptSaved = saved;
    struct sigaction restore{};
    restore.sa_handler = RestoreTerminalAndLeave;
    sigemptyset(&restore.sa_mask);
    for (int k = 0; k < 3; ++k) sigaction(signals[k], &restore, &previous[k]);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON;
    tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  // The prompt comes once the echo is off, so nothing typed after it shows.
  if (write(tty, prompt.data(), prompt.size()) < 0) {
    if (terminal) {
      tcsetattr(tty, TCSAFLUSH, &saved);
      for (int k = 0; k < 3; ++k) sigaction(signals[k], &previous[k], nullptr);
    }
    close(tty);
    return {};
  }
  std::string password;
  char c = 0;
  while (read(tty, &c, 1) == 1 && c != '\n' && c != '\r' && password.size() < 4096) password += c;
  if (terminal) {
    tcsetattr(tty, TCSAFLUSH, &saved);
    for (int k = 0; k < 3; ++k) sigaction(signals[k], &previous[k], nullptr);
  }
  if (write(tty, "\n", 1) < 0) {
    // the prompt's line end is cosmetic
  }
  close(tty);
  return password;
}

#endif

#if defined(_WIN32)
// A fresh folder for the run's piece files in the user's temporary folder (the user's own); empty on
// failure.
std::string MakeWorkFolder() {
  char base[MAX_PATH + 1] = {0};
  const DWORD length = GetTempPathA(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH) return std::string();
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "vesk-work-%08x", static_cast<unsigned>(random()));
    const std::string folder = std::string(base) + name;
    if (_mkdir(folder.c_str()) == 0) return folder;
  }
  return std::string();
}
#else
// A fresh owner-only folder for the run's piece files in the system's temporary folder; empty on failure.
std::string MakeWorkFolder() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/vesk-work-XXXXXX";
  std::vector<char> text(pattern.begin(), pattern.end());
  text.push_back('\0');
  return mkdtemp(text.data()) != nullptr ? std::string(text.data()) : std::string();
}

#endif

// Removes the run's working folder with the piece files left in it (it holds nothing else).
void RemoveWorkFolder(const std::string& folder) {
  if (folder.empty()) return;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") unlink((folder + "/" + name).c_str());
    }
    closedir(dir);
  }
  rmdir(folder.c_str());
}

// The folder for the library's logs when VESK_LOG_DIR is not set: the library's default is the folder of the
// host's executable, which an installed command cannot write to.
void ChooseLogFolder() {
  const char* set = getenv("VESK_LOG_DIR");
  if (set != nullptr && *set != '\0') return;
  std::string folder;
#if defined(_WIN32)
  // The user's local application data, as Windows programs keep their logs.
  const char* local = getenv("LOCALAPPDATA");
  if (local == nullptr || *local == '\0') return;
  folder = std::string(local) + "\\vesk";
  _mkdir(folder.c_str());
  setenv("VESK_LOG_DIR", folder.c_str(), 1);
  return;
#endif
  const char* state = getenv("XDG_STATE_HOME");
  const char* home = getenv("HOME");
  if (state != nullptr && *state == '/') {
    folder = std::string(state) + "/vesk";
  } else if (home != nullptr && *home == '/') {
    folder = std::string(home) + "/.local/state/vesk";
  } else {
    return;
  }
  // Every missing parent, owner-only: the logs name the user's files.
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at == folder.size() || folder[at] == '/') mkdir(folder.substr(0, at).c_str(), 0700);
  }
  setenv("VESK_LOG_DIR", folder.c_str(), 1);
}

// ---------------------------------------------------------------------------------------------------------
// Progress

enum class Display { kTerminal, kPlain, kJson };

struct Sample {
  int64_t done = 0;
  int64_t speed = 0;
  int64_t avgSpeed = 0;
  int64_t skipped = 0;
  int workers = 0;
  int64_t byType[3] = {0, 0, 0};
  double elapsed = 0;
};

struct Transfer {
  bool download = true;
  std::atomic<int64_t> fileNo{0};  // download: asked for; upload: assigned when the call returns
  std::string name;
  std::string path;  // target or source path
  int64_t total = 0;
  Display display = Display::kPlain;

  std::atomic<bool> finished{false};
  std::atomic<int> lastState{0};
  std::atomic<int> lastError{0};
  std::chrono::steady_clock::time_point start;

  std::mutex lock;  // guards sample and the output
  Sample sample;
};

double Seconds(const Transfer& t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t.start).count();
}

// Reads the getters of the running job into t.sample. Vesk_GetSpeed counts from the previous call, so only
// this thread calls it.
void TakeSample(Transfer& t) {
  Sample s;
  {
    std::lock_guard<std::mutex> guard(t.lock);
    s = t.sample;
  }
  s.elapsed = Seconds(t);
  s.speed = Vesk_GetSpeed();
  if (t.download) {
    s.done = Vesk_GetDownloadSize();
    s.avgSpeed = Vesk_GetDownloadAvgSpeed();
    s.skipped = Vesk_GetDownloadSkipSize();
    s.workers = Vesk_GetDownloadThreadCount();
  } else {
    s.done = Vesk_GetUploadSize();
    s.skipped = Vesk_UploadSkipSize();
    s.avgSpeed = s.elapsed > 0.5 ? static_cast<int64_t>(static_cast<double>(s.done - s.skipped) / s.elapsed) : 0;
  }
  std::lock_guard<std::mutex> guard(t.lock);
  t.sample = s;
}

int64_t SecondsLeft(const Transfer& t, const Sample& s) {
  const int64_t rate = s.avgSpeed > 0 ? s.avgSpeed : s.speed;
  if (rate <= 0 || t.total <= 0) return -1;
  const int64_t left = t.total - s.done;
  return left <= 0 ? 0 : (left + rate - 1) / rate;
}

double Percent(const Transfer& t, const Sample& s) {
  if (t.total <= 0) return 0;
  const double percent = 100.0 * static_cast<double>(s.done) / static_cast<double>(t.total);
  return percent > 100.0 ? 100.0 : (percent < 0 ? 0 : percent);
}

std::string ProgressText(const Transfer& t, const Sample& s) {
  std::string line = Format("%5.1f%%  %s / %s  %s/s now  %s/s avg  %s left", Percent(t, s), Bytes(s.done).c_str(),
                            Bytes(t.total).c_str(), Bytes(s.speed).c_str(), Bytes(s.avgSpeed).c_str(),
                            Duration(SecondsLeft(t, s)).c_str());
  if (t.download) {
    line += Format("  %d workers  dak %s  wem %s  zor %s", s.workers, Bytes(s.byType[0]).c_str(),
                   Bytes(s.byType[1]).c_str(), Bytes(s.byType[2]).c_str());
  }
  return line;
}

std::string SampleJson(const Transfer& t, const Sample& s) {
  std::string json = Format(
      "\"command\":\"%s\",\"file_no\":%" PRId64 ",\"name\":%s,\"path\":%s,\"done\":%" PRId64 ",\"total\":%" PRId64
      ",\"percent\":%.1f,\"speed\":%" PRId64 ",\"avg_speed\":%" PRId64 ",\"elapsed\":%.1f,\"seconds_left\":%" PRId64
      ",\"skipped\":%" PRId64,
      t.download ? "download" : "upload", t.fileNo.load(), JsonText(t.name).c_str(), JsonText(t.path).c_str(), s.done,
      t.total, Percent(t, s), s.speed, s.avgSpeed, s.elapsed, SecondsLeft(t, s), s.skipped);
  if (t.download) {
    json += Format(",\"workers\":%d,\"by_type\":{\"dak\":%" PRId64 ",\"wem\":%" PRId64 ",\"zor\":%" PRId64 "}",
                   s.workers, s.byType[0], s.byType[1], s.byType[2]);
  }
  return json;
}

// One progress step or the final figures, in the run's display; jsonHead opens the JSON object. Called with
// t.lock held.
void Emit(const Transfer& t, const Sample& s, const std::string& jsonHead, bool last) {
  switch (t.display) {
    case Display::kTerminal:
      fprintf(stderr, "\r\033[K%s%s", ProgressText(t, s).c_str(), last ? "\n" : "");
      break;
    case Display::kPlain:
      fprintf(stderr, "%s %s\n", t.download ? "download" : "upload", ProgressText(t, s).c_str());
      break;
    case Display::kJson:
      printf("{%s,%s}\n", jsonHead.c_str(), SampleJson(t, s).c_str());
      fflush(stdout);
      break;
  }
  fflush(stderr);
}

void ShowProgress(Transfer& t) {
  std::lock_guard<std::mutex> guard(t.lock);
  Emit(t, t.sample, Format("\"event\":\"progress\",\"state\":%d", t.lastState.load()), false);
}

// The polling thread: every 10 ms the state, the error and the bytes per server type (a job that ends is
// destroyed moments later, so the last ones seen are kept); the figures a few times a second on a terminal, every 0.5 s for JSON, every 5 s else.
void Poll(Transfer* t) {
  const int intervalMs = t->display == Display::kTerminal ? 250 : (t->display == Display::kJson ? 500 : 5000);
  int sinceMs = 0;
  while (!t->finished.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sinceMs += 10;
    const int state = Vesk_GetState();
    if (state != 0) t->lastState.store(state);
    const int error = Vesk_GetError();
    if (error > 0) t->lastError.store(error);
    if (t->download) {
      // Bytes per server type since the previous call: added up every tick, as the job and its counts are
      // gone moments after it has ended.
      int64_t received[3];
      for (int type = 0; type < 3; ++type) received[type] = Vesk_GetDownloadSizeForServerType(type);
      std::lock_guard<std::mutex> guard(t->lock);
      for (int type = 0; type < 3; ++type) t->sample.byType[type] += received[type];
    }
    if (sinceMs >= intervalMs && !t->finished.load()) {
      sinceMs = 0;
      TakeSample(*t);
      ShowProgress(*t);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Signals: blocked in every thread and taken by the main thread with sigtimedwait.

#if defined(_WIN32)
// Ctrl-C, Ctrl-Break and the console's close, counted for the main thread (the handler runs on a thread of
// the system's).
std::atomic<int> g_interrupts{0};

BOOL WINAPI CountInterrupt(DWORD) {
  g_interrupts.fetch_add(1);
  return TRUE;
}

// Waits at most waitMs for the next interrupt; true when one came.
bool NextInterrupt(int& seen, int waitMs) {
  for (int waited = 0; waited < waitMs; waited += 10) {
    if (g_interrupts.load() > seen) {
      ++seen;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}
#else
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
#endif

struct Session {
  Options options;
  std::string id;
  std::string password;
  Transfer transfer;
  std::atomic<bool> transferring{false};  // the blocking call has been entered
  std::atomic<bool> done{false};          // the worker thread has finished
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> closedEarly{false};
  int status = kOk;
  std::string message;  // printed by the main thread at the end
};

void Report(Session& s, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
void Report(Session& s, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  s.message += FormatList(format, arguments);
  va_end(arguments);
}

int Login(Session& s) {
  const int result = Vesk_Login(s.id.c_str(), s.password.c_str());
  // The password is not needed after this: wipe the copy.
  std::fill(s.password.begin(), s.password.end(), '\0');
  if (result == 1) return kOk;
  if (result == -1) {
    Report(s, "vesk: a newer library is required: %s\n", Vesk_GetNewVersionUrl());
    return kNewerLibrary;
  }
  Report(s, "vesk: login refused for %s (wrong id or password, or the control server is not reachable)\n",
         s.id.c_str());
  return kLoginRefused;
}

std::string ResumeCommand(const Session& s) {
  const Options& o = s.options;
  std::string command = "vesk";
  if (!o.host.empty()) command += " --host " + ShellWord(o.host);
  if (!o.port.empty()) command += " --port " + ShellWord(o.port);
  if (s.transfer.download) {
    command += " download " + std::to_string(s.transfer.fileNo) + " " +
               ShellWord(o.positional.size() > 1 ? o.positional[1] : ".") + " --name " + ShellWord(s.transfer.name) +
               " --resume";
  } else {
    command += " upload " + ShellWord(s.transfer.path) + " --name " + ShellWord(s.transfer.name);
  }
  return command;
}

void EndEvent(Session& s, const char* result) {
  Transfer& t = s.transfer;
  std::lock_guard<std::mutex> guard(t.lock);
  Sample& final = t.sample;
  final.elapsed = Seconds(t);
  final.speed = 0;
  final.workers = 0;
  if (std::string(result) == "complete") {
    final.done = t.total;
    const int64_t moved = t.total - final.skipped;
    final.avgSpeed = final.elapsed > 0 ? static_cast<int64_t>(static_cast<double>(moved) / final.elapsed) : 0;
  }
  const int error = t.lastError.load();
  Emit(t, final,
       Format("\"event\":\"end\",\"result\":\"%s\",\"status\":%d,\"error\":%d,\"error_text\":%s", result, s.status,
              error, JsonText(error > 0 ? ErrorMeaning(error) : "").c_str()),
       true);
}

// After the blocking call has returned: ends the polling thread (so that no progress step follows the final
// figures), tells the outcome and prints the final figures.
void Finish(Session& s, std::thread& poller, bool complete) {
  Transfer& t = s.transfer;
  t.finished.store(true);
  poller.join();
  const int state = Vesk_GetState();
  const bool paused = !complete && (state == VESK_STATE_PAUSED || s.stopRequested.load());
  const char* result = complete ? "complete" : (paused ? "paused" : "failed");
  s.status = complete ? kOk : (paused ? kPaused : kFailed);
  if (paused) {
    Report(s, "vesk: paused; resume with:\n  %s\n", ResumeCommand(s).c_str());
  } else if (!complete) {
    const int error = t.lastError.load();
    if (error > 0) {
      Report(s, "vesk: %s of %s failed: error %d (%s)\n", t.download ? "download" : "upload", t.name.c_str(), error,
             ErrorMeaning(error));
    } else {
      Report(s, "vesk: %s of %s failed (state %d, no error code reported; see the logs in %s)\n",
             t.download ? "download" : "upload", t.name.c_str(), t.lastState.load(), getenv("VESK_LOG_DIR"));
    }
  }
  s.done.store(true);  // from here on the main thread may print
  EndEvent(s, result);
}

void RunDownload(Session& s) {
  const Options& o = s.options;
  Transfer& t = s.transfer;
  t.download = true;
  int64_t asked = 0;
  ParseNumber(o.positional[0].c_str(), 1, &asked);
  t.fileNo = asked;
  const char* remote = Vesk_GetDownloadFileName(t.fileNo);
  const std::string remoteName = remote != nullptr ? remote : "";
  t.total = Vesk_GetDownloadFileSize(t.fileNo);
  if (remote == nullptr) {
    Report(s, "vesk: file %" PRId64 " is not known to the control server\n", t.fileNo.load());
    s.status = kFailed;
    return;
  }
  t.name = o.nameGiven ? o.name : remoteName;
  if (!PlainFileName(t.name)) {
    // The name comes from the control server: it may not pick a path outside the folder.
    Report(s, "vesk: the control server names file %" PRId64 " %s, which is not a plain file name; give --name\n",
           t.fileNo.load(), JsonText(remoteName).c_str());
    s.status = kFailed;
    return;
  }
  const std::string folder = o.positional.size() > 1 ? o.positional[1] : ".";
  char resolved[PATH_MAX];
  if (realpath(folder.c_str(), resolved) == nullptr) {
    Report(s, "vesk: no folder %s: %s\n", folder.c_str(), strerror(errno));
    s.status = kUsage;
    return;
  }
  struct stat info{};
  if (stat(resolved, &info) != 0 || !S_ISDIR(info.st_mode)) {
    Report(s, "vesk: %s is not a folder\n", folder.c_str());
    s.status = kUsage;
    return;
  }
  t.path = std::string(resolved) + (std::string(resolved) == "/" ? "" : "/") + t.name;
  t.start = std::chrono::steady_clock::now();
  std::thread poller(Poll, &t);
  s.transferring.store(true);
  const bool complete = Vesk_Download(resolved, t.name.c_str(), t.fileNo, o.resume ? 1 : 0);
  Finish(s, poller, complete);
  if (complete && t.display != Display::kJson) printf("%s\n", t.path.c_str());
}

void RunUpload(Session& s) {
  const Options& o = s.options;
  Transfer& t = s.transfer;
  t.download = false;
  char resolved[PATH_MAX];
  struct stat info{};
  if (realpath(o.positional[0].c_str(), resolved) == nullptr || stat(resolved, &info) != 0 ||
      !S_ISREG(info.st_mode)) {
    Report(s, "vesk: %s is not a readable file\n", o.positional[0].c_str());
    s.status = kUsage;
    return;
  }
  t.path = resolved;
  const char* base = strrchr(resolved, '/');
#if defined(_WIN32)
  const char* back = strrchr(resolved, '\\');
  if (back != nullptr && (base == nullptr || back > base)) base = back;
#endif
  t.name = o.nameGiven ? o.name : std::string(base != nullptr ? base + 1 : resolved);
  t.total = static_cast<int64_t>(info.st_size);
  t.start = std::chrono::steady_clock::now();
  std::thread poller(Poll, &t);
  s.transferring.store(true);
  const int64_t fileNo = Vesk_Upload(t.name.c_str(), t.path.c_str(), t.total);
  t.fileNo = fileNo;
  Finish(s, poller, fileNo != 0);
  if (fileNo != 0 && t.display != Display::kJson) printf("%" PRId64 "\n", fileNo);
}

void RunInfo(Session& s) {
  int64_t fileNo = 0;
  ParseNumber(s.options.positional[0].c_str(), 1, &fileNo);
  const char* name = Vesk_GetDownloadFileName(fileNo);
  if (name == nullptr) {
    Report(s, "vesk: file %" PRId64 " is not known to the control server\n", fileNo);
    s.status = kFailed;
    return;
  }
  const std::string copy = name;
  const int64_t size = Vesk_GetDownloadFileSize(fileNo);
  if (s.options.json) {
    printf("{\"event\":\"info\",\"file_no\":%" PRId64 ",\"name\":%s,\"size\":%" PRId64 "}\n", fileNo,
           JsonText(copy).c_str(), size);
  } else {
    printf("%s\t%" PRId64 "\n", copy.c_str(), size);
  }
}

// The worker thread: login, then the command. The blocking transfer call runs here.
void Work(Session* s) {
  s->status = Login(*s);
  if (s->status == kOk) {
    const std::string& c = s->options.command;
    if (c == "login") {
      if (s->options.json) {
        printf("{\"event\":\"login\",\"id\":%s,\"result\":\"ok\"}\n", JsonText(s->id).c_str());
      } else {
        Report(*s, "vesk: logged in as %s\n", s->id.c_str());
      }
    } else if (c == "info") {
      RunInfo(*s);
    } else if (c == "download") {
      RunDownload(*s);
    } else if (c == "upload") {
      RunUpload(*s);
    }
  }
  s->done.store(true);
}

}  // namespace

int main(int argc, char** argv) {
  Session session;
  Options& options = session.options;
  const int parsed = ParseArguments(argc, argv, &options);
  if (parsed == -1) return kOk;
  if (parsed != kOk) return parsed;

  if (!options.host.empty()) setenv("VESK_CONTROL_HOST", options.host.c_str(), 1);
  if (!options.port.empty()) setenv("VESK_CONTROL_PORT", options.port.c_str(), 1);
  const char* host = getenv("VESK_CONTROL_HOST");
  if (host == nullptr || *host == '\0') return Usage("no control server: set VESK_CONTROL_HOST or give --host");
  const char* id = getenv("VESK_ID");
  if (id == nullptr || *id == '\0') return Usage("no account: set VESK_ID (and VESK_PASSWORD, or type it at the prompt)");
  session.id = id;
  const char* password = getenv("VESK_PASSWORD");
  if (password != nullptr && *password != '\0') {
    session.password = password;
  } else {
    session.password = PromptPassword(session.id);
    if (session.password.empty()) return Usage("no password: set VESK_PASSWORD or run on a terminal");
  }
  // The library logs in again by itself with its fallback account when a session has expired; without one
  // configured, that is this account. The password stays in this process's environment, which only its owner
  // can read.
  const char* fallback = getenv("VESK_FALLBACK_ID");
  if (fallback == nullptr || *fallback == '\0') {
    setenv("VESK_FALLBACK_ID", session.id.c_str(), 1);
    setenv("VESK_FALLBACK_PASSWORD", session.password.c_str(), 1);
  }
  ChooseLogFolder();

  session.transfer.display =
      options.json ? Display::kJson : (isatty(STDERR_FILENO) ? Display::kTerminal : Display::kPlain);
  // A working folder of this run's own, removed at the end. The library keeps each job's files in a held folder
  // of its own inside it, so a working folder shared with other hosts would be safe as well.
  const std::string workFolder = MakeWorkFolder();
  Vesk_SetTempDir(workFolder.empty() ? nullptr : workFolder.c_str());

#if defined(_WIN32)
  SetConsoleCtrlHandler(CountInterrupt, TRUE);
  int seen = 0;
#else
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif
  std::thread worker(Work, &session);
  std::thread stopper;
  int interrupts = 0;
  while (!session.done.load()) {
#if defined(_WIN32)
    if (!NextInterrupt(seen, 100) || session.done.load()) continue;
#else
    const timespec wait{0, 100 * 1000 * 1000};
    const int signal = sigtimedwait(&signals, nullptr, &wait);
    if (signal <= 0 || session.done.load()) continue;
#endif
    ++interrupts;
    if (!session.transferring.load()) {
      // Nothing to pause yet (logging in, asking for the file): leave at once.
      fprintf(stderr, "\nvesk: interrupted\n");
      RemoveWorkFolder(workFolder);
      _exit(kInterrupted);
    }
    if (interrupts == 1) {
      session.stopRequested.store(true);
      // Vesk_SetStop waits until the blocking call has returned: on a thread of its own, so that a second
      // signal is still taken here.
      stopper = std::thread([] { Vesk_SetStop(); });
      if (session.transfer.display == Display::kTerminal) fputs("\n", stderr);
      fprintf(stderr, "vesk: pausing (Ctrl-C again closes at once)\n");
    } else if (interrupts == 2) {
      fprintf(stderr, "vesk: closing\n");
      session.closedEarly.store(true);
      Vesk_Close();
    }
  }
  worker.join();
  if (stopper.joinable()) stopper.join();
  Vesk_Close();
  RemoveWorkFolder(workFolder);
  fputs(session.message.c_str(), stderr);
  return session.status;
}
