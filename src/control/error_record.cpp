#include "control/error_record.h"

namespace {

struct CodeEntry {
  const char* text;
  const char* message;
};

constexpr CodeEntry kCodes[] = {
    {"F1", "FTP 연결 실패"},
    {"F2", "FTP 로그인 실패"},
    {"F3", "FTP 업로드 실패"},
    {"F4", "FTP 다운로드 실패"},
    {"F5", "FTP 디렉토리변경 실패"},
    {"F6", "FTP 서버목록이 없음"},
    {"F7", "파일 오픈 실패"},
    {"F8", "디스크 공간 부족"},
    {"F9", "사용자 중지"},
    {"F10", "속도 느림"},
    {"H1", "해쉬 없음"},
    {"S1", "파일이 비었음"},
    {"R1", "Request 전송 실패"},
    {"M1", "Data 생성 실패"},
    {"M2", "Data 통합 실패"},
    {"T1", "쓰레드 생성 실패"},
    {"F12", "파일 번호 없음"},
    {"F13", "FAT32 용량초과"},
    {"D1", "2개 이상의 데이터 없음"},
    {"S2", "서버 선택 실패"},
};

constexpr int32_t kCodeCount = static_cast<int32_t>(sizeof kCodes / sizeof kCodes[0]);

}  // namespace

std::string CodeText(int32_t code) {
  if (code < 1 || code > kCodeCount) return "0";
  return kCodes[code - 1].text;
}

std::string CodeMessage(int32_t code) {
  if (code < 1 || code > kCodeCount) return std::string();
  return kCodes[code - 1].message;
}

ErrorRecord::ErrorRecord(const ErrorRecord& other)
    : nFileNo(other.nFileNo),
      nServerNo(other.nServerNo),
      nPart(other.nPart),
      nCode(other.nCode.load()),
      strMessage(other.strMessage),
      strDescription(other.strDescription) {}

ErrorRecord& ErrorRecord::operator=(const ErrorRecord& other) {
  if (this != &other) {
    nFileNo = other.nFileNo;
    nServerNo = other.nServerNo;
    nPart = other.nPart;
    nCode = other.nCode.load();
    strMessage = other.strMessage;
    strDescription = other.strDescription;
  }
  return *this;
}

void ErrorRecord::SetError(int64_t serverNo, int64_t fileNo, int32_t code, const std::string& description) {
  nServerNo = serverNo;
  nFileNo = fileNo;
  nCode = code;
  strMessage = CodeMessage(code);
  strDescription = description;
}
