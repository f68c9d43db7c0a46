// The engine of `kivoagent run`: plays the cluster's agent process for the configured resources.
// Each resource has a thread of its own that probes it, brings it online, monitors it at its
// interval and restarts it after a fault within its limit; the main thread handles the signals
// (SIGHUP reloads, SIGINT and SIGTERM shut down) and keeps the status lines and the state file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "commands.h"
#include "config.h"
#include "invoker.h"
#include "json.h"
#include "kivoagfw_host.h"
#include "kivoapi_host.h"
#include "logsinks.h"
#include "status.h"
#include "winplat/win32.h"

namespace kivoagent {

namespace {

// Clean reasons the host passes: after a fault the agent first tries a graceful stop; after an
// offline call that left the queue manager running, it goes straight to killing the processes.
const int kCleanAfterFault = 2;
const int kCleanAfterOffline = 1;

// Values of the IState attribute: what the host is doing with the resource.
const char* const kIStateIdle = "0";
const char* const kIStateGoingOnline = "1";
const char* const kIStateGoingOffline = "2";
const char* const kIStateCleaning = "3";

// How often the main thread refreshes the status lines and the state file, in real time.
const int kTickMs = 100;

enum class Phase { Starting, Online, Offline, Unknown, Faulted, Stopping, Stopped };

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

uint64_t NowMs() { return GetTickCount64(); }

// Wall-clock milliseconds as the framework stamps its records, on the platform's clock.
uint64_t WallMs() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const uint64_t unixEpochTicks = 116444736000000000ULL;
  return ticks >= unixEpochTicks ? (ticks - unixEpochTicks) / 10000 : 0;
}

std::string Seconds(uint64_t milliseconds) {
  char text[32];
  snprintf(text, sizeof(text), "%.1f s", static_cast<double>(milliseconds) / 1000.0);
  return text;
}

// One configured resource and what the engine knows of it. The thread and the wake event are
// fixed for the run's life; every other member is guarded by the engine's mutex.
struct ResourceRun {
  std::string name;
  HANDLE wake = nullptr;  // auto-reset platform event: waits read the platform's clock
  std::thread thread;

  Resource config;
  Phase phase = Phase::Starting;
  bool wantOnline = false;  // the host brought it online or found it so: offline is then a fault
  int restarts = 0;
  int faults = 0;
  int monitors = 0;
  std::string call;  // the entry point in progress, empty between calls
  uint64_t callStartMs = 0;
  int64_t callBudgetMs = 0;
  std::string lastTrace;  // latest trace or message text of the call in progress (or the last one)
  std::string lastCall;
  int64_t lastResult = 0;
  bool stop = false;          // shutdown or removal: take it offline and end the thread
  bool reconfigured = false;  // its attributes or intervals changed: work out the next wait again
  bool finished = false;
};

class Engine;

// Sees every record of the agent, to show the latest trace text of each call in progress.
class StatusSink : public kivoagfw::Sink {
 public:
  explicit StatusSink(Engine* engine) : engine_(engine) {}
  void Write(const kivoagfw::LogRecord& record) override;

 private:
  Engine* engine_;
};

class Engine {
 public:
  Engine(const RunOptions& options, FILE* err) : options_(options), err_(err) {}
  ~Engine();

  int Run();
  void NoteTrace(const kivoagfw::LogRecord& record);

 private:
  // Start-up and the main loop.
  bool OpenLog();
  bool LoadAgent(const Config& config, std::string* error);
  void StartResource(const Resource& resource);
  void HandleSignal(int signal);
  void Reload();
  void BeginShutdown();
  void Tick(bool force);
  std::string StateJson();
  std::vector<std::string> StatusLines();
  std::string Waiting();

  // A resource's thread.
  void Work(ResourceRun& run);
  std::optional<int64_t> Call(ResourceRun& run, kivoagfw::EntryPoint entryPoint, int reason = 0);
  void Observe(ResourceRun& run, int64_t state);
  void BringOnline(ResourceRun& run);
  void Fault(ResourceRun& run, std::string why);
  void TakeOffline(ResourceRun& run);
  bool Stopping(ResourceRun& run);
  void WaitUntil(ResourceRun& run, uint64_t dueMs);
  void SetPhase(ResourceRun& run, Phase phase);

