// The tests' way into a piece worker: its state stays private to the worker; CDownloadThread befriends this
// class, which only tests define.
#pragma once

#include "download/download_thread.h"

class DownloadWorkerTestPeer {
 public:
#define VESK_DOWNLOAD_WORKER_PEER_MEMBER(name) \
  static auto& name(CDownloadThread& worker) { return worker.name; }
  VESK_DOWNLOAD_WORKER_PEER_MEMBER(m_errorRecord)
  VESK_DOWNLOAD_WORKER_PEER_MEMBER(m_bHttpMode)
#undef VESK_DOWNLOAD_WORKER_PEER_MEMBER
};
