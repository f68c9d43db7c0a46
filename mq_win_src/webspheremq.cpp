// The entry-point operations on one queue manager: start it, stop it, decide its state, clean it
// up; each within the time the cluster grants it, keeping back the reserves it needs for itself.
#include "webspheremq.h"

#include <new>

#include "webspheremqlog.h"
#include "webspheremqutil.h"
#include "winplat/win32.h"
#include "winutil.h"

namespace {

// Starts, stops, checks and cleans up a queue manager for a cluster framework. Online, Offline,
// Monitor and Clean each read their own timeout, store a deadline in the attributes, validate the
// arguments and ask ProcessCheck for the state before they act. Commands run through RunAsAccount
// with an allotment worked out from the time already used, and waiting loops poll until the state
// fits or their time limit is reached. An elapsed time that TimeCheck refuses ends the operation
// as failed, or as unknown in Monitor. Between monitor calls, ShouldRunSecondLevelMonitor keeps a
// counter in the framework's cookie store.
const char kModule[] = "webspheremq";

// Milliseconds since `start` on the operation's clock.
LONGLONG ElapsedSince(ULONGLONG start) {
  // The subtraction is unsigned, so a clock reading earlier than `start` wraps around, and the
  // cast turns it into a negative number: start 1000 and now 990 give -10. Callers pass the result
  // to TimeCheck before they calculate with it.
  return static_cast<LONGLONG>(GetCurrentTimeMs() - start);
}

// ---- The opening every operation begins with ----

// The time an operation is granted: when it began, and its timeout in seconds and in milliseconds.
struct Budget {
  ULONGLONG start;
  int timeout;
  int total;
};

// A numbered message and its trace twin, in the order the operation reports them.
struct Report {
  int severity;
  int id;
  const wchar_t* log;
  const wchar_t* trace;
  bool logFirst;
};

// Reports the message and its trace in the report's order.
void Say(const char* function, const Report& report) {
  if (report.logFirst) {
    MQ_LOG(report.severity, function, report.id, report.log);
    MQ_TRACE(function, report.trace);
  } else {
    MQ_TRACE(function, report.trace);
    MQ_LOG(report.severity, function, report.id, report.log);
  }
}

// No state of the queue manager: an opening whose first process check ends nothing.
const int kNoState = -1;

// An operation's own texts and answers for its opening steps.
struct OpeningTexts {
  const char* function;
  int (*timeoutSeconds)();
  const wchar_t* obtained;  // the budget in milliseconds
  int nonPositiveId;
  const wchar_t* nonPositiveLog;    // with the timeout in seconds
  const wchar_t* nonPositiveTrace;  // with the budget in milliseconds
  const wchar_t* validating;
  const char* entryPoint;  // as the argument check names it
  Report invalid;
  int failure;  // the answer of an opening step that fails
  const wchar_t* checking;
  int doneState;  // a state of the first process check that ends the operation at once, or kNoState
  Report done;
  int doneResult;
};

// The budget and the call's deadline, the check of the arguments, the first process check: true
// when the operation goes on, with that check's state in `state` (and its pid in `pid`); false when
// it ends here with `result`.
bool Open(CWebsphereMQAttrib& attrib, const OpeningTexts& texts, Budget& budget, DWORD& pid, int& state,
          int& result) {
  const char* function = texts.function;
  budget.start = GetCurrentTimeMs();
  budget.timeout = texts.timeoutSeconds();
  budget.total = TimeoutToMilliseconds(budget.timeout);
  MQ_TRACE(function, texts.obtained, budget.total);
  attrib.Deadline = budget.start + static_cast<ULONGLONG>(budget.total > 0 ? budget.total : 0);
  if (budget.total <= 0) {
    MQ_LOG(MQ_SEV_FAILURE, function, texts.nonPositiveId, texts.nonPositiveLog, budget.timeout);
    MQ_TRACE(function, texts.nonPositiveTrace, budget.total);
    result = texts.failure;
    return false;
  }

  MQ_TRACE(function, texts.validating);
  if (ArgsValid(attrib, texts.entryPoint) != 0) {
    Say(function, texts.invalid);
    result = texts.failure;
    return false;
  }

  MQ_TRACE(function, texts.checking);
  pid = 0;
  state = ProcessCheck(attrib, pid);
  if (state == texts.doneState) {
    Say(function, texts.done);
    result = texts.doneResult;
    return false;
  }
  return true;
}

// What a command (or a deeper level of a monitor) is granted: the budget left after the cleanup
// reserve, none, or nothing at all because the elapsed time was refused.
enum class Allotment { kGranted, kNone, kRefused };

// A step's own texts for a budget with no time left for it: the message (in seconds) and the trace
// (in milliseconds), each with the reserve, the elapsed time and the total, in the step's order.
struct ShortageTexts {
  int id;
  const wchar_t* log;
  const wchar_t* trace;
  bool logFirst;
};

// The `share`-th part of what the budget has left after the cleanup reserve; a shortage is
// reported in the step's texts.
Allotment CommandAllotment(const char* function, const Budget& budget, int share, const ShortageTexts& texts,
                           int& allotment) {
  const LONGLONG elapsed = ElapsedSince(budget.start);
  if (TimeCheck(elapsed) != 0) {
    return Allotment::kRefused;
  }
  const LONGLONG left = (budget.total - elapsed - kCleanupReserveMs) / share;
  if (left <= 0) {
    if (texts.logFirst) {
      MQ_LOG(MQ_SEV_FAILURE, function, texts.id, texts.log, kCleanupReserveMs / 1000, ClampToInt32(elapsed / 1000),
             budget.timeout);
      MQ_TRACE(function, texts.trace, kCleanupReserveMs, ClampToInt32(elapsed), budget.total);
    } else {
      MQ_TRACE(function, texts.trace, kCleanupReserveMs, ClampToInt32(elapsed), budget.total);
      MQ_LOG(MQ_SEV_FAILURE, function, texts.id, texts.log, kCleanupReserveMs / 1000, ClampToInt32(elapsed / 1000),
             budget.timeout);
    }
    return Allotment::kNone;
  }
  allotment = ClampToInt32(left);
  return Allotment::kGranted;
}

// ---- Online ----

// Holds the entry point until the queue manager's processes run, while the state-wait margin is
// left. False when the elapsed time was refused.
bool WaitForProcessesToStart(CWebsphereMQAttrib& attrib, ULONGLONG start, int total) {
  for (;;) {
    const LONGLONG elapsed = ElapsedSince(start);
    if (TimeCheck(elapsed) != 0) {
      return false;
    }
    // Running out of time returns true as well, so true does not mean that the processes run. Time
    // counts from the start of the operation, so whatever the start command used is already
    // missing from this wait.
    if (elapsed + kStateWaitMarginMs > total) {
      return true;
    }
    MQ_TRACE("Online", L"Time Elapsed = [%d] ms, Total Time = [%d] ms.", ClampToInt32(elapsed), total);
    MQ_TRACE("Online", L"Delaying Entry Point until WebsphereMQ process is started.");
    DWORD pid = 0;
    const int state = ProcessCheck(attrib, pid);
    // Only an offline or partial state is worth another round; an undetermined one ends the wait
    // just as online does.
    if (state == MQ_STATE_ONLINE || state == MQ_STATE_UNKNOWN) {
      return true;
    }
    Sleep(kPollIntervalMs);
  }
}

// Holds the entry point until the queue manager answers a ping, while the cleanup reserve is left.
// The monitor's counter is not touched. False when the elapsed time was refused.
bool WaitForSecondLevelMonitor(CWebsphereMQAttrib& attrib, ULONGLONG start, int total) {
  for (;;) {
    const LONGLONG elapsed = ElapsedSince(start);
    if (TimeCheck(elapsed) != 0) {
      return false;
    }
    // Giving up for lack of time also returns true, so Online can still end with 0 when no ping
    // was answered.
    if (elapsed + kCleanupReserveMs > total) {
      return true;
    }
    // The loop bound leaves an allotment of zero or more; zero is handed on as it is.
    const int allotment = ClampToInt32(total - kCleanupReserveMs - elapsed);
    MQ_TRACE("Online", L"Time Elapsed = [%d] ms, Total Time = [%d] ms.", ClampToInt32(elapsed), total);
    MQ_TRACE("Online", L"Delaying Entry Point until Second Level Monitor is available.");
    const int state = SecondLevelMonitor(attrib, allotment);
    if (state == MQ_STATE_ONLINE || state == MQ_STATE_UNKNOWN) {
      return true;
    }
    Sleep(kPollIntervalMs);
  }
}

// ---- Offline ----

// Holds the entry point until the queue manager's processes are gone, while `bound` milliseconds
// (half the budget after the immediate stop, all of it after the preemptive one) keep the
// state-wait margin. False when the elapsed time was refused.
bool WaitForProcessesToStop(CWebsphereMQAttrib& attrib, ULONGLONG start, int total, int bound) {
  for (;;) {
    const LONGLONG elapsed = ElapsedSince(start);
    if (TimeCheck(elapsed) != 0) {
      return false;
    }
    // The bound is measured from the start of the operation, not from the end of the stop command.
    // With a bound of 150000 ms and a command that returned after 100000 ms, at most 50000 ms less
    // the margin remain for polling; a command that used more may leave no round at all.
    if (elapsed + kStateWaitMarginMs > bound) {
      return true;
    }
    MQ_TRACE("Offline", L"Time Elapsed = [%d] ms, Total Time = [%d] ms.", ClampToInt32(elapsed), total);
    MQ_TRACE("Offline", L"Delaying Entry Point until WebsphereMQ process is stopped.");
    DWORD pid = 0;
    const int state = ProcessCheck(attrib, pid);
    // A partial state keeps the loop going: the queue manager counts as stopped only when
    // ProcessCheck says offline, or can't tell.
    if (state == MQ_STATE_OFFLINE || state == MQ_STATE_UNKNOWN) {
      return true;
    }
    Sleep(kPollIntervalMs);
  }
}

// Runs one of the two stop commands with its allotment and reports what it gave back. False when
// the command could not be launched.
bool RunStopCommand(CWebsphereMQAttrib& attrib, const std::wstring& command, int allotment,
                    const std::wstring& password, bool immediate) {
  MQ_TRACE("Offline", L"Offline::Going to execute WebSphere MQ stop command in a separate process.");
  CommandOutcome outcome;
  RunAsAccount(attrib, command, NULL, 0, allotment, password, outcome);
  // Only a nonzero status makes this function return false. The exit code and a timeout go to
  // ReportCommandOutcome and leave the answer true, because the caller judges success by the
  // processes and not by the command.
  if (outcome.status != 0) {
    MQ_TRACE("Offline", L"Error while Executing WebSphere MQ stop command [%s].", command.c_str());
    MQ_LOG(MQ_SEV_FAILURE, "Offline", 20131, L"Error while Executing WebSphere MQ stop command [%s].",
           command.c_str());
    return false;
  }
  // The members are filled by position, so the order must follow the declaration of CommandReport,
  // and the %u and %s placeholders must stay in their texts. The two reports differ only in the
  // name of the option.
  const CommandReport immediateReport = {
      L"Exit code of the WebsphereMQ Stop (Immediate) command = [%u] ",
      20132,
      L"WebSphere MQ stop command with (immediate) option, timed out.",
      L"WebSphere MQ stop command with (immediate) option, timed out.",
      L"Output of the WebsphereMQ Stop Immediate command = [%s] ",
      20140,
      L"Output of the WebsphereMQ Stop Immediate command = [%s] ",
  };
  const CommandReport preemptiveReport = {
      L"Exit code of the WebsphereMQ Stop (Preemptive) command = [%u] ",
      20132,
      L"WebSphere MQ stop command with (Preemptive) option, timed out.",
      L"WebSphere MQ stop command with (Preemptive) option, timed out.",
      L"Output of the WebsphereMQ Stop Preemptive command = [%s] ",
      20140,
      L"Output of the WebsphereMQ Stop Preemptive command = [%s] ",
  };
  ReportCommandOutcome("Offline", outcome, immediate ? immediateReport : preemptiveReport);
  return true;
}

// A stop command with no time left after the cleanup reserve.
const ShortageTexts kStopShortage = {
    20130,
    L"No time available for WebSphere MQ stop command after considering [%d] secs for cleanup.Time Elapsed = "
    L"[%d] secs, Total Time = [%d] secs.",
    L"No time available for WebSphere MQ stop command after considering [%d] ms for cleanup.Time Elapsed = "
    L"[%d] ms, Total Time = [%d] ms.",
    false,
};

// ---- Monitor ----

// A deeper level of a monitor with no time left after the cleanup reserve.
const ShortageTexts kPingShortage = {
    20136,
    L"Not enough time to run 2nd level monitor after considering [%d] secs for cleanup.Time Elapsed = [%d] secs, "
    L"Total Time = [%d] secs.",
    L"Not enough time to run 2nd level monitor after considering [%d] ms for cleanup.Time Elapsed = [%d] ms, Total "
    L"Time = [%d] ms.",
    true,
};
const ShortageTexts kMonitorProgramShortage = {
    20137,
    L"Not enough time to run MonitorProgram after considering [%d] secs for cleanup.Time Elapsed = [%d] secs, Total "
    L"Time = [%d] secs.",
    L"Not enough time to run MonitorProgram after considering [%d] ms for cleanup.Time Elapsed = [%d] ms, Total "
    L"Time = [%d] ms.",
    true,
};

// ---- The operations' openings ----

const OpeningTexts kOnlineOpening = {
    "Online",
    GetOnlineTimeout,
    L"Online::Obtained OnlineTimeout value of [%d] ms.",
    20116,
    L"Online::Obtained negative/zero value of OnlineTimeout, [%d] secs.",
    L"Online::Obtained negative/zero value of OnlineTimeout, [%d] ms.",
    L"Online::Validating arguments.",
    "online",
    {MQ_SEV_FAILURE, 20117, L"Arguments could not be validated for Online Entry Point.",
     L"Arguments could not be validated for Online Entry Point.", false},
    1,
    L"Online::Check whether resource process is already running.",
    MQ_STATE_ONLINE,
    {MQ_SEV_WARNING, 20118, L"Process for WebsphereMQ resource already running.",
     L"Process for WebsphereMQ resource already running.", false},
    1,
};
const OpeningTexts kOfflineOpening = {
    "Offline",
    GetOfflineTimeout,
    L"Offline::Obtained OfflineTimeout value of [%d] ms.",
    20126,
    L"Offline::Obtained negative/zero value of OfflineTimeout, [%d] secs.",
    L"Offline::Obtained negative/zero value of OfflineTimeout, [%d] ms.",
    L"Offline::Validating Arguments.",
    "offline",
    {MQ_SEV_FAILURE, 20127, L"Arguments could not be validated for Offline Entry Point.",
     L"Arguments could not be validated for Offline Entry Point.", false},
    1,
    L"Offline::Check whether resource process is already not running.",
    MQ_STATE_OFFLINE,
    {MQ_SEV_WARNING, 20128, L"Process for WebsphereMQ resource already not running.",
     L"Process for WebsphereMQ resource already not running.", false},
    1,
};
// The monitor's first process check decides on its own what follows.
const OpeningTexts kMonitorOpening = {
    "Monitor",
    GetMonitorTimeout,
    L"Monitor::Obtained MonitorTimeout value of [%d] ms.",
    20133,
    L"Monitor::Obtained negative/zero value of MonitorTimeout, [%d] secs.",
    L"Monitor::Obtained negative/zero value of MonitorTimeout, [%d] ms.",
    L"Monitor::Validating Arguments.",
    "monitor",
    {MQ_SEV_FAILURE, 20134, L"Arguments could not be validated for Monitor Entry Point.",
     L"Arguments could not be validated for Monitor Entry Point.", false},
    MQ_STATE_UNKNOWN,
    L"Monitor::Performing Process Check.",
    kNoState,
    {0, 0, NULL, NULL, false},
    MQ_STATE_UNKNOWN,
};
// Clean reports a refusal and a queue manager found down in the message first; the message of a
// refusal has no full stop.
const OpeningTexts kCleanOpening = {
    "Clean",
    GetCleanTimeout,
    L"Clean::Obtained CleanTimeout value of [%d] ms.",
    20138,
    L"Clean::Obtained negative/zero value of CleanTimeout, [%d] secs.",
    L"Clean::Obtained negative/zero value of CleanTimeout, [%d] ms.",
    L"Clean::Validating Arguments.",
    "clean",
    {MQ_SEV_FAILURE, 20139, L"Arguments could not be validated for Clean Entry Point",
     L"Arguments could not be validated for Clean Entry Point.", true},
    1,
    L"Clean::Check whether resource process is already not running.",
    MQ_STATE_OFFLINE,
    {MQ_SEV_NOTICE, 20140, L"Process for WebsphereMQ resource already not running.",
     L"Process for WebsphereMQ resource already not running.", true},
    0,
};

// A start command with no time left after the cleanup reserve.
const ShortageTexts kStartShortage = {
    20122,
    L"No time available for WebsphereMQ start command after considering [%d] secs for cleanup.Time Elapsed "
    L"= [%d] secs, Total Time = [%d] secs.",
    L"No time available for WebsphereMQ start command after considering [%d] ms for cleanup.Time Elapsed "
    L"= [%d] ms, Total Time = [%d] ms.",
    false,
};

}  // namespace

