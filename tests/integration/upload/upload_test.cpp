// The upload calls end to end against a local control server and storage servers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "api/session_state.h"
#include "api/upload_jobs.h"
#include "platform/clock.h"
#include "platform/folder.h"
#include "platform/paths.h"
#include "upload/upload_data.h"
#include "support/environment.h"
#include "upload/upload.h"
#include "upload_support.h"
#include "vesk/vesk.h"

namespace vesk::test {
namespace {

std::vector<std::string> Mixed(size_t count) {
  const char* types[] = {"dak", "wem", "zor"};
  std::vector<std::string> out;
  for (size_t k = 0; k < count; ++k) out.push_back(types[k % 3]);
  return out;
}

// storage_server.py options that slow down every STOR of count servers.
std::vector<std::vector<std::string>> Slow(size_t count, const std::string& rate) {
  return std::vector<std::vector<std::string>>(count, {"--stor-rate", rate});
}

TEST_F(UploadTest, MultiChunkFileIsStoredReportedInOrderAndDownloadedBack) {
  ASSERT_TRUE(StartStack(Mixed(6)));
  const std::string bytes = RandomBytes(1000003, 11);
  const std::string path = SourceFile("multi.bin", bytes);
  const int64_t fileNo = Upload("multi.bin", path, bytes.size());
  ASSERT_GT(fileNo, 0);
  EXPECT_EQ(Vesk_GetState(), 5);
  // A pause that comes after the end changes nothing.
  Vesk_SetState(4);
  EXPECT_EQ(Vesk_GetState(), 5);
  EXPECT_EQ(Vesk_GetUploadSize(), static_cast<int64_t>(bytes.size()));
  ExpectStoredFile(bytes);

  const std::vector<PieceReport> pieces = PieceReports();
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
  for (const std::string& target : Targets()) {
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
  EXPECT_EQ(StatusValues(), std::vector<std::string>{"Y"});
  const std::string file = m_stack->Admin("GET", "/_admin/file?nFileNo=" + std::to_string(fileNo));
  EXPECT_NE(file.find(Md5Hex(bytes)), std::string::npos);
  EXPECT_TRUE(PieceFilesLeft().empty());
  ExpectNoPasswords();

  // Downloaded back by its number with the download engine.
  const std::string target = m_stack->WorkDir() + "/back";
  ASSERT_TRUE(platform::CreateDirectory(target));
  ASSERT_TRUE(Vesk_Download(target.c_str(), "multi.bin", fileNo, 0));
  EXPECT_EQ(Md5Hex(ReadFile(target + "/multi.bin")), Md5Hex(bytes));

  // The same file again: the service knows it, nothing is sent.
  const size_t storesBefore = Targets("/upload/put_result.php").size();
  EXPECT_EQ(Upload("multi.bin", path, bytes.size()), fileNo);
  // Its job ended at once: nothing is current, no error is read.
  EXPECT_EQ(Vesk_GetState(), 0);
  EXPECT_EQ(Vesk_GetError(), VESK_ERROR_NO_JOB);
  EXPECT_EQ(Targets("/upload/put_result.php").size(), storesBefore);
}

TEST_F(UploadTest, FileStillUploadingElsewhereReturnsItsNumberWithoutTransfer) {
  ASSERT_TRUE(StartStack(Mixed(2)));
  m_stack->SetFault(R"({"path": "/upload/get_server_list.php", "kind": "body", "body":
    "<aUpload><nResult>0</nResult><sMessage>file uploading</sMessage><nFileNo>4242</nFileNo></aUpload>"})");
  const std::string bytes = RandomBytes(5000, 3);
  const std::string path = SourceFile("busy.bin", bytes);
  EXPECT_EQ(Upload("busy.bin", path, bytes.size()), 4242);
  // Not a file that exists: the host reads that another upload of the same bytes is in progress.
  EXPECT_EQ(Vesk_GetState(), VESK_STATE_FAILED);
  EXPECT_EQ(Vesk_GetError(), VESK_ERROR_UPLOAD_IN_PROGRESS);
  EXPECT_TRUE(Targets("/upload/put_result.php").empty());
  EXPECT_TRUE(m_stack->Commands(0).empty());
}

TEST_F(UploadTest, RegistrationAnsweredLoginErrorLogsInAgainOnceAndGoesOn) {
  ASSERT_TRUE(StartStack(Mixed(2)));
  m_stack->SetFault(R"({"path": "/upload/get_server_list.php", "kind": "login_error", "count": 1})");
  const std::string bytes = RandomBytes(20000, 41);
  const std::string path = SourceFile("relogin.bin", bytes);
  ASSERT_GT(Upload("relogin.bin", path, bytes.size()), 0);
  EXPECT_EQ(Targets("/upload/get_server_list.php").size(), 2u);
  // The host's login, then the fallback account's between the two registrations.
  std::vector<std::string> order;
  for (const std::string& target : Targets()) {
    const std::string where = PathOf(target);
    if (where == "/member/login_act.php" || where == "/upload/get_server_list.php") order.push_back(where);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"/member/login_act.php", "/upload/get_server_list.php",
                                             "/member/login_act.php", "/upload/get_server_list.php"}));
  ExpectStoredFile(bytes);
}

