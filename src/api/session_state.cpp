#include "api/session_state.h"

std::atomic<CDownload*> g_pDownload{nullptr};
std::list<CDownload*> g_pausedDownloads;
std::atomic<CUpload*> g_pUpload{nullptr};
std::list<CUpload*> g_pausedUploads;
std::recursive_mutex g_csLibrary;
std::atomic<bool> g_bDownloadCallDone{false};

ClientSettings g_settings;
std::string g_strNewVersionUrl;
std::string g_strWorkFolder;
CFileLog g_libLog;
FileInfoCache g_fileInfoCache;
