// Fault soak: repeated downloads and uploads through the library's exports against the local Corvane service
// while a driver injects faults (for a download one storage fault and one control-server fault, for an upload
// one of either; slow storage servers among them) chosen at random from a fixed seed, and, in one run in
// three, a host pauses, resumes and stops the transfer at random moments while the rate limit stretches it.
//
// Every run must end, within a bound, either complete with a file whose MD5 equals the source (whenever the
// faults leave every chunk rebuildable, or every upload piece a server) or failed with a failed state, or a
// refused description or registration, otherwise; an upload is checked by downloading it back; every host
// call returns within its bound and a pause or stop is honoured; after an upload's complete status no other
// status follows, and every piece counted as stored is reported. The sanitizer builds add leaks and data
// races to what fails the soak. At the end it prints the runs, the faults by kind and the outcomes by kind.
//
//   VESK_SOAK_SECONDS  how long to start new runs (default 45)
//   VESK_SOAK_SEED     seed of the fault schedule (default 1)
//   VESK_SOAK_ONLY     "download" or "upload": runs of that kind only (default: one run in three an upload)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/md5.h"
#include "platform/paths.h"
#include "host_watch.h"
#include "service_ledger.h"
#include "support/corvane_stack.h"
#include "support/environment.h"
#include "support/server_process.h"
#include "vesk/vesk.h"

