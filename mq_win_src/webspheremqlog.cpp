// The agent's log implementation: traces through the framework's debug log, dumps under the dump
// tag from this file.
#include "webspheremqlog.h"

CWebsphereMQLog g_WebsphereMQLog;

namespace {
const char kModule[] = "webspheremqlog";
const int kDumpTag = 20;
const int kTraceTag = 19;
}  // namespace

CWebsphereMQLog::CWebsphereMQLog() : KLibLogAgfwImpl(kDumpTag, kTraceTag) {}

// A dumped line names its function and text; the place it came from is this file, not the entry's.
int CWebsphereMQLog::WriteAlways(const char* file, int line, const char* function, const wchar_t* message) {
  KivoAgResLogMsg2(kDumpTag, function, kModule, __LINE__, 0, message);
  return 1;
}
