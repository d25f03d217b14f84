// The download engine end to end: a file published over six storage servers (Debian's vsftpd, each on its
// own loopback address) and fetched through the exports (Vesk_Login, Vesk_Download), side by side with
// Debian's aria2c fetching the same data pieces from the same servers (5 downloads at once, one connection
// each). Measured in one run:
//   1. 1 GiB, pieces of 4 MiB and of 16 MiB, all servers registered as dak and as wem: wall time, MB/s,
//      the ratio Vesk/aria2c;
//   2. the design ceiling of each case, computed from one measured piece transfer of the engine's kind and
//      the scheduler's timing (running slots, one worker taken in per pass, the sleeps of a pass), and
//      Vesk's fraction of it;
//   3. 1 GiB (4 MiB, dak) with one storage server stopped: every chunk rebuilds a piece;
//   4. 1 GiB (4 MiB, dak) with the integrity checks off (VESK_VERIFY_PIECES=0);
//   5. peak resident memory and thread count of this process for 256 MiB and 4 GiB (4 MiB, dak), and the
//      time per byte of both.
// The program prints a summary table at its end. It needs root (scripts/vsftpd-fixture), /usr/bin/aria2c and
// about 14 GiB of free disk space for the 4 GiB case (skipped with a message when there is less).
//
// Environment: VESK_BENCH_ROUNDS (rounds of the 1 GiB cases, 3), VESK_BENCH_LARGE_ROUNDS (rounds of the
// 256 MiB and 4 GiB cases, 2), VESK_BENCH_LOGS (a folder that keeps every run's DownloadLog.txt),
// VESK_BENCH_SKIP_LARGE=1 (no 4 GiB case).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/md5.h"
#include "transfer/file_writer.h"
#include "transfer/ftp_client.h"
#include "vesk/vesk.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kServers = 6;
constexpr const char* kFtpUser = "veskdlbench";
constexpr const char* kFtpPassword = "pw-dl-bench";
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-pw";
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;
// The scheduler's design timing: a running limit of 4 (five slots), 10 ms per pass and per waiting worker
// visited; the transfer's: 1 ms after each 32 KiB block with the speed rule on (wem), and one 100 ms wait at
// the end of the data of a piece (patience level 2: the first empty read is read again after 100 ms).
constexpr int kSlots = 5;
constexpr double kPassSleep = 0.010;
constexpr double kBlockSleep = 0.001;
constexpr double kEndOfDataWait = 0.100;

// --- Small helpers ---