  // The host's own lines, in the log's format; Say also reaches the terminal when the log goes
  // to a file.
  void Event(const std::string& resource, int severity, const char* function, int line, const std::string& text);
  void Say(const std::string& resource, int severity, const char* function, int line, const std::string& text);

  RunOptions options_;
  FILE* err_;
  LogFormat format_ = LogFormat::Text;
  std::unique_ptr<StatusBoard> board_;
  std::shared_ptr<kivoagfw::Sink> logSink_;
  std::shared_ptr<kivoagfw::Sink> statusSink_;
  std::unique_ptr<AgentInvoker> agent_;

  std::mutex mutex_;  // guards config_, the runs' members and the lists below
  Config config_;
  std::map<std::string, std::shared_ptr<ResourceRun>> runs_;
  std::vector<std::shared_ptr<ResourceRun>> retiring_;  // removed by a reload, going offline
  std::map<std::string, Resource> pending_;              // added again while the old one retires
  bool stopping_ = false;
  uint64_t shutdownStartMs_ = 0;
  int reloads_ = 0;
  int failedReloads_ = 0;
  std::string lastState_;
};

#define ENGINE_EVENT(resource, severity, text) Event((resource), (severity), __func__, __LINE__, (text))
#define ENGINE_SAY(resource, severity, text) Say((resource), (severity), __func__, __LINE__, (text))

void StatusSink::Write(const kivoagfw::LogRecord& record) { engine_->NoteTrace(record); }

Engine::~Engine() {
  if (logSink_) {
    kivoagfw::RemoveSink(logSink_);
  }
  if (statusSink_) {
    kivoagfw::RemoveSink(statusSink_);
  }
}

void Engine::Event(const std::string& resource, int severity, const char* function, int line,
                   const std::string& text) {
  kivoagfw::LogRecord record;
  record.timestampMs = WallMs();
  record.resource = resource;
  record.kind = kivoagfw::RecordKind::Message;
  record.severity = severity;
  record.messageId = 0;  // the host's own lines carry no message number
  record.category = 0;
  record.function = function;
  record.file = "kivoagent";
  record.line = line;
  record.text = text;
  if (logSink_) {
    logSink_->Write(record);
  }
}

void Engine::Say(const std::string& resource, int severity, const char* function, int line,
                 const std::string& text) {
  Event(resource, severity, function, line, text);
  if (!options_.logPath.empty()) {
    const std::string said = "kivoagent: " + (resource.empty() ? std::string() : resource + ": ") + text;
    if (board_) {
      board_->Log(said);
    } else {
      fprintf(err_, "%s\n", said.c_str());
      fflush(err_);
    }
  }
}

void Engine::NoteTrace(const kivoagfw::LogRecord& record) {
  // Dumps replay lines already seen; the latest text is what the call says now.
  if (record.resource.empty() || (record.kind == kivoagfw::RecordKind::Debug && record.tag != KIVOAG_TAG_TRACE)) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = runs_.find(record.resource);
  if (found != runs_.end() && !found->second->call.empty()) {
    found->second->lastTrace = record.text;
    return;
  }
  for (const std::shared_ptr<ResourceRun>& run : retiring_) {
    if (run->name == record.resource && !run->call.empty()) {
      run->lastTrace = record.text;
    }
  }
}

bool Engine::OpenLog() {
  if (options_.logFormat == "text") {
    format_ = LogFormat::Text;
  } else if (options_.logFormat == "json") {
    format_ = LogFormat::Json;
  } else {
    fprintf(err_, "kivoagent: unknown log format \"%s\"; use text or json\n", options_.logFormat.c_str());
    return false;
  }
  if (isatty(fileno(err_))) {
    board_ = std::make_unique<StatusBoard>(err_);
  }
  if (options_.logPath.empty()) {
    if (board_) {
      StatusBoard* board = board_.get();
      logSink_ = std::make_shared<LineSink>([board](const std::string& line) { board->Log(line); }, format_,
                                            options_.debug);
    } else {
      logSink_ = std::make_shared<StreamSink>(err_, false, format_, options_.debug);
    }
  } else {
    FILE* stream = fopen(options_.logPath.c_str(), "a");
    if (stream == nullptr) {
      fprintf(err_, "kivoagent: cannot open the log %s: %s\n", options_.logPath.c_str(), strerror(errno));
      return false;
    }
    logSink_ = std::make_shared<StreamSink>(stream, true, format_, options_.debug);
  }
  kivoagfw::AddSink(logSink_);
  statusSink_ = std::make_shared<StatusSink>(this);
  kivoagfw::AddSink(statusSink_);
  return true;
}

bool Engine::LoadAgent(const Config& config, std::string* error) {
  if (config.types.size() > 1) {
    *error = config.path + " holds " + std::to_string(config.types.size()) +
             " resource types; an engine runs the agent of one";
    return false;
  }
  if (config.types.empty()) {
    return true;
  }
  if (agent_) {
    if (config.types.begin()->first != agent_->TypeName()) {
      *error = config.path + " holds the type " + config.types.begin()->first + ", but the agent of " +
               agent_->TypeName() + " runs; another type needs a restart of the host";
      return false;
    }
    return true;
  }
  // One agent per process: it is started once, and a reload never starts it again.
  const ResourceType& type = config.types.begin()->second;
  agent_ = AgentInvoker::Start(type,
                               {kivoagfw::EntryPoint::Monitor, kivoagfw::EntryPoint::Online,
                                kivoagfw::EntryPoint::Offline, kivoagfw::EntryPoint::Clean},
                               error);
  if (!agent_) {
    return false;
  }
  ENGINE_EVENT("", KIVOAG_SEV_NOTICE, "agent " + agent_->AgentPath() + " started");
  return true;
}

void Engine::StartResource(const Resource& resource) {
  auto run = std::make_shared<ResourceRun>();
  run->name = resource.name;
  run->config = resource;
  run->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  runs_[resource.name] = run;
  ResourceRun* raw = run.get();
  run->thread = std::thread([this, raw] { Work(*raw); });
}

// ---- A resource's thread ----

bool Engine::Stopping(ResourceRun& run) {
  std::lock_guard<std::mutex> lock(mutex_);
  return run.stop;
}

void Engine::SetPhase(ResourceRun& run, Phase phase) {
  std::lock_guard<std::mutex> lock(mutex_);
  run.phase = phase;
}

void Engine::WaitUntil(ResourceRun& run, uint64_t dueMs) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (run.stop) {
        return;
      }
      if (run.reconfigured) {
        run.reconfigured = false;
        return;
      }
    }
    const uint64_t now = NowMs();
    if (now >= dueMs) {
      return;
    }
    const uint64_t left = dueMs - now;
    WaitForSingleObject(run.wake, static_cast<DWORD>(std::min<uint64_t>(left, 0x7FFFFFFF)));
  }
}

