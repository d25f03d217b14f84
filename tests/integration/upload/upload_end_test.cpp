// How an upload ends: every stored piece reported before the status, a complete upload that no later pause,
// resume or stop turns into another status, a failure's own error code for the host, and a stopped storage
// server whose pieces go to another one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "upload/upload_data.h"
#include "upload_support.h"
#include "vesk/vesk.h"

namespace vesk::test {
namespace {

std::vector<std::string> SixServers() { return {"dak", "wem", "zor", "dak", "wem", "zor"}; }

// Runs Vesk_Upload on a thread of its own; Join waits for its result.
class UploadCall {
 public:
  UploadCall(std::string name, std::string path, int64_t size)
      : m_result(std::async(std::launch::async, [name, path, size] {
          return Vesk_Upload(name.c_str(), path.c_str(), size);
        })) {}
  int64_t Join() { return m_result.get(); }

 private:
  std::future<int64_t> m_result;
};

class UploadEndTest : public UploadTest {
 protected:
  // (server number, piece name) of every piece file lying under its final name on the storage servers.
  std::set<std::pair<int, std::string>> StoredPieces() {
    std::set<std::pair<int, std::string>> stored;
    for (int k = 0; k < m_stack->Count(); ++k) {
      std::error_code error;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(m_stack->ServerRoot(k), error)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && IsPieceFileName(name)) stored.insert({m_stack->ServerNo(k), name});
      }
    }
    return stored;
  }
  std::set<std::pair<int, std::string>> ReportedPieces() {
    std::set<std::pair<int, std::string>> reported;
    for (const PieceReport& report : PieceReports()) reported.insert({report.serverNo, report.Name()});
    return reported;
  }
  // No report of a piece, a chunk or the file comes after the first final status report (Y or F).
  void ExpectNothingAfterTheStatus() {
    bool status = false;
    for (const std::string& target : Targets()) {
      const std::string where = PathOf(target);
      const std::string value = QueryValue(target, "emStatus");
      if (where == "/upload/put_status.php" && (value == "Y" || value == "F")) status = true;
      if (status) {
        EXPECT_NE(where, "/upload/put_result.php") << target;
      }
    }
    EXPECT_TRUE(status);
  }
  // Waits (bounded) until the job log shows the complete status on its way.
  bool WaitForCompleteStatus() {
    return WaitUntil([&] { return UploadLog().find(": Complete is true") != std::string::npos; }, 20000);
  }
};

// A failing upload whose stored pieces' reports are still queued (each report is held 0.1 s): the pieces
// stored under their names are all reported, before the failed status, and the host reads the failure's
// own code rather than 0.
struct FailureCase {
  const char* what;
  std::vector<std::string> faults;  // storage_server.py options of servers 2 and 3 (a piece's primary and spare)
  bool stopped;                     // servers 2 and 3 are stopped instead
  bool storesFirst;                 // the other servers surely store pieces before the failure
  std::string reportFault;          // a control-server fault (JSON), or empty
  int hostError;                    // what Vesk_GetError reads after the call
};

TEST_F(UploadEndTest, FailedUploadReportsEveryStoredPieceBeforeItsStatusAndKeepsItsCode) {
  const std::vector<FailureCase> cases = {
      {"size never right", {"--size-reply", "wrong"}, false, true, "", 3},
      {"login refused", {"--refuse-login"}, false, false, "", 2},
      {"servers stopped", {}, true, false, "", 1},
      {"piece reports refused", {}, false, false,
       R"({"path": "/upload/put_result.php", "kind": "fail", "message": "busy", "sticky": true})", 3},
  };
  ASSERT_TRUE(StartStack(SixServers()));
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    m_stack->Reset();
    for (const int k : {2, 3}) {
      if (c.stopped) {
        m_stack->StopServer(k);
      } else {
        ASSERT_TRUE(m_stack->RestartServer(k, c.faults));
      }
    }
    m_stack->SetFault(c.reportFault.empty()
                          ? R"({"path": "/upload/put_result.php", "kind": "delay", "seconds": 0.1, "sticky": true})"
                          : c.reportFault);
    const std::string bytes = RandomBytes(1000003, 71);
    EXPECT_EQ(Upload("failing.bin", SourceFile("failing.bin", bytes), bytes.size()), 0);
    EXPECT_EQ(Vesk_GetState(), 6);
    EXPECT_EQ(Vesk_GetError(), c.hostError);
    if (c.reportFault.empty()) {
      const std::set<std::pair<int, std::string>> stored = StoredPieces();
      if (c.storesFirst) {
        EXPECT_FALSE(stored.empty());
      }
      EXPECT_EQ(ReportedPieces(), stored);
    }
    ExpectNothingAfterTheStatus();
    EXPECT_FALSE(Contains(StatusValues(), "Y"));
  }
}