int Online(CWebsphereMQAttrib& attrib) {
  int result = 0;
  std::wstring password;
  Budget budget = {0, 0, 0};
  DWORD pid = 0;
  int state = MQ_STATE_UNKNOWN;
  do {
    // A queue manager that runs is left alone; the leftovers of one that runs in part are killed
    // so that the start begins from nothing.
    if (!Open(attrib, kOnlineOpening, budget, pid, state, result)) {
      break;
    }
    if (ProcessCheck(attrib, pid) == MQ_STATE_PARTIAL) {
      MQ_TRACE("Online",
               L"Some of the queue manager processes were found running, going to perform OS kill step for the "
               L"WebsphereMQ resource.");
      MQ_LOG(MQ_SEV_WARNING, "Online", 20118,
             L"Some of the queue manager processes were found running, going to perform OS kill step for the "
             L"WebsphereMQ resource.");
      ProcessKill(attrib);
    }

    MQ_TRACE("Online", L"Online::Going to start WebsphereMQ resource.");
    const std::wstring command = MQCommandLine(attrib, L"\\bin\\strmqm.exe", L" " + attrib.QueueManager);
    MQ_TRACE("Online", L"Online:: Start command is \n [%s]", command.c_str());
    DecodeAccountPassword(attrib, password);

    int allotment = 0;
    if (CommandAllotment("Online", budget, 1, kStartShortage, allotment) != Allotment::kGranted) {
      result = 1;
      break;
    }

    MQ_TRACE("Online", L"Online::Going to execute WebsphereMQ start command in a separate process.");
    CommandOutcome outcome;
    RunAsAccount(attrib, command, NULL, 0, allotment, password, outcome);
    if (outcome.status != 0) {
      MQ_TRACE("Online", L"Error while executing WebsphereMQ start command [%s].", command.c_str());
      MQ_LOG(MQ_SEV_FAILURE, "Online", 20123, L"Error while Executing WebsphereMQ start command [%s].",
             command.c_str());
      result = 1;
      break;
    }
    // The start command's own answer decides nothing: the process checks below do.
    const CommandReport report = {
        L"Exit code of the WebsphereMQ start command = [%u] ",
        20124,
        L"WebSphereMQ start command timed out.",
        L"WebSphereMQ start command timed out.",
        L"Output of the WebsphereMQ start command = [%s] ",
        20140,
        L"Output of the WebsphereMQ start command = [%s] ",
    };
    ReportCommandOutcome("Online", outcome, report);

    // DelayEntryPoint: the cluster takes the resource for online when this call returns.
    MQ_TRACE("Online", L"Online::Going to execute DelayEntryPoint logic.");
    if (!WaitForProcessesToStart(attrib, budget.start, budget.total)) {
      result = 1;
      break;
    }
    if (attrib.SecondLevelMonitor >= 1 && !WaitForSecondLevelMonitor(attrib, budget.start, budget.total)) {
      result = 1;
      break;
    }
  } while (false);
  WipePassword(password);
  MQ_TRACE("Online", L"Online::Exiting Online() with return code [%d].", result);
  return result;
}

