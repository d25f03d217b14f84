// The scheduler's rules as rows: an event and the state the policy keeps in, the actions out. No threads,
// sockets or clocks: the failures of one chunk are replayed as the scheduler would report them, the times
// are made up.
#include "download/download_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// The tests' way to a policy's marks.
class DownloadPolicyTestPeer {
 public:
  static void SetMarks(DownloadPolicy& policy, uint32_t chunk, const ChunkMarks& marks) {
    policy.MarksOf(chunk) = marks;
  }
};

namespace {

// The chunk of the failure rows: six pieces, order o held by one server of the type letter o of the row's
// servers (d dak, w wem, z zor). As the planner makes them, the worker at position p fetches the data piece
// of order p + 1; the checksum piece's worker, ordered at the first failure, is at position 5.
constexpr int32_t kChecksumWorker = 5;

int32_t OrderAt(int32_t position) { return position == kChecksumWorker ? 0 : position + 1; }

std::string TypeOf(char letter) {
  switch (letter) {
    case 'd':
      return "dak";
    case 'w':
      return "wem";
    default:
      return "zor";
  }
}

ErrorCode CodeOf(const std::string& name) {
  if (name == "none") return ErrorCode::kNone;
  if (name == "refused") return ErrorCode::kFtpConnect;
  if (name == "login") return ErrorCode::kFtpLogin;
  if (name == "slow") return ErrorCode::kSlowTransfer;
  if (name == "select") return ErrorCode::kServerSelect;
  return ErrorCode::kFtpDownload;  // "download", "write"
}

// Replays "F<position>:<code>[/option...]" failures the way Data_Fail asks the policy: the failure, then,
// when the next server is the answer and cannot start, the next-server failure, then, when the HTTP attempt
// is the answer and cannot start, its failure. Options: next (the next server starts), http (the worker is
// in HTTP mode already), httpok (the HTTP attempt starts), all (every non-zor server has been tried), nopiece
// (the worker has no piece). Answers are "actions > actions" per failure, failures joined by " | ".
class ChunkReplay {
 public:
  ChunkReplay(DownloadPolicy& policy, const std::string& servers) : m_policy(policy), m_servers(servers) {}

  std::string Run(const std::string& events) {
    std::istringstream in(events);
    std::string text;
    for (std::string event; in >> event;) {
      if (!text.empty()) text += " | ";
      text += Fail(event);
    }
    return text;
  }

 private:
  std::string Fail(const std::string& event) {
    const size_t colon = event.find(':');
    const int32_t position = std::stoi(event.substr(1, colon - 1));
    const std::string rest = event.substr(colon + 1);
    const std::string code = rest.substr(0, rest.find('/'));
    auto has = [&](const char* option) { return (rest + "/").find("/" + std::string(option) + "/") != std::string::npos; };
    FailedWorker worker;
    worker.nPosition = position;
    worker.code = CodeOf(code);
    worker.bTargetWriteFailed = code == "write";
    worker.bHasPiece = !has("nopiece");
    worker.nPieceOrder = worker.bHasPiece ? OrderAt(position) : -1;
    worker.strServerType = TypeOf(m_servers[static_cast<size_t>(OrderAt(position))]);
    worker.bHttpMode = has("http");
    worker.bAllNonZorTried = has("all");
    FailureAnswer answer = m_policy.OnFailed(worker);
    std::string text = ToText(answer.actions);
    if (Has(answer.actions, ActionKind::kOrderChecksum)) {
      m_bChecksumOrdered = true;
      ++m_nChecksumsAwaited;
    }
    if (!Has(answer.actions, ActionKind::kNextServer) || has("next")) return text;
    const int32_t recordedAt = m_policy.Marks(0).rebuild.nWorker;
    RecordedWorker recorded;
    recorded.bExists = recordedAt >= 0 && recordedAt != position &&
                       (recordedAt != kChecksumWorker || m_bChecksumOrdered);
    recorded.bRedownloaded = recorded.bExists && m_redownloaded[static_cast<size_t>(recordedAt)];
    recorded.bChecksum = recordedAt == kChecksumWorker;
    answer = m_policy.OnNextServerFailed(worker, recorded, m_nChecksumsAwaited);
    text += " > " + ToText(answer.actions);
    for (const DownloadAction& action : answer.actions) {
      if (action.kind == ActionKind::kRedownload) m_redownloaded[static_cast<size_t>(action.nWorker)] = true;
      if (action.kind == ActionKind::kReleaseChecksum) --m_nChecksumsAwaited;
    }
    if (!Has(answer.actions, ActionKind::kSwitchToHttp) || has("httpok")) return text;
    return text + " > " + ToText(m_policy.OnHttpFailed(worker).actions);
  }