TEST_F(UploadTest, JobsThatNeverStartedDoNotHoldUpTheNextCallOrTheClose) {
  ASSERT_TRUE(StartStack(Mixed(2)));
  const std::string bytes = RandomBytes(20000, 43);
  const std::string path = SourceFile("never.bin", bytes);
  // A refused registration, then a registration without chunk counts: neither job has threads to wait for.
  m_stack->SetFault(R"({"path": "/upload/get_server_list.php", "kind": "fail", "message": "no room"})");
  m_stack->SetFault(R"({"path": "/upload/get_server_list.php", "kind": "body", "body":
    "<aUpload><nResult>1</nResult><sMessage>ok</sMessage><nFileNo>77</nFileNo></aUpload>"})");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Upload("never.bin", path, bytes.size()), 0);
  EXPECT_EQ(Upload("never.bin", path, bytes.size()), 0);
  EXPECT_EQ(Vesk_GetState(), 6);
  Vesk_Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(g_pUpload.load(), nullptr);
  EXPECT_TRUE(PieceReports().empty());
}

TEST_F(UploadTest, DeadPrimaryServerHandsThePieceToTheSpare) {
  // 1 to 4 bytes: one chunk of one data piece and its checksum piece; three servers give each a spare.
  ASSERT_TRUE(StartStack(Mixed(3)));
  m_stack->StopServer(0);
  const std::string bytes = "abc";
  const std::string path = SourceFile("tiny.bin", bytes);
  const int64_t fileNo = Upload("tiny.bin", path, bytes.size());
  ASSERT_GT(fileNo, 0);
  const std::vector<PieceReport> pieces = PieceReports();
  ASSERT_EQ(pieces.size(), 2u);
  for (const PieceReport& p : pieces) EXPECT_NE(p.serverNo, 1);
  ExpectStoredFile(bytes);
  EXPECT_TRUE(Contains(ErrorCodes(), "F1"));
  EXPECT_EQ(StatusValues(), std::vector<std::string>{"Y"});
  ExpectNoPasswords();
}

TEST_F(UploadTest, ServerKeepingAWrongSizeFailsThePieceAfterFourStores) {
  ASSERT_TRUE(StartStack({"wem"}, {{"--size-reply", "wrong"}}));
  const std::string bytes = RandomBytes(3000, 5);
  const std::string path = SourceFile("wrong.bin", bytes);
  EXPECT_EQ(Upload("wrong.bin", path, bytes.size()), 0);
  EXPECT_EQ(Vesk_GetState(), 6);
  std::map<std::string, int> stores;
  for (const std::string& command : m_stack->Commands(0)) {
    if (command.rfind("STOR ", 0) == 0) ++stores[command.substr(5)];
  }
  ASSERT_FALSE(stores.empty());
  int most = 0;
  for (const auto& [name, count] : stores) most = std::max(most, count);
  EXPECT_EQ(most, 4);
  EXPECT_TRUE(Contains(StatusValues(), "F"));
  EXPECT_FALSE(Contains(StatusValues(), "Y"));
  ExpectNoPasswords();
}

