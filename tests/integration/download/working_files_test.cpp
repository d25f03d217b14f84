// A job's working files are its own: a paused download's checksum piece outlives an upload in the same
// process, two host processes share one working folder without touching each other's files, and the library
// writes nothing to its host's terminal (its diagnostics go to the library log).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "download_support.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/job_folder.h"
#include "platform/paths.h"
#include "vesk/vesk.h"

extern char** environ;

namespace vesk::test {
namespace {

constexpr int64_t kPieceSize = 262144;
// One chunk of five data pieces of 200,000 bytes and its checksum piece. Round-robin over the servers puts
// data piece o on server o - 1 and the checksum piece on server 5.
constexpr size_t kSize = 1000000;
constexpr int kMissingServer = 1;  // data piece 2
constexpr int kSlowServer = 3;     // data piece 4, on a dak server (no slow-transfer rule there)
// The slow server holds its piece back for seconds: the chunk's rebuild waits for it meanwhile.
const std::vector<std::string> kSlow = {"--retr-rate", "30000"};

// The path of a file of this name in the working folder base or in a folder inside it ("" when there is
// none).
std::string InWorkingFolder(const std::string& base, const std::string& name) {
  if (platform::FileExists(platform::JoinPath(base, name))) return platform::JoinPath(base, name);
  std::vector<std::string> folders;
  platform::ListDirectories(base, folders);
  for (const std::string& folder : folders) {
    const std::string path = platform::JoinPath(platform::JoinPath(base, folder), name);
    if (platform::FileExists(path)) return path;
  }
  return "";
}

// A second host process (tests/hosts/quiet_host.cpp) downloading one file; its standard output and standard
// error go to files of their own.
class ChildHost {
 public:
  ChildHost(const std::string& scratch, const std::vector<std::string>& arguments)
      : m_strOut(scratch + "/child.out"), m_strErr(scratch + "/child.err") {
    // The child holds the write end of done until it ends: its end is seen by a poll with a deadline.
    int done[2];
    if (pipe(done) != 0) return;
    fcntl(done[0], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> words = {VESK_QUIET_HOST};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_strErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(done[1]);
    m_done = done[0];
  }
  ~ChildHost() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_done >= 0) close(m_done);
  }
  ChildHost(const ChildHost&) = delete;
  ChildHost& operator=(const ChildHost&) = delete;

