// The download scheduler's decisions, apart from its threads, waits and transfers: how many workers may hold
// running slots, and what a failed piece leads to (the chunk's checksum piece, the piece's next server, a
// second download of an earlier soft failure, HTTP for a dak-type piece, or the end of the download). The
// policy keeps a chunk's recovery marks in its ChunkPlan and the job's HTTP switch count; it is told what
// the scheduler did and what came of it, and never starts, stops or reports anything itself.
#pragma once

#include <cstdint>
#include <string>

#include "control/error_code.h"
#include "download/download_plan.h"

// Pieces in flight at once at most: workers whose transfer has started and not yet ended, the checksum
// pieces included. The running rule alone keeps them near twice the running slots while the disk keeps up
// (a slot goes back at half a piece); this bound binds only when completions lag behind the transfers (a
// slow disk), and so bounds the job's threads and buffers whatever the disk does.
constexpr uint32_t kMaxPiecesInFlight = 24;

// What the policy needs to know of a worker that has failed.
struct FailedWorker {
  int32_t nPosition = -1;      // the worker's position in the job's list of workers
  ErrorCode code = ErrorCode::kNone;
  std::string strServerType;   // "dak", "wem" or "zor" (of the server last used)
  int32_t nPieceOrder = -1;    // -1 without piece
  bool bHasPiece = false;
  bool bHttpMode = false;      // the worker has tried HTTP already
  bool bAllNonZorTried = false;
};

// The worker recorded as the chunk's rebuild, as far as a second download of it matters.
struct RecordedWorker {
  bool bExists = false;       // a worker at the recorded position, other than the failed one
  bool bRedownloaded = false;  // it has been fetched a second time already
  bool bChecksum = false;      // it fetches the chunk's checksum piece (never fetched again this way)
};

enum class FailureStep {
  kNothing,        // the worker ended without an error: nothing to do
  kOrderChecksum,  // first failure of the chunk: fetch its checksum piece, rebuild this one
  kNextServer,     // try the piece's next server (or HTTP on the same one)
  kRedownload,     // fetch the recorded soft failure again; this piece is rebuilt instead
  kRetryOverHttp,  // a dak-type piece's one HTTP attempt
  kGiveUp,         // the download fails
};

// Why a second download of the recorded rebuild was not chosen (for the log).
enum class RedownloadPass {
  kNoRecord,        // no rebuild recorded
  kAlreadyFetched,  // the recorded worker has been fetched a second time already
  kSameOrHard,      // the record names this worker, or its failure was not soft
};

struct FailureDecision {
  FailureStep step = FailureStep::kNothing;
  bool bSoft = false;              // the failure counts as soft (slow, or a refused zor-type connection)
  RedownloadPass pass = RedownloadPass::kNoRecord;
  bool bChecksumReleased = false;  // kRedownload of a checksum piece: one checksum piece less is awaited
};

class DownloadPolicy {
 public:
  // Workers hold running slots while at most runLimit + 1 do (5 with the limit 4): a worker may start while
  // running is at most runLimit.
  explicit DownloadPolicy(uint32_t runLimit = 4) : m_nRunLimit(runLimit) {}
  void SetRunLimit(uint32_t runLimit) { m_nRunLimit = runLimit; }
  bool MayStart(uint32_t running) const { return running <= m_nRunLimit; }
  // Slots free for workers not yet in the list, once waiting ones in the list have taken theirs.
  uint32_t FreeSlots(uint32_t running, uint32_t waiting) const;

  // A failure and the chunk's marks: kNothing, kOrderChecksum (the rebuild is recorded on the chunk) or
  // kNextServer.
  FailureDecision OnFailed(ChunkPlan& chunk, const FailedWorker& worker) const;
  // The next server could not be started: kRedownload (the rebuild moves to this worker), kRetryOverHttp or
  // kGiveUp (also when that HTTP attempt cannot start). checksumsAwaited: the checksum pieces still awaited.
  FailureDecision OnNextServerFailed(ChunkPlan& chunk, const FailedWorker& worker, const RecordedWorker& recorded,
                                     uint32_t checksumsAwaited);

  // Workers start over HTTP where the server is not zor-type (set after the second dak-type case).
  bool UseHttp() const { return m_bUseHttp; }
  void SetUseHttp(bool use) { m_bUseHttp = use; }
  uint32_t HttpSwitches() const { return m_nHttpSwitches; }

 private:
  uint32_t m_nRunLimit;
  uint32_t m_nHttpSwitches = 0;
  bool m_bUseHttp = false;
};

// A failure that a second download may cure: a slow transfer, or a refused connection to a zor-type server.
bool IsSoftFailure(ErrorCode code, const std::string& serverType);
// A failure of the local disk (no space, the target file cannot be written): no server can cure it, and the
// job keeps its code to the end.
bool IsLocalFailure(ErrorCode code);
// The code of a failed write of the target file with this errno value: kDiskSpace for a full disk or quota,
// kFileOpen for any other error.
ErrorCode LocalWriteCode(int error);
