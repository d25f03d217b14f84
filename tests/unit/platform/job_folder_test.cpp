// Job folders under a shared working folder: each job's own, held while its owner lives, and cleared by other
// jobs only once nobody holds it (also when the owner was another process that died).
#include "platform/job_folder.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/folder.h"
#include "platform/paths.h"
#include "support/server_process.h"

namespace {

using vesk::platform::ClearAbandonedJobFolders;
using vesk::platform::HeldFile;
using vesk::platform::IsJobFolderName;
using vesk::platform::JobFolder;
using vesk::platform::ListDirectories;
using vesk::test::ReadFile;
using vesk::test::WriteFile;

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A second process that makes a job folder under base, writes one file into it and keeps it until it is told
// to go (or killed).
class FolderOwner {
 public:
  explicit FolderOwner(const std::string& base) {
    int toParent[2];
    int toChild[2];
    if (pipe(toParent) != 0 || pipe(toChild) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      close(toParent[0]);
      close(toChild[1]);
      JobFolder folder;
      const std::string path = folder.Open(base, "upload");
      WriteFile(path + "/piece", "owner's");
      const std::string line = path + "\n";
      if (write(toParent[1], line.data(), line.size()) < 0) _exit(2);
      char go = 0;
      if (read(toChild[0], &go, 1) < 0) _exit(2);
      folder.Remove();
      _exit(0);
    }
    close(toParent[1]);
    close(toChild[0]);
    m_toChild = toChild[1];
    // The folder's path, within a bounded wait.
    for (;;) {
      pollfd ready{toParent[0], POLLIN, 0};
      if (poll(&ready, 1, 10000) <= 0) break;
      char c = 0;
      if (read(toParent[0], &c, 1) != 1 || c == '\n') break;
      m_strPath += c;
    }
    close(toParent[0]);
  }
  ~FolderOwner() {
    if (m_toChild >= 0) close(m_toChild);
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  const std::string& Path() const { return m_strPath; }
  // Ends the process at once, as a crash would: its folder stays behind.
  void Crash() {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_toChild = -1;
  std::string m_strPath;
};

class JobFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { m_strBase = vesk::test::MakeTempFolder("jobs"); }
  void TearDown() override { vesk::test::RemoveTree(m_strBase); }

  // A job folder as an ended owner leaves it: a lock file nobody holds (when lock is set) and one file.
  std::string LeftBehind(const std::string& name, bool lock) {
    const std::string path = m_strBase + "/" + name;
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    if (lock) {
      EXPECT_TRUE(WriteFile(path + "/" + JobFolder::kLockName, ""));
    }
    EXPECT_TRUE(WriteFile(path + "/" + std::string(32, 'a') + "_4_c", "left"));
    return path;
  }

  std::string m_strBase;
};

TEST_F(JobFolderTest, EachJobGetsAHeldFolderOfItsOwnThatGoesWithIt) {
  JobFolder first;
  JobFolder second;
  const std::string path = first.Open(m_strBase, "download");
  ASSERT_TRUE(first.IsHeld());
  EXPECT_EQ(path.rfind(m_strBase + "/download-" + std::to_string(getpid()) + "-", 0), 0u) << path;
  EXPECT_TRUE(vesk::platform::FileExists(path + "/" + JobFolder::kLockName));
  // Kept once made: a job taken up again finds the folder it had, whatever folder it is handed.
  EXPECT_EQ(first.Open(m_strBase + "/other", "download"), path);
  const std::string other = second.Open(m_strBase, "download");
  EXPECT_NE(other, path);
  ASSERT_TRUE(WriteFile(path + "/" + std::string(32, 'b') + "_7", "piece"));
  first.Remove();
  EXPECT_FALSE(IsDirectory(path));
  EXPECT_TRUE(first.Path().empty());
  EXPECT_TRUE(IsDirectory(other));
}

TEST_F(JobFolderTest, NoBaseGivesNoFolderAndAMissingBaseAFolderThatIsNotThere) {
  JobFolder none;
  EXPECT_EQ(none.Open("", "upload"), "");
  EXPECT_FALSE(none.IsHeld());
  JobFolder missing;
  const std::string path = missing.Open(m_strBase + "/gone", "upload");
  EXPECT_EQ(path.rfind(m_strBase + "/gone/upload-", 0), 0u) << path;
  EXPECT_FALSE(missing.IsHeld());
  EXPECT_FALSE(IsDirectory(m_strBase + "/gone"));
  missing.Remove();  // nothing to remove
}

TEST_F(JobFolderTest, ClearingTakesOnlyFoldersNoLiveJobHolds) {
  JobFolder live;
  const std::string livePath = live.Open(m_strBase, "download");
  ASSERT_TRUE(WriteFile(livePath + "/checksum", "mine"));
  FolderOwner otherProcess(m_strBase);
  ASSERT_FALSE(otherProcess.Path().empty());
  const std::string ended = LeftBehind("upload-999999-3", true);
  const std::string unlocked = LeftBehind("upload-999999-4", false);
  const std::string empty = m_strBase + "/download-999999-5";
  ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
  const std::vector<std::string> foreign = {LeftBehind("notes", true), LeftBehind("upload-x-1", true),
                                            LeftBehind("Upload-1-2", true), LeftBehind("upload-1", true)};
  ASSERT_TRUE(WriteFile(m_strBase + "/" + std::string(32, 'c') + "_4", "loose"));

  ClearAbandonedJobFolders(m_strBase);
  EXPECT_EQ(ReadFile(livePath + "/checksum"), "mine");
  EXPECT_EQ(ReadFile(otherProcess.Path() + "/piece"), "owner's");
  EXPECT_FALSE(IsDirectory(ended));
  EXPECT_FALSE(IsDirectory(empty));
  // Files without a lock file: not provably abandoned, so kept.
  EXPECT_TRUE(IsDirectory(unlocked));
  for (const std::string& path : foreign) EXPECT_TRUE(IsDirectory(path)) << path;
  EXPECT_EQ(ReadFile(m_strBase + "/" + std::string(32, 'c') + "_4"), "loose");

  // The other process dies without a word: its lock goes with it, and the next job's start clears its folder.
  otherProcess.Crash();
  JobFolder next;
  next.Open(m_strBase, "upload");
  EXPECT_FALSE(IsDirectory(otherProcess.Path()));
  EXPECT_EQ(ReadFile(livePath + "/checksum"), "mine");
}

TEST_F(JobFolderTest, AHeldFileIsHeldAgainstEveryOtherOpenAndFreeOnceLetGo) {
  const std::string path = m_strBase + "/held";
  HeldFile owner;
  ASSERT_TRUE(owner.Create(path));
  EXPECT_FALSE(HeldFile().Create(path));  // exists already
  HeldFile other;
  EXPECT_EQ(other.TryTake(path), HeldFile::Take::kHeld);
  owner.Release(false);
  EXPECT_EQ(other.TryTake(path), HeldFile::Take::kTaken);
  other.Release(true);
  EXPECT_EQ(other.TryTake(path), HeldFile::Take::kMissing);
  std::vector<std::string> names;
  ASSERT_TRUE(vesk::platform::ListFiles(m_strBase, "", names));
  EXPECT_TRUE(names.empty());  // no leftover of the make
}

TEST(JobFolderName, FormOfTheFoldersJobsMake) {
  const struct {
    const char* name;
    bool job;
  } cases[] = {
      {"upload-12-1", true}, {"download-1-99", true}, {"upload-12-", false},  {"upload--1", false},
      {"-12-1", false},      {"Upload-12-1", false},  {"upload-1x-1", false}, {"upload-12-1-2", false},
      {"upload-12", false},  {"ostra", false},        {"upload_12_1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsJobFolderName(c.name), c.job) << c.name;
}

}  // namespace