// A pause while piece reports are held (0.3 s each): the call returns once every piece stored so far is
// reported, and the resumed upload completes.
TEST_F(UploadEndTest, PausedCallReturnsWithEveryStoredPieceReported) {
  ASSERT_TRUE(StartStack(SixServers()));
  m_stack->SetFault(R"({"path": "/upload/put_result.php", "kind": "delay", "seconds": 0.3, "sticky": true})");
  const std::string bytes = RandomBytes(1000003, 77);
  const std::string path = SourceFile("held.bin", bytes);
  UploadCall call("held.bin", path, static_cast<int64_t>(bytes.size()));
  ASSERT_TRUE(WaitUntil([&] { return UploadLog().find("RD Upload Complete(3)") != std::string::npos; }));
  Vesk_SetState(4);
  EXPECT_EQ(call.Join(), 0);
  EXPECT_EQ(Vesk_GetState(), 4);
  const std::set<std::pair<int, std::string>> stored = StoredPieces();
  EXPECT_GE(stored.size(), 3u);
  EXPECT_EQ(ReportedPieces(), stored);
  m_stack->ClearFaults();
  const int64_t fileNo = Upload("held.bin", path, bytes.size());
  ASSERT_GT(fileNo, 0) << UploadLog();
  ExpectStoredFile(bytes);
  EXPECT_EQ(StatusValues(), (std::vector<std::string>{"P", "U", "Y"}));
}

// The file report refused twice (after a pause that came once every piece was stored, while the piece
// reports were held 0.1 s each, so that only the file report meets the refusal): the failed status goes
// out, and the call answers what the control server was told, a failure, never the number of a complete
// file.
TEST_F(UploadEndTest, FileReportLostTwiceFailsTheUploadAsItsStatusSays) {
  ASSERT_TRUE(StartStack(SixServers()));
  m_stack->SetFault(R"({"path": "/upload/put_result.php", "kind": "delay", "seconds": 0.1, "sticky": true})");
  const std::string bytes = RandomBytes(300000, 79);
  const std::string path = SourceFile("unreported.bin", bytes);
  UploadCall call("unreported.bin", path, static_cast<int64_t>(bytes.size()));
  ASSERT_TRUE(WaitUntil([&] { return UploadLog().find("RD Upload Complete(6)") != std::string::npos; }));
  Vesk_SetState(4);
  ASSERT_EQ(call.Join(), 0);
  ASSERT_EQ(Vesk_GetState(), 4) << UploadLog();
  // No file report (a hash, neither a chunk nor a piece) went out before the pause.
  for (const std::string& target : Targets("/upload/put_result.php")) {
    ASSERT_FALSE(QueryValue(target, "nChunkOrder").empty() && !QueryValue(target, "sHash").empty()) << target;
  }
  m_stack->ClearFaults();
  m_stack->SetFault(R"({"path": "/upload/put_result.php", "kind": "fail", "message": "busy", "count": 2})");
  // The resuming call ends its job: its result is all the host reads of it.
  EXPECT_EQ(Upload("unreported.bin", path, bytes.size()), 0);
  EXPECT_EQ(StatusValues(), (std::vector<std::string>{"P", "U", "F"}));
  EXPECT_EQ(UploadLog().find("Upload Complete - End"), std::string::npos) << UploadLog();
}

