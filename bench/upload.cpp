// Upload of a 1 GiB file through Vesk_Upload to six vsftpd storage servers on loopback, registered with the
// local control server, measured against the six-worker design ceiling (each worker sleeps 1 ms before every
// 32 KiB block it sends); the preparation alone (cut, XOR, piece and chunk MD5, piece files written) for the
// same file against md5sum of it; and the host's peak resident memory and thread count during the upload.
//
// Needs root (scripts/vsftpd-fixture sets up a local user and a chroot) and /usr/bin/md5sum.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/session_state.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "transfer/ftp_client.h"
#include "upload/upload.h"
#include "vesk/vesk.h"

// Times three jobs over one generated 1 GiB file, an upload, its preparation alone and md5sum, and
// prints their medians as rates and ratios. main builds a temporary folder tree, then starts the
// storage servers, then the control server, whose arguments need the ports the storage servers
// report. After login the jobs run in rounds and share results through the globals below. The
// upload has to come first, because it records the chunk and piece geometry that the preparation
// and the closing report use. StopAll undoes the setup, on the failure paths after setup begins as
// well as at the end.
extern char** environ;

namespace {

// 1,073,741,824 bytes, a whole number of 1 MiB blocks, so MakeSourceFile hits it exactly with 1024
// writes.
constexpr uint64_t kFileSize = 1ull << 30;
constexpr int kServers = 6;
constexpr int64_t kPieceTarget = 4 << 20;  // the control server's default piece size
constexpr const char* kUser = "veskupbench";
constexpr const char* kPassword = "pw-upbench";

std::string g_base, g_source, g_work, g_logs;
// g_roots, g_states and g_ports run in parallel: index k is the k-th storage server, and
// StartVsftpd appends to them in server order.
std::vector<std::string> g_roots, g_states;
std::vector<int> g_ports;
// Stays at -1 until StartControl spawns the server; StopAll signals it only when it is positive.
pid_t g_control = -1;
int g_controlPort = 0;
// Wall-clock seconds by job name, one entry per successful iteration, from which main takes the
// medians.
std::map<std::string, std::vector<double>> g_seconds;
// This and the geometry below hold the values of the latest successful upload, whereas the peaks
// and the starved time keep the maximum over the rounds.
uint64_t g_allBytes = 0;
uint64_t g_pieceSize = 0;
int32_t g_chunks = 0, g_raids = 0;
double g_peakRssMiB = 0, g_starvedMs = 0;
int g_peakThreads = 0;

std::string Source(const std::string& relative) { return std::string(VESK_SOURCE_DIR) + "/" + relative; }

// mkdtemp overwrites the six X characters in place, hence the writable local string. An empty
// result means the folder could not be made.
std::string MakeFolder(const std::string& prefix) {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/" + prefix + "-XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// The fixed seed gives the same contents on every run, so results can be compared between runs. A
// write error sticks in the stream state, which is why one test after the loop is enough.
bool MakeSourceFile(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(42);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (uint64_t done = 0; done < kFileSize; done += block.size() * sizeof(uint64_t)) {
    for (uint64_t& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  return static_cast<bool>(out);
}

bool StartVsftpd(int k) {
  // Both folders are recorded before the server starts, so StopAll also runs the stop command for
  // a server whose start failed.
  g_roots.push_back(g_base + "/root" + std::to_string(k));
  g_states.push_back(g_base + "/state" + std::to_string(k));
  std::filesystem::create_directories(g_roots.back());
  std::filesystem::create_directories(g_states.back());
  const std::string command = "'" + Source("scripts/vsftpd-fixture") + "' start --port 0 --root '" + g_roots.back() +
                              "' --user " + kUser + " --password " + kPassword + " --state '" + g_states.back() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char line[256] = {0};
  // Port 0 on the command line lets the fixture choose one and report it in a READY line. Lines
  // that don't match leave this variable alone, so 0 after the loop means no server came up.
  unsigned port = 0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) std::sscanf(line, "READY port=%u", &port);
  pclose(pipe);
  g_ports.push_back(static_cast<int>(port));
  return port != 0;
}

bool StartControl() {
  std::vector<std::string> args = {"/usr/bin/python3", Source("devstack/control_server.py"), "--port", "0",
                                   "--log-port", "0", "--user", "bench:bench", "--send-error-log", "0",
                                   "--piece-size", std::to_string(kPieceTarget)};
  // The three types repeat over the six servers: k = 0 and 3 give dak, 1 and 4 wem, 2 and 5 zor.
  // The last field is k + 1, so k = 4 yields a wem entry ending in 5.
  for (int k = 0; k < kServers; ++k) {
    const char* types[] = {"dak", "wem", "zor"};
    args.push_back("--storage");
    args.push_back(std::string(types[k % 3]) + ":127.0.0.1:" + std::to_string(g_ports[k]) + ":" + kUser + ":" +
                   kPassword + ":" + std::to_string(k + 1));
  }
  int out[2];
  if (pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // These pointers lead into the strings of args, so args must stay unchanged until posix_spawn
  // returns. The null pointer ends the list, as exec requires.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&g_control, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copy of the write end. Otherwise the read below would never see end
  // of file if the server exited before printing a line, and the benchmark would hang.
  close(out[1]);
  if (spawned != 0) return false;
  std::string line;
  // Reading one byte at a time stops right at the newline. If the server dies early, the loop ends
  // on end of file and the sscanf below fails on the incomplete line.
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  return std::sscanf(line.c_str(), "READY port=%d", &g_controlPort) == 1;
}

// Both the response body and the outcome of the request are dropped, so a caller gets no sign of a
// failed request.
void Admin(const std::string& pathAndQuery, const std::string& body) {
  vesk::platform::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(g_controlPort) + pathAndQuery;
  request.body = body;
  request.headers.push_back("Content-Type: application/json");
  vesk::platform::HttpPerform(request, [](const char*, size_t) { return true; });
}

// Works on a partly started setup too. The client closes first, while its servers still run, and
// the folder tree goes last because the stop commands need the state folders inside it.
void StopAll() {
  Vesk_Close();
  if (g_control > 0) {
    kill(g_control, SIGTERM);
    waitpid(g_control, nullptr, 0);
  }
  for (const std::string& state : g_states) {
    const std::string command = "'" + Source("scripts/vsftpd-fixture") + "' stop --state '" + state + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "vsftpd-fixture stop failed\n");
  }
  std::error_code ignored;
  if (!g_base.empty()) std::filesystem::remove_all(g_base, ignored);
}

// Resident memory and threads of this process, from /proc/self/status.
void ReadStatus(double* rssMiB, int* threads) {
  std::ifstream status("/proc/self/status");
  std::string key;
  // Each pass reads the first word of a line, takes the value if the key is wanted, and skips the
  // rest of the line. VmRSS is in KiB, so 204800 becomes 200 MiB. If the file can't be read the
  // outputs keep their old values, so callers set them to 0 first.
  while (status >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      status >> kib;
      *rssMiB = kib / 1024.0;
    } else if (key == "Threads:") {
      status >> *threads;
    }
    status.ignore(1 << 12, '\n');
  }
}

// Empties each root but keeps the folder itself, since the running servers still serve from it.
void ClearStoredPieces() {
  for (const std::string& root : g_roots) {
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
      std::error_code ignored;
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
}

void BM_Upload(benchmark::State& state) {
  for (auto _ : state) {
    // Clears the control server's records and the stored pieces so that a round doesn't start with
    // what the previous one left. This happens before the clock starts.
    Admin("/_admin/reset", R"({"what": "requests,faults,files,reports"})");
    ClearStoredPieces();
    std::atomic<bool> stop{false};
    // Plain variables suffice for the peaks: only the sampler thread writes them, and they are
    // read after join. The thread count includes the sampler itself, and a spike shorter than the
    // 5 ms interval can be missed.
    double peakRss = 0;
    int peakThreads = 0;
    std::thread sampler([&] {
      while (!stop) {
        double rss = 0;
        int threads = 0;
        ReadStatus(&rss, &threads);
        peakRss = std::max(peakRss, rss);
        peakThreads = std::max(peakThreads, threads);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const int64_t fileNo = Vesk_Upload("bench.bin", g_source.c_str(), static_cast<int64_t>(kFileSize));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The sampler is joined before the result is checked, because leaving the loop with a joinable
    // std::thread would terminate the process.
    stop = true;
    sampler.join();
    CUpload* job = g_pUpload.load();
    if (fileNo <= 0 || job == nullptr) {
      state.SkipWithError("upload failed");
      break;
    }
    g_pieceSize = job->PieceSize();
    g_chunks = job->ChunkCount();
    g_raids = job->RaidCount();
    g_allBytes = job->m_nUploadedAll.load();
    g_starvedMs = std::max(g_starvedMs, static_cast<double>(job->m_nStarvedMs.load()));
    g_peakRssMiB = std::max(g_peakRssMiB, peakRss);
    g_peakThreads = std::max(g_peakThreads, peakThreads);
    state.SetIterationTime(seconds);
    g_seconds["upload"].push_back(seconds);
  }
  // Counts source bytes only; the checksum pieces that were also sent appear in g_allBytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_Prepare(benchmark::State& state) {
  for (auto _ : state) {
    // Without the geometry from an earlier successful BM_Upload there is nothing to cut, for
    // instance when a benchmark filter leaves the upload out.
    if (g_chunks < 1) {
      state.SkipWithError("no geometry (the upload did not run)");
      break;
    }
    CUpload job;
    job.SetWorkFolder(g_work);
    job.SetGeometry(kFileSize, g_chunks, g_raids, g_source);
    const auto start = std::chrono::steady_clock::now();
    // Chunks are built one after another from this loop, and releasing the piece files falls
    // inside the timed span.
    for (int32_t k = 0; k < g_chunks; ++k) {
      ChunkRecord chunk;
      chunk.isLast = k == g_chunks - 1;
      if (!job.BuildChunkPieces(k, chunk, g_work)) {
        state.SkipWithError(("preparation failed: " + job.LastError()).c_str());
        return;
      }
      // As the workers do once a piece is verified.
      for (const PieceRecord& piece : chunk.pieces) {
        job.PieceFiles().Release(g_work + "/" + PieceName(piece.hash, piece.size, piece.isChecksum));
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    g_seconds["prepare"].push_back(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_Md5sum(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The time includes starting the shell and md5sum, which is small against hashing 1 GiB.
    const std::string command = "md5sum '" + g_source + "' > /dev/null";
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("md5sum failed");
      break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    g_seconds["md5sum"].push_back(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// Takes a copy because it sorts. With an even count it returns the upper of the two middle values,
// so 1, 2, 3, 4 gives 3; with no values it returns 0.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// Where the time of one piece goes: the steps of a worker against the first server, in milliseconds
// (median of five stores of a piece of the upload's piece size).
void MeasurePieceSteps() {
  const std::string piece = g_work + "/steps.bin";
  {
    std::ofstream out(piece, std::ios::binary);
    out << std::string(g_pieceSize, 'x');
  }
  const char* names[] = {"connect", "login", "store", "size check"};
  std::vector<double> steps[4];
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  // A fresh client per pass makes every sample include its own connect and login. The && chain
  // skips the later steps once one fails, and a pass without a stored piece ends the function
  // before anything is printed.
  for (int i = 0; i < 5; ++i) {
    CFtpClient ftp;
    const auto t0 = Clock::now();
    const bool connected = ftp.ConnectWatch("127.0.0.1", static_cast<uint16_t>(g_ports[0]), 7);
    const auto t1 = Clock::now();
    const bool logged = connected && ftp.LoginUser(kUser, kPassword);
    const auto t2 = Clock::now();
    const std::string name = "steps" + std::to_string(i);
    const bool stored = logged && ftp.FtpXfer(piece, name, ftp.Control(), kFtpUpload, 5, 2097152, false);
    const auto t3 = Clock::now();
    int64_t size = 0;
    if (stored) ftp.QueryRemoteSize(name, &size);
    const auto t4 = Clock::now();
    ftp.SendQuit();
    if (!stored) return;
    // The order must match names above, since the printout pairs them by index.
    steps[0].push_back(ms(t0, t1));
    steps[1].push_back(ms(t1, t2));
    steps[2].push_back(ms(t2, t3));
    steps[3].push_back(ms(t3, t4));
  }
  // Rounds up to whole blocks, and at 1 ms each the count is also the time in ms: a 4 MiB piece
  // gives 128, and one byte more gives 129.
  const double blocks = static_cast<double>((g_pieceSize + 32767) / 32768);
  std::printf("  one piece against vsftpd (median of 5):");
  for (int k = 0; k < 4; ++k) std::printf(" %s %.1f ms%s", names[k], Median(steps[k]), k < 3 ? "," : "\n");
  std::printf("    the store at the design's 1 ms per 32 KiB block would take %.1f ms\n", blocks);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (geteuid() != 0) {
    std::fprintf(stderr, "vesk_bench_upload: needs root to set up vsftpd (scripts/vsftpd-fixture)\n");
    // Lack of root counts as a skip, not a failure, hence exit code 0.
    return 0;
  }
  // mkdtemp creates the folder with mode 0700, which the permissions call below widens to 0755.
  g_base = MakeFolder("vesk-bench-upload");
  // The storage servers' user must reach its roots inside.
  std::filesystem::permissions(g_base, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  g_source = g_base + "/bench.bin";
  g_work = g_base + "/work";
  g_logs = g_base + "/logs";
  std::filesystem::create_directories(g_work);
  std::filesystem::create_directories(g_logs);
  bool ok = !g_base.empty() && MakeSourceFile(g_source);
  // The first failure stops the chain, and StopAll then cleans up whatever had started.
  for (int k = 0; ok && k < kServers; ++k) ok = StartVsftpd(k);
  ok = ok && StartControl();
  if (!ok) {
    std::fprintf(stderr, "vesk_bench_upload: the local service did not start\n");
    StopAll();
    return 1;
  }
  // These must be set before Vesk_Login, which has to reach the control server on the port it just
  // chose. The final 1 replaces values inherited from the caller's environment.
  setenv("VESK_CONTROL_HOST", "127.0.0.1", 1);
  setenv("VESK_CONTROL_PORT", std::to_string(g_controlPort).c_str(), 1);
  setenv("VESK_LOG_DIR", g_logs.c_str(), 1);
  Vesk_SetTempDir(g_work.c_str());
  // The credentials must match the --user pair that StartControl passes.
  if (Vesk_Login("bench", "bench") != 1) {
    std::fprintf(stderr, "vesk_bench_upload: login failed\n");
    StopAll();
    return 1;
  }
  // Interleaved rounds, so that the three meet the same conditions (page cache, machine load).
  for (int round = 0; round < 3; ++round) {
    // Each registration runs one iteration, so the three rounds give up to three samples per job.
    benchmark::RegisterBenchmark("upload_1GiB_6_vsftpd", BM_Upload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("prepare_1GiB", BM_Prepare)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("md5sum_1GiB", BM_Md5sum)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();

  // A job that was filtered out or failed has a median of 0, which the printouts below guard
  // against before dividing.
  const double upload = Median(g_seconds["upload"]);
  const double prepare = Median(g_seconds["prepare"]);
  const double md5sum = Median(g_seconds["md5sum"]);
  const double mib = static_cast<double>(kFileSize) / (1 << 20);
  // Six workers, each at most one 32 KiB block per millisecond, carrying every piece (checksums included).
  const double ceilingRate = kServers * 32768.0 * 1000.0;
  // The rate is 196,608,000 bytes per second, or 187.5 MiB/s, so 1280 MiB of pieces would need
  // about 6.83 s.
  const double ceiling = static_cast<double>(g_allBytes) / ceilingRate;
  // With 4 MiB pieces this comes to 64 + 3 x 4 = 76 MiB.
  const double memoryLimit = 64.0 + 3.0 * static_cast<double>(g_pieceSize) / (1 << 20);
  std::printf("\nmedian of %zu rounds, 1 GiB file, %d chunks x (%d + 1) pieces of %llu bytes, %.1f MiB sent:\n",
              g_seconds["upload"].size(), g_chunks, g_raids, static_cast<unsigned long long>(g_pieceSize),
              static_cast<double>(g_allBytes) / (1 << 20));
  std::printf("  design ceiling   %7.3f s  (%.1f MiB/s of pieces: 6 workers x 32 KiB per ms)\n", ceiling,
              ceilingRate / (1 << 20));
  // The ratio is ceiling time over measured time, so 1.00 means the design rate was reached: a
  // ceiling of 6.8 s against an upload of 8 s gives 0.85.
  std::printf("  upload           %7.3f s  %7.1f MiB/s of file data  ratio to the ceiling %.2f (goal >= 0.80)\n",
              upload, upload > 0 ? mib / upload : 0.0, upload > 0 ? ceiling / upload : 0.0);
  // Here a ratio above 1 means the preparation was faster than md5sum.
  std::printf("  preparation      %7.3f s  %7.1f MiB/s  ratio to md5sum %.2f; the upload needs %.1f MiB/s\n",
              prepare, prepare > 0 ? mib / prepare : 0.0, prepare > 0 ? md5sum / prepare : 0.0,
              upload > 0 ? mib / upload : 0.0);
  std::printf("  md5sum           %7.3f s  %7.1f MiB/s\n", md5sum, md5sum > 0 ? mib / md5sum : 0.0);
  std::printf("  workers waited for items (queue empty, fewer than six running): %.0f ms\n", g_starvedMs);
  // Has to run before StopAll, as it stores to the first server, and after the uploads, which set
  // the piece size.
  MeasurePieceSteps();
  std::printf("  peak resident memory %.1f MiB (limit %.1f MiB = 64 MiB + 3 x piece), peak threads %d (limit 64)\n",
              g_peakRssMiB, memoryLimit, g_peakThreads);
  // The log lies under g_base, so it must be copied out before StopAll deletes that tree. A failed
  // copy is ignored.
  if (const char* keep = std::getenv("VESK_BENCH_KEEP_LOG")) {
    std::error_code ignored;
    std::filesystem::copy_file(g_logs + "/UploadLog.txt", keep, std::filesystem::copy_options::overwrite_existing,
                               ignored);
  }
  StopAll();
  benchmark::Shutdown();
  return 0;
}
