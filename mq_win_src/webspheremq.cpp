// The entry-point operations: each takes its start time, reads its timeout, refuses a budget that
// is not positive, and validates the attributes for its entry point before it acts.
//
// Acting on the queue manager (process checks, the MQ commands, waiting for the state to change,
// killing leftover processes) is not built yet: once the attributes pass, each operation answers
// with its failure result.
#include "webspheremq.h"

#include "webspheremqagent.h"
#include "webspheremqlog.h"
#include "webspheremqutil.h"
#include "winplat/win32.h"
#include "winutil.h"

namespace {
const char kModule[] = "webspheremq";
}  // namespace

int Online(CWebsphereMQAttrib& attrib) {
  int result = 0;
  [[maybe_unused]] const ULONGLONG start = GetCurrentTimeMs();
  const int timeout = GetOnlineTimeout();
  const int total = TimeoutToMilliseconds(timeout);
  MQ_TRACE("Online", L"Online::Obtained OnlineTimeout value of [%d] ms.", total);
  if (total <= 0) {
    MQ_LOG(MQ_SEV_FAILURE, "Online", 20116, L"Online::Obtained negative/zero value of OnlineTimeout, [%d] secs.",
           timeout);
    MQ_TRACE("Online", L"Online::Obtained negative/zero value of OnlineTimeout, [%d] ms.", total);
    result = 1;
  } else {
    MQ_TRACE("Online", L"Online::Validating arguments.");
    if (ArgsValid(attrib, "online") != 0) {
      MQ_TRACE("Online", L"Arguments could not be validated for Online Entry Point.");
      MQ_LOG(MQ_SEV_FAILURE, "Online", 20117, L"Arguments could not be validated for Online Entry Point.");
      result = 1;
    } else {
      // Starting the queue manager is not built yet.
      result = 1;
    }
  }
  MQ_TRACE("Online", L"Online::Exiting Online() with return code [%d].", result);
  return result;
}

int Offline(CWebsphereMQAttrib& attrib) {
  int result = 0;
  const std::wstring stopCommand = attrib.Home + L"\\bin\\endmqm.exe -i " + attrib.QueueManager;
  [[maybe_unused]] const ULONGLONG start = GetCurrentTimeMs();
  const int timeout = GetOfflineTimeout();
  const int total = TimeoutToMilliseconds(timeout);
  MQ_TRACE("Offline", L"Offline::Obtained OfflineTimeout value of [%d] ms.", total);
  if (total <= 0) {
    MQ_LOG(MQ_SEV_FAILURE, "Offline", 20126,
           L"Offline::Obtained negative/zero value of OfflineTimeout, [%d] secs.", timeout);
    MQ_TRACE("Offline", L"Offline::Obtained negative/zero value of OfflineTimeout, [%d] ms.", total);
    result = 1;
  } else {
    MQ_TRACE("Offline", L"Offline::Validating Arguments.");
    if (ArgsValid(attrib, "offline") != 0) {
      MQ_TRACE("Offline", L"Arguments could not be validated for Offline Entry Point.");
      MQ_LOG(MQ_SEV_FAILURE, "Offline", 20127, L"Arguments could not be validated for Offline Entry Point.");
      result = 1;
    } else {
      // Stopping the queue manager is not built yet.
      result = 1;
    }
  }
  MQ_TRACE("Offline", L"Offline::Exiting Offline() with return code [%d].", result);
  return result;
}

int Monitor(CWebsphereMQAttrib& attrib) {
  int result = MQ_STATE_UNKNOWN;
  [[maybe_unused]] const ULONGLONG start = GetCurrentTimeMs();
  const int timeout = GetMonitorTimeout();
  const int total = TimeoutToMilliseconds(timeout);
  MQ_TRACE("Monitor", L"Monitor::Obtained MonitorTimeout value of [%d] ms.", total);
  if (total <= 0) {
    MQ_LOG(MQ_SEV_FAILURE, "Monitor", 20133,
           L"Monitor::Obtained negative/zero value of MonitorTimeout, [%d] secs.", timeout);
    MQ_TRACE("Monitor", L"Monitor::Obtained negative/zero value of MonitorTimeout, [%d] ms.", total);
    result = MQ_STATE_UNKNOWN;
  } else {
    MQ_TRACE("Monitor", L"Monitor::Validating Arguments.");
    if (ArgsValid(attrib, "monitor") != 0) {
      MQ_TRACE("Monitor", L"Arguments could not be validated for Monitor Entry Point.");
      MQ_LOG(MQ_SEV_FAILURE, "Monitor", 20134, L"Arguments could not be validated for Monitor Entry Point.");
      result = MQ_STATE_UNKNOWN;
    } else {
      // Checking the queue manager's processes is not built yet: its state is undetermined.
      result = MQ_STATE_UNKNOWN;
    }
  }
  MQ_TRACE("Monitor", L"Monitor::Exiting Monitor() with return code [%d].", result);
  return result;
}

int Clean(CWebsphereMQAttrib& attrib, int reason) {
  int result = 1;
  const std::wstring stopCommand = attrib.Home + L"\\bin\\endmqm.exe -p " + attrib.QueueManager;
  [[maybe_unused]] const ULONGLONG start = GetCurrentTimeMs();
  const int timeout = GetCleanTimeout();
  const int total = TimeoutToMilliseconds(timeout);
  MQ_TRACE("Clean", L"Clean::Obtained CleanTimeout value of [%d] ms.", total);
  if (total <= 0) {
    MQ_LOG(MQ_SEV_FAILURE, "Clean", 20138, L"Clean::Obtained negative/zero value of CleanTimeout, [%d] secs.",
           timeout);
    MQ_TRACE("Clean", L"Clean::Obtained negative/zero value of CleanTimeout, [%d] ms.", total);
    result = 1;
  } else {
    MQ_TRACE("Clean", L"Clean::Validating Arguments.");
    if (ArgsValid(attrib, "clean") != 0) {
      MQ_LOG(MQ_SEV_FAILURE, "Clean", 20139, L"Arguments could not be validated for Clean Entry Point");
      MQ_TRACE("Clean", L"Arguments could not be validated for Clean Entry Point.");
      result = 1;
    } else {
      // Stopping and killing the queue manager is not built yet.
      result = 1;
    }
  }
  MQ_TRACE("Clean", L"Clean::Exiting Clean() with return code [%d].", result);
  return result;
}
