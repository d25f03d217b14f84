// What an upload makes of its source file: a file that changes while it uploads, an empty file, and a file
// the control server holds already (complete, or under another upload that still runs).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/file.h"
#include "platform/paths.h"
#include "support/environment.h"
#include "support/server_process.h"
#include "upload_support.h"
#include "vesk/vesk.h"

namespace vesk::test {
namespace {

// The reports for the whole file (put_result.php with a hash and neither a chunk nor a piece).
std::vector<std::string> FileReports(const std::vector<std::string>& targets) {
  std::vector<std::string> found;
  for (const std::string& target : targets) {
    if (QueryValue(target, "nChunkOrder").empty() && !QueryValue(target, "sHash").empty()) found.push_back(target);
  }
  return found;
}

// Overwrites bytes of the file in place, never truncating it: its size stays what it was all along.
void Overwrite(const std::string& path, uint64_t offset, const std::string& bytes) {
  platform::File file;
  ASSERT_TRUE(file.Open(path, platform::File::Mode::kReadWrite));
  ASSERT_EQ(file.WriteAt(bytes.data(), bytes.size(), offset), static_cast<int64_t>(bytes.size()));
}

// A change made to the source while its upload runs, and whether the upload must notice it.
struct SourceChange {
  const char* what;
  bool changes;
  std::function<void(const std::string& path, const std::string& bytes)> apply;
};

// The source changed between its first read and its last piece: the upload fails for that reason (the host
// reads its own error code), never sends the file report, never ends complete; a source merely opened
// completes. The rate limit keeps the upload running while the change is made.
TEST_F(UploadTest, SourceChangedWhileItUploadsFailsAndIsNeverRegisteredComplete) {
  SavedEnvironment limit("VESK_MAX_UPLOAD_RATE");
  limit.Set("1000000");
  ASSERT_TRUE(StartStack({"dak", "wem", "zor", "dak", "wem", "zor"}));
  const std::vector<SourceChange> changes = {
      {"opened for writing, nothing written", false,
       [](const std::string& path, const std::string&) {
         platform::File file;
         ASSERT_TRUE(file.Open(path, platform::File::Mode::kReadWrite));
       }},
      {"rewritten in place with other bytes of the same size", true,
       [](const std::string& path, const std::string& bytes) { Overwrite(path, 0, RandomBytes(bytes.size(), 91)); }},
      {"one block overwritten, its modification time put back", true,
       [](const std::string& path, const std::string& bytes) {
         const auto modified = std::filesystem::last_write_time(path);
         Overwrite(path, bytes.size() / 2, RandomBytes(4096, 92));
         std::filesystem::last_write_time(path, modified);
       }},
      {"replaced by another file of the same size under its name", true,
       [](const std::string& path, const std::string& bytes) {
         ASSERT_TRUE(WriteFile(path + ".new", RandomBytes(bytes.size(), 93)));
         std::filesystem::rename(path + ".new", path);
       }},
      {"grown at its end", true,
       [](const std::string& path, const std::string&) {
         platform::File file;
         ASSERT_TRUE(file.Open(path, platform::File::Mode::kAppend));
         ASSERT_EQ(file.Write("more", 4), 4);
       }},
  };
  int round = 0;
  for (const SourceChange& change : changes) {
    SCOPED_TRACE(change.what);
    const std::string name = "source" + std::to_string(++round) + ".bin";
    const std::string bytes = RandomBytes(600000, 80 + round);
    const std::string path = SourceFile(name, bytes);
    const size_t targetsBefore = Targets().size();
    UploadCall call(name, path, static_cast<int64_t>(bytes.size()));
    // Pieces of this job (a fresh one runs in state 1; the previous round's has ended) are on their way.
    ASSERT_TRUE(WaitUntil([] { return Vesk_GetState() == VESK_STATE_CREATED && Vesk_GetUploadSize() > 0; }));
    change.apply(path, bytes);
    ASSERT_FALSE(call.Done()) << "the upload ended before the change was made";
    const int64_t fileNo = call.Join();
    const int state = Vesk_GetState();
    const int error = Vesk_GetError();
    std::vector<std::string> targets = Targets();
    targets.erase(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(targetsBefore));
    std::vector<std::string> status;
    for (const std::string& target : targets) {
      if (PathOf(target) == "/upload/put_status.php") status.push_back(QueryValue(target, "emStatus"));
    }
    if (!change.changes) {
      EXPECT_GT(fileNo, 0) << UploadLog();
      EXPECT_EQ(state, VESK_STATE_COMPLETE);
      EXPECT_EQ(error, VESK_ERROR_NONE);
      EXPECT_EQ(status, std::vector<std::string>{"Y"});
      EXPECT_EQ(DownloadBack(fileNo, name), bytes);
      continue;
    }
    EXPECT_EQ(fileNo, 0);
    EXPECT_EQ(state, VESK_STATE_FAILED);
    EXPECT_EQ(error, VESK_ERROR_SOURCE_CHANGED);
    EXPECT_FALSE(Contains(status, "Y"));
    EXPECT_TRUE(Contains(status, "F"));
    EXPECT_TRUE(FileReports(targets).empty()) << FileReports(targets).front();
    EXPECT_NE(UploadLog().find(path + " changed while it was uploaded"), std::string::npos) << UploadLog();
    EXPECT_TRUE(Contains(ErrorCodes(), "M1"));
  }
}

// A source that changes while its later chunks are still to be made (the file has a hundred chunks; the
// change comes as the second is made): the data maker cannot make a chunk, and the job stops. The call
// returns only once the stopped job's end is arranged, the failed status of its arrangement included: every
// status reply is held (0.5 s), so an arrangement still on its way when the call returns would show in the
// job log.
TEST_F(UploadTest, ChunkThatCannotBeMadeStopsTheUploadWithItsEndArrangedBeforeTheCallReturns) {
  SavedEnvironment limit("VESK_MAX_UPLOAD_RATE");
  limit.Set("1000000");
  ASSERT_TRUE(StartStack({"dak", "wem", "zor", "dak", "wem", "zor"}));
  m_stack->SetFault(R"({"path": "/upload/put_status.php", "kind": "delay", "seconds": 0.5, "sticky": true})");
  const std::string bytes = RandomBytes(32000000, 97);
  const std::string path = SourceFile("cut.bin", bytes);
  UploadCall call("cut.bin", path, static_cast<int64_t>(bytes.size()));
  ASSERT_TRUE(WaitUntil([&] { return UploadLog().find("Make Data:C(1/") != std::string::npos; }));
  Overwrite(path, bytes.size() - 7, "changed");
  EXPECT_EQ(call.Join(), 0);
  EXPECT_EQ(Vesk_GetState(), VESK_STATE_FAILED);
  EXPECT_EQ(Vesk_GetError(), VESK_ERROR_SOURCE_CHANGED);
  const std::string log = UploadLog();
  EXPECT_NE(log.find("):makeR:"), std::string::npos) << log;
  EXPECT_NE(log.find("arrageUpload End"), std::string::npos) << log;
  EXPECT_FALSE(Contains(StatusValues(), "Y"));
}

// An empty file is refused before anything is registered: the same answer on every call, no file number
// used, nothing sent to the control server or the storage servers, whatever size the host gives.
TEST_F(UploadTest, EmptyFileIsRefusedBeforeAnythingIsRegistered) {
  ASSERT_TRUE(StartStack({"dak", "wem"}));
  const std::string path = SourceFile("empty.bin", "");
  const size_t targetsBefore = Targets().size();
  for (const int64_t size : {0, 0, 0, 42}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(Vesk_Upload("empty.bin", path.c_str(), size), 0);
    EXPECT_EQ(Vesk_GetState(), VESK_STATE_FAILED);
    EXPECT_EQ(Vesk_GetError(), VESK_ERROR_EMPTY_FILE);
  }
  EXPECT_EQ(Targets().size(), targetsBefore);
  for (int k = 0; k < 2; ++k) EXPECT_TRUE(m_stack->Commands(k).empty());
  // The refusal leaves nothing in the way of the next upload.
  const std::string bytes = "not empty";
  const std::string full = SourceFile("full.bin", bytes);
  const int64_t fileNo = Upload("full.bin", full, bytes.size());
  ASSERT_GT(fileNo, 0) << UploadLog();
  EXPECT_EQ(Vesk_GetError(), VESK_ERROR_NONE);
  EXPECT_EQ(DownloadBack(fileNo, "full.bin"), bytes);
}

// A second upload of bytes another upload is still sending (it is paused) gets that upload's number, as
// the call's result, and the host tells it from a file that exists: state failed, error "upload in
// progress". Once the first upload has completed, the same second call finds the file: state complete,
// error "file exists". Neither call sends a byte.
TEST_F(UploadTest, AnotherUploadOfTheSameBytesIsToldApartFromAFileThatExists) {
  ASSERT_TRUE(StartStack({"dak", "wem"}, {{"--stor-rate", "300000"}, {"--stor-rate", "300000"}}));
  const std::string bytes = RandomBytes(900000, 95);
  const std::string first = SourceFile("same.bin", bytes);
  ASSERT_TRUE(platform::CreateDirectory(m_stack->WorkDir() + "/copy"));
  const std::string second = SourceFile("copy/same.bin", bytes);
  int64_t running = 0;
  {
    UploadCall call("same.bin", first, static_cast<int64_t>(bytes.size()));
    ASSERT_TRUE(WaitUntil([] { return Vesk_GetUploadSize() > 0; }));
    Vesk_SetState(VESK_STATE_PAUSED);
    ASSERT_EQ(call.Join(), 0);
    ASSERT_EQ(Vesk_GetState(), VESK_STATE_PAUSED);
  }
  const size_t stores = StoreCount();
  running = Upload("same.bin", second, bytes.size());
  EXPECT_GT(running, 0);
  EXPECT_EQ(Vesk_GetState(), VESK_STATE_FAILED);
  EXPECT_EQ(Vesk_GetError(), VESK_ERROR_UPLOAD_IN_PROGRESS);
  EXPECT_EQ(StoreCount(), stores);

  // The paused upload, taken up again, completes under that number (a resumed job ends with its call).
  EXPECT_EQ(Upload("same.bin", first, bytes.size()), running) << UploadLog();
  const size_t complete = StoreCount();
  EXPECT_EQ(Upload("same.bin", second, bytes.size()), running);
  EXPECT_EQ(Vesk_GetState(), 0);
  EXPECT_EQ(Vesk_GetError(), VESK_ERROR_NO_JOB);
  EXPECT_EQ(StoreCount(), complete);
  EXPECT_EQ(DownloadBack(running, "same.bin"), bytes);
}

}  // namespace
}  // namespace vesk::test
