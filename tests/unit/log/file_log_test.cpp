/*
 * Runs CFileLog and DeleteOldLogs on real files in a temporary folder. The tests open a log below
 * that folder, write through it and read the file back, often while the log is still open, which
 * works only because every line is flushed. The stamp format is checked apart from the files, with
 * the time zone held at UTC because stamps are in local time. Other tests cover the two open
 * modes, writing while closed, paths that can't be opened and several threads sharing one log.
 */
#include "log/file_log.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include "support/environment.h"
#include "support/pattern.h"
#include "support/server_process.h"

namespace {

using vesk::test::ReadFile;
using vesk::test::WriteFile;

// GoogleTest builds a new fixture for every test, so each starts with its own folder and file
// names can't clash between tests. The folder is removed even when a test fails.
class FileLogTest : public ::testing::Test {
 protected:
  void SetUp() override { m_strFolder = vesk::test::MakeTempFolder("file_log"); }
  void TearDown() override { vesk::test::RemoveTree(m_strFolder); }
  std::string Path(const std::string& name) const { return m_strFolder + "/" + name; }

  std::string m_strFolder;
};

// Local time of the stamps is fixed for these tests.
class FixedZone {
 public:
  // TZ has to be set before tzset(), which reads it again for the C library's local time.
  FixedZone() {
    m_tz.Set("UTC");
    tzset();
  }
  // The zone belongs to the whole process. Without restoring TZ and calling tzset() again, later
  // tests would go on in UTC.
  ~FixedZone() {
    m_tz.Restore();
    tzset();
  }

