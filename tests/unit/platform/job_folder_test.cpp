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
using vesk::platform::HeldFolder;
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
      folder.Open(base, "upload");
      const std::string path = folder.Path();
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
  ASSERT_TRUE(first.Open(m_strBase, "download")) << first.Error();
  const std::string path = first.Path();
  ASSERT_TRUE(first.IsHeld());
  EXPECT_EQ(path.rfind(m_strBase + "/download-" + std::to_string(getpid()) + "-", 0), 0u) << path;
  EXPECT_TRUE(vesk::platform::FileExists(path + "/" + JobFolder::kLockName));
  // Kept once made: a job taken up again finds the folder it had, whatever folder it is handed.
  EXPECT_TRUE(first.Open(m_strBase + "/other", "download"));
  EXPECT_EQ(first.Path(), path);
  ASSERT_TRUE(second.Open(m_strBase, "download"));
  const std::string other = second.Path();
  EXPECT_NE(other, path);
  ASSERT_TRUE(WriteFile(path + "/" + std::string(32, 'b') + "_7", "piece"));
  first.Remove();
  EXPECT_FALSE(IsDirectory(path));
  EXPECT_TRUE(first.Path().empty());
  EXPECT_TRUE(IsDirectory(other));
}

TEST_F(JobFolderTest, NoBaseOrAMissingBaseGivesNoFolderAndSaysWhy) {
  JobFolder none;
  EXPECT_FALSE(none.Open("", "upload"));
  EXPECT_FALSE(none.IsHeld());
  EXPECT_EQ(none.Path(), "");
  EXPECT_EQ(none.Error(), "no working folder");
  JobFolder missing;
  EXPECT_FALSE(missing.Open(m_strBase + "/gone", "upload"));
  EXPECT_EQ(missing.Path(), "");
  EXPECT_NE(missing.Error().find("No such file or directory"), std::string::npos) << missing.Error();
  EXPECT_FALSE(missing.IsHeld());
  EXPECT_FALSE(IsDirectory(m_strBase + "/gone"));
  missing.Remove();  // nothing to remove
}

// The serial the next folder of this process takes (serials are counted per process).
int NextSerial(const std::string& base) {
  JobFolder probe;
  if (!probe.Open(base, "download")) return -1;
  const std::string path = probe.Path();
  return std::stoi(path.substr(path.rfind('-') + 1)) + 1;
}

TEST_F(JobFolderTest, LinksAtEveryNameAJobMayTakeGiveNoFolderAndAreLeftAlone) {
  const std::string elsewhere = m_strBase + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(elsewhere + "/" + JobFolder::kLockName, ""));
  const int next = NextSerial(m_strBase);
  ASSERT_GT(next, 0);
  std::vector<std::string> links;
  for (int k = 0; k < 16; ++k) {
    links.push_back(m_strBase + "/download-" + std::to_string(getpid()) + "-" + std::to_string(next + k));
    ASSERT_EQ(symlink(elsewhere.c_str(), links.back().c_str()), 0);
  }
  HeldFolder throughLink;
  EXPECT_FALSE(throughLink.Open(links.front()));
  JobFolder job;
  EXPECT_FALSE(job.Open(m_strBase, "download"));
  EXPECT_FALSE(job.IsHeld());
  EXPECT_EQ(job.Path(), "");
  EXPECT_NE(job.Error().find("no free job folder name"), std::string::npos) << job.Error();
  std::vector<std::string> names;
  ASSERT_TRUE(vesk::platform::ListFiles(elsewhere, "", names));
  EXPECT_EQ(names, std::vector<std::string>{JobFolder::kLockName});  // nothing made, taken or deleted there
  for (const std::string& link : links) {
    struct stat info {};
    EXPECT_TRUE(lstat(link.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) << link;
  }
  // The next job takes the next free name.
  JobFolder later;
  ASSERT_TRUE(later.Open(m_strBase, "download")) << later.Error();
  struct stat info {};
  EXPECT_TRUE(lstat(later.Path().c_str(), &info) == 0 && S_ISDIR(info.st_mode));
}