TEST_F(UploadTest, PieceReportFailingOnceIsSentAgainAndTheUploadCompletes) {
  ASSERT_TRUE(StartStack(Mixed(3)));
  m_stack->SetFault(R"({"path": "/upload/put_result.php", "kind": "fail", "message": "busy", "count": 1})");
  const std::string bytes = RandomBytes(200000, 9);
  const std::string path = SourceFile("retry.bin", bytes);
  const int64_t fileNo = Upload("retry.bin", path, bytes.size());
  ASSERT_GT(fileNo, 0);
  EXPECT_TRUE(Contains(ErrorCodes(), "R1"));
  EXPECT_EQ(StatusValues(), std::vector<std::string>{"Y"});
  ExpectStoredFile(bytes);
}

TEST_F(UploadTest, PauseResumeAndPauseAgainThenFinish) {
  ASSERT_TRUE(StartStack(Mixed(3), Slow(3, "400000")));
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
    // The scheduler applies the pause to the workers on its next pass, and notes the size there.
    EXPECT_TRUE(WaitUntil([&] { return Vesk_UploadSkipSize() > before; }));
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
  ASSERT_GT(fileNo, 0) << UploadLog();
  ExpectStoredFile(bytes);
  // The data maker's pool, held by the pauses, still queued the items in chunk order.
  ExpectQueuedInChunkOrder();
  const std::vector<std::string> status = StatusValues();
  EXPECT_EQ(std::count(status.begin(), status.end(), "P"), 2);
  EXPECT_EQ(std::count(status.begin(), status.end(), "U"), 2);
  EXPECT_EQ(status.back(), "Y");
}

TEST_F(UploadTest, StopDuringAPauseEndsTheJobWithCodeNine) {
  ASSERT_TRUE(StartStack(Mixed(2), Slow(2, "200000")));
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
  EXPECT_TRUE(Contains(ErrorCodes(), "F9"));
  EXPECT_EQ(StatusValues().back(), "F");
  EXPECT_FALSE(Contains(StatusValues(), "Y"));
}

TEST_F(UploadTest, CloseStopsAParkedUpload) {
  ASSERT_TRUE(StartStack(Mixed(2), Slow(2, "300000")));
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
  const std::vector<std::string> status = StatusValues();
  EXPECT_EQ(std::count(status.begin(), status.end(), "Y"), 1);
  EXPECT_EQ(status.back(), "F");
}

TEST_F(UploadTest, RepeatedIdenticalPiecesAreAllStored) {
  ASSERT_TRUE(StartStack(Mixed(6)));
  // Zero-filled regions and a repeated block: many pieces of each chunk have the same content and name.
  std::string bytes(700000, '\0');
  const std::string block = RandomBytes(kUploadPieceSize, 23);
  for (size_t at = 300000; at + block.size() <= 600000; at += block.size())
    bytes.replace(at, block.size(), block);
  const std::string path = SourceFile("zeros.bin", bytes);
  const int64_t fileNo = Upload("zeros.bin", path, bytes.size());
  ASSERT_GT(fileNo, 0);
  std::set<std::string> names;
  const std::vector<PieceReport> pieces = PieceReports();
  for (const PieceReport& p : pieces) names.insert(p.Name());
  EXPECT_LT(names.size(), pieces.size());
  ExpectStoredFile(bytes);
  EXPECT_TRUE(PieceFilesLeft().empty());
}

TEST_F(UploadTest, FileChangingSizeAfterRegistrationFails) {
  ASSERT_TRUE(StartStack(Mixed(2)));
  const std::string bytes = RandomBytes(300000, 29);
  const std::string path = SourceFile("grow.bin", bytes);
  // The registration reply is held back while the file grows.
  m_stack->SetFault(R"({"path": "/upload/get_server_list.php", "kind": "delay", "seconds": 1})");
  std::thread grow([&] {
    platform::SleepMilliseconds(300);
    WriteFile(path, bytes + "more");
  });
  EXPECT_EQ(Upload("grow.bin", path, bytes.size()), 0);
  grow.join();
  EXPECT_EQ(Vesk_GetState(), 6);
  // The failure says why.
  EXPECT_EQ(Vesk_GetError(), VESK_ERROR_SOURCE_CHANGED);
  EXPECT_NE(UploadLog().find(path + " changed while it was uploaded: its size is"), std::string::npos);
  EXPECT_TRUE(PieceReports().empty());
  for (const std::string& target : Targets("/upload/put_result.php")) ADD_FAILURE() << target;
  EXPECT_TRUE(Contains(ErrorCodes(), "M1"));
  EXPECT_FALSE(Contains(StatusValues(), "Y"));
}

