// vesk: the command-line host of libvesk. It drives the library the way a desktop client does: the blocking
// transfer call runs on one thread, a second thread polls the getters and draws the progress, and the main
// thread waits for signals and pauses (Vesk_SetStop, on a short-lived thread of its own) or closes the
// library. Only the public interface is used (include/vesk/vesk.h); what differs between systems is in
// vesk_platform_<system>.cpp.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vesk/vesk.h"
#include "vesk_platform.h"

#ifndef VESK_TOOL_VERSION
#define VESK_TOOL_VERSION "0.0.0"
#endif

namespace {

using namespace vesk_cli;

// Exit statuses (listed in the help text, the user guide and the manual page).
enum Status {
  kOk = 0,
  kFailed = 1,
  kUsage = 2,
  kPaused = 3,
  kLoginRefused = 4,
  kNewerLibrary = 5,
  kUnreachable = 6,
  kInterrupted = 130,
};

// The longest control-server request the library accepts (VESK_REQUEST_DEADLINE), in seconds.
constexpr int64_t kMaxTimeoutSeconds = 86400;

const char kUsageLine[] = "usage: vesk [OPTIONS] COMMAND [ARGUMENTS]   (vesk COMMAND --help for one command)\n";

const char kHelp[] =
    "\n"
    "Commands:\n"
    "  login                      log in and report the result\n"
    "  download FILE_NO [DIR] [--name NAME | -o PATH] [--resume | --force]\n"
    "                             download file FILE_NO into DIR (default: the current folder) under its\n"
    "                             own name or NAME, or as PATH; an existing file is kept unless --resume\n"
    "                             continues it or --force overwrites it\n"
    "  upload PATH [--name NAME]  upload the local file PATH (as NAME); prints the file number it was given\n"
    "  info FILE_NO               print the file's name and size\n"
    "\n"
    "Options:\n"
    "  --host HOST                control server host (sets VESK_CONTROL_HOST)\n"
    "  --port PORT                control server port (sets VESK_CONTROL_PORT)\n"
    "  --timeout SECONDS          longest control-server request (sets VESK_REQUEST_DEADLINE; default 300)\n"
    "  --limit-rate RATE          bytes per second for the whole transfer: 500K, 20M, 1G or plain bytes\n"
    "                             (sets VESK_MAX_DOWNLOAD_RATE and VESK_MAX_UPLOAD_RATE; 0 = unlimited)\n"
    "  --json                     one JSON object per progress step and one at the end, on standard output\n"
    "  -q, --quiet                no progress and no notes, only errors\n"
    "  -h, --help                 this text; vesk COMMAND --help tells about one command\n"
    "  -V, --version              the version of vesk (that of the library it was built with)\n"
    "  --                         ends the options: what follows is arguments only\n"
    "\n"
    "The account comes from VESK_ID and VESK_PASSWORD; without VESK_PASSWORD the password is asked for on\n"
    "the terminal (not echoed). It is never taken from the command line. The other settings are the\n"
    "library's environment variables (VESK_CONTROL_HOST, VESK_CONTROL_PORT, VESK_LOG_DIR, ...; see the\n"
    "settings table of the README, or man vesk). Logs go to VESK_LOG_DIR, by default $XDG_STATE_HOME/vesk\n"
    "(~/.local/state/vesk).\n"
    "\n"
    "Ctrl-C pauses a transfer and prints the command that resumes it; a second Ctrl-C closes the library\n"
    "at once.\n"
    "\n"
    "Exit status:\n"
    "  0    success\n"
    "  1    failed (the error code and its meaning are printed), or the file number is not known\n"
    "  2    bad usage, or a local file or folder that cannot be used (an existing file is never\n"
    "       overwritten without --resume or --force)\n"
    "  3    paused (by Ctrl-C or a stop); run the printed command to resume\n"
    "  4    login refused: wrong id or password\n"
    "  5    a newer library is required (its download address is printed)\n"
    "  6    control server not reachable (unknown host, connection refused, no answer in time)\n"
    "  130  interrupted before a transfer began\n";

struct CommandHelp {
  const char* name;
  const char* text;
};

const CommandHelp kCommandHelp[] = {
    {"login",
     "usage: vesk [OPTIONS] login\n"
     "\n"
     "Logs in with VESK_ID and VESK_PASSWORD (or the password typed at the prompt) and reports the result.\n"
     "Exit status 4 when the control server refuses the account, 6 when it cannot be reached.\n"},
    {"download",
     "usage: vesk [OPTIONS] download FILE_NO [DIR] [--name NAME] [--resume | --force]\n"
     "       vesk [OPTIONS] download FILE_NO -o PATH [--resume | --force]\n"
     "\n"
     "Downloads file number FILE_NO into DIR (default: the current folder) under the name the control\n"
     "server gives it, or NAME; -o PATH gives folder and name in one. Prints the path of the file.\n"
     "\n"
     "  --name NAME       the local file name (a plain name: no folder separator, not . or ..)\n"
     "  -o, --output PATH the local file, folder and name in one\n"
     "  --resume          continue from the complete chunks of the file already there (each is checked)\n"
     "  --force           overwrite a file that is already there\n"
     "\n"
     "An existing file is never overwritten without --resume or --force (exit status 2).\n"},
    {"upload",
     "usage: vesk [OPTIONS] upload PATH [--name NAME]\n"
     "\n"
     "Uploads the local file PATH under its own name, or NAME, and prints the file number the control server\n"
     "gave it. A file whose bytes the service already holds is not sent again: vesk says so and prints\n"
     "the existing file's number (exit status 0).\n"},
    {"info",
     "usage: vesk [OPTIONS] info FILE_NO\n"
     "\n"
     "Prints the file's name and size, separated by a tab.\n"},
};

const char* CommandHelpText(const std::string& command) {
  for (const CommandHelp& help : kCommandHelp) {
    if (command == help.name) return help.text;
  }
  return nullptr;
}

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

// The library's error codes that concern the local file.
constexpr int kErrorFileOpen = 5;
constexpr int kErrorDiskSpace = 6;

bool ParseNumber(const char* text, int64_t minValue, int64_t maxValue, int64_t* value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const long long parsed = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || parsed < minValue || parsed > maxValue) return false;
  *value = parsed;
  return true;
}

