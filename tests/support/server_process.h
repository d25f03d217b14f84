// Starts a local service (a devstack server) as a child process, waits for its "READY key=value ..." line on
// standard output, and stops it again (always, also when the test fails).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace vesk::test {

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Runs argv[0] with the arguments; true once the READY line arrived within timeoutMs.
  bool Start(const std::vector<std::string>& argv, int timeoutMs = 15000);
  // SIGTERM, then SIGKILL after graceMs; returns the exit status (-1 when killed or not running).
  int Stop(int graceMs = 5000);
  bool Running() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }

  // Value of a key of the READY line ("" when absent), and as a number (0 when absent).
  std::string Value(const std::string& key) const;
  int IntValue(const std::string& key) const;
  // What the process wrote to standard output before READY.
  const std::string& Output() const { return m_output; }

 private:
  pid_t m_pid = -1;
  int m_stdout = -1;
  std::map<std::string, std::string> m_values;
  std::string m_output;
};

// Path of a file of the source tree, e.g. SourcePath("devstack/control_server.py").
std::string SourcePath(const std::string& relative);
// Debian's interpreter, used for every devstack server.
inline const char* kPython = "/usr/bin/python3";
// A fresh empty folder in the system temp folder ($TMPDIR, else /tmp); removed by RemoveTree.
std::string MakeTempFolder(const std::string& prefix);
void RemoveTree(const std::string& path);
// Reads or writes a whole file.
std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& bytes);
// size pseudo-random bytes, the same for the same seed.
std::string RandomBytes(size_t size, unsigned seed = 7);

}  // namespace vesk::test
