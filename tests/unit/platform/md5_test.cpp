#include "platform/md5.h"
#include "platform/md5_pair.h"

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#include <wincrypt.h>
#else
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/notice.h"
#include "support/server_process.h"

namespace {

// Collects the notices shown while it lives.
class NoticeRecorder {
 public:
  NoticeRecorder() {
    vesk::platform::SetNoticeSinkForTesting([this](const std::string& text, const std::string& caption) {
      m_notices.emplace_back(text, caption);
    });
  }
  ~NoticeRecorder() { vesk::platform::SetNoticeSinkForTesting(nullptr); }
  const std::vector<std::pair<std::string, std::string>>& Notices() const { return m_notices; }

 private:
  std::vector<std::pair<std::string, std::string>> m_notices;
};

// Digest of the concatenated ranges [first, second) of data, from another implementation than the library's:
// libcrypto's EVP on Linux; on Windows the older CryptoAPI (the library hashes over CNG).
std::string ReferenceDigest(const std::string& data, const std::vector<std::pair<size_t, size_t>>& ranges) {
  unsigned char digest[16] = {0};
#if defined(_WIN32)
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  if (CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) &&
      CryptCreateHash(provider, CALG_MD5, 0, 0, &hash)) {
    for (const auto& [begin, end] : ranges)
      CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data() + begin), static_cast<DWORD>(end - begin), 0);
    DWORD length = sizeof digest;
    CryptGetHashParam(hash, HP_HASHVAL, digest, &length, 0);
  }
  if (hash != 0) CryptDestroyHash(hash);
  if (provider != 0) CryptReleaseContext(provider, 0);
#else
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (const auto& [begin, end] : ranges) EVP_DigestUpdate(ctx, data.data() + begin, end - begin);
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
#endif
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

std::string PseudoRandomBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

class Md5Files : public ::testing::Test {
 protected:
  void SetUp() override { m_strFolder = vesk::test::MakeTempFolder("md5"); }
  void TearDown() override { vesk::test::RemoveTree(m_strFolder); }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = m_strFolder + "/" + name;
    EXPECT_TRUE(vesk::test::WriteFile(path, bytes));
    return path;
  }
  std::string m_strFolder;
};

