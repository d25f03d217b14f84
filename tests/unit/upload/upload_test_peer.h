// The tests' way into an upload job: its members stay private to the job and its own files; CUpload
// befriends this class, which only tests define.
#pragma once

#include "upload/upload.h"

class UploadTestPeer {
 public:
#define VESK_UPLOAD_PEER_MEMBER(name) \
  static auto& name(CUpload& job) { return job.name; }
  VESK_UPLOAD_PEER_MEMBER(m_errorRecord)
  VESK_UPLOAD_PEER_MEMBER(m_speedClock)
  VESK_UPLOAD_PEER_MEMBER(m_progress)
#undef VESK_UPLOAD_PEER_MEMBER
};
