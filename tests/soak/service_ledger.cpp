// What the control server's request record and the upload log tell a soak.
#include "service_ledger.h"

#include <cstdlib>
#include <sstream>
#include <vector>

#include "support/environment.h"
#include "support/server_process.h"

namespace vesk::test {

namespace {

// The value of name= in a request target ("" when absent).
std::string QueryValue(const std::string& target, const std::string& name) {
  // A match counts only at the start of the target or right after '?' or '&', so a longer
  // parameter name that ends in the wanted one is passed over and the search goes on behind it.
  for (size_t at = target.find(name + "="); at != std::string::npos; at = target.find(name + "=", at + 1)) {
    if (at != 0 && target[at - 1] != '?' && target[at - 1] != '&') continue;
    const size_t start = at + name.size() + 1;
    // For the last parameter find gives npos, and the length is still large enough for substr to
    // run to the end.
    return target.substr(start, target.find('&', start) - start);
  }
  return "";
}

}  // namespace

std::string ServiceLedger::StatusAfterComplete() {
  const std::vector<std::string> targets = m_stack.RequestTargets("/upload/put_status.php");
  std::string broken;
  m_bFailedSeen = false;
  // The index outlives the call, so each look reads only new requests, while m_complete keeps
  // every "Y" for later looks.
  for (; m_nStatusesSeen < targets.size(); ++m_nStatusesSeen) {
    const std::string& target = targets[m_nStatusesSeen];
    const int64_t fileNo = std::strtoll(QueryValue(target, "nFileNo").c_str(), nullptr, 10);
    const std::string status = QueryValue(target, "emStatus");
    bool& complete = m_complete[fileNo];
    // Only the first breach is kept; the loop goes on so that later "Y" and "F" statuses are still
    // noted.
    if (complete && (status == "P" || status == "U") && broken.empty())
      broken = "a \"" + status + "\" status after the \"Y\" of file " + std::to_string(fileNo);
    if (status == "Y") complete = true;
    if (status == "F") m_bFailedSeen = true;
  }
  return broken;
}

void ServiceLedger::NoteStoredPieces() {
  static const std::string kStored = "RD Upload Complete(";
  std::istringstream log(ReadFile(m_stack.LogDir() + "/UploadLog.txt"));
  for (std::string line; std::getline(log, line);) {
    // "RD Upload Complete(C):<hash>_<size>[_c]:<done>/<size>"
    const size_t at = line.find(kStored);
    if (at == std::string::npos) continue;
    const size_t name = line.find("):", at);
    if (name == std::string::npos) continue;
    const size_t end = line.find('_', name + 2);
    if (end == std::string::npos || end == name + 2) continue;
    const std::string hash = line.substr(name + 2, end - name - 2);
    // The log may still hold an earlier run's lines, so hashes known from before are left out; the
    // set absorbs repeated reads.
    if (m_earlier.count(hash) == 0) m_stored.insert(hash);
  }
}

void ServiceLedger::StartRun() {
  // Must come before the merge: lines still in the log would otherwise count for the new run at
  // its first reading.
  NoteStoredPieces();
  m_earlier.insert(m_stored.begin(), m_stored.end());
  m_stored.clear();
}

std::string ServiceLedger::UnreportedPieces() {
  const std::vector<std::string> targets = m_stack.RequestTargets("/upload/put_result.php");
  for (; m_nReportsSeen < targets.size(); ++m_nReportsSeen) {
    const std::string& target = targets[m_nReportsSeen];
    // Piece reports only (the chunk and file reports name chunk and file hashes).
    if (QueryValue(target, "nRaidOrder").empty()) continue;
    m_reported.insert(QueryValue(target, "sHash"));
  }
  std::string missing;
  size_t count = 0;
  for (const std::string& hash : m_stored) {
    if (m_reported.count(hash) != 0) continue;
    // Three hashes at most are listed, but all are counted: 5 missing of 12 gives "5 of 12 (a, b,
    // c, ...)".
    if (count < 3) missing += (count == 0 ? "" : ", ") + hash;
    ++count;
  }
  if (count == 0) return "";
  return std::to_string(count) + " of " + std::to_string(m_stored.size()) + " (" + missing +
         (count > 3 ? ", ..." : "") + ")";
}

}  // namespace vesk::test
