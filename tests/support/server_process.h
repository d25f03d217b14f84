// Starts a local service (a devstack server) as a child process, waits for its "READY key=value ..." line on
// standard output, and stops it again (always, also when the test fails). In the Windows build the process
// is a Linux program started by tests/support/process_broker.py, whose address VESK_PROCESS_BROKER gives.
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

// One call of a local control server's admin API (/_admin/...) on loopback port; the reply body. A reply that
// is not 200 is a test failure.
std::string AdminCall(int port, const std::string& method, const std::string& pathAndQuery,
                      const std::string& body = "", const std::string& contentType = "application/json");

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
// Runs a program to its end (at most timeoutMs, then it is killed); its exit status (-1 when it did not exit
// by itself) and what it wrote to standard output. Standard error stays the test's.
int RunProgram(const std::vector<std::string>& argv, int timeoutMs, std::string& output);
// Takes an exclusive lock on the file at path (made when missing) without waiting; -1 when another holder
// has it. UnlockFile gives it back.
int LockFile(const std::string& path);
void UnlockFile(int lock);
// True when the servers this support starts run as root (and may listen on port 80).
bool ServersRunAsRoot();
// A loopback port nothing listens on: bound, read back and released again (0 when none could be bound).
int ClosedLoopbackPort();
// size pseudo-random bytes, the same for the same seed.
std::string RandomBytes(size_t size, unsigned seed = 7);

}  // namespace vesk::test