TEST_F(UploadTest, HostFilesInTheWorkingFolderSurvive) {
  // A folder named without a trailing separator is used as it is: it may hold the host's own files.
  const std::string host = MakeTempFolder("host-folder");
  const std::string stale = std::string(32, 'a') + "_12";
  for (const std::string& name : {std::string("notes.txt"), std::string("abc_123"),
                                  std::string(32, 'b') + "_x", std::string(31, 'c') + "_1", stale}) {
    ASSERT_TRUE(WriteFile(host + "/" + name, "keep"));
  }
  ASSERT_TRUE(StartStack(Mixed(2), {}, host));
  const std::string bytes = RandomBytes(100000, 31);
  const std::string path = SourceFile("host.bin", bytes);
  ASSERT_GT(Upload("host.bin", path, bytes.size()), 0);
  std::vector<std::string> names;
  ASSERT_TRUE(platform::ListFiles(host, "", names));
  // The upload kept its pieces in a folder of its own, which is gone with the job: even a file named as a
  // piece is left alone, it may be another host's.
  EXPECT_EQ(names, (std::vector<std::string>{stale, "abc_123", std::string(32, 'b') + "_x",
                                             std::string(31, 'c') + "_1", "notes.txt"}));
  Vesk_Close();
  std::vector<std::string> folders;
  ASSERT_TRUE(platform::ListDirectories(host, folders));
  EXPECT_TRUE(folders.empty()) << folders.front();
  RemoveTree(host);
}

TEST_F(UploadTest, CloseWaitsForARunningUploadWithoutBlockingTheGetters) {
  ASSERT_TRUE(StartStack(Mixed(2), Slow(2, "300000")));
  const std::string bytes = RandomBytes(400000, 37);
  const std::string path = SourceFile("close.bin", bytes);
  UploadCall call("close.bin", path, static_cast<int64_t>(bytes.size()));
  ASSERT_TRUE(WaitUntil([] { return Vesk_GetUploadSize() > 0; }));
  // A fresh upload (state 1) is not stopped by a close: the close waits until it has ended by itself.
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    Vesk_Close();
    closed = true;
  });
  ASSERT_TRUE(WaitUntil([] { return g_pUpload.load() == nullptr; }));
  // Meanwhile the getters answer at once: the close holds no library lock while it waits.
  int answered = 0;
  while (!closed && answered < 20) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Vesk_GetState(), 0);
    EXPECT_EQ(Vesk_GetUploadSize(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    ++answered;
    platform::SleepMilliseconds(10);
  }
  EXPECT_GT(answered, 0);
  closer.join();
  EXPECT_EQ(call.Join(), 0);
  EXPECT_EQ(StatusValues().back(), "Y");
  ExpectStoredFile(bytes);
}

TEST_F(UploadTest, RateLimitHoldsForTheWholeJob) {
  constexpr int64_t kRate = 1000000;
  SavedEnvironment limit("VESK_MAX_UPLOAD_RATE");
  limit.Set(std::to_string(kRate));
  ASSERT_TRUE(StartStack(Mixed(6)));
  const std::string bytes = RandomBytes(1200000, 47);
  const std::string path = SourceFile("limited.bin", bytes);
  const auto start = std::chrono::steady_clock::now();
  UploadCall call("limited.bin", path, static_cast<int64_t>(bytes.size()));
  // The six workers share one bucket: at no moment has the job sent more than the rate allows since the
  // start, give or take the bucket's burst and a block in flight per worker.
  const double slack = kRate * 0.05 + 7 * 32768.0;
  int samples = 0;
  while (!call.Done()) {
    CUpload* job = g_pUpload.load();
    const uint64_t sent = job != nullptr ? job->UploadedAll() : 0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(static_cast<double>(sent), kRate * seconds + slack) << "after " << seconds << " s";
    ++samples;
    platform::SleepMilliseconds(20);
  }
  ASSERT_GT(call.Join(), 0) << UploadLog();
  EXPECT_GT(samples, 5);
  ExpectStoredFile(bytes);
}