std::optional<int64_t> Engine::Call(ResourceRun& run, kivoagfw::EntryPoint entryPoint, int reason) {
  const char* name = kivoagfw::EntryPointName(entryPoint);
  const int64_t budgetMs = agent_->BudgetMs(entryPoint);
  Resource config;
  std::string state;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    config = run.config;
    state = run.phase == Phase::Online ? "1" : run.phase == Phase::Unknown ? "2" : "0";
    run.call = name;
    run.callStartMs = NowMs();
    run.callBudgetMs = budgetMs;
    run.lastTrace.clear();
  }
  const char* internalState = entryPoint == kivoagfw::EntryPoint::Online    ? kIStateGoingOnline
                              : entryPoint == kivoagfw::EntryPoint::Offline ? kIStateGoingOffline
                              : entryPoint == kivoagfw::EntryPoint::Clean   ? kIStateCleaning
                                                                            : kIStateIdle;
  HostValues host;
  host.state = state;
  host.internalState = internalState;
  const CallOutcome outcome = agent_->Call(entryPoint, config, host, reason);
  const uint64_t took = outcome.elapsedMs;
  const std::optional<int64_t> result =
      outcome.called ? std::optional<int64_t>(outcome.result) : std::nullopt;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run.call.clear();
    run.lastCall = name;
    run.lastResult = result.value_or(-1);
    if (entryPoint == kivoagfw::EntryPoint::Monitor) {
      ++run.monitors;
    }
  }
  if (!result) {
    ENGINE_EVENT(run.name, KIVOAG_SEV_FAILURE, std::string("the agent has no ") + name + " entry point");
  } else if (entryPoint == kivoagfw::EntryPoint::Monitor) {
    ENGINE_EVENT(run.name, KIVOAG_SEV_NOTICE, std::string("monitor: ") + StateWord(*result) + " (" + Seconds(took) + ")");
  } else {
    ENGINE_EVENT(run.name, KIVOAG_SEV_NOTICE,
                 std::string(name) + " returned " + std::to_string(*result) + " (" + Seconds(took) + ")");
  }
  return result;
}

