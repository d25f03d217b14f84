// The host in control of a running download: pause and resume, stop and download again, stop and close and
// resume from disk in a new job, a host killed mid-download, a paused file parked while another completes;
// and the failure policy's slower roads (a slow transfer given up, a dak piece fetched over HTTP).
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "download_support.h"
#include "support/environment.h"
#include "support/pattern.h"
#include "vesk/vesk.h"

#if !defined(_WIN32)
extern char** environ;
#endif

namespace vesk::test {
namespace {

constexpr size_t kSize = 3000000;
constexpr int64_t kPieceSize = 262144;  // the control server cuts 3,000,000 bytes into 12 pieces of 250,000
// Each server sends at most this many bytes per second (after a first burst of twice that per transfer): a
// piece takes about half a second and a download of kSize a few seconds.
const std::vector<std::string> kThrottle = {"--retr-rate", "100000"};

StackOptions Servers(std::vector<std::string> types = SixServers()) {
  StackOptions options;
  options.types = std::move(types);
  options.pieceSize = kPieceSize;
  return options;
}

PublishOptions Pieces() {
  PublishOptions options;
  options.pieceSize = kPieceSize;
  return options;
}


class DownloadControlTest : public DownloadTest {
 protected:
  // A throttled stack with one published file.
  int64_t Prepare(const std::string& name, PublishedFile* file, unsigned seed = 21) {
    if (!StartStack(Servers())) return 0;
    const int64_t fileNo = m_stack->Publish(MakeSource(name, kSize, seed), Pieces(), file);
    RestartAll(kThrottle);
    return fileNo;
  }
  static bool Past(int64_t bytes) { return Vesk_GetDownloadSize() > bytes; }
  bool FirstChunkComplete() const {
    static const Pattern kFirstChunkPiece("Data Complete:[0-9]+:0:");
    return kFirstChunkPiece.Count(JobLog()) >= 5;
  }
};

TEST_F(DownloadControlTest, PauseAndResumeReportBothAndComplete) {
  PublishedFile file;
  const int64_t fileNo = Prepare("pause.bin", &file);
  ASSERT_GT(fileNo, 0);
  {
    HostThread pause([] { return Past(500000); }, [] { Vesk_SetState(4); });
    EXPECT_FALSE(Vesk_Download(TargetFolder().c_str(), "pause.bin", fileNo, 0));
    EXPECT_TRUE(pause.Finish());
  }
  EXPECT_EQ(Vesk_GetState(), 4);
  EXPECT_EQ(Vesk_GetError(), 0);
  // While paused the skip mark follows the downloaded size: the current speed reads 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Vesk_GetDownloadSkipSize(), Vesk_GetDownloadSize());
  const int64_t time = Vesk_GetDownloadTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Vesk_GetDownloadTime(), time);

  std::vector<std::string> reports = ResultReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], "ING");
  const std::string logNo = reports[1].substr(4);
  EXPECT_EQ(reports[1], "PAZ:" + logNo);

  EXPECT_TRUE(Vesk_Download(TargetFolder().c_str(), "pause.bin", fileNo, 0));
  EXPECT_EQ(Md5(TargetFolder() + "/pause.bin"), file.hash);
  reports = ResultReports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[2], "ING:" + logNo);  // the resume report carries the log number
  EXPECT_EQ(reports[3], "CPL:" + logNo);
  const std::string log = JobLog();
  EXPECT_NE(log.find("일시중지"), std::string::npos);
  EXPECT_NE(log.find("다운로드"), std::string::npos);
}

TEST_F(DownloadControlTest, StopThenDownloadAgainContinuesTheSameJob) {
  PublishedFile file;
  const int64_t fileNo = Prepare("stop.bin", &file);
  ASSERT_GT(fileNo, 0);
  {
    HostThread stop([] { return Past(400000); }, [] { Vesk_SetStop(); });
    EXPECT_FALSE(Vesk_Download(TargetFolder().c_str(), "stop.bin", fileNo, 0));
  }
  EXPECT_EQ(Vesk_GetState(), 4);
  EXPECT_EQ(Vesk_GetError(), 0);
  const int64_t before = Vesk_GetDownloadSize();
  EXPECT_GT(before, 400000);
  EXPECT_TRUE(Vesk_Download(TargetFolder().c_str(), "stop.bin", fileNo, 0));
  EXPECT_EQ(Md5(TargetFolder() + "/stop.bin"), file.hash);
  // One job from start to end: its log was written once, with the stop and the resume in it.
  const std::string log = JobLog();
  EXPECT_EQ(log.find("CDownload()"), log.rfind("CDownload()"));
  EXPECT_NE(log.find("일시중지"), std::string::npos);
  EXPECT_NE(log.find("Download Complete:"), std::string::npos);
}

