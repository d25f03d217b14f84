// The rebuild of a lost piece: the parity fold at every length and alignment (the word-wise steps and the
// tail of single bytes), and the check of a rebuilt piece, by its own hash when it has one and by the chunk
// hash of the file for a piece the description did not list.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/download.h"
#include "download/download_plan.h"
#include "download/piece_xor.h"
#include "platform/md5.h"
#include "support/server_process.h"
#include "unit/download/download_test_peer.h"

namespace {

std::vector<unsigned char> Pattern(size_t length, unsigned seed) {
  std::vector<unsigned char> bytes(length);
  uint32_t state = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<unsigned char>(state >> 24);
  }
  return bytes;
}

TEST(PieceXor, MatchesTheByteWiseFoldAtEveryLengthAndAlignment) {
  // Lengths around the 8-byte word and the 32-byte step, and a long block with an uneven tail; both ranges
  // start off their alignment too. The bytes just outside the range must stay as they were.
  const size_t lengths[] = {0, 1, 3, 7, 8, 9, 15, 31, 32, 33, 39, 63, 64, 65, 100, 4096 + 13};
  const size_t shifts[] = {0, 1, 3, 7};
  for (size_t length : lengths) {
    for (size_t intoShift : shifts) {
      for (size_t fromShift : shifts) {
        std::vector<unsigned char> into = Pattern(length + 16, static_cast<unsigned>(length + intoShift));
        const std::vector<unsigned char> from = Pattern(length + 16, static_cast<unsigned>(7 * length + fromShift));
        std::vector<unsigned char> expected = into;
        for (size_t j = 0; j < length; ++j) expected[intoShift + j] ^= from[fromShift + j];
        vesk::download::XorInto(into.data() + intoShift, from.data() + fromShift, length);
        EXPECT_EQ(into, expected) << "length " << length << ", shifts " << intoShift << "/" << fromShift;
      }
    }
  }
}

TEST(PieceXor, FoldingTheSameBlockTwiceGivesItBack) {
  std::vector<unsigned char> block = Pattern(1000003, 5);
  const std::vector<unsigned char> original = block;
  const std::vector<unsigned char> other = Pattern(block.size(), 6);
  vesk::download::XorInto(block.data(), other.data(), block.size());
  EXPECT_NE(block, original);
  vesk::download::XorInto(block.data(), other.data(), block.size());
  EXPECT_EQ(block, original);
}

// One chunk of two data pieces in a target file: the first as listed, the second either listed (named by
// its hash) or a placeholder the description left out.
class RebuiltPieceCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = vesk::test::MakeTempFolder("vesk-rebuild-check");
    m_first = std::string(reinterpret_cast<const char*>(Pattern(1000, 1).data()), 1000);
    m_second = std::string(reinterpret_cast<const char*>(Pattern(777, 2).data()), 777);
    ASSERT_TRUE(DownloadTestPeer::m_writer(m_job).Open(m_folder + "/target"));
    WriteSecond(m_second);
    ASSERT_TRUE(DownloadTestPeer::m_writer(m_job).Write(m_first.data(), 0, 1000));
    m_chunk.sHash = CMD5::GetBufferString((m_first + m_second).data(), 1777);
    m_chunk.bHashValid = true;
    m_chunk.pieces.push_back(Piece(1, m_first, false));
    m_chunk.pieces.push_back(Piece(2, m_second, false));
  }
  void TearDown() override {
    DownloadTestPeer::m_writer(m_job).Close();
    vesk::test::RemoveTree(m_folder);
  }
  static std::unique_ptr<PiecePlan> Piece(int32_t order, const std::string& bytes, bool placeholder) {
    auto piece = std::make_unique<PiecePlan>();
    piece->nOrder = order;
    piece->nSize = bytes.size();
    piece->bPlaceholder = placeholder;
    piece->bHashValid = !placeholder;
    if (!placeholder) piece->sHash = CMD5::GetBufferString(bytes.data(), bytes.size());
    return piece;
  }
  void WriteSecond(const std::string& bytes) {
    ASSERT_TRUE(DownloadTestPeer::m_writer(m_job).Write(bytes.data(), 1000, static_cast<uint32_t>(bytes.size())));
  }
  bool Check(const PiecePlan* piece, const std::string& rebuilt) {
    return DownloadTestPeer::RebuiltDataMatches(m_job, m_chunk, piece, rebuilt);
  }
  const PiecePlan* Listed() const { return m_chunk.pieces[1].get(); }
  // The second piece as the planner supplies it when the description leaves it out.
  const PiecePlan* Placeholder() {
    m_chunk.pieces[1] = Piece(2, m_second, true);
    return m_chunk.pieces[1].get();
  }

  CDownload m_job;
  ChunkPlan m_chunk;
  std::string m_folder;
  std::string m_first;
  std::string m_second;
};

TEST_F(RebuiltPieceCheck, AListedPieceIsCheckedInMemoryByItsOwnHash) {
  EXPECT_TRUE(Check(Listed(), m_second));
  std::string wrong = m_second;
  wrong[776] ^= 1;  // the last byte of an uneven length
  // The file still holds the right chunk: only the piece's own hash sees the wrong bytes in memory.
  EXPECT_FALSE(Check(Listed(), wrong));
  EXPECT_FALSE(Check(Listed(), m_second.substr(0, 776)));
}

TEST_F(RebuiltPieceCheck, APlaceholderIsCheckedByTheChunkHashOfTheFile) {
  const PiecePlan* placeholder = Placeholder();
  EXPECT_TRUE(Check(placeholder, m_second));
  std::string wrong = m_second;
  wrong[0] ^= 0x80;
  WriteSecond(wrong);
  EXPECT_FALSE(Check(placeholder, wrong));
  m_chunk.bHashValid = false;  // nothing to check it by: taken as it is
  EXPECT_TRUE(Check(placeholder, wrong));
}

TEST_F(RebuiltPieceCheck, ChecksOffTakeTheBytesAsTheyAre) {
  DownloadTestPeer::m_bVerifyPieces(m_job) = false;
  std::string wrong = m_second;
  wrong[5] ^= 1;
  EXPECT_TRUE(Check(Listed(), wrong));
}

}  // namespace