// A host's pause, resume and stop while the complete status is on its way (its reply held 1.5 s): no
// other status follows it, the call returns the file number, and the file downloads back. The same for a
// close of an upload that was paused and resumed before (a close stops a resumed upload).
TEST_F(UploadEndTest, CompleteStatusOnItsWayIsTheLastStatus) {
  ASSERT_TRUE(StartStack(SixServers()));
  const std::string held = R"({"path": "/upload/put_status.php", "kind": "delay", "seconds": 1.5})";
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "paused, resumed and stopped");
    // A fresh job log for each round: the waits below read it.
    Vesk_Close();
    std::filesystem::remove(m_stack->LogDir() + "/UploadLog.txt");
    ASSERT_EQ(Vesk_Login(CorvaneStack::kUser, CorvaneStack::kPassword), 1);
    m_stack->Reset();
    const std::string name = close ? "closed.bin" : "paused.bin";
    const std::string bytes = RandomBytes(300000, close ? 73 : 74);
    const std::string path = SourceFile(name, bytes);
    if (close) {
      // Each piece report held: paused and resumed after its first piece, the upload runs on in state 3.
      m_stack->SetFault(R"({"path": "/upload/put_result.php", "kind": "delay", "seconds": 0.3, "sticky": true})");
      UploadCall call(name, path, static_cast<int64_t>(bytes.size()));
      ASSERT_TRUE(WaitUntil([&] { return UploadLog().find("RD Upload Complete(") != std::string::npos; }));
      Vesk_SetState(4);
      EXPECT_EQ(call.Join(), 0);
      UploadCall resumed(name, path, static_cast<int64_t>(bytes.size()));
      ASSERT_TRUE(WaitUntil([&] { return StatusValues().size() == 2; }));
      m_stack->SetFault(held);
      ASSERT_TRUE(WaitForCompleteStatus()) << UploadLog();
      Vesk_Close();
      resumed.Join();
      ASSERT_EQ(Vesk_Login(CorvaneStack::kUser, CorvaneStack::kPassword), 1);
    } else {
      m_stack->SetFault(held);
      UploadCall call(name, path, static_cast<int64_t>(bytes.size()));
      ASSERT_TRUE(WaitForCompleteStatus()) << UploadLog();
      Vesk_SetState(4);
      Vesk_SetState(3);
      Vesk_SetStop();
      const int64_t fileNo = call.Join();
      ASSERT_GT(fileNo, 0) << UploadLog();
      EXPECT_EQ(Vesk_GetState(), 5);
      EXPECT_EQ(Md5Hex(DownloadBack(fileNo, name)), Md5Hex(bytes));
    }
    const std::vector<std::string> status = StatusValues();
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.back(), "Y") << ::testing::PrintToString(status);
    EXPECT_EQ(std::count(status.begin(), status.end(), "Y"), 1);
    ExpectNothingAfterTheStatus();
  }
}

// One of six storage servers stopped: every piece meant for it goes to another server, the upload completes
// and the file downloads back whole.
TEST_F(UploadEndTest, OneStoppedServerOfSixLeavesTheUploadComplete) {
  ASSERT_TRUE(StartStack(SixServers()));
  m_stack->StopServer(2);
  const std::string bytes = RandomBytes(1000003, 75);
  const int64_t fileNo = Upload("five.bin", SourceFile("five.bin", bytes), bytes.size());
  ASSERT_GT(fileNo, 0) << UploadLog();
  EXPECT_EQ(Vesk_GetState(), 5);
  for (const PieceReport& p : PieceReports()) EXPECT_NE(p.serverNo, m_stack->ServerNo(2));
  ExpectStoredFile(bytes);
  EXPECT_TRUE(Contains(ErrorCodes(), "F1"));
  EXPECT_EQ(StatusValues(), std::vector<std::string>{"Y"});
  EXPECT_EQ(Md5Hex(DownloadBack(fileNo, "five.bin")), Md5Hex(bytes));
}

}  // namespace
}  // namespace vesk::test