int EnvNumber(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return end != nullptr && *end == '\0' && value >= 0 && value < 1000 ? static_cast<int>(value) : fallback;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

double Seconds(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs a shell command; its standard output, and its exit status in *status.
std::string Capture(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return output;
  }
  char buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  *status = pclose(pipe);
  return output;
}

std::string MakeFolder(const std::string& parent, const char* prefix) {
  std::string pattern = parent + "/" + prefix + "-XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

uint64_t FreeBytes(const std::string& path) {
  struct statvfs info {};
  if (statvfs(path.c_str(), &info) != 0) return 0;
  return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

// size pseudo-random bytes (splitmix64), written in 1 MiB blocks.
bool WriteRandomFile(const std::string& path, uint64_t size, uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block(kMiB / 8);
  uint64_t state = seed;
  for (uint64_t done = 0; done < size && out; done += kMiB) {
    for (uint64_t& word : block) {
      uint64_t z = (state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(std::min(kMiB, size - done)));
  }
  return static_cast<bool>(out);
}

// --- Processes and servers ---

std::string SourcePath(const std::string& relative) { return std::string(VESK_SOURCE_DIR) + "/" + relative; }

struct StorageServer {
  std::string address;
  std::string root;
  std::string state;
  int port = 0;
  bool running = false;
};

std::string g_base;       // every file of the run lies below it
std::string g_downloads;  // Vesk's target folder
std::string g_work;       // Vesk's working folder
std::string g_logs;       // VESK_LOG_DIR
std::string g_aria;       // aria2c's target folder
std::string g_keepLogs;   // VESK_BENCH_LOGS
std::vector<StorageServer> g_storage;
pid_t g_controlPid = -1;
int g_controlPort = 0;
int g_logPort = 0;
int g_blockLock = -1;
int g_block = -1;

// A block of loopback addresses 127.0.B.x, claimed with the lock files the test fixtures use, so that a
// benchmark and tests running at the same time never share an address.
bool ClaimAddressBlock() {
  const std::string folder = fs::temp_directory_path().string();
  for (int block = 63; block >= 0; --block) {
    const std::string path = folder + "/vesk-stack-127.0." + std::to_string(block) + ".lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      g_block = block;
      g_blockLock = fd;
      return true;
    }
    close(fd);
  }
  return false;
}

bool StartStorage(StorageServer& server) {
  const std::string command = Quote(SourcePath("scripts/vsftpd-fixture")) + " start --host " + server.address +
                              " --port " + std::to_string(server.port) + " --root " + Quote(server.root) +
                              " --user " + kFtpUser + " --password " + kFtpPassword + " --state " +
                              Quote(server.state);
  int status = 0;
  const std::string output = Capture(command, &status);
  unsigned port = 0;
  const size_t at = output.find("READY port=");
  if (status != 0 || at == std::string::npos || std::sscanf(output.c_str() + at, "READY port=%u", &port) != 1)
    return false;
  server.port = static_cast<int>(port);
  server.running = true;
  return true;
}

void StopStorage(StorageServer& server) {
  if (!server.running) return;
  const std::string command = Quote(SourcePath("scripts/vsftpd-fixture")) + " stop --state " + Quote(server.state);
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "vsftpd-fixture stop failed\n");
  server.running = false;
}

// The control server, its standard output in a file of the run; true once its READY line is there.
bool StartControl() {
  std::vector<std::string> argv = {"/usr/bin/python3", SourcePath("devstack/control_server.py"), "--port", "0",
                                   "--log-port", "0", "--user", std::string(kUser) + ":" + kPassword};
  for (int k = 0; k < kServers; ++k) {
    const StorageServer& s = g_storage[static_cast<size_t>(k)];
    argv.push_back("--storage");
    argv.push_back("dak:" + s.address + ":" + std::to_string(s.port) + ":" + kFtpUser + ":" + kFtpPassword + ":" +
                   std::to_string(k + 1));
  }
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  const std::string outPath = g_base + "/control.out";
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, STDOUT_FILENO);
    setpgid(0, 0);
    execv(args[0], args.data());
    _exit(127);
  }
  g_controlPid = pid;
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    std::ifstream in(outPath);
    std::string line;
    while (std::getline(in, line)) {
      unsigned port = 0, logPort = 0;
      if (std::sscanf(line.c_str(), "READY port=%u log_port=%u", &port, &logPort) == 2) {
        g_controlPort = static_cast<int>(port);
        g_logPort = static_cast<int>(logPort);
        return true;
      }
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      g_controlPid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void StopControl() {
  if (g_controlPid <= 0) return;
  kill(-g_controlPid, SIGTERM);
  for (int waited = 0; waited < 5000; waited += 10) {
    int status = 0;
    if (waitpid(g_controlPid, &status, WNOHANG) == g_controlPid) {
      g_controlPid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-g_controlPid, SIGKILL);
  int status = 0;
  waitpid(g_controlPid, &status, 0);
  g_controlPid = -1;
}

// --- Published files ---

struct Piece {
  int chunk = 0;
  int order = 0;
  std::string name;
  uint64_t size = 0;
  int server = 0;  // server number, from 1
};

struct Published {
  std::string label;
  std::string type;
  int64_t fileNo = 0;
  uint64_t size = 0;
  uint64_t pieceSize = 0;
  std::string hash;
  std::string fileName;
  std::vector<Piece> pieces;

  std::vector<uint64_t> DataSizes() const {
    std::vector<uint64_t> sizes;
    for (const Piece& piece : pieces)
      if (piece.order != 0) sizes.push_back(piece.size);
    return sizes;
  }
  const Piece* FirstData() const {
    for (const Piece& piece : pieces)
      if (piece.order != 0) return &piece;
    return nullptr;
  }
};

// Publishes path over the six servers (round robin: piece j of a chunk on server j, the checksum piece on
// the sixth) with every server described as type; false with a message on failure.
bool Publish(const std::string& path, const std::string& type, uint64_t pieceSize, const std::string& name,
             Published* file) {
  std::string command = "/usr/bin/python3 " + Quote(SourcePath("devstack/publish.py")) +
                        " --control http://127.0.0.1:" + std::to_string(g_controlPort) +
                        " --piece-size " + std::to_string(pieceSize) + " --name " + Quote(name);
  for (int k = 0; k < kServers; ++k) {
    const StorageServer& s = g_storage[static_cast<size_t>(k)];
    command += " --server " + Quote(s.root + ":" + type + ":" + s.address + ":" + std::to_string(s.port) + ":" +
                                    kFtpUser + ":" + kFtpPassword + ":" + std::to_string(k + 1));
  }
  command += " " + Quote(path);
  int status = 0;
  const std::string json = Capture(command, &status);
  std::smatch match;
  if (status != 0 || !std::regex_search(json, match, std::regex("\"nFileNo\": (\\d+)"))) {
    std::fprintf(stderr, "publish.py failed (%d): %s\n", status, json.c_str());
    return false;
  }
  file->type = type;
  file->fileName = name;
  file->fileNo = std::stoll(match[1]);
  if (std::regex_search(json, match, std::regex("\"piece_size\": (\\d+)"))) file->pieceSize = std::stoull(match[1]);
  if (std::regex_search(json, match, std::regex("\"nSize\": (\\d+), \"nHash\": \"([0-9a-f]{32})\""))) {
    file->size = std::stoull(match[1]);
    file->hash = match[2];
  }
  const std::regex pieceRe(
      "\\{\"chunk\": (\\d+), \"order\": (\\d+), \"name\": \"([0-9a-f_c]+)\", \"sHash\": \"[0-9a-f]+\", "
      "\"nSize\": (\\d+), \"servers\": \\[(\\d+)");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), pieceRe); it != std::sregex_iterator(); ++it) {
    Piece piece;
    piece.chunk = std::stoi((*it)[1]);
    piece.order = std::stoi((*it)[2]);
    piece.name = (*it)[3];
    piece.size = std::stoull((*it)[4]);
    piece.server = std::stoi((*it)[5]);
    file->pieces.push_back(piece);
  }
  uint64_t data = 0;
  for (const Piece& piece : file->pieces)
    if (piece.order != 0) data += piece.size;
  if (file->hash.empty() || file->pieces.empty() || data != file->size) {
    std::fprintf(stderr, "publish.py: summary not understood\n");
    return false;
  }
  return true;
}

// --- Resident memory and threads of this process ---

struct ProcessStatus {
  uint64_t rssKb = 0;
  uint64_t hwmKb = 0;
  int threads = 0;
};

ProcessStatus ReadStatus() {
  ProcessStatus status;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) status.rssKb = std::strtoull(line.c_str() + 6, nullptr, 10);
    if (line.rfind("VmHWM:", 0) == 0) status.hwmKb = std::strtoull(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) status.threads = std::atoi(line.c_str() + 8);
  }
  return status;
}

