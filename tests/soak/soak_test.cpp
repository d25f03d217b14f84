// Fault soak: repeated downloads through the library's exports against the local Corvane service while a
// driver injects one storage fault and one control-server fault per run, chosen at random from a fixed seed.
//
// Every run must end, within a bound, either complete with a file whose MD5 equals the source (whenever the
// faults leave every chunk rebuildable) or failed with a failed state or a refused description otherwise;
// the sanitizer builds add leaks and data races to what fails the soak. At the end it prints the runs, the
// faults by kind and the outcomes by kind.
//
//   VESK_SOAK_SECONDS  how long to start new runs (default 45)
//   VESK_SOAK_SEED     seed of the fault schedule (default 1)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/md5.h"
#include "platform/paths.h"
#include "support/corvane_stack.h"
#include "support/environment.h"
#include "support/server_process.h"
#include "vesk/vesk.h"

namespace vesk::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kPieceSize = 65536;
// A run that has not ended after this long is a hang: it is stopped, and the soak fails.
constexpr auto kRunBound = std::chrono::seconds(120);
constexpr auto kStopBound = std::chrono::seconds(30);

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
};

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
  }
  return "?";
}

// What a run does to the control server.
enum class ControlFault {
  kNone,
  kGarbageDescription,  // the description request answers garbage: the download cannot start
  kLoginError,          // a report answers "login error": the library logs in again with the fallback account
  kDroppedReports,      // report requests get their connection closed without a reply
  kSilentReport,        // a report gets no answer within the request deadline
  kGarbageReport,       // a report answers garbage
  kGarbageLogin,        // a login before the run answers garbage (refused), the next one succeeds
  kLoginErrorDescription,  // the description request answers "login error": log in again, then it succeeds
  kSilentDescription,      // the description request gets no answer within the deadline: the download fails
};

// Name and control-server fault (empty: none, or done by the run itself) of each control fault.
struct ControlFaultInfo {
  const char* name;
  const char* fault;
};

// In the order of ControlFault.
constexpr ControlFaultInfo kControlFaults[] = {
    {"control: none", ""},
    {"control: garbage description", R"({"path": "/download/get_server_list2.php", "kind": "garbage"})"},
    {"control: \"login error\" on a report", R"({"path": "/download/put_result.php", "kind": "login_error"})"},
    {"control: reports dropped", R"({"path": "/download/put_result.php", "kind": "drop", "count": 2})"},
    {"control: report unanswered past the deadline",
     R"({"path": "/download/put_result.php", "kind": "delay", "seconds": 4})"},
    {"control: garbage report reply", R"({"path": "/download/put_result.php", "kind": "garbage", "count": 2})"},
    {"control: garbage login reply", R"({"path": "/member/login_act.php", "kind": "garbage"})"},
    {"control: \"login error\" on the description",
     R"({"path": "/download/get_server_list2.php", "kind": "login_error"})"},
    {"control: description unanswered past the deadline",
     R"({"path": "/download/get_server_list2.php", "kind": "delay", "seconds": 4})"},
};

const ControlFaultInfo& Info(ControlFault fault) { return kControlFaults[static_cast<int>(fault)]; }

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    StackOptions options;
    options.types = {"dak", "wem", "zor", "dak", "wem", "zor"};
    options.pieceSize = kPieceSize;
    m_stack = std::make_unique<CorvaneStack>(options);
    ASSERT_TRUE(m_stack->Start()) << m_stack->Error();
    // Short enough that an unanswered report shows the deadline at work within a run.
    m_deadline = std::make_unique<SavedEnvironment>("VESK_REQUEST_DEADLINE");
    m_deadline->Set("2");
    m_target = m_stack->WorkDir() + "/target";
    m_work = m_stack->WorkDir() + "/pieces";
    platform::CreateDirectories(m_target);
    platform::CreateDirectories(m_work);
    Vesk_SetTempDir(m_work.c_str());
    ASSERT_EQ(Vesk_Login(CorvaneStack::kUser, CorvaneStack::kPassword), 1);
  }
  void TearDown() override {
    Vesk_Close();
    m_stack.reset();
    m_deadline.reset();
  }

  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_rng); }

  // One run; false when it broke a rule (the reason is printed).
  bool Run(int run);

  std::unique_ptr<CorvaneStack> m_stack;
  std::unique_ptr<SavedEnvironment> m_deadline;
  std::string m_target;
  std::string m_work;
  std::mt19937 m_rng;
  std::map<std::string, int> m_faults;
  std::map<std::string, int> m_outcomes;
};

