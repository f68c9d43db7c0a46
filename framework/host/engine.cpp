// The engine of `kivoagent run`: plays the cluster's agent process for the configured resources.
// Each resource has a thread of its own that runs its state machine (resource_machine.h): the
// probe, bringing it online, monitors at its interval, restarts after a fault within its limit.
// The main thread handles the signals (SIGHUP reloads by a plan worked out in reload_plan.h,
// SIGINT and SIGTERM shut down) and keeps the status lines and the state file (engine_view.h).
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "commands.h"
#include "config.h"
#include "engine_view.h"
#include "environment.h"
#include "invoker.h"
#include "kivoagfw_host.h"
#include "logsinks.h"
#include "reload_plan.h"
#include "resource_machine.h"
#include "status.h"
#include "winplat/win32.h"

namespace kivoagent {

namespace {

// How often the main loop gives the allocator's free pages back to the system, in real time.
const std::chrono::seconds kTrimEvery{10};

// The allocator's arenas the engine's threads share. By default glibc gives each thread that
// allocates at once an arena of its own (up to eight per core), each keeping its own free pages,
// so the resident size of many resource threads climbs to the sum of every arena's busiest moment.
const int kMallocArenas = 2;

// How often the main thread refreshes the status lines and the state file, in real time.
const int kTickMs = 100;

uint64_t NowMs() { return GetTickCount64(); }

// Wall-clock milliseconds as the framework stamps its records, on the platform's clock.
uint64_t WallMs() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const uint64_t unixEpochTicks = 116444736000000000ULL;
  return ticks >= unixEpochTicks ? (ticks - unixEpochTicks) / 10000 : 0;
}

// One configured resource: its machine, and the thread and wake event that run it, fixed for
// the run's life. The flags are guarded by the engine's mutex.
struct ResourceRun {
  std::string name;
  HANDLE wake = nullptr;  // auto-reset platform event: waits read the platform's clock
  std::thread thread;
  std::unique_ptr<ResourceMachine> machine;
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

class Engine : public ResourceAgent {
 public:
  Engine(const RunOptions& options, FILE* err) : options_(options), err_(err) {}
  ~Engine() override;

  int Run();
  void NoteTrace(const kivoagfw::LogRecord& record);

  // The resources' machines reach the agent and the log through these.
  CallOutcome Call(kivoagfw::EntryPoint entryPoint, const Resource& resource, const HostValues& host,
                   int cleanReason) override {
    return agent_->Call(entryPoint, resource, host, cleanReason);
  }
  int64_t BudgetMs(kivoagfw::EntryPoint entryPoint) override { return agent_->BudgetMs(entryPoint); }
  void Event(const std::string& resource, int severity, const char* function, int line,
             const std::string& text) override;

 private:
  // Start-up and the main loop.
  bool OpenLog();
  bool LoadAgent(const Config& config, std::string* error);
  void StartResource(const Resource& resource);
  void HandleSignal(int signal);
  void ReopenLog();
  void Reload();
  void BeginShutdown();
  void Tick(bool force);
  EngineSnapshot Snapshot();

  // A resource's thread.
  void Work(ResourceRun& run);
  void WaitUntil(ResourceRun& run, uint64_t dueMs);

  // The host's own lines, in the log's format; Say also reaches the terminal when the log goes
  // to a file.
  void Say(const std::string& resource, int severity, const char* function, int line, const std::string& text);

  RunOptions options_;
  FILE* err_;
  LogFormat format_ = LogFormat::Text;
  std::unique_ptr<StatusBoard> board_;
  std::shared_ptr<kivoagfw::Sink> logSink_;
  std::shared_ptr<StreamSink> fileSink_;  // the same sink when the log goes to a file: SIGUSR1 reopens it
  std::shared_ptr<kivoagfw::Sink> statusSink_;
  std::unique_ptr<AgentInvoker> agent_;

