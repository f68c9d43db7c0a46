// The export, the entry-point wrappers and shutdown. Start-up binds the agent to the framework
// and the cluster; each wrapper decodes the attributes, runs its operation inside the thread's
// trace log and translates the result for the framework.
#include "webspheremqagent.h"

#include "LibLogger.h"
#include "LibProcess.h"
#include "LibWin32Object.h"
#include "webspheremq.h"
#include "webspheremqattrib.h"
#include "webspheremqlog.h"
#include "webspheremqstate.h"
#include "winplat/win32.h"

namespace {

const char kModule[] = "webspheremqagent";
const char kResourceType[] = "WebSphereMQ";
const int kLogCategory = 55020;

// Stays NULL until KivoAgStartup opens the local cluster. The timeout reads and registrations
// there go through this handle, and WebsphereMQshutDown closes it.
KivoClusterHandle g_hCluster = NULL;

// The first value of an attribute record; false when the record holds none.
bool ReadRecordValue(const KivoAttrRecord* record, int& value) {
  // Each pointer is tested before the next test follows it, so the order of these conditions
  // matters.
  if (record == NULL || record->elements == NULL || record->elements[0] == NULL ||
      record->elements[0]->values == NULL || record->elements[0]->values[0] == NULL) {
    return false;
  }
  // Only the first value of the first element counts. On the false path `value` is left alone, so
  // callers may use it only after a true result.
  value = *record->elements[0]->values[0];
  return true;
}

// The common body of the four callbacks. A change that arrives without a value leaves the stored
// timeout as it was, and the callback still answers 0.
int StoreChangedTimeout(void (*store)(int), KivoAttrRecord* record) {
  int value = 0;
  if (ReadRecordValue(record, value)) {
    store(value);
  }
  return 0;
}

// Registration passes NULL as the callback's context, so a callback cannot learn from it which
// timeout changed. Each attribute therefore has its own function with its setter fixed inside.
int OnlineTimeoutChanged(KivoRegistrationHandle, int, void*, KivoAttrRecord* record) {
  return StoreChangedTimeout(SetOnlineTimeout, record);
}
int OfflineTimeoutChanged(KivoRegistrationHandle, int, void*, KivoAttrRecord* record) {
  return StoreChangedTimeout(SetOfflineTimeout, record);
}
int MonitorTimeoutChanged(KivoRegistrationHandle, int, void*, KivoAttrRecord* record) {
  return StoreChangedTimeout(SetMonitorTimeout, record);
}
int CleanTimeoutChanged(KivoRegistrationHandle, int, void*, KivoAttrRecord* record) {
  return StoreChangedTimeout(SetCleanTimeout, record);
}

// One watched timeout: its attribute, where its value is stored, its callback, its registration and
// its messages.
struct WatchedTimeout {
  const char* attribute;
  // Used for the value read at start-up only. Later changes go through `callback`, which names its
  // setter itself, so both must lead to the same timeout.
  void (*store)(int seconds);
  KivoObjCallback callback;
  // NULL until KivoObjRegister succeeds for this row. Shutdown takes NULL as nothing to
  // unregister.
  KivoRegistrationHandle registration;
  int readFailedId;
  // This text and the two other failure texts are formats for LogClusterFailure, which passes the
  // status and then the code. Each must take exactly an integer and a hexadecimal value, in that
  // order.
  const wchar_t* readFailedText;
  int registerFailedId;
  const wchar_t* registerFailedText;
  int unregisterFailedId;
  const wchar_t* unregisterFailedText;
};

// Rows are filled by position, so a new field must be added at the same place in all four.
// Start-up works through them from top to bottom and stops at the first row that fails.
WatchedTimeout g_Timeouts[4] = {
    {"OnlineTimeout", SetOnlineTimeout, OnlineTimeoutChanged, NULL, 20004,
     L"KivoObjGetAttribute() for OnlineTimeout failed with error [%d,%.08X].", 20008,
     L"KivoObjRegister() for OnlineTimeout failed with error [%d,%.08X].", 20017,
     L"KivoObjUnRegister() for OnlineTimeout failed with error [%d,%.08X]."},
    {"OfflineTimeout", SetOfflineTimeout, OfflineTimeoutChanged, NULL, 20005,
     L"KivoObjGetAttribute() for OfflineTimeout failed with error [%d,%.08X].", 20009,
     L"KivoObjRegister() for OfflineTimeout failed with error [%d,%.08X].", 20018,
     L"KivoObjUnRegister() for OfflineTimeout failed with error [%d,%.08X]."},
    {"MonitorTimeout", SetMonitorTimeout, MonitorTimeoutChanged, NULL, 20006,
     L"KivoObjGetAttribute() for MonitorTimeout failed with error [%d,%.08X].", 20010,
     L"KivoObjRegister() for MonitorTimeout failed with error [%d,%.08X].", 20019,
     L"KivoObjUnRegister() for MonitorTimeout failed with error [%d,%.08X]."},
    {"CleanTimeout", SetCleanTimeout, CleanTimeoutChanged, NULL, 20007,
     L"KivoObjGetAttribute() for CleanTimeout failed with error [%d,%.08X].", 20011,
     L"KivoObjRegister() for CleanTimeout failed with error [%d,%.08X].", 20020,
     L"KivoObjUnRegister() for CleanTimeout failed with error [%d,%.08X]."},
};

// Logs a failed cluster call with the last error's two words, then releases the error.
void LogClusterFailure(const char* function, int messageId, const wchar_t* format) {
  const KivoApiError* error = KivoApiGetLastError();
  // With no error to report both words become 0, and the message ends in [0,00000000].
  int status = error != NULL ? error->status : 0;
  unsigned int code = error != NULL ? error->code : 0;
  MQ_LOG(MQ_SEV_FAILURE, function, messageId, format, status, code);
  // Comes last because `error` belongs to the cluster library. Both words were copied out before
  // the message was written.
  KivoFreeError();
}

// The framework finds each function by its position, so an entry must not move. NULL marks a slot
// for which this agent supplies no function.
KivoAgEPStruct g_EntryPoints = {
    NULL, NULL, NULL, WebsphereMQMonitor, WebsphereMQOnline, WebsphereMQOffline, NULL, NULL, WebsphereMQClean,
    WebsphereMQshutDown};

}  // namespace

