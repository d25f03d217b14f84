// Reaches the private settings of CFtpClient that tests shorten, and the record tests take away.
#pragma once

#include <chrono>

#include "transfer/ftp_client.h"

class CFtpClientTestPeer {
 public:
  // The reply deadline of the client (kFtpReplyDeadlineSeconds unless shortened here).
  static void SetReplyDeadline(CFtpClient& client, std::chrono::seconds deadline) {
    client.m_replyDeadline = deadline;
  }
  // Frees the control connection record, as a failed allocation in ResetControl leaves the client.
  static void DropControl(CFtpClient& client) { client.FreeControl(); }
};