// Resets VmHWM to the current resident size (Linux 4.0 and later).
bool ResetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Samples VmRSS and Threads every 5 ms while a download runs; its own thread is not counted.
class Sampler {
 public:
  void Start() {
    m_stop = false;
    m_peakRssKb = 0;
    m_peakThreads = 0;
    m_thread = std::thread([this] {
      while (!m_stop) {
        const ProcessStatus status = ReadStatus();
        m_peakRssKb = std::max(m_peakRssKb.load(), status.rssKb);
        m_peakThreads = std::max(m_peakThreads.load(), status.threads - 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  uint64_t PeakRssKb() const { return m_peakRssKb; }
  int PeakThreads() const { return m_peakThreads; }

 private:
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_peakRssKb{0};
  std::atomic<int> m_peakThreads{0};
};

// --- The job log ---

// Milliseconds of the day of a log line's stamp "[YYYY-mm-dd HH;MM;SS;mmm]:"; -1 without one.
double StampMs(const std::string& line) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (std::sscanf(line.c_str(), "[%d-%d-%d %d;%d;%d;%d]", &y, &mo, &d, &h, &mi, &s, &ms) != 7) return -1;
  return ((h * 60.0 + mi) * 60.0 + s) * 1000.0 + ms;
}

struct LogFigures {
  int starts = 0;
  double startIntervalMs = 0;  // mean time between successive piece starts
  int maxInFlight = 0;         // most data pieces started and not yet complete
  int checksumPieces = 0;
  double startSeconds = 0;      // the job's first line to "Download_New:" (description, checks, start report)
  double schedulerSeconds = 0;  // "Download_New:" to "Download Complete:"
  double arrangeSeconds = 0;    // "ArrangeDownload()-Data Arrange" to "-End": the target file's closing flush
  double destroySeconds = 0;    // "~Download:Start" to "~Download:End"
  double pieceMs = 0;           // mean time from a data piece's start to the pass that takes it in
};

LogFigures ReadJobLog(const std::string& path) {
  LogFigures figures;
  std::ifstream in(path);
  std::string line;
  double first = -1, last = -1, begin = -1, opened = -1, arrange = -1, destroy = -1;
  int inFlight = 0;
  std::map<int, double> started;  // by position in the active list
  double latency = 0;
  int completed = 0;
  while (std::getline(in, line)) {
    const double at = StampMs(line);
    if (opened < 0) opened = at;
    if (const size_t at_start = line.find("]:Data 다운로드:"); at_start != std::string::npos) {
      // "Data 다운로드:<piece name>:<position>:..."
      const size_t name_end = line.find(':', at_start + std::strlen("]:Data 다운로드:"));
      if (name_end != std::string::npos) started[std::atoi(line.c_str() + name_end + 1)] = at;
      if (first < 0) first = at;
      last = at;
      ++figures.starts;
      figures.maxInFlight = std::max(figures.maxInFlight, ++inFlight);
    } else if (const size_t at_done = line.find("]:Data Complete:"); at_done != std::string::npos) {
      --inFlight;
      const auto it = started.find(std::atoi(line.c_str() + at_done + std::strlen("]:Data Complete:")));
      if (it != started.end()) {
        latency += at - it->second;
        ++completed;
      }
    } else if (line.find("]:Checksum Download:") != std::string::npos) {
      ++figures.checksumPieces;
    } else if (line.find("]:Download_New:") != std::string::npos) {
      begin = at;
      figures.startSeconds = (at - opened) / 1000.0;
    } else if (line.find("]:ArrangeDownload()-Data Arrange") != std::string::npos) {
      arrange = at;
    } else if (line.find("]:ArrangeDownload()-End") != std::string::npos && arrange >= 0) {
      figures.arrangeSeconds = (at - arrange) / 1000.0;
    } else if (line.find("]:~Download:Start") != std::string::npos) {
      destroy = at;
    } else if (line.find("]:~Download:End") != std::string::npos && destroy >= 0) {
      figures.destroySeconds = (at - destroy) / 1000.0;
    } else if (line.find("]:Download Complete:") != std::string::npos && begin >= 0) {
      figures.schedulerSeconds = (at - begin) / 1000.0;
    }
  }
  if (figures.starts > 1) figures.startIntervalMs = (last - first) / (figures.starts - 1);
  if (completed > 0) figures.pieceMs = latency / completed;
  return figures;
}

// --- One download ---

struct RunResult {
  bool ok = false;
  double seconds = 0;
  double syncSeconds = 0;  // aria2c: writing its files to the disk afterwards (sync -d), as Vesk's close does
  uint64_t peakRssKb = 0;  // VmHWM after a reset just before the download
  uint64_t sampledRssKb = 0;
  int peakThreads = 0;
  LogFigures log;
};

std::map<std::string, std::vector<RunResult>> g_runs;
std::map<std::string, std::string> g_failures;

bool CheckDownloaded(const Published& file, const std::string& target, bool fullHash, std::string* why) {
  std::error_code error;
  const uint64_t size = fs::file_size(target, error);
  if (error || size != file.size) {
    *why = "target file has " + std::to_string(error ? 0 : size) + " bytes, not " + std::to_string(file.size);
    return false;
  }
  if (!fullHash) return true;
  int code = 0;
  const std::string hash = CMD5::GetString(nullptr, target, true, code);
  if (hash != file.hash) {
    *why = "MD5 " + hash + " differs from " + file.hash;
    return false;
  }
  return true;
}

RunResult RunVesk(const Published& file, const std::string& label, bool verifyPieces, bool fullHash) {
  RunResult result;
  setenv("VESK_VERIFY_PIECES", verifyPieces ? "1" : "0", 1);
  Vesk_Close();
  const std::string target = g_downloads + "/" + file.fileName;
  std::error_code ignored;
  fs::remove(target, ignored);
  if (Vesk_Login(kUser, kPassword) != 1) {
    g_failures[label] = "Vesk_Login failed";
    return result;
  }
  Sampler sampler;
  ResetPeakRss();
  sampler.Start();
  const auto start = Clock::now();
  const bool complete = Vesk_Download(g_downloads.c_str(), file.fileName.c_str(), file.fileNo, 0);
  const auto end = Clock::now();
  sampler.Stop();
  result.seconds = Seconds(start, end);
  result.peakRssKb = ReadStatus().hwmKb;
  result.sampledRssKb = sampler.PeakRssKb();
  result.peakThreads = sampler.PeakThreads();
  Vesk_Close();
  const std::string log = g_logs + "/DownloadLog.txt";
  result.log = ReadJobLog(log);
  if (!g_keepLogs.empty()) {
    std::string name = label;
    std::replace(name.begin(), name.end(), '/', '_');
    const std::string copy = g_keepLogs + "/" + name + "-" + std::to_string(g_runs[label].size() + 1) + ".txt";
    fs::copy_file(log, copy, fs::copy_options::overwrite_existing, ignored);
  }
  std::string why;
  // A complete download returns true (its job is gone by then).
  if (!complete) {
    g_failures[label] = "Vesk_Download returned false";
  } else if (!CheckDownloaded(file, target, fullHash, &why)) {
    g_failures[label] = why;
  } else {
    result.ok = true;
  }
  fs::remove(target, ignored);
  return result;
}

// aria2c fetching the data pieces of file, 5 at a time, one connection each, into its own folder.
RunResult RunAria(const Published& file, const std::string& label) {
  RunResult result;
  std::error_code ignored;
  fs::remove_all(g_aria, ignored);
  fs::create_directories(g_aria, ignored);
  const std::string list = g_base + "/aria2c-" + file.label + ".txt";
  {
    std::ofstream out(list, std::ios::trunc);
    for (const Piece& piece : file.pieces) {
      if (piece.order == 0) continue;
      const StorageServer& s = g_storage[static_cast<size_t>(piece.server - 1)];
      out << "ftp://" << kFtpUser << ":" << kFtpPassword << "@" << s.address << ":" << s.port << "/"
          << piece.name.substr(0, 2) << "/" << piece.name << "\n";
    }
  }
  const std::string command = "/usr/bin/aria2c -q -j 5 -x 1 -s 1 --file-allocation=none --allow-overwrite=true "
                              "--auto-file-renaming=false --ftp-pasv=true --summary-interval=0 -d " +
                              Quote(g_aria) + " -i " + Quote(list);
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  result.seconds = Seconds(start, Clock::now());
  uint64_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(g_aria, ignored))
    if (entry.is_regular_file()) bytes += entry.file_size();
  const auto synced = Clock::now();
  if (status == 0 && std::system(("cd " + Quote(g_aria) + " && /usr/bin/sync -d -- *").c_str()) != 0)
    std::fprintf(stderr, "sync of aria2c's files failed\n");
  result.syncSeconds = Seconds(synced, Clock::now());
  if (status != 0 || bytes != file.size) {
    g_failures[label] = "aria2c status " + std::to_string(status) + ", " + std::to_string(bytes) + " bytes";
  } else {
    result.ok = true;
  }
  fs::remove_all(g_aria, ignored);
  return result;
}

// --- One piece transfer of the engine's kind, and the design ceiling ---

// The phases of a worker's attempt on a data piece: connect, USER/PASS, CWD and SIZE (open), the shared-file
// transfer (xfer: PASV, RETR, the data, the end-of-data wait), QUIT.
struct PieceTransfer {
  double open = 0;
  double xfer = 0;
  double quit = 0;
  uint64_t size = 0;
};

bool MeasurePieceTransfer(const Published& file, bool checkSpeed, PieceTransfer* measured) {
  const Piece* piece = file.FirstData();
  if (piece == nullptr) return false;
  const StorageServer& s = g_storage[static_cast<size_t>(piece->server - 1)];
  const std::string target = g_downloads + "/piece";
  CFileWriter writer;
  if (!writer.Open(target)) return false;
  CFtpClient ftp;
  ftp.SetPatienceLevel(2);
  const auto t0 = Clock::now();
  int64_t remote = 0;
  if (!ftp.ConnectWatch(s.address, static_cast<uint16_t>(s.port), 5) || !ftp.LoginUser(kFtpUser, kFtpPassword) ||
      !ftp.ChangeDir(piece->name.substr(0, 2)) || !ftp.QueryRemoteSize(piece->name, &remote))
    return false;
  ftp.SetExpectedSize(static_cast<uint64_t>(remote));
  ftp.SetRestartOffset(0);
  const auto t1 = Clock::now();
  const bool ok = ftp.FtpXferParallel(&writer, piece->name, ftp.Control(), kFtpDownload, piece->size, 0, 5, 2097152,
                                      checkSpeed);
  const auto t2 = Clock::now();
  ftp.SendQuit();
  const auto t3 = Clock::now();
  writer.Close();
  std::error_code ignored;
  fs::remove(target, ignored);
  if (!ok || ftp.BytesDone() != piece->size) return false;
  *measured = {Seconds(t0, t1), Seconds(t1, t2), Seconds(t2, t3), piece->size};
  return true;
}

PieceTransfer MedianTransfer(const std::vector<PieceTransfer>& runs) {
  std::vector<double> open, xfer, quit;
  for (const PieceTransfer& run : runs) {
    open.push_back(run.open);
    xfer.push_back(run.xfer);
    quit.push_back(run.quit);
  }
  return {Median(open), Median(xfer), Median(quit), runs.empty() ? 0 : runs.front().size};
}

// Timing of one piece of a given size under a server type: when its start releases its slot (half the data
// there) and when it is complete, both after its start.
struct TransferModel {
  PieceTransfer dak;  // measured, unthrottled
  bool wem = false;
  double blockSleep = kBlockSleep;
  double endWait = kEndOfDataWait;

  // The data phase of a piece: the unthrottled stream, plus one sleep after each 32 KiB block for wem.
  double Data(uint64_t size) const {
    const double stream = std::max(0.0, dak.xfer - kEndOfDataWait) * static_cast<double>(size) /
                          static_cast<double>(dak.size);
    const double blocks = std::ceil(static_cast<double>(size) / kFtpBlockSize);
    return stream + (wem ? blocks * blockSleep : 0.0);
  }
  double Half(uint64_t size) const { return dak.open + 0.5 * Data(size); }
  double Done(uint64_t size) const { return dak.open + Data(size) + endWait + dak.quit; }
};

// The scheduler as designed, on an idle machine: each pass walks the active workers (a waiting worker is
// started when at most the running limit holds slots, and costs one pass sleep whether started or not; a
// transferring one gives its slot back once half its data is there; a complete one is taken in), then sleeps
// once and takes one planned worker in. Returns the seconds from the first pass to the pass that sees the
// last piece complete.
double SimulateScheduler(const std::vector<uint64_t>& sizes, const TransferModel& model, double passSleep) {
  struct Worker {
    uint64_t size = 0;
    int state = 0;  // 0 waiting, 1 transferring, 2 taken in
    bool slot = false;
    double half = 0, done = 0;
  };
  std::vector<Worker> active;
  size_t next = 0;
  int running = 0;
  size_t complete = 0;
  double now = 0;
  for (int pass = 0; pass < 10000000; ++pass) {
    for (Worker& w : active) {
      if (w.state == 0) {
        if (running <= kSlots - 1) {
          w.state = 1;
          w.slot = true;
          ++running;
          w.half = now + model.Half(w.size);
          w.done = now + model.Done(w.size);
        }
        now += passSleep;
      } else if (w.state == 1) {
        if (now >= w.half && w.slot) {
          w.slot = false;
          --running;
        }
        if (now >= w.done) {
          w.state = 2;
          ++complete;
        }
      }
    }
    if (complete == sizes.size()) return now;
    now += passSleep;
    if (next < sizes.size()) active.push_back(Worker{sizes[next++]});
  }
  return now;
}

// The mean real length of a sleep of the platform, in seconds.
double MeasureSleep(uint32_t milliseconds, int count) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) vesk::platform::SleepMilliseconds(milliseconds);
  return Seconds(start, Clock::now()) / count;
}

// --- The cases ---

struct Case {
  std::string label;
  Published* file = nullptr;
  bool aria = true;
};

std::map<std::string, Published> g_files;
std::string g_largeSkip;
uint64_t g_baselineRssKb = 0;
std::map<uint64_t, PieceTransfer> g_dakTransfer;  // by piece size
std::map<uint64_t, PieceTransfer> g_wemTransfer;
double g_sleep1 = 0, g_sleep10 = 0;
const char* kCaseOrder[] = {"dak-4M", "wem-4M", "dak-16M", "wem-16M"};

void Record(benchmark::State& state, const std::string& label, const RunResult& run) {
  if (!run.ok) {
    state.SkipWithError(g_failures[label].c_str());
    return;
  }
  state.SetIterationTime(run.seconds);
  g_runs[label].push_back(run);
}

void BM_Vesk(benchmark::State& state, std::string label, std::string fileKey, bool verify, int deadServer,
             bool fullHash) {
  const Published& file = g_files.at(fileKey);
  for (auto _ : state) {
    if (deadServer >= 0) StopStorage(g_storage[static_cast<size_t>(deadServer)]);
    const RunResult run = RunVesk(file, label, verify, fullHash);
    if (deadServer >= 0 && !StartStorage(g_storage[static_cast<size_t>(deadServer)])) {
      state.SkipWithError("vsftpd did not start again");
      return;
    }
    Record(state, label, run);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size));
}

