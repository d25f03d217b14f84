/*
 * Composes and recognises piece file names, with PieceName as the shared base of final and
 * temporary ones, and resolves an item's server index to its record.
 */
#include "upload/upload_data.h"

#include <cctype>

std::string PieceName(const std::string& hash, uint64_t size, bool isChecksum) {
  std::string name = hash + "_" + std::to_string(size);
  if (isChecksum) name += "_c";
  return name;
}

std::string UploadData::Name() const { return PieceName(pieceHash, pieceSize, isChecksum); }

std::string UploadData::TemporaryName(int64_t fileNo) const {
  return Name() + "." + std::to_string(fileNo) + "." + std::to_string(chunkNo) + "-" + std::to_string(order) +
         ".part";
}

const ServerInfo* UploadData::AcceptingServer() const {
  // Loaded once, so the range check and the lookup see the same index; the initial -1 gives null.
  const int32_t index = serverIndex.load();
  if (index < 0 || static_cast<size_t>(index) >= servers.size()) return nullptr;
  return &servers[static_cast<size_t>(index)];
}

bool IsPieceFileName(const std::string& name) {
  constexpr size_t kHashLength = 32;
  if (name.size() < kHashLength + 2 || name[kHashLength] != '_') return false;
  for (size_t i = 0; i < kHashLength; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  std::string rest = name.substr(kHashLength + 1);
  // The suffix is cut only if something precedes it: a bare "_c" stays and fails the digit test.
  if (rest.size() > 2 && rest.compare(rest.size() - 2, 2, "_c") == 0) rest.resize(rest.size() - 2);
  // The largest uint64_t has 20 digits.
  if (rest.empty() || rest.size() > 20) return false;
  for (char c : rest) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}
