// The error codes of error records: the number the control server receives (as its code text) and the host
// sees in reduced form. kNone is a record without an error.
#pragma once

#include <cstdint>

enum class ErrorCode : int32_t {
  kNone = 0,
  kFtpConnect = 1,        // F1  FTP connection failed
  kFtpLogin = 2,          // F2  FTP login failed
  kFtpUpload = 3,         // F3  FTP upload failed
  kFtpDownload = 4,       // F4  FTP download failed
  kFtpChangeDir = 5,      // F5  FTP directory change failed
  kNoServerList = 6,      // F6  no FTP server list
  kFileOpen = 7,          // F7  file open failed
  kDiskSpace = 8,         // F8  not enough disk space
  kUserStop = 9,          // F9  stopped by the user
  kSlowTransfer = 10,     // F10 transfer too slow
  kNoHash = 11,           // H1  no hash
  kEmptyFile = 12,        // S1  file is empty
  kRequestFailed = 13,    // R1  request to the control server failed
  kPieceCreate = 14,      // M1  piece creation failed
  kPieceMerge = 15,       // M2  piece merge failed
  kThreadCreate = 16,     // T1  thread creation failed
  kNoFileNumber = 17,     // F12 no file number
  kFat32Limit = 18,       // F13 file too large for FAT32
  kPiecesMissing = 19,    // D1  two or more pieces missing
  kServerSelect = 20,     // S2  server selection failed
};

// True for the codes of the table (kFtpConnect to kServerSelect); false for kNone and numbers outside it.
bool IsTableCode(ErrorCode code);
// What the code means, in English, for logs, tests and the documentation ("" for kNone and numbers outside
// the table).
const char* ToText(ErrorCode code);
// The code text sent to the control server ("F1" ... "S2"), "0" for kNone and numbers outside the table.
const char* CodeText(ErrorCode code);
// The message sent with the code (UTF-8), empty for kNone and numbers outside the table.
const char* CodeMessage(ErrorCode code);
