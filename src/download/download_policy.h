// The download scheduler's rules, apart from its threads, waits and transfers. The scheduler reads the facts
// of the worker an event names, hands them to the policy with the time, and executes the actions it answers:
// start a worker, give back a running slot, arm a transfer's slow check, order a chunk's checksum piece, try
// the next server, fetch a recorded soft failure again, switch a dak-type piece to HTTP, fail the job, or
// leave because every piece is in. The policy keeps what its rules remember: each chunk's recovery marks
// and slow measurements, the job's HTTP switch and when the transferring workers were last looked at. It
// never starts, stops, logs or reports anything itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/error_code.h"
#include "control/server_info.h"
#include "download/download_plan.h"

// Pieces in flight at once at most: workers whose transfer has started and not yet ended, the checksum
// pieces included. The running rule alone keeps them near twice the running slots while the disk keeps up
// (a slot goes back at half a piece); this bound binds only when completions lag behind the transfers (a
// slow disk), and so bounds the job's threads and buffers whatever the disk does.
constexpr uint32_t kMaxPiecesInFlight = 24;
// Slow measurements taken per chunk: the first transfers of a chunk that close their first slow window.
constexpr uint32_t kSlowMeasurements = 5;
// The chunk's later transfers get the slow check once its measured bytes pass this many times the check size.
constexpr uint64_t kSlowArmFactor = 4;
// While pieces transfer, the transferring workers are looked at this often, to bring the counters the host
// reads up to date (and for transfers that post nothing, such as checksum pieces going to their own files).
constexpr std::chrono::milliseconds kRefreshPeriod{20};
// Bound of a wait with nothing transferring: a pass then finds nothing to do and waits again.
constexpr std::chrono::seconds kIdleBound{1};

// What the scheduler does on the policy's word.
enum class ActionKind {
  kStartWorker,     // start the waiting worker
  kAwaitSlot,       // the waiting worker found no slot: it takes one of the next
  kReleaseSlot,     // give back the worker's running slot (once: a slot given back stays so)
  kTakeMeasurement, // the worker's slow base was counted into its chunk's measurements (a log line)
  kArmSlowCheck,    // arm the slow check of the worker's FTP transfer
  kOrderChecksum,   // make the workers of the failed worker's chunk's checksum piece
  kNextServer,      // the failed worker tries its piece's next server (or HTTP on the same one)
  kRedownload,      // the named worker, the chunk's recorded soft failure, fetches its piece again
  kReleaseChecksum, // one checksum piece less is awaited (the checksum piece itself is fetched again)
  kSwitchToHttp,    // the failed dak-type worker's one HTTP attempt
  kLastServerFailed,  // a dak-type piece has no server left, and no HTTP attempt
  kChunkLost,       // the failed worker's chunk cannot be completed: counted, reported, marked unavailable
  kFailJob,         // the download fails
  kDone,            // every piece is in: the scheduler leaves
};

struct DownloadAction {
  static constexpr int32_t kNoWorker = -1;

  ActionKind kind = ActionKind::kDone;
  int32_t nWorker = kNoWorker;  // the worker the action is for (its position in the job's list)
};
using DownloadActions = std::vector<DownloadAction>;
// Whether the actions hold one of kind.
bool Has(const DownloadActions& actions, ActionKind kind);

// "start(2)", "release(2)", "done": the actions as the tests and the log name them.
const char* ToText(ActionKind kind);
std::string ToText(const DownloadActions& actions);

// Why a second download of the recorded rebuild was not chosen (for the log).
enum class RedownloadPass {
  kNoRecord,        // no rebuild recorded
  kAlreadyFetched,  // the recorded worker has been fetched a second time already
  kSameOrHard,      // the record names this worker, or its failure was not soft
};

// The policy's answer to a failure: the actions in order, and why no second download was chosen.
struct FailureAnswer {
  DownloadActions actions;
  RedownloadPass pass = RedownloadPass::kNoRecord;
};

// What the policy needs to know of a waiting worker and the job when a start is possible.
struct StartFacts {
  uint32_t nRunning = 0;    // workers that hold running slots
  uint32_t nInFlight = 0;   // pieces in flight (kMaxPiecesInFlight)
  bool bPaused = false;     // the job is paused
  bool bChecksumSentBack = false;  // a checksum piece's worker sent back to waiting by a second download
};

// What the policy needs to know of a transferring worker.
struct ProgressFacts {
  int32_t nPosition = DownloadAction::kNoWorker;
  uint32_t nChunk = 0;
  bool bChunkKnown = false;     // the chunk is in the plan
  bool bChunkNoChecksum = false;  // the chunk lists no checksum piece: no slow arming
  bool bHasPiece = false;
  uint64_t nPieceSize = 0;
  uint64_t nReceived = 0;       // the piece's bytes received or written so far
  bool bHalfCounted = false;    // the worker's half has been counted already
  bool bMeasured = false;       // the worker's slow base has been counted already
  uint64_t nSlowBase = 0;       // the worker's FTP slow base (0: not measured yet); read while !bMeasured
  bool bFtpLoggedIn = false;
  uint64_t nCheckSize = 0;      // the job's slow check size
};

// What the policy needs to know of a worker that has failed.
struct FailedWorker {
  int32_t nPosition = -1;      // the worker's position in the job's list of workers
  uint32_t nChunk = 0;
  ErrorCode code = ErrorCode::kNone;
  std::string strServerType;   // "dak", "wem" or "zor" (of the server last used)
  int32_t nPieceOrder = -1;    // -1 without piece
  bool bHasPiece = false;
  bool bHttpMode = false;      // the worker has tried HTTP already
  bool bAllNonZorTried = false;
  bool bTargetWriteFailed = false;  // a write of the target file has failed (the job's writer says so)
};

