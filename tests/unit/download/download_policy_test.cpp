// The scheduler's decisions on failed pieces and running slots, as rows: a chunk's marks before, the failed
// worker, what the scheduler tried, and the steps and marks that follow. No threads, sockets or clocks.
#include "download/download_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The chunk's recovery marks as a row gives them.
struct Marks {
  bool started = false;
  int32_t rebuildWorker = -1;
  int32_t rebuildOrder = -1;
  bool soft = true;
};

struct Row {
  const char* name;
  Marks before;
  FailedWorker failed;
  bool nextServerStarts = false;  // what the scheduler's try of the next server gives
  RecordedWorker recorded;
  uint32_t checksumsAwaited = 1;
  const char* steps;  // the decisions in order
  Marks after;
  uint32_t failuresAfter = 0;
  bool checksumReplaced = false;
};

FailedWorker Failed(int32_t position, ErrorCode code, const char* type, int32_t order, bool httpMode = false,
                    bool allNonZorTried = false) {
  FailedWorker worker;
  worker.nPosition = position;
  worker.code = code;
  worker.strServerType = type;
  worker.nPieceOrder = order;
  worker.bHasPiece = order >= 0;
  worker.bHttpMode = httpMode;
  worker.bAllNonZorTried = allNonZorTried;
  return worker;
}

const char* StepText(FailureStep step) {
  switch (step) {
    case FailureStep::kNothing:
      return "nothing";
    case FailureStep::kOrderChecksum:
      return "checksum";
    case FailureStep::kNextServer:
      return "next-server";
    case FailureStep::kRedownload:
      return "redownload";
    case FailureStep::kRetryOverHttp:
      return "http";
    case FailureStep::kGiveUp:
      return "give-up";
  }
  return "?";
}

// Walks the decisions of one failure as the scheduler does, trying the next server when told to.
std::string Replay(DownloadPolicy& policy, ChunkPlan& chunk, const Row& row, FailureDecision* last) {
  FailureDecision decision = policy.OnFailed(chunk, row.failed);
  std::string steps = StepText(decision.step);
  if (decision.step == FailureStep::kNextServer && !row.nextServerStarts) {
    decision = policy.OnNextServerFailed(chunk, row.failed, row.recorded, row.checksumsAwaited);
    steps += std::string(">") + StepText(decision.step);
  }
  *last = decision;
  return steps;
}

constexpr Marks kFresh{};
constexpr Marks kHardAt0{true, 0, 1, false};
constexpr Marks kSoftAt0{true, 0, 1, true};
const RecordedWorker kOther{true, false, false};
const RecordedWorker kOtherFetchedAgain{true, true, false};
const RecordedWorker kOtherChecksum{true, false, true};