// A rate as curl takes it: a decimal number of bytes per second, optionally with a fraction and one of the
// suffixes K, M, G (either case; powers of 1024). False for anything else and for more than 2^62.
bool ParseRate(const std::string& text, int64_t* rate) {
  size_t at = 0;
  double number = 0;
  bool digits = false;
  while (at < text.size() && isdigit(static_cast<unsigned char>(text[at]))) {
    number = number * 10 + (text[at++] - '0');
    digits = true;
  }
  if (at < text.size() && text[at] == '.') {
    double scale = 0.1;
    for (++at; at < text.size() && isdigit(static_cast<unsigned char>(text[at])); ++at, scale /= 10) {
      number += (text[at] - '0') * scale;
      digits = true;
    }
  }
  if (!digits) return false;
  double unit = 1;
  if (at < text.size()) {
    switch (text[at++]) {
      case 'k': case 'K': unit = 1024.0; break;
      case 'm': case 'M': unit = 1024.0 * 1024; break;
      case 'g': case 'G': unit = 1024.0 * 1024 * 1024; break;
      default: return false;
    }
  }
  if (at != text.size()) return false;
  const double bytes = number * unit;
  if (bytes > 4611686018427387904.0) return false;
  *rate = static_cast<int64_t>(bytes);
  return true;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && (folder.back() == '/' || folder.back() == kPathSeparator)) return folder + name;
  return folder + kPathSeparator + name;
}

std::string Setting(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// ---------------------------------------------------------------------------------------------------------
// Command line

struct Options {
  std::string program = "vesk";  // as invoked, for the resume command
  std::string command;
  std::vector<std::string> positional;
  std::string name;
  bool nameGiven = false;
  std::string output;
  bool outputGiven = false;
  bool resume = false;
  bool force = false;
  bool json = false;
  bool quiet = false;
  std::string host;
  std::string port;
  std::string timeout;
  std::string limitRate;
  int64_t rate = -1;  // bytes per second from --limit-rate; -1 when not given
};

int Usage(const std::string& text) {
  fprintf(stderr, "vesk: %s\nTry 'vesk --help'.\n", text.c_str());
  return kUsage;
}

bool KnownCommand(const std::string& c) { return CommandHelpText(c) != nullptr; }

// Prints the help of the command named on the line, or the general help.
void PrintHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) break;
    if (argv[i][0] != '-' && KnownCommand(argv[i])) {
      fputs(CommandHelpText(argv[i]), stdout);
      return;
    }
  }
  fputs(kUsageLine, stdout);
  fputs(kHelp, stdout);
}