void Engine::Observe(ResourceRun& run, int64_t state) {
  Phase before;
  bool wantOnline;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    before = run.phase;
    wantOnline = run.wantOnline;
  }
  if (state == kStateOnline) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      run.phase = Phase::Online;
      run.wantOnline = true;
    }
    if (before != Phase::Online) {
      ENGINE_EVENT(run.name, KIVOAG_SEV_NOTICE, wantOnline ? "online" : "found online; monitoring it as online");
    }
  } else if (state == kStateOffline) {
    if (wantOnline) {
      Fault(run, "the monitor reported offline");
      return;
    }
    SetPhase(run, Phase::Offline);
    if (before != Phase::Offline) {
      ENGINE_EVENT(run.name, KIVOAG_SEV_NOTICE, "offline");
    }
  } else {
    SetPhase(run, Phase::Unknown);
    ENGINE_EVENT(run.name, KIVOAG_SEV_WARNING, "the monitor could not tell the state; monitoring again");
  }
}

void Engine::BringOnline(ResourceRun& run) {
  SetPhase(run, Phase::Starting);
  ENGINE_EVENT(run.name, KIVOAG_SEV_NOTICE, "bringing online");
  Call(run, kivoagfw::EntryPoint::Online);
  if (Stopping(run)) {
    return;
  }
  // The online call's result says only whether the start was tried: the monitor decides.
  std::optional<int64_t> state = Call(run, kivoagfw::EntryPoint::Monitor);
  const int64_t seen = state.value_or(kStateUnknown);
  if (seen == kStateOffline) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      run.wantOnline = true;
    }
    Fault(run, "still offline after the online call");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run.wantOnline = true;
  }
  Observe(run, seen);
}

void Engine::Fault(ResourceRun& run, std::string why) {
  // Iterative: each failed restart is a fault of its own, until the limit is used up.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++run.faults;
      run.phase = Phase::Offline;
    }
    ENGINE_EVENT(run.name, KIVOAG_SEV_FAILURE, "fault: " + why + "; cleaning up");
    Call(run, kivoagfw::EntryPoint::Clean, kCleanAfterFault);
    if (Stopping(run)) {
      return;
    }
    int restart = 0;
    int limit = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      limit = run.config.restartLimit;
      if (run.restarts < limit) {
        restart = ++run.restarts;
      } else {
        run.phase = Phase::Faulted;
        run.wantOnline = false;
      }
    }
    if (restart == 0) {
      ENGINE_EVENT(run.name, KIVOAG_SEV_FAILURE,
                   "faulted: the restart limit of " + std::to_string(limit) +
                       " is used up; the resource stays offline until the host is restarted");
      return;
    }
    ENGINE_EVENT(run.name, KIVOAG_SEV_WARNING,
                 "restart " + std::to_string(restart) + " of " + std::to_string(limit) + ": bringing online again");
    SetPhase(run, Phase::Starting);
    Call(run, kivoagfw::EntryPoint::Online);
    if (Stopping(run)) {
      return;
    }
    std::optional<int64_t> state = Call(run, kivoagfw::EntryPoint::Monitor);
    const int64_t seen = state.value_or(kStateUnknown);
    if (seen != kStateOffline) {
      Observe(run, seen);
      return;
    }
    why = "still offline after the online call";
  }
}

