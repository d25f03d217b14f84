// One transfer the FTP client is asked to run, as one value: what moves where, from which offset, and the
// speed rule it is judged by. FtpXfer and FtpXferParallel make it; the transfer's steps read it.
#pragma once

#include <cstdint>
#include <string>

class CFileWriter;

// Where a transfer's bytes come from or go to.
enum class FtpTransferKind {
  kLocalDownload,   // a download into a local file of its own
  kSharedDownload,  // a download into the shared target file, at a piece's offset
  kUpload,          // an upload from a local file
};

// The slow-speed rule of a transfer: once slowWindow seconds of its own time have passed, an armed transfer
// that received fewer than slowMinimum bytes in them is slow. Off unless checkSpeed.
struct FtpSpeedRule {
  uint64_t slowWindow = 0;
  uint64_t slowMinimum = 0;
  bool checkSpeed = false;
};

struct FtpTransferRequest {
  FtpTransferKind kind = FtpTransferKind::kLocalDownload;
  int openType = 0;               // kFtpDownload, kFtpDownloadResume, kFtpUpload or kFtpUploadResume
  char mode = 'I';                // the representation type sent with TYPE
  std::string remotePath;         // the file on the server
  std::string localPath;          // the local file of a local download or an upload
  CFileWriter* writer = nullptr;  // the shared target file of a shared download
  uint64_t pieceSize = 0;         // a shared download writes nothing at or beyond pieceOffset + pieceSize
  uint64_t pieceOffset = 0;       // where the piece starts in the shared file
  FtpSpeedRule speed;

  bool IsShared() const { return kind == FtpTransferKind::kSharedDownload; }
  bool IsUpload() const { return kind == FtpTransferKind::kUpload; }
};