TEST_F(DownloadControlTest, StopCloseAndANewJobResumesFromDisk) {
  // Two chunks of five pieces of 400,000 bytes at 1,000,000 bytes per second for the job: the first five
  // pieces are half there after a second, the second chunk's five start then and share the rate, so the
  // first chunk is whole after three seconds and the second a second later.
  constexpr size_t kCloseSize = 4000000;
  StackOptions options = Servers();
  options.pieceSize = 409600;
  ASSERT_TRUE(StartStack(options));
  PublishOptions pieces;
  pieces.pieceSize = 409600;
  PublishedFile file;
  const int64_t fileNo = m_stack->Publish(MakeSource("close.bin", kCloseSize, 21), pieces, &file);
  ASSERT_GT(fileNo, 0);
  ASSERT_EQ(file.chunks, 2);
  SavedEnvironment limit("VESK_MAX_DOWNLOAD_RATE");
  limit.Set("1000000");
  {
    // Stopped once the first chunk is whole (its five data pieces taken in), while the rest still runs.
    HostThread stop([this] { return FirstChunkComplete(); }, [] { Vesk_SetStop(); });
    EXPECT_FALSE(Vesk_Download(TargetFolder().c_str(), "close.bin", fileNo, 1));
  }
  Vesk_Close();
  limit.Restore();
  // Stopped with resume on: the file holds whole chunks only.
  const int64_t kept = TargetSize("close.bin");
  EXPECT_GT(kept, 0);
  const int64_t chunkBytes = static_cast<int64_t>(file.raids * file.pieceSize);
  EXPECT_EQ(kept % chunkBytes, 0);
  EXPECT_LT(kept, static_cast<int64_t>(kCloseSize));

  ASSERT_EQ(Vesk_Login(CorvaneStack::kUser, CorvaneStack::kPassword), 1);
  int64_t skip = 0;
  {
    HostThread watch([] { return Vesk_GetState() == 2; }, [&] { skip = Vesk_GetDownloadSkipSize(); });
    EXPECT_TRUE(Vesk_Download(TargetFolder().c_str(), "close.bin", fileNo, 1));
  }
  EXPECT_EQ(skip, kept);
  EXPECT_EQ(Md5(TargetFolder() + "/close.bin"), file.hash);
  // Only the chunks that were missing were fetched.
  const std::string log = JobLog();
  uint32_t left = 0;
  for (const PublishedPiece& piece : file.pieces)
    if (piece.order != 0 && piece.chunk > kept / chunkBytes) ++left;
  EXPECT_NE(log.find("Total Data Count:" + std::to_string(left)), std::string::npos) << left;
}