  DownloadPolicy& m_policy;
  std::string m_servers;
  bool m_bChecksumOrdered = false;
  uint32_t m_nChecksumsAwaited = 0;
  bool m_redownloaded[kChecksumWorker + 1] = {};
};

// The chunk's marks after a row.
struct Marks {
  bool started = false;
  int32_t rebuildWorker = -1;
  int32_t rebuildOrder = -1;
  bool soft = true;
  bool replaced = false;
  uint32_t failures = 0;
};

void ExpectMarks(const ChunkMarks& marks, const Marks& expected) {
  EXPECT_EQ(marks.bRecoveryStarted, expected.started);
  EXPECT_EQ(marks.rebuild, (RebuildTarget{expected.rebuildWorker, expected.rebuildOrder}));
  EXPECT_EQ(marks.bSoftFailure, expected.soft);
  EXPECT_EQ(marks.bChecksumReplaced, expected.replaced);
  EXPECT_EQ(marks.nFailures, expected.failures);
}

struct FailureRow {
  const char* name;
  const char* servers;  // type letter of each order, 0 (the checksum piece) first
  const char* events;
  std::string expect;
  Marks after;
};

const char* const kFirstAt0 = "checksum(0) release(0)";

TEST(DownloadPolicy, FailureSteps) {
  const std::string first = kFirstAt0;
  const std::vector<FailureRow> rows = {
      {"no error: nothing to do", "wwwwww", "F2:none", "", {}},
      {"a failed write of the target file ends the job at once", "wwwwww", "F2:write", "release(2) fail", {}},
      {"first failure orders the checksum piece; a refused wem connection is hard", "wwwwww", "F2:refused",
       "checksum(2) release(2)", {true, 2, 3, false}},
      {"a refused zor connection is soft", "wwzwww", "F1:refused", "checksum(1) release(1)", {true, 1, 2, true}},
      {"a slow transfer is soft on any server", "wwwwwd", "F4:slow", "checksum(4) release(4)", {true, 4, 5, true}},
      {"a failed login is hard, even on zor", "wzwwww", "F0:login", first, {true, 0, 1, false}},
      {"a worker without piece records the order -1", "wwwwww", "F3:select/nopiece", "checksum(3) release(3)",
       {true, 3, -1, false}},
      {"a later failure tries the next server first", "wwwwww", "F0:refused F1:download/next",
       first + " | next-server(1)", {true, 0, 1, false}},
      {"no server left, the recorded failure was hard: the chunk is lost", "wwwwww", "F0:refused F1:refused",
       first + " | next-server(1) > chunk-lost(1) release(1) fail", {true, 0, 1, false, false, 1}},
      {"no server left, the recorded failure was slow: it is fetched again, this piece is rebuilt", "wwwwww",
       "F0:slow F1:refused", first + " | next-server(1) > redownload(0) release(1)", {true, 1, 2, false}},
      {"a refused zor connection recorded is fetched again", "wzwwww", "F0:refused F1:refused",
       first + " | next-server(1) > redownload(0) release(1)", {true, 1, 2, false}},
      {"the rebuild moves with the new failure's softness", "wwwwww", "F0:slow F1:slow F2:refused",
       first + " | next-server(1) > redownload(0) release(1) | next-server(2) > redownload(1) release(2)",
       {true, 2, 3, false}},
      {"a recorded soft failure fetched again once already is not fetched a third time", "wwwwww",
       "F0:slow F1:slow F0:slow F1:refused",
       first + " | next-server(1) > redownload(0) release(1) | next-server(0) > redownload(1) release(0)" +
           " | next-server(1) > chunk-lost(1) release(1) fail",
       {true, 0, 1, true, false, 1}},
      {"the record naming the failed worker itself is no second download", "wwwwww", "F0:slow F0:refused",
       first + " | next-server(0) > chunk-lost(0) release(0) fail", {true, 0, 1, true, false, 1}},
      {"a checksum piece failing after a soft failure frees its awaited checksum piece", "wwwwww",
       "F0:slow F5:refused", first + " | next-server(5) > redownload(0) release(5) checksum-freed",
       {true, 5, 0, false, true}},
      {"a recorded checksum worker is never fetched again: the chunk ends at once", "zwwwww",
       "F0:slow F5:refused F1:download",
       first + " | next-server(5) > redownload(0) release(5) checksum-freed | next-server(1) > chunk-lost(1)" +
           " release(1) fail",
       {true, 5, 0, true, true, 1}},
      {"a dak piece with no server left gets one HTTP attempt", "wwdwww", "F0:refused F1:refused/httpok",
       first + " | next-server(1) > http(1)", {true, 0, 1, false}},
      {"an HTTP attempt that cannot start ends the download", "wwdwww", "F0:refused F1:refused",
       first + " | next-server(1) > http(1) > last-server(1) release(1) fail", {true, 0, 1, false}},
      {"a dak piece that tried HTTP already ends the download", "wwdwww", "F0:refused F1:download/http",
       first + " | next-server(1) > last-server(1) release(1) fail", {true, 0, 1, false}},
      {"a dak worker without piece has nothing to fetch over HTTP", "wwdwww", "F0:refused F1:select/nopiece",
       first + " | next-server(1) > last-server(1) release(1) fail", {true, 0, 1, false}},
      {"a soft dak failure is fetched again before HTTP is tried", "wwdwww", "F0:slow F1:slow",
       first + " | next-server(1) > redownload(0) release(1)", {true, 1, 2, true}},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    DownloadPolicy policy;
    EXPECT_EQ(ChunkReplay(policy, row.servers).Run(row.events), row.expect);
    ExpectMarks(policy.Marks(0), row.after);
    EXPECT_FALSE(policy.UseHttp());  // one dak case never switches the job to HTTP
  }
}

// The log line of a refused second download names why; the marks are the row's own.
TEST(DownloadPolicy, WhyNoSecondDownload) {
  struct Case {
    int32_t rebuildWorker;
    bool soft;
    RecordedWorker recorded;
    RedownloadPass pass;
  };
  const RecordedWorker other{true, false, false};
  for (const Case& c : {Case{0, true, {true, true, false}, RedownloadPass::kAlreadyFetched},
                        Case{0, false, other, RedownloadPass::kSameOrHard},
                        Case{1, true, {}, RedownloadPass::kSameOrHard},
                        Case{-1, true, {}, RedownloadPass::kNoRecord}}) {
    SCOPED_TRACE(c.rebuildWorker);
    DownloadPolicy policy;
    ChunkMarks marks;
    marks.bRecoveryStarted = true;
    marks.rebuild = RebuildTarget{c.rebuildWorker, c.rebuildWorker + 1};
    marks.bSoftFailure = c.soft;
    DownloadPolicyTestPeer::SetMarks(policy, 0, marks);
    FailedWorker worker;
    worker.nPosition = 1;
    worker.code = ErrorCode::kFtpDownload;
    worker.strServerType = "wem";
    worker.nPieceOrder = 2;
    worker.bHasPiece = true;
    const FailureAnswer answer = policy.OnNextServerFailed(worker, c.recorded, 1);
    EXPECT_EQ(ToText(answer.actions), "chunk-lost(1) release(1) fail");
    EXPECT_EQ(answer.pass, c.pass);
  }
}

// The job switches to HTTP for good at the second dak case that has tried every server that is not zor-type
// (or once the switch is on); cases that have not tried them all do not count.
TEST(DownloadPolicy, HttpSwitchAfterTheSecondDakCase) {
  struct Step {
    const char* events;
    uint32_t switches;
    bool useHttp;
  };
  const std::vector<Step> steps = {{"F0:refused", 0, false},     {"F1:refused/httpok", 0, false},
                                   {"F2:refused/all/httpok", 1, false}, {"F3:refused/httpok", 1, false},
                                   {"F1:refused/all/httpok", 2, true},  {"F2:refused/httpok", 3, true}};
  DownloadPolicy policy;
  ChunkReplay replay(policy, "wddddd");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.events);
    replay.Run(step.events);
    EXPECT_EQ(policy.HttpSwitches(), step.switches);
    EXPECT_EQ(policy.UseHttp(), step.useHttp);
  }
}

