// The `vesk` command line: the help texts and the parser of options and arguments.
#include "vesk_arguments.h"

#include <cstdio>
#include <cstring>

#include "vesk_platform.h"
#include "vesk_text.h"

#ifndef VESK_TOOL_VERSION
// Applies only when nothing has defined the macro before this point; --version then prints "vesk
// 0.0.0".
#define VESK_TOOL_VERSION "0.0.0"
#endif

namespace vesk_cli {

namespace {

// The longest control-server request the library accepts (VESK_REQUEST_DEADLINE), in seconds.
constexpr int64_t kMaxTimeoutSeconds = 86400;

const char kUsageLine[] = "usage: vesk [OPTIONS] COMMAND [ARGUMENTS]   (vesk COMMAND --help for one command)\n";

// Starts with a blank line because PrintHelp writes it right after kUsageLine. The numbers in it
// are plain text: the exit statuses repeat enum Status and the 32 s repeats kMaxRetryWaitSeconds,
// so a change there must be made here by hand.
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
    "  --retry N                  after a transfer failed for the network or the servers, try again up to N\n"
    "                             times, waiting 1, 2, 4 ... s (at most 32 s) in between; a download goes on\n"
    "                             from its complete chunks, an upload starts again (default 0)\n"
    "  --json                     one JSON object per progress step and one at the end, on standard output\n"
    "  -q, --quiet                no progress and no notes, only errors\n"
    "  -h, --help                 this text; vesk COMMAND --help tells about one command\n"
    "  -V, --version              the version of vesk (that of the library it was built with)\n"
    "  --                         ends the options: what follows is arguments only\n"
    "\n"
    "The account comes from VESK_ID and VESK_PASSWORD; without VESK_PASSWORD the password is asked for on\n"
    "the terminal (not echoed). It is never taken from the command line. The other settings are the\n"
    "library's environment variables (VESK_CONTROL_HOST, VESK_CONTROL_PORT, VESK_LOG_DIR, ...; see the\n"
    "settings table of the README, or man vesk). Each run logs into a folder of its own, run-DATE-PID in\n"
    "VESK_LOG_DIR, by default $XDG_STATE_HOME/vesk (~/.local/state/vesk); the newest 20 are kept.\n"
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
    "  7    standard output could not be written (a closed pipe, a full disk); a transfer is stopped\n"
    "  8    upload: another upload of the same bytes is in progress; nothing was sent\n"
    "  130  interrupted before a transfer began\n";

struct CommandHelp {
  const char* name;
  const char* text;
};

// The table is also the list of commands: a row here is enough for KnownCommand to accept a name.
// A new command needs more than that: CheckCommand holds whatever is not login or download to
// exactly one argument, and Work needs a branch for it, or the run ends with kOk after the login
// without doing anything.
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
     "An existing file is never overwritten without --resume or --force (exit status 2). A file another run of\n"
     "vesk is writing is never touched, also with --resume or --force (exit status 2). -o - (standard output)\n"
     "is refused: give a path.\n"},
    {"upload",
     "usage: vesk [OPTIONS] upload PATH [--name NAME]\n"
     "\n"
     "Uploads the local file PATH under its own name, or NAME, and prints the file number the control server\n"
     "gave it. A file whose bytes the service already holds is not sent again: vesk says so and prints\n"
     "the existing file's number (exit status 0). A paused upload cannot be continued by a later run: it\n"
     "starts again.\n"},
    {"info",
     "usage: vesk [OPTIONS] info FILE_NO\n"
     "\n"
     "Prints the file's name and size, separated by a tab.\n"},
};

// Compares the whole name, case included. The null answer for an unknown name is what KnownCommand
// tests, so each row of the table needs a text.
const char* CommandHelpText(const std::string& command) {
  for (const CommandHelp& help : kCommandHelp) {
    if (command == help.name) return help.text;
  }
  return nullptr;
}

// Returns the status so that a check can report and leave in one statement. The text goes through
// %s because it may hold words from the command line, where a percent sign must not act as a
// format.
int Usage(const std::string& text) {
  fprintf(stderr, "vesk: %s\nTry 'vesk --help'.\n", text.c_str());
  return kUsage;
}

bool KnownCommand(const std::string& c) { return CommandHelpText(c) != nullptr; }

// Prints the help of the command named on the line, or the general help.
void PrintHelp(int argc, char** argv) {
  // Scans the whole line, not just the part before the help option, so "vesk download --help" and
  // "vesk --help download" print the same text. The first command name found wins.
  for (int i = 1; i < argc; ++i) {
    // What follows -- is arguments only, so a word there does not choose the help text.
    if (strcmp(argv[i], "--") == 0) break;
    if (argv[i][0] != '-' && KnownCommand(argv[i])) {
      fputs(CommandHelpText(argv[i]), stdout);
      return;
    }
  }
  fputs(kUsageLine, stdout);
  fputs(kHelp, stdout);
}