namespace vesk::test {
namespace {

using Clock = SoakClock;

constexpr int64_t kPieceSize = 65536;
// Transfer calls of one run at most: a paused call is continued by the next one.
constexpr int kMaxCalls = 10;

int64_t EnvNumber(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && value > 0 ? value : fallback;
}

std::string Md5(const std::string& path) {
  int error = 0;
  return CMD5::GetString(nullptr, path, true, error);
}

// What a run does to the storage servers.
enum class StorageFault {
  kNone,       // nothing
  kKill,       // one server killed at a random moment of the run and started again a little later
  kStall,      // one server stops sending a piece part-way and keeps the connection open
  kThrottle,   // one server sends slowly
  kCorrupt,    // wrong bytes of the right size in some pieces (at most one per chunk)
  kTruncate,   // one server closes the data connection part-way through every piece
  kOversize,   // a piece file holds more bytes than the piece
  kRefuseRest, // one server refuses REST, and the download is paused and resumed part-way
  kTwoDown,    // two servers down for the whole run: chunks lose two pieces and cannot be rebuilt
  kSlowReplies,  // one server answers every command up to 1 s late (a loaded server)
  kSlowLogin,    // one server answers the password up to 8 s late (a costly password check)
  kOneDown,      // one server down for the whole run: every chunk loses at most one piece
};

// Storage faults whose server stays up and serves every piece, only slowly.
bool IsSlow(StorageFault fault) { return fault == StorageFault::kSlowReplies || fault == StorageFault::kSlowLogin; }

const char* Name(StorageFault fault) {
  switch (fault) {
    case StorageFault::kNone: return "storage: none";
    case StorageFault::kKill: return "storage: server killed and restarted";
    case StorageFault::kStall: return "storage: stalled transfer";
    case StorageFault::kThrottle: return "storage: throttled";
    case StorageFault::kCorrupt: return "storage: wrong bytes of the right size";
    case StorageFault::kTruncate: return "storage: truncated data";
    case StorageFault::kOversize: return "storage: more data than the piece holds";
    case StorageFault::kRefuseRest: return "storage: REST refused, pause and resume";
    case StorageFault::kTwoDown: return "storage: two servers down";
    case StorageFault::kSlowReplies: return "storage: slow replies";
    case StorageFault::kSlowLogin: return "storage: slow login";
    case StorageFault::kOneDown: return "storage: one server down";
  }
  return "?";
}

// What a run does to the control server.
enum class ControlFault {
  kNone,
  kGarbageDescription,  // every description request answers garbage: the download cannot start
  kLoginError,          // a report answers "login error": the library logs in again with the fallback account
  kDroppedReports,      // report requests get their connection closed without a reply
  kSilentReport,        // a report gets no answer within the request deadline
  kGarbageReport,       // a report answers garbage
  kGarbageLogin,        // a login before the run answers garbage (refused), the next one succeeds
  kLoginErrorDescription,  // the description request answers "login error": log in again, then it succeeds
  kSilentDescription,      // no description request gets an answer within the deadline: the download fails
};

// Name and control-server fault (empty: none, or done by the run itself) of each control fault.
struct ControlFaultInfo {
  const char* name;
  const char* fault;
};

// In the order of ControlFault.
constexpr ControlFaultInfo kControlFaults[] = {
    {"control: none", ""},
    {"control: garbage description",
     R"({"path": "/download/get_server_list2.php", "kind": "garbage", "count": 0})"},
    {"control: \"login error\" on a report", R"({"path": "/download/put_result.php", "kind": "login_error"})"},
    {"control: reports dropped", R"({"path": "/download/put_result.php", "kind": "drop", "count": 2})"},
    {"control: report unanswered past the deadline",
     R"({"path": "/download/put_result.php", "kind": "delay", "seconds": 4})"},
    {"control: garbage report reply", R"({"path": "/download/put_result.php", "kind": "garbage", "count": 2})"},
    {"control: garbage login reply", R"({"path": "/member/login_act.php", "kind": "garbage"})"},
    {"control: \"login error\" on the description",
     R"({"path": "/download/get_server_list2.php", "kind": "login_error"})"},
    {"control: description unanswered past the deadline",
     R"({"path": "/download/get_server_list2.php", "kind": "delay", "seconds": 4, "count": 0})"},
};

const ControlFaultInfo& Info(ControlFault fault) { return kControlFaults[static_cast<int>(fault)]; }

// What an upload run does: a storage fault, a pause, or a control-server fault.
enum class UploadFault {
  kNone,
  kKill,                   // one server killed at a random moment and started again: its pieces go to spares
  kThrottle,               // one server stores slowly
  kPauseResume,            // paused part-way, continued by the next call
  kGarbageRegistration,    // the registration answers garbage: the upload cannot start
  kLoginErrorRegistration,  // the registration answers "login error": log in again, then it goes on
  kFailedReport,           // a piece report is refused once and sent again
  kDroppedReport,          // a piece report's connection is closed once without a reply
  kSlowReads,              // one server reads the data at a slow uplink's pace
  kSlowReplies,            // one server answers every command up to 1 s late
  kSlowLogin,              // one server answers the password up to 8 s late
  kSlowFinalReply,         // one server confirms each store up to 8 s after its last byte
  kStatusHeld,             // the status reports are answered 1.5 s late while the host pauses and resumes
  kOneDown,                // one server down for the whole run: its pieces go to spare servers
};

bool IsSlow(UploadFault fault) {
  return fault == UploadFault::kSlowReads || fault == UploadFault::kSlowReplies || fault == UploadFault::kSlowLogin ||
         fault == UploadFault::kSlowFinalReply;
}

// In the order of UploadFault.
constexpr ControlFaultInfo kUploadFaults[] = {
    {"upload: none", ""},
    {"upload: server killed and restarted", ""},
    {"upload: throttled", ""},
    {"upload: pause and resume", ""},
    {"upload: garbage registration", R"({"path": "/upload/get_server_list.php", "kind": "garbage"})"},
    {"upload: \"login error\" on the registration",
     R"({"path": "/upload/get_server_list.php", "kind": "login_error"})"},
    {"upload: piece report refused once",
     R"({"path": "/upload/put_result.php", "kind": "fail", "message": "busy", "count": 1})"},
    {"upload: piece report dropped once", R"({"path": "/upload/put_result.php", "kind": "drop", "count": 1})"},
    {"upload: slow reads", ""},
    {"upload: slow replies", ""},
    {"upload: slow login", ""},
    {"upload: slow final reply", ""},
    {"upload: status replies held, host pauses near the end",
     R"({"path": "/upload/put_status.php", "kind": "delay", "seconds": 1.5, "count": 0})"},
    {"upload: one server down", ""},
};

// The storage server's options of a slow server: a read rate (bytes per second), or a delay before every
// reply, before the reply to the password or before a store's final reply (tenths of a second); the detail
// of the run's line.
std::vector<std::string> SlowServerOptions(const std::string& option, int value, std::string& detail) {
  if (option == "--stor-rate" || option == "--retr-rate") {
    detail += ", " + std::to_string(value) + " B/s";
    return {option, std::to_string(value)};
  }
  const std::string seconds = std::to_string(value / 10) + "." + std::to_string(value % 10);
  detail += ", " + option.substr(2) + " " + seconds + " s";
  return {option, seconds};
}

// Kills storage server k killAtMs after its start and starts it again downForMs later.
class KillDriver {
 public:
  KillDriver(CorvaneStack& stack, int k, int killAtMs, int downForMs) {
    m_thread = std::thread([&stack, k, killAtMs, downForMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(killAtMs));
      stack.StopServer(k);
      std::this_thread::sleep_for(std::chrono::milliseconds(downForMs));
      stack.StartServer(k);
    });
  }
  ~KillDriver() { m_thread.join(); }