// A waiting worker starts while at most the limit (4) hold slots: five at once. Pieces in flight and a pause
// hold it back, a checksum piece's worker sent back to waiting stays parked; slots taken by workers already
// waiting are not free to workers the planner appended, except without a limit.
TEST(DownloadPolicy, RunningSlots) {
  struct StartRow {
    StartFacts facts;
    const char* expect;
  };
  const DownloadPolicy policy;
  for (const StartRow& row : {StartRow{{0, 0, false, false}, "start(3)"}, StartRow{{4, 0, false, false}, "start(3)"},
                              StartRow{{5, 0, false, false}, "await(3)"},
                              StartRow{{2, kMaxPiecesInFlight - 1, false, false}, "start(3)"},
                              StartRow{{2, kMaxPiecesInFlight, false, false}, "await(3)"},
                              StartRow{{2, 0, true, false}, "await(3)"}, StartRow{{2, 0, false, true}, ""},
                              StartRow{{5, 0, false, true}, "await(3)"}}) {
    EXPECT_EQ(ToText(policy.OnWaiting(3, row.facts)), row.expect) << row.facts.nRunning << "/" << row.facts.nInFlight;
  }
  struct Case {
    uint32_t running, waiting, free;
  };
  for (const Case& c : {Case{0, 0, 5}, Case{3, 0, 2}, Case{3, 1, 1}, Case{3, 2, 0}, Case{3, 5, 0}, Case{5, 0, 0},
                        Case{7, 0, 0}}) {
    EXPECT_EQ(policy.FreeSlots(c.running, c.waiting), c.free) << c.running << "/" << c.waiting;
  }
  EXPECT_EQ(DownloadPolicy(0).FreeSlots(0, 0), 1u);
  struct AdoptRow {
    uint32_t limit;
    bool needsSlot;
    uint32_t free;
    bool adopted;
    uint32_t freeAfter;
  };
  for (const AdoptRow& row : {AdoptRow{4, true, 2, true, 1}, AdoptRow{4, true, 0, false, 0},
                              AdoptRow{4, false, 0, true, 0}, AdoptRow{0, true, 0, true, 0},
                              AdoptRow{0, true, 1, true, 0}}) {
    uint32_t free = row.free;
    EXPECT_EQ(DownloadPolicy(row.limit).MayAdopt(row.needsSlot, &free), row.adopted) << row.limit << row.needsSlot;
    EXPECT_EQ(free, row.freeAfter);
  }
}

