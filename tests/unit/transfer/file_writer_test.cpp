/*
 * Checks CFileWriter, a file object that threads share to write and read blocks at given offsets.
 * The fixture gives a test its own temporary folder, and the tests compare what the writer left on
 * disk, read independently through ReadFile, with bytes computed by Block. Error cases pin the
 * exact GetLastError text, with the errno value in decimal. Writers are closed or destroyed before
 * the final ReadFile, so the comparison sees the finished file.
 */
#include "transfer/file_writer.h"

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"

namespace {

using vesk::test::ReadFile;
using vesk::test::WriteFile;

constexpr uint32_t kBlock = 32 * 1024;

// Gives each index used here its own content, so a block at the wrong offset shows up: block 0
// starts 0, 7, 14 and block 1 starts 131, 138, 145. The pattern repeats every 253 bytes, which
// does not divide the block size.
std::string Block(size_t index) {
  std::string bytes(kBlock, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((index * 131 + i * 7) % 253);
  return bytes;
}

// Open descriptors of the process (handles on Windows).
size_t OpenDescriptors() {
#if defined(_WIN32)
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
#else
  size_t count = 0;
  // The iterator's own descriptor on the directory is counted too. It adds the same one to every
  // call, so only differences between two counts mean anything.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
#endif
}

class FileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = vesk::test::MakeTempFolder("vesk-writer");
    // A fatal failure in SetUp skips the test body; otherwise an empty folder would turn the paths
    // into ones like "/target" at the root.
    ASSERT_FALSE(m_folder.empty());
  }
  void TearDown() override { vesk::test::RemoveTree(m_folder); }
  std::string m_folder;
};

TEST_F(FileWriterTest, NullBufferFailsAndTouchesNothing) {
  const std::string path = m_folder + "/target";
  const std::string before = Block(1);
  ASSERT_TRUE(WriteFile(path, before));
  CFileWriter writer;
  ASSERT_TRUE(writer.Open(path));
  EXPECT_FALSE(writer.Write(nullptr, 0, 100));
  EXPECT_EQ(writer.GetLastError(), "data is NULL");
  EXPECT_FALSE(writer.Write(nullptr, 1 << 20, 100));  // not even the seek past the end happens
  EXPECT_EQ(writer.GetLastError(), "data is NULL");
  EXPECT_FALSE(writer.Read(nullptr, 0, 100));
  EXPECT_EQ(writer.Size(), static_cast<int64_t>(before.size()));
  writer.Close();
  EXPECT_EQ(ReadFile(path), before);
}