int Offline(CWebsphereMQAttrib& attrib) {
  int result = 0;
  std::wstring stopCommand = MQCommandLine(attrib, L"\\bin\\endmqm.exe", L" -i " + attrib.QueueManager);
  std::wstring password;
  Budget budget = {0, 0, 0};
  DWORD pid = 0;
  int state = MQ_STATE_UNKNOWN;
  do {
    if (!Open(attrib, kOfflineOpening, budget, pid, state, result)) {
      break;
    }

    MQ_TRACE("Offline", L"Offline::Going to offline WebsphereMQ resource.");
    MQ_TRACE("Offline", L"Offline::Stop command is \n [%s]", stopCommand.c_str());
    DecodeAccountPassword(attrib, password);

    // The immediate stop gets half of what is left after the cleanup reserve.
    int allotment = 0;
    if (CommandAllotment("Offline", budget, 2, kStopShortage, allotment) != Allotment::kGranted) {
      result = 1;
      break;
    }
    if (!RunStopCommand(attrib, stopCommand, allotment, password, true)) {
      result = 1;
      break;
    }

    MQ_TRACE("Offline", L"Offline::Going to execute DelayEntryPoint logic.");
    if (!WaitForProcessesToStop(attrib, budget.start, budget.total, budget.total / 2)) {
      result = 1;
      break;
    }
    // An undetermined state counts as stopped: the preemptive stop is for processes seen running.
    state = ProcessCheck(attrib, pid);
    if (state == MQ_STATE_OFFLINE || state == MQ_STATE_UNKNOWN) {
      MQ_TRACE("Offline", L"WebSphere MQ stop command with (immediate) option is successful.");
      result = 0;
      break;
    }

    // The preemptive stop gets the rest of the budget.
    if (CommandAllotment("Offline", budget, 1, kStopShortage, allotment) != Allotment::kGranted) {
      result = 1;
      break;
    }
    stopCommand = MQCommandLine(attrib, L"\\bin\\endmqm.exe", L" -p " + attrib.QueueManager);
    MQ_TRACE("Offline", L"Offline::Stop command is \n [%s]", stopCommand.c_str());
    if (!RunStopCommand(attrib, stopCommand, allotment, password, false)) {
      result = 1;
      break;
    }
    if (!WaitForProcessesToStop(attrib, budget.start, budget.total, budget.total)) {
      result = 1;
      break;
    }
  } while (false);
  WipePassword(password);
  MQ_TRACE("Offline", L"Offline::Exiting Offline() with return code [%d].", result);
  return result;
}

