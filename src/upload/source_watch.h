// The source file of an upload, followed from before its first read to after its last: the file's stamp
// (size, modification and change times, which file it is) is taken once, before anything of the file is read
// (the partial hash of the registration included), and compared after later reads. A file whose stamp moved
// has changed under the upload: the bytes read since may be new or mixed, and no hash of them stands for the
// file that was registered.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/file.h"

class CSourceWatch {
 public:
  // Takes the stamp of the file at path, unless one was taken already (a resumed job keeps its first one).
  void Begin(const std::string& path);
  bool Begun() const;
  // Empty while the file is as it was at Begin and has size bytes; else what differs, in words. A
  // difference is kept: Changed answers true from then on.
  std::string Check(uint64_t size);
  bool Changed() const { return m_bChanged; }
  const std::string& Path() const { return m_strPath; }

 private:
  mutable std::mutex m_lock;
  bool m_bBegun = false;
  bool m_bStamped = false;  // the stamp could be read at Begin
  std::string m_strPath;
  vesk::platform::FileStamp m_stamp;
  std::atomic<bool> m_bChanged{false};
};
