// The cut of a file into data pieces and XOR checksum pieces, the piece files and their names.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/folder.h"
#include "platform/md5.h"
#include "platform/paths.h"
#include "support/server_process.h"
#include "upload/piece_files.h"
#include "upload/upload.h"
#include "upload/upload_data.h"

namespace vesk::test {
namespace {

// Checks the path from a file's size to piece files on disk: the geometry fixes the piece size, a
// chunk is cut into data pieces plus one XOR checksum piece, and each is stored under a name built
// from its hash, size and kind. The expected hashes and checksums are computed here from the plain
// bytes. Later tests cover the counts that keep a shared piece file alive, and the folder clear
// that respects those counts.
std::string Md5(const std::string& bytes) { return CMD5::GetBufferString(bytes.data(), bytes.size()); }

// Pieces shorter than size act as if padded with zeros, since their missing bytes leave out
// unchanged. For "0123", "4567" and "89" at size 4, byte 2 is '2' ^ '6' only. No piece may be
// longer than size, or the loop would write past the end of out.
std::string Xor(const std::vector<std::string>& pieces, size_t size) {
  std::string out(size, '\0');
  for (const std::string& piece : pieces) {
    for (size_t i = 0; i < piece.size(); ++i) out[i] = static_cast<char>(out[i] ^ piece[i]);
  }
  return out;
}

// Each test gets a temporary folder of its own, removed with everything in it afterwards, so
// leftover pieces can't affect another test.
class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override { m_strFolder = MakeTempFolder("prepare"); }
  void TearDown() override { RemoveTree(m_strFolder); }
  std::string m_strFolder;
};

// The first three fields are the input and the rest the expected result. The span is what a full
// chunk can hold, not what the file fills: 12 for a file of 10 bytes.
struct GeometryCase {
  uint64_t size;
  int32_t chunks;
  int32_t raids;
  uint64_t piece;
  uint64_t span;
  int32_t total;
};

// The piece size is the file size divided by chunks times raids, rounded up: 1000003 / 15 gives
// 66667. A chunk spans raids pieces, 5 * 66667 = 333335, and the total adds one checksum piece per
// chunk, 3 * (5 + 1) = 18. The largest row has a piece of 2147483648 bytes, one more than a signed
// 32-bit integer holds.
TEST(UploadGeometryTest, PieceSizeSpanAndTotalPieces) {
  const GeometryCase cases[] = {
      {10, 1, 3, 4, 12, 4},   {10, 2, 3, 2, 6, 8},         {0, 1, 1, 0, 0, 2},
      {1, 1, 1, 1, 1, 2},     {1000003, 3, 5, 66667, 333335, 18},
      {5ull << 32, 2, 5, 2147483648ull, 10737418240ull, 12},
  };
  for (const GeometryCase& c : cases) {
    const UploadGeometry g = ComputeGeometry(c.size, c.chunks, c.raids);
    EXPECT_TRUE(g.valid);
    EXPECT_EQ(g.pieceSize, c.piece) << c.size;
    EXPECT_EQ(g.chunkBytes, c.span) << c.size;
    EXPECT_EQ(g.totalDatas, c.total) << c.size;
  }
  // Zero chunks or zero raids leaves nothing to divide the size by, so the geometry must be
  // reported as invalid.
  EXPECT_FALSE(ComputeGeometry(10, 0, 3).valid);
  EXPECT_FALSE(ComputeGeometry(10, 2, 0).valid);
}

// One chunk cut from a file: every piece file lies in the folder under its name with the expected bytes.
struct CutCase {
  const char* what;
  std::string file;
  int32_t chunks;
  int32_t raids;
  int32_t chunk;
  std::vector<std::string> data;  // expected data pieces
  bool ok;
  std::string error;              // expected preparation text on failure
};

TEST_F(PrepareTest, ChunksCutIntoDataPiecesAndTheirXor) {
  const std::string ten = "0123456789";
  const std::string block = "ABCDEFGH";
  // Ten bytes in two chunks of three pieces give pieces of 2 bytes and a span of 6. The last chunk
  // starts at byte 6, takes "67" and "89" and finds nothing for its third piece, so the whole cut
  // fails.
  const std::vector<CutCase> cases = {
      {"short last piece", ten, 1, 3, 0, {"0123", "4567", "89"}, true, ""},
      {"first chunk of two", ten, 2, 3, 0, {"01", "23", "45"}, true, ""},
      {"last chunk without its third piece", ten, 2, 3, 1, {}, false,
       "파일에서 데이터를 읽어 오는데 실패했습니다.-Size 0"},
      {"one data piece", block, 1, 1, 0, {block}, true, ""},
      {"identical pieces", block + block + block, 1, 3, 0, {block, block, block}, true, ""},
      {"empty file", "", 1, 1, 0, {}, false, "파일에서 데이터를 읽어 오는데 실패했습니다."},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = m_strFolder + "/source.bin";
    const std::string folder = m_strFolder + "/work";
    // The folder is emptied for each case because the file count at the end must see this case's
    // pieces alone. The source file lies outside it for the same reason.
    RemoveTree(folder);
    ASSERT_TRUE(platform::CreateDirectory(folder));
    ASSERT_TRUE(WriteFile(path, c.file));
    CUpload job;
    ASSERT_TRUE(job.SetGeometry(c.file.size(), c.chunks, c.raids, path));
    ChunkRecord chunk;
    chunk.isLast = c.chunk == c.chunks - 1;
    const bool ok = job.BuildChunkPieces(c.chunk, chunk, folder);
    ASSERT_EQ(ok, c.ok) << job.LastError();
    if (!ok) {
      EXPECT_EQ(job.LastError(), c.error);
      continue;
    }
    const uint64_t P = job.PieceSize();
    // The checksum piece comes last, after the data pieces, and the loop below relies on that
    // order.
    ASSERT_EQ(chunk.pieces.size(), c.data.size() + 1);
    uint64_t total = 0;
    std::string fileData;
    for (size_t j = 0; j <= c.data.size(); ++j) {
      const PieceRecord& piece = chunk.pieces[j];
      const bool checksum = j == c.data.size();
      const std::string expected = checksum ? Xor(c.data, P) : c.data[j];
      EXPECT_EQ(piece.isChecksum, checksum);
      EXPECT_EQ(piece.size, expected.size());
      EXPECT_EQ(piece.hash, Md5(expected));
      EXPECT_EQ(ReadFile(folder + "/" + PieceName(piece.hash, piece.size, checksum)), expected);
      // The chunk size includes the checksum piece: the short last piece case gives 4 + 4 + 2 + 4
      // = 14 for 10 file bytes.
      total += expected.size();
      if (!checksum) fileData += expected;
    }
    EXPECT_EQ(chunk.size, total);
    // The chunk hash covers the file bytes only, not the zero padding of the checksum.
    EXPECT_EQ(chunk.hash, Md5(fileData));
    std::vector<std::string> names;
    ASSERT_TRUE(platform::ListFiles(folder, "", names));
    // Pieces with equal bytes share one file, so distinct names are counted instead of records.
    // Three identical blocks XOR to the same block, which makes four records but two files: one
    // data, one checksum.
    std::set<std::string> distinct;
    for (const PieceRecord& piece : chunk.pieces) distinct.insert(PieceName(piece.hash, piece.size, piece.isChecksum));
    EXPECT_EQ(names.size(), distinct.size());
  }
}

TEST_F(PrepareTest, OneDataPieceGivesAChecksumPieceOfTheSameBytesPaddedToThePieceSize) {
  const std::string path = m_strFolder + "/source.bin";
  ASSERT_TRUE(WriteFile(path, "abc"));
  CUpload job;
  ASSERT_TRUE(job.SetGeometry(3, 1, 1, path));
  ChunkRecord chunk;
  chunk.isLast = true;
  ASSERT_TRUE(job.BuildChunkPieces(0, chunk, m_strFolder));
  ASSERT_EQ(chunk.pieces.size(), 2u);
  EXPECT_EQ(chunk.pieces[0].hash, chunk.pieces[1].hash);
  // Hash and size are equal here, so only the checksum flag keeps the two names, and therefore the
  // two files, apart.
  EXPECT_NE(PieceName(chunk.pieces[0].hash, 3, false), PieceName(chunk.pieces[1].hash, 3, true));
}

// The accepted form is 32 hex digits of either case, an underscore, a decimal size and at most one
// "_c" ending.
TEST(PieceFileNameTest, OnlyThePieceNameFormIsAPieceFile) {
  const std::string hash(32, 'a');
  const std::string mixed = "0123456789abcdefABCDEF0123456789";
  const struct {
    std::string name;
    bool piece;
  } cases[] = {
      {hash + "_12", true},       {hash + "_12_c", true},     {mixed + "_0", true},
      {hash + "_", false},        {hash + "_c", false},       {hash + "_12_d", false},
      {hash + "_1x", false},      {std::string(31, 'a') + "_1", false}, {std::string(33, 'a') + "_1", false},
      {"notes.txt", false},       {"g" + hash.substr(1) + "_1", false}, {hash + "_12_c_c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPieceFileName(c.name), c.piece) << c.name;
}

// Two writes of one path stand for two items with the same bytes. The first release must leave the
// file readable for the other item.
TEST_F(PrepareTest, SharedPieceFileIsDeletedOnlyAfterItsLastItem) {
  const std::string path = m_strFolder + "/" + std::string(32, 'e') + "_4";
  CPieceFiles files;
  ASSERT_TRUE(files.Write(path, "data", 4));
  ASSERT_TRUE(files.Write(path, "data", 4));
  EXPECT_EQ(files.Count(path), 2);
  EXPECT_TRUE(PieceFileHeld(path));
  files.Release(path);
  EXPECT_EQ(ReadFile(path), "data");
  files.Release(path);
  EXPECT_FALSE(platform::FileExists(path));
  EXPECT_FALSE(PieceFileHeld(path));
}

TEST_F(PrepareTest, FailedPieceFileWriteCountsNothing) {
  // A piece file is counted before it is written: a write that fails takes its count back.
  const std::string path = m_strFolder + "/missing/" + std::string(32, 'f') + "_4";
  // The parent folder is never created, which is what makes the write fail.
  CPieceFiles files;
  EXPECT_FALSE(files.Write(path, "data", 4));
  EXPECT_EQ(files.Count(path), 0);
  EXPECT_FALSE(PieceFileHeld(path));
}

// The held file is counted by a separate CPieceFiles object, not by the job that clears, so the
// clear has to respect counts made elsewhere in the process.
TEST_F(PrepareTest, FolderClearRemovesOnlyPieceFilesNoJobCountsInTheJobsOwnFolder) {
  const std::string held = std::string(32, '1') + "_4";
  const std::string stale = std::string(32, '2') + "_4_c";
  // Each of these misses the piece name form: no hash at all, a wrong ending, and a hash that is
  // too short.
  const std::vector<std::string> others = {"host.cfg", std::string(32, '3') + "_4_x", "abc_4"};
  CUpload job;
  job.SetWorkFolder(m_strFolder);
  const std::string own = job.WorkFolder();
  ASSERT_NE(own, m_strFolder);
  // A second call keeps the folder the job was given.
  job.SetWorkFolder(m_strFolder + "/elsewhere");
  EXPECT_EQ(job.WorkFolder(), own);
  CPieceFiles counted;  // files still to be sent
  // Named as the job names its piece files, from its own folder.
  ASSERT_TRUE(counted.Write(platform::JoinPath(own, held), "keep", 4));
  ASSERT_TRUE(WriteFile(own + "/" + stale, "gone"));
  for (const std::string& name : others) ASSERT_TRUE(WriteFile(own + "/" + name, "host"));
  // Outside the job's folder even a piece file nobody counts is someone else's.
  ASSERT_TRUE(WriteFile(m_strFolder + "/" + stale, "other host"));
  job.ClearWorkFolder();
  EXPECT_TRUE(platform::FileExists(platform::JoinPath(own, held)));
  EXPECT_FALSE(platform::FileExists(own + "/" + stale));
  for (const std::string& name : others) EXPECT_TRUE(platform::FileExists(own + "/" + name)) << name;
  EXPECT_EQ(ReadFile(m_strFolder + "/" + stale), "other host");
}

}  // namespace
}  // namespace vesk::test
