// The upload scheduler's decisions, replayed from rows of events without threads, clocks or servers.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "upload/upload_policy.h"

namespace vesk::test {
namespace {

// Events, one letter each, and the action the policy returns for each: s start a worker ("+", or "full"
// when the running limit is reached), d a worker done ("-", or "last" when it was the file's last piece), r a
// failed worker restarted on its spare ("spare"), f a worker failed for good ("fail"), x a piece report lost
// after its retry ("fail"), e the end check with every piece accounted for and the reports idle, p the same
// with a report still pending, q with a report still queued, a with pieces not yet accounted for ("wait",
// "file" or "file+end"), b the bound of the scheduler's next wait ("busy" or "idle"). The replay ends with the
// counts completed/failed/running.
std::string Replay(int32_t total, const std::string& events) {
  using Action = UploadPolicy::Action;
  using Kind = UploadPolicy::EventKind;
  UploadPolicy policy(total);
  std::ostringstream out;
  auto text = [](Action action) {
    switch (action) {
      case Action::kNone:
        return "-";
      case Action::kAllStored:
        return "last";
      case Action::kRetryOnSpare:
        return "spare";
      case Action::kFailJob:
        return "fail";
      case Action::kReportFile:
        return "file";
      case Action::kReportFileAndEnd:
        return "file+end";
    }
    return "?";
  };
  auto endCheck = [&](bool allAccounted, int32_t pending, bool idle) {
    UploadPolicy::Event check{Kind::kEndCheck};
    check.allAccounted = allAccounted;
    check.pendingReports = pending;
    check.reportsIdle = idle;
    const Action action = policy.OnEvent(check);
    out << (action == Action::kNone ? "wait" : text(action));
  };
  for (const char event : events) {
    switch (event) {
      case 's':
        if (policy.MayStart()) {
          policy.OnEvent({Kind::kStarted});
          out << "+";
        } else {
          out << "full";
        }
        break;
      case 'd':
        out << text(policy.OnEvent({Kind::kDone}));
        break;
      case 'r':
      case 'f': {
        UploadPolicy::Event failed{Kind::kFailed};
        failed.reconnected = event == 'r';
        out << text(policy.OnEvent(failed));
        break;
      }
      case 'x':
        out << text(policy.OnEvent({Kind::kReportLost}));
        break;
      case 'e':
        endCheck(true, 0, true);
        break;
      case 'p':
        endCheck(true, 1, true);
        break;
      case 'q':
        endCheck(true, 0, false);
        break;
      case 'a':
        endCheck(false, 0, true);
        break;
      case 'b':
        out << (policy.PassBound() == UploadPolicy::kBusyPassBound ? "busy" : "idle");
        break;
      default:
        continue;
    }
    out << " ";
  }
  out << policy.Completed() << "/" << policy.Failed() << "/" << policy.Running();
  return out.str();
}

TEST(UploadPolicy, Rows) {
  struct Row {
    int32_t total;
    const char* events;
    const char* expect;
  };
  const Row rows[] = {
      // Six run at once; the seventh waits for a place.
      {18, "sssssss", "+ + + + + + full 0/0/6"},
      {18, "ssssss d s", "+ + + + + + - + 1/0/6"},
      // The scheduler's waits are short while a worker runs (its bytes are counted for the progress).
      {2, "b s b d b", "idle + busy - idle 1/0/0"},
      // Only the file's last piece stored accounts for every piece; the end check waits for that.
      {3, "s s s d d a d", "+ + + - - wait last 3/0/0"},
      // Nothing to report before a worker ran; the end check waits for pending and queued reports.
      {1, "e", "wait 0/0/0"},
      {1, "s d p q e", "+ last wait wait file+end 1/0/0"},
      // A piece that fails on its primary and succeeds on its spare counts once, and never as failed.
      {2, "s s r d d e", "+ + spare - last file+end 2/0/0"},
      // A worker lost for good fails the job and frees its place; the end check ends the job at once, with
      // other workers still counted as running.
      {3, "s s s f e", "+ + + fail file+end 0/1/2"},
      {3, "s s s f s", "+ + + fail + 0/1/3"},
      // A lost report fails the job even when every piece is stored.
      {2, "s s d d x e", "+ + - last fail file+end 2/1/0"},
      // Every started worker accounted for, without failures: the file report ends the job.
      {2, "s s d d e", "+ + - last file+end 2/0/0"},
      // A job whose pieces are accounted for while a worker still runs (a stop made them so): the file
      // report goes out, the job goes on until the worker is seen.
      {3, "s s d e", "+ + - file 1/0/1"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Replay(row.total, row.events), row.expect) << row.events;
  }
}

}  // namespace
}  // namespace vesk::test
