#include "api/session_state.h"

#include "platform/diagnostics.h"
#include "platform/paths.h"

std::atomic<CDownload*> g_pDownload{nullptr};
std::list<CDownload*> g_pausedDownloads;
std::atomic<CUpload*> g_pUpload{nullptr};
std::list<CUpload*> g_pausedUploads;
std::recursive_mutex g_csLibrary;
std::atomic<bool> g_bDownloadCallDone{false};
std::atomic<bool> g_bDownloadHidden{false};
std::atomic<int> g_nLastDownloadError{-1};
std::atomic<bool> g_bUploadHidden{false};

CDownload* ShownDownload() { return g_bDownloadHidden ? nullptr : g_pDownload.load(); }
CUpload* ShownUpload() { return g_bUploadHidden ? nullptr : g_pUpload.load(); }

ClientSettings g_settings;
std::string g_strNewVersionUrl;
std::string g_strWorkFolder;
CFileLog g_libLog;
FileInfoCache g_fileInfoCache;

std::string MakeWorkFolder(const char* folder) {
  std::string text = folder != nullptr ? folder : vesk::platform::TempPath();
  if (!text.empty() && vesk::platform::IsPathSeparator(text.back())) {
    text += "Ostra";  // after the separator the folder ends with
    // The outcome is ignored: an existing folder is fine, and a missing one shows up when the job makes
    // its own folder inside it.
    vesk::platform::CreateDirectory(text);
  }
  return text;
}

std::string JobWorkFolder() {
  // A host that never set a working folder gets the one a null folder names, not its current folder.
  return g_strWorkFolder.empty() ? MakeWorkFolder(nullptr) : g_strWorkFolder;
}

namespace {

void WriteToLibraryLog(const std::string& line) { g_libLog.Write(line); }

// The library's diagnostics (failed system calls, notices without a window) go to the library log for as
// long as it exists: set after g_libLog is built, cleared before it is torn down.
struct LibraryLogSink {
  LibraryLogSink() { vesk::platform::SetDiagnosticSink(&WriteToLibraryLog); }
  ~LibraryLogSink() { vesk::platform::SetDiagnosticSink(nullptr); }
} g_libLogSink;

}  // namespace