// Two ranges of codes meet here: the agent's own states and the exit code of a monitor program,
// where 0 means online and 1 offline. Thus 110 and 0 give 1, and 100 and 1 give 0. A partly
// running queue manager (105), an undetermined one (99) or an exit code of 5 gives 2.
int ResourceStateOf(int monitorResult) {
  if (monitorResult == MQ_STATE_ONLINE || monitorResult == 0) {
    return 1;
  }
  if (monitorResult == MQ_STATE_OFFLINE || monitorResult == 1) {
    return 0;
  }
  return 2;
}

bool ShouldDumpTrace(const std::wstring& resLogLevel, bool failed) {
  return resLogLevel == L"TRACE" || failed;
}

// The entry points are registered before anything that can fail. A failure of COM security, of
// opening the cluster, or of a timeout read or registration ends start-up early, and timeouts not
// yet read keep their built-in values. A missing debug privilege is only logged.
void KivoAgStartup(void) {
  const char* function = "KivoAgStartup";
  KivoAgSetLogCategory(kLogCategory);
  KivoAgRegisterEPStruct(1, &g_EntryPoints);
  g_KLibLogger.SetLogImpl(&g_WebsphereMQLog);

  // The command-line queries initialise COM per call without setting security: the process-wide
  // setting made here is what they rely on.
  HRESULT initialized = CoInitializeEx(NULL, COINIT_MULTITHREADED);
  HRESULT security = CoInitializeSecurity(NULL, -1, NULL, NULL, RPC_C_AUTHN_LEVEL_DEFAULT,
                                          RPC_C_IMP_LEVEL_IMPERSONATE, NULL, EOAC_NONE, NULL);
  if (FAILED(security)) {
    MQ_LOG(MQ_SEV_FAILURE, function, 20117, L"GetWMIGetCmdLine: Failed to initialize COM Security [%x]\n",
           static_cast<unsigned int>(security));
    return;
  }
  // Only a successful initialisation is balanced: the caller's own apartment stays as it was.
  if (SUCCEEDED(initialized)) {
    // S_FALSE, returned when the thread had already initialised COM in the same mode, is also a
    // success and needs its matching call.
    CoUninitialize();
  }

  // Access to other processes needs the debug privilege in the agent's own token.
  KLibResult privilege = KLibProcess::EnablePrivilege(GetCurrentProcessId(), L"SeDebugPrivilege", true);
  if (privilege.Failed()) {
    MQ_LOG(MQ_SEV_FAILURE, function, 20000, L"Process access initialization failed with code [%u].",
           privilege.GetCode());
  }

  if (KivoApiInit(0, 0) != 0) {
    LogClusterFailure(function, 20002, L"Failed to initialize the KivoApiInit() with error [%d,%.08X].");
  }

  g_hCluster = KivoClusterOpenLocal(-1, 0);
  // Without a handle no timeout can be read or watched, so the operations go on with 300, 300, 60
  // and 120 seconds.
  if (g_hCluster == NULL) {
    LogClusterFailure(function, 20003, L"KivoClusterOpenLocal() failed with error [%d,%.08X].");
    return;
  }

  // All four values are read before any is watched. A failed read therefore leaves no callback
  // registered.
  for (WatchedTimeout& timeout : g_Timeouts) {
    KivoAttrRecord* record = NULL;
    if (KivoObjGetAttribute(g_hCluster, KIVO_OBJ_RESOURCE_TYPE, kResourceType, timeout.attribute, 0, &record, 0) !=
        0) {
      LogClusterFailure(function, timeout.readFailedId, timeout.readFailedText);
      return;
    }
    if (record != NULL) {
      int value = 0;
      // A record without a value is no error: the built-in timeout stays in force.
      if (ReadRecordValue(record, value)) {
        timeout.store(value);
      }
      KivoFreeAttr(&record);
      record = NULL;
    }
  }

  // If a row fails here, the rows before it stay watched and the rest keep NULL. When
  // MonitorTimeout fails, for example, OnlineTimeout and OfflineTimeout still follow changes while
  // CleanTimeout keeps the value just read.
  for (WatchedTimeout& timeout : g_Timeouts) {
    timeout.registration = KivoObjRegister(g_hCluster, KIVO_OBJ_RESOURCE_TYPE, kResourceType, timeout.attribute,
                                           KIVO_EVENT_ALL, timeout.callback, NULL);
    if (timeout.registration == NULL) {
      LogClusterFailure(function, timeout.registerFailedId, timeout.registerFailedText);
      return;
    }
  }
}

