// Download of a 512 MiB file from vsftpd on loopback: CFtpClient::FtpXfer into a local file and
// CFtpClient::FtpXferParallel into a CFileWriter (speed rule off), side by side with curl fetching the
// same file from the same server. Each is reported as a ratio to curl at the end.
//
// Needs root (scripts/vsftpd-fixture sets up a local user and a chroot) and /usr/bin/curl.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "transfer/file_writer.h"
#include "transfer/ftp_client.h"

namespace {

// 512 << 20 is 536,870,912 bytes. Keep it a whole number of MiB, because MakeSourceFile writes 1
// MiB blocks and Measure compares sizes exactly. The summary in main has its own 512 literals,
// which must change with it.
constexpr uint64_t kFileSize = 512ull << 20;
constexpr const char* kUser = "veskbench";
constexpr const char* kPassword = "pw-bench";

std::string g_root, g_state, g_work;
uint16_t g_port = 0;
// Seconds per successful download, keyed by the name given to Measure. main looks up the same
// spellings; a key that differs would read as an empty list and print zeros.
std::map<std::string, std::vector<double>> g_seconds;

std::string Fixture() { return std::string(VESK_SOURCE_DIR) + "/scripts/vsftpd-fixture"; }

// mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of a local string. An
// empty result means failure, which StartServer tests for.
std::string MakeFolder(const char* prefix) {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/" + prefix + "-XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

bool MakeSourceFile(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  // The fixed seed gives the same bytes on every run. Each block holds 131,072 words of 8 bytes,
  // so the loop makes 512 passes.
  std::mt19937_64 random(42);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (uint64_t done = 0; done < kFileSize; done += block.size() * sizeof(uint64_t)) {
    for (uint64_t& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  return static_cast<bool>(out);
}

bool StartServer() {
  g_root = MakeFolder("vesk-bench-root");
  g_state = MakeFolder("vesk-bench-state");
  g_work = MakeFolder("vesk-bench-work");
  if (g_root.empty() || g_state.empty() || g_work.empty()) return false;
  std::filesystem::create_directory(g_root + "/ab");
  if (!MakeSourceFile(g_root + "/ab/ab_big")) return false;
  const std::string command = "'" + Fixture() + "' start --port 0 --root '" + g_root + "' --user " + kUser +
                              " --password " + kPassword + " --state '" + g_state + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char line[256] = {0};
  // Port 0 is passed in, so the real port is known only from the helper's output: "READY
  // port=40021" sets g_port to 40021. Without such a line g_port stays 0, which is what the return
  // value reports as failure.
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    unsigned port = 0;
    if (std::sscanf(line, "READY port=%u", &port) == 1) g_port = static_cast<uint16_t>(port);
  }
  pclose(pipe);
  return g_port != 0;
}

// Also called after a failed start, when some folder names may still be empty; those are skipped.
// The stop command is given the state folder, so it has to run before the folders are deleted.
void StopServer() {
  const std::string command = "'" + Fixture() + "' stop --state '" + g_state + "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "vsftpd-fixture stop failed\n");
  for (const std::string& folder : {g_root, g_state, g_work}) {
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
}

// The chain stops at the first step that fails. Its last step enters "ab", which is why the
// transfers name just "ab_big".
bool Open(CFtpClient& client) {
  return client.ConnectWatch("127.0.0.1", g_port, 5) && client.LoginUser(kUser, kPassword) &&
         client.ChangeDir("ab");
}

// Runs one download per iteration, timed from connect to quit; target removed before each. The body
// returns the time when the download was over (a writer's closing flush to the disk comes after it).
template <typename Body>
void Measure(benchmark::State& state, const char* name, Body body) {
  const std::string target = g_work + "/target";
  for (auto _ : state) {
    std::filesystem::remove(target);
    const auto start = std::chrono::steady_clock::now();
    // Starting end at start keeps the subtraction defined when the body returns early without
    // setting it.
    auto end = start;
    const bool ok = body(target, &end);
    const double seconds = std::chrono::duration<double>(end - start).count();
    // Testing ok first matters: after a failed download the target may not exist, and this
    // overload of file_size would throw.
    if (!ok || std::filesystem::file_size(target) != kFileSize) {
      state.SkipWithError("download failed");
      break;
    }
    // The benchmarks are registered with UseManualTime, so this value is the time the library
    // reports.
    state.SetIterationTime(seconds);
    g_seconds[name].push_back(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_Curl(benchmark::State& state) {
  Measure(state, "curl", [](const std::string& target, std::chrono::steady_clock::time_point* end) {
    const std::string command = "curl -s -o '" + target + "' 'ftp://" + kUser + ":" + kPassword +
                                "@127.0.0.1:" + std::to_string(g_port) + "/ab/ab_big'";
    // The measured time includes starting the shell and the curl process, as well as the transfer.
    const bool ok = std::system(command.c_str()) == 0;
    *end = std::chrono::steady_clock::now();
    return ok;
  });
}

void BM_FtpXfer(benchmark::State& state) {
  Measure(state, "FtpXfer", [](const std::string& target, std::chrono::steady_clock::time_point* end) {
    CFtpClient client;
    if (!Open(client)) return false;
    const bool ok = client.FtpXfer(target, "ab_big", kFtpDownload, 5, 2097152, false);
    client.SendQuit();
    *end = std::chrono::steady_clock::now();
    return ok && client.BytesDone() == kFileSize;
  });
}

void BM_FtpXferParallel(benchmark::State& state) {
  Measure(state, "FtpXferParallel", [](const std::string& target, std::chrono::steady_clock::time_point* end) {
    CFtpClient client;
    CFileWriter writer;
    if (!writer.Open(target) || !Open(client)) return false;
    client.SetExpectedSize(kFileSize);
    const bool ok = client.FtpXferParallel(&writer, "ab_big", kFtpDownload, kFileSize, 0, 5, 2097152, false);
    client.SendQuit();
    *end = std::chrono::steady_clock::now();
    // Closing before the return means Measure checks the file size after the writer is done, while
    // the time already taken leaves the close out.
    writer.Close();
    return ok && client.BytesDone() == kFileSize;
  });
}

// Interleaved rounds, so that the three meet the same conditions (page cache, machine load).
void RegisterRounds(int rounds) {
  // Five rounds register 15 single-iteration benchmarks in the order curl, FtpXfer,
  // FtpXferParallel, so each full round adds one sample per name.
  for (int round = 0; round < rounds; ++round) {
    benchmark::RegisterBenchmark("curl", BM_Curl)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("FtpXfer", BM_FtpXfer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("FtpXferParallel", BM_FtpXferParallel)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

// Takes a copy, so sorting leaves the recorded order alone. Five values give index 2, the middle
// one; an even count gives the upper of the two middle values.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (geteuid() != 0) {
    std::fprintf(stderr, "vesk_bench_ftp_download: needs root to set up vsftpd (scripts/vsftpd-fixture)\n");
    // Exit code 0 makes a run without root count as skipped rather than failed.
    return 0;
  }
  if (!StartServer()) {
    std::fprintf(stderr, "vesk_bench_ftp_download: vsftpd did not start\n");
    StopServer();
    return 1;
  }
  // One unmeasured fetch puts the source file into the page cache.
  {
    CFtpClient client;
    if (Open(client)) client.FtpXfer(g_work + "/warm", "ab_big", kFtpDownload, 5, 0, false);
    client.SendQuit();
    std::filesystem::remove(g_work + "/warm");
  }
  RegisterRounds(5);
  benchmark::RunSpecifiedBenchmarks();
  const double curl = Median(g_seconds["curl"]);
  std::printf("\nmedian of %zu rounds, 512 MiB from vsftpd on loopback:\n", g_seconds["curl"].size());
  for (const char* name : {"curl", "FtpXfer", "FtpXferParallel"}) {
    // A name with no samples, such as one excluded by a benchmark filter, gives 0 here, and the
    // guards below then print 0 instead of dividing by it. The ratio is curl's time over this one,
    // so above 1 is faster than curl: 0.50 s against 0.40 s prints 1.25, at 1280.0 MiB/s.
    const double seconds = Median(g_seconds[name]);
    std::printf("  %-16s %7.3f s  %7.1f MiB/s  ratio to curl %.2f\n", name, seconds,
                seconds > 0 ? 512.0 / seconds : 0.0, seconds > 0 ? curl / seconds : 0.0);
  }
  StopServer();
  benchmark::Shutdown();
  return 0;
}