// Decides whether this monitor call is due for the ping, and updates the counter as it does so; it
// should run once per monitor call. With SecondLevelMonitor at 3, the first call creates the
// counter and answers true, the next two count 1 and 2 and answer false, and the one after reaches
// 3, resets to 0 and answers true. With a value of 1 every call is due.
bool ShouldRunSecondLevelMonitor(CWebsphereMQAttrib& attrib) {
  const char* function = "ShouldRunSecondLevelMonitor";
  MQ_TRACE(function, L"ShouldRunSecondLevelMonitor::Inside ShouldRunSecondLevelMonitor()");
  const char* name = attrib.ResourceNameA.c_str();
  if (attrib.SecondLevelMonitor < 1) {
    MQ_TRACE(function, L"ShouldRunSecondLevelMonitor::SecondLevelMonitor is not enabled.");
    // Switching the level off frees the counter and clears the cookie, in that order within one
    // call, so no later call finds the freed pointer. Switching it on again begins with a fresh
    // counter and an immediate check.
    int* counter = static_cast<int*>(KivoAgGetCookie(name));
    if (counter != NULL) {
      delete counter;
      KivoAgSetCookie(name, NULL);
    }
    MQ_TRACE(function, L"ShouldRunSecondLevelMonitor::Exiting with false.");
    return false;
  }

  MQ_TRACE(function, L"ShouldRunSecondLevelMonitor::SecondLevelMonitor is enabled.");
  // The counter lives in the framework's cookie store between calls; the framework never runs two
  // monitors of one resource at once, so it is changed without a lock.
  int* counter = static_cast<int*>(KivoAgGetCookie(name));
  if (counter == NULL) {
    MQ_TRACE(function, L"ShouldRunSecondLevelMonitor::Creating cookie with value 0.");
    counter = new (std::nothrow) int(0);
    // If the allocation failed, no cookie is stored and the answer is still true; the next call
    // finds no counter and tries again.
    if (counter != NULL) {
      KivoAgSetCookie(name, counter);
    }
    MQ_TRACE(function, L"ShouldRunSecondLevelMonitor::Exiting with true.");
    return true;
  }
  const int count = *counter + 1;
  MQ_TRACE(function, L"ShouldRunSecondLevelMonitor::Value of cookie is set to [%d].", count);
  *counter = count;
  if (count >= attrib.SecondLevelMonitor) {
    *counter = 0;
    MQ_TRACE(function, L"ShouldRunSecondLevelMonitor::Exiting with true.");
    return true;
  }
  MQ_TRACE(function, L"ShouldRunSecondLevelMonitor::Exiting with false.");
  return false;
}

