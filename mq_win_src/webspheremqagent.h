// The agent's outer shell: the export that binds it to the framework and the cluster, the
// entry-point wrappers and shutdown; start-up reads the four timeouts and watches them for changes.
#pragma once

#include <string>

#include "kivoagfw.h"
#include "kivoapi.h"

#ifdef _WIN32
#define MQ_AGENT_EXPORT extern "C" __declspec(dllexport)
#else
#define MQ_AGENT_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Registers the entry points, installs the agent's log implementation, sets the process's COM
// security, enables the debug privilege and reads and watches the resource type's timeouts.
MQ_AGENT_EXPORT void KivoAgStartup(void);

// Entry points, registered by address.
extern "C" {
unsigned int WebsphereMQOnline(const char* resourceName, KivoAgArgList argList);
unsigned int WebsphereMQOffline(const char* resourceName, KivoAgArgList argList);
unsigned int WebsphereMQClean(const char* resourceName, int cleanReason, KivoAgArgList argList);
int WebsphereMQMonitor(const char* resourceName, KivoAgArgList argList);
void WebsphereMQshutDown(void);
}

// The framework's resource state for a Monitor result: 1 online, 0 offline, 2 unknown.
int ResourceStateOf(int monitorResult);
// Whether a wrapper dumps its thread's trace: tracing asked for exactly ("TRACE"), or the call failed.
bool ShouldDumpTrace(const std::wstring& resLogLevel, bool failed);
