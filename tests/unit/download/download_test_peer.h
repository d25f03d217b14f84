// The tests' way into a download job: its steps and members stay private to the job and its own files;
// CDownload befriends this class, which only tests define.
#pragma once

#include <cstdint>
#include <string>

#include "download/download.h"

class DownloadTestPeer {
 public:
#define VESK_DOWNLOAD_PEER_MEMBER(name) \
  static auto& name(CDownload& job) { return job.name; }
  VESK_DOWNLOAD_PEER_MEMBER(m_plan)
  VESK_DOWNLOAD_PEER_MEMBER(m_pending)
  VESK_DOWNLOAD_PEER_MEMBER(m_active)
  VESK_DOWNLOAD_PEER_MEMBER(m_tracked)
  VESK_DOWNLOAD_PEER_MEMBER(m_sumJobs)
  VESK_DOWNLOAD_PEER_MEMBER(m_policy)
  VESK_DOWNLOAD_PEER_MEMBER(m_pFileInfo)
  VESK_DOWNLOAD_PEER_MEMBER(m_errorRecord)
  VESK_DOWNLOAD_PEER_MEMBER(m_nTotalCount)
  VESK_DOWNLOAD_PEER_MEMBER(m_nDownloaded)
  VESK_DOWNLOAD_PEER_MEMBER(m_nSkipSize)
  VESK_DOWNLOAD_PEER_MEMBER(m_nWemBytes)
  VESK_DOWNLOAD_PEER_MEMBER(m_nRunning)
  VESK_DOWNLOAD_PEER_MEMBER(m_nRunLimit)
  VESK_DOWNLOAD_PEER_MEMBER(m_nPlanOffset)
  VESK_DOWNLOAD_PEER_MEMBER(m_nChecksumCount)
  VESK_DOWNLOAD_PEER_MEMBER(m_nFirstCountChunk)
  VESK_DOWNLOAD_PEER_MEMBER(m_nFirstPlanChunk)
  VESK_DOWNLOAD_PEER_MEMBER(m_nElapsed)
  VESK_DOWNLOAD_PEER_MEMBER(m_nKeepSessionSeconds)
  VESK_DOWNLOAD_PEER_MEMBER(m_bStop)
  VESK_DOWNLOAD_PEER_MEMBER(m_bSchedulerDone)
  VESK_DOWNLOAD_PEER_MEMBER(m_speedClock)
  VESK_DOWNLOAD_PEER_MEMBER(m_avgClock)
  VESK_DOWNLOAD_PEER_MEMBER(m_connections)
  VESK_DOWNLOAD_PEER_MEMBER(m_writer)
  VESK_DOWNLOAD_PEER_MEMBER(m_bVerifyPieces)
#undef VESK_DOWNLOAD_PEER_MEMBER

  static void PlanChunks(CDownload& job) { job.PlanChunks(); }
  static void EndOnPlanFailure(CDownload& job) { job.EndOnPlanFailure(); }
  static void KeepSession(CDownload& job) { job.KeepSession(); }
  // The scheduler's steps on the worker at position i of the job's list.
  static bool Data_Fail(CDownload& job, int32_t i) { return job.Data_Fail(i, *job.m_active[static_cast<size_t>(i)]); }
  static CDownload::DispatchResult DispatchWaiting(CDownload& job, int32_t i) {
    return job.DispatchWaiting(*job.m_active[static_cast<size_t>(i)], i);
  }
  // The scheduler's marks of the worker at position i.
  static const DownloadSlot& Slot(CDownload& job, int32_t i) { return *job.m_active[static_cast<size_t>(i)]; }
  // Takes the planner's workers into the scheduler's list, all at once.
  static void AdoptAll(CDownload& job) {
    for (auto& worker : job.m_pending) job.AppendActive(std::move(worker));
    job.m_pending.clear();
  }
  static std::string ErrorDescription(CDownload& job) { return job.ErrorDescription(); }
  static bool RebuiltDataMatches(CDownload& job, const ChunkPlan& chunk, const PiecePlan* piece,
                                 const std::string& data) {
    return job.RebuiltDataMatches(chunk, piece, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }
};
