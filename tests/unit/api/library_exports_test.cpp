// The state, error and speed getters and the working folder, with jobs planted in the session state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/job_codes.h"
#include "api/session_state.h"
#include "download/download.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "support/environment.h"
#include "support/server_process.h"
#include "upload/upload.h"
#include "vesk/vesk.h"
#include "unit/download/download_test_peer.h"
#include "unit/upload/upload_test_peer.h"

namespace {

TEST(JobCodes, StateCodesPassZeroToSixOnly) {
  for (int state = 0; state <= 6; ++state) EXPECT_EQ(MapStateCode(state), state);
  for (int state : {-1, 7, 100, INT32_MIN, INT32_MAX}) EXPECT_EQ(MapStateCode(state), 0) << state;
}

TEST(JobCodes, ErrorCodeTable) {
  const int expected[21] = {0, 1, 2, 3, 4, 0, 0, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int code = 0; code <= 20; ++code) EXPECT_EQ(MapErrorCode(code), expected[code]) << code;
  for (int code : {-1, 21, INT32_MAX}) EXPECT_EQ(MapErrorCode(code), 0) << code;
  // A created or paused download reports no error whatever its record holds.
  for (JobState state : {JobState::kCreated, JobState::kPaused})
    EXPECT_EQ(DownloadErrorResult(state, ErrorCode::kDiskSpace), 0) << ToText(state);
  for (JobState state : {JobState::kDownloading, JobState::kResumed, JobState::kComplete, JobState::kFailed})
    EXPECT_EQ(DownloadErrorResult(state, ErrorCode::kDiskSpace), 6) << ToText(state);
  // A failed upload always reads a code: its cause's, else the upload failure's; one that has not failed reads
  // its record's code as it maps (an empty file has an answer of its own, below).
  for (int code = 0; code <= 20; ++code) {
    const auto cause = static_cast<ErrorCode>(code);
    if (cause == ErrorCode::kEmptyFile) continue;
    EXPECT_EQ(UploadErrorResult(HeldFile::kNone, false, false, cause), expected[code]) << code;
    EXPECT_EQ(UploadErrorResult(HeldFile::kNone, false, true, cause), expected[code] != 0 ? expected[code] : 3)
        << code;
  }
}

// An upload's own answers come before its record's code; the record's codes read as for a download, an
// empty file as its own code.
TEST(JobCodes, UploadErrorResults) {
  struct Row {
    HeldFile held;
    bool sourceChanged;
    ErrorCode code;
    int expected;
  };
  const Row rows[] = {
      {HeldFile::kNone, false, ErrorCode::kNone, VESK_ERROR_NONE},
      {HeldFile::kNone, false, ErrorCode::kFtpLogin, VESK_ERROR_FTP_LOGIN},
      {HeldFile::kNone, false, ErrorCode::kUserStop, VESK_ERROR_NONE},
      {HeldFile::kNone, false, ErrorCode::kEmptyFile, VESK_ERROR_EMPTY_FILE},
      {HeldFile::kNone, true, ErrorCode::kUserStop, VESK_ERROR_SOURCE_CHANGED},
      {HeldFile::kNone, true, ErrorCode::kPieceCreate, VESK_ERROR_SOURCE_CHANGED},
      {HeldFile::kComplete, false, ErrorCode::kNone, VESK_ERROR_NONE},
      {HeldFile::kUploading, false, ErrorCode::kNone, VESK_ERROR_UPLOAD_IN_PROGRESS},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(UploadErrorResult(row.held, row.sourceChanged, false, row.code), row.expected)
        << static_cast<int>(row.held) << " " << row.sourceChanged << " " << static_cast<int>(row.code);
  }
}

// The host may store 1, 3, 5 and 6; pause and resume have calls of their own, other numbers store nothing.
TEST(JobCodes, StatesTheHostMayStore) {
  for (int state = -1; state <= 8; ++state) {
    JobState stored = JobState::kPaused;
    const bool taken = JobStateFromHost(state, &stored);
    EXPECT_EQ(taken, state == 1 || state == 3 || state == 5 || state == 6) << state;
    if (taken) {
      EXPECT_EQ(HostStateCode(stored), state);
    }
  }
}

// Plants jobs as the current ones and takes them away again.
class CurrentJobs : public ::testing::Test {
 protected:
  void TearDown() override {
    g_pDownload.store(nullptr);
    g_pUpload.store(nullptr);
    vesk::platform::SetMillisecondClockForTesting(nullptr);
    vesk::platform::DisableHighResolutionForTesting(false);
  }
  void UseManualClock() {
    vesk::platform::DisableHighResolutionForTesting(true);
    vesk::platform::SetMillisecondClockForTesting([this] { return m_nNow.load(); });
  }

