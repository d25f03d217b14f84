/*
 * Reads the library's settings from environment variables, each with its own default. GetSetting
 * does the look-up, GetSettingNumber adds parsing and a range check, and the named functions
 * supply the variable, default and limits. Nothing is cached, so a changed variable shows at the
 * next call.
 */
#include "platform/settings.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "platform/paths.h"

namespace vesk::platform {

std::string GetSetting(const char* name, const std::string& fallback) {
  if (name == nullptr) return fallback;
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so it cannot be used to blank out a default.
  if (value == nullptr || *value == '\0') return fallback;
  return value;
}

int64_t GetSettingNumber(const char* name, int64_t fallback, int64_t minValue, int64_t maxValue) {
  const std::string text = GetSetting(name, "");
  if (text.empty()) return fallback;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be the number: "80x", " 80", "+80" and values beyond 64 bits all give
  // the fallback.
  if (ec != std::errc() || end != text.data() + text.size()) return fallback;
  // Values out of range are not clamped: a control port of 70000 gives 8080, not 65535.
  if (value < minValue || value > maxValue) return fallback;
  return value;
}

std::string ControlHost() { return GetSetting("VESK_CONTROL_HOST", ""); }
int ControlPort() { return static_cast<int>(GetSettingNumber("VESK_CONTROL_PORT", 8080, 1, 65535)); }
int LogPostPort() { return static_cast<int>(GetSettingNumber("VESK_LOG_POST_PORT", 80, 1, 65535)); }
std::string FallbackId() { return GetSetting("VESK_FALLBACK_ID", ""); }
std::string FallbackPassword() { return GetSetting("VESK_FALLBACK_PASSWORD", ""); }
std::string VersionText() { return GetSetting("VESK_VERSION", "4.2.7"); }
std::string LogFolder() { return GetSetting("VESK_LOG_DIR", ExecutableFolder()); }

// Only a value that parses to 0 turns this off; "false" or "2" falls back to 1.
bool VerifyPieces() { return GetSettingNumber("VESK_VERIFY_PIECES", 1, 0, 1) != 0; }
int64_t RequestDeadlineSeconds() { return GetSettingNumber("VESK_REQUEST_DEADLINE", 300, 1, 86400); }
int64_t FaultDiskRate() { return GetSettingNumber("VESK_FAULT_DISK_RATE", 0, 0, INT64_MAX); }
// A negative rate is out of range and so becomes 0, the same as no setting.
int64_t MaxDownloadRate() { return GetSettingNumber("VESK_MAX_DOWNLOAD_RATE", 0, 0, INT64_MAX); }

int64_t MaxUploadRate() { return GetSettingNumber("VESK_MAX_UPLOAD_RATE", 0, 0, INT64_MAX); }

std::string LibraryLogPath() {
  // The variable replaces the whole path, so the log folder matters only for the default.
  return GetSetting("VESK_LIBRARY_LOG", JoinPath(LogFolder(), "Vesk_DownloadLog.txt"));
}

}  // namespace vesk::platform