// The worker recorded as the chunk's rebuild, as far as a second download of it matters.
struct RecordedWorker {
  bool bExists = false;       // a worker at the recorded position, other than the failed one
  bool bRedownloaded = false;  // it has been fetched a second time already
  bool bChecksum = false;      // it fetches the chunk's checksum piece (never fetched again this way)
};

// What the policy remembers of one chunk.
struct ChunkMarks {
  bool bRecoveryStarted = false;   // the first failure has ordered the checksum piece
  RebuildTarget rebuild;           // the piece the checksum piece rebuilds, and its worker
  bool bSoftFailure = true;        // the recorded failure was soft: a second download may cure it
  bool bChecksumReplaced = false;  // the checksum piece failed and a data piece is fetched again instead
  uint32_t nFailures = 0;          // failures that found nothing left to try
  uint32_t nMeasurements = 0;      // slow bases counted
  uint64_t nMeasuredBytes = 0;     // their sum
};

// Which server a worker's start uses: from a position of its piece's server list on, the first candidate
// whose address differs from the server used last. In HTTP mode only dak-type servers are candidates; the
// start asks for HTTP (httpFlag) where the job has switched, which puts a worker whose first candidate is
// not zor-type into HTTP mode.
struct ServerChoice {
  bool bChosen = false;         // a server was found
  size_t nIndex = 0;            // its position in the list
  bool bHttpMode = false;       // the worker's HTTP mode after the search
  bool bCandidateSeen = false;  // the list holds a candidate (possibly only the server used last)
};
ServerChoice ChooseServer(const std::vector<std::unique_ptr<ServerInfo>>& servers, size_t from, bool httpFlag,
                          bool httpMode, const ServerInfo* last);

class DownloadPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  // Workers hold running slots while at most runLimit + 1 do (5 with the limit 4): a worker may start while
  // running is at most runLimit. The limit 0 means no limit on adoption and no slot given back at half.
  explicit DownloadPolicy(uint32_t runLimit = 4) : m_nRunLimit(runLimit) {}
  void SetRunLimit(uint32_t runLimit) { m_nRunLimit = runLimit; }

  // --- Slots ---

  // The turn of the waiting worker at position: started, left waiting for a slot, or nothing (a checksum
  // piece's worker sent back to waiting stays there: its chunk no longer awaits it).
  DownloadActions OnWaiting(int32_t position, const StartFacts& facts) const;
  // Slots free for workers not yet in the list, once waiting ones in the list have taken theirs.
  uint32_t FreeSlots(uint32_t running, uint32_t waiting) const;
  // Whether the next pending worker may join the list, with free the slots still free (taken from it when
  // the worker needs one; a worker born failed needs none).
  bool MayAdopt(bool needsSlot, uint32_t* free) const;

  // --- Events ---

  // A transferring worker moved (its half, its first slow window, or the refresh): the slot it gives back at
  // half its piece, a measurement of its chunk, the arming of its slow check.
  DownloadActions OnProgress(const ProgressFacts& worker);
  // Whether the chunk still takes slow measurements (the scheduler then reads a worker's slow base for it).
  bool WantsSlowBase(uint32_t chunk) const;
  // A worker's piece is complete: its slot goes back if it still holds one.
  DownloadActions OnComplete(int32_t position) const;
  // A worker's failure: nothing (no error), the job's end (the target file cannot be written), the chunk's
  // checksum piece (its first failure; the rebuild is recorded) or the next server.
  FailureAnswer OnFailed(const FailedWorker& worker);
  // The next server could not be started: a second download of the recorded soft failure (the rebuild moves
  // to this worker), the dak-type piece's HTTP attempt, or the job's end. checksumsAwaited: the checksum
  // pieces still awaited.
  FailureAnswer OnNextServerFailed(const FailedWorker& worker, const RecordedWorker& recorded,
                                   uint32_t checksumsAwaited);
  // The HTTP attempt could not be started: the job's end.
  FailureAnswer OnHttpFailed(const FailedWorker& worker) const;
  // After a pass: kDone once every piece counted is complete.
  DownloadActions AfterPass(uint32_t completed, uint32_t total) const;

  // --- Time ---

  // Whether this pass looks at every transferring worker (the refresh period has passed since the last
  // time it did); the first pass always does.
  bool RefreshDue(Clock::time_point now);
  // Until when a pass waits for events: the next refresh while pieces transfer, the idle bound otherwise.
  Clock::time_point WaitDeadline(Clock::time_point now, bool transferring) const;

  // --- What the rules remember ---

  // Workers start over HTTP where the server is not zor-type (set after the second dak-type case).
  bool UseHttp() const { return m_bUseHttp; }
  uint32_t HttpSwitches() const { return m_nHttpSwitches; }
  // A chunk's marks (a chunk not yet seen has fresh ones).
  const ChunkMarks& Marks(uint32_t chunk) const;

 private:
  // Tests set a row's marks through this class, which only tests define.
  friend class DownloadPolicyTestPeer;

  ChunkMarks& MarksOf(uint32_t chunk);

  uint32_t m_nRunLimit;
  uint32_t m_nHttpSwitches = 0;
  bool m_bUseHttp = false;
  std::vector<ChunkMarks> m_chunks;
  bool m_bRefreshed = false;
  Clock::time_point m_lastRefresh{};
};

// A failure that a second download may cure: a slow transfer, or a refused connection to a zor-type server.
bool IsSoftFailure(ErrorCode code, const std::string& serverType);
// A failure of the local disk (no space, the target file cannot be written): no server can cure it, and the
// job keeps its code to the end.
bool IsLocalFailure(ErrorCode code);
// The code of a failed write of the target file with this errno value: kDiskSpace for a full disk or quota,
// kFileOpen for any other error.
ErrorCode LocalWriteCode(int error);