int Monitor(CWebsphereMQAttrib& attrib) {
  int result = MQ_STATE_UNKNOWN;
  Budget budget = {0, 0, 0};
  DWORD pid = 0;
  int state = MQ_STATE_UNKNOWN;
  do {
    // The process check always decides first; a queue manager that runs only in part is offline.
    if (!Open(attrib, kMonitorOpening, budget, pid, state, result)) {
      break;
    }
    if (state == MQ_STATE_PARTIAL) {
      state = MQ_STATE_OFFLINE;
    }
    result = state;
    if (state != MQ_STATE_ONLINE) {
      break;
    }

    // The deeper levels: while they answer neither online nor undetermined, look again after a
    // pause, as long as another cycle as long as the last one still fits the budget.
    const bool due = ShouldRunSecondLevelMonitor(attrib);
    for (;;) {
      const ULONGLONG cycleStart = GetCurrentTimeMs();
      state = MQ_STATE_ONLINE;
      bool refused = false;
      if (due) {
        MQ_TRACE("Monitor", L"Monitor::Performing SecondLevelMonitor check.");
        int allotment = 0;
        switch (CommandAllotment("Monitor", budget, 1, kPingShortage, allotment)) {
          case Allotment::kRefused:
            refused = true;
            break;
          case Allotment::kNone:
            state = MQ_STATE_UNKNOWN;
            break;
          case Allotment::kGranted:
            state = SecondLevelMonitor(attrib, allotment);
            break;
        }
      }
      if (!refused && state == MQ_STATE_ONLINE && !attrib.MonitorProgram.empty()) {
        MQ_TRACE("Monitor", L"Monitor::Performing MonitorProgram check.");
        int allotment = 0;
        switch (CommandAllotment("Monitor", budget, 1, kMonitorProgramShortage, allotment)) {
          case Allotment::kRefused:
            refused = true;
            break;
          case Allotment::kNone:
            state = MQ_STATE_UNKNOWN;
            break;
          case Allotment::kGranted:
            state = MonitorProgram(attrib, allotment);
            break;
        }
      }
      if (refused) {
        result = MQ_STATE_UNKNOWN;
        break;
      }
      result = state;
      if (state == MQ_STATE_ONLINE || state == MQ_STATE_UNKNOWN) {
        break;
      }

      const ULONGLONG now = GetCurrentTimeMs();
      const LONGLONG elapsed = static_cast<LONGLONG>(now - budget.start);
      if (TimeCheck(elapsed) != 0) {
        result = MQ_STATE_UNKNOWN;
        break;
      }
      const LONGLONG need = static_cast<LONGLONG>(now - cycleStart) + kMonitorRecheckMarginMs;
      if (elapsed + need >= budget.total) {
        MQ_TRACE("Monitor",
                 L"Monitor::Not enough time to check state of WebsphereMQ resource. Require [%d] ms, time left is "
                 L"[%d] ms.",
                 ClampToInt32(need), ClampToInt32(budget.total - elapsed));
        break;
      }
      MQ_TRACE("Monitor", L"Monitor::Going to check state of WebsphereMQ resource again after waiting for [%d] ms.",
               kPollIntervalMs);
      Sleep(kPollIntervalMs);
    }
  } while (false);
  MQ_TRACE("Monitor", L"Monitor::Exiting Monitor() with return code [%d].", result);
  return result;
}