 private:
  vesk::test::SavedEnvironment m_tz{"TZ"};
};

TEST(FileLogStamp, FormatsDateTimeAndThreeDigitMilliseconds) {
  FixedZone zone;
  const long long when = 1300370709;  // 2011-03-17 14:05:09 UTC
  struct {
    int milliseconds;
    const char* stamp;
  } const cases[] = {
      {42, "[2011-03-17 14;05;09;042]:"},
      {7, "[2011-03-17 14;05;09;007]:"},
      {0, "[2011-03-17 14;05;09;000]:"},
      {999, "[2011-03-17 14;05;09;999]:"},
  };
  for (const auto& c : cases) EXPECT_EQ(CFileLog::FormatStamp(when, c.milliseconds), c.stamp);
  // Out-of-range milliseconds still give three digits.
  EXPECT_EQ(CFileLog::FormatStamp(when, -5), "[2011-03-17 14;05;09;000]:");
  // Only the last three digits are kept: 1007 gives 007 and the seconds stay at 09, with no carry.
  // The negative value above gives 000 rather than a minus sign.
  EXPECT_EQ(CFileLog::FormatStamp(when, 1007), "[2011-03-17 14;05;09;007]:");
}

// Write returns the stamped line without its line end, so the file must hold exactly that text
// plus CR LF.
TEST_F(FileLogTest, WritesStampedLinesWithCrLfAndFlushesEach) {
  CFileLog log;
  ASSERT_TRUE(log.Open(Path("a.txt"), false));
  EXPECT_TRUE(log.IsOpen());
  EXPECT_EQ(log.GetPath(), Path("a.txt"));
  const std::string line = log.Write("Stop");
  const vesk::test::Pattern stamped(R"(\[\d{4}-\d{2}-\d{2} \d{2};\d{2};\d{2};\d{3}\]:Stop)");
  EXPECT_TRUE(stamped.Matches(line)) << line;
  // Readable at once, before the log is closed.
  EXPECT_EQ(ReadFile(Path("a.txt")), line + "\r\n");
  log.Write("한글 %s %d");  // texts are written as they are, never used as a format
  const std::string content = ReadFile(Path("a.txt"));
  EXPECT_NE(content.find("]:한글 %s %d\r\n"), std::string::npos);
  // No two line feeds in a row: a text gets one line end, never an empty line after it.
  EXPECT_EQ(content.find("\n\n"), std::string::npos);
}

TEST_F(FileLogTest, AppendKeepsTheOldContentCreateStartsEmpty) {
  ASSERT_TRUE(WriteFile(Path("old.txt"), "old line\r\n"));
  {
    CFileLog log;
    ASSERT_TRUE(log.Open(Path("old.txt"), true));
    log.Write("second");
  }
  std::string content = ReadFile(Path("old.txt"));
  // rfind from position 0 is a test for the beginning. The "[" right after the old CR LF shows
  // that the new stamp starts on its own line, with nothing in between.
  EXPECT_EQ(content.rfind("old line\r\n[", 0), 0u) << content;
  EXPECT_NE(content.find("]:second\r\n"), std::string::npos);
  {
    CFileLog log;
    ASSERT_TRUE(log.Open(Path("old.txt"), false));
    log.Write("fresh");
  }
  content = ReadFile(Path("old.txt"));
  EXPECT_EQ(content.find("old line"), std::string::npos);
  EXPECT_NE(content.find("]:fresh\r\n"), std::string::npos);
  // Append to a missing file creates it.
  CFileLog log;
  ASSERT_TRUE(log.Open(Path("new.txt"), true));
  log.Write("x");
  EXPECT_NE(ReadFile(Path("new.txt")).find("]:x\r\n"), std::string::npos);
}

// An empty return value is how Write tells that a line was dropped, both before the first Open and
// after Close.
TEST_F(FileLogTest, LinesWhileClosedAreDropped) {
  CFileLog never;
  EXPECT_EQ(never.Write("nothing"), "");
  CFileLog log;
  ASSERT_TRUE(log.Open(Path("c.txt"), false));
  log.Write("one");
  log.Close();
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(log.Write("two"), "");
  log.Close();  // closing twice is harmless
  const std::string content = ReadFile(Path("c.txt"));
  EXPECT_NE(content.find("]:one\r\n"), std::string::npos);
  EXPECT_EQ(content.find("two"), std::string::npos);
  // Reopening in append mode continues the file.
  ASSERT_TRUE(log.Open(Path("c.txt"), true));
  log.Write("three");
  EXPECT_NE(ReadFile(Path("c.txt")).find("]:one\r\n["), std::string::npos);
}

// Open fails for a parent folder that doesn't exist, which it does not create, for an empty path
// and for a folder. One object takes all the attempts, so a failed Open must leave it fit for
// another.
TEST_F(FileLogTest, AnUnopenableFileLeavesTheLogClosed) {
  CFileLog log;
  EXPECT_FALSE(log.Open(Path("missing-folder/x.txt"), false));
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(log.Write("x"), "");
  EXPECT_FALSE(log.Open("", true));
  EXPECT_FALSE(log.Open(m_strFolder, false));  // a folder is not a log file
}

TEST_F(FileLogTest, LinesOfSeveralThreadsNeverInterleave) {
  CFileLog log;
  ASSERT_TRUE(log.Open(Path("t.txt"), false));
  const std::string text(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The log and the text are captured by reference and outlive the threads, which are joined
    // below. The number t is copied, as the loop changes it while the threads run.
    threads.emplace_back([&log, &text, t] {
      for (int i = 0; i < 200; ++i) log.Write(std::to_string(t) + text);
    });
  }
  for (std::thread& thread : threads) thread.join();
  log.Close();
  const std::string content = ReadFile(Path("t.txt"));
  // One line is a stamp, one thread digit, exactly 200 x and the CR. Two mixed lines would break
  // the digit or the length.
  const vesk::test::Pattern line(R"(\[[^\]]+\]:[0-3]x{200}\r)");
  size_t count = 0;
  size_t start = 0;
  // Cuts at each line feed and moves start behind it, so the CR stays in the piece that is
  // matched.
  for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1, ++count) {
    ASSERT_TRUE(line.Matches(content.substr(start, end - start))) << count;
  }
  // Four threads with 200 lines each. start at the end of the content proves that no unfinished
  // line follows the last line feed.
  EXPECT_EQ(count, 800u);
  EXPECT_EQ(start, content.size());
}

TEST_F(FileLogTest, DeleteOldLogsRemovesTheThreeLogsOnly) {
  for (const char* name : {"DownloadLog.txt", "UploadLog.txt", "Vesk_DownloadLog.txt", "other.txt"}) {
    // The one byte of content lets the check below tell a file that was kept from one that is gone
    // or emptied, as both read as empty.
    ASSERT_TRUE(WriteFile(Path(name), "x"));
  }
  DeleteOldLogs(m_strFolder);
  EXPECT_FALSE(vesk::test::ReadFile(Path("other.txt")).empty());
  for (const char* name : {"DownloadLog.txt", "UploadLog.txt", "Vesk_DownloadLog.txt"}) {
    EXPECT_NE(access(Path(name).c_str(), F_OK), 0) << name;
  }
  DeleteOldLogs(m_strFolder);  // missing files are no error
  DeleteOldLogs("");
}

}  // namespace