// Several threads writing 32 KiB blocks at interleaved offsets give the file one thread writes in order.
TEST_F(FileWriterTest, InterleavedWritersMatchOneWriterInOrder) {
  constexpr size_t kBlocks = 96;
  const std::string inOrder = m_folder + "/in_order";
  {
    CFileWriter writer;
    ASSERT_TRUE(writer.Open(inOrder));
    for (size_t i = 0; i < kBlocks; ++i) {
      const std::string block = Block(i);
      ASSERT_TRUE(writer.Write(block.data(), i * kBlock, kBlock));
    }
  }
  const std::string expected = ReadFile(inOrder);
  ASSERT_EQ(expected.size(), kBlocks * kBlock);

  for (const size_t threads : {2u, 3u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const std::string path = m_folder + "/shared_" + std::to_string(threads);
    CFileWriter writer;
    ASSERT_TRUE(writer.Open(path));
    std::vector<std::thread> workers;
    // One slot per thread, so counting needs no lock; the slots are read only after the joins.
    std::vector<int> failures(threads, 0);
    for (size_t t = 0; t < threads; ++t) {
      // t is captured by value because the loop goes on changing it while the worker runs.
      workers.emplace_back([&, t] {
        // Each thread takes every threads-th block, from the end backwards, so the seeks jump around.
        for (size_t i = kBlocks; i-- > 0;) {
          // With 3 threads, thread 1 writes blocks 94, 91, ... down to 1.
          if (i % threads != t) continue;
          const std::string block = Block(i);
          if (!writer.Write(block.data(), i * kBlock, kBlock)) ++failures[t];
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    for (size_t t = 0; t < threads; ++t) EXPECT_EQ(failures[t], 0);
    writer.Close();
    EXPECT_TRUE(ReadFile(path) == expected);
  }
}

TEST_F(FileWriterTest, ReadsBackWhatWasWrittenWhileOthersWrite) {
  const std::string path = m_folder + "/target";
  CFileWriter writer;
  ASSERT_TRUE(writer.Open(path));
  for (size_t i = 0; i < 8; ++i) ASSERT_TRUE(writer.Write(Block(i).data(), i * kBlock, kBlock));

  // Reads of the first half run while another thread writes the second half; each is one unit.
  std::thread other([&] {
    for (size_t round = 0; round < 50; ++round) {
      for (size_t i = 8; i < 16; ++i) writer.Write(Block(i).data(), i * kBlock, kBlock);
    }
  });
  std::string buffer(kBlock, '\0');
  // Counted instead of asserted: an ASSERT returning from the test while the other thread is still
  // joinable would end the process through std::terminate.
  int mismatches = 0;
  for (size_t round = 0; round < 50; ++round) {
    for (size_t i = 0; i < 8; ++i) {
      if (!writer.Read(buffer.data(), i * kBlock, kBlock) || buffer != Block(i)) ++mismatches;
    }
  }
  other.join();
  EXPECT_EQ(mismatches, 0);

  // A range across blocks, then ranges that reach past the end.
  std::string across(100, '\0');
  // Starts at 32718, so 50 bytes come from the end of block 0 and 50 from the start of block 1.
  ASSERT_TRUE(writer.Read(across.data(), kBlock - 50, 100));
  EXPECT_EQ(across, Block(0).substr(kBlock - 50) + Block(1).substr(0, 50));
  // The file ends at 16 * 32768 = 524288; this asks for 20 bytes where 10 are left, and a partial
  // read counts as failure.
  EXPECT_FALSE(writer.Read(buffer.data(), 16 * kBlock - 10, 20));
  EXPECT_FALSE(writer.Read(buffer.data(), 100 * kBlock, 1));
}

TEST_F(FileWriterTest, OpenKeepsContentCreatesMissingAndReportsTheErrorNumber) {
  const std::string existing = m_folder + "/existing";
  ASSERT_TRUE(WriteFile(existing, "0123456789"));
  {
    CFileWriter writer;
    ASSERT_TRUE(writer.Open(existing));
    ASSERT_TRUE(writer.Write("ab", 4, 2));
  }
  EXPECT_EQ(ReadFile(existing), "0123ab6789");

  const std::string missing = m_folder + "/missing";
  {
    CFileWriter writer;
    ASSERT_TRUE(writer.Open(missing));
    ASSERT_TRUE(writer.Write("xyz", 3, 3));
  }
  // The length is given because a string built from the bare literal would stop at its first NUL.
  // The skipped bytes 0 to 2 read as zeros.
  EXPECT_EQ(ReadFile(missing), std::string("\0\0\0xyz", 6));

  struct Case {
    std::string path;
    int error;
  };
  for (const Case& c : {Case{m_folder + "/no/such/folder", ENOENT}, Case{m_folder, EISDIR}, Case{"", ENOENT}}) {
    SCOPED_TRACE(c.path);
    CFileWriter writer;
    EXPECT_FALSE(writer.Open(c.path));
    // A failed open reports the bare number, without a prefix like "Seek Fail:".
    EXPECT_EQ(writer.GetLastError(), std::to_string(c.error));
    EXPECT_FALSE(writer.IsOpen());
  }
}

TEST_F(FileWriterTest, SeekAndWriteFailuresCarryTheErrorNumber) {
  CFileWriter writer;
  ASSERT_TRUE(writer.Open(m_folder + "/target"));
  const char data[4] = {1, 2, 3, 4};
  // As a signed 64-bit offset UINT64_MAX is -1, which a seek refuses with EINVAL.
  EXPECT_FALSE(writer.Write(data, UINT64_MAX, 4));
  EXPECT_EQ(writer.GetLastError(), "Seek Fail:" + std::to_string(EINVAL));
  writer.Close();

  // On Linux this device accepts an open and fails writes with ENOSPC, which reaches the write
  // error without filling a disk.
  if (std::filesystem::exists("/dev/full")) {
    CFileWriter full;
    ASSERT_TRUE(full.Open("/dev/full"));
    EXPECT_FALSE(full.Write(data, 0, 4));
    EXPECT_EQ(full.GetLastError(), "Write Fail:" + std::to_string(ENOSPC));
  }
}

TEST_F(FileWriterTest, CloseTwiceDoesNothingAndDestroyingClosesTheFile) {
  const std::string path = m_folder + "/target";
  const size_t descriptorsBefore = OpenDescriptors();
  // Wine does not count a process's handles (it reports none); the counts are checked where they exist.
  const bool counted = descriptorsBefore > 0;
  {
    CFileWriter writer;
    ASSERT_TRUE(writer.Open(path));
    ASSERT_TRUE(writer.Write("abc", 0, 3));
    writer.Close();
    EXPECT_FALSE(writer.IsOpen());
    if (counted) {
      EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
    }
    writer.Close();
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_EQ(writer.Size(), -1);
    // A closed writer refuses work instead of touching anything.
    EXPECT_FALSE(writer.Write("def", 0, 3));
    EXPECT_EQ(writer.GetLastError(), "Seek Fail:" + std::to_string(EBADF));
    char buffer[3];
    EXPECT_FALSE(writer.Read(buffer, 0, 3));

    ASSERT_TRUE(writer.Open(path));  // a closed writer opens again
    // Offset 3 follows the "abc" kept by the second open, giving "abcd" at the end.
    ASSERT_TRUE(writer.Write("d", 3, 1));
    if (counted) {
      EXPECT_EQ(OpenDescriptors(), descriptorsBefore + 1);
    }
  }
  if (counted) {
    // The second open was never closed explicitly, so only the destructor can have brought the
    // count back.
    EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
  }
  EXPECT_EQ(ReadFile(path), "abcd");
}

}  // namespace