  std::mutex mutex_;  // guards config_, the runs' flags and the lists below; taken before a machine's own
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
    const std::string said =
        "kivoagent: " + (resource.empty() ? std::string() : EscapeControls(resource) + ": ") + EscapeControls(text);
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
  // Every trace line of every call passes here, so the engine's lock is held only to find the
  // runs; the text is noted under each machine's own lock.
  std::shared_ptr<ResourceRun> current;
  std::vector<std::shared_ptr<ResourceRun>> retiring;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = runs_.find(record.resource);
    if (found != runs_.end()) {
      current = found->second;
    }
    for (const std::shared_ptr<ResourceRun>& run : retiring_) {
      if (run->name == record.resource) {
        retiring.push_back(run);
      }
    }
  }
  if (current && current->machine->NoteTrace(record.text)) {
    return;
  }
  for (const std::shared_ptr<ResourceRun>& run : retiring) {
    run->machine->NoteTrace(record.text);
  }
}

bool Engine::OpenLog() {
  if (options_.logFormat == "text") {
    format_ = LogFormat::Text;
  } else if (options_.logFormat == "json") {
    format_ = LogFormat::Json;
  } else {
    fprintf(err_, "kivoagent: unknown log format \"%s\"; use text or json\n", EscapeControls(options_.logFormat).c_str());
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
      // Under systemd standard error is the journal: one record a line, its priority in front.
      logSink_ = std::make_shared<StreamSink>(err_, false, format_, options_.debug, options_.journal);
    }
  } else {
    std::string error;
    FILE* stream = OpenLogFile(options_.logPath, &error);
    if (stream == nullptr) {
      fprintf(err_, "kivoagent: %s\n", EscapeControls(error).c_str());
      return false;
    }
    fileSink_ = std::make_shared<StreamSink>(stream, true, format_, options_.debug);
    logSink_ = fileSink_;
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
  run->machine = std::make_unique<ResourceMachine>(resource, this);
  run->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  runs_[resource.name] = run;
  ResourceRun* raw = run.get();
  run->thread = std::thread([this, raw] { Work(*raw); });
}

// ---- A resource's thread ----

void Engine::WaitUntil(ResourceRun& run, uint64_t dueMs) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (run.machine->StopRequested()) {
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

void Engine::Work(ResourceRun& run) {
  ResourceMachine& machine = *run.machine;
  machine.Start();
  uint64_t lastMonitor = NowMs();
  while (!machine.StopRequested()) {
    const bool faulted = machine.Faulted();
    uint64_t intervalMs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const bool wantOnline = machine.WantOnline();
      auto type = config_.types.find(machine.Config().type);
      const int32_t seconds =
          type == config_.types.end()
              ? (wantOnline ? kDefaultMonitorInterval : kDefaultOfflineMonitorInterval)
              : (wantOnline ? type->second.monitorInterval : type->second.offlineMonitorInterval);
      intervalMs = static_cast<uint64_t>(seconds) * 1000;
    }
    if (faulted) {
      WaitUntil(run, UINT64_MAX);  // nothing more to do until shutdown
      continue;
    }
    const uint64_t due = lastMonitor + intervalMs;
    WaitUntil(run, due);
    if (machine.StopRequested()) {
      break;
    }
    if (NowMs() < due) {
      continue;  // woken by a reload: the interval may have changed
    }
    machine.Monitor();
    lastMonitor = NowMs();
  }
  machine.TakeOffline();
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
  const ReloadPlan plan = PlanReload(previous, next);
  for (const std::string& change : plan.timeoutChanges) {
    ENGINE_EVENT("", KIVOAG_SEV_NOTICE, change);
  }
  // Each changed timeout reaches the agent through its change callbacks, on this thread.
  auto running = next.types.find(agent_ ? agent_->TypeName() : std::string());
  if (running != next.types.end()) {
    agent_->SetTimeouts(running->second);
  }
  for (const std::string& change : plan.intervalChanges) {
    ENGINE_EVENT("", KIVOAG_SEV_NOTICE, change);
  }
  for (const std::string& typeName : plan.agentPathChanges) {
    ENGINE_EVENT("", KIVOAG_SEV_WARNING,
                 "the agent path of " + typeName + " changed; the new agent is loaded when the host is restarted");
  }

  std::vector<std::pair<std::string, std::string>> messages;  // resource, text
  {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = next;
    ++reloads_;
    for (const ResourcePlan& entry : plan.resources) {
      auto found = runs_.find(entry.name);
      if (entry.kind == ResourcePlan::Kind::Removed) {
        pending_.erase(entry.name);
        if (found != runs_.end()) {
          // It goes offline on its own thread; the main thread joins it later.
          found->second->machine->RequestStop();
          SetEvent(found->second->wake);
          messages.emplace_back(entry.name, "removed from the configuration; taking it offline");
          retiring_.push_back(found->second);
          runs_.erase(found);
        }
        continue;
      }
      const Resource& resource = next.resources.at(entry.name);
      if (found == runs_.end()) {
        const bool retiringNow =
            std::any_of(retiring_.begin(), retiring_.end(),
                        [&](const std::shared_ptr<ResourceRun>& run) { return run->name == entry.name; });
        if (retiringNow) {
          pending_[entry.name] = resource;
          messages.emplace_back(entry.name, "added again; starts once its previous run is offline");
        } else {
          StartResource(resource);
          messages.emplace_back(entry.name, "added to the configuration; starting");
        }
        continue;
      }
      ResourceRun& run = *found->second;
      run.machine->Reconfigure(resource);
      run.reconfigured = true;
      SetEvent(run.wake);
      if (!entry.changes.empty()) {
        std::string text = "changed from the next call: ";
        for (size_t i = 0; i < entry.changes.size(); ++i) {
          text += (i == 0 ? "" : ", ") + entry.changes[i];
        }
        messages.emplace_back(entry.name, text);
      }
    }
  }
  for (const auto& [resource, text] : messages) {
    ENGINE_EVENT(resource, KIVOAG_SEV_NOTICE, text);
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
      run->machine->RequestStop();
      SetEvent(run->wake);
      ++count;
    }
    for (const std::shared_ptr<ResourceRun>& run : retiring_) {
      run->machine->RequestStop();
      SetEvent(run->wake);
    }
  }
  ENGINE_EVENT("", KIVOAG_SEV_NOTICE,
               "shutting down: taking " + std::to_string(count) + " resource(s) offline, then the agent's shutdown");
}

