// The `vesk` command line: its exit statuses, the options it was given, the help texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk_cli {

// Exit statuses (listed in the help text, the user guide and the manual page).
enum Status {
  kOk = 0,
  kFailed = 1,
  kUsage = 2,
  kPaused = 3,
  kLoginRefused = 4,
  kNewerLibrary = 5,
  kUnreachable = 6,
  kOutputFailed = 7,
  kUploadInProgress = 8,
  kInterrupted = 130,
};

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
  std::string retryText;
  int retries = 0;  // --retry: further attempts after a failure of the network or the servers
};

// The longest wait between two attempts of --retry, in seconds (the waits double from 1 s up to it).
constexpr int kMaxRetryWaitSeconds = 32;
// The most attempts --retry takes.
constexpr int kMaxRetries = 100;

// ParseArguments' answer after --help or --version: the text is printed and there is nothing more to do.
constexpr int kInfoShown = -1;

// kOk to go on; kUsage after a usage message; kInfoShown after --help or --version.
int ParseArguments(int argc, char** argv, Options* options);

}  // namespace vesk_cli