void Engine::TakeOffline(ResourceRun& run) {
  bool needed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    needed = run.wantOnline || run.phase == Phase::Online || run.phase == Phase::Unknown ||
             run.phase == Phase::Starting;
    run.phase = needed ? Phase::Stopping : run.phase;
  }
  if (needed) {
    ENGINE_EVENT(run.name, KIVOAG_SEV_NOTICE, "taking offline");
    Call(run, kivoagfw::EntryPoint::Offline);
    const int64_t state = Call(run, kivoagfw::EntryPoint::Monitor).value_or(kStateUnknown);
    if (state != kStateOffline) {
      ENGINE_EVENT(run.name, KIVOAG_SEV_WARNING,
                   std::string("still ") + StateWord(state) + " after the offline call; cleaning up");
      Call(run, kivoagfw::EntryPoint::Clean, kCleanAfterOffline);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run.phase = Phase::Stopped;
    run.wantOnline = false;
  }
  ENGINE_EVENT(run.name, KIVOAG_SEV_NOTICE, needed ? "taken offline" : "stopped");
}

void Engine::Work(ResourceRun& run) {
  // The probe: what state is the resource in before the host does anything?
  std::optional<int64_t> probe = Call(run, kivoagfw::EntryPoint::Monitor);
  bool autoStart;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    autoStart = run.config.autoStart;
  }
  if (!Stopping(run)) {
    if (probe.value_or(kStateUnknown) == kStateOffline && autoStart) {
      BringOnline(run);
    } else {
      Observe(run, probe.value_or(kStateUnknown));
    }
  }
  uint64_t lastMonitor = NowMs();
  while (!Stopping(run)) {
    uint64_t intervalMs;
    bool faulted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      faulted = run.phase == Phase::Faulted;
      auto type = config_.types.find(run.config.type);
      const int32_t seconds =
          type == config_.types.end()
              ? (run.wantOnline ? kDefaultMonitorInterval : kDefaultOfflineMonitorInterval)
              : (run.wantOnline ? type->second.monitorInterval : type->second.offlineMonitorInterval);
      intervalMs = static_cast<uint64_t>(seconds) * 1000;
    }
    if (faulted) {
      WaitUntil(run, UINT64_MAX);  // nothing more to do until shutdown
      continue;
    }
    const uint64_t due = lastMonitor + intervalMs;
    WaitUntil(run, due);
    if (Stopping(run)) {
      break;
    }
    if (NowMs() < due) {
      continue;  // woken by a reload: the interval may have changed
    }
    Observe(run, Call(run, kivoagfw::EntryPoint::Monitor).value_or(kStateUnknown));
    lastMonitor = NowMs();
  }
  TakeOffline(run);
  std::lock_guard<std::mutex> lock(mutex_);
  run.finished = true;
}

// ---- The main thread ----

