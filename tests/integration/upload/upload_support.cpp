/*
 * Runs uploads against a local control server and its storage servers, and checks the outcome from
 * outside the library. A test calls StartStack first, since the other fixture methods work on the
 * stack it creates, and then uploads either directly or on a second thread through UploadCall. The
 * checks rebuild what happened from three sources: the query strings of the requests received, the
 * files and commands on the storage servers, and the text of the job log. PieceReports turns the
 * requests into records, on which the stored-file and queue-order checks rest.
 */
#include "upload_support.h"

#include <algorithm>
#include <future>
#include <map>
#include <sstream>

#include "api/session_state.h"
#include "platform/folder.h"
#include "platform/job_folder.h"
#include "platform/md5.h"
#include "platform/paths.h"
#include "upload/upload_data.h"
#include "vesk/vesk.h"

namespace vesk::test {

UploadCall::UploadCall(std::string name, std::string path, int64_t size) {
  std::promise<void> begun;
  std::future<void> begins = begun.get_future();
  // Started in the body, not in the initializer list: m_done and m_result are declared after
  // m_thread, so a thread started earlier could write them before they are initialized. The
  // promise moves into the lambda and so outlives a constructor that gives up waiting.
  m_thread = std::thread([this, name, path, size, begun = std::move(begun)]() mutable {
    begun.set_value();
    m_result = Vesk_Upload(name.c_str(), path.c_str(), size);
    m_done = true;
  });
  // The outcome of the wait is ignored: after ten seconds the constructor returns even if the
  // thread has not begun.
  begins.wait_for(std::chrono::seconds(10));
}

std::string PieceReport::Name() const { return PieceName(hash, size, order == 0); }

void UploadTest::TearDown() {
  // Closed while the servers still run, because a close can wait for an upload that is still
  // storing and reporting.
  Vesk_Close();
  m_stack.reset();
}

bool UploadTest::StartStack(const std::vector<std::string>& types,
                            const std::vector<std::vector<std::string>>& faults, const std::string& workFolder,
                            int64_t pieceSize) {
  StackOptions options;
  options.types = types;
  options.pieceSize = pieceSize;
  options.http = false;
  m_stack = std::make_unique<CorvaneStack>(options);
  if (!m_stack->Start()) return false;
  // faults may be shorter than types, and an empty entry leaves that server as it was started.
  for (size_t k = 0; k < faults.size(); ++k) {
    if (!faults[k].empty() && !m_stack->RestartServer(static_cast<int>(k), faults[k])) return false;
  }
  m_strWorkFolder = workFolder.empty() ? m_stack->WorkDir() + "/work" : workFolder;
  platform::CreateDirectory(m_strWorkFolder);
  Vesk_SetTempDir(m_strWorkFolder.c_str());
  return Vesk_Login(CorvaneStack::kUser, CorvaneStack::kPassword) == 1;
}

// The file goes beside the default working folder, not into it, so the library's piece files and
// the test's sources stay apart.
std::string UploadTest::SourceFile(const std::string& name, const std::string& bytes) {
  const std::string path = m_stack->WorkDir() + "/" + name;
  EXPECT_TRUE(WriteFile(path, bytes));
  return path;
}

int64_t UploadTest::Upload(const std::string& name, const std::string& path, size_t size) {
  return Vesk_Upload(name.c_str(), path.c_str(), static_cast<int64_t>(size));
}

std::string UploadTest::DownloadBack(int64_t fileNo, const std::string& name) {
  // Counts across all tests of the process, so that two downloads in one test never share a
  // folder.
  static int round = 0;
  const std::string folder = m_stack->WorkDir() + "/back" + std::to_string(++round);
  if (!platform::CreateDirectory(folder)) return "<failed>";
  if (!Vesk_Download(folder.c_str(), name.c_str(), fileNo, 0)) return "<failed>";
  return ReadFile(folder + "/" + name);
}

std::vector<PieceReport> UploadTest::PieceReports() {
  std::vector<PieceReport> reports;
  for (const std::string& target : Targets("/upload/put_result.php")) {
    // The same path also receives chunk reports (nChunkOrder without nRaidOrder) and the file
    // report (neither); both are skipped. A piece reported twice gives two entries.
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

std::vector<std::string> UploadTest::StatusValues() {
  std::vector<std::string> values;
  for (const std::string& target : Targets("/upload/put_status.php")) values.push_back(QueryValue(target, "emStatus"));
  return values;
}

std::vector<std::string> UploadTest::ErrorCodes() {
  std::vector<std::string> codes;
  for (const std::string& target : Targets("/error/put_error_log.php")) codes.push_back(QueryValue(target, "sCode"));
  return codes;
}

// The ASSERTs end only this method; the calling test goes on.
void UploadTest::ExpectStoredFile(const std::string& bytes) {
  std::map<std::pair<int, int>, std::string> data;
  for (const PieceReport& report : PieceReports()) {
    // Servers are numbered from 1 in reports and from 0 in the stack.
    const int k = report.serverNo - 1;
    ASSERT_TRUE(k >= 0 && k < m_stack->Count()) << report.serverNo;
    const std::string where = m_stack->PiecePath(k, report.Name());
    ASSERT_TRUE(platform::FileExists(where)) << where;
    const std::string piece = ReadFile(where);
    EXPECT_EQ(piece.size(), report.size);
    EXPECT_EQ(Md5Hex(piece), report.hash);
    // The map sorts by chunk, then order, whatever order the reports came in, and a repeated
    // report replaces its own entry. The checksum piece (order 0) is checked above but is no part
    // of the file.
    if (report.order > 0) data[{report.chunk, report.order}] = piece;
  }
  std::string joined;
  for (const auto& [key, piece] : data) joined += piece;
  EXPECT_EQ(joined.size(), bytes.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both files.
  EXPECT_TRUE(joined == bytes) << "the stored data pieces do not give back the file";
}

// Needs pieces with distinct names, as places keeps one place per name, and the same number of
// data pieces in every chunk. With R = 5, orders 1 to 5 take places 0 to 4 and the checksum piece
// place 5, so (1, 5) must be followed by (2, 0).
void UploadTest::ExpectQueuedInChunkOrder() {
  std::map<std::string, std::pair<int, int>> places;  // piece name -> (chunk, place 0..R, checksum last)
  int raids = 0;
  for (const PieceReport& report : PieceReports()) raids = std::max(raids, report.order);
  for (const PieceReport& report : PieceReports()) {
    places[report.Name()] = {report.chunk, report.order == 0 ? raids : report.order - 1};
  }
  const std::string log = UploadLog();
  const std::string marker = "Push UploadData(";
  // Acts as the end of a chunk 0, which makes (1, 0) the first place expected.
  std::pair<int, int> last{0, raids};
  size_t queued = 0;
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    const size_t close = log.find(") - ", at);
    const size_t end = log.find('\n', close);
    ASSERT_NE(close, std::string::npos);
    const int index = std::stoi(log.substr(at + marker.size(), close - at - marker.size()));
    std::string name = log.substr(close + 4, end - close - 4);
    if (!name.empty() && name.back() == '\r') name.pop_back();
    const auto place = places.find(name);
    ASSERT_NE(place, places.end()) << name;
    EXPECT_EQ(place->second.second, index) << name;
    // The next place: the following piece of the chunk, or the first piece of the next chunk.
    const std::pair<int, int> expected = last.second == raids ? std::make_pair(last.first + 1, 0)
                                                              : std::make_pair(last.first, last.second + 1);
    EXPECT_EQ(place->second, expected) << name;
    last = place->second;
    ++queued;
  }
  // Every step was checked as the successor of the last, so equal counts mean that no reported
  // piece is absent from the queue.
  EXPECT_EQ(queued, places.size());
}

std::string UploadTest::UploadLog() const { return ReadFile(m_stack->LogDir() + "/UploadLog.txt"); }

void UploadTest::ExpectNoPasswords() {
  const std::string libraryLog = ReadFile(m_stack->LogDir() + "/Vesk_DownloadLog.txt");
  const std::vector<std::string> targets = Targets();
  for (int k = 0; k < m_stack->Count(); ++k) {
    const std::string& secret = m_stack->ServerPassword(k);
    EXPECT_EQ(UploadLog().find(secret), std::string::npos) << secret;
    EXPECT_EQ(libraryLog.find(secret), std::string::npos) << secret;
    for (const std::string& target : targets) EXPECT_EQ(target.find(secret), std::string::npos) << target;
  }
}

size_t UploadTest::StoreCount() {
  size_t stores = 0;
  for (int k = 0; k < m_stack->Count(); ++k) {
    // rfind from position 0 tests only the start of the command.
    for (const std::string& command : m_stack->Commands(k)) stores += command.rfind("STOR", 0) == 0 ? 1 : 0;
  }
  return stores;
}

std::vector<std::string> UploadTest::PieceFilesLeft() {
  // In the working folder and in the jobs' own folders inside it.
  std::vector<std::string> folders = {m_strWorkFolder};
  std::vector<std::string> inside;
  platform::ListDirectories(m_strWorkFolder, inside);
  for (const std::string& name : inside) {
    // Other folders in there may be the host's own and are not searched.
    if (platform::IsJobFolderName(name)) folders.push_back(platform::JoinPath(m_strWorkFolder, name));
  }
  std::vector<std::string> pieces;
  for (const std::string& folder : folders) {
    std::vector<std::string> names;
    platform::ListFiles(folder, "", names);
    for (const std::string& name : names) {
      if (IsPieceFileName(name)) pieces.push_back(name);
    }
  }
  return pieces;
}

// The value is returned as sent, without decoding. Empty pairs are passed over, so "&&sHash=ab"
// still gives "ab"; when a name occurs twice the last value wins, and an empty value looks the
// same as an absent one.
std::string QueryValue(const std::string& target, const std::string& name) {
  const size_t question = target.find('?');
  if (question == std::string::npos) return "";
  std::istringstream pairs(target.substr(question + 1));
  std::string pair;
  std::string value;
  while (std::getline(pairs, pair, '&')) {
    const size_t equals = pair.find('=');
    if (equals != std::string::npos && pair.substr(0, equals) == name) value = pair.substr(equals + 1);
  }
  return value;
}

// Without a '?' find gives npos, and substr then returns the whole target.
std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }

std::string Md5Hex(const std::string& bytes) { return CMD5::GetBufferString(bytes.data(), bytes.size()); }

bool Contains(const std::vector<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace vesk::test