// A pause, and a stop after it, raised at any moment of an upload call (while it finds or makes its job and
// registers it, while the first chunk is cut, while pieces are stored) is honoured: the call returns paused (or complete,
// when the upload won the race), nothing more is stored while paused or once closed, and a resumed upload
// completes. The bound is below the one-second re-look of every wait, so a lost wake-up fails.
TEST_F(UploadTest, PauseAndStopAtAnyMomentAreHonoured) {
  ASSERT_TRUE(StartStack(Mixed(6)));
  const std::string bytes = RandomBytes(700000, 59);
  const int delaysUs[] = {0, 300, 1000, 3000, 10000, 30000, 100000};
  int round = 0;
  for (const int delay : delaysUs) {
    for (const bool close : {false, true}) {
      const std::string name = "moment" + std::to_string(++round) + ".bin";
      SCOPED_TRACE(name + (close ? " closed" : " resumed") + " after " + std::to_string(delay) + " us");
      const std::string path = SourceFile(name, bytes);
      auto call = std::make_unique<UploadCall>(name, path, static_cast<int64_t>(bytes.size()));
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
      Vesk_SetStop();
      // From the moment the job shows the pause (a pause raised while the call sets its job up is applied
      // once the job runs), the call returns within the bound.
      ASSERT_TRUE(WaitUntil([&] { return call->Done() || Vesk_GetState() == 4; }, 10000));
      const auto paused = std::chrono::steady_clock::now();
      ASSERT_TRUE(WaitUntil([&] { return call->Done(); }, 5000));
      const auto returned = std::chrono::steady_clock::now();
      const int64_t result = call->Join();
      // A pause a few milliseconds into the call finds it setting up or storing, never ended; at the
      // extremes the call may not have begun yet, or may have ended.
      if (delay == 3000 || delay == 10000) {
        EXPECT_EQ(result, 0);
      }
      if (result > 0) continue;
      const bool wasPaused = Vesk_GetState() == 4;
      if (wasPaused) {
        EXPECT_LT(returned - paused, std::chrono::milliseconds(900));
      }
      const size_t stores = StoreCount();
      platform::SleepMilliseconds(50);
      EXPECT_EQ(StoreCount(), stores) << "stores went on after the call returned";
      if (close) {
        Vesk_Close();
        EXPECT_EQ(Vesk_GetState(), 0);
        platform::SleepMilliseconds(50);
        EXPECT_EQ(StoreCount(), stores) << "stores went on after the close";
        ASSERT_EQ(Vesk_Login(CorvaneStack::kUser, CorvaneStack::kPassword), 1);
      } else if (wasPaused) {
        const int64_t fileNo = Upload(name, path, bytes.size());
        EXPECT_GT(fileNo, 0) << UploadLog();
      }
    }
  }
}

// A worker's logged-in connection carries a later piece for the same server: a connection per server waits
// for its server's next piece and a free worker takes a nearby piece whose server has one, so most pieces
// need no login; every piece is still stored whole under its name.
TEST_F(UploadTest, LoggedInConnectionsCarryLaterPiecesForTheSameServer) {
  ASSERT_TRUE(StartStack(Mixed(6)));
  const std::string bytes = RandomBytes(2000000, 61);
  const std::string path = SourceFile("reuse.bin", bytes);
  ASSERT_GT(Upload("reuse.bin", path, bytes.size()), 0) << UploadLog();
  size_t logins = 0;
  for (int k = 0; k < m_stack->Count(); ++k) {
    for (const std::string& command : m_stack->Commands(k)) logins += command.rfind("USER", 0) == 0 ? 1 : 0;
  }
  const size_t pieces = PieceReports().size();
  ASSERT_GT(pieces, 12u);
#if !defined(__SANITIZE_THREAD__)
  // Whether a parked connection is there when the next worker for its server starts is a matter of timing;
  // under ThreadSanitizer's slowed threads it may never be, and the rest of the test still holds.
  EXPECT_LE(logins, pieces / 2);
#endif
  EXPECT_LE(logins, pieces + 6u);
  EXPECT_GE(logins, 6u);
  // A taken-over connection's count of its earlier piece is not counted again.
  EXPECT_EQ(Vesk_GetUploadSize(), static_cast<int64_t>(bytes.size()));
  ExpectStoredFile(bytes);
}