void Engine::Reload() {
  Config next;
  std::string error;
  if (LoadConfig(options_.configPath, options_.programPath, &next, &error) != LoadResult::Loaded) {
    ++failedReloads_;
    ENGINE_SAY("", KIVOAG_SEV_FAILURE, "reload refused: " + error + "; the running configuration stays in force");
    return;
  }
  if (!LoadAgent(next, &error)) {
    ++failedReloads_;
    ENGINE_SAY("", KIVOAG_SEV_FAILURE, "reload refused: " + error + "; the running configuration stays in force");
    return;
  }
  ENGINE_EVENT("", KIVOAG_SEV_NOTICE, "reloading " + options_.configPath);
  for (const std::string& warning : next.warnings) {
    ENGINE_SAY("", KIVOAG_SEV_WARNING, warning);
  }

  Config previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = config_;
  }
  for (const auto& [typeName, type] : next.types) {
    auto old = previous.types.find(typeName);
    // Each change reaches the agent through its change callbacks, on this thread.
    for (const std::string& change : agent_->SetTimeouts(type)) {
      ENGINE_EVENT("", KIVOAG_SEV_NOTICE, typeName + " " + change);
    }
    if (old != previous.types.end()) {
      if (old->second.monitorInterval != type.monitorInterval ||
          old->second.offlineMonitorInterval != type.offlineMonitorInterval) {
        ENGINE_EVENT("", KIVOAG_SEV_NOTICE,
                     typeName + " MonitorInterval " + std::to_string(type.monitorInterval) +
                         ", OfflineMonitorInterval " + std::to_string(type.offlineMonitorInterval));
      }
      if (type.agentPath != old->second.agentPath) {
        ENGINE_EVENT("", KIVOAG_SEV_WARNING,
                     "the agent path of " + typeName + " changed; the new agent is loaded when the host is restarted");
      }
    }
  }

  std::vector<std::string> messages;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = next;
    ++reloads_;
    // Removed resources go offline on their own threads; the main thread joins them later.
    for (auto it = runs_.begin(); it != runs_.end();) {
      if (next.resources.count(it->first) == 0) {
        it->second->stop = true;
        SetEvent(it->second->wake);
        messages.push_back(it->first + "\tremoved from the configuration; taking it offline");
        retiring_.push_back(it->second);
        it = runs_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [name, resource] : next.resources) {
      auto found = runs_.find(name);
      if (found == runs_.end()) {
        const bool retiringNow = std::any_of(retiring_.begin(), retiring_.end(),
                                             [&](const std::shared_ptr<ResourceRun>& run) { return run->name == name; });
        if (retiringNow) {
          pending_[name] = resource;
          messages.push_back(name + "\tadded again; starts once its previous run is offline");
        } else {
          StartResource(resource);
          messages.push_back(name + "\tadded to the configuration; starting");
        }
        continue;
      }
      ResourceRun& run = *found->second;
      std::vector<std::string> changed;
      for (const TypeAttribute& attribute : next.types.at(resource.type).definition->attributes) {
        auto before = run.config.values.find(attribute.name);
        auto after = resource.values.find(attribute.name);
        const std::string was = before == run.config.values.end() ? attribute.defaultValue : before->second;
        const std::string now = after == resource.values.end() ? attribute.defaultValue : after->second;
        if (was == now) {
          continue;
        }
        // A secret is named, never shown, in either form.
        changed.push_back(attribute.secret ? attribute.name : attribute.name + " \"" + was + "\" -> \"" + now + "\"");
      }
      if (run.config.autoStart != resource.autoStart) {
        changed.push_back(std::string("AutoStart ") + (resource.autoStart ? "true" : "false"));
      }
      if (run.config.restartLimit != resource.restartLimit) {
        changed.push_back("RestartLimit " + std::to_string(run.config.restartLimit) + " -> " +
                          std::to_string(resource.restartLimit));
      }
      run.config = resource;
      run.reconfigured = true;
      SetEvent(run.wake);
      if (!changed.empty()) {
        std::string text = "changed from the next call: ";
        for (size_t i = 0; i < changed.size(); ++i) {
          text += (i == 0 ? "" : ", ") + changed[i];
        }
        messages.push_back(name + "\t" + text);
      }
    }
  }
  for (const std::string& message : messages) {
    const size_t tab = message.find('\t');
    ENGINE_EVENT(message.substr(0, tab), KIVOAG_SEV_NOTICE, message.substr(tab + 1));
  }
  ENGINE_EVENT("", KIVOAG_SEV_NOTICE, "configuration reloaded");
}

void Engine::BeginShutdown() {
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    shutdownStartMs_ = NowMs();
    pending_.clear();
    for (auto& [name, run] : runs_) {
      run->stop = true;
      SetEvent(run->wake);
      ++count;
    }
    for (const std::shared_ptr<ResourceRun>& run : retiring_) {
      run->stop = true;
      SetEvent(run->wake);
    }
  }
  ENGINE_EVENT("", KIVOAG_SEV_NOTICE,
               "shutting down: taking " + std::to_string(count) + " resource(s) offline, then the agent's shutdown");
}

std::string Engine::Waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> waits;
  std::vector<std::shared_ptr<ResourceRun>> all = retiring_;
  for (const auto& [name, run] : runs_) {
    all.push_back(run);
  }
  const uint64_t now = NowMs();
  for (const std::shared_ptr<ResourceRun>& run : all) {
    if (run->finished) {
      continue;
    }
    if (run->call.empty()) {
      waits.push_back(run->name + " (" + PhaseName(run->phase) + ", between calls)");
    } else {
      waits.push_back(run->name + " (" + run->call + " call, " + Seconds(now - run->callStartMs) + " of " +
                      Seconds(static_cast<uint64_t>(run->callBudgetMs)) + ")");
    }
  }
  std::string text;
  for (size_t i = 0; i < waits.size(); ++i) {
    text += (i == 0 ? "" : ", ") + waits[i];
  }
  return waits.empty() ? "the agent's shutdown" : text;
}

