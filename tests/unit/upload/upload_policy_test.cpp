// The upload scheduler's decisions, replayed from rows of events without threads, clocks or servers.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "upload/upload_policy.h"

namespace vesk::test {
namespace {

// Events, one letter each: s start a worker (answers "+" or "full"), d a worker done ("last" when it was the
// file's last piece), r a failed worker restarted on its spare ("spare"), f a worker failed for good
// ("fail"), x a piece report lost after its retry ("fail"), e the end check with every piece accounted
// for and the reports idle, p the same with a report still pending, q with a report still queued ("wait",
// "file" or "file+end"). The replay ends with the counts C/F/A.
std::string Replay(int32_t total, const std::string& events) {
  UploadPolicy policy(total);
  std::ostringstream out;
  auto fail = [&](UploadPolicy::FailDecision decision) {
    out << (decision == UploadPolicy::FailDecision::kRetryOnSpare ? "spare" : "fail");
  };
  auto end = [&](UploadPolicy::EndDecision decision) {
    switch (decision) {
      case UploadPolicy::EndDecision::kNotYet:
        out << "wait";
        break;
      case UploadPolicy::EndDecision::kReportFile:
        out << "file";
        break;
      case UploadPolicy::EndDecision::kReportFileAndEnd:
        out << "file+end";
        break;
    }
  };
  for (const char event : events) {
    switch (event) {
      case 's':
        if (policy.MayStart()) {
          policy.OnStarted();
          out << "+";
        } else {
          out << "full";
        }
        break;
      case 'd':
        out << (policy.OnDone() ? "last" : "d");
        break;
      case 'r':
        fail(policy.OnFailed(true));
        break;
      case 'f':
        fail(policy.OnFailed(false));
        break;
      case 'x':
        fail(policy.OnReportLost());
        break;
      case 'e':
        end(policy.EndCheck(true, 0, true));
        break;
      case 'p':
        end(policy.EndCheck(true, 1, true));
        break;
      case 'q':
        end(policy.EndCheck(true, 0, false));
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
      {18, "ssssss d s", "+ + + + + + d + 1/0/6"},
      // Nothing to report before a worker ran; the end check waits for pending and queued reports.
      {1, "e", "wait 0/0/0"},
      {1, "s d p q e", "+ last wait wait file+end 1/0/0"},
      // A piece that fails on its primary and succeeds on its spare counts once, and never as failed.
      {2, "s s r d d e", "+ + spare d last file+end 2/0/0"},
      // A worker lost for good fails the job and frees its place; the end check ends the job at once, with
      // other workers still counted as running.
      {3, "s s s f e", "+ + + fail file+end 0/1/2"},
      {3, "s s s f s", "+ + + fail + 0/1/3"},
      // A lost report fails the job even when every piece is stored.
      {2, "s s d d x e", "+ + d last fail file+end 2/1/0"},
      // Every started worker accounted for, without failures: the file report ends the job.
      {2, "s s d d e", "+ + d last file+end 2/0/0"},
      // A job whose pieces are accounted for while a worker still runs (a stop made them so): the file
      // report goes out, the job goes on until the worker is seen.
      {3, "s s d e", "+ + d file 1/0/1"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Replay(row.total, row.events), row.expect) << row.events;
  }
}

}  // namespace
}  // namespace vesk::test