// The data maker stays a few chunks ahead of the stores, however large the file: with every store's final
// reply 0.3 s late, the first store ends long after a maker that never waited would have cut all ten
// chunks, and the sixth chunk is made only after it.
TEST_F(UploadTest, DataMakerStaysAFewChunksAheadOfTheStores) {
  const std::vector<std::string> types = {"dak", "wem", "zor", "dak", "wem", "zor"};
  ASSERT_TRUE(StartStack(types, std::vector<std::vector<std::string>>(types.size(), {"--final-reply-delay", "0.3"}),
                         "", kUploadPieceSize));
  const std::string bytes = RandomBytes(10 * 5 * kUploadPieceSize, 23);
  const std::string path = SourceFile("ahead.bin", bytes);
  ASSERT_GT(Upload("ahead.bin", path, bytes.size()), 0) << UploadLog();
  const std::string log = UploadLog();
  ASSERT_NE(log.find("Make Data:C(0/10)"), std::string::npos) << log;
  const size_t firstStored = log.find("RD Upload Complete(");
  const size_t sixthChunk = log.find("Make Data:C(5/10)");
  ASSERT_NE(firstStored, std::string::npos);
  ASSERT_NE(sixthChunk, std::string::npos);
  EXPECT_LT(firstStored, sixthChunk) << log;
  ExpectStoredFile(bytes);
}

TEST_F(UploadTest, GettersAnswerForTheJobANewCallStartsNotForThePreviousOne) {
  ASSERT_TRUE(StartStack(Mixed(3)));
  const std::string first = RandomBytes(200000, 51);
  ASSERT_GT(Upload("first.bin", SourceFile("first.bin", first), first.size()), 0);
  // An ended upload stays current until the next call: its figures are still the current job's.
  EXPECT_EQ(Vesk_GetUploadSize(), 200000);
  EXPECT_EQ(Vesk_GetState(), 5);
  const std::string second = RandomBytes(150000, 52);
  const std::string path = SourceFile("second.bin", second);
  // The next call is held at its start, as a close on another thread holds it.
  std::unique_lock<std::recursive_mutex> held(UploadCallLock());
  UploadCall call("second.bin", path, static_cast<int64_t>(second.size()));
  ASSERT_TRUE(WaitUntil([] { return g_bUploadHidden.load(); }));
  EXPECT_EQ(Vesk_GetUploadSize(), 0);
  EXPECT_EQ(Vesk_UploadSkipSize(), 0);
  EXPECT_EQ(Vesk_GetState(), 0);
  EXPECT_EQ(Vesk_GetSpeed(), 0);
  EXPECT_EQ(Vesk_GetError(), -1);
  held.unlock();
  EXPECT_GT(call.Join(), 0);
  EXPECT_EQ(Vesk_GetUploadSize(), 150000);
  EXPECT_EQ(Vesk_GetState(), 5);

  // The same file again while it is paused is the same job: it stays in view all along.
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(m_stack->RestartServer(k, {"--stor-rate", "400000"}));
  const std::string third = RandomBytes(1500000, 53);
  const std::string thirdPath = SourceFile("third.bin", third);
  {
    UploadCall paused("third.bin", thirdPath, static_cast<int64_t>(third.size()));
    ASSERT_TRUE(WaitUntil([] { return Vesk_GetState() == 1 && Vesk_GetUploadSize() > 100000; }));
    Vesk_SetState(4);
    EXPECT_EQ(paused.Join(), 0);
  }
  ASSERT_EQ(Vesk_GetState(), 4);
  held.lock();
  UploadCall resumed("third.bin", thirdPath, static_cast<int64_t>(third.size()));
  platform::SleepMilliseconds(50);
  EXPECT_FALSE(g_bUploadHidden.load());
  EXPECT_EQ(Vesk_GetState(), 4);
  held.unlock();
  EXPECT_GT(resumed.Join(), 0);
}

}  // namespace
}  // namespace vesk::test
