// The parts of File that do not depend on the system: its life time and moves.
#include "platform/file.h"

namespace vesk::platform {

File::~File() { Close(); }

File::File(File&& other) noexcept
    : m_fd(other.m_fd), m_nLastError(other.m_nLastError), m_bAppend(other.m_bAppend) {
  other.m_fd = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = other.m_fd;
    m_nLastError = other.m_nLastError;
    m_bAppend = other.m_bAppend;
    other.m_fd = -1;
  }
  return *this;
}

}  // namespace vesk::platform
