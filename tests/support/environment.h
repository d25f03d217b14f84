// Environment variables changed by a test and put back afterwards.
#pragma once

#include <string>

namespace vesk::test {

// The variable that names the system's temporary folder (Windows reads TMP first).
#if defined(_WIN32)
inline constexpr const char* kTempFolderVariable = "TMP";
#else
inline constexpr const char* kTempFolderVariable = "TMPDIR";
#endif

// Remembers a variable's value (or that it is unset) at construction and puts it back at destruction or
// on Restore.
class SavedEnvironment {
 public:
  explicit SavedEnvironment(std::string name);
  ~SavedEnvironment();
  SavedEnvironment(const SavedEnvironment&) = delete;
  SavedEnvironment& operator=(const SavedEnvironment&) = delete;

  void Set(const std::string& value) const;
  void Restore() const;

 private:
  std::string m_strName;
  bool m_bWasSet = false;
  std::string m_strValue;
};

}  // namespace vesk::test
