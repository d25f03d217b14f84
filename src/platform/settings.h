// Library settings, read from the environment each time they are needed.
#pragma once

#include <cstdint>
#include <string>

namespace vesk::platform {

// The variable's value, or fallback when it is unset or empty.
std::string GetSetting(const char* name, const std::string& fallback);
// The variable as a decimal number in [minValue, maxValue], or fallback when unset, empty or invalid.
int64_t GetSettingNumber(const char* name, int64_t fallback, int64_t minValue, int64_t maxValue);

std::string ControlHost();       // VESK_CONTROL_HOST (no default: empty when unset)
int ControlPort();               // VESK_CONTROL_PORT, 8080
int LogPostPort();               // VESK_LOG_POST_PORT, 80
std::string FallbackId();        // VESK_FALLBACK_ID
std::string FallbackPassword();  // VESK_FALLBACK_PASSWORD (a secret: never log it)
std::string VersionText();       // VESK_VERSION, "4.2.7": version text and codec key
std::string LogFolder();         // VESK_LOG_DIR, the host executable's folder
std::string LibraryLogPath();    // VESK_LIBRARY_LOG, "Vesk_DownloadLog.txt" in the log folder
bool VerifyPieces();             // VESK_VERIFY_PIECES, 1: downloads check every piece and rebuilt chunk
int64_t RequestDeadlineSeconds();  // VESK_REQUEST_DEADLINE, 300 (1 to 86400): longest control-server request
int64_t MaxDownloadRate();         // VESK_MAX_DOWNLOAD_RATE, 0: bytes per second for a whole download, 0 unlimited
int64_t FaultDiskRate();  // VESK_FAULT_DISK_RATE, 0 (off): a download's target file on a disk of this rate
int64_t MaxUploadRate();  // VESK_MAX_UPLOAD_RATE, 0 (no limit): bytes per second of one upload job, all workers

}  // namespace vesk::platform
