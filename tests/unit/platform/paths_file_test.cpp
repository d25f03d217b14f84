/*
 * Exercises the platform layer against the real file system: path joining, the temp and executable
 * folders, creating and deleting, File's open modes and positioned I/O, file stamps, and where
 * notices go. Tests that write files run on a fixture that gives each of them its own temp folder,
 * so none sees another's leftovers. The notice test works through globally installed sinks and
 * sets them back to null as it goes, because a sink left behind would reach into later tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/diagnostics.h"
#include "platform/file.h"
#include "platform/notice.h"
#include "platform/paths.h"
#include "support/environment.h"
#include "support/server_process.h"

namespace {

using vesk::platform::File;

// GoogleTest builds a new fixture object for each test, so m_strFolder belongs to one test alone.
// TearDown also runs after a failed ASSERT, which only leaves the test body.
class PlatformFolder : public ::testing::Test {
 protected:
  void SetUp() override { m_strFolder = vesk::test::MakeTempFolder("platform"); }
  void TearDown() override { vesk::test::RemoveTree(m_strFolder); }
  std::string m_strFolder;
};

TEST(Paths, JoinAndTempPath) {
  EXPECT_EQ(vesk::platform::JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(vesk::platform::JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(vesk::platform::JoinPath("", "b"), "b");
  const vesk::test::SavedEnvironment tmpDir(vesk::test::kTempFolderVariable);
#if defined(_WIN32)
  EXPECT_EQ(vesk::platform::JoinPath("C:\\a", "b"), "C:\\a\\b");
  // A slash already at the end counts as a separator, so no backslash is added after it.
  EXPECT_EQ(vesk::platform::JoinPath("C:\\a/", "b"), "C:\\a/b");
  tmpDir.Set("C:\\vesk-temp");
  EXPECT_EQ(vesk::platform::TempPath(), "C:\\vesk-temp\\");
  tmpDir.Set("C:\\vesk-temp\\");
  EXPECT_EQ(vesk::platform::TempPath(), "C:\\vesk-temp\\");
#else
  tmpDir.Set("/var/tmp");
  EXPECT_EQ(vesk::platform::TempPath(), "/var/tmp/");
  // A separator at the end of the variable is not doubled: both spellings give the same folder.
  tmpDir.Set("/var/tmp/");
  EXPECT_EQ(vesk::platform::TempPath(), "/var/tmp/");
#endif
  // From here the value is whatever the host has set, so only the closing separator can be
  // checked.
  tmpDir.Restore();
  EXPECT_EQ(vesk::platform::TempPath().back(), vesk::platform::kPathSeparator);
}

TEST(Paths, ExecutableFolderHoldsThisProgram) {
  const std::string folder = vesk::platform::ExecutableFolder();
  ASSERT_FALSE(folder.empty());
  // The folder comes without a closing separator, unlike TempPath, so callers add their own before
  // a file name.
  EXPECT_NE(folder.back(), '/');
#if defined(_WIN32)
  EXPECT_TRUE(vesk::platform::FileExists(folder + "\\vesk_unit_platform.exe"));
#else
  EXPECT_TRUE(vesk::platform::FileExists(folder + "/vesk_unit_platform"));
#endif
}

TEST_F(PlatformFolder, CreateDirectoryAndDelete) {
  const std::string sub = m_strFolder + "/one";
  EXPECT_TRUE(vesk::platform::CreateDirectory(sub));
  EXPECT_TRUE(vesk::platform::CreateDirectory(sub));  // exists already
  // CreateDirectory makes one level only: /x is missing here, so /x/y fails. CreateDirectories
  // below makes the parents as well.
  EXPECT_FALSE(vesk::platform::CreateDirectory(m_strFolder + "/x/y"));
  EXPECT_TRUE(vesk::platform::CreateDirectories(m_strFolder + "/x/y/z"));
  // FileExists answers true for a directory too.
  EXPECT_TRUE(vesk::platform::FileExists(m_strFolder + "/x/y/z"));
  ASSERT_TRUE(vesk::test::WriteFile(m_strFolder + "/f", "x"));
  EXPECT_FALSE(vesk::platform::CreateDirectory(m_strFolder + "/f"));  // a file is in the way
  EXPECT_TRUE(vesk::platform::DeleteFile(m_strFolder + "/f"));
  // Deleting what is already gone counts as a failure, so a caller can tell the two cases apart.
  EXPECT_FALSE(vesk::platform::DeleteFile(m_strFolder + "/f"));
  EXPECT_FALSE(vesk::platform::FileExists(m_strFolder + "/f"));
  EXPECT_FALSE(vesk::platform::CreateDirectory(""));
  EXPECT_FALSE(vesk::platform::FileExists(""));
  EXPECT_FALSE(vesk::platform::DeleteFile(""));
}

TEST_F(PlatformFolder, FileModesAndPositionedIo) {
  const std::string path = m_strFolder + "/data";
  File file;
  // kRead does not create a missing file, and the reason for a failed Open stays readable through
  // LastError.
  EXPECT_FALSE(file.Open(path, File::Mode::kRead));
  EXPECT_EQ(file.LastError(), ENOENT);
  ASSERT_TRUE(file.Open(path, File::Mode::kCreate));
  EXPECT_EQ(file.Write("hello world", 11), 11);
  // Offset 6 is the first byte after "hello ", so the w is overwritten in place and the length
  // stays 11.
  EXPECT_EQ(file.WriteAt("W", 1, 6), 1);
  char buffer[16] = {0};
  EXPECT_EQ(file.ReadAt(buffer, sizeof buffer, 0), 11);  // stops at the end
  EXPECT_EQ(std::string(buffer, 11), "hello World");
  EXPECT_EQ(file.Size(), 11);
  EXPECT_TRUE(file.Truncate(5));
  EXPECT_EQ(file.Size(), 5);
  EXPECT_FALSE(file.IsDirectory());
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  // A closed File refuses with -1 and EBADF, which differs from the 0 that a read at the end of
  // the file gives.
  EXPECT_EQ(file.Read(buffer, 1), -1);
  EXPECT_EQ(file.LastError(), EBADF);

  ASSERT_TRUE(file.Open(path, File::Mode::kReadWrite));  // kept
  EXPECT_EQ(file.Size(), 5);
  // From offset 3 of "hello" two bytes are left: the first read gives 2 though 10 were asked for,
  // the next gives 0 for the end.
  ASSERT_TRUE(file.Seek(3));
  EXPECT_EQ(file.Read(buffer, 10), 2);
  EXPECT_EQ(file.Read(buffer, 10), 0);
  file.AdviseSequential();
  EXPECT_EQ(file.Write(nullptr, 3), -1);
  // Open is called while the file is still open for reading and writing. Append mode then adds
  // after the five bytes kept, which gives the six of "hello!".
  ASSERT_TRUE(file.Open(path, File::Mode::kAppend));
  EXPECT_EQ(file.Write("!", 1), 1);
  file.Close();
  EXPECT_EQ(vesk::test::ReadFile(path), "hello!");
  EXPECT_EQ(vesk::platform::FileSize(path), 6);
  // A missing file gives -1, so it cannot be mistaken for an empty one.
  EXPECT_EQ(vesk::platform::FileSize(m_strFolder + "/none"), -1);
  EXPECT_EQ(vesk::platform::FileSize(""), -1);

  ASSERT_TRUE(file.Open(m_strFolder, File::Mode::kRead));
  EXPECT_TRUE(file.IsDirectory());
  EXPECT_FALSE(file.Open("", File::Mode::kRead));
}

// A file's stamp moves with every change of its bytes, also one that keeps its size and puts its modification
// time back, and when another file takes its name; reading it or opening it for writing moves nothing.
TEST_F(PlatformFolder, FileStampMovesWithEveryChangeOfTheFile) {
  using vesk::platform::FileStamp;
  using vesk::platform::ReadFileStamp;
  // One way of touching the file, and whether the stamp must differ afterwards. An ASSERT inside a
  // change function returns from that function only; the comparison after it still runs.
  struct Row {
    const char* what;
    bool moves;
    std::function<void(const std::string&)> change;
  };
  const std::vector<Row> rows = {
      {"read, and opened for writing", false,
       [](const std::string& path) {
         File file;
         ASSERT_TRUE(file.Open(path, File::Mode::kReadWrite));
         char buffer[4];
         EXPECT_EQ(file.ReadAt(buffer, sizeof buffer, 0), 4);
       }},
      {"one byte overwritten", true,
       [](const std::string& path) {
         File file;
         ASSERT_TRUE(file.Open(path, File::Mode::kReadWrite));
         EXPECT_EQ(file.WriteAt("X", 1, 3), 1);
       }},
      {"overwritten, its modification time put back", true,
       [](const std::string& path) {
         // With the size and the modification time both as before, the stamp has to tell the
         // change by something else.
         const auto modified = std::filesystem::last_write_time(path);
         ASSERT_TRUE(vesk::test::WriteFile(path, "9876543210"));
         std::filesystem::last_write_time(path, modified);
       }},
      {"replaced under its name", true,
       [](const std::string& path) {
         // The new file has the same name, size and bytes as the old one, so only its being
         // another file can move the stamp.
         ASSERT_TRUE(vesk::test::WriteFile(path + ".new", "0123456789"));
         std::filesystem::rename(path + ".new", path);
       }},
  };
  const std::string path = m_strFolder + "/stamped";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from the same ten bytes, so no row depends on what an earlier one left.
    ASSERT_TRUE(vesk::test::WriteFile(path, "0123456789"));
    FileStamp before;
    ASSERT_TRUE(ReadFileStamp(path, before));
    EXPECT_EQ(before.size, 10u);
    // File times move in steps of the system's clock (a few milliseconds): the change comes a step later.
    vesk::platform::SleepMilliseconds(30);
    row.change(path);
    FileStamp after;
    ASSERT_TRUE(ReadFileStamp(path, after));
    EXPECT_EQ(!(after == before), row.moves);
  }
  FileStamp missing;
  EXPECT_FALSE(ReadFileStamp(m_strFolder + "/none", missing));
  EXPECT_FALSE(ReadFileStamp("", missing));
}

TEST(Notice, GoesToTheSinkWhileOneIsSet) {
  std::string seen;
  // The sink holds a reference to the local string, so it has to be removed before this test
  // returns.
  vesk::platform::SetNoticeSinkForTesting(
      [&seen](const std::string& text, const std::string& caption) { seen = caption + "|" + text; });
  vesk::platform::ShowNotice("File Exception : MD5", "Error");
  EXPECT_EQ(seen, "Error|File Exception : MD5");
  vesk::platform::SetNoticeSinkForTesting(nullptr);
  // Emptied so that the last check can prove that the removed sink is not called again.
  seen.clear();
#if defined(_WIN32)
  GTEST_SKIP() << "without a sink a notice is a message box, which a test cannot dismiss";
#endif
  // Without a window the line goes to the library's log, never to the host's terminal.
  static std::string diagnostic;
  // The string is static so that the lambda can reach it without a capture. It therefore outlives
  // the test and has to be cleared for a repeated run.
  diagnostic.clear();
  vesk::platform::SetDiagnosticSink([](const std::string& line) { diagnostic = line; });
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  vesk::platform::ShowNotice("text", "caption");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  vesk::platform::SetDiagnosticSink(nullptr);
  EXPECT_EQ(diagnostic, "caption: text");
  EXPECT_TRUE(seen.empty());
}

}  // namespace
