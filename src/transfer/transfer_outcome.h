// How a transfer ended, beside its error text: the text is what the logs and reports show, the outcome is
// what the callers decide by.
#pragma once

#include <cstdint>

enum class TransferOutcome : int32_t {
  kOk,           // nothing failed (the error text is empty)
  kFailed,       // any other failure: a refused command, a socket error, a missing handle
  kStopped,      // the stop request ended the data's transfer
  kStalled,      // nothing moved on the data connection for the stall bound
  kSlow,         // the speed rule ended the transfer
  kTooMuch,      // the server sent beyond the piece's end or the download limit
  kWriteFailed,  // a received block could not be written into the shared file
};
