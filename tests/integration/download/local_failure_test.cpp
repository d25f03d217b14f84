// A download whose target file cannot be written (the disk fills, the process may write no more) fails at
// once with the code of that failure and the system's reason, as a local failure: it is never taken for a
// slow transfer of the server that happened to be sending.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "download_support.h"
#include "platform/paths.h"
#include "vesk/vesk.h"

namespace vesk::test {
namespace {

constexpr int64_t kPieceSize = 262144;
constexpr size_t kSize = 3000000;
// The servers send slowly enough for the disk to fill while pieces still arrive.
const std::vector<std::string> kThrottle = {"--retr-rate", "150000"};

// Fills the file system of folder up to its last byte.
void FillUp(const std::string& folder) {
  std::FILE* filler = std::fopen(platform::JoinPath(folder, "filler").c_str(), "wb");
  if (filler == nullptr) return;
  const std::string block(65536, '\0');
  while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
  }
  std::fclose(filler);
}

class LocalFailureTest : public DownloadTest {
 protected:
  void TearDown() override {
    if (!m_strMount.empty()) umount2(m_strMount.c_str(), MNT_DETACH);
    if (m_bLimited) {
      setrlimit(RLIMIT_FSIZE, &m_savedLimit);
      signal(SIGXFSZ, SIG_DFL);
    }
    DownloadTest::TearDown();
  }
  // A small tmpfs of its own as the target folder, in a mount namespace of this thread's (root only); "" with
  // the reason in why when it cannot be had.
  std::string SmallDisk(std::string* why) {
    const std::string folder = TargetFolder() + "/small";
    platform::CreateDirectories(folder);
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=8m") != 0) {
      *why = std::string("no tmpfs of its own (needs root): ") + std::strerror(errno);
      return "";
    }
    m_strMount = folder;
    return folder;
  }
  // Files this process writes may not grow beyond bytes (their writes fail with EFBIG).
  void LimitFileSize(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &m_savedLimit);
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit = m_savedLimit;
    limit.rlim_cur = bytes;
    m_bLimited = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }

  std::string m_strMount;
  bool m_bLimited = false;
  rlimit m_savedLimit{};
};

TEST_F(LocalFailureTest, AFailedWriteOfTheTargetFailsTheDownloadWithItsCodeAndTheSystemsReason) {
  const struct {
    const char* what;
    bool fullDisk;     // else: a file size limit of the process
    int hostError;     // Vesk_GetError after the call
    const char* code;  // the error report's code text
    const char* reason;
  } cases[] = {
      {"the disk fills", true, 6, "F8", "No space left on device"},
      {"the file may grow no more", false, 5, "F7", "File too large"},
  };
  ASSERT_TRUE(StartStack(SixServerStack(kPieceSize)));
  PublishedFile file;
  const int64_t fileNo = m_stack->Publish(MakeSource("big.bin", kSize, 5), PiecesOf(kPieceSize), &file);
  ASSERT_GT(fileNo, 0);
  RestartAll(kThrottle);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string folder = TargetFolder();
    std::unique_ptr<HostThread> filler;
    if (c.fullDisk) {
      std::string why;
      folder = SmallDisk(&why);
      if (folder.empty()) {
        std::printf("skipped (%s): %s\n", c.what, why.c_str());
        continue;
      }
      // The disk fills once the download runs.
      filler = std::make_unique<HostThread>([] { return Vesk_GetDownloadSize() > 0; }, [folder] { FillUp(folder); });
    } else {
      LimitFileSize(kSize / 2);
    }
    EXPECT_FALSE(Vesk_Download(folder.c_str(), "big.bin", fileNo, 0));
    if (filler) {
      EXPECT_TRUE(filler->Finish());
    }
    EXPECT_EQ(Vesk_GetError(), c.hostError) << JobLog();
    const std::string line = platform::JoinPath(folder, "big.bin") + " Write Fail:" + c.reason;
    EXPECT_NE(JobLog().find(line), std::string::npos) << JobLog();
    bool reported = false;
    for (const std::string& report : ErrorReports()) {
      reported = reported || report.find(std::string("&sCode=") + c.code + "&") != std::string::npos;
    }
    EXPECT_TRUE(reported);
    if (m_bLimited) {
      setrlimit(RLIMIT_FSIZE, &m_savedLimit);
      m_bLimited = false;
    }
  }
}

}  // namespace
}  // namespace vesk::test
