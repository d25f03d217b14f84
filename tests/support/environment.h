// Environment variables changed by a test and put back afterwards.
#pragma once

#include <string>

namespace vesk::test {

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