  CDownload m_download;
  CUpload m_upload;
  std::atomic<uint32_t> m_nNow{5000};
};

TEST_F(CurrentJobs, NoJobAtAll) {
  EXPECT_EQ(Vesk_GetState(), 0);
  EXPECT_EQ(Vesk_GetError(), -1);
  EXPECT_EQ(Vesk_GetSpeed(), 0);
  Vesk_UploadState();
  EXPECT_EQ(Vesk_GetState(), 0);
}

TEST_F(CurrentJobs, DownloadStateAndErrorComeFromTheDownloadJob) {
  g_pDownload.store(&m_download);
  g_pUpload.store(&m_upload);  // the download job wins
  EXPECT_EQ(Vesk_GetState(), 1);
  EXPECT_EQ(Vesk_GetError(), 0);
  DownloadTestPeer::m_errorRecord(m_download).SetError(0, 1, 8, "disk");
  EXPECT_EQ(Vesk_GetError(), 0);  // still state 1
  m_download.SetJobState(JobState::kFailed);
  EXPECT_EQ(Vesk_GetState(), 6);
  EXPECT_EQ(Vesk_GetError(), 6);
  DownloadTestPeer::m_errorRecord(m_download).SetError(0, 1, 19, "no data");
  EXPECT_EQ(Vesk_GetError(), 0);
  DownloadTestPeer::m_errorRecord(m_download).SetError(0, 1, 7, "open");
  EXPECT_EQ(Vesk_GetError(), 5);
  m_download.SetJobState(JobState::kPaused);
  EXPECT_EQ(Vesk_GetError(), 0);
  m_download.SetJobState(static_cast<JobState>(9));  // a number the host cannot be given
  EXPECT_EQ(Vesk_GetState(), 0);
}

TEST_F(CurrentJobs, UploadStateIsTheRegistrationState) {
  g_pUpload.store(&m_upload);
  EXPECT_EQ(Vesk_GetState(), 6);  // no registration record yet
  EXPECT_EQ(Vesk_GetError(), 0);
  auto info = std::make_unique<UploadFileInfo>();
  info->nFileNo = 77;
  UploadFileInfo* record = info.get();
  m_upload.SetUploadInfo(std::move(info));
  EXPECT_EQ(m_upload.FileNo(), 77);
  EXPECT_EQ(Vesk_GetState(), 1);
  record->nState = 3;
  EXPECT_EQ(Vesk_GetState(), 3);
  record->nState = 42;
  EXPECT_EQ(Vesk_GetState(), 0);
  UploadTestPeer::m_errorRecord(m_upload).SetError(0, 0, 3, "store");
  EXPECT_EQ(Vesk_GetError(), 3);
  m_upload.SetUploadInfo(nullptr);
  EXPECT_EQ(Vesk_GetState(), 6);
}

TEST_F(CurrentJobs, SpeedOfTheDownloadJobSinceThePreviousCall) {
  UseManualClock();
  g_pDownload.store(&m_download);
  DownloadTestPeer::m_speedClock(m_download).Start(0);
  DownloadTestPeer::m_nDownloaded(m_download) = 1'000'000;
  m_nNow += 2000;
  EXPECT_EQ(Vesk_GetSpeed(), 500'000);
  DownloadTestPeer::m_nDownloaded(m_download) = 3'000'000;
  m_nNow += 2000;
  EXPECT_EQ(Vesk_GetSpeed(), 1'000'000);
  // While paused the skip size follows the downloaded bytes: the speed reads 0.
  DownloadTestPeer::m_nSkipSize(m_download) = 3'000'000;
  m_nNow += 1000;
  EXPECT_EQ(Vesk_GetSpeed(), 0);
  m_nNow += 1000;
  EXPECT_EQ(Vesk_GetSpeed(), 0);
  // After the resume only the bytes since the pause count.
  DownloadTestPeer::m_nDownloaded(m_download) = 3'200'000;
  m_nNow += 1000;
  EXPECT_EQ(Vesk_GetSpeed(), 200'000);
}

TEST_F(CurrentJobs, SpeedOfTheUploadJobIsItsAverage) {
  UseManualClock();
  g_pUpload.store(&m_upload);
  UploadTestPeer::m_speedClock(m_upload).Start(1);
  UploadTestPeer::m_progress(m_upload).allBytes = 5'000'000;
  m_nNow += 2500;
  EXPECT_EQ(Vesk_GetSpeed(), 2'000'000);
  m_nNow += 2500;
  EXPECT_EQ(Vesk_GetSpeed(), 1'000'000);
}

// A job being replaced holds the library lock; a reader that comes meanwhile waits for it and then answers
// for the job that is current by then, so it never reads a job that is being destroyed.
TEST_F(CurrentJobs, ReadersWaitWhileTheJobIsReplaced) {
  struct {
    const char* name;
    bool download;
    std::function<int64_t()> read;
    int64_t noJob;
  } const cases[] = {
      {"state of a download", true, [] { return int64_t{Vesk_GetState()}; }, 0},
      {"error of a download", true, [] { return int64_t{Vesk_GetError()}; }, -1},
      {"speed of a download", true, [] { return Vesk_GetSpeed(); }, 0},
      {"state of an upload", false, [] { return int64_t{Vesk_GetState()}; }, 0},
      {"error of an upload", false, [] { return int64_t{Vesk_GetError()}; }, -1},
      {"speed of an upload", false, [] { return Vesk_GetSpeed(); }, 0},
  };
  for (const auto& c : cases) {
    // Jobs whose every reading differs from the no-job answer.
    auto download = std::make_unique<CDownload>();
    download->SetJobState(JobState::kFailed);
    DownloadTestPeer::m_errorRecord(*download).SetError(0, 1, 8, "disk");
    DownloadTestPeer::m_nDownloaded(*download) = 1'000'000'000;
    auto upload = std::make_unique<CUpload>();
    UploadTestPeer::m_errorRecord(*upload).SetError(0, 1, 3, "store");
    UploadTestPeer::m_progress(*upload).allBytes = 1'000'000'000;
    if (c.download) {
      g_pDownload.store(download.get());
    } else {
      g_pUpload.store(upload.get());
    }

    std::unique_lock<std::recursive_mutex> replacing(g_csLibrary);
    std::atomic<bool> answered{false};
    std::atomic<int64_t> result{12345};
    std::thread reader([&] {
      result = c.read();
      answered = true;
    });
    vesk::platform::SleepMilliseconds(50);
    EXPECT_FALSE(answered.load()) << c.name << ": read " << result.load() << " without the lock";
    g_pDownload.store(nullptr);
    g_pUpload.store(nullptr);
    download.reset();
    upload.reset();
    replacing.unlock();
    reader.join();
    EXPECT_EQ(result.load(), c.noJob) << c.name;
  }
}

// The engine's threads record errors (and copy worker records into the job's) while the host polls.
TEST_F(CurrentJobs, ErrorsRecordedWhileTheHostPollsReadWhole) {
  g_pDownload.store(&m_download);
  m_download.SetJobState(JobState::kFailed);
  DownloadTestPeer::m_errorRecord(m_download).SetError(0, 1, 7, "open");
  std::atomic<bool> stop{false};
  std::thread engine([&] {
    ErrorRecord worker;
    worker.SetError(3, 4, 8, "disk");
    for (int i = 0; !stop.load(); ++i) {
      if (i % 2 == 0) {
        DownloadTestPeer::m_errorRecord(m_download) = worker;
      } else {
        DownloadTestPeer::m_errorRecord(m_download).SetError(0, 1, 7, "open");
      }
    }
  });
  for (int i = 0; i < 20'000; ++i) {
    const int error = Vesk_GetError();
    ASSERT_TRUE(error == 5 || error == 6) << error;
  }
  stop = true;
  engine.join();
}

class WorkFolder : public ::testing::Test {
 protected:
  void SetUp() override { m_strFolder = vesk::test::MakeTempFolder("workdir"); }
  void TearDown() override {
    m_tmpDir.Restore();
    g_strWorkFolder.clear();
    vesk::test::RemoveTree(m_strFolder);
  }
  static bool IsDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }

  std::string m_strFolder;
  vesk::test::SavedEnvironment m_tmpDir{vesk::test::kTempFolderVariable};
};

TEST_F(WorkFolder, NullUsesTheTempPathWithOstra) {
  m_tmpDir.Set(m_strFolder);  // without the trailing separator; the temp path adds it
  Vesk_SetTempDir(nullptr);
  EXPECT_EQ(g_strWorkFolder, m_strFolder + vesk::platform::kPathSeparator + "Ostra");
  EXPECT_TRUE(IsDirectory(m_strFolder + "/Ostra"));
}

TEST_F(WorkFolder, AJobOfAHostThatSetNoneWorksInTheTempPathNotTheCurrentFolder) {
  m_tmpDir.Set(m_strFolder);
  EXPECT_EQ(JobWorkFolder(), m_strFolder + vesk::platform::kPathSeparator + "Ostra");
  EXPECT_TRUE(IsDirectory(m_strFolder + "/Ostra"));
  Vesk_SetTempDir((m_strFolder + "/Work").c_str());
  EXPECT_EQ(JobWorkFolder(), m_strFolder + "/Work");
}

TEST_F(WorkFolder, TrailingSeparatorGetsOstraOtherwiseUnchanged) {
  const std::string withSeparator = m_strFolder + "/";
  Vesk_SetTempDir(withSeparator.c_str());
  EXPECT_EQ(g_strWorkFolder, m_strFolder + "/Ostra");
  EXPECT_TRUE(IsDirectory(m_strFolder + "/Ostra"));
  // An existing folder is no error.
  Vesk_SetTempDir(withSeparator.c_str());
  EXPECT_EQ(g_strWorkFolder, m_strFolder + "/Ostra");

  const std::string plain = m_strFolder + "/Work";
  Vesk_SetTempDir(plain.c_str());
  EXPECT_EQ(g_strWorkFolder, plain);
  EXPECT_FALSE(IsDirectory(plain));

  Vesk_SetTempDir("");
  EXPECT_EQ(g_strWorkFolder, "");
  // A folder that cannot be created is still stored.
  const std::string deep = m_strFolder + "/no/such/";
  Vesk_SetTempDir(deep.c_str());
  EXPECT_EQ(g_strWorkFolder, m_strFolder + "/no/such/Ostra");
  EXPECT_FALSE(IsDirectory(m_strFolder + "/no"));
}

}  // namespace