void Engine::HandleSignal(int signal) {
  const char* name = signal == SIGHUP ? "SIGHUP" : signal == SIGINT ? "SIGINT" : "SIGTERM";
  bool stopping;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping = stopping_;
  }
  if (stopping) {
    // Nothing is cut short: each call runs within its budget and the resources end offline.
    ENGINE_SAY("", KIVOAG_SEV_WARNING,
               std::string(name) + " during shutdown (" + Seconds(NowMs() - shutdownStartMs_) +
                   " so far): still waiting for " + Waiting());
    return;
  }
  if (signal == SIGHUP) {
    // Whatever goes wrong while reading the new configuration, the running one stays.
    try {
      Reload();
    } catch (const std::exception& failure) {
      ++failedReloads_;
      ENGINE_SAY("", KIVOAG_SEV_FAILURE,
                 std::string("reload refused: ") + failure.what() + "; the running configuration stays in force");
    }
  } else {
    ENGINE_EVENT("", KIVOAG_SEV_NOTICE, std::string(name) + " received");
    BeginShutdown();
  }
}

std::string Engine::StateJson() {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t now = NowMs();
  std::string json = "{\"pid\":" + std::to_string(getpid());
  json += ",\"config\":" + JsonQuote(options_.configPath);
  json += ",\"reloads\":" + std::to_string(reloads_);
  json += ",\"failedReloads\":" + std::to_string(failedReloads_);
  json += std::string(",\"shuttingDown\":") + (stopping_ ? "true" : "false");
  json += ",\"resources\":[";
  std::vector<std::shared_ptr<ResourceRun>> all;
  for (const auto& [name, run] : runs_) {
    all.push_back(run);
  }
  all.insert(all.end(), retiring_.begin(), retiring_.end());
  bool first = true;
  for (const std::shared_ptr<ResourceRun>& run : all) {
    json += first ? "{" : ",{";
    first = false;
    json += "\"name\":" + JsonQuote(run->name);
    json += ",\"state\":" + JsonQuote(PhaseName(run->phase));
    json += std::string(",\"removed\":") + (runs_.count(run->name) && runs_.at(run->name) == run ? "false" : "true");
    json += ",\"monitors\":" + std::to_string(run->monitors);
    json += ",\"faults\":" + std::to_string(run->faults);
    json += ",\"restarts\":" + std::to_string(run->restarts);
    json += ",\"restartLimit\":" + std::to_string(run->config.restartLimit);
    if (run->call.empty()) {
      json += ",\"call\":null";
    } else {
      json += ",\"call\":{\"entryPoint\":" + JsonQuote(run->call) +
              ",\"elapsedMs\":" + std::to_string(now - run->callStartMs) +
              ",\"budgetMs\":" + std::to_string(run->callBudgetMs) + "}";
    }
    json += ",\"trace\":" + JsonQuote(run->lastTrace);
    json += ",\"lastCall\":" + JsonQuote(run->lastCall);
    json += ",\"lastResult\":" + std::to_string(run->lastResult) + "}";
  }
  return json + "]}\n";
}

std::vector<std::string> Engine::StatusLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  std::vector<std::shared_ptr<ResourceRun>> all;
  for (const auto& [name, run] : runs_) {
    all.push_back(run);
  }
  all.insert(all.end(), retiring_.begin(), retiring_.end());
  const uint64_t now = NowMs();
  for (const std::shared_ptr<ResourceRun>& run : all) {
    char head[160];
    snprintf(head, sizeof(head), "%-12s %-9s", run->name.c_str(), PhaseName(run->phase));
    std::string line = head;
    if (run->call.empty()) {
      line += " monitors " + std::to_string(run->monitors) + ", faults " + std::to_string(run->faults) +
              ", restarts " + std::to_string(run->restarts) + "/" + std::to_string(run->config.restartLimit);
    } else {
      line += " " + run->call + " " + Seconds(now - run->callStartMs) + "/" +
              Seconds(static_cast<uint64_t>(run->callBudgetMs)) + "  " + run->lastTrace;
    }
    lines.push_back(line);
  }
  return lines;
}

