/*
 * Checks the settings taken from environment variables: a default when the variable is unset or
 * unusable, otherwise its value. The getters are called again after each change and must follow
 * it, so a value cached at the first call would fail here. The variables are process-wide, so each
 * test unsets those it has set.
 */
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

TEST(Settings, DefaultsAndInvalidNumbersFallBack) {
  unsetenv("VESK_CONTROL_PORT");
  unsetenv("VESK_VERSION");
  EXPECT_EQ(vesk::platform::ControlPort(), 8080);
  EXPECT_EQ(vesk::platform::VersionText(), "4.2.7");
  // The whole text must be a number in range: "80x" only begins with one, and 70000 is above
  // 65535, the highest port.
  for (const char* bad : {"", "abc", "80x", "0", "70000", "-1"}) {
    setenv("VESK_CONTROL_PORT", bad, 1);
    EXPECT_EQ(vesk::platform::ControlPort(), 8080) << bad;
  }
  setenv("VESK_CONTROL_PORT", "18080", 1);
  EXPECT_EQ(vesk::platform::ControlPort(), 18080);
  unsetenv("VESK_CONTROL_PORT");
}

TEST(Settings, RequestDeadlineIsWholeSecondsWithAGenerousDefault) {
  unsetenv("VESK_REQUEST_DEADLINE");
  EXPECT_EQ(vesk::platform::RequestDeadlineSeconds(), 300);
  // 86401 is one second more than a day.
  for (const char* bad : {"0", "-5", "86401", "2.5", "x"}) {
    setenv("VESK_REQUEST_DEADLINE", bad, 1);
    EXPECT_EQ(vesk::platform::RequestDeadlineSeconds(), 300) << bad;
  }
  setenv("VESK_REQUEST_DEADLINE", "2", 1);
  EXPECT_EQ(vesk::platform::RequestDeadlineSeconds(), 2);
  unsetenv("VESK_REQUEST_DEADLINE");
}

TEST(Settings, LibraryLogDefaultsToTheLogFolder) {
  unsetenv("VESK_LIBRARY_LOG");
  setenv("VESK_LOG_DIR", "/tmp/vesk-logs", 1);
  EXPECT_EQ(vesk::platform::LibraryLogPath(), "/tmp/vesk-logs/Vesk_DownloadLog.txt");
  // The log folder is still set here, so this shows that the full path wins over it.
  setenv("VESK_LIBRARY_LOG", "/var/tmp/lib.txt", 1);
  EXPECT_EQ(vesk::platform::LibraryLogPath(), "/var/tmp/lib.txt");
  unsetenv("VESK_LIBRARY_LOG");
  unsetenv("VESK_LOG_DIR");
}

}  // namespace