void BM_Aria(benchmark::State& state, std::string label, std::string fileKey) {
  const Published& file = g_files.at(fileKey);
  for (auto _ : state) Record(state, label, RunAria(file, label));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size));
}

void Register(const std::string& name, std::function<void(benchmark::State&)> body) {
  benchmark::RegisterBenchmark(name.c_str(), body)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

// Interleaved rounds, so that every case meets the same conditions (page cache, machine load).
void RegisterMainRounds(int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (const char* key : kCaseOrder) {
      const std::string k = key;
      Register("vesk/" + k, [k, round](benchmark::State& s) { BM_Vesk(s, "vesk/" + k, k, true, -1, round == 0); });
      Register("aria2c/" + k, [k](benchmark::State& s) { BM_Aria(s, "aria2c/" + k, k); });
    }
    Register("vesk/dak-4M/verify-off", [](benchmark::State& s) { BM_Vesk(s, "vesk/dak-4M/verify-off", "dak-4M", false, -1, false); });
    // Server 1 holds data piece 1 of every chunk: each chunk rebuilds that piece from its checksum piece.
    Register("vesk/dak-4M/one-dead", [round](benchmark::State& s) { BM_Vesk(s, "vesk/dak-4M/one-dead", "dak-4M", true, 0, round == 0); });
  }
}