void Engine::Tick(bool force) {
  if (board_) {
    board_->Show(StatusLines());
  }
  if (!options_.statePath.empty()) {
    const std::string state = StateJson();
    if (force || state != lastState_) {
      std::string error;
      if (!ReplaceFile(options_.statePath, state, 0644, &error)) {
        if (lastState_ != "failed") {
          ENGINE_SAY("", KIVOAG_SEV_FAILURE, "state file: " + error);
        }
        lastState_ = "failed";
      } else {
        lastState_ = state;
      }
    }
  }
}

int Engine::Run() {
  // Every thread inherits this mask, so the signals reach only the main loop's signalfd.
  // Children get the default mask back from the platform before they run.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGHUP);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signals = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) {
    fprintf(err_, "kivoagent: signalfd: %s\n", strerror(errno));
    return kExitConfig;
  }

  Config config;
  std::string error;
  const LoadResult loaded = LoadConfig(options_.configPath, options_.programPath, &config, &error);
  if (loaded != LoadResult::Loaded) {
    fprintf(err_, "kivoagent: %s\n", error.c_str());
    close(signals);
    return loaded == LoadResult::AgentMissing ? kExitAgent : kExitConfig;
  }
  if (!OpenLog()) {
    close(signals);
    return kExitConfig;
  }
  if (!LoadAgent(config, &error)) {
    board_.reset();
    fprintf(err_, "kivoagent: %s\n", error.c_str());
    close(signals);
    return kExitAgent;
  }
  for (const std::string& warning : config.warnings) {
    ENGINE_SAY("", KIVOAG_SEV_WARNING, warning);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = config;
    for (const auto& [name, resource] : config.resources) {
      StartResource(resource);
    }
  }
  ENGINE_EVENT("", KIVOAG_SEV_NOTICE,
               "running " + std::to_string(config.resources.size()) + " resource(s) from " + options_.configPath +
                   " (pid " + std::to_string(getpid()) + "); SIGHUP reloads, SIGINT or SIGTERM shuts down");
  Tick(true);

  for (;;) {
    struct pollfd wait = {signals, POLLIN, 0};
    poll(&wait, 1, kTickMs);
    struct signalfd_siginfo info;
    while (read(signals, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      HandleSignal(static_cast<int>(info.ssi_signo));
    }

    // Join what has finished, and start resources that waited for their previous run.
    std::vector<std::shared_ptr<ResourceRun>> done;
    bool allFinished;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = retiring_.begin(); it != retiring_.end();) {
        if ((*it)->finished) {
          done.push_back(*it);
          it = retiring_.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = pending_.begin(); it != pending_.end();) {
        const std::string& name = it->first;
        if (std::none_of(retiring_.begin(), retiring_.end(),
                         [&](const std::shared_ptr<ResourceRun>& run) { return run->name == name; })) {
          StartResource(it->second);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
      allFinished = stopping_ && retiring_.empty() &&
                    std::all_of(runs_.begin(), runs_.end(), [](const auto& entry) { return entry.second->finished; });
    }
    for (const std::shared_ptr<ResourceRun>& run : done) {
      run->thread.join();
      CloseHandle(run->wake);
    }
    Tick(false);
    if (allFinished) {
      break;
    }
  }

  std::map<std::string, std::shared_ptr<ResourceRun>> runs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    runs = runs_;
  }
  for (auto& [name, run] : runs) {
    run->thread.join();
    CloseHandle(run->wake);
  }
  if (agent_) {
    agent_->Shutdown();
  }
  ENGINE_EVENT("", KIVOAG_SEV_NOTICE, "shut down");
  Tick(true);
  board_.reset();
  close(signals);
  return kExitRan;
}

}  // namespace

int RunEngine(const RunOptions& options, FILE* err) {
  Engine engine(options, err);
  return engine.Run();
}

}  // namespace kivoagent