bool Soak::Run(int run) {
  const size_t size = static_cast<size_t>(Pick(100000, 1500000));
  const std::string name = "soak" + std::to_string(run) + ".bin";
  const std::string source = m_stack->WorkDir() + "/" + name;
  if (!WriteFile(source, RandomBytes(size, static_cast<unsigned>(run) * 7919u + 1))) return false;

  ControlFault control = ControlFault::kNone;
  if (Pick(0, 1) == 0) control = static_cast<ControlFault>(Pick(1, 8));
  const bool noDescription = control == ControlFault::kGarbageDescription || control == ControlFault::kSilentDescription;
  StorageFault storage = StorageFault::kNone;
  if (!noDescription) storage = static_cast<StorageFault>(Pick(0, 8));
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
    default: break;
  }
  if (!serverOptions.empty()) {
    detail = "server " + std::to_string(k);
    if (!restartWith(k, serverOptions)) return false;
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

  // The host's second thread: polls the getters, pauses once for the resume run, and stops a hung run.
  std::atomic<bool> done{false};
  std::atomic<bool> sawFailed{false};
  std::atomic<bool> sawBadState{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> hung{false};
  const auto started = Clock::now();
  std::thread host([&] {
    const bool wantPause = storage == StorageFault::kRefuseRest;
    const int64_t pauseAt = static_cast<int64_t>(size) / 3;
    while (!done) {
      const int state = Vesk_GetState();
      if (state < 0 || state > 6) sawBadState = true;
      if (state == 6) sawFailed = true;
      (void)Vesk_GetError();
      (void)Vesk_GetSpeed();
      (void)Vesk_GetDownloadAvgSpeed();
      if (wantPause && !paused && state == 2 && Vesk_GetDownloadSize() >= pauseAt) {
        Vesk_SetState(4);
        paused = true;
      }
      if (!hung && Clock::now() - started > kRunBound) {
        hung = true;
        Vesk_SetStop();
      }
      if (hung && Clock::now() - started > kRunBound + kStopBound) {
        std::printf("run %d: HANG: the download call did not return after a stop\n", run);
        std::fflush(stdout);
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // The storage driver kills a server at a random moment and starts it again.
  std::thread driver;
  if (storage == StorageFault::kKill) {
    const int killAt = Pick(0, 1500);
    const int downFor = Pick(200, 2000);
    detail = "server " + std::to_string(k) + " at " + std::to_string(killAt) + " ms for " + std::to_string(downFor) +
             " ms";
    driver = std::thread([&, killAt, downFor] {
      for (int waited = 0; waited < killAt && !done; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      m_stack->StopServer(k);
      std::this_thread::sleep_for(std::chrono::milliseconds(downFor));
      m_stack->StartServer(k);
    });
  }

  bool complete = Vesk_Download(m_target.c_str(), name.c_str(), fileNo, 0);
  int resumes = 0;
  while (!complete && paused && resumes < 3 && !hung) {
    ++resumes;
    complete = Vesk_Download(m_target.c_str(), name.c_str(), fileNo, 1);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  done = true;
  host.join();
  if (driver.joinable()) driver.join();

  // Outcome.
  std::string outcome;
  bool ok = true;
  const std::string target = m_target + "/" + name;
  const std::vector<std::string> errorReports = m_stack->RequestTargets("/error/put_error_log.php");
  if (hung) {
    outcome = "BROKEN: hang (stopped after the bound)";
    ok = false;
  } else if (sawBadState) {
    outcome = "BROKEN: a state outside 0..6";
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
  } else if (sawFailed) {
    // The failure is reported with its code.
    std::string code = "no error report";
    for (const std::string& report : errorReports) {
      const size_t at = report.find("sCode=");
      if (at != std::string::npos) code = "sCode " + report.substr(at + 6, report.find('&', at) - at - 6);
    }
    outcome = "failed: state 6, " + code;
  } else {
    outcome = "BROKEN: failed without a failed state";
    ok = false;
  }
  ++m_outcomes[outcome];
  std::printf("run %d: %zu bytes, %s%s%s, %s -> %s (%.1f s)\n", run, size, Name(storage),
              detail.empty() ? "" : " (", detail.empty() ? "" : (detail + ")").c_str(), controlInfo.name,
              outcome.c_str(), seconds);
  std::fflush(stdout);

  // Back to a healthy service for the next run.
  m_stack->ClearFaults();
  for (int server : faulted) m_stack->RestartServer(server, {});
  for (int server = 0; server < m_stack->Count(); ++server)
    if (!m_stack->ServerRunning(server)) m_stack->StartServer(server);
  std::remove(target.c_str());
  std::remove(source.c_str());
  return ok;
}

TEST_F(Soak, DownloadsSurviveInjectedFaults) {
  const int64_t seconds = EnvNumber("VESK_SOAK_SECONDS", 45);
  const int64_t seed = EnvNumber("VESK_SOAK_SEED", 1);
  m_rng.seed(static_cast<std::mt19937::result_type>(seed));
  std::printf("soak: seed %lld, new runs for %lld s\n", static_cast<long long>(seed), static_cast<long long>(seconds));
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  int runs = 0;
  int broken = 0;
  while (Clock::now() < end) {
    if (!Run(runs)) ++broken;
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