const std::pair<const char*, const char*> kRfc1321Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, BufferDigestsMatchTheRfc1321Suite) {
  for (const auto& [text, digest] : kRfc1321Suite) {
    EXPECT_EQ(CMD5::GetBufferString(text, std::string(text).size()), digest) << text;
  }
  EXPECT_EQ(CMD5::GetBufferString(nullptr, 0), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, IncrementalDigestsMatchAndFinalZeroesTheContext) {
  for (const auto& [text, digest] : kRfc1321Suite) {
    const std::string input = text;
    CMD5Context context;
    ASSERT_TRUE(context.IsLive());
    // Uneven slices cross the 64-byte block boundaries.
    for (size_t at = 0; at < input.size(); at += 7) {
      CMD5::MD5Update(context, input.data() + at, std::min<size_t>(7, input.size() - at));
    }
    EXPECT_EQ(CMD5::MD5Final(context), digest) << text;
    EXPECT_FALSE(context.IsLive());
    // Reset starts again from the initial state.
    ASSERT_TRUE(context.Reset());
    CMD5::MD5Update(context, input.data(), input.size());
    EXPECT_EQ(CMD5::MD5Final(context), digest) << text;
  }
}

TEST(Md5, PeekGivesTheDigestSoFarAndTheContextGoesOn) {
  // Every prefix of the longest text of the suite: the digest so far is the digest of that prefix, and
  // the context still ends with the digest of the whole text.
  const std::string input = kRfc1321Suite[6].first;
  CMD5Context context;
  for (size_t at = 0; at < input.size(); at += 9) {
    const size_t take = std::min<size_t>(9, input.size() - at);
    CMD5::MD5Update(context, input.data() + at, take);
    EXPECT_EQ(CMD5::MD5Peek(context), CMD5::GetBufferString(input.data(), at + take)) << at;
    EXPECT_TRUE(context.IsLive());
  }
  EXPECT_EQ(CMD5::MD5Final(context), kRfc1321Suite[6].second);
  NoticeRecorder recorder;
  EXPECT_EQ(CMD5::MD5Peek(context), "");  // finalised: nothing to peek at
  ASSERT_EQ(recorder.Notices().size(), 1u);
  EXPECT_EQ(recorder.Notices()[0].first, "File Exception : MD5Final");
}

TEST(Md5, BadInputShowsTheNoticeOfItsOperation) {
  NoticeRecorder recorder;
  EXPECT_EQ(CMD5::GetBufferString(nullptr, 5), "");
  CMD5Context context;
  CMD5::MD5Update(context, nullptr, 3);  // refused, the context stays as it was
  CMD5::MD5Update(context, "abc", 3);
  EXPECT_EQ(CMD5::MD5Final(context), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(CMD5::MD5Final(context), "");  // zeroed: no digest
  CMD5::MD5Update(context, "abc", 3);
  using Notice = std::pair<std::string, std::string>;
  EXPECT_EQ(recorder.Notices(), (std::vector<Notice>{{"File Exception : MD5", "Error"},
                                                     {"File Exception : MD5Update", "Error"},
                                                     {"File Exception : MD5Final", "Error"},
                                                     {"File Exception : MD5Update", "Error"}}));
}

TEST_F(Md5Files, FullDigestOfAFileMatchesItsBufferDigest) {
  // Sizes around the partial sample's block and the full digest's larger block.
  constexpr size_t kBlock = CMD5::kFullReadBlock;
  for (size_t size : {size_t{0}, size_t{1}, size_t{10'239}, size_t{10'240}, size_t{10'241}, kBlock - 1, kBlock,
                      kBlock + 1, 2 * kBlock + 10'240, size_t{3'000'001}}) {
    const std::string bytes = PseudoRandomBytes(size, static_cast<uint32_t>(size));
    const std::string path = Write("f.bin", bytes);
    int error = -12345;
    EXPECT_EQ(CMD5::GetString(nullptr, path, true, error), ReferenceDigest(bytes, {{0, size}})) << size;
    EXPECT_EQ(error, -12345) << "untouched on success";
  }
}

TEST_F(Md5Files, PartialDigestSamplesTheHeadAndTheTail) {
  constexpr size_t kHead = 1'054'720;  // 103 blocks of 10,240 bytes
  constexpr size_t kTail = 10'240;
  struct {
    size_t size;
    std::vector<std::pair<size_t, size_t>> ranges;
  } const cases[] = {
      {10'240, {{0, 10'240}}},
      {1'048'576, {{0, 1'048'576}}},  // exactly 1 MiB: the whole file
      {1'050'000, {{0, 1'050'000}}},
      {kHead, {{0, kHead}}},
      {kHead + 1, {{0, kHead}}},
      {1'056'000, {{0, kHead}}},
      {1'058'816, {{0, kHead}}},
      {1'058'817, {{0, kHead}, {1'058'817 - kTail, 1'058'817}}},
      {1'060'000, {{0, kHead}, {1'049'760, 1'060'000}}},  // the ranges overlap
      {1'064'960, {{0, kHead}, {kHead, 1'064'960}}},
      {5'000'000, {{0, kHead}, {5'000'000 - kTail, 5'000'000}}},
  };
  for (const auto& c : cases) {
    const std::string bytes = PseudoRandomBytes(c.size, static_cast<uint32_t>(c.size) ^ 0x5a5a5a5au);
    const std::string path = Write("p.bin", bytes);
    int error = 0;
    EXPECT_EQ(CMD5::GetString(nullptr, path, false, error), ReferenceDigest(bytes, c.ranges)) << c.size;
    EXPECT_EQ(error, 0);
  }
}

TEST_F(Md5Files, MissingFilesAndFoldersGiveAnErrorCodeAndNoNotice) {
  NoticeRecorder recorder;
  int error = 0;
  EXPECT_EQ(CMD5::GetString(nullptr, m_strFolder + "/missing.bin", true, error), "");
  EXPECT_EQ(error, ENOENT);
  error = 0;
  EXPECT_EQ(CMD5::GetString(nullptr, "", false, error), "");
  EXPECT_NE(error, 0);
  error = 0;
  EXPECT_EQ(CMD5::GetString(nullptr, m_strFolder, true, error), "");
  EXPECT_EQ(error, EISDIR);
  EXPECT_TRUE(recorder.Notices().empty());
}

TEST_F(Md5Files, APresetStopFlagHashesNothing) {
  const std::string path = Write("s.bin", PseudoRandomBytes(100'000, 1));
  CMD5 owner;
  owner.m_bStop = true;
  int error = 0;
  EXPECT_EQ(CMD5::GetString(&owner, path, true, error), "d41d8cd98f00b204e9800998ecf8427e");
}

#if !defined(_WIN32)
// Both need Linux: its process memory file, and a FIFO.
TEST(Md5, AReadFailureShowsTheNotice) {
  // Reading this process's memory file at offset 0 fails with an I/O error.
  NoticeRecorder recorder;
  int error = 0;
  EXPECT_EQ(CMD5::GetString(nullptr, "/proc/self/mem", true, error), "");
  EXPECT_EQ(error, EIO);
  ASSERT_EQ(recorder.Notices().size(), 1u);
  EXPECT_EQ(recorder.Notices()[0].first, "File Exception : MD5");
  EXPECT_EQ(recorder.Notices()[0].second, "Error");
}

TEST_F(Md5Files, TheStopFlagEndsTheReadWithinOneBlock) {
  // A pipe feeds the hash block by block, so the test knows exactly what was read before the stop.
  const std::string fifo = m_strFolder + "/feed";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes = PseudoRandomBytes(5 * CMD5::kReadBlock, 7);
  CMD5 owner;
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), 3 * CMD5::kReadBlock), static_cast<ssize_t>(3 * CMD5::kReadBlock));
    // The reader takes these three blocks and then waits in its next read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    owner.m_bStop = true;
    // One more block wakes the reader, which then sees the flag and stops without hashing it.
    ASSERT_EQ(write(fd, bytes.data() + 3 * CMD5::kReadBlock, CMD5::kReadBlock),
              static_cast<ssize_t>(CMD5::kReadBlock));
    close(fd);
  });
  int error = 0;
  const std::string digest = CMD5::GetString(&owner, fifo, true, error);
  writer.join();
  EXPECT_EQ(digest, ReferenceDigest(bytes, {{0, 3 * CMD5::kReadBlock}}));
}