void WebsphereMQshutDown(void) {
  const char* function = "WebsphereMQshutDown";
  // Start-up is undone backwards: registrations first, then the cluster handle they were made
  // with, then the library. A failed step is logged and the next one still runs.
  for (WatchedTimeout& timeout : g_Timeouts) {
    if (timeout.registration != NULL && KivoObjUnRegister(timeout.registration, 0) != 0) {
      LogClusterFailure(function, timeout.unregisterFailedId, timeout.unregisterFailedText);
    }
  }
  if (KivoClusterClose(g_hCluster, 0) != 0) {
    LogClusterFailure(function, 20021, L"KivoClusterClose() failed with error [%d, 0x%.08X].");
  }
  if (KivoApiExit(0) != 0) {
    LogClusterFailure(function, 20022, L"KivoApiExit() failed with error [%d,%.08X].");
  }
}

unsigned int WebsphereMQOnline(const char* resourceName, KivoAgArgList argList) {
  const char* function = "WebsphereMQOnline";
  g_KLibLogger.StartThreadLog();
  MQ_TRACE(function, L"WebsphereMQOnline::Inside WebsphereMQOnline()");
  // Built before parsing so that ResLogLevel already holds "INFO" when the dump decision is made
  // after a failed parse.
  CWebsphereMQAttrib attrib;
  int result = 0;
  MQ_TRACE(function, L"WebsphereMQOnline::Parsing ArgList.");
  if (attrib.ParseAttrib(resourceName, argList) != 0) {
    MQ_LOG(MQ_SEV_FAILURE, function, 20012, L"Failed to parse ArgList values.");
  } else {
    MQ_TRACE(function, L"WebsphereMQOnline::Printing Attribute values.");
    attrib.PrintAttrib();
    MQ_TRACE(function, L"WebsphereMQOnline::Calling Online().");
    result = Online(attrib);
  }
  MQ_TRACE(function, L" WebsphereMQOnline::Exiting WebsphereMQOnline()");
  // The outcome of Online goes no further than this decision. The framework gets 0 in either case
  // and learns the real state from the monitor entry point.
  if (ShouldDumpTrace(attrib.ResLogLevel, result == 1)) {
    g_KLibLogger.DumpThreadLog();
  }
  // Pairs with StartThreadLog. The function has no early return, so every path gets here, after
  // any dump.
  g_KLibLogger.EndThreadLog();
  return 0;
}