 private:
  std::thread m_thread;
};

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    StackOptions options;
    // Every piece of a chunk on a server of its own (two servers down always cost a chunk two pieces); an
    // upload piece has a spare server only when the file has fewer pieces than there are servers.
    options.types = {"dak", "wem", "zor", "dak", "wem", "zor"};
    options.pieceSize = kPieceSize;
    m_stack = std::make_unique<CorvaneStack>(options);
    ASSERT_TRUE(m_stack->Start()) << m_stack->Error();
    // Short enough that an unanswered report shows the deadline at work within a run.
    m_deadline = std::make_unique<SavedEnvironment>("VESK_REQUEST_DEADLINE");
    m_deadline->Set("2");
    m_downloadRate = std::make_unique<SavedEnvironment>("VESK_MAX_DOWNLOAD_RATE");
    m_uploadRate = std::make_unique<SavedEnvironment>("VESK_MAX_UPLOAD_RATE");
    m_ledger = std::make_unique<ServiceLedger>(*m_stack);
    m_target = m_stack->WorkDir() + "/target";
    m_work = m_stack->WorkDir() + "/pieces";
    platform::CreateDirectories(m_target);
    platform::CreateDirectories(m_work);
    Vesk_SetTempDir(m_work.c_str());
    ASSERT_EQ(Vesk_Login(CorvaneStack::kUser, CorvaneStack::kPassword), 1);
  }
  void TearDown() override {
    Vesk_Close();
    m_ledger.reset();
    m_stack.reset();
    m_deadline.reset();
    m_downloadRate.reset();
    m_uploadRate.reset();
  }

  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_rng); }

  // One download or upload run; false when it broke a rule (the reason is printed).
  bool Run(int run);
  bool RunUpload(int run);
  // Kills server k at a random moment in the first latestMs of the run for a random time (described in
  // detail).
  std::unique_ptr<KillDriver> KillAtRandom(int k, int latestMs, std::string& detail) {
    const int killAt = Pick(0, latestMs);
    const int downFor = Pick(200, 2000);
    detail = "server " + std::to_string(k) + " at " + std::to_string(killAt) + " ms for " + std::to_string(downFor) +
             " ms";
    return std::make_unique<KillDriver>(*m_stack, k, killAt, downFor);
  }
  // The host's part of a run: with one run in three, a rate limit that stretches the transfer to about a
  // second or two and 1 to 4 pauses, resumes and stops at random moments of it; nearEnd: always, and at
  // moments around the transfer's end. Also the waits before each further call (a host that continues a
  // paused transfer at once, or a little later).
  struct HostPlan {
    bool active = false;
    int64_t rate = 0;
    std::vector<ScheduledAction> actions;
    std::vector<int> gaps;
  };
  HostPlan PlanHost(size_t size, bool nearEnd);
  // The host's part for the run's line (counted among the faults).
  std::string HostText(const HostPlan& plan, const HostWatch& host);
  // The statuses and piece reports of the run's uploads as the control server recorded them ("" when they
  // keep the rules).
  std::string LedgerBroken(bool upload);
  // The codes of the error reports sent after the first `from` of them ("F1 R1 ...").
  std::string ErrorCodes(size_t from);
  // Puts the service back to health: no control faults, every server running without fault options.
  void Heal(const std::vector<int>& faulted);

  std::unique_ptr<CorvaneStack> m_stack;
  std::unique_ptr<SavedEnvironment> m_deadline;
  std::unique_ptr<SavedEnvironment> m_downloadRate;
  std::unique_ptr<SavedEnvironment> m_uploadRate;
  std::unique_ptr<ServiceLedger> m_ledger;
  std::string m_target;
  std::string m_work;
  std::mt19937 m_rng;
  std::map<std::string, int> m_faults;
  std::map<std::string, int> m_outcomes;
};