int Clean(CWebsphereMQAttrib& attrib, int reason) {
  int result = 1;
  const std::wstring stopCommand = MQCommandLine(attrib, L"\\bin\\endmqm.exe", L" -p " + attrib.QueueManager);
  std::wstring password;
  Budget budget = {0, 0, 0};
  DWORD pid = 0;
  int state = MQ_STATE_UNKNOWN;
  do {
    if (!Open(attrib, kCleanOpening, budget, pid, state, result)) {
      break;
    }

    MQ_TRACE("Clean", L"Clean::Going to clean the Websphere MQ resource.");
    // Reasons 0 and 1 go straight to the kill; every other one tries a graceful stop first.
    if (reason != 0 && reason != 1) {
      // The graceful stop gets what is left after the cleanup and kill reserves.
      const ULONGLONG stopStart = GetCurrentTimeMs();
      const LONGLONG elapsed = static_cast<LONGLONG>(stopStart - budget.start);
      if (TimeCheck(elapsed) != 0) {
        result = 1;
        break;
      }
      const int timeout = budget.timeout;
      const int total = budget.total;
      const LONGLONG allotment = total - kCleanupReserveMs - kOsKillReserveMs - elapsed;
      MQ_LOG(MQ_SEV_NOTICE, "Clean", 20141,
             L"Time Elapsed = [%d] secs, Total Time = [%d] secs,Time allotted for graceful stop of WebSphereMQ Queue "
             L"Manageris [%d] secs.",
             ClampToInt32(elapsed / 1000), timeout, ClampToInt32(allotment / 1000));
      MQ_TRACE("Clean",
               L"Time Elapsed = [%d] ms, Total Time = [%d] ms, Time allotted for graceful stop of WebSphereMQ Queue "
               L"Manager is [%d] ms.",
               ClampToInt32(elapsed), total, ClampToInt32(allotment));
      if (allotment <= 0) {
        MQ_LOG(MQ_SEV_FAILURE, "Clean", 20143,
               L"No time available for WebSphere MQ stop command after considering [%d] secs for cleanup and [%d] "
               L"secs for OS kill.Time Elapsed = [%d] secs, Total Time = [%d] secs.",
               kCleanupReserveMs / 1000, kOsKillReserveMs / 1000, ClampToInt32(elapsed / 1000), timeout);
        MQ_TRACE("Clean",
                 L"No time available for WebSphereMQ stop command after considering [%d] ms for cleanup and [%d] ms "
                 L"for OS kill.Time Elapsed = [%d] ms, Total Time = [%d] ms.",
                 kCleanupReserveMs, kOsKillReserveMs, ClampToInt32(elapsed), total);
        MQ_TRACE("Clean", L"Clean::Going to perform OS kill step for the WebsphereMQ resource.");
        result = ProcessKill(attrib);
        break;
      }

      DecodeAccountPassword(attrib, password);
      bool wait = true;
      CommandOutcome outcome;
      RunAsAccount(attrib, stopCommand, NULL, 0, ClampToInt32(allotment), password, outcome);
      if (outcome.status != 0) {
        MQ_TRACE("Clean", L"Error while Executing WebSphere MQ stop command [%s].", stopCommand.c_str());
        MQ_LOG(MQ_SEV_FAILURE, "Clean", 20144, L"Error while Executing WebSphere MQ stop command [%s].",
               stopCommand.c_str());
        wait = false;
      }
      const CommandReport report = {
          L"Exit code of the WebsphereMQ graceful stop command = [%u] ",
          20145,
          L"WebSphere MQ stop command timed out.",
          L"WebSphere MQ stop command timed out.",
          L"Output of the WebsphereMQ graceful Stop  command = [%s] ",
          20140,
          L"Output of the WebsphereMQ graceful Stop command = [%s] ",
      };
      ReportCommandOutcome("Clean", outcome, report);

      if (wait) {
        // The checks follow one another without a pause until the allotment is used up.
        bool stopped = false;
        bool refused = false;
        for (;;) {
          MQ_TRACE("Clean",
                   L"Checking if process is stopped after graceful stop.The check will continue until the time "
                   L"allotted for graceful stop.");
          state = ProcessCheck(attrib, pid);
          if (state == MQ_STATE_OFFLINE) {
            MQ_LOG(MQ_SEV_NOTICE, "Clean", 20146, L"WebSphere MQ stop command completed successfully.");
            MQ_TRACE("Clean", L"WebSphere MQ stop command completed successfully.");
            stopped = true;
            break;
          }
          if (state == MQ_STATE_UNKNOWN) {
            MQ_LOG(MQ_SEV_NOTICE, "Clean", 20147,
                   L"WebSphere MQ resource state could not be determined after Graceful stop.");
            MQ_TRACE("Clean", L"WebSphere MQ resource state could not be determined after Graceful stop.");
            break;
          }
          const LONGLONG since = ElapsedSince(stopStart);
          if (TimeCheck(since) != 0) {
            refused = true;
            break;
          }
          MQ_TRACE("Clean",
                   L"Time elapsed since Stop started is [%d] ms,time allotted for graceful stop is [%d] ms.",
                   ClampToInt32(since), ClampToInt32(allotment));
          if (since > allotment) {
            break;
          }
        }
        if (refused) {
          result = 1;
          break;
        }
        if (stopped) {
          result = 0;
          break;
        }
        MQ_LOG(MQ_SEV_NOTICE, "Clean", 20148, L"WebSphere MQ resource still not offline after Graceful stop.");
        MQ_TRACE("Clean", L"WebSphere MQ resource still not offline after Graceful stop.");
      }
    }

    MQ_TRACE("Clean", L"Clean::Going to perform OS kill step for the Websphere MQ resource.");
    result = ProcessKill(attrib);
  } while (false);
  WipePassword(password);
  MQ_TRACE("Clean", L"Clean::Exiting Clean() with return code [%d].", result);
  return result;
}
