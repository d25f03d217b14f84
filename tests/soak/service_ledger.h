// What the control server's request record and the upload log tell a soak about the host's rules: no status
// after an upload's complete status, and no piece counted as stored that the control server never heard of.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "support/corvane_stack.h"

namespace vesk::test {

class ServiceLedger {
 public:
  explicit ServiceLedger(CorvaneStack& stack) : m_stack(stack) {}

  // Reads the statuses sent since the last look: the first "P" or "U" sent for a file after its "Y"
  // ("" when none).
  std::string StatusAfterComplete();
  // Whether that look read an "F" status (a failed upload whose job the call has already destroyed, as it
  // does for a continued one, shows its failure there).
  bool FailedStatusSeen() const { return m_bFailedSeen; }

  // Notes the pieces the upload log names as stored ("RD Upload Complete"). Called before and after each
  // upload call: the log starts again with each upload job.
  void NoteStoredPieces();
  // Starts a run: the pieces noted so far belong to earlier runs.
  void StartRun();
  // The pieces noted as stored in this run that no piece report named ("" when none): "3 of 12 (hash, ...)".
  std::string UnreportedPieces();

 private:
  CorvaneStack& m_stack;
  size_t m_nStatusesSeen = 0;
  std::map<int64_t, bool> m_complete;  // file number -> its "Y" was sent
  bool m_bFailedSeen = false;
  size_t m_nReportsSeen = 0;
  std::set<std::string> m_reported;     // hashes named by piece reports
  std::set<std::string> m_earlier;      // piece hashes stored before this run
  std::set<std::string> m_stored;       // piece hashes stored in this run
};

}  // namespace vesk::test
