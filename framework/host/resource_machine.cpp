// The policy of one resource: which entry point follows which result. Every decision is made
// here; the agent, the clock of the calls and the log are behind ResourceAgent.
#include "resource_machine.h"

#include <cstdio>

#include "winplat/win32.h"

namespace kivoagent {

namespace {

// Values of the IState attribute: what the host is doing with the resource.
const char* const kIStateIdle = "0";
const char* const kIStateGoingOnline = "1";
const char* const kIStateGoingOffline = "2";
const char* const kIStateCleaning = "3";

}  // namespace

// One decimal, rounded: 90 ms gives "0.1 s" and 40 ms gives "0.0 s". The largest 64-bit value
// needs well under 32 characters.
std::string Seconds(uint64_t milliseconds) {
  char text[32];
  snprintf(text, sizeof(text), "%.1f s", static_cast<double>(milliseconds) / 1000.0);
  return text;
}

// A macro, so that __func__ and __LINE__ name the place of the event. It reads a variable called
// `name`, which the calling function must have in scope.
#define RESOURCE_EVENT(severity, text) agent_->Event(name, (severity), __func__, __LINE__, (text))

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::Starting:
      return "starting";
    case Phase::Online:
      return "online";
    case Phase::Offline:
      return "offline";
    case Phase::Unknown:
      return "unknown";
    case Phase::Faulted:
      return "faulted";
    case Phase::Stopping:
      return "stopping";
    case Phase::Stopped:
      return "stopped";
  }
  return "unknown";
}

// The parameter is moved into config_, so the body has to read the member.
ResourceMachine::ResourceMachine(Resource config, ResourceAgent* agent) : agent_(agent), config_(std::move(config)) {
  status_.name = config_.name;
  status_.restartLimit = config_.restartLimit;
}

bool ResourceMachine::Faulted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_.phase == Phase::Faulted;
}

bool ResourceMachine::WantOnline() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wantOnline_;
}

// A call in progress keeps the copy it took. The restarts already used are kept too: with 2 used
// and a new limit of 1, the next fault ends in Faulted.
void ResourceMachine::Reconfigure(const Resource& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = config;
  status_.restartLimit = config.restartLimit;
}

Resource ResourceMachine::Config() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

bool ResourceMachine::NoteTrace(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_.call.empty()) {
    return false;
  }
  status_.lastTrace = text;
  return true;
}

ResourceStatus ResourceMachine::Status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

// Takes the mutex itself, so a caller must not hold it already.
void ResourceMachine::SetPhase(Phase phase) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_.phase = phase;
}

// The mutex is held only to copy the inputs and to record the result, not while the agent runs:
// Status and NoteTrace would otherwise wait for the whole call. An empty result means the agent
// lacks the entry point, which callers waiting for a state read as unknown.
std::optional<int64_t> ResourceMachine::Call(kivoagfw::EntryPoint entryPoint, int reason) {
  const char* entryName = kivoagfw::EntryPointName(entryPoint);
  const int64_t budgetMs = agent_->BudgetMs(entryPoint);
  Resource config;
  HostValues host;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    config = config_;
    name = status_.name;
    // Phases other than Online and Unknown pass "0". An offline call made by TakeOffline therefore
    // carries "0", since the phase is already Stopping by then.
    host.state = status_.phase == Phase::Online ? "1" : status_.phase == Phase::Unknown ? "2" : "0";
    status_.call = entryName;
    status_.callStartMs = GetTickCount64();
    status_.callBudgetMs = budgetMs;
    status_.lastTrace.clear();
  }
  host.internalState = entryPoint == kivoagfw::EntryPoint::Online    ? kIStateGoingOnline
                       : entryPoint == kivoagfw::EntryPoint::Offline ? kIStateGoingOffline
                       : entryPoint == kivoagfw::EntryPoint::Clean   ? kIStateCleaning
                                                                     : kIStateIdle;
  const CallOutcome outcome = agent_->Call(entryPoint, config, host, reason);
  const std::optional<int64_t> result = outcome.called ? std::optional<int64_t>(outcome.result) : std::nullopt;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.call.clear();
    status_.lastCall = entryName;
    status_.lastResult = result.value_or(-1);
    // Counts the probe and the checks after online and offline calls as well as the periodic
    // monitors.
    if (entryPoint == kivoagfw::EntryPoint::Monitor) {
      ++status_.monitors;
    }
  }
  if (!result) {
    RESOURCE_EVENT(KIVOAG_SEV_FAILURE, std::string("the agent has no ") + entryName + " entry point");
  } else if (entryPoint == kivoagfw::EntryPoint::Monitor) {
    RESOURCE_EVENT(KIVOAG_SEV_NOTICE,
                   std::string("monitor: ") + StateWord(*result) + " (" + Seconds(outcome.elapsedMs) + ")");
  } else {
    RESOURCE_EVENT(KIVOAG_SEV_NOTICE, std::string(entryName) + " returned " + std::to_string(*result) + " (" +
                                          Seconds(outcome.elapsedMs) + ")");
  }
  return result;
}

