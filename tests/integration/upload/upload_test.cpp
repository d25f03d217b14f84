// The upload calls end to end against a local control server and storage servers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "api/session_state.h"
#include "platform/clock.h"
#include "platform/folder.h"
#include "platform/paths.h"
#include "upload/upload_data.h"
#include "upload_stack.h"
#include "vesk/vesk.h"

namespace vesk::test {
namespace {

constexpr int kPieceSize = 65536;

struct PieceReport {
  int chunk = 0;
  int order = 0;
  std::string hash;
  uint64_t size = 0;
  int serverNo = 0;
  std::string Name() const { return PieceName(hash, size, order == 0); }
};

std::vector<PieceReport> PieceReports(UploadStack& stack) {
  std::vector<PieceReport> reports;
  for (const std::string& target : stack.Requests("/upload/put_result.php")) {
    if (QueryValue(target, "nRaidOrder").empty()) continue;
    PieceReport report;
    report.chunk = std::stoi(QueryValue(target, "nChunkOrder"));
    report.order = std::stoi(QueryValue(target, "nRaidOrder"));
    report.hash = QueryValue(target, "sHash");
    report.size = std::stoull(QueryValue(target, "nSize"));
    report.serverNo = std::stoi(QueryValue(target, "nServerNo"));
    reports.push_back(report);
  }
  return reports;
}

// Every reported piece lies on its server under its name with its bytes; the data pieces in order give back
// the file.
void ExpectStoredFile(UploadStack& stack, const std::string& bytes) {
  std::map<std::pair<int, int>, std::string> data;
  for (const PieceReport& report : PieceReports(stack)) {
    const size_t k = static_cast<size_t>(report.serverNo - 1);
    ASSERT_LT(k, stack.ServerCount());
    ASSERT_TRUE(stack.HasPiece(k, report.Name())) << report.Name() << " on server " << k;
    const std::string piece = stack.Piece(k, report.Name());
    EXPECT_EQ(piece.size(), report.size);
    EXPECT_EQ(Md5Hex(piece), report.hash);
    if (report.order > 0) data[{report.chunk, report.order}] = piece;
  }
  std::string joined;
  for (const auto& [key, piece] : data) joined += piece;
  EXPECT_EQ(joined.size(), bytes.size());
  EXPECT_TRUE(joined == bytes) << "the stored data pieces do not give back the file";
}

std::vector<std::string> StatusValues(UploadStack& stack) {
  std::vector<std::string> values;
  for (const std::string& target : stack.Requests("/upload/put_status.php")) {
    values.push_back(QueryValue(target, "emStatus"));
  }
  return values;
}

std::vector<std::string> ErrorCodes(UploadStack& stack) {
  std::vector<std::string> codes;
  for (const std::string& target : stack.Requests("/error/put_error_log.php")) {
    codes.push_back(QueryValue(target, "sCode"));
  }
  return codes;
}

bool Contains(const std::vector<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// No storage password in the logs or in anything sent to the control server.
void ExpectNoPasswords(UploadStack& stack) {
  const std::string secret = "pw-secret";
  EXPECT_EQ(stack.UploadLog().find(secret), std::string::npos);
  EXPECT_EQ(stack.LibraryLog().find(secret), std::string::npos);
  for (const std::string& target : stack.Requests()) {
    if (PathOf(target) == "/_admin/requests") continue;
    EXPECT_EQ(target.find(secret), std::string::npos) << target;
  }
}

// Polls (bounded) until the condition holds.
template <typename Condition>
bool WaitUntil(Condition condition, int timeoutMs = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    platform::SleepMilliseconds(5);
  }
  return condition();
}

// Runs Vesk_Upload on a thread of its own (joined by Join).
class UploadCall {
 public:
  UploadCall(std::string name, std::string path, int64_t size) {
    m_thread = std::thread([this, name, path, size] {
      m_result = Vesk_Upload(name.c_str(), path.c_str(), size);
      m_done = true;
    });
  }
  ~UploadCall() { Join(); }
  bool Done() const { return m_done; }
  int64_t Join() {
    if (m_thread.joinable()) m_thread.join();
    return m_result;
  }

 private:
  std::thread m_thread;
  std::atomic<bool> m_done{false};
  int64_t m_result = -1;
};

class UploadTest : public ::testing::Test {
 protected:
  void TearDown() override { m_stack.Stop(); }