bool PublishFile(uint64_t size, uint64_t pieceSize, const std::string& sizeLabel, bool asWem,
                 const std::string& dakKey, const std::string& wemKey);

// Before the first large case: the 1 GiB pieces go, the 256 MiB file and (disk space allowing) the 4 GiB file
// are published.
void PrepareLarge() {
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  for (const StorageServer& server : g_storage) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(server.root, ignored))
      if (entry.is_directory()) fs::remove_all(entry.path(), ignored);
  }
  if (!PublishFile(256 * kMiB, 4 * kMiB, "256MiB", false, "256MiB", "")) {
    g_largeSkip = "publishing failed";
    return;
  }
  if (EnvNumber("VESK_BENCH_SKIP_LARGE", 0) == 1) {
    g_largeSkip = "VESK_BENCH_SKIP_LARGE=1";
    return;
  }
  // The 4 GiB source, its 4.8 GiB of pieces and the 4 GiB download, with a margin.
  const uint64_t needed = 14 * kGiB;
  const uint64_t available = FreeBytes(g_base);
  if (available < needed) {
    char text[160];
    std::snprintf(text, sizeof text, "%.1f GiB free, the 4 GiB case needs %.1f GiB", static_cast<double>(available) / kGiB,
                  static_cast<double>(needed) / kGiB);
    g_largeSkip = text;
    std::fprintf(stderr, "vesk_bench_download: %s: skipped\n", text);
    return;
  }
  if (!PublishFile(4 * kGiB, 4 * kMiB, "4GiB", false, "4GiB", "")) g_largeSkip = "publishing failed";
}

void BM_Large(benchmark::State& state, std::string label, std::string fileKey, bool fullHash) {
  PrepareLarge();
  if (g_files.count(fileKey) == 0) {
    for (auto _ : state) state.SkipWithError(("skipped: " + g_largeSkip).c_str());
    return;
  }
  BM_Vesk(state, label, fileKey, true, -1, fullHash);
}