// Applies one option to options, reading its value through value where it takes one: kOk, or the usage
// message's status.
template <typename Value>
int TakeOption(const std::string& arg, Value& value, Options* options) {
  // ReadOption has already cut off "=value" and refused one on an option that takes none, so the
  // plain switches need not look at value. When an option is repeated, the last one stands.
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
    // Kept apart from the text, so that --name= with nothing after it still counts as given and
    // its empty name goes through the check in TakeFileName.
    options->nameGiven = true;
  } else if (arg == "-o" || arg == "--output") {
    // value has to run first, since it fills the output that the second test reads.
    if (!value(&options->output) || options->output.empty()) return Usage(arg + " needs a path");
    options->outputGiven = true;
  } else if (arg == "--host") {
    if (!value(&options->host) || options->host.empty()) return Usage("--host needs a value");
  } else if (arg == "--port") {
    // The number serves the range check only; what stays in the options is the text as typed.
    // --timeout does the same.
    int64_t port = 0;
    if (!value(&options->port) || !ParseNumber(options->port.c_str(), 1, 65535, &port)) {
      return Usage("--port needs a port number (1 to 65535)");
    }
  } else if (arg == "--timeout") {
    int64_t seconds = 0;
    // The message below spells out the limit, so it has to change together with
    // kMaxTimeoutSeconds.
    if (!value(&options->timeout) || !ParseNumber(options->timeout.c_str(), 1, kMaxTimeoutSeconds, &seconds)) {
      return Usage("--timeout needs whole seconds (1 to 86400)");
    }
  } else if (arg == "--limit-rate") {
    // Fills both the text and the number. A rate of 0 means unlimited and still counts as given;
    // only the initial -1 says that the option was absent.
    if (!value(&options->limitRate) || !ParseRate(options->limitRate, &options->rate)) {
      return Usage("--limit-rate needs bytes per second: a number, optionally with K, M or G (500K, 20M)");
    }
  } else if (arg == "--retry") {
    int64_t retries = 0;
    if (!value(&options->retryText) || !ParseNumber(options->retryText.c_str(), 0, kMaxRetries, &retries)) {
      return Usage("--retry needs a number of attempts (0 to 100)");
    }
    // The range passed to ParseNumber ends at kMaxRetries, 100, so the cast to int loses nothing.
    options->retries = static_cast<int>(retries);
  } else {
    // Short options cannot be joined: -qV arrives here as one word and is refused.
    return Usage("unknown option " + arg);
  }
  return kOk;
}

// Reads the option at argv[i] and its value (--option=value, or the next argument: i then moves past it).
// kOk to go on; kUsage after a usage message; kInfoShown after --help or --version.
int ReadOption(int argc, char** argv, int& i, Options* options) {
  std::string arg = argv[i];
  std::string inlineValue;
  bool hasInlineValue = false;
  const size_t equals = arg.find('=');
  // Only long options are split, and at the first equals sign: --port=2121 becomes --port and
  // 2121, and --name=a=b gives the name a=b. A word such as -o=x stays whole and ends as an
  // unknown option.
  if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
    inlineValue = arg.substr(equals + 1);
    hasInlineValue = true;
    arg.resize(equals);
  }
  // Holds i by reference, the caller's own loop index, so taking the next argument also keeps
  // ParseArguments from reading it again as an option or operand. It must therefore run at most
  // once per option.
  auto value = [&](std::string* target) {
    if (hasInlineValue) {
      *target = inlineValue;
      return true;
    }
    // False only when the option is the last word of the line. Otherwise the next word is taken
    // whatever it looks like, even with a leading dash.
    if (i + 1 >= argc) return false;
    *target = argv[++i];
    return true;
  };
  // Tested after the split, so --password=WORD is caught as well, and the message does not repeat
  // the word.
  if (arg == "--password") {
    return Usage("the password is never taken from the command line (other users can read it there); "
                 "set VESK_PASSWORD or type it at the prompt");
  }
  // Has to name each long option for which TakeOption calls value; one left out would work as two
  // words but be refused in its --option=value form.
  const bool takesValue = arg == "--name" || arg == "-o" || arg == "--output" || arg == "--host" ||
                          arg == "--port" || arg == "--timeout" || arg == "--limit-rate" || arg == "--retry";
  if (hasInlineValue && !takesValue) return Usage(arg + " takes no value");
  // Acts as soon as it is reached: a bad option earlier on the line is reported instead, while
  // later words go unchecked.
  if (arg == "-h" || arg == "--help") {
    PrintHelp(argc, argv);
    return kInfoShown;
  }
  if (arg == "-V" || arg == "--version") {
    printf("vesk %s\n", VESK_TOOL_VERSION);
    return kInfoShown;
  }
  return TakeOption(arg, value, options);
}

