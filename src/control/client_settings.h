// Client settings sent by the control server at every login.
#pragma once

#include <cstdint>

struct ClientSettings {
  int64_t nCheckSize = 0;       // slow-transfer minimum in bytes (2097152 when 0)
  int64_t nCheckTime = 0;       // slow-transfer window in seconds (5 when 0)
  int64_t nMinSpeedWhitMD = 0;  // stored only
  bool bUseLogSave = false;     // a failed download's log is posted to the control server
  bool SendErrorLog = false;    // error reports are sent
};