// The phase is read and written under separate locks; that is sound because steps run one at a
// time on the resource's thread.
void ResourceMachine::Observe(int64_t state) {
  Phase before;
  bool wantOnline;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    before = status_.phase;
    wantOnline = wantOnline_;
    name = status_.name;
  }
  if (state == kStateOnline) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      status_.phase = Phase::Online;
      wantOnline_ = true;
    }
    if (before != Phase::Online) {
      // The value from before this result: BringOnline sets wantOnline_ before it calls here,
      // while a probe that finds the resource running does not.
      RESOURCE_EVENT(KIVOAG_SEV_NOTICE, wantOnline ? "online" : "found online; monitoring it as online");
    }
  } else if (state == kStateOffline) {
    // Fault may call back into Observe, but not with an offline state, so the recursion ends
    // there.
    if (wantOnline) {
      Fault("the monitor reported offline");
      return;
    }
    SetPhase(Phase::Offline);
    if (before != Phase::Offline) {
      RESOURCE_EVENT(KIVOAG_SEV_NOTICE, "offline");
    }
  } else {
    // wantOnline_ stays as it was: an unknown state uses up no restart, and a later offline result
    // still counts as a fault if the resource was wanted online.
    SetPhase(Phase::Unknown);
    RESOURCE_EVENT(KIVOAG_SEV_WARNING, "the monitor could not tell the state; monitoring again");
  }
}

void ResourceMachine::BringOnline() {
  const std::string name = status_.name;  // fixed for the machine's life
  SetPhase(Phase::Starting);
  RESOURCE_EVENT(KIVOAG_SEV_NOTICE, "bringing online");
  Call(kivoagfw::EntryPoint::Online);
  // Returning here leaves the phase at Starting, by which TakeOffline knows that an offline call
  // is still needed.
  if (StopRequested()) {
    return;
  }
  // The online call's result says only whether the start was tried: the monitor decides.
  const int64_t seen = Call(kivoagfw::EntryPoint::Monitor).value_or(kStateUnknown);
  {
    // Set before the result is judged, so that after an unknown state the next offline monitor is
    // a fault.
    std::lock_guard<std::mutex> lock(mutex_);
    wantOnline_ = true;
  }
  if (seen == kStateOffline) {
    Fault("still offline after the online call");
    return;
  }
  Observe(seen);
}

void ResourceMachine::Fault(std::string why) {
  const std::string name = status_.name;
  // Iterative: each failed restart is a fault of its own, until the limit is used up.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++status_.faults;
      // Set before the clean call, which thus gets state "0".
      status_.phase = Phase::Offline;
    }
    RESOURCE_EVENT(KIVOAG_SEV_FAILURE, "fault: " + why + "; cleaning up");
    Call(kivoagfw::EntryPoint::Clean, kCleanAfterFault);
    if (StopRequested()) {
      return;
    }
    int restart = 0;
    int limit = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Read again on each pass, so a limit changed by a reload counts for the next restart.
      limit = config_.restartLimit;
      // With a limit of 2, the first two faults are given restarts 1 and 2 and the third ends in
      // Faulted; with 0, the first fault does. The count is not reset after a successful restart.
      if (status_.restarts < limit) {
        restart = ++status_.restarts;
      } else {
        status_.phase = Phase::Faulted;
        wantOnline_ = false;
      }
    }
    if (restart == 0) {
      RESOURCE_EVENT(KIVOAG_SEV_FAILURE, "faulted: the restart limit of " + std::to_string(limit) +
                                             " is used up; the resource stays offline until the host is restarted");
      return;
    }
    RESOURCE_EVENT(KIVOAG_SEV_WARNING,
                   "restart " + std::to_string(restart) + " of " + std::to_string(limit) + ": bringing online again");
    SetPhase(Phase::Starting);
    Call(kivoagfw::EntryPoint::Online);
    if (StopRequested()) {
      return;
    }
    const int64_t seen = Call(kivoagfw::EntryPoint::Monitor).value_or(kStateUnknown);
    // Unknown also ends the loop; later monitors then decide.
    if (seen != kStateOffline) {
      Observe(seen);
      return;
    }
    why = "still offline after the online call";
  }
}

void ResourceMachine::Start() {
  const std::optional<int64_t> probe = Call(kivoagfw::EntryPoint::Monitor);
  if (StopRequested()) {
    return;
  }
  // An unknown probe does not lead to an online call, as the resource may already be running.
  if (probe.value_or(kStateUnknown) == kStateOffline && Config().autoStart) {
    BringOnline();
  } else {
    Observe(probe.value_or(kStateUnknown));
  }
}

void ResourceMachine::Monitor() { Observe(Call(kivoagfw::EntryPoint::Monitor).value_or(kStateUnknown)); }

// Does not look at the stop request, since it has to finish after one.
void ResourceMachine::TakeOffline() {
  const std::string name = status_.name;
  bool needed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A fault cut short by a stop leaves the phase Offline with wantOnline_ still true, so it gets
    // the offline call too. A Faulted resource has neither and goes straight to Stopped.
    needed = wantOnline_ || status_.phase == Phase::Online || status_.phase == Phase::Unknown ||
             status_.phase == Phase::Starting;
    status_.phase = needed ? Phase::Stopping : status_.phase;
  }
  if (needed) {
    RESOURCE_EVENT(KIVOAG_SEV_NOTICE, "taking offline");
    Call(kivoagfw::EntryPoint::Offline);
    const int64_t state = Call(kivoagfw::EntryPoint::Monitor).value_or(kStateUnknown);
    // The monitor decides, not the offline call's result; unknown is cleaned up as well.
    if (state != kStateOffline) {
      RESOURCE_EVENT(KIVOAG_SEV_WARNING,
                     std::string("still ") + StateWord(state) + " after the offline call; cleaning up");
      Call(kivoagfw::EntryPoint::Clean, kCleanAfterOffline);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set whatever the clean call returned; no further monitor confirms it.
    status_.phase = Phase::Stopped;
    wantOnline_ = false;
  }
  RESOURCE_EVENT(KIVOAG_SEV_NOTICE, needed ? "taken offline" : "stopped");
}

}  // namespace kivoagent