#endif

// Two sums computed side by side (the upload's piece and chunk hashes): the RFC 1321 suite on each sum, and
// random pieces of odd sizes, where the two sums' blocks start at different offsets, fed in random slices
// against the single sum.
TEST(MD5Pair, TestSuiteOfTheRfcOnEachSum) {
  for (const auto& [chars, digest] : kRfc1321Suite) {
    const std::string text = chars;
    SCOPED_TRACE(text);
    vesk::platform::CMD5Pair both;
    both.Feed(text.data(), text.size());
    EXPECT_EQ(both.PeekSecond(), digest);
    EXPECT_EQ(both.TakeFirst(), digest);
    EXPECT_EQ(both.TakeSecond(), digest);
    vesk::platform::CMD5Pair second;
    second.FeedSecond(text.data(), text.size());
    EXPECT_EQ(second.TakeSecond(), digest);
    EXPECT_EQ(second.TakeFirst(), "d41d8cd98f00b204e9800998ecf8427e");
  }
}

// As the upload's data maker uses it: the second sum runs over a whole chunk, the first over each piece;
// the first piece goes to the second sum alone. Pieces of odd sizes put the two sums' blocks at different
// offsets; slices of every size cross block bounds anywhere.
TEST(MD5Pair, PieceAndChunkSumsMatchSingleSumsOfTheSameBytes) {
  std::mt19937 random(20261219);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const size_t pieceSize = 1 + random() % 3000;
    const size_t pieces = 1 + random() % 5;
    std::string chunk(pieceSize * pieces, '\0');
    for (char& c : chunk) c = static_cast<char>(random());
    vesk::platform::CMD5Pair sums;
    for (size_t p = 0; p < pieces; ++p) {
      const char* piece = chunk.data() + p * pieceSize;
      size_t done = 0;
      while (done < pieceSize) {
        const size_t take = std::min<size_t>(pieceSize - done, random() % 200);
        if (p == 0) {
          sums.FeedSecond(piece + done, take);
        } else {
          sums.Feed(piece + done, take);
        }
        done += take;
      }
      const std::string expected = CMD5::GetBufferString(piece, pieceSize);
      EXPECT_EQ(p == 0 ? sums.PeekSecond() : sums.TakeFirst(), expected);
    }
    EXPECT_EQ(sums.TakeSecond(), CMD5::GetBufferString(chunk.data(), chunk.size()));
  }
}

}  // namespace