EngineSnapshot Engine::Snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  EngineSnapshot snapshot;
  snapshot.pid = getpid();
  snapshot.configPath = options_.configPath;
  snapshot.reloads = reloads_;
  snapshot.failedReloads = failedReloads_;
  snapshot.shuttingDown = stopping_;
  snapshot.nowMs = NowMs();
  for (const auto& [name, run] : runs_) {
    snapshot.resources.push_back({run->machine->Status(), false, run->finished});
  }
  for (const std::shared_ptr<ResourceRun>& run : retiring_) {
    snapshot.resources.push_back({run->machine->Status(), true, run->finished});
  }
  return snapshot;
}

void Engine::ReopenLog() {
  if (!fileSink_) {
    return;  // standard error is not the engine's to reopen
  }
  std::string error;
  if (fileSink_->Reopen(options_.logPath, &error)) {
    ENGINE_EVENT("", KIVOAG_SEV_NOTICE, "SIGUSR1: log reopened");
  } else {
    ENGINE_SAY("", KIVOAG_SEV_FAILURE, "SIGUSR1: " + error + "; the log goes on in the file it was in");
  }
}

void Engine::HandleSignal(int signal) {
  if (signal == SIGUSR1) {
    // After a rotation, also during shutdown: the last lines belong in the new file.
    ReopenLog();
    return;
  }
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
                   " so far): still waiting for " + RenderWaiting(Snapshot()));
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

void Engine::Tick(bool force) {
  if (board_) {
    board_->Show(RenderStatusLines(Snapshot()));
  }
  if (!options_.statePath.empty()) {
    const std::string state = RenderStateJson(Snapshot());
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
  sigaddset(&handled, SIGUSR1);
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
    fprintf(err_, "kivoagent: %s\n", EscapeControls(error).c_str());
    close(signals);
    return loaded == LoadResult::AgentMissing ? kExitAgent : kExitConfig;
  }
  if (!OpenLog()) {
    close(signals);
    return kExitConfig;
  }
  const std::string clock = PlatformClockNotice();
  if (!clock.empty()) {
    ENGINE_EVENT("", KIVOAG_SEV_NOTICE, clock);
  }
  if (!LoadAgent(config, &error)) {
    board_.reset();
    fprintf(err_, "kivoagent: %s\n", EscapeControls(error).c_str());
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
                   " (pid " + std::to_string(getpid()) +
                   "); SIGHUP reloads, SIGUSR1 reopens the log, SIGINT or SIGTERM shuts down");
  Tick(true);

  auto lastTrim = std::chrono::steady_clock::now();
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
    // Every call allocates on its resource's thread and frees it all again, but the allocator
    // keeps the freed pages of each thread's arena for itself, so that the resident size creeps
    // up to the sum of every arena's busiest moment. Handing the free pages back now and then
    // keeps it at what is in use. Real time: the platform's clock may run faster.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastTrim >= kTrimEvery) {
      malloc_trim(0);
      lastTrim = now;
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
  // Before any resource thread allocates; an arena limit set in the environment is the
  // operator's and is left as it is.
  if (getenv("MALLOC_ARENA_MAX") == nullptr) {
    mallopt(M_ARENA_MAX, kMallocArenas);
  }
  Engine engine(options, err);
  return engine.Run();
}

}  // namespace kivoagent