bool Soak::Run(int run) {
  size_t size = static_cast<size_t>(Pick(100000, 1500000));
  const std::string name = "soak" + std::to_string(run) + ".bin";
  const std::string source = m_stack->WorkDir() + "/" + name;

  ControlFault control = ControlFault::kNone;
  if (Pick(0, 1) == 0) control = static_cast<ControlFault>(Pick(1, 8));
  const bool noDescription = control == ControlFault::kGarbageDescription || control == ControlFault::kSilentDescription;
  StorageFault storage = StorageFault::kNone;
  if (!noDescription) storage = static_cast<StorageFault>(Pick(0, 11));
  // A slow server's pieces take seconds each: smaller files keep the run short.
  if (IsSlow(storage)) size = std::min<size_t>(size, storage == StorageFault::kSlowReplies ? 150000 : 300000);
  if (!WriteFile(source, RandomBytes(size, static_cast<unsigned>(run) * 7919u + 1))) return false;
  const int k = Pick(0, m_stack->Count() - 1);
  const int other = (k + Pick(1, m_stack->Count() - 1)) % m_stack->Count();

  std::vector<int> faulted;  // servers started with fault options, restarted plainly after the run
  auto restartWith = [&](int server, std::vector<std::string> options) {
    faulted.push_back(server);
    return m_stack->RestartServer(server, options);
  };
  PublishOptions publish;
  publish.pieceSize = kPieceSize;
  std::string detail;
  // The storage faults that are options of one restarted server.
  std::vector<std::string> serverOptions;
  switch (storage) {
    case StorageFault::kStall: serverOptions = {"--retr-stall-after", std::to_string(Pick(0, 50000))}; break;
    case StorageFault::kThrottle: serverOptions = {"--retr-rate", std::to_string(Pick(20000, 200000))}; break;
    case StorageFault::kTruncate: serverOptions = {"--retr-close-after", std::to_string(Pick(0, 59000))}; break;
    case StorageFault::kRefuseRest: serverOptions = {"--refuse-rest"}; break;
    case StorageFault::kSlowReplies: serverOptions = SlowServerOptions("--reply-delay", Pick(2, 10), detail); break;
    case StorageFault::kSlowLogin: serverOptions = SlowServerOptions("--login-delay", Pick(10, 80), detail); break;
    default: break;
  }
  if (!serverOptions.empty()) {
    detail = "server " + std::to_string(k) + detail;
    if (!restartWith(k, serverOptions)) return false;
  }
  if (storage == StorageFault::kOneDown) {
    detail = "server " + std::to_string(k);
    m_stack->StopServer(k);
    faulted = {k};
  }
  if (storage == StorageFault::kTwoDown) {
    detail = "servers " + std::to_string(k) + ", " + std::to_string(other);
    m_stack->StopServer(k);
    m_stack->StopServer(other);
    faulted = {k, other};
  }
  PublishedFile file;
  const int64_t fileNo = m_stack->Publish(source, publish, &file);
  if (fileNo == 0) return false;
  if (storage == StorageFault::kCorrupt) {
    // In about every second chunk one piece gets wrong bytes of its size on every server that holds it.
    int corrupted = 0;
    for (size_t first = 0; first < file.pieces.size();) {
      size_t last = first;
      while (last < file.pieces.size() && file.pieces[last].chunk == file.pieces[first].chunk) ++last;
      if (Pick(0, 1) == 0 || (corrupted == 0 && last == file.pieces.size())) {
        const PublishedPiece& piece = file.pieces[first + static_cast<size_t>(Pick(0, static_cast<int>(last - first) - 1))];
        for (int holder : piece.written) {
          WriteFile(m_stack->PiecePath(holder, piece.name), RandomBytes(piece.size, static_cast<unsigned>(run) + 99u));
        }
        ++corrupted;
      }
      first = last;
    }
    detail = std::to_string(corrupted) + " piece(s)";
  }
  if (storage == StorageFault::kOversize) {
    // A data piece file grows by some bytes on every server that holds it.
    const PublishedPiece& piece = file.pieces.at(static_cast<size_t>(Pick(0, static_cast<int>(file.pieces.size()) - 1)));
    const std::string extra = RandomBytes(static_cast<size_t>(Pick(1, 70000)), static_cast<unsigned>(run));
    for (int holder : piece.written) {
      const std::string path = m_stack->PiecePath(holder, piece.name);
      WriteFile(path, ReadFile(path) + extra);
    }
    detail = "chunk " + std::to_string(piece.chunk) + " order " + std::to_string(piece.order) + " +" +
             std::to_string(extra.size());
  }

  const ControlFaultInfo& controlInfo = Info(control);
  if (*controlInfo.fault != '\0') m_stack->SetFault(controlInfo.fault);
  if (control == ControlFault::kGarbageLogin) {
    if (Vesk_Login(CorvaneStack::kUser, CorvaneStack::kPassword) != 0) {
      std::printf("run %d: a garbage login reply was not refused\n", run);
      return false;
    }
    if (Vesk_Login(CorvaneStack::kUser, CorvaneStack::kPassword) != 1) {
      std::printf("run %d: the login after a garbage reply failed\n", run);
      return false;
    }
  }
  ++m_faults[Name(storage)];
  ++m_faults[controlInfo.name];
  const bool rebuildable = storage != StorageFault::kTwoDown && !noDescription;

  const size_t reportsBefore = m_stack->RequestTargets("/error/put_error_log.php").size();
  // The host's pauses, resumes and stops (not beside the fault that pauses by itself).
  const HostPlan plan = storage == StorageFault::kRefuseRest ? HostPlan() : PlanHost(size, false);
  if (plan.active) m_downloadRate->Set(std::to_string(plan.rate));
  const int64_t pauseAt = static_cast<int64_t>(size) / 3;
  HostWatchOptions watch;
  watch.pauseWhen = [&](int state) {
    return storage == StorageFault::kRefuseRest && state == 2 && Vesk_GetDownloadSize() >= pauseAt;
  };
  watch.actions = plan.actions;
  watch.resumeState = 2;
  watch.progress = [] { return Vesk_GetDownloadSize(); };
  watch.size = static_cast<int64_t>(size);
  HostWatch host(run, watch);
  std::unique_ptr<KillDriver> driver = storage == StorageFault::kKill ? KillAtRandom(k, 1500, detail) : nullptr;

  const auto download = [&](int resume, bool judged) {
    host.BeginCall(judged);
    const bool done = Vesk_Download(m_target.c_str(), name.c_str(), fileNo, resume);
    host.EndCall(done);
    return done;
  };
  bool complete = download(0, true);
  int calls = 1;
  // A paused download stays current (state 4) and the same call continues it; a host's resume while no call
  // runs sets it going again (state 2) until it ends or is paused again.
  // The state getter reads the current upload job when no download job is current, so an ended state
  // that did not follow a running one earns one more call only (which finds the ended job, or fails again).
  bool extraCall = false;
  while (!complete && host.paused && calls < kMaxCalls && !host.hung) {
    int state = Vesk_GetState();
    const bool running = state == 2;
    while (state == 2 && !host.hung) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      state = Vesk_GetState();
    }
    if (state != 4 && !(running && (state == 5 || state == 6))) {
      if (extraCall || (state != 5 && state != 6)) break;
      extraCall = true;
    }
    if (!plan.gaps.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(plan.gaps[calls]));
    complete = download(1, state == 4);
    ++calls;
  }
  const int resumes = calls - 1;
  const double seconds = host.Finish();
  const int errorAfter = Vesk_GetError();
  driver.reset();
  m_downloadRate->Restore();

  // Outcome.
  std::string outcome;
  bool ok = true;
  const std::string target = m_target + "/" + name;
  // A download that fails faster than the host's poll sees its failed state only in its result report
  // (the failed job is gone when the call returns).
  bool reportedFailed = false;
  for (const std::string& report : m_stack->RequestTargets("/download/put_result.php")) {
    if (report.find("emResult=FAL") != std::string::npos &&
        report.find("nFileNo=" + std::to_string(fileNo) + "&") != std::string::npos)
      reportedFailed = true;
  }
  const std::string ledger = LedgerBroken(false);
  if (!host.Broken().empty()) {
    outcome = host.Broken();
    ok = false;
  } else if (!ledger.empty()) {
    outcome = ledger;
    ok = false;
  } else if (complete) {
    if (Md5(target) != file.hash) {
      outcome = "BROKEN: complete but the MD5 differs";
      ok = false;
    } else if (!rebuildable) {
      outcome = "BROKEN: complete although no rebuild was possible";
      ok = false;
    } else {
      outcome = resumes > 0 ? "complete after a pause and resume, MD5 equal" : "complete, MD5 equal";
    }
  } else if (rebuildable) {
    outcome = "BROKEN: failed although every chunk could be rebuilt";
    ok = false;
  } else if (noDescription) {
    outcome = "failed: description refused";
  } else if (host.sawFailed || reportedFailed) {
    // The failure is reported with its code.
    const std::string codes = ErrorCodes(reportsBefore);
    const std::string last = codes.substr(codes.rfind(' ') == std::string::npos ? 0 : codes.rfind(' ') + 1);
    outcome = "failed: state 6, " + (last.empty() ? std::string("no error report") : "error report " + last);
    // The failed download's error stays readable after the call (0 when its record was cleared once
    // reported, as a remote failure's is).
    if (errorAfter < 0 || errorAfter > 6) {
      outcome = "BROKEN: failed (state 6), but the error getter reads " + std::to_string(errorAfter);
      ok = false;
    }
  } else {
    outcome = "BROKEN: failed without a failed state";
    ok = false;
  }
  if (!ok) {
    std::printf("run %d: %d calls, last state %d, error after %d, error reports: %s\n", run, calls,
                host.lastState.load(), errorAfter, ErrorCodes(reportsBefore).c_str());
    const std::string log = ReadFile(m_stack->LogDir() + "/DownloadLog.txt");
    std::printf("--- end of DownloadLog.txt ---\n%s\n", log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
  }
  ++m_outcomes[outcome];
  std::printf("run %d: %zu bytes, %s%s%s, %s%s -> %s (%.1f s)\n", run, size, Name(storage),
              detail.empty() ? "" : " (", detail.empty() ? "" : (detail + ")").c_str(), controlInfo.name,
              HostText(plan, host).c_str(), outcome.c_str(), seconds);
  std::fflush(stdout);

  Heal(faulted);
  std::remove(target.c_str());
  std::remove(source.c_str());
  return ok;
}