  // Writes bytes to a file of the stack's base folder.
  std::string SourceFile(const std::string& name, const std::string& bytes) {
    const std::string path = m_stack.LogFolder() + "/../" + name;
    EXPECT_TRUE(WriteFile(path, bytes));
    return path;
  }
  int64_t Upload(const std::string& name, const std::string& path, size_t size) {
    return Vesk_Upload(name.c_str(), path.c_str(), static_cast<int64_t>(size));
  }
  std::vector<StorageSpec> Mixed(size_t count) {
    std::vector<StorageSpec> specs(count);
    const char* types[] = {"dak", "wem", "zor"};
    for (size_t k = 0; k < count; ++k) specs[k].type = types[k % 3];
    return specs;
  }
  std::vector<std::string> PieceFilesLeft() {
    std::vector<std::string> names;
    platform::ListFiles(m_stack.WorkFolder(), "", names);
    std::vector<std::string> pieces;
    for (const std::string& name : names) {
      if (IsPieceFileName(name)) pieces.push_back(name);
    }
    return pieces;
  }

  UploadStack m_stack;
};

TEST_F(UploadTest, MultiChunkFileIsStoredReportedInOrderAndKnownAfterwards) {
  ASSERT_TRUE(m_stack.Start(Mixed(6), kPieceSize));
  const std::string bytes = RandomBytes(1000003, 11);
  const std::string path = SourceFile("multi.bin", bytes);
  const int64_t fileNo = Upload("multi.bin", path, bytes.size());
  ASSERT_GT(fileNo, 0);
  EXPECT_EQ(Vesk_GetState(), 5);
  EXPECT_EQ(Vesk_GetUploadSize(), static_cast<int64_t>(bytes.size()));
  ExpectStoredFile(m_stack, bytes);

  const std::vector<PieceReport> pieces = PieceReports(m_stack);
  std::set<std::pair<int, int>> distinct;
  int chunks = 0;
  for (const PieceReport& p : pieces) {
    distinct.insert({p.chunk, p.order});
    chunks = std::max(chunks, p.chunk);
  }
  ASSERT_GE(chunks, 2);
  EXPECT_EQ(distinct.size(), pieces.size());
  EXPECT_EQ(static_cast<int>(pieces.size()), chunks * 6);
  // Item i (chunk-major, then order 1..5 and the checksum piece) goes to server i mod 6.
  for (const PieceReport& p : pieces) {
    const int index = (p.chunk - 1) * 6 + (p.order == 0 ? 5 : p.order - 1);
    EXPECT_EQ(p.serverNo, index % 6 + 1) << "chunk " << p.chunk << " order " << p.order;
  }

  // Order of the reports: pieces; a chunk once five of its pieces and its checksum piece are reported; the
  // file report with the full hash after the last piece; the status Y last.
  std::map<int, int> piecesOfChunk;
  std::set<int> checksumDone;
  bool fileReported = false;
  for (const std::string& target : m_stack.Requests()) {
    const std::string where = PathOf(target);
    if (where == "/upload/put_result.php") {
      ASSERT_FALSE(fileReported) << target;
      if (!QueryValue(target, "nRaidOrder").empty()) {
        const int chunk = std::stoi(QueryValue(target, "nChunkOrder"));
        ++piecesOfChunk[chunk];
        if (QueryValue(target, "nRaidOrder") == "0") checksumDone.insert(chunk);
      } else if (!QueryValue(target, "nChunkOrder").empty()) {
        EXPECT_NE(target.find("&&sHash="), std::string::npos);
        const int chunk = std::stoi(QueryValue(target, "nChunkOrder"));
        EXPECT_GE(piecesOfChunk[chunk], 5);
        EXPECT_TRUE(checksumDone.count(chunk));
      } else {
        EXPECT_EQ(QueryValue(target, "sHash"), Md5Hex(bytes));
        EXPECT_EQ(static_cast<int>(pieces.size()), chunks * 6);
        fileReported = true;
      }
    }
  }
  EXPECT_TRUE(fileReported);
  EXPECT_EQ(StatusValues(m_stack), std::vector<std::string>{"Y"});
  const std::string file = m_stack.Admin("GET", "/_admin/file?nFileNo=" + std::to_string(fileNo));
  EXPECT_NE(file.find(Md5Hex(bytes)), std::string::npos);
  EXPECT_TRUE(PieceFilesLeft().empty());
  ExpectNoPasswords(m_stack);

  // The same file again: the service knows it, nothing is sent.
  const size_t storesBefore = m_stack.Requests("/upload/put_result.php").size();
  EXPECT_EQ(Upload("multi.bin", path, bytes.size()), fileNo);
  EXPECT_EQ(m_stack.Requests("/upload/put_result.php").size(), storesBefore);
}

TEST_F(UploadTest, FileStillUploadingElsewhereReturnsItsNumberWithoutTransfer) {
  ASSERT_TRUE(m_stack.Start(Mixed(2), kPieceSize));
  m_stack.Fault(R"({"path": "/upload/get_server_list.php", "kind": "body", "body":
    "<aUpload><nResult>0</nResult><sMessage>file uploading</sMessage><nFileNo>4242</nFileNo></aUpload>"})");
  const std::string bytes = RandomBytes(5000, 3);
  const std::string path = SourceFile("busy.bin", bytes);
  EXPECT_EQ(Upload("busy.bin", path, bytes.size()), 4242);
  EXPECT_TRUE(m_stack.Requests("/upload/put_result.php").empty());
  EXPECT_TRUE(m_stack.Commands(0).empty());
}

TEST_F(UploadTest, DeadPrimaryServerHandsThePieceToTheSpare) {
  // 1 to 4 bytes: one chunk of one data piece and its checksum piece; three servers give each a spare.
  ASSERT_TRUE(m_stack.Start(Mixed(3), kPieceSize));
  m_stack.StopServer(0);
  const std::string bytes = "abc";
  const std::string path = SourceFile("tiny.bin", bytes);
  const int64_t fileNo = Upload("tiny.bin", path, bytes.size());
  ASSERT_GT(fileNo, 0);
  const std::vector<PieceReport> pieces = PieceReports(m_stack);
  ASSERT_EQ(pieces.size(), 2u);
  for (const PieceReport& p : pieces) EXPECT_NE(p.serverNo, 1);
  ExpectStoredFile(m_stack, bytes);
  EXPECT_TRUE(Contains(ErrorCodes(m_stack), "F1"));
  EXPECT_EQ(StatusValues(m_stack), std::vector<std::string>{"Y"});
  ExpectNoPasswords(m_stack);
}

TEST_F(UploadTest, ServerKeepingAWrongSizeFailsThePieceAfterFourStores) {
  StorageSpec wrong;
  wrong.options = {"--size-reply", "wrong"};
  ASSERT_TRUE(m_stack.Start({wrong}, kPieceSize));
  const std::string bytes = RandomBytes(3000, 5);
  const std::string path = SourceFile("wrong.bin", bytes);
  EXPECT_EQ(Upload("wrong.bin", path, bytes.size()), 0);
  EXPECT_EQ(Vesk_GetState(), 6);
  std::map<std::string, int> stores;
  for (const std::string& command : m_stack.Commands(0)) {
    if (command.rfind("STOR ", 0) == 0) ++stores[command.substr(5)];
  }
  ASSERT_FALSE(stores.empty());
  int most = 0;
  for (const auto& [name, count] : stores) most = std::max(most, count);
  EXPECT_EQ(most, 4);
  EXPECT_TRUE(Contains(StatusValues(m_stack), "F"));
  EXPECT_FALSE(Contains(StatusValues(m_stack), "Y"));
  ExpectNoPasswords(m_stack);
}

TEST_F(UploadTest, PieceReportFailingOnceIsSentAgainAndTheUploadCompletes) {
  ASSERT_TRUE(m_stack.Start(Mixed(3), kPieceSize));
  m_stack.Fault(R"({"path": "/upload/put_result.php", "kind": "fail", "message": "busy", "count": 1})");
  const std::string bytes = RandomBytes(200000, 9);
  const std::string path = SourceFile("retry.bin", bytes);
  const int64_t fileNo = Upload("retry.bin", path, bytes.size());
  ASSERT_GT(fileNo, 0);
  EXPECT_TRUE(Contains(ErrorCodes(m_stack), "R1"));
  EXPECT_EQ(StatusValues(m_stack), std::vector<std::string>{"Y"});
  ExpectStoredFile(m_stack, bytes);
}

TEST_F(UploadTest, PauseResumeAndPauseAgainThenFinish) {
  std::vector<StorageSpec> slow = Mixed(3);
  for (StorageSpec& spec : slow) spec.options = {"--stor-rate", "400000"};
  ASSERT_TRUE(m_stack.Start(slow, kPieceSize));
  const std::string bytes = RandomBytes(1500000, 13);
  const std::string path = SourceFile("pause.bin", bytes);
  int64_t skipAtFirstPause = 0;
  for (int round = 0; round < 2; ++round) {
    UploadCall call("pause.bin", path, static_cast<int64_t>(bytes.size()));
    const int64_t before = Vesk_GetUploadSize();
    ASSERT_TRUE(WaitUntil([&] { return Vesk_GetUploadSize() > before + 100000; }));
    Vesk_SetState(4);
    EXPECT_EQ(call.Join(), 0);
    EXPECT_EQ(Vesk_GetState(), 4);
    const int64_t skip = Vesk_UploadSkipSize();
    EXPECT_GT(skip, before);
    EXPECT_LE(skip, Vesk_GetUploadSize());
    if (round == 1) {
      EXPECT_GT(skip, skipAtFirstPause);
    }
    skipAtFirstPause = skip;
  }
  // Called again with the same values, the paused upload goes on to its end.
  const int64_t fileNo = Upload("pause.bin", path, bytes.size());
  ASSERT_GT(fileNo, 0);
  ExpectStoredFile(m_stack, bytes);
  const std::vector<std::string> status = StatusValues(m_stack);
  EXPECT_EQ(std::count(status.begin(), status.end(), "P"), 2);
  EXPECT_EQ(std::count(status.begin(), status.end(), "U"), 2);
  EXPECT_EQ(status.back(), "Y");
}

TEST_F(UploadTest, StopDuringAPauseEndsTheJobWithCodeNine) {
  std::vector<StorageSpec> slow = Mixed(2);
  for (StorageSpec& spec : slow) spec.options = {"--stor-rate", "200000"};
  ASSERT_TRUE(m_stack.Start(slow, kPieceSize));
  const std::string bytes = RandomBytes(1000000, 17);
  const std::string path = SourceFile("stop.bin", bytes);
  UploadCall call("stop.bin", path, static_cast<int64_t>(bytes.size()));
  ASSERT_TRUE(WaitUntil([] { return Vesk_GetUploadSize() > 0; }));
  Vesk_SetStop();  // pauses
  EXPECT_EQ(call.Join(), 0);
  EXPECT_EQ(Vesk_GetState(), 4);
  const auto start = std::chrono::steady_clock::now();
  Vesk_Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(Vesk_GetState(), 0);
  EXPECT_TRUE(Contains(ErrorCodes(m_stack), "F9"));
  EXPECT_EQ(StatusValues(m_stack).back(), "F");
  EXPECT_FALSE(Contains(StatusValues(m_stack), "Y"));
}

TEST_F(UploadTest, CloseStopsAParkedUpload) {
  std::vector<StorageSpec> slow = Mixed(2);
  for (StorageSpec& spec : slow) spec.options = {"--stor-rate", "300000"};
  ASSERT_TRUE(m_stack.Start(slow, kPieceSize));
  const std::string first = RandomBytes(1000000, 19);
  const std::string firstPath = SourceFile("first.bin", first);
  {
    UploadCall call("first.bin", firstPath, static_cast<int64_t>(first.size()));
    ASSERT_TRUE(WaitUntil([] { return Vesk_GetUploadSize() > 0; }));
    Vesk_SetState(4);
    EXPECT_EQ(call.Join(), 0);
  }
  // Another file parks the paused one and runs to its end.
  const std::string second = "0123456789abcdefghij";
  const std::string secondPath = SourceFile("second.bin", second);
  ASSERT_GT(Upload("second.bin", secondPath, second.size()), 0);
  ASSERT_EQ(g_pausedUploads.size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  Vesk_Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_TRUE(g_pausedUploads.empty());
  EXPECT_EQ(g_pUpload.load(), nullptr);
  const std::vector<std::string> status = StatusValues(m_stack);
  EXPECT_EQ(std::count(status.begin(), status.end(), "Y"), 1);
  EXPECT_EQ(status.back(), "F");
}

TEST_F(UploadTest, RepeatedIdenticalPiecesAreAllStored) {
  ASSERT_TRUE(m_stack.Start(Mixed(6), kPieceSize));
  // Zero-filled regions and a repeated block: many pieces of each chunk have the same content and name.
  std::string bytes(700000, '\0');
  const std::string block = RandomBytes(kPieceSize, 23);
  for (size_t at = 300000; at + block.size() <= 600000; at += block.size()) bytes.replace(at, block.size(), block);
  const std::string path = SourceFile("zeros.bin", bytes);
  const int64_t fileNo = Upload("zeros.bin", path, bytes.size());
  ASSERT_GT(fileNo, 0);
  std::set<std::string> names;
  const std::vector<PieceReport> pieces = PieceReports(m_stack);
  for (const PieceReport& p : pieces) names.insert(p.Name());
  EXPECT_LT(names.size(), pieces.size());
  ExpectStoredFile(m_stack, bytes);
  EXPECT_TRUE(PieceFilesLeft().empty());
}

TEST_F(UploadTest, EmptyFileFailsWithoutStoringAnything) {
  ASSERT_TRUE(m_stack.Start(Mixed(2), kPieceSize));
  const std::string path = SourceFile("empty.bin", "");
  EXPECT_EQ(Upload("empty.bin", path, 0), 0);
  EXPECT_EQ(Vesk_GetState(), 6);
  EXPECT_TRUE(Contains(ErrorCodes(m_stack), "M1"));
  EXPECT_TRUE(PieceReports(m_stack).empty());
  for (size_t k = 0; k < 2; ++k) {
    for (const std::string& command : m_stack.Commands(k)) EXPECT_NE(command.rfind("STOR", 0), 0u) << command;
  }
  EXPECT_EQ(StatusValues(m_stack).back(), "F");
}

TEST_F(UploadTest, FileChangingSizeAfterRegistrationFails) {
  ASSERT_TRUE(m_stack.Start(Mixed(2), kPieceSize));
  const std::string bytes = RandomBytes(300000, 29);
  const std::string path = SourceFile("grow.bin", bytes);
  // The registration reply is held back while the file grows.
  m_stack.Fault(R"({"path": "/upload/get_server_list.php", "kind": "delay", "seconds": 1})");
  std::thread grow([&] {
    platform::SleepMilliseconds(300);
    WriteFile(path, bytes + "more");
  });
  EXPECT_EQ(Upload("grow.bin", path, bytes.size()), 0);
  grow.join();
  EXPECT_EQ(Vesk_GetState(), 6);
  EXPECT_TRUE(PieceReports(m_stack).empty());
  for (const std::string& target : m_stack.Requests("/upload/put_result.php")) ADD_FAILURE() << target;
  EXPECT_TRUE(Contains(ErrorCodes(m_stack), "M1"));
  EXPECT_FALSE(Contains(StatusValues(m_stack), "Y"));
}

TEST_F(UploadTest, HostFilesInTheWorkingFolderSurvive) {
  // A folder named without a trailing separator is used as it is: it may hold the host's own files.
  const std::string host = MakeTempFolder("host-folder");
  const std::string stale = std::string(32, 'a') + "_12";
  for (const std::string& name : {std::string("notes.txt"), std::string("abc_123"), std::string(32, 'b') + "_x",
                                  std::string(31, 'c') + "_1", stale}) {
    ASSERT_TRUE(WriteFile(host + "/" + name, "keep"));
  }
  ASSERT_TRUE(m_stack.Start(Mixed(2), kPieceSize, host));
  const std::string bytes = RandomBytes(100000, 31);
  const std::string path = SourceFile("host.bin", bytes);
  ASSERT_GT(Upload("host.bin", path, bytes.size()), 0);
  std::vector<std::string> names;
  ASSERT_TRUE(platform::ListFiles(host, "", names));
  EXPECT_EQ(names, (std::vector<std::string>{"abc_123", std::string(32, 'b') + "_x", std::string(31, 'c') + "_1",
                                             "notes.txt"}));
  m_stack.Stop();
  RemoveTree(host);
}

}  // namespace
}  // namespace vesk::test
