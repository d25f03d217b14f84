// The upload job's looks at its source file: a file that changes between the first read (the partial hash)
// and the last (the last chunk, the full hash) fails the job, so that no hash is registered for bytes other
// than the ones stored.
#include "upload/upload.h"
#include "upload/upload_text.h"

using vesk::upload::Format;

std::string CUpload::CheckSource() {
  // A job whose threads were never started (a test cutting chunks by hand) takes its stamp at the first look.
  m_sourceWatch.Begin(m_strFilePath);
  const std::string difference = m_sourceWatch.Check(m_nFileSize);
  if (difference.empty()) return difference;
  return Format("%s changed while it was uploaded: %s", m_sourceWatch.Path().c_str(), difference.c_str());
}

bool CUpload::SourceChangedAtEnd() {
  m_signal.Wait([this] { return m_bFullHashDone.load(); });
  const std::string text = CheckSource();
  if (text.empty()) return false;
  const int64_t fileNo = m_nFileNo;
  const std::string line = Format("Upload Fail(%" PRId64 "): %s", fileNo, text.c_str());
  Log(line);
  RecordError(0, fileNo, ::ErrorCode::kPieceCreate, line, false);
  return true;
}