std::string Soak::HostText(const HostPlan& plan, const HostWatch& host) {
  if (!plan.active) return "";
  ++m_faults["host: pauses, resumes and stops at random moments"];
  return ", host at " + std::to_string(plan.rate) + " B/s: " + host.ActionsDone();
}

Soak::HostPlan Soak::PlanHost(size_t size, bool nearEnd) {
  HostPlan plan;
  plan.active = Pick(0, 2) == 0 || nearEnd;
  if (!plan.active) return plan;
  const int durationMs = Pick(800, 2500);
  plan.rate = std::max<int64_t>(1, static_cast<int64_t>(size) * 1000 / durationMs);
  const int fromMs = nearEnd ? durationMs : 0;
  const int toMs = nearEnd ? 2 * durationMs + 1500 : durationMs + 500;
  plan.actions.resize(static_cast<size_t>(Pick(1, 4)));
  for (ScheduledAction& action : plan.actions) {
    action.atMs = Pick(fromMs, toMs);
    action.action = static_cast<HostAction>(Pick(0, 2));
  }
  std::sort(plan.actions.begin(), plan.actions.end(),
            [](const ScheduledAction& a, const ScheduledAction& b) { return a.atMs < b.atMs; });
  for (int i = 0; i < kMaxCalls; ++i) plan.gaps.push_back(Pick(0, 1) == 0 ? 0 : Pick(1, 300));
  return plan;
}

