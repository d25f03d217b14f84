/*
 * Turns an error code into three texts: an English phrase for logs, and the short code text and
 * message that go to the control server. The last two come from one table, reached through RowOf,
 * while the English phrases sit in a switch of their own. The table's order is checked at compile
 * time, so a lookup is a plain index. Numbers without a row are legal input and get fallback
 * texts.
 */
#include "control/error_code.h"

#include <iterator>

namespace {

struct CodeRow {
  ErrorCode code;
  const char* text;
  const char* message;
};

// The code text does not follow from the number and has to be stored: code 12 is "S1", while "F12"
// belongs to code 17.
constexpr CodeRow kCodeRows[] = {
    {ErrorCode::kFtpConnect, "F1", "FTP 연결 실패"},
    {ErrorCode::kFtpLogin, "F2", "FTP 로그인 실패"},
    {ErrorCode::kFtpUpload, "F3", "FTP 업로드 실패"},
    {ErrorCode::kFtpDownload, "F4", "FTP 다운로드 실패"},
    {ErrorCode::kFtpChangeDir, "F5", "FTP 디렉토리변경 실패"},
    {ErrorCode::kNoServerList, "F6", "FTP 서버목록이 없음"},
    {ErrorCode::kFileOpen, "F7", "파일 오픈 실패"},
    {ErrorCode::kDiskSpace, "F8", "디스크 공간 부족"},
    {ErrorCode::kUserStop, "F9", "사용자 중지"},
    {ErrorCode::kSlowTransfer, "F10", "속도 느림"},
    {ErrorCode::kNoHash, "H1", "해쉬 없음"},
    {ErrorCode::kEmptyFile, "S1", "파일이 비었음"},
    {ErrorCode::kRequestFailed, "R1", "Request 전송 실패"},
    {ErrorCode::kPieceCreate, "M1", "Data 생성 실패"},
    {ErrorCode::kPieceMerge, "M2", "Data 통합 실패"},
    {ErrorCode::kThreadCreate, "T1", "쓰레드 생성 실패"},
    {ErrorCode::kNoFileNumber, "F12", "파일 번호 없음"},
    {ErrorCode::kFat32Limit, "F13", "FAT32 용량초과"},
    {ErrorCode::kPiecesMissing, "D1", "2개 이상의 데이터 없음"},
    {ErrorCode::kServerSelect, "S2", "서버 선택 실패"},
};

// Row n - 1 holds code n.
constexpr bool RowsInOrder() {
  for (size_t i = 0; i < std::size(kCodeRows); ++i)
    if (static_cast<size_t>(kCodeRows[i].code) != i + 1) return false;
  return true;
}
// RowOf indexes by number, so a missing or swapped row would return another code's texts. A new
// code needs its enumerator, its row and a new count here, besides its case in ToText.
static_assert(std::size(kCodeRows) == 20 && RowsInOrder(), "one row per code, in code order");

const CodeRow* RowOf(ErrorCode code) {
  const auto number = static_cast<int32_t>(code);
  // The enum may hold a number cast from an integer, so both ends are checked: 0 and 21 give null,
  // 20 gives row 19, "S2".
  if (number < 1 || number > static_cast<int32_t>(std::size(kCodeRows))) return nullptr;
  return &kCodeRows[number - 1];
}

}  // namespace

bool IsTableCode(ErrorCode code) { return RowOf(code) != nullptr; }

const char* ToText(ErrorCode code) {
  // Without a default label, a compiler that checks enum switches can report an enumerator that
  // has no case.
  switch (code) {
    case ErrorCode::kNone:
      return "";
    case ErrorCode::kFtpConnect:
      return "FTP connection failed";
    case ErrorCode::kFtpLogin:
      return "FTP login failed";
    case ErrorCode::kFtpUpload:
      return "FTP upload failed";
    case ErrorCode::kFtpDownload:
      return "FTP download failed";
    case ErrorCode::kFtpChangeDir:
      return "FTP directory change failed";
    case ErrorCode::kNoServerList:
      return "no FTP server list";
    case ErrorCode::kFileOpen:
      return "file open failed";
    case ErrorCode::kDiskSpace:
      return "not enough disk space";
    case ErrorCode::kUserStop:
      return "stopped by the user";
    case ErrorCode::kSlowTransfer:
      return "transfer too slow";
    case ErrorCode::kNoHash:
      return "no hash";
    case ErrorCode::kEmptyFile:
      return "file is empty";
    case ErrorCode::kRequestFailed:
      return "request to the control server failed";
    case ErrorCode::kPieceCreate:
      return "piece creation failed";
    case ErrorCode::kPieceMerge:
      return "piece merge failed";
    case ErrorCode::kThreadCreate:
      return "thread creation failed";
    case ErrorCode::kNoFileNumber:
      return "no file number";
    case ErrorCode::kFat32Limit:
      return "file too large for FAT32";
    case ErrorCode::kPiecesMissing:
      return "two or more pieces missing";
    case ErrorCode::kServerSelect:
      return "server selection failed";
  }
  return "";  // a number outside the table
}

const char* CodeText(ErrorCode code) {
  const CodeRow* row = RowOf(code);
  return row != nullptr ? row->text : "0";
}

const char* CodeMessage(ErrorCode code) {
  const CodeRow* row = RowOf(code);
  return row != nullptr ? row->message : "";
}