// Checks the command and how the options and arguments fit it: kOk, or the usage message's status.
int CheckCommand(const Options& options) {
  const std::string& c = options.command;
  // Counts only what the user typed, because TakeFileName has not yet added the folder from -o.
  const size_t n = options.positional.size();
  if (c.empty()) return Usage("no command given");
  if (!KnownCommand(c)) return Usage("unknown command " + c);
  // login takes no argument, download one or two (FILE_NO and DIR), the others exactly one.
  const size_t minimum = c == "login" ? 0 : 1;
  const size_t maximum = c == "login" ? 0 : (c == "download" ? 2 : 1);
  if (n < minimum || n > maximum) return Usage("wrong number of arguments for " + c);
  if ((options.resume || options.force || options.outputGiven) && c != "download") {
    return Usage("--resume, --force and -o apply to download only");
  }
  if (options.nameGiven && c != "download" && c != "upload") return Usage("--name does not apply to " + c);
  // The two tests differ: --limit-rate 0 is refused for info, as any rate from 0 up was given,
  // while --retry 0 passes, being the same as the default.
  if (options.rate >= 0 && c != "download" && c != "upload") return Usage("--limit-rate does not apply to " + c);
  if (options.retries > 0 && c != "download" && c != "upload") return Usage("--retry does not apply to " + c);
  if (options.resume && options.force) return Usage("--resume and --force exclude each other");
  // Only download gets this far with -o, so a second argument can only be DIR.
  if (options.outputGiven && (options.nameGiven || n > 1)) {
    return Usage("-o gives folder and name in one: leave out DIR and --name");
  }
  return kOk;
}

// Takes the local file name from -o (which also gives the folder) or --name and checks it: kOk, or the usage
// message's status.
int TakeFileName(Options* options) {
  if (options->outputGiven && options->output == "-") {
    return Usage("-o - would write the file to standard output, which vesk does not do: give a path "
                 "(./- for a file named -)");
  }
  if (options->outputGiven) {
    // Splits the path by length: for out/a.bin, 9 characters, BaseName gives a.bin, 5 characters,
    // and the first 4, out/, remain as the folder. This needs the name to be the very end of the
    // path.
    std::string folder = options->output;
    const std::string name = BaseName(folder);
    folder.resize(folder.size() - name.size());
    if (!PlainFileName(name)) return Usage("-o needs a path that ends in a file name");
    if (HasControlCharacters(name)) return Usage("the file name holds control characters: " + QuotedName(name));
    // From here on -o looks like DIR with --name, so the later checks need no case of their own
    // for it.
    options->name = name;
    options->nameGiven = true;
    // CheckCommand left FILE_NO as the only argument, so the folder lands at index 1, where
    // CheckDownloadFolder reads it. A bare name means the current folder.
    options->positional.push_back(folder.empty() ? "." : folder);
  } else if (options->nameGiven && !PlainFileName(options->name)) {
    return Usage("--name takes a plain file name (no folder separator, not '.' or '..')");
  } else if (options->nameGiven && HasControlCharacters(options->name)) {
    return Usage("the file name holds control characters: " + QuotedName(options->name));
  }
  return kOk;
}

}  // namespace

// Collects the words from left to right first and judges them together afterwards, so options may
// stand before or after the command. Expects a fresh Options, since its defaults mean "not given";
// after any answer but kOk it may be partly filled.
int ParseArguments(int argc, char** argv, Options* options) {
  // Without a usable argv[0] the default "vesk" stays.
  if (argc > 0 && argv[0] != nullptr && *argv[0] != '\0') options->program = argv[0];
  bool operandsOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An empty word or a single dash is an operand, not an option. After -- so is everything else,
    // a second -- included.
    if (operandsOnly || arg.size() < 2 || arg[0] != '-') {
      // The first operand is the command, also when it comes after --.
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
    const int read = ReadOption(argc, argv, i, options);
    if (read != kOk) return read;
  }
  int checked = CheckCommand(*options);
  // Must follow CheckCommand: it appends to the arguments, which would upset their count, and
  // relies on -o having been refused for other commands.
  if (checked == kOk) checked = TakeFileName(options);
  if (checked != kOk) return checked;
  const std::string& c = options->command;
  if (c == "download" || c == "info") {
    int64_t fileNo = 0;
    // CheckCommand has made sure that the first argument exists. The number itself is dropped:
    // RunDownload and RunInfo parse the same text again with the same bounds and do not look at
    // the result, so they depend on this check.
    if (!ParseNumber(options->positional[0].c_str(), 1, INT64_MAX, &fileNo)) {
      return Usage("FILE_NO is a positive decimal number");
    }
  }
  return kOk;
}

}  // namespace vesk_cli