// kOk to go on; kUsage after a usage message; -1 after --help or --version.
int ParseArguments(int argc, char** argv, Options* options) {
  if (argc > 0 && argv[0] != nullptr && *argv[0] != '\0') options->program = argv[0];
  bool operandsOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (operandsOnly || arg.size() < 2 || arg[0] != '-') {
      if (options->command.empty()) {
        options->command = arg;
      } else {
        options->positional.push_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      operandsOnly = true;
      continue;
    }
    // --option=value as well as --option value.
    std::string inlineValue;
    bool hasInlineValue = false;
    const size_t equals = arg.find('=');
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      inlineValue = arg.substr(equals + 1);
      hasInlineValue = true;
      arg.resize(equals);
    }
    auto value = [&](std::string* target) {
      if (hasInlineValue) {
        *target = inlineValue;
        return true;
      }
      if (i + 1 >= argc) return false;
      *target = argv[++i];
      return true;
    };
    if (arg == "--password") {
      return Usage("the password is never taken from the command line (other users can read it there); "
                   "set VESK_PASSWORD or type it at the prompt");
    }
    const bool takesValue = arg == "--name" || arg == "-o" || arg == "--output" || arg == "--host" ||
                            arg == "--port" || arg == "--timeout" || arg == "--limit-rate";
    if (hasInlineValue && !takesValue) return Usage(arg + " takes no value");
    if (arg == "-h" || arg == "--help") {
      PrintHelp(argc, argv);
      return -1;
    }
    if (arg == "-V" || arg == "--version") {
      printf("vesk %s\n", VESK_TOOL_VERSION);
      return -1;
    }
    if (arg == "--json") {
      options->json = true;
    } else if (arg == "-q" || arg == "--quiet") {
      options->quiet = true;
    } else if (arg == "--resume") {
      options->resume = true;
    } else if (arg == "--force") {
      options->force = true;
    } else if (arg == "--name") {
      if (!value(&options->name)) return Usage("--name needs a value");
      options->nameGiven = true;
    } else if (arg == "-o" || arg == "--output") {
      if (!value(&options->output) || options->output.empty()) return Usage(arg + " needs a path");
      options->outputGiven = true;
    } else if (arg == "--host") {
      if (!value(&options->host) || options->host.empty()) return Usage("--host needs a value");
    } else if (arg == "--port") {
      int64_t port = 0;
      if (!value(&options->port) || !ParseNumber(options->port.c_str(), 1, 65535, &port)) {
        return Usage("--port needs a port number (1 to 65535)");
      }
    } else if (arg == "--timeout") {
      int64_t seconds = 0;
      if (!value(&options->timeout) || !ParseNumber(options->timeout.c_str(), 1, kMaxTimeoutSeconds, &seconds)) {
        return Usage("--timeout needs whole seconds (1 to 86400)");
      }
    } else if (arg == "--limit-rate") {
      if (!value(&options->limitRate) || !ParseRate(options->limitRate, &options->rate)) {
        return Usage("--limit-rate needs bytes per second: a number, optionally with K, M or G (500K, 20M)");
      }
    } else {
      return Usage("unknown option " + arg);
    }
  }
  const std::string& c = options->command;
  const size_t n = options->positional.size();
  if (c.empty()) return Usage("no command given");
  if (!KnownCommand(c)) return Usage("unknown command " + c);
  const size_t minimum = c == "login" ? 0 : 1;
  const size_t maximum = c == "login" ? 0 : (c == "download" ? 2 : 1);
  if (n < minimum || n > maximum) return Usage("wrong number of arguments for " + c);
  if ((options->resume || options->force || options->outputGiven) && c != "download") {
    return Usage("--resume, --force and -o apply to download only");
  }
  if (options->nameGiven && c != "download" && c != "upload") return Usage("--name does not apply to " + c);
  if (options->rate >= 0 && c != "download" && c != "upload") return Usage("--limit-rate does not apply to " + c);
  if (options->resume && options->force) return Usage("--resume and --force exclude each other");
  if (options->outputGiven && (options->nameGiven || n > 1)) {
    return Usage("-o gives folder and name in one: leave out DIR and --name");
  }
  if (options->outputGiven) {
    std::string folder = options->output;
    const std::string name = BaseName(folder);
    folder.resize(folder.size() - name.size());
    if (!PlainFileName(name)) return Usage("-o needs a path that ends in a file name");
    options->name = name;
    options->nameGiven = true;
    options->positional.push_back(folder.empty() ? "." : folder);
  } else if (options->nameGiven && !PlainFileName(options->name)) {
    return Usage("--name takes a plain file name (no folder separator, not '.' or '..')");
  }
  if (c == "download" || c == "info") {
    int64_t fileNo = 0;
    if (!ParseNumber(options->positional[0].c_str(), 1, INT64_MAX, &fileNo)) {
      return Usage("FILE_NO is a positive decimal number");
    }
  }
  return kOk;
}

// ---------------------------------------------------------------------------------------------------------
// Progress

enum class Display { kNone, kTerminal, kPlain, kJson };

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
  std::string folder;  // download: the target's folder
  std::string path;    // target or source path
  int64_t total = 0;
  Display display = Display::kPlain;
  bool escapes = true;  // the terminal takes "erase to the end of the line"

  std::atomic<bool> finished{false};
  std::atomic<bool> pausing{false};  // a stop was asked for: the skip figure now tracks the pause
  std::atomic<int> lastState{0};
  std::atomic<int> lastError{0};
  std::chrono::steady_clock::time_point start;

  std::mutex lock;  // guards everything below and the output
  std::condition_variable wake;  // the poller's wait, ended when finished is set
  Sample sample;
  // Bytes moved in this run at recent sample times, for the current speed.
  std::deque<std::pair<double, int64_t>> recent;
  size_t drawnWidth = 0;  // columns of the last line drawn on a terminal without escapes
};

double Seconds(const Transfer& t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t.start).count();
}