  // The exit status once the process has ended within timeoutMs; -1 when it did not (it is killed then).
  int Wait(int timeoutMs) {
    if (m_pid <= 0) return -1;
    pollfd ended{m_done, POLLIN, 0};
    const bool gone = poll(&ended, 1, timeoutMs) > 0;
    if (!gone) kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    return gone && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Out() const { return ReadFile(m_strOut); }
  std::string Err() const { return ReadFile(m_strErr); }

 private:
  pid_t m_pid = -1;
  int m_done = -1;
  std::string m_strOut;
  std::string m_strErr;
};

class WorkingFilesTest : public DownloadTest {
 protected:
  // Six servers (seven with a spare for uploads), the file published with its data piece 2 missing from
  // server 1 (or server 1 stopped), and server 3 slow.
  int64_t Prepare(PublishedFile* file, bool stopServer, int servers = 6) {
    StackOptions options;
    options.types = SixServers();
    while (static_cast<int>(options.types.size()) < servers) options.types.push_back("wem");
    options.pieceSize = kPieceSize;
    m_stack = std::make_unique<CorvaneStack>(options);
    if (!m_stack->Start()) {
      ADD_FAILURE() << m_stack->Error();
      return 0;
    }
    platform::CreateDirectories(TargetFolder());
    platform::CreateDirectories(WorkFolder());
    PublishOptions publish;
    publish.pieceSize = kPieceSize;
    if (!stopServer) publish.dead = {kMissingServer};
    const int64_t fileNo = m_stack->Publish(MakeSource("kept.bin", kSize, 41), publish, file);
    if (file->chunks != 1 || file->raids != 5) ADD_FAILURE() << file->json;
    if (stopServer) m_stack->StopServer(kMissingServer);
    EXPECT_TRUE(m_stack->RestartServer(kSlowServer, kSlow));
    return fileNo;
  }
  static bool LogIn(const std::string& workFolder) {
    Vesk_SetTempDir(workFolder.c_str());
    return Vesk_Login(CorvaneStack::kUser, CorvaneStack::kPassword) == 1;
  }
  // The checksum piece lies whole among the working files.
  bool ChecksumWaiting(const PublishedFile& file) const {
    const PublishedPiece* checksum = file.Find(1, 0);
    const std::string path = InWorkingFolder(WorkFolder(), checksum->name);
    return !path.empty() && platform::FileSize(path) == static_cast<int64_t>(checksum->size);
  }
  // Uploads bytes under name and downloads them back; true when both went right.
  bool UploadAndDownloadBack(const std::string& name, size_t size, unsigned seed) {
    const std::string source = MakeSource(name, size, seed);
    const int64_t fileNo = Vesk_Upload(name.c_str(), source.c_str(), static_cast<int64_t>(size));
    if (fileNo <= 0) return false;
    const std::string back = "back-" + name;
    return Vesk_Download(TargetFolder().c_str(), back.c_str(), fileNo, 0) &&
           Md5(TargetFolder() + "/" + back) == Md5(source);
  }
};

TEST_F(WorkingFilesTest, PausedDownloadKeepsItsChecksumPieceThroughAnUploadAndResumesToTheExactFile) {
  PublishedFile file;
  const int64_t fileNo = Prepare(&file, false);
  ASSERT_GT(fileNo, 0);
  ASSERT_TRUE(LogIn(WorkFolder()));
  std::atomic<bool> paused{false};
  {
    HostThread pause([&] { return ChecksumWaiting(file); },
                     [&] {
                       paused = true;
                       Vesk_SetStop();
                     });
    EXPECT_FALSE(Vesk_Download(TargetFolder().c_str(), "kept.bin", fileNo, 0));
  }
  ASSERT_TRUE(paused);
  ASSERT_EQ(Vesk_GetState(), 4);
  // The chunk is still to be rebuilt: its data piece on the slow server has not arrived.
  ASSERT_EQ(JobLog().find("Sum  Count:"), std::string::npos);
  const std::string checksum = InWorkingFolder(WorkFolder(), file.Find(1, 0)->name);
  ASSERT_FALSE(checksum.empty());

  // An upload starts and completes in the same process meanwhile.
  ASSERT_TRUE(m_stack->RestartServer(kSlowServer, {}));
  const std::string upload = MakeSource("other.bin", 300000, 42);
  EXPECT_GT(Vesk_Upload("other.bin", upload.c_str(), 300000), 0);
  EXPECT_EQ(platform::FileSize(checksum), static_cast<int64_t>(file.Find(1, 0)->size));

  EXPECT_TRUE(Vesk_Download(TargetFolder().c_str(), "kept.bin", fileNo, 0));
  EXPECT_EQ(Md5(TargetFolder() + "/kept.bin"), file.hash);
  EXPECT_NE(JobLog().find("Sum  Count:"), std::string::npos);
  // Every job's folder goes with its job.
  Vesk_Close();
  EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(WorkingFilesTest, AStopDuringAnUploadPausesTheUploadWhileAPausedDownloadStaysCurrent) {
  PublishedFile file;
  const int64_t fileNo = Prepare(&file, false);
  ASSERT_GT(fileNo, 0);
  ASSERT_TRUE(LogIn(WorkFolder()));
  {
    HostThread pause([&] { return ChecksumWaiting(file); }, [] { Vesk_SetStop(); });
    EXPECT_FALSE(Vesk_Download(TargetFolder().c_str(), "kept.bin", fileNo, 0));
  }
  ASSERT_EQ(Vesk_GetState(), 4);
  ASSERT_TRUE(m_stack->RestartServer(kSlowServer, {}));
  // The upload is held to a pace at which the stop finds it running.
  setenv("VESK_MAX_UPLOAD_RATE", "400000", 1);
  const std::string upload = MakeSource("other.bin", 2000000, 44);
  int64_t first = -1;
  {
    HostThread stop([] { return Vesk_GetUploadSize() > 0; }, [] { Vesk_SetStop(); });
    first = Vesk_Upload("other.bin", upload.c_str(), 2000000);
    EXPECT_TRUE(stop.Finish());
  }
  unsetenv("VESK_MAX_UPLOAD_RATE");
  EXPECT_EQ(first, 0);  // paused, not complete
  // Both take up where they were.
  const int64_t uploaded = Vesk_Upload("other.bin", upload.c_str(), 2000000);
  EXPECT_GT(uploaded, 0);
  EXPECT_TRUE(Vesk_Download(TargetFolder().c_str(), "kept.bin", fileNo, 0));
  EXPECT_EQ(Md5(TargetFolder() + "/kept.bin"), file.hash);
  ASSERT_TRUE(Vesk_Download(TargetFolder().c_str(), "other.bin", uploaded, 0));
  EXPECT_EQ(Md5(TargetFolder() + "/other.bin"), Md5(upload));
  Vesk_Close();
}

// Links at the next names this process's job folders may take ("download-PID-N" and "upload-PID-N", for the
// next 16 serials), each leading to target.
void PlantLinks(const std::string& base, const std::string& target) {
  platform::JobFolder probe;
  ASSERT_TRUE(probe.Open(base, "probe"));
  const std::string path = probe.Path();
  const int next = std::stoi(path.substr(path.rfind('-') + 1)) + 1;
  for (int k = 0; k < 16; ++k) {
    for (const char* kind : {"download", "upload"}) {
      const std::string name = std::string(kind) + "-" + std::to_string(getpid()) + "-" + std::to_string(next + k);
      ASSERT_EQ(symlink(target.c_str(), platform::JoinPath(base, name).c_str()), 0) << name;
    }
  }
}

TEST_F(WorkingFilesTest, LinksAtTheJobFolderNamesFailTheJobAndNothingIsWrittenOrDeletedWhereTheyLead) {
  PublishedFile file;
  const int64_t fileNo = Prepare(&file, false);
  ASSERT_GT(fileNo, 0);
  ASSERT_TRUE(m_stack->RestartServer(kSlowServer, {}));
  // Where the links lead: a folder with a free lock file and a piece-named file of someone else.
  const std::string elsewhere = m_stack->WorkDir() + "/elsewhere";
  ASSERT_TRUE(platform::CreateDirectories(elsewhere));
  const std::string foreign = std::string(32, 'a') + "_5";
  ASSERT_TRUE(WriteFile(platform::JoinPath(elsewhere, foreign), "other"));
  ASSERT_TRUE(WriteFile(platform::JoinPath(elsewhere, ".lock"), ""));
  const std::vector<std::string> before = {".lock", foreign};
  ASSERT_TRUE(LogIn(WorkFolder()));

  PlantLinks(WorkFolder(), elsewhere);
  EXPECT_FALSE(Vesk_Download(TargetFolder().c_str(), "kept.bin", fileNo, 0));
  EXPECT_EQ(Vesk_GetError(), 5);  // the file code
  EXPECT_NE(JobLog().find("Job Folder Fail:no free job folder name"), std::string::npos) << JobLog();
  std::vector<std::string> names;
  ASSERT_TRUE(platform::ListFiles(elsewhere, "", names));
  EXPECT_EQ(names, before);

  PlantLinks(WorkFolder(), elsewhere);
  const std::string source = MakeSource("up.bin", 300000, 43);
  EXPECT_EQ(Vesk_Upload("up.bin", source.c_str(), 300000), 0);
  EXPECT_EQ(Vesk_GetError(), 5);
  ASSERT_TRUE(platform::ListFiles(elsewhere, "", names));
  EXPECT_EQ(names, before);
  EXPECT_EQ(ReadFile(platform::JoinPath(elsewhere, foreign)), "other");
  Vesk_Close();
}

TEST_F(WorkingFilesTest, TwoHostProcessesShareOneWorkingFolder) {
  // Seven servers: the upload's piece for the stopped server goes to the spare.
  PublishedFile file;
  const int64_t fileNo = Prepare(&file, true, 7);
  ASSERT_GT(fileNo, 0);
  const std::string shared = WorkFolder();
  const std::string target = TargetFolder() + "/kept.bin";
  ChildHost downloader(m_stack->WorkDir(), {shared, CorvaneStack::kUser, CorvaneStack::kPassword,
                                            TargetFolder(), "kept.bin", std::to_string(fileNo)});
  // This process uploads while the other one's checksum piece waits for its rebuild.
  ASSERT_TRUE(LogIn(shared));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ChecksumWaiting(file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(ChecksumWaiting(file));
  const std::string source = MakeSource("other.bin", 300000, 43);
  const int64_t uploaded = Vesk_Upload("other.bin", source.c_str(), 300000);
  EXPECT_GT(uploaded, 0);

  EXPECT_EQ(downloader.Wait(60000), 0) << downloader.Err();
  EXPECT_EQ(Md5(target), file.hash);
  m_stack->RestartServer(kSlowServer, {});
  EXPECT_TRUE(Vesk_Download(TargetFolder().c_str(), "other-back.bin", uploaded, 0));
  EXPECT_EQ(Md5(TargetFolder() + "/other-back.bin"), Md5(source));
  Vesk_Close();
  EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(WorkingFilesTest, TheLibraryWritesNothingToItsHostsTerminal) {
  PublishedFile file;
  const int64_t fileNo = Prepare(&file, true);
  ASSERT_GT(fileNo, 0);
  // A host in a process of its own, with a server down: a pause, then the download taken up to its end.
  ChildHost host(m_stack->WorkDir(), {WorkFolder(), CorvaneStack::kUser, CorvaneStack::kPassword,
                                      TargetFolder(), "kept.bin", std::to_string(fileNo), "pause"});
  EXPECT_EQ(host.Wait(60000), 0);
  EXPECT_EQ(host.Out(), "");
  EXPECT_EQ(host.Err(), "");
  EXPECT_EQ(Md5(TargetFolder() + "/kept.bin"), file.hash);
  // The same lines are in the library's log.
  const std::string log = ReadFile(m_stack->LogDir() + "/Vesk_DownloadLog.txt");
  EXPECT_NE(log.find("]:connect: Connection refused"), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("]:Download Fail: "), std::string::npos) << log.substr(0, 2000);
}

}  // namespace
}  // namespace vesk::test