unsigned int WebsphereMQOffline(const char* resourceName, KivoAgArgList argList) {
  const char* function = "WebsphereMQOffline";
  g_KLibLogger.StartThreadLog();
  MQ_TRACE(function, L"WebsphereMQOffline::Inside WebsphereMQOffline()");
  CWebsphereMQAttrib attrib;
  int result = 0;
  MQ_TRACE(function, L"WebsphereMQOffline::Parsing ArgList.");
  if (attrib.ParseAttrib(resourceName, argList) != 0) {
    MQ_LOG(MQ_SEV_FAILURE, function, 20013, L"Failed to parse ArgList values.");
  } else {
    MQ_TRACE(function, L"WebsphereMQOffline::Printing Attribute values.");
    attrib.PrintAttrib();
    MQ_TRACE(function, L"WebsphereMQOffline::Calling Offline().");
    result = Offline(attrib);
  }
  MQ_TRACE(function, L"WebsphereMQOffline::Exiting WebsphereMQOffline().");
  // As with online, a result of 1 causes a dump even at level INFO but is not passed to the
  // framework.
  if (ShouldDumpTrace(attrib.ResLogLevel, result == 1)) {
    g_KLibLogger.DumpThreadLog();
  }
  g_KLibLogger.EndThreadLog();
  return 0;
}

unsigned int WebsphereMQClean(const char* resourceName, int cleanReason, KivoAgArgList argList) {
  const char* function = "WebsphereMQClean";
  g_KLibLogger.StartThreadLog();
  MQ_TRACE(function, L"WebsphereMQClean::Inside WebsphereMQClean()");
  CWebsphereMQAttrib attrib;
  int result = 0;
  MQ_TRACE(function, L"WebsphereMQClean::Parsing ArgList.");
  if (attrib.ParseAttrib(resourceName, argList) != 0) {
    MQ_LOG(MQ_SEV_FAILURE, function, 20014, L"Failed to parse ArgList values.");
  } else {
    MQ_TRACE(function, L"WebsphereMQClean::Printing Attribute values.");
    attrib.PrintAttrib();
    MQ_TRACE(function, L"WebsphereMQClean::Calling Clean().");
    result = Clean(attrib, cleanReason);
  }
  MQ_TRACE(function, L"WebsphereMQClean::Exiting WebsphereMQClean() with return code [%d].", result);
  if (ShouldDumpTrace(attrib.ResLogLevel, result == 1)) {
    g_KLibLogger.DumpThreadLog();
  }
  g_KLibLogger.EndThreadLog();
  // Unlike the online and offline wrappers, this one hands the operation's result to the
  // framework.
  return static_cast<unsigned int>(result);
}

int WebsphereMQMonitor(const char* resourceName, KivoAgArgList argList) {
  const char* function = "WebsphereMQMonitor";
  g_KLibLogger.StartThreadLog();
  MQ_TRACE(function, L"WebsphereMQMonitor::Inside WebsphereMQMonitor()");
  CWebsphereMQAttrib attrib;
  // Neither 0 nor 1 would do as a start value, because ResourceStateOf reads them as online and
  // offline. After a failed parse the resource is reported as unknown.
  int result = MQ_STATE_UNKNOWN;
  MQ_TRACE(function, L"WebsphereMQMonitor::Parsing ArgList.");
  if (attrib.ParseAttrib(resourceName, argList) != 0) {
    MQ_TRACE(function, L"Failed to parse ArgList values.");
    MQ_LOG(MQ_SEV_FAILURE, function, 20015, L"Failed to parse ArgList values.");
  } else {
    MQ_TRACE(function, L"WebsphereMQMonitor::Printing Attribute values.");
    attrib.PrintAttrib();
    MQ_TRACE(function, L"WebsphereMQMonitor::Calling Monitor().");
    result = Monitor(attrib);
  }
  MQ_TRACE(function, L"WebsphereMQMonitor::Monitor() returned [%d].", result);
  MQ_TRACE(function, L"WebsphereMQMonitor::Exiting WebsphereMQMonitor::Monitor().");

  const int state = ResourceStateOf(result);
  // The translated state is tested, not the raw result, so a partly running queue manager (105) is
  // dumped as well, while a normal offline is not.
  if (ShouldDumpTrace(attrib.ResLogLevel, state == 2)) {
    g_KLibLogger.DumpThreadLog();
  }
  g_KLibLogger.EndThreadLog();
  return state;
}
