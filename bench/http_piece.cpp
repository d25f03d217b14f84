// Throughput of CHttpPieceTransfer against a local HTTP server on loopback, next to its design ceiling.
//
// The transfer stores the body in blocks of at most 4,096 bytes and sleeps 1 ms after each, so it can never
// move more than 4,096 bytes per millisecond: 4,096,000 B/s (3.906 MiB/s), reached only if receiving and
// storing a block took no time and the sleep lasted exactly 1 ms. Each run reports
//   ceiling_ratio     = measured bytes per second / 4,096,000
//   sleep_us          = the mean real length of a 1 ms sleep on this host
//   host_ceiling_ratio = measured / (4,096 bytes per measured sleep), the share of what this host's sleep allows
// The body size is VESK_BENCH_HTTP_MIB mebibytes (64 unless set).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "transfer/file_writer.h"
#include "transfer/http_piece_transfer.h"

namespace {

constexpr double kDesignCeiling = 4096.0 * 1000.0;  // bytes per second: one 4,096-byte block per 1 ms sleep

struct Server {
  pid_t pid = -1;
  int port = 0;
};

Server g_server;
std::string g_folder;
uint64_t g_size = 0;

bool StartServer(const std::string& root) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    const std::string script = std::string(VESK_SOURCE_DIR) + "/tests/support/http_piece_server.py";
    execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), "--root", root.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  g_server.pid = pid;
  std::string line;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  const size_t at = line.find("port=");
  if (line.rfind("READY", 0) != 0 || at == std::string::npos) return false;
  g_server.port = std::atoi(line.c_str() + at + 5);
  return g_server.port > 0;
}

void StopServer() {
  if (g_server.pid <= 0) return;
  kill(g_server.pid, SIGTERM);
  int status = 0;
  waitpid(g_server.pid, &status, 0);
  g_server.pid = -1;
}

double MeanSleepMicroseconds() {
  constexpr int kSleeps = 200;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSleeps; ++i) vesk::platform::SleepMilliseconds(1);
  const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / kSleeps;
}

std::string Url() { return "http://127.0.0.1:" + std::to_string(g_server.port) + "/files/body"; }

void Report(benchmark::State& state, double seconds, double sleepUs) {
  const double rate = static_cast<double>(g_size) * static_cast<double>(state.iterations()) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(g_size) * state.iterations());
  state.counters["ceiling_ratio"] = rate / kDesignCeiling;
  state.counters["sleep_us"] = sleepUs;
  state.counters["host_ceiling_ratio"] = rate / (4096.0 * 1e6 / sleepUs);
}

void BM_DownloadToShared(benchmark::State& state) {
  const double sleepUs = MeanSleepMicroseconds();
  const std::string path = g_folder + "/shared_target";
  CFileWriter writer;
  if (!writer.Open(path)) {
    state.SkipWithError("cannot open the target file");
    return;
  }
  CHttpPieceTransfer http;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = http.DownloadToShared(&writer, Url(), "", "", 4096, 0);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok || http.ReceivedTotal() != g_size) {
      state.SkipWithError(("transfer failed: " + http.GetErrorText()).c_str());
      return;
    }
  }
  Report(state, seconds, sleepUs);
}

void BM_DownloadToFile(benchmark::State& state) {
  const double sleepUs = MeanSleepMicroseconds();
  const std::string path = g_folder + "/file_target";
  CHttpPieceTransfer http;
  double seconds = 0;
  for (auto _ : state) {
    std::filesystem::remove(path);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = http.DownloadToFile(path, Url(), "", "", 0, 0);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok || http.ReceivedTotal() != g_size) {
      state.SkipWithError(("transfer failed: " + http.GetErrorText()).c_str());
      return;
    }
  }
  Report(state, seconds, sleepUs);
}

BENCHMARK(BM_DownloadToShared)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DownloadToFile)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* mib = std::getenv("VESK_BENCH_HTTP_MIB");
  g_size = static_cast<uint64_t>(mib != nullptr && std::atoi(mib) > 0 ? std::atoi(mib) : 64) << 20;

  std::string pattern = std::filesystem::temp_directory_path().string() + "/vesk-bench-http-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  g_folder = pattern;
  {
    std::ofstream body(g_folder + "/body", std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    for (uint64_t written = 0; written < g_size; written += block.size()) {
      body.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  int result = 0;
  if (!StartServer(g_folder)) {
    std::fprintf(stderr, "cannot start the HTTP server\n");
    result = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  StopServer();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(g_folder, ignored);
  return result;
}