// Reads the getters of the running job into t.sample. Done never goes back (the job's counts vanish when
// it ends), bytes that were already there count as done, and the speeds are measured here from the bytes
// moved in this run, so that they show from the first samples on.
void TakeSample(Transfer& t) {
  const double elapsed = Seconds(t);
  int64_t done = 0;
  int64_t skipped = 0;
  int workers = 0;
  if (t.download) {
    skipped = Vesk_GetDownloadSkipSize();
    done = Vesk_GetDownloadSize();
    workers = Vesk_GetDownloadThreadCount();
  } else {
    skipped = Vesk_UploadSkipSize();
    done = Vesk_GetUploadSize();
  }
  std::lock_guard<std::mutex> guard(t.lock);
  Sample& s = t.sample;
  // The skip figure is what was there before this run (a download's complete chunks on disk); once paused
  // the job sets it to the bytes done, which must not count twice.
  if (!t.pausing.load()) s.skipped = std::max(s.skipped, skipped);
  const int64_t now = t.download ? s.skipped + done : done;
  s.done = std::min(std::max(s.done, now), t.total > 0 ? t.total : INT64_MAX);
  s.elapsed = elapsed;
  s.workers = workers;
  const int64_t moved = s.done - s.skipped;
  t.recent.emplace_back(elapsed, moved);
  while (t.recent.size() > 2 && elapsed - t.recent.front().first > 3.0) t.recent.pop_front();
  const double span = elapsed - t.recent.front().first;
  s.speed = span >= 0.2 ? static_cast<int64_t>(static_cast<double>(moved - t.recent.front().second) / span) : 0;
  s.avgSpeed = elapsed >= 0.2 ? static_cast<int64_t>(static_cast<double>(moved) / elapsed) : 0;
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

// The progress line in at most width columns: the parts that matter least are left out first.
std::string ProgressText(const Transfer& t, const Sample& s, size_t width) {
  struct Part {
    std::string text;
    int rank;  // 0 stays longest
  };
  std::vector<Part> parts = {
      {Format("%5.1f%%", Percent(t, s)), 0},
      {Bytes(s.done) + " / " + Bytes(t.total), 1},
      {Bytes(s.speed) + "/s now", 2},
      {Bytes(s.avgSpeed) + "/s avg", 4},
      {Duration(SecondsLeft(t, s)) + " left", 3},
  };
  if (t.download) {
    parts.push_back({Format("%d workers", s.workers), 5});
    parts.push_back({"dak " + Bytes(s.byType[0]) + "  wem " + Bytes(s.byType[1]) + "  zor " + Bytes(s.byType[2]), 6});
  }
  auto join = [&parts] {
    std::string line;
    for (const Part& part : parts) line += (line.empty() ? "" : "  ") + part.text;
    return line;
  };
  std::string line = join();
  while (line.size() > width && parts.size() > 1) {
    auto least = std::max_element(parts.begin(), parts.end(),
                                  [](const Part& a, const Part& b) { return a.rank < b.rank; });
    parts.erase(least);
    line = join();
  }
  if (line.size() > width) line.resize(width);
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
void Emit(Transfer& t, const Sample& s, const std::string& jsonHead, bool last) {
  switch (t.display) {
    case Display::kNone:
      break;
    case Display::kTerminal: {
      // One column less than the terminal has: a line that fills the last column wraps on some terminals.
      const int columns = ErrorTerminalColumns();
      const size_t width = columns > 1 ? static_cast<size_t>(columns - 1) : 1;
      const std::string line = ProgressText(t, s, width);
      if (t.escapes) {
        fprintf(stderr, "\r%s\033[K%s", line.c_str(), last ? "\n" : "");
      } else {
        // Blanks over what is left of a longer line drawn before.
        const std::string blanks(t.drawnWidth > line.size() ? t.drawnWidth - line.size() : 0, ' ');
        fprintf(stderr, "\r%s%s%s", line.c_str(), blanks.c_str(), last ? "\n" : "");
        t.drawnWidth = line.size();
      }
      break;
    }
    case Display::kPlain:
      fprintf(stderr, "%s %s\n", t.download ? "download" : "upload", ProgressText(t, s, SIZE_MAX).c_str());
      break;
    case Display::kJson:
      printf("{%s,%s}\n", jsonHead.c_str(), SampleJson(t, s).c_str());
      fflush(stdout);
      break;
  }
  fflush(stderr);
}

// The polling thread: every 10 ms the state, the error and the bytes per server type (a job that ends is
// destroyed moments later, so the last ones seen are kept); the figures four times a second on a terminal,
// every 0.5 s for JSON, every 5 s else.
void Poll(Transfer* t) {
  const int intervalMs = t->display == Display::kTerminal ? 250 : (t->display == Display::kJson ? 500 : 5000);
  int sinceMs = 0;
  std::unique_lock<std::mutex> guard(t->lock);
  while (!t->wake.wait_for(guard, std::chrono::milliseconds(10), [t] { return t->finished.load(); })) {
    guard.unlock();
    sinceMs += 10;
    const int state = Vesk_GetState();
    if (state != 0) t->lastState.store(state);
    const int error = Vesk_GetError();
    if (error > 0) t->lastError.store(error);
    int64_t received[3] = {0, 0, 0};
    if (t->download) {
      // Bytes per server type since the previous call: added up every tick, as the job and its counts are
      // gone moments after it has ended.
      for (int type = 0; type < 3; ++type) received[type] = Vesk_GetDownloadSizeForServerType(type);
    }
    const bool show = sinceMs >= intervalMs;
    if (show) {
      sinceMs = 0;
      TakeSample(*t);
    }
    guard.lock();
    for (int type = 0; type < 3; ++type) t->sample.byType[type] += received[type];
    if (show && !t->finished.load()) {
      Emit(*t, t->sample, Format("\"event\":\"progress\",\"state\":%d", t->lastState.load()), false);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// The run

struct Session {
  Options options;
  std::string id;
  std::string password;
  Transfer transfer;
  std::atomic<bool> transferring{false};  // the blocking call has been entered
  std::atomic<bool> done{false};          // the worker thread has finished
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> endShown{false};  // the JSON end event has been printed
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

// A note that -q leaves out.
void Note(Session& s, const std::string& text) {
  if (!s.options.quiet) s.message += "vesk: " + text + "\n";
}

// The messages for the JSON end event: without the "vesk: " marks and the last line end.
std::string PlainMessage(const std::string& message) {
  std::string out;
  size_t at = 0;
  while (at < message.size()) {
    size_t end = message.find('\n', at);
    if (end == std::string::npos) end = message.size();
    std::string line = message.substr(at, end - at);
    if (line.rfind("vesk: ", 0) == 0) line.erase(0, 6);
    out += (out.empty() ? "" : "\n") + line;
    at = end + 1;
  }
  return out;
}

const char* ResultWord(int status) {
  switch (status) {
    case kOk: return "complete";
    case kPaused: return "paused";
    case kInterrupted: return "interrupted";
    default: return "failed";
  }
}

// The end event of a run that moved no bytes (login, info, or a failure before the transfer began), once.
// status and message are passed in: the interrupt's end event is printed while the worker may still write
// the session's own.
void ShowPlainEnd(Session& s, int status, const std::string& message) {
  if (!s.options.json || s.endShown.exchange(true)) return;
  std::lock_guard<std::mutex> guard(s.transfer.lock);
  printf("{\"event\":\"end\",\"result\":\"%s\",\"status\":%d,\"error\":0,\"error_text\":\"\",\"command\":%s,"
         "\"message\":%s}\n",
         ResultWord(status), status, JsonText(s.options.command).c_str(), JsonText(message).c_str());
  fflush(stdout);
}

std::string ControlAddress() {
  return Setting("VESK_CONTROL_HOST", "") + ":" + Setting("VESK_CONTROL_PORT", "8080");
}

int Login(Session& s) {
  errno = 0;
  const int result = Vesk_Login(s.id.c_str(), s.password.c_str());
  const int why = errno;  // the library tells why a login failed through errno
  // The password is not needed after this: wipe the copy.
  std::fill(s.password.begin(), s.password.end(), '\0');
  if (result == 1) return kOk;
  if (result == -1) {
    Report(s, "vesk: a newer library is required: %s\n", Vesk_GetNewVersionUrl());
    return kNewerLibrary;
  }
  const std::string address = ControlAddress();
  switch (why) {
    case EACCES:
      Report(s, "vesk: login refused for %s: wrong id or password\n", s.id.c_str());
      return kLoginRefused;
    case ENXIO:
      Report(s, "vesk: control server not reachable: unknown host %s (check --host or VESK_CONTROL_HOST)\n",
             Setting("VESK_CONTROL_HOST", "").c_str());
      return kUnreachable;
    case ECONNREFUSED:
      Report(s,
             "vesk: control server not reachable: %s refused the connection (check --port or VESK_CONTROL_PORT, "
             "and that the server runs)\n",
             address.c_str());
      return kUnreachable;
    case ETIMEDOUT:
      Report(s,
             "vesk: control server not reachable: %s did not answer in time (request deadline %s s; --timeout "
             "SECONDS changes it)\n",
             address.c_str(), Setting("VESK_REQUEST_DEADLINE", "300").c_str());
      return kUnreachable;
    case EPROTO:
      Report(s, "vesk: control server not reachable: %s did not answer as a control server (check --port)\n",
             address.c_str());
      return kUnreachable;
    default:
      Report(s, "vesk: login refused for %s (wrong id or password, or the control server is not reachable)\n",
             s.id.c_str());
      return kLoginRefused;
  }
}

// The command that continues the paused transfer, with the program as it was invoked.
std::string ResumeCommand(const Session& s) {
  const Options& o = s.options;
  std::string command = ShellWord(o.program);
  if (!o.host.empty()) command += " --host " + ShellWord(o.host);
  if (!o.port.empty()) command += " --port " + ShellWord(o.port);
  if (!o.timeout.empty()) command += " --timeout " + ShellWord(o.timeout);
  if (!o.limitRate.empty()) command += " --limit-rate " + ShellWord(o.limitRate);
  if (s.transfer.download) {
    command += " download " + std::to_string(s.transfer.fileNo) + " " + ShellWord(s.transfer.folder) + " --name " +
               ShellWord(s.transfer.name) + " --resume";
  } else {
    command += " upload " + ShellWord(s.transfer.path) + " --name " + ShellWord(s.transfer.name);
  }
  return command;
}

void ShowTransferEnd(Session& s, const char* result, bool existing) {
  Transfer& t = s.transfer;
  std::lock_guard<std::mutex> guard(t.lock);
  Sample& final = t.sample;
  final.elapsed = Seconds(t);
  final.speed = 0;
  final.workers = 0;
  if (std::string(result) == "complete") {
    final.done = t.total;
    const int64_t moved = existing ? 0 : t.total - final.skipped;
    final.avgSpeed = final.elapsed > 0 ? static_cast<int64_t>(static_cast<double>(moved) / final.elapsed) : 0;
  }
  const int error = t.lastError.load();
  s.endShown.store(true);
  Emit(t, final,
       Format("\"event\":\"end\",\"result\":\"%s\",\"status\":%d,\"error\":%d,\"error_text\":%s,\"message\":%s%s",
              result, s.status, error, JsonText(error > 0 ? ErrorMeaning(error) : "").c_str(),
              JsonText(PlainMessage(s.message)).c_str(), existing ? ",\"existing\":true" : ""),
       true);
}

// Why the local file of a failed transfer could not be used, with the system's words.
std::string LocalFileProblem(const Transfer& t, int error) {
  if (error == kErrorDiskSpace && t.download) {
    return Format("not enough disk space in %s for %s (%s)", t.folder.c_str(), t.name.c_str(), Bytes(t.total).c_str());
  }
  if (error == kErrorDiskSpace) return "not enough disk space for the piece files in the temporary folder";
  if (!t.download) {
    return FileReadable(t.path) ? Format("cannot read %s", t.path.c_str())
                                : Format("cannot read %s: %s", t.path.c_str(), strerror(errno));
  }
  struct stat info{};
  if (stat(t.path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return Format("cannot write %s: %s", t.path.c_str(), strerror(EISDIR));
  }
  FILE* file = fopen(t.path.c_str(), "r+b");
  const int openError = errno;
  if (file != nullptr) {
    fclose(file);
  } else if (openError != ENOENT || NameTaken(t.path)) {
    // There is something by that name (a dangling link also answers "no such file").
    return Format("cannot write %s: %s", t.path.c_str(), strerror(openError));
  } else if (!FolderWritable(t.folder)) {
    return Format("cannot write %s: %s", t.path.c_str(), strerror(errno));
  } else {
    // The folder lets us in, yet the file could not be made: making it here tells why.
    file = fopen(t.path.c_str(), "wbx");
    if (file == nullptr) return Format("cannot write %s: %s", t.path.c_str(), strerror(errno));
    fclose(file);
    remove(t.path.c_str());
  }
  return Format("cannot open %s", t.path.c_str());
}

// After the blocking call has returned: ends the polling thread (so that no progress step follows the final
// figures), tells the outcome and prints the final figures.
void FinishTransfer(Session& s, std::thread& poller, bool complete) {
  Transfer& t = s.transfer;
  {
    std::lock_guard<std::mutex> guard(t.lock);
    t.finished.store(true);
  }
  t.wake.notify_all();
  poller.join();
  const int state = Vesk_GetState();
  // An upload whose bytes the service holds already ends at once with the existing file's number and its job
  // is gone; a job that uploaded its file stays current in state complete until the next upload.
  const bool existing = complete && !t.download && state != VESK_STATE_COMPLETE;
  const bool paused = !complete && (state == VESK_STATE_PAUSED || s.stopRequested.load());
  const char* result = complete ? "complete" : (paused ? "paused" : "failed");
  s.status = complete ? kOk : (paused ? kPaused : kFailed);
  const int error = t.lastError.load();
  if (existing) {
    Note(s, Format("the service already holds these bytes as file %" PRId64 "; nothing was sent", t.fileNo.load()));
  } else if (paused) {
    Report(s, "vesk: paused; resume with:\n  %s\n", ResumeCommand(s).c_str());
  } else if (!complete && (error == kErrorFileOpen || error == kErrorDiskSpace)) {
    Report(s, "vesk: %s of %s failed: %s (error %d, %s)\n", t.download ? "download" : "upload", t.name.c_str(),
           LocalFileProblem(t, error).c_str(), error, ErrorMeaning(error));
  } else if (!complete && error > 0) {
    Report(s, "vesk: %s of %s failed: error %d (%s)\n", t.download ? "download" : "upload", t.name.c_str(), error,
           ErrorMeaning(error));
  } else if (!complete) {
    Report(s, "vesk: %s of %s failed (state %d, no error code reported; see the logs in %s)\n",
           t.download ? "download" : "upload", t.name.c_str(), t.lastState.load(), Setting("VESK_LOG_DIR", "").c_str());
  }
  s.done.store(true);  // from here on the main thread may print
  ShowTransferEnd(s, result, existing);
}

// The download's folder, checked before anything is asked of the control server: kOk or a status.
int CheckDownloadFolder(Session& s) {
  const Options& o = s.options;
  Transfer& t = s.transfer;
  const std::string folder = o.positional.size() > 1 ? o.positional[1] : ".";
  std::string absolute;
  if (!AbsolutePath(folder, &absolute)) {
    Report(s, "vesk: no folder %s: %s\n", folder.c_str(), strerror(errno));
    return kUsage;
  }
  struct stat info{};
  if (stat(absolute.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    Report(s, "vesk: %s is not a folder\n", folder.c_str());
    return kUsage;
  }
  if (!FolderWritable(absolute)) {
    Report(s, "vesk: cannot write into %s: %s\n", folder.c_str(), strerror(errno));
    return kUsage;
  }
  t.folder = absolute;
  return kOk;
}

int Exists(Session& s, const std::string& path) {
  if (s.options.resume || s.options.force) return kOk;
  Report(s, "vesk: %s already exists; --resume continues it, --force overwrites it\n", path.c_str());
  return kUsage;
}

// The target file: never an existing one unless --resume or --force says what to do with it.
int CheckDownloadTarget(Session& s, const std::string& name) {
  const std::string path = JoinPath(s.transfer.folder, name);
  struct stat info{};
  // Anything by that name counts, a link that leads nowhere too.
  if (stat(path.c_str(), &info) != 0) return NameTaken(path) ? Exists(s, path) : kOk;
  if (!S_ISDIR(info.st_mode)) return Exists(s, path);
  Report(s, "vesk: %s is a folder; give it as DIR, or name a file (--name NAME, -o PATH)\n", path.c_str());
  return kUsage;
}

// The upload's file, checked before anything is registered: kOk or a status.
int CheckUploadFile(Session& s) {
  Transfer& t = s.transfer;
  const std::string& given = s.options.positional[0];
  std::string absolute;
  if (!AbsolutePath(given, &absolute)) {
    Report(s, "vesk: cannot read %s: %s\n", given.c_str(), strerror(errno));
    return kUsage;
  }
  struct stat info{};
  if (stat(absolute.c_str(), &info) != 0) {
    Report(s, "vesk: cannot read %s: %s\n", given.c_str(), strerror(errno));
    return kUsage;
  }
  if (!S_ISREG(info.st_mode)) {
    Report(s, "vesk: cannot read %s: %s\n", given.c_str(), S_ISDIR(info.st_mode) ? strerror(EISDIR) : "not a regular file");
    return kUsage;
  }
  if (!FileReadable(absolute)) {
    Report(s, "vesk: cannot read %s: %s\n", given.c_str(), strerror(errno));
    return kUsage;
  }
  t.path = absolute;
  t.name = s.options.nameGiven ? s.options.name : BaseName(absolute);
  t.total = static_cast<int64_t>(info.st_size);
  return kOk;
}

// Everything that can be checked on this machine before the login.
int CheckLocal(Session& s) {
  const std::string& c = s.options.command;
  if (c == "upload") return CheckUploadFile(s);
  if (c != "download") return kOk;
  const int status = CheckDownloadFolder(s);
  if (status != kOk || !s.options.nameGiven) return status;
  return CheckDownloadTarget(s, s.options.name);
}

void RunTransfer(Session& s) {
  Transfer& t = s.transfer;
  t.start = std::chrono::steady_clock::now();
  std::thread poller(Poll, &t);
  s.transferring.store(true);
  bool complete = false;
  if (t.download) {
    complete = Vesk_Download(t.folder.c_str(), t.name.c_str(), t.fileNo, s.options.resume ? 1 : 0);
    // A failed download's job is gone when the call returns; the library keeps its error until the next call.
    const int error = complete ? 0 : Vesk_GetError();
    if (error > 0) t.lastError.store(error);
  } else {
    const int64_t fileNo = Vesk_Upload(t.name.c_str(), t.path.c_str(), t.total);
    t.fileNo = fileNo;
    complete = fileNo != 0;
  }
  FinishTransfer(s, poller, complete);
  if (complete && t.display != Display::kJson) {
    if (t.download) {
      printf("%s\n", t.path.c_str());
    } else {
      printf("%" PRId64 "\n", t.fileNo.load());
    }
  }
}

void RunDownload(Session& s) {
  const Options& o = s.options;
  Transfer& t = s.transfer;
  t.download = true;
  int64_t asked = 0;
  ParseNumber(o.positional[0].c_str(), 1, INT64_MAX, &asked);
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
  s.status = CheckDownloadTarget(s, t.name);
  if (s.status != kOk) return;
  t.path = JoinPath(t.folder, t.name);
  if (o.force && NameTaken(t.path)) {
    // Overwritten means emptied first: the library writes a fresh download over the file in place, and a
    // longer file would keep its tail.
    FILE* file = fopen(t.path.c_str(), "wb");
    if (file == nullptr) {
      Report(s, "vesk: cannot overwrite %s: %s\n", t.path.c_str(), strerror(errno));
      s.status = kUsage;
      return;
    }
    fclose(file);
  }
  RunTransfer(s);
}

void RunInfo(Session& s) {
  int64_t fileNo = 0;
  ParseNumber(s.options.positional[0].c_str(), 1, INT64_MAX, &fileNo);
  const char* name = Vesk_GetDownloadFileName(fileNo);
  if (name == nullptr) {
    Report(s, "vesk: file %" PRId64 " is not known to the control server\n", fileNo);
    s.status = kFailed;
    return;
  }
  const std::string copy = name;
  const int64_t size = Vesk_GetDownloadFileSize(fileNo);
  std::lock_guard<std::mutex> guard(s.transfer.lock);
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
        std::lock_guard<std::mutex> guard(s->transfer.lock);
        printf("{\"event\":\"login\",\"id\":%s,\"result\":\"ok\"}\n", JsonText(s->id).c_str());
      }
      Note(*s, "logged in as " + s->id);
    } else if (c == "info") {
      RunInfo(*s);
    } else if (c == "download") {
      RunDownload(*s);
    } else if (c == "upload") {
      s->transfer.download = false;
      RunTransfer(*s);
    }
  }
  s->done.store(true);
  WakeInterruptWaiter();
}

// Prints the messages, the JSON end event when none was printed yet, and gives the exit status.
int End(Session& s) {
  ShowPlainEnd(s, s.status, PlainMessage(s.message));
  fputs(s.message.c_str(), stderr);
  return s.status;
}

int Fail(Session& s, int status, const std::string& text) {
  s.status = status;
  s.message += "vesk: " + text + "\n";
  return End(s);
}

// Applies the command line's settings to this process's environment, where the library reads them.
bool ApplySettings(const Options& o) {
  bool ok = true;
  if (!o.host.empty()) ok = SetVariable("VESK_CONTROL_HOST", o.host) && ok;
  if (!o.port.empty()) ok = SetVariable("VESK_CONTROL_PORT", o.port) && ok;
  if (!o.timeout.empty()) ok = SetVariable("VESK_REQUEST_DEADLINE", o.timeout) && ok;
  if (o.rate >= 0) {
    ok = SetVariable("VESK_MAX_DOWNLOAD_RATE", std::to_string(o.rate)) && ok;
    ok = SetVariable("VESK_MAX_UPLOAD_RATE", std::to_string(o.rate)) && ok;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Session session;
  Options& options = session.options;
  const int parsed = ParseArguments(argc, argv, &options);
  if (parsed == -1) return kOk;
  if (parsed != kOk) return parsed;
  // From here on every end goes through End, which prints the JSON end event.
  if (!ApplySettings(options)) return Fail(session, kUsage, "the settings could not be put in the environment");
  if (Setting("VESK_CONTROL_HOST", "").empty()) {
    return Fail(session, kUsage, "no control server: set VESK_CONTROL_HOST or give --host");
  }
  session.id = Setting("VESK_ID", "");
  if (session.id.empty()) {
    return Fail(session, kUsage, "no account: set VESK_ID (and VESK_PASSWORD, or type it at the prompt)");
  }
  session.status = CheckLocal(session);
  if (session.status != kOk) return End(session);
  session.password = Setting("VESK_PASSWORD", "");
  if (session.password.empty()) {
    session.password = PromptPassword(session.id, kInterrupted);
    if (session.password.empty()) return Fail(session, kUsage, "no password: set VESK_PASSWORD or run on a terminal");
  }
  // The library logs in again by itself with its fallback account when a session has expired; without one
  // configured, that is this account. The password stays in this process's environment, which only its owner
  // can read.
  if (Setting("VESK_FALLBACK_ID", "").empty()) {
    SetVariable("VESK_FALLBACK_ID", session.id);
    SetVariable("VESK_FALLBACK_PASSWORD", session.password);
  }
  // The library's default log folder is that of the host's executable, which an installed command cannot
  // write to.
  if (Setting("VESK_LOG_DIR", "").empty()) {
    const std::string logs = DefaultLogFolder();
    if (!logs.empty()) SetVariable("VESK_LOG_DIR", logs);
  }

  Transfer& transfer = session.transfer;
  if (options.json) {
    transfer.display = Display::kJson;
  } else if (options.quiet) {
    transfer.display = Display::kNone;
  } else if (ErrorIsTerminal()) {
    transfer.display = Display::kTerminal;
    transfer.escapes = ErrorTerminalTakesEscapes();
  } else {
    transfer.display = Display::kPlain;
  }
  // A working folder of this run's own, removed at the end. The library keeps each job's files in a held folder
  // of its own inside it, so a working folder shared with other hosts would be safe as well.
  const std::string workFolder = MakeWorkFolder();
  Vesk_SetTempDir(workFolder.empty() ? nullptr : workFolder.c_str());

  CatchInterrupts();
  std::thread worker(Work, &session);
  std::thread stopper;
  int interrupts = 0;
  while (!session.done.load()) {
    if (!WaitInterrupt(1000) || session.done.load()) continue;
    ++interrupts;
    if (!session.transferring.load()) {
      // Nothing to pause yet (logging in, asking for the file): leave at once.
      fprintf(stderr, "\nvesk: interrupted\n");
      ShowPlainEnd(session, kInterrupted, "interrupted");
      RemoveWorkFolder(workFolder);
      LeaveAtOnce(kInterrupted);
    }
    if (interrupts == 1) {
      session.stopRequested.store(true);
      transfer.pausing.store(true);
      // Vesk_SetStop waits until the blocking call has returned: on a thread of its own, so that a second
      // signal is still taken here.
      stopper = std::thread([] { Vesk_SetStop(); });
      {
        std::lock_guard<std::mutex> guard(transfer.lock);
        if (transfer.display == Display::kTerminal) fputs("\n", stderr);
        if (!options.quiet) fprintf(stderr, "vesk: pausing (Ctrl-C again closes at once)\n");
      }
    } else if (interrupts == 2) {
      if (!options.quiet) fprintf(stderr, "vesk: closing\n");
      Vesk_Close();
    }
  }
  worker.join();
  if (stopper.joinable()) stopper.join();
  Vesk_Close();
  RemoveWorkFolder(workFolder);
  return End(session);
}