TEST_F(DownloadControlTest, HostKilledMidDownloadResumesToTheRightFile) {
  PublishedFile file;
  const int64_t fileNo = Prepare("killed.bin", &file);
  ASSERT_GT(fileNo, 0);
  // The host's download is paced by its bandwidth limit (a few seconds for the file), so that it is still
  // running when pieces far into the file are written, however fast the servers let its pieces pass halfway.
  SavedEnvironment limit("VESK_MAX_DOWNLOAD_RATE");
  limit.Set("1000000");
  const std::string target = TargetFolder();
  const std::string number = std::to_string(fileNo);
#if defined(_WIN32)
  // The sample host as a Windows program of its own, ended without warning by TerminateProcess.
  std::string command = "\"" + std::string(VESK_BINARY_DIR) + "/bin/vesk_sample.exe\" download " +
                        CorvaneStack::kUser + " " + CorvaneStack::kPassword + " \"" + target + "\" killed.bin " +
                        number;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (TargetSize("killed.bin") < 1500000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  TerminateProcess(child.hProcess, 137);
  ASSERT_EQ(WaitForSingleObject(child.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  ASSERT_EQ(code, 137u);
#else
  const std::string sample = std::string(VESK_BINARY_DIR) + "/tools/vesk_sample";
  std::vector<const char*> argv = {sample.c_str(), "download", CorvaneStack::kUser, CorvaneStack::kPassword,
                                   target.c_str(), "killed.bin", number.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, sample.c_str(), &actions, nullptr, const_cast<char**>(argv.data()), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Killed once pieces far into the file are written (workers write out of order).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (TargetSize("killed.bin") < 1500000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
#endif
  limit.Restore();
  ASSERT_LT(TargetSize("killed.bin"), static_cast<int64_t>(kSize));

  ASSERT_EQ(Vesk_Login(CorvaneStack::kUser, CorvaneStack::kPassword), 1);
  EXPECT_TRUE(Vesk_Download(TargetFolder().c_str(), "killed.bin", fileNo, 1));
  EXPECT_EQ(Md5(TargetFolder() + "/killed.bin"), file.hash);
}

TEST_F(DownloadControlTest, PausedFileIsParkedWhileAnotherCompletesAndTakenUpAgain) {
  PublishedFile first;
  const int64_t a = Prepare("a.bin", &first);
  ASSERT_GT(a, 0);
  PublishedFile second;
  const int64_t b = m_stack->Publish(MakeSource("b.bin", 300000, 22), Pieces(), &second);
  {
    HostThread pause([] { return Past(600000); }, [] { Vesk_SetState(4); });
    EXPECT_FALSE(Vesk_Download(TargetFolder().c_str(), "a.bin", a, 0));
  }
  ASSERT_EQ(Vesk_GetState(), 4);
  EXPECT_TRUE(Vesk_Download(TargetFolder().c_str(), "b.bin", b, 0));
  EXPECT_EQ(Md5(TargetFolder() + "/b.bin"), second.hash);
  // A is taken up from the parked list: its resume report carries the log number of its start.
  EXPECT_TRUE(Vesk_Download(TargetFolder().c_str(), "a.bin", a, 0));
  EXPECT_EQ(Md5(TargetFolder() + "/a.bin"), first.hash);
  const std::vector<std::string> reports = ResultReports(a);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[2].substr(0, 4), "ING:");
  EXPECT_EQ(reports[3].substr(0, 4), "CPL:");
}

TEST_F(DownloadControlTest, SlowTransferIsGivenUpAndItsPieceRebuilt) {
  // One chunk of five 600,000-byte pieces on wem and zor servers (the slow check is on for them), with
  // a check size of 100,000 bytes in 1 s. Four servers send 120,000 B/s, the fifth piece's server 20,000 B/s
  // (each after a first burst of twice that): every transfer outlasts its window by seconds, the chunk's
  // measurements arm its transfers, and the slow one is given up before half its piece is there. The
  // checksum piece that replaces it is armed at once but judged only after its own window.
  StackOptions options = Servers({"wem", "zor", "wem", "zor", "wem", "zor"});
  options.checkSize = "100000";
  options.checkTime = "1";
  ASSERT_TRUE(StartStack(options));
  PublishOptions pieces;
  pieces.pieceSize = 600000;
  PublishedFile file;
  const int64_t fileNo = m_stack->Publish(MakeSource("slow.bin", kSize, 23), pieces, &file);
  ASSERT_EQ(file.chunks, 1);
  constexpr int kSlowRate = 20000;
  for (int k = 0; k < 6; ++k)
    ASSERT_TRUE(m_stack->RestartServer(k, {"--retr-rate", std::to_string(k == 4 ? kSlowRate : 120000)}));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(Vesk_Download(TargetFolder().c_str(), "slow.bin", fileNo, 0));
  // The job did not wait for the slow transfer: it ended before the slow server could have sent its piece
  // (what is left of it after the first burst): a job that waited the transfer out would take longer.
  const auto slowPieceTime = std::chrono::seconds((pieces.pieceSize - 2 * kSlowRate) / kSlowRate);
  EXPECT_LT(std::chrono::steady_clock::now() - started, slowPieceTime);
  EXPECT_EQ(Md5(TargetFolder() + "/slow.bin"), file.hash);
  const std::string log = JobLog();
  EXPECT_NE(log.find("Speed is slow"), std::string::npos);
  EXPECT_NE(log.find("Checksum Complete:"), std::string::npos);
  // A slow transfer is not an error worth a report.
  EXPECT_TRUE(ErrorReports().empty());
}

TEST_F(DownloadControlTest, DakPieceFetchedOverHttpAfterItsFtpServerFailed) {
  ASSERT_TRUE(StartStack(Servers({"dak", "dak", "wem", "zor", "wem", "zor"})));
  if (!m_stack->HasHttp()) GTEST_SKIP() << "the dak servers' HTTP needs port 80 (root)";
  PublishedFile file;
  const int64_t fileNo = m_stack->Publish(MakeSource("http.bin", kSize, 24), Pieces(), &file);
  // Both dak servers refuse every RETR: in each chunk the first failure orders the checksum piece and the
  // second is fetched over HTTP, from whichever of the two failed second.
  ASSERT_TRUE(m_stack->RestartServer(0, {"--retr-missing"}));
  ASSERT_TRUE(m_stack->RestartServer(1, {"--retr-missing"}));
  ASSERT_TRUE(Vesk_Download(TargetFolder().c_str(), "http.bin", fileNo, 0));
  EXPECT_EQ(Md5(TargetFolder() + "/http.bin"), file.hash);
  const std::string log = JobLog();
  EXPECT_NE(log.find("ReConnect H Data:"), std::string::npos);
  bool served = false;
  for (int k : {0, 1}) {
    for (const std::string& line : m_stack->Commands(k)) served = served || line.find("GET /") != std::string::npos;
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace vesk::test
