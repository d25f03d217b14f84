/*
 * Runs child programs with their standard output on a pipe. Start forks a server, collects its
 * lines until one begins with READY, then passes the pipe to a detached thread and keeps the pid,
 * which Stop later signals and reaps. RunProgram instead reads to end of file and then waits for
 * the exit status, both under one deadline. The file locks last as long as the descriptor LockFile
 * returns.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <sys/file.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace vesk::test {

ServerProcess::~ServerProcess() { Stop(); }

bool ServerProcess::Start(const std::vector<std::string>& argv, int timeoutMs) {
  Stop();
  if (argv.empty()) return false;
  // Built before the fork: between fork and exec the child of a threaded process may not allocate.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int pipeFds[2];
  // Close-on-exec keeps other children from holding this write end open, which would delay end of
  // file; the dup2 copy on standard output survives exec.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return false;
  }
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    // A process group of its own, numbered like the pid, lets Stop kill the server's own children
    // through -m_pid.
    setpgid(0, 0);
    execv(args[0], args.data());
    _exit(127);
  }
  close(pipeFds[1]);
  m_pid = pid;
  m_stdout = pipeFds[0];
  m_output.clear();
  m_values.clear();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string pending;
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd fd = {m_stdout, POLLIN, 0};
    // Waking every 50 ms finds a child that exited while a descendant still holds the pipe; with
    // no writer left, poll reports the hang-up and read returns 0.
    if (poll(&fd, 1, 50) <= 0) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
      }
      continue;
    }
    char buffer[4096];
    const ssize_t got = read(m_stdout, buffer, sizeof buffer);
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (line.rfind("READY", 0) == 0) {
        // "READY port=8021 log_port=8022" yields port and log_port; a word is split at its first
        // '=', so a value may contain more of them.
        std::istringstream words(line.substr(5));
        std::string word;
        while (words >> word) {
          const size_t eq = word.find('=');
          if (eq != std::string::npos) m_values[word.substr(0, eq)] = word.substr(eq + 1);
        }
        // Later output is not read; keep the pipe from filling up by draining it in the background.
        const int fd = m_stdout;
        // The thread now owns the descriptor, so Stop must not close it too.
        m_stdout = -1;
        std::thread([fd] {
          char sink[4096];
          while (read(fd, sink, sizeof sink) > 0) {
          }
          close(fd);
        }).detach();
        return true;
      }
      m_output += line + "\n";
    }
  }
  Stop(1000);
  return false;
}

int ServerProcess::Stop(int graceMs) {
  if (m_stdout >= 0) {
    close(m_stdout);
    m_stdout = -1;
  }
  if (m_pid <= 0) return -1;
  kill(m_pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t done = waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid) {
      kill(-m_pid, SIGKILL);  // anything the server left behind in its group
      m_pid = -1;
      // A server that SIGTERM itself ended, without a handler that exits, also gives -1.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-m_pid, SIGKILL);
  // Reaches a child that has not yet run setpgid, when no group of that number exists.
  kill(m_pid, SIGKILL);
  waitpid(m_pid, &status, 0);
  m_pid = -1;
  return -1;
}

int RunProgram(const std::vector<std::string>& argv, int timeoutMs, std::string& output) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool timedOut = true;
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd fd = {fds[0], POLLIN, 0};
    if (poll(&fd, 1, 50) <= 0) continue;
    char buffer[65536];
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    // End of file is not yet exit: the loop below spends what remains of the deadline waiting for
    // the status.
    if (got <= 0) {
      timedOut = false;
      break;
    }
    output.append(buffer, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  bool exited = false;
  while (!timedOut && !exited && std::chrono::steady_clock::now() < deadline) {
    exited = waitpid(pid, &status, WNOHANG) == pid;
    if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);  // killed: it is gone at once
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int LockFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  // flock belongs to the open file, so a second LockFile on the path fails even within this
  // process.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  close(fd);
  return -1;
}

void UnlockFile(int lock) {
  if (lock >= 0) close(lock);
}

bool ServersRunAsRoot() { return geteuid() == 0; }

}  // namespace vesk::test
