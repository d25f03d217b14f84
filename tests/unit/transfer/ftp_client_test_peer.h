// Reaches the private settings of CFtpClient that tests shorten.
#pragma once

#include <chrono>

#include "transfer/ftp_client.h"

class CFtpClientTestPeer {
 public:
  // The reply deadline of the client (kFtpReplyDeadlineSeconds unless shortened here).
  static void SetReplyDeadline(CFtpClient& client, std::chrono::seconds deadline) {
    client.m_replyDeadline = deadline;
  }
};