// A transferring worker gives its slot back once half its piece is there (never without a limit); the first
// five slow bases of a chunk are counted, and once they pass four times the check size, the chunk's
// transfers that are logged in get the slow check.
TEST(DownloadPolicy, HalfPieceAndSlowArming) {
  struct Row {
    const char* name;
    uint32_t limit;
    uint64_t received;
    bool halfCounted;
    bool noChecksum;
    bool measured;
    uint64_t slowBase;
    bool loggedIn;
    uint32_t measurementsBefore;
    uint64_t bytesBefore;
    const char* expect;
    uint32_t measurementsAfter;
    uint64_t bytesAfter;
  };
  const std::vector<Row> rows = {
      {"below half: nothing", 4, 49, false, false, true, 0, true, 0, 0, "", 0, 0},
      {"half of an even piece gives the slot back", 4, 50, false, false, true, 0, true, 0, 0, "release(3)", 0, 0},
      {"half counted once", 4, 90, true, false, true, 0, true, 0, 0, "", 0, 0},
      {"no slot goes back at half without a limit", 0, 90, false, false, true, 0, true, 0, 0, "", 0, 0},
      {"a slow base is counted", 4, 10, false, false, false, 700, true, 1, 100, "measure(3)", 2, 800},
      {"a worker measured already is not counted again", 4, 10, false, false, true, 700, true, 1, 100, "", 1, 100},
      {"no slow base yet: nothing", 4, 10, false, false, false, 0, true, 1, 100, "", 1, 100},
      {"the fifth base past four check sizes arms", 4, 10, false, false, false, 100, true, 4, 350,
       "measure(3) arm(3)", 5, 450},
      {"the fifth base below four check sizes does not", 4, 10, false, false, false, 10, true, 4, 350,
       "measure(3)", 5, 360},
      {"after five bases a logged-in transfer is armed", 4, 10, false, false, true, 0, true, 5, 401, "arm(3)", 5,
       401},
      {"exactly four check sizes is not past them", 4, 10, false, false, true, 0, true, 5, 400, "", 5, 400},
      {"a transfer not logged in is not armed", 4, 10, false, false, true, 0, false, 5, 401, "", 5, 401},
      {"a chunk without checksum piece takes no measurement", 4, 60, false, true, false, 700, true, 0, 0,
       "release(3)", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DownloadPolicy policy(row.limit);
    ChunkMarks marks;
    marks.nMeasurements = row.measurementsBefore;
    marks.nMeasuredBytes = row.bytesBefore;
    DownloadPolicyTestPeer::SetMarks(policy, 2, marks);
    ProgressFacts facts;
    facts.nPosition = 3;
    facts.nChunk = 2;
    facts.bChunkKnown = true;
    facts.bChunkNoChecksum = row.noChecksum;
    facts.bHasPiece = true;
    facts.nPieceSize = 100;
    facts.nReceived = row.received;
    facts.bHalfCounted = row.halfCounted;
    facts.bMeasured = row.measured;
    facts.nSlowBase = row.slowBase;
    facts.bFtpLoggedIn = row.loggedIn;
    facts.nCheckSize = 100;
    EXPECT_EQ(policy.WantsSlowBase(2), row.measurementsBefore < kSlowMeasurements);
    EXPECT_EQ(ToText(policy.OnProgress(facts)), row.expect);
    EXPECT_EQ(policy.Marks(2).nMeasurements, row.measurementsAfter);
    EXPECT_EQ(policy.Marks(2).nMeasuredBytes, row.bytesAfter);
  }
}

// The server a start uses, from the worker's position in the list on: a new address; in HTTP mode a
// dak-type one; the job's HTTP switch puts a worker into HTTP mode at the first server that is not zor-type.
TEST(DownloadPolicy, ServerChoice) {
  struct Row {
    const char* name;
    const char* servers;  // type letter and address digit per server, "-" for a missing record
    size_t from;
    bool httpFlag;
    bool httpMode;
    int last;  // address digit of the server used last, -1 for none
    bool chosen;
    size_t index;
    bool httpModeAfter;
    bool candidateSeen;
  };
  const std::vector<Row> rows = {
      {"the first server", "w1 d2", 0, false, false, -1, true, 0, false, true},
      {"from the worker's position", "w1 d2", 1, false, false, -1, true, 1, false, true},
      {"not the address used last", "w1 w1 z3", 0, false, false, 1, true, 2, false, true},
      {"only the address used last: a candidate, none chosen", "w1", 0, false, false, 1, false, 0, false, true},
      {"none left", "w1", 1, false, false, -1, false, 0, false, false},
      {"a missing record is skipped", "- w2", 0, false, false, -1, true, 1, false, true},
      {"HTTP mode takes dak-type servers only", "w1 z2 d3", 0, false, true, -1, true, 2, true, true},
      {"HTTP mode without dak-type server", "w1 z2", 0, false, true, -1, false, 0, true, false},
      {"the job's switch leaves a worker whose first server is zor-type on FTP", "z1 d2", 0, true, false, -1, true, 0,
       false, true},
      {"the job's switch on a dak-type server", "d1 w2", 0, true, false, -1, true, 0, true, true},
      {"the job's switch at a wem-type server: HTTP, and the wem server is no candidate", "w1 d2", 0, true, false,
       -1, true, 1, true, true},
      {"the job's switch at a missing record", "- z2", 0, true, false, -1, false, 0, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<ServerInfo>> servers;
    std::istringstream in(row.servers);
    for (std::string server; in >> server;) {
      if (server == "-") {
        servers.push_back(nullptr);
        continue;
      }
      auto info = std::make_unique<ServerInfo>();
      info->sType = TypeOf(server[0]);
      info->sIp = std::string("127.0.0.") + server[1];
      servers.push_back(std::move(info));
    }
    ServerInfo last;
    last.sIp = "127.0.0." + std::to_string(row.last);
    const ServerChoice choice =
        ChooseServer(servers, row.from, row.httpFlag, row.httpMode, row.last < 0 ? nullptr : &last);
    EXPECT_EQ(choice.bChosen, row.chosen);
    if (row.chosen) {
      EXPECT_EQ(choice.nIndex, row.index);
    }
    EXPECT_EQ(choice.bHttpMode, row.httpModeAfter);
    EXPECT_EQ(choice.bCandidateSeen, row.candidateSeen);
  }
}

// A completed piece gives back the slot it holds; the scheduler leaves once every counted piece is in.
TEST(DownloadPolicy, CompletionAndTheEnd) {
  const DownloadPolicy policy;
  EXPECT_EQ(ToText(policy.OnComplete(7)), "release(7)");
  struct Row {
    uint32_t completed, total;
    const char* expect;
  };
  for (const Row& row : {Row{0, 5, ""}, Row{4, 5, ""}, Row{5, 5, "done"}, Row{0, 0, "done"}, Row{6, 5, ""}})
    EXPECT_EQ(ToText(policy.AfterPass(row.completed, row.total)), row.expect) << row.completed << "/" << row.total;
}

// The transferring workers are looked at on the first pass and then once per refresh period; a pass waits
// until the next refresh while pieces transfer, for the idle bound otherwise.
TEST(DownloadPolicy, RefreshAndWaitDeadline) {
  using Clock = DownloadPolicy::Clock;
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
  const auto ms = [](int n) { return std::chrono::milliseconds(n); };
  DownloadPolicy policy;
  EXPECT_EQ(policy.WaitDeadline(t0, true), t0);  // nothing looked at yet: at once
  EXPECT_EQ(policy.WaitDeadline(t0, false), t0 + kIdleBound);
  struct Step {
    int at;  // ms after t0
    bool due;
    int deadline;  // ms after t0 of the wait while pieces transfer
  };
  for (const Step& step : {Step{0, true, 20}, Step{5, false, 20}, Step{19, false, 20}, Step{20, true, 40},
                           Step{65, true, 85}, Step{70, false, 85}, Step{90, false, 90}}) {
    SCOPED_TRACE(step.at);
    const Clock::time_point now = t0 + ms(step.at);
    if (step.at != 90) {
      EXPECT_EQ(policy.RefreshDue(now), step.due);
    }
    EXPECT_EQ(policy.WaitDeadline(now, true), t0 + ms(step.deadline));
    EXPECT_EQ(policy.WaitDeadline(now, false), now + kIdleBound);
  }
}

}  // namespace