std::string Soak::LedgerBroken(bool upload) {
  const std::string status = m_ledger->StatusAfterComplete();
  if (!status.empty()) return "BROKEN: " + status;
  if (!upload) return "";
  const std::string unreported = m_ledger->UnreportedPieces();
  if (!unreported.empty()) return "BROKEN: pieces counted as stored but never reported: " + unreported;
  return "";
}

std::string Soak::ErrorCodes(size_t from) {
  const std::vector<std::string> reports = m_stack->RequestTargets("/error/put_error_log.php");
  std::string codes;
  for (size_t i = from; i < reports.size(); ++i) {
    const size_t at = reports[i].find("sCode=");
    if (at == std::string::npos) continue;
    if (!codes.empty()) codes += ' ';
    codes += reports[i].substr(at + 6, reports[i].find('&', at) - at - 6);
  }
  return codes;
}

void Soak::Heal(const std::vector<int>& faulted) {
  m_stack->ClearFaults();
  for (int server : faulted) m_stack->RestartServer(server, {});
  for (int server = 0; server < m_stack->Count(); ++server)
    if (!m_stack->ServerRunning(server)) m_stack->StartServer(server);
}

bool Soak::RunUpload(int run) {
  size_t size = static_cast<size_t>(Pick(1, 1500000));
  const std::string name = "up" + std::to_string(run) + ".bin";
  const std::string source = m_stack->WorkDir() + "/" + name;
  const auto fault = static_cast<UploadFault>(Pick(0, 13));
  // A slow server's pieces take seconds each: smaller files keep the run short (at the slowest reads a
  // piece still takes over 10 s).
  const bool slowest = fault == UploadFault::kSlowReads || fault == UploadFault::kSlowReplies;
  if (IsSlow(fault)) size = std::min<size_t>(size, slowest ? 150000 : 300000);
  if (!WriteFile(source, RandomBytes(size, static_cast<unsigned>(run) * 104729u + 3))) return false;
  const ControlFaultInfo& info = kUploadFaults[static_cast<int>(fault)];
  ++m_faults[info.name];
  const int k = Pick(0, m_stack->Count() - 1);
  std::vector<int> faulted;
  std::string detail;
  std::vector<std::string> serverOptions;
  switch (fault) {
    case UploadFault::kThrottle: serverOptions = SlowServerOptions("--stor-rate", Pick(100000, 400000), detail); break;
    case UploadFault::kSlowReads: serverOptions = SlowServerOptions("--stor-rate", Pick(4000, 32000), detail); break;
    case UploadFault::kSlowReplies: serverOptions = SlowServerOptions("--reply-delay", Pick(2, 10), detail); break;
    case UploadFault::kSlowLogin: serverOptions = SlowServerOptions("--login-delay", Pick(10, 80), detail); break;
    case UploadFault::kSlowFinalReply:
      serverOptions = SlowServerOptions("--final-reply-delay", Pick(10, 80), detail);
      break;
    default: break;
  }
  if (!serverOptions.empty()) {
    detail = "server " + std::to_string(k) + detail;
    faulted.push_back(k);
    if (!m_stack->RestartServer(k, serverOptions)) return false;
  }
  if (fault == UploadFault::kOneDown) {
    detail = "server " + std::to_string(k);
    faulted.push_back(k);
    m_stack->StopServer(k);
  }
  if (*info.fault != '\0') m_stack->SetFault(info.fault);
  const size_t reportsBefore = m_stack->RequestTargets("/error/put_error_log.php").size();
  const bool possible = fault != UploadFault::kGarbageRegistration;
  // A piece whose server is down goes to a spare server; one that fails there as well (a killed server's
  // restart races it) fails the upload.
  const bool mayFail = fault == UploadFault::kKill;

  // The host's pauses, resumes and stops (not beside the fault that pauses by itself).
  const HostPlan plan = fault == UploadFault::kPauseResume ? HostPlan() : PlanHost(size, fault == UploadFault::kStatusHeld);
  if (plan.active) m_uploadRate->Set(std::to_string(plan.rate));
  const int64_t pauseAt = static_cast<int64_t>(size) / 3;
  HostWatchOptions watch;
  watch.pauseWhen = [&](int state) {
    return fault == UploadFault::kPauseResume && (state == 1 || state == 3) && Vesk_GetUploadSize() > pauseAt;
  };
  watch.actions = plan.actions;
  watch.resumeState = 3;
  watch.progress = [] { return Vesk_GetUploadSize(); };
  watch.size = static_cast<int64_t>(size);
  m_ledger->StartRun();
  HostWatch host(run, watch);
  std::unique_ptr<KillDriver> driver = fault == UploadFault::kKill ? KillAtRandom(k, 1000, detail) : nullptr;
  const auto upload = [&](bool judged) {
    host.BeginCall(judged);
    m_ledger->NoteStoredPieces();
    const int64_t result = Vesk_Upload(name.c_str(), source.c_str(), static_cast<int64_t>(size));
    m_ledger->NoteStoredPieces();
    host.EndCall(result > 0);
    return result;
  };
  int64_t fileNo = upload(true);
  int calls = 1;
  // A paused upload stays current (state 4) and the same call continues it; a host's resume while no call
  // runs sets it going again (state 3) until it ends (the next call then finds the stored file) or is paused.
  while (fileNo <= 0 && host.paused && calls < kMaxCalls && !host.hung) {
    int state = Vesk_GetState();
    while ((state == 1 || state == 3) && !host.hung) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      state = Vesk_GetState();
    }
    if (state != 4 && state != 5) break;
    if (!plan.gaps.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(plan.gaps[calls]));
    fileNo = upload(state == 4);
    ++calls;
  }
  const int resumes = calls - 1;
  const double seconds = host.Finish();
  const int stateAfter = Vesk_GetState();
  const int errorAfter = Vesk_GetError();
  driver.reset();
  m_uploadRate->Restore();
  Heal(faulted);

  std::string outcome;
  bool ok = true;
  const std::string back = m_target + "/" + name;
  const std::string ledger = LedgerBroken(true);
  const bool failedStatus = m_ledger->FailedStatusSeen();
  if (!host.Broken().empty()) {
    outcome = host.Broken();
    ok = false;
  } else if (!ledger.empty()) {
    outcome = ledger;
    ok = false;
  } else if (possible && stateAfter == 6 && errorAfter <= 0) {
    // The state and error getters agree: a failed upload has a code.
    outcome = "BROKEN: failed (state 6), but the error getter reads " + std::to_string(errorAfter);
    ok = false;
  } else if (fileNo > 0 && stateAfter == VESK_STATE_FAILED && errorAfter == VESK_ERROR_UPLOAD_IN_PROGRESS) {
    // The control server holds these bytes from an upload that is not complete: only a call that met its
    // own job set going again by the host's resume (which it stops and registers anew) can see that.
    if (host.paused) {
      outcome = "upload told another upload of the same bytes is in progress (its own job, stopped by the call)";
    } else {
      outcome = "BROKEN: a new file told in progress by another upload";
      ok = false;
    }
  } else if (fileNo > 0) {
    // The stored file is downloaded back from a healthy service and compared with the source.
    if (!possible) {
      outcome = "BROKEN: complete although the upload could not start";
      ok = false;
    } else if (!Vesk_Download(m_target.c_str(), name.c_str(), fileNo, 0)) {
      outcome = "BROKEN: complete, but the stored file does not download";
      ok = false;
    } else if (Md5(back) != Md5(source)) {
      outcome = "BROKEN: complete, but the file downloaded back differs";
      ok = false;
    } else {
      outcome = resumes > 0 ? "upload complete after a pause and resume, MD5 equal when downloaded back"
                            : "upload complete, MD5 equal when downloaded back";
    }
  } else if (mayFail && (host.sawFailed || failedStatus)) {
    outcome = "upload failed: a server lost, state 6 or status \"F\"";
  } else if (possible) {
    outcome = "BROKEN: upload failed although it could complete";
    ok = false;
  } else {
    outcome = "upload failed: registration refused";
  }
  // The status check above reads the statuses the download back may have drawn too (a pause reaching the
  // ended upload); a second look after it.
  if (ok) {
    const std::string late = LedgerBroken(false);
    if (!late.empty()) {
      outcome = late;
      ok = false;
    }
  }
  if (!ok) {
    std::printf("run %d: last state %d, last error %d, error reports: %s\n", run, host.lastState.load(),
                host.lastError.load(), ErrorCodes(reportsBefore).c_str());
    const std::string log = ReadFile(m_stack->LogDir() + "/UploadLog.txt");
    std::printf("--- end of UploadLog.txt ---\n%s\n", log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
  }
  ++m_outcomes[outcome];
  std::printf("run %d: upload of %zu bytes, %s%s%s%s -> %s (%.1f s)\n", run, size, info.name,
              detail.empty() ? "" : " (", detail.empty() ? "" : (detail + ")").c_str(), HostText(plan, host).c_str(),
              outcome.c_str(), seconds);
  std::fflush(stdout);
  std::remove(back.c_str());
  std::remove(source.c_str());
  return ok;
}