TEST(DownloadPolicy, FailureSteps) {
  const std::vector<Row> rows = {
      {"no error: nothing to do", kFresh, Failed(2, ErrorCode::kNone, "wem", 3), false, {}, 1, "nothing", kFresh},
      {"first failure orders the checksum piece, a refused wem connection is hard", kFresh,
       Failed(2, ErrorCode::kFtpConnect, "wem", 3), false, {}, 1, "checksum", {true, 2, 3, false}},
      {"a refused zor connection is soft", kFresh, Failed(1, ErrorCode::kFtpConnect, "zor", 2), false, {}, 1,
       "checksum", {true, 1, 2, true}},
      {"a slow transfer is soft on any server", kFresh, Failed(4, ErrorCode::kSlowTransfer, "dak", 5), false, {},
       1, "checksum", {true, 4, 5, true}},
      {"a failed login is hard, even on zor", kFresh, Failed(0, ErrorCode::kFtpLogin, "zor", 1), false, {}, 1,
       "checksum", {true, 0, 1, false}},
      {"a later failure tries the next server first", kHardAt0, Failed(1, ErrorCode::kFtpDownload, "wem", 2),
       true, kOther, 1, "next-server", kHardAt0},
      {"no server left, the recorded failure was hard: the download fails", kHardAt0,
       Failed(1, ErrorCode::kFtpDownload, "wem", 2), false, kOther, 1, "next-server>give-up", kHardAt0, 1},
      {"no server left, the recorded failure was soft: it is fetched again, this piece is rebuilt", kSoftAt0,
       Failed(1, ErrorCode::kFtpDownload, "wem", 2), false, kOther, 1, "next-server>redownload",
       {true, 1, 2, false}},
      {"the rebuild moves with the new failure's softness", kSoftAt0, Failed(3, ErrorCode::kSlowTransfer, "wem", 4),
       false, kOther, 1, "next-server>redownload", {true, 3, 4, true}},
      {"a recorded soft failure fetched again once already is not fetched a third time", kSoftAt0,
       Failed(1, ErrorCode::kFtpDownload, "wem", 2), false, kOtherFetchedAgain, 1, "next-server>give-up",
       kSoftAt0, 1},
      {"a recorded checksum worker is never fetched again this way", kSoftAt0,
       Failed(1, ErrorCode::kFtpDownload, "wem", 2), false, kOtherChecksum, 1, "next-server>give-up", kSoftAt0, 1},
      {"the record naming the failed worker itself", {true, 1, 2, true}, Failed(1, ErrorCode::kFtpDownload, "wem", 2),
       false, {}, 1, "next-server>give-up", {true, 1, 2, true}, 1},
      {"recovery started without a recorded worker", {true, -1, -1, true},
       Failed(1, ErrorCode::kFtpDownload, "zor", 2), false, {}, 1, "next-server>give-up", {true, -1, -1, true}, 1},
      {"the checksum piece fetched instead frees its awaited checksum piece", kSoftAt0,
       Failed(5, ErrorCode::kFtpConnect, "zor", 0), false, kOther, 1, "next-server>redownload", {true, 5, 0, true},
       0, true},
      {"with no checksum piece awaited nothing is freed", kSoftAt0, Failed(5, ErrorCode::kFtpConnect, "zor", 0),
       false, kOther, 0, "next-server>redownload", {true, 5, 0, true}, 0, false},
      {"a dak piece with no server left gets one HTTP attempt", kHardAt0,
       Failed(1, ErrorCode::kFtpConnect, "dak", 2), false, kOther, 1, "next-server>http", kHardAt0},
      {"a dak piece that tried HTTP already ends the download", kHardAt0,
       Failed(1, ErrorCode::kFtpDownload, "dak", 2, true), false, kOther, 1, "next-server>give-up", kHardAt0},
      {"a dak worker without piece has nothing to fetch over HTTP", kHardAt0,
       Failed(1, ErrorCode::kServerSelect, "dak", -1), false, kOther, 1, "next-server>give-up", kHardAt0},
      {"a soft dak failure is fetched again before HTTP is tried", kSoftAt0,
       Failed(1, ErrorCode::kSlowTransfer, "dak", 2), false, kOther, 1, "next-server>redownload",
       {true, 1, 2, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DownloadPolicy policy;
    ChunkPlan chunk;
    chunk.bRecoveryStarted = row.before.started;
    chunk.nRebuildWorker = row.before.rebuildWorker;
    chunk.nRebuildOrder = row.before.rebuildOrder;
    chunk.bSoftFailure = row.before.soft;
    FailureDecision last;
    EXPECT_EQ(Replay(policy, chunk, row, &last), row.steps);
    EXPECT_EQ(chunk.bRecoveryStarted, row.after.started);
    EXPECT_EQ(chunk.nRebuildWorker, row.after.rebuildWorker);
    EXPECT_EQ(chunk.nRebuildOrder, row.after.rebuildOrder);
    EXPECT_EQ(chunk.bSoftFailure, row.after.soft);
    EXPECT_EQ(chunk.nFailures, row.failuresAfter);
    EXPECT_EQ(chunk.bChecksumReplaced, row.checksumReplaced);
    EXPECT_EQ(last.bChecksumReleased, row.checksumReplaced);
    EXPECT_FALSE(policy.UseHttp());  // one dak case never switches the job to HTTP
  }
}

// The log line of a refused second download names why.
TEST(DownloadPolicy, WhyNoSecondDownload) {
  struct Case {
    Marks before;
    RecordedWorker recorded;
    RedownloadPass pass;
  };
  for (const Case& c : {Case{kSoftAt0, kOtherFetchedAgain, RedownloadPass::kAlreadyFetched},
                        Case{kHardAt0, kOther, RedownloadPass::kSameOrHard},
                        Case{{true, 1, 2, true}, {}, RedownloadPass::kSameOrHard},
                        Case{{true, -1, -1, true}, {}, RedownloadPass::kNoRecord}}) {
    DownloadPolicy policy;
    ChunkPlan chunk;
    chunk.bRecoveryStarted = true;
    chunk.nRebuildWorker = c.before.rebuildWorker;
    chunk.bSoftFailure = c.before.soft;
    const FailureDecision decision =
        policy.OnNextServerFailed(chunk, Failed(1, ErrorCode::kFtpDownload, "wem", 2), c.recorded, 1);
    EXPECT_EQ(decision.step, FailureStep::kGiveUp);
    EXPECT_EQ(decision.pass, c.pass) << c.before.rebuildWorker;
  }
}

// The job switches to HTTP for good at the second dak case that has tried every server that is not zor-type
// (or once the switch is on); cases that have not tried them all do not count.
TEST(DownloadPolicy, HttpSwitchAfterTheSecondDakCase) {
  struct Step {
    bool allNonZorTried;
    uint32_t switches;
    bool useHttp;
  };
  const std::vector<Step> steps = {{false, 0, false}, {true, 1, false}, {false, 1, false}, {true, 2, true},
                                   {false, 3, true}};
  DownloadPolicy policy;
  for (size_t s = 0; s < steps.size(); ++s) {
    SCOPED_TRACE(s);
    ChunkPlan chunk;
    chunk.bRecoveryStarted = true;
    chunk.nRebuildWorker = 0;
    chunk.bSoftFailure = false;
    policy.OnNextServerFailed(chunk, Failed(1, ErrorCode::kFtpConnect, "dak", 2, false, steps[s].allNonZorTried),
                              kOther, 1);
    EXPECT_EQ(policy.HttpSwitches(), steps[s].switches);
    EXPECT_EQ(policy.UseHttp(), steps[s].useHttp);
  }
}

// Five workers hold slots with the limit 4; slots taken by workers already waiting are not free to others.
TEST(DownloadPolicy, RunningSlots) {
  const DownloadPolicy policy;
  for (uint32_t running = 0; running <= 6; ++running) EXPECT_EQ(policy.MayStart(running), running <= 4) << running;
  struct Case {
    uint32_t running, waiting, free;
  };
  for (const Case& c : {Case{0, 0, 5}, Case{3, 0, 2}, Case{3, 1, 1}, Case{3, 2, 0}, Case{3, 5, 0}, Case{5, 0, 0},
                        Case{7, 0, 0}}) {
    EXPECT_EQ(policy.FreeSlots(c.running, c.waiting), c.free) << c.running << "/" << c.waiting;
  }
  EXPECT_EQ(DownloadPolicy(0).FreeSlots(0, 0), 1u);
}

}  // namespace