TEST_F(JobFolderTest, ClearingNeverDeletesThroughALink) {
  // Outside the job folders: a folder with a free lock file and a piece, and a file.
  const std::string outside = m_strBase + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(outside + "/" + JobFolder::kLockName, ""));
  const std::string piece = outside + "/" + std::string(32, 'd') + "_4";
  ASSERT_TRUE(WriteFile(piece, "keep"));
  // A link at a job folder's name; an abandoned job folder whose lock file is a link; one holding a link.
  const std::string linkedFolder = m_strBase + "/upload-999999-7";
  ASSERT_EQ(symlink(outside.c_str(), linkedFolder.c_str()), 0);
  const std::string linkedLock = LeftBehind("upload-999999-8", false);
  ASSERT_EQ(symlink((outside + "/" + JobFolder::kLockName).c_str(), (linkedLock + "/" + JobFolder::kLockName).c_str()),
            0);
  const std::string holdsLink = LeftBehind("upload-999999-9", true);
  ASSERT_EQ(symlink(piece.c_str(), (holdsLink + "/" + std::string(32, 'd') + "_4").c_str()), 0);

  ClearAbandonedJobFolders(m_strBase);
  EXPECT_EQ(ReadFile(piece), "keep");
  EXPECT_TRUE(vesk::platform::FileExists(outside + "/" + JobFolder::kLockName));
  struct stat info {};
  EXPECT_TRUE(lstat(linkedFolder.c_str(), &info) == 0 && S_ISLNK(info.st_mode));
  EXPECT_TRUE(IsDirectory(linkedLock));  // its lock is no lock file of a job: left as it is
  EXPECT_FALSE(IsDirectory(holdsLink));  // cleared: the link went, what it led to stayed
}

TEST_F(JobFolderTest, RemovingDeletesInTheFolderMadeEvenWhenALinkTookItsName) {
  JobFolder job;
  ASSERT_TRUE(job.Open(m_strBase, "upload"));
  const std::string path = job.Path();
  ASSERT_TRUE(WriteFile(path + "/" + std::string(32, 'e') + "_4", "own"));
  const std::string outside = m_strBase + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  const std::string piece = outside + "/" + std::string(32, 'e') + "_4";
  ASSERT_TRUE(WriteFile(piece, "keep"));
  ASSERT_TRUE(WriteFile(outside + "/" + JobFolder::kLockName, ""));
  const std::string moved = m_strBase + "/moved";
  ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);

  std::vector<std::string> names;
  ASSERT_TRUE(job.Folder().ListFiles(names));
  EXPECT_EQ(names, (std::vector<std::string>{JobFolder::kLockName, std::string(32, 'e') + "_4"}));
  job.Remove();
  EXPECT_EQ(ReadFile(piece), "keep");
  EXPECT_TRUE(vesk::platform::FileExists(outside + "/" + JobFolder::kLockName));
  std::vector<std::string> left;
  ASSERT_TRUE(vesk::platform::ListFiles(moved, "", left));
  EXPECT_TRUE(left.empty());  // the folder it made was emptied
}

TEST_F(JobFolderTest, ClearingTakesOnlyFoldersNoLiveJobHolds) {
  JobFolder live;
  ASSERT_TRUE(live.Open(m_strBase, "download"));
  const std::string livePath = live.Path();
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
  ASSERT_TRUE(next.Open(m_strBase, "upload"));
  EXPECT_FALSE(IsDirectory(otherProcess.Path()));
  EXPECT_EQ(ReadFile(livePath + "/checksum"), "mine");
}

TEST_F(JobFolderTest, AHeldFileIsHeldAgainstEveryOtherOpenAndFreeOnceLetGo) {
  HeldFolder folder;
  ASSERT_TRUE(folder.Open(m_strBase));
  HeldFile owner;
  ASSERT_TRUE(owner.Create(folder, "held"));
  EXPECT_FALSE(HeldFile().Create(folder, "held"));  // exists already
  HeldFile other;
  EXPECT_EQ(other.TryTake(folder, "held"), HeldFile::Take::kHeld);
  owner.Release(false);
  EXPECT_EQ(other.TryTake(folder, "held"), HeldFile::Take::kTaken);
  other.Release(true);
  EXPECT_EQ(other.TryTake(folder, "held"), HeldFile::Take::kMissing);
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