void RegisterLargeRounds(int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (const char* key : {"256MiB", "4GiB"}) {
      const std::string k = key;
      Register("vesk/dak-4M/" + k, [k, round](benchmark::State& s) { BM_Large(s, "vesk/dak-4M/" + k, k, round == 0); });
    }
  }
}

// --- Set-up and clean-up ---

bool SetUp() {
  g_base = MakeFolder(fs::temp_directory_path().string(), "vesk-bench-download");
  if (g_base.empty()) return false;
  // The FTP user reaches its roots below it.
  fs::permissions(g_base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  g_downloads = g_base + "/downloads";
  g_work = g_base + "/work";
  g_logs = g_base + "/logs";
  g_aria = g_base + "/aria2c";
  for (const std::string& folder : {g_downloads, g_work, g_logs}) fs::create_directories(folder);
  if (!ClaimAddressBlock()) {
    std::fprintf(stderr, "vesk_bench_download: every loopback address block is in use\n");
    return false;
  }
  for (int k = 0; k < kServers; ++k) {
    StorageServer server;
    server.address = "127.0." + std::to_string(g_block) + "." + std::to_string(11 + k);
    server.root = g_base + "/server" + std::to_string(k + 1);
    server.state = g_base + "/state" + std::to_string(k + 1);
    g_storage.push_back(server);
    if (!StartStorage(g_storage.back())) {
      std::fprintf(stderr, "vesk_bench_download: vsftpd did not start on %s\n", server.address.c_str());
      return false;
    }
  }
  if (!StartControl()) {
    std::fprintf(stderr, "vesk_bench_download: the control server did not start\n");
    return false;
  }
  setenv("VESK_CONTROL_HOST", "127.0.0.1", 1);
  setenv("VESK_CONTROL_PORT", std::to_string(g_controlPort).c_str(), 1);
  setenv("VESK_LOG_POST_PORT", std::to_string(g_logPort).c_str(), 1);
  setenv("VESK_LOG_DIR", g_logs.c_str(), 1);
  setenv("VESK_LIBRARY_LOG", (g_logs + "/library.txt").c_str(), 1);
  Vesk_SetTempDir(g_work.c_str());
  return true;
}

// A random file of size bytes published as dak (and as wem when asked) with the piece size; the source is
// removed afterwards (the published MD5 checks the downloads).
bool PublishFile(uint64_t size, uint64_t pieceSize, const std::string& sizeLabel, bool asWem,
                 const std::string& dakKey, const std::string& wemKey) {
  const std::string source = g_base + "/source-" + sizeLabel;
  const auto start = Clock::now();
  if (!WriteRandomFile(source, size, size ^ pieceSize)) return false;
  Published dak;
  dak.label = dakKey;
  if (!Publish(source, "dak", pieceSize, "bench-" + sizeLabel + ".bin", &dak)) return false;
  g_files[dakKey] = dak;
  if (asWem) {
    Published wem;
    wem.label = wemKey;
    if (!Publish(source, "wem", pieceSize, "bench-" + sizeLabel + "-wem.bin", &wem)) return false;
    g_files[wemKey] = wem;
  }
  std::error_code ignored;
  fs::remove(source, ignored);
  std::fprintf(stderr, "published %s (pieces of %llu bytes, %zu pieces) in %.1f s\n", sizeLabel.c_str(),
               static_cast<unsigned long long>(dak.pieceSize), dak.pieces.size(), Seconds(start, Clock::now()));
  return true;
}

void TearDown() {
  Vesk_Close();
  StopControl();
  for (StorageServer& server : g_storage) StopStorage(server);
  std::error_code ignored;
  if (!g_base.empty()) fs::remove_all(g_base, ignored);
  if (g_blockLock >= 0) close(g_blockLock);
}

// --- Summary ---

double MedianSeconds(const std::string& label) {
  std::vector<double> values;
  for (const RunResult& run : g_runs[label]) values.push_back(run.seconds);
  return Median(values);
}

double MB(uint64_t bytes, double seconds) { return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0; }

std::string Status(const std::string& label) {
  const auto failure = g_failures.find(label);
  return failure != g_failures.end() ? "  FAILED: " + failure->second : std::string();
}

// The median of one figure of a case's runs.
template <typename Field>
double MedianOf(const std::string& label, Field field) {
  std::vector<double> values;
  for (const RunResult& run : g_runs[label]) values.push_back(field(run));
  return Median(values);
}

// The measured transfer of the piece size nearest to the file's (the model scales it to each piece's size).
const PieceTransfer& NearestTransfer(uint64_t pieceSize) {
  auto best = g_dakTransfer.begin();
  for (auto it = g_dakTransfer.begin(); it != g_dakTransfer.end(); ++it) {
    const auto distance = [pieceSize](uint64_t size) { return size > pieceSize ? size - pieceSize : pieceSize - size; };
    if (distance(it->first) < distance(best->first)) best = it;
  }
  return best->second;
}

double Ceiling(const Published& file, bool host) {
  TransferModel model{NearestTransfer(file.pieceSize), file.type == "wem"};
  if (!host) return SimulateScheduler(file.DataSizes(), model, kPassSleep);
  model.blockSleep = g_sleep1;
  model.endWait = kEndOfDataWait * g_sleep10 / kPassSleep;
  return SimulateScheduler(file.DataSizes(), model, g_sleep10);
}

void PrintSummary() {
  std::printf("\n== Download of 1 GiB over %d vsftpd servers on loopback: Vesk (exports) and aria2c "
              "(-j 5 -x 1 -s 1), median of %zu rounds ==\n",
              kServers, g_runs["vesk/dak-4M"].size());
  std::printf("%-8s %8s %7s %8s %7s %7s %8s %7s | %8s %7s %6s | %7s %6s %6s %6s %7s %6s\n", "case", "vesk s", "MB/s",
              "aria2c s", "MB/s", "v/aria", "+sync s", "v/a+s", "ceil s", "MB/s", "frac", "sched s", "s.frac",
              "flush", "start", "piece", "flight");
  for (const char* key : kCaseOrder) {
    const Published& file = g_files[key];
    const std::string vk = std::string("vesk/") + key, ak = std::string("aria2c/") + key;
    const double vesk = MedianSeconds(vk);
    const double aria = MedianSeconds(ak);
    const double ariaSync = MedianOf(ak, [](const RunResult& r) { return r.seconds + r.syncSeconds; });
    const double ceiling = Ceiling(file, false);
    const double span = MedianOf(vk, [](const RunResult& r) { return r.log.schedulerSeconds; });
    const double flush = MedianOf(vk, [](const RunResult& r) { return r.log.arrangeSeconds; });
    const double start = MedianOf(vk, [](const RunResult& r) { return r.log.startIntervalMs; });
    const double flight = MedianOf(vk, [](const RunResult& r) { return static_cast<double>(r.log.maxInFlight); });
    const double piece = MedianOf(vk, [](const RunResult& r) { return r.log.pieceMs; });
    auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
    std::printf("%-8s %8.3f %7.1f %8.3f %7.1f %7.3f %8.3f %7.3f | %8.3f %7.1f %6.3f | %7.3f %6.3f %6.3f %4.1fms %5.0fms %6.0f%s%s\n",
                key, vesk, MB(file.size, vesk), aria, MB(file.size, aria), ratio(aria, vesk), ariaSync,
                ratio(ariaSync, vesk), ceiling, MB(file.size, ceiling), ratio(ceiling, vesk), span,
                ratio(ceiling, span), flush, start, piece, flight, Status(vk).c_str(), Status(ak).c_str());
  }
  std::printf("  v/aria = Vesk MB/s / aria2c MB/s; +sync s = aria2c and then sync -d of its files (Vesk's target file "
              "is flushed to the disk before the call returns), v/a+s the ratio to that;\n"
              "  ceil = the scheduler as designed with the measured piece transfer, frac = ceil s / vesk s;\n"
              "  sched s = the scheduler's span in the job log (Download_New to Download Complete), s.frac = "
              "ceil s / sched s;\n  flush = the closing flush of the target file (ArrangeDownload's Data Arrange "
              "to End); start = mean time between piece starts;\n  piece = mean time from a data piece's start to its "
              "completion being taken in; flight = most data pieces in flight (job log)."
              "\n");
  std::printf("  where the wall time goes (median): ");
  for (const char* key : kCaseOrder) {
    const std::string vk = std::string("vesk/") + key;
    std::printf("%s start %.3f + scheduler %.3f + flush %.3f + end %.3f s;  ", key,
                MedianOf(vk, [](const RunResult& r) { return r.log.startSeconds; }),
                MedianOf(vk, [](const RunResult& r) { return r.log.schedulerSeconds; }),
                MedianOf(vk, [](const RunResult& r) { return r.log.arrangeSeconds; }),
                MedianOf(vk, [](const RunResult& r) {
                  return r.seconds - r.log.startSeconds - r.log.schedulerSeconds - r.log.arrangeSeconds;
                }));
  }
  std::printf("\n  with this host's real sleeps the ceilings are: ");
  for (const char* key : kCaseOrder) {
    const Published& file = g_files[key];
    const double host = Ceiling(file, true);
    const double span = MedianOf(std::string("vesk/") + key, [](const RunResult& r) { return r.log.schedulerSeconds; });
    std::printf("%s %.3f s (s.frac %.3f)  ", key, host, span > 0 ? host / span : 0.0);
  }
  std::printf("\n");

  std::printf("\n== The design ceiling: one data piece transfer of the engine's kind (median of 7), and the "
              "bounds ==\n");
  std::printf("  sleeps on this host: 1 ms -> %.3f ms, 10 ms -> %.3f ms\n", g_sleep1 * 1e3, g_sleep10 * 1e3);
  for (const auto& [pieceSize, t] : g_dakTransfer) {
    const double stream = t.xfer - kEndOfDataWait;
    const double blocks = std::ceil(static_cast<double>(t.size) / kFtpBlockSize);
    const PieceTransfer& w = g_wemTransfer[pieceSize];
    std::printf("  piece %llu B: connect..SIZE %.1f ms, FtpXferParallel %.1f ms (stream %.1f ms = %.0f MB/s + "
                "end-of-data wait 100 ms), QUIT %.1f ms\n",
                static_cast<unsigned long long>(t.size), t.open * 1e3, t.xfer * 1e3, stream * 1e3,
                MB(t.size, stream), t.quit * 1e3);
    std::printf("    wem bound: %.0f blocks x (1 ms + %.3f ms) = %.1f ms data (%.1f MB/s per transfer); "
                "measured wem-mode FtpXferParallel %.1f ms\n",
                blocks, stream / blocks * 1e3, (stream + blocks * kBlockSleep) * 1e3,
                MB(t.size, stream + blocks * kBlockSleep), w.xfer * 1e3);
    for (bool wem : {false, true}) {
      TransferModel model{t, wem};
      const double intake = static_cast<double>(t.size) / (2 * kPassSleep);
      const double slots = kSlots * static_cast<double>(t.size) / model.Half(t.size);
      std::printf("    %s: intake bound (one worker per 20 ms pass) %.0f MB/s, slot bound (5 slots x piece / "
                  "%.1f ms to half) %.0f MB/s -> %s limits\n",
                  wem ? "wem" : "dak", intake / 1e6, model.Half(t.size) * 1e3, slots / 1e6,
                  intake < slots ? "the intake cadence" : "the running slots");
    }
  }

  const double clean = MedianSeconds("vesk/dak-4M");
  const double dead = MedianSeconds("vesk/dak-4M/one-dead");
  const double off = MedianSeconds("vesk/dak-4M/verify-off");
  std::vector<double> rebuilt;
  for (const RunResult& run : g_runs["vesk/dak-4M/one-dead"]) rebuilt.push_back(run.log.checksumPieces);
  auto span = [](const char* label) {
    return MedianOf(label, [](const RunResult& r) { return r.log.schedulerSeconds; });
  };
  std::printf("\n== 1 GiB, 4 MiB pieces, dak ==\n");
  std::printf("  clean %.3f s; one server stopped %.3f s (%.0f checksum pieces): ratio %.3f (goal <= 1.25); "
              "scheduler spans %.3f / %.3f s%s\n",
              clean, dead, Median(rebuilt), clean > 0 ? dead / clean : 0.0, span("vesk/dak-4M"),
              span("vesk/dak-4M/one-dead"), Status("vesk/dak-4M/one-dead").c_str());
  std::printf("  integrity checks on %.3f s, off %.3f s: cost %+.1f %% (goal <= 5 %%); scheduler spans %.3f / %.3f "
              "s%s\n",
              clean, off, off > 0 ? (clean / off - 1) * 100 : 0.0, span("vesk/dak-4M"), span("vesk/dak-4M/verify-off"),
              Status("vesk/dak-4M/verify-off").c_str());

  std::printf("\n== Memory and threads of the host process (4 MiB pieces, dak) ==\n");
  double perByte[2] = {0, 0}, spanPerByte[2] = {0, 0}, ceilPerByte[2] = {0, 0};
  int index = 0;
  for (const char* key : {"256MiB", "4GiB"}) {
    const std::string label = std::string("vesk/dak-4M/") + key;
    if (g_files.count(key) == 0) {
      std::printf("  %-7s skipped: %s\n", key, g_largeSkip.c_str());
      ++index;
      continue;
    }
    const Published& file = g_files[key];
    uint64_t hwm = 0, rss = 0;
    int threads = 0;
    for (const RunResult& run : g_runs[label]) {
      hwm = std::max(hwm, run.peakRssKb);
      rss = std::max(rss, run.sampledRssKb);
      threads = std::max(threads, run.peakThreads);
    }
    const double seconds = MedianSeconds(label);
    const double span = MedianOf(label, [](const RunResult& r) { return r.log.schedulerSeconds; });
    const double ceiling = Ceiling(file, false);
    spanPerByte[index] = span / static_cast<double>(file.size);
    ceilPerByte[index] = ceiling / static_cast<double>(file.size);
    perByte[index++] = seconds / static_cast<double>(file.size);
    const double limit = 64.0 + 2.0 * static_cast<double>(file.pieceSize) / kMiB;
    std::printf("  %-7s %8.3f s %7.1f MB/s  %6.2f s/GiB (scheduler %.3f s, ceiling %.3f s, flush %.3f s)  peak RSS "
                "%.1f MiB (VmHWM; sampled %.1f) of %.1f MiB allowed, peak threads %d (<= 64)%s\n",
                key, seconds, MB(file.size, seconds), perByte[index - 1] * kGiB, span, ceiling,
                MedianOf(label, [](const RunResult& r) { return r.log.arrangeSeconds; }), hwm / 1024.0, rss / 1024.0,
                limit, threads, Status(label).c_str());
  }
  if (perByte[0] > 0 && perByte[1] > 0)
    std::printf("  time per byte 256 MiB / 4 GiB: %.3f (goal within 10 %%); scheduler span per byte %.3f, design "
                "ceiling per byte %.3f\n",
                perByte[0] / perByte[1], spanPerByte[0] / spanPerByte[1], ceilPerByte[0] / ceilPerByte[1]);
  std::printf("  (the host process's own baseline before the downloads: %.1f MiB resident)\n", g_baselineRssKb / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (geteuid() != 0) {
    std::fprintf(stderr, "vesk_bench_download: needs root to set up vsftpd (scripts/vsftpd-fixture)\n");
    return 0;
  }
  if (access("/usr/bin/aria2c", X_OK) != 0) {
    std::fprintf(stderr, "vesk_bench_download: needs /usr/bin/aria2c (apt-get install aria2)\n");
    return 0;
  }
  if (const char* keep = std::getenv("VESK_BENCH_LOGS"); keep != nullptr && *keep != '\0') {
    g_keepLogs = keep;
    fs::create_directories(g_keepLogs);
  }
  const auto began = Clock::now();
  if (!SetUp() || !PublishFile(kGiB, 4 * kMiB, "1GiB-4M", true, "dak-4M", "wem-4M") ||
      !PublishFile(kGiB, 16 * kMiB, "1GiB-16M", true, "dak-16M", "wem-16M")) {
    TearDown();
    return 1;
  }
  g_sleep1 = MeasureSleep(1, 500);
  g_sleep10 = MeasureSleep(10, 100);
  // Single piece transfers of the engine's kind (unmeasured first one warms the servers' page cache).
  for (const char* key : {"dak-4M", "dak-16M"}) {
    const Published& file = g_files[key];
    PieceTransfer t;
    MeasurePieceTransfer(file, false, &t);
    std::vector<PieceTransfer> dak, wem;
    for (int i = 0; i < 7; ++i) {
      if (MeasurePieceTransfer(file, false, &t)) dak.push_back(t);
      if (MeasurePieceTransfer(file, true, &t)) wem.push_back(t);
    }
    if (dak.empty() || wem.empty()) {
      std::fprintf(stderr, "vesk_bench_download: single piece transfer from vsftpd failed\n");
      TearDown();
      return 1;
    }
    g_dakTransfer[file.pieceSize] = MedianTransfer(dak);
    g_wemTransfer[file.pieceSize] = MedianTransfer(wem);
  }
  // One unmeasured download checks the set-up end to end.
  const RunResult warm = RunVesk(g_files["dak-4M"], "warm-up", true, false);
  if (!warm.ok) {
    std::fprintf(stderr, "vesk_bench_download: warm-up download failed: %s\n", g_failures["warm-up"].c_str());
    TearDown();
    return 1;
  }
  g_baselineRssKb = ReadStatus().rssKb;
  RegisterMainRounds(EnvNumber("VESK_BENCH_ROUNDS", 3));
  RegisterLargeRounds(EnvNumber("VESK_BENCH_LARGE_ROUNDS", 2));
  benchmark::RunSpecifiedBenchmarks();
  PrintSummary();
  std::printf("\nwhole benchmark: %.0f s\n", Seconds(began, Clock::now()));
  TearDown();
  benchmark::Shutdown();
  return 0;
}
