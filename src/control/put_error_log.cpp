/*
 * Runs the report walk with m_bFailed shared between Parse and ParseList.
 */
#include "control/put_error_log.h"

bool CPutErrorLog::Parse() { return ParseReport(m_bFailed); }

bool CPutErrorLog::ParseList(const XmlNodeList& list, int count, int level) {
  return ParseReportList(list, count, level, m_bFailed);
}