TEST_F(Soak, DownloadsAndUploadsSurviveInjectedFaults) {
  const int64_t seconds = EnvNumber("VESK_SOAK_SECONDS", 45);
  const int64_t seed = EnvNumber("VESK_SOAK_SEED", 1);
  const std::string only = std::getenv("VESK_SOAK_ONLY") != nullptr ? std::getenv("VESK_SOAK_ONLY") : "";
  m_rng.seed(static_cast<std::mt19937::result_type>(seed));
  std::printf("soak: seed %lld, new runs for %lld s\n", static_cast<long long>(seed), static_cast<long long>(seconds));
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  int runs = 0;
  int broken = 0;
  while (Clock::now() < end) {
    // One run in three is an upload.
    const bool upload = only == "upload" || (only != "download" && Pick(0, 2) == 0);
    if (!(upload ? RunUpload(runs) : Run(runs))) ++broken;
    ++runs;
  }
  std::printf("soak: %d runs, %d broken\nfaults:\n", runs, broken);
  for (const auto& [kind, count] : m_faults) std::printf("  %5d  %s\n", count, kind.c_str());
  std::printf("outcomes:\n");
  for (const auto& [kind, count] : m_outcomes) std::printf("  %5d  %s\n", count, kind.c_str());
  EXPECT_GT(runs, 0);
  EXPECT_EQ(broken, 0);
}

}  // namespace
}  // namespace vesk::test
