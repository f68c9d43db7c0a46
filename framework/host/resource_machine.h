// One resource's state machine in the engine: the probe, bringing it online, monitors, faults
// with their restarts within the limit, and taking it offline. It reaches the agent and the log
// only through a small interface, so that its policy can be tested with a fake agent.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "config.h"
#include "invoker.h"
#include "kivoagfw_host.h"

namespace kivoagent {

// Clean reasons the host passes: after a fault the agent first tries a graceful stop; after an
// offline call that left the queue manager running, it goes straight to killing the processes.
const int kCleanAfterFault = 2;
const int kCleanAfterOffline = 1;

enum class Phase { Starting, Online, Offline, Unknown, Faulted, Stopping, Stopped };

// "starting", "online", ... as the status lines and the state file show a phase.
const char* PhaseName(Phase phase);

// A duration as the host's lines show it: "1.5 s".
std::string Seconds(uint64_t milliseconds);

// What a resource's machine needs from around it: its agent, and the log.
class ResourceAgent {
 public:
  virtual ~ResourceAgent() = default;
  // Calls an entry point for the resource on the calling thread.
  virtual CallOutcome Call(kivoagfw::EntryPoint entryPoint, const Resource& resource, const HostValues& host,
                           int cleanReason) = 0;
  // The budget the entry point gets now, in milliseconds.
  virtual int64_t BudgetMs(kivoagfw::EntryPoint entryPoint) = 0;
  // One of the host's own log lines about the resource.
  virtual void Event(const std::string& resource, int severity, const char* function, int line,
                     const std::string& text) = 0;
};

// What the engine shows of a resource at one moment.
struct ResourceStatus {
  std::string name;
  Phase phase = Phase::Starting;
  int restarts = 0;
  int faults = 0;
  int monitors = 0;
  int32_t restartLimit = 0;
  std::string call;  // the entry point in progress, empty between calls
  uint64_t callStartMs = 0;
  int64_t callBudgetMs = 0;
  std::string lastTrace;  // latest trace or message text of the call in progress (or the last one)
  std::string lastCall;
  int64_t lastResult = 0;
};

// The steps run on the resource's own thread, one at a time; the status, the trace note, a new
// configuration and the stop request may come from any thread.
class ResourceMachine {
 public:
  ResourceMachine(Resource config, ResourceAgent* agent);

  // The probe: what state is the resource in before the host does anything? Brings it online
  // when it is offline and AutoStart holds; a resource found online is adopted and kept online.
  void Start();
  // One monitor at the interval, and what follows from its result.
  void Monitor();
  // Takes the resource offline if the host brought it online or found it so; ends Stopped.
  void TakeOffline();

  // A stop request (shutdown or removal): a step in progress returns after its current call.
  void RequestStop() { stop_ = true; }
  bool StopRequested() const { return stop_; }

  // Faulted: nothing more to do until the host is restarted.
  bool Faulted() const;
  // Online is what the host wants of it: the engine monitors it at the online interval.
  bool WantOnline() const;
  // Attributes and engine keys from a reload, used from the next call.
  void Reconfigure(const Resource& config);
  Resource Config() const;

  // The latest trace text of the call in progress, for the status lines; false (nothing noted)
  // when no call is in progress.
  bool NoteTrace(const std::string& text);
  ResourceStatus Status() const;

 private:
  std::optional<int64_t> Call(kivoagfw::EntryPoint entryPoint, int reason = 0);
  void Observe(int64_t state);
  void BringOnline();
  void Fault(std::string why);
  void SetPhase(Phase phase);

  ResourceAgent* agent_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;  // guards the members below
  Resource config_;
  ResourceStatus status_;
  bool wantOnline_ = false;  // the host brought it online or found it so: offline is then a fault
};

}  // namespace kivoagent
