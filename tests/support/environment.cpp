/*
 * Copies one environment variable's state in the constructor, lets a test overwrite it, and writes
 * that state back from the destructor.
 */
#include "support/environment.h"

#include <stdlib.h>

#include <utility>

namespace vesk::test {

SavedEnvironment::SavedEnvironment(std::string name) : m_strName(std::move(name)) {
  const char* value = getenv(m_strName.c_str());
  // Kept apart from the value, so a variable set to "" comes back empty instead of unset.
  m_bWasSet = value != nullptr;
  if (m_bWasSet) m_strValue = value;
}

SavedEnvironment::~SavedEnvironment() {
  Restore();
}

void SavedEnvironment::Set(const std::string& value) const {
  setenv(m_strName.c_str(), value.c_str(), 1);
}

void SavedEnvironment::Restore() const {
  if (m_bWasSet) {
    setenv(m_strName.c_str(), m_strValue.c_str(), 1);
  } else {
    unsetenv(m_strName.c_str());
  }
}

}  // namespace vesk::test
