// vesk_bench_call: one transfer call through the public interface, measured from inside the host process.
// bench/run starts it once per Vesk case:
//
//   vesk_bench_call download WORK_FOLDER FOLDER NAME FILE_NO
//   vesk_bench_call upload WORK_FOLDER NAME PATH
//
// The account comes on standard input, the user on the first line and the password on the second (kept off the
// command line); WORK_FOLDER goes to Vesk_SetTempDir. Every library setting (control server, log folder, rate
// limits, checks) comes from the environment as for any host. The program logs in, then times the one blocking
// call (Vesk_Download or Vesk_Upload) and prints one JSON line:
//
//   {"ok":true,"seconds":..,"cpu_seconds":..,"peak_rss_kib":..,"base_rss_kib":..,"peak_threads":..,
//    "error":..,"file_no":..}
//
// seconds is the wall time of the call, cpu_seconds the user and system time of the process during it (every
// library thread, ended ones included; the sampler's own time taken off), peak_rss_kib the process's VmHWM
// reset just before the call, base_rss_kib its resident size then, peak_threads the most threads the process
// had during the call (sampled every millisecond; the sampler's own thread is not counted). Exit status 0 when
// the call succeeded.
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "vesk/vesk.h"

namespace {

using Clock = std::chrono::steady_clock;

enum Status { kSucceeded = 0, kCallFailed = 1, kUsage = 2, kLoginFailed = 3 };

struct ProcessStatus {
  long rssKib = 0;
  long hwmKib = 0;
  int threads = 0;
};

ProcessStatus ReadStatus() {
  ProcessStatus status;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) status.rssKib = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) status.hwmKib = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) status.threads = std::atoi(line.c_str() + 8);
  }
  return status;
}

// Resets VmHWM to the current resident size (Linux 4.0 and later).
void ResetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Samples the thread count every millisecond until stopped; neither its own thread nor its own CPU time is
// counted.
class ThreadSampler {
 public:
  ThreadSampler() {
    m_thread = std::thread([this] {
      std::unique_lock<std::mutex> lock(m_mutex);
      while (!m_stop) {
        m_peak = std::max(m_peak, ReadStatus().threads - 1);
        m_wake.wait_for(lock, std::chrono::milliseconds(1), [this] { return m_stop; });
      }
      m_cpuSeconds = ThreadCpuSeconds();
    });
  }
  int Stop() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
    return m_peak;
  }
  double CpuSeconds() const { return m_cpuSeconds; }

 private:
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
  int m_peak = 0;
  double m_cpuSeconds = 0;
  std::thread m_thread;
};

int Usage() {
  std::fprintf(stderr,
               "usage: vesk_bench_call download WORK_FOLDER FOLDER NAME FILE_NO\n"
               "       vesk_bench_call upload WORK_FOLDER NAME PATH\n"
               "(the user and the password on the first two lines of standard input)\n");
  return kUsage;
}

// One line of standard input without its line end; false at the end of the input.
bool ReadLine(std::string* line) {
  line->clear();
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    if (c == '\n') return true;
    if (c != '\r') line->push_back(static_cast<char>(c));
  }
  return !line->empty();
}

}  // namespace

int main(int argc, char** argv) {
  const bool download = argc == 6 && std::strcmp(argv[1], "download") == 0;
  const bool upload = argc == 5 && std::strcmp(argv[1], "upload") == 0;
  std::string user, password;
  if ((!download && !upload) || !ReadLine(&user) || !ReadLine(&password)) return Usage();
  char* end = nullptr;
  const long long fileNo = download ? std::strtoll(argv[5], &end, 10) : 0;
  if (download && (end == argv[5] || *end != '\0' || fileNo <= 0)) return Usage();

  Vesk_SetTempDir(argv[2]);
  if (Vesk_Login(user.c_str(), password.c_str()) != 1) {
    std::printf("{\"ok\":false,\"login\":false,\"error\":%d}\n", Vesk_GetError());
    Vesk_Close();
    return kLoginFailed;
  }
  ResetPeakRss();
  const ProcessStatus before = ReadStatus();
  ThreadSampler sampler;
  const double cpuStart = CpuSeconds();
  const auto start = Clock::now();
  bool ok = false;
  long long resultNo = fileNo;
  if (download) {
    ok = Vesk_Download(argv[3], argv[4], fileNo, 0);
  } else {
    struct stat info {};
    const int64_t size = stat(argv[4], &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
    resultNo = Vesk_Upload(argv[3], argv[4], size);
    ok = resultNo > 0;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int threads = sampler.Stop();
  const double cpu = CpuSeconds() - cpuStart - sampler.CpuSeconds();
  const ProcessStatus after = ReadStatus();
  const int error = Vesk_GetError();
  Vesk_Close();
  std::printf(
      "{\"ok\":%s,\"seconds\":%.6f,\"cpu_seconds\":%.6f,\"peak_rss_kib\":%ld,\"base_rss_kib\":%ld,"
      "\"peak_threads\":%d,\"error\":%d,\"file_no\":%lld}\n",
      ok ? "true" : "false", seconds, cpu, after.hwmKib, before.rssKib, threads, error, resultNo);
  return ok ? kSucceeded : kCallFailed;
}
