// Process-wide session state behind the exports. Created when the library is loaded, destroyed when it is
// unloaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "control/client_settings.h"
#include "log/file_log.h"

class CDownload;
class CUpload;

struct FileInfoCache {
  int64_t nFileNo = 0;
  int64_t nSize = 0;
  char szName[256] = {0};
};

// Current and parked jobs. Replacing or clearing the current download job, and pausing, resuming or giving
// it a state, happen under g_csLibrary; inside it only a job's own state lock may be taken. The state, speed
// and error getters read either current job under g_csLibrary, so a job (download or upload) leaves
// g_pDownload / g_pUpload under the lock before it is destroyed, and nothing waits for a blocking transfer
// call while holding the lock (that call polls the state getter).
extern std::atomic<CDownload*> g_pDownload;
extern std::list<CDownload*> g_pausedDownloads;
extern std::atomic<CUpload*> g_pUpload;
extern std::list<CUpload*> g_pausedUploads;
extern std::recursive_mutex g_csLibrary;
extern std::atomic<bool> g_bDownloadCallDone;

// The jobs the getters answer for. From the start of a transfer call for another file than the current job's
// until that call has made its own job current, the current job of that kind is hidden, so that no getter
// answers the previous job's figures for the new call; the getters answer as with no job of that kind.
extern std::atomic<bool> g_bDownloadHidden;
extern std::atomic<bool> g_bUploadHidden;
// The host error code of the download job that the last download call ended failed and destroyed, −1 when
// that call ended otherwise or a transfer call has begun since: the error getter answers it while no
// download job is current, so a host learns why a download failed however soon it failed.
extern std::atomic<int> g_nLastDownloadError;
// g_pDownload / g_pUpload, or null while hidden.
CDownload* ShownDownload();
CUpload* ShownUpload();

extern ClientSettings g_settings;
extern std::string g_strNewVersionUrl;
extern std::string g_strWorkFolder;
// The working folder Vesk_SetTempDir(folder) sets (null: the system's temporary folder), its subfolder
// "Ostra" made when the folder ends with a separator.
std::string MakeWorkFolder(const char* folder);
// The working folder handed to a starting job: the host's, or the system's default when none was set.
std::string JobWorkFolder();
extern CFileLog g_libLog;
extern FileInfoCache g_fileInfoCache;
