// The agent's log implementation, through which trace lines reach the framework's debug log, and
// the two ways the agent reports: numbered messages to the framework and trace lines to the logger.
#pragma once

#include "LibLogger.h"
#include "kivoagfw.h"

// Trace lines go under tag 19; dumps go under tag 20 with this file's own place.
class CWebsphereMQLog : public KLibLogAgfwImpl {
 public:
  CWebsphereMQLog();

  int WriteAlways(const char* file, int line, const char* function, const wchar_t* message) override;
};

// Installed as the logger's implementation at start-up.
extern CWebsphereMQLog g_WebsphereMQLog;

// Severities of numbered messages.
const int MQ_SEV_FAILURE = 1;
const int MQ_SEV_WARNING = 2;
const int MQ_SEV_NOTICE = 4;

// A trace line of the calling thread, with this source file's module name (kModule) and line.
#define MQ_TRACE(function, ...) g_KLibLogger.Log(kModule, __LINE__, function, __VA_ARGS__)
// A numbered message to the framework's log.
#define MQ_LOG(severity, function, messageId, ...) \
  KivoAgLogMsg2(severity, function, kModule, __LINE__, messageId, 0, __VA_ARGS__)
