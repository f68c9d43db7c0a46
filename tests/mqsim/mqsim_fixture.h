// Test helper: a throwaway simulated MQ installation in a temporary directory, with helpers to run
// its programs as real processes; its destructor ends every process running from it.
//
// Needs MQSIM_BINARY (path of the built mqsim) as a compile definition; link the `mqsim_fixture`
// CMake target to get it and the harness library it runs programs with. Free of any test
// framework, so every test area can use it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mqsim_state.h"
#include "process.h"
#include "procfs.h"

#ifndef MQSIM_BINARY
#error "MQSIM_BINARY must name the mqsim executable"
#endif

namespace mqsim_test {

using namespace std::chrono_literals;

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The programs of a queue manager's default run, each once, in mqsim's start order (mqsim's
// plan.cpp and README): several amqzlaa0.exe agents, one amqrmppa.exe channel pool and one
// listener among them; the channel initiator and the command server come a little after strmqm.
inline const std::vector<std::string>& QmPrograms() {
  static const std::vector<std::string> kPrograms = {
      "amqzxma0.exe", "amqzfuma.exe", "amqzmgr0.exe", "amqzmuc0.exe", "amqzmur0.exe", "amqrrmfa.exe",
      "amqzdmaa.exe", "amqzlaa0.exe", "amqrmppa.exe", "runmqlsr.exe", "runmqchi.exe", "amqpcsea.exe"};
  return kPrograms;
}
// The number of processes of a default run: three agents.
inline size_t DefaultProcessCount() { return QmPrograms().size() + 2; }

// The older eight programs, each once with "-m QM" (settings: shape = "classic").
inline const std::vector<std::string>& ClassicPrograms() {
  static const std::vector<std::string> kPrograms = {
      "amqzxma0.exe", "amqzmuc0.exe", "amqzmur0.exe", "amqrrmfa.exe",
      "amqzdmaa.exe", "runmqchi.exe", "amqpcsea.exe", "amqzlaa0.exe"};
  return kPrograms;
}

struct RunResult {
  int exit_code = -1;      // exit status, or 128+signal when the program was killed
  bool timed_out = false;  // the deadline struck and the program was killed
  std::string output;      // standard output and standard error, interleaved as written
  std::chrono::milliseconds elapsed{0};
};

// The /proc readers of the harness, under the names the tests use.
using harness::Alive;
using harness::CmdLine;
using harness::ExePath;
using harness::ProcStat;
using harness::ReadFile;
using harness::ReadProcStat;

// A process as the tests hold it (its id and its start time), the harness's one type for it.
using ProcessId = harness::ProcessIdentity;
using harness::Identify;
using harness::Signal;
// Whether that very process still runs: a process that merely took over its id does not count.
inline bool Runs(const ProcessId& id) { return harness::Alive(id); }

// The process `pid` names now when it runs the executable `exe` and has the command line
// `cmdline` (each checked when not empty); the start time read before and after those reads
// shows that they were of one process.
// With `program` and `qm` given, the command line (its arguments joined by blanks) must instead
// start with the program's path and name the queue manager as a run's processes do ("-m QM",
// "-mQM" or a lone "QM").
inline bool CommandLineRuns(const std::string& line, const std::string& program, const std::string& qm) {
  if (line.rfind(program + " ", 0) != 0) return false;
  std::istringstream words(line.substr(program.size()));
  std::string word;
  std::string previous;
  while (words >> word) {
    if (word == "-m" + qm || (word == qm && (previous == "-m" || previous.empty() || previous[0] != '-')))
      return true;
    previous = word;
  }
  return false;
}
inline std::optional<ProcessId> IdentifyRunning(pid_t pid, const std::string& exe, const std::string& cmdline,
                                                const std::string& program = "", const std::string& qm = "") {
  std::optional<ProcessId> before = Identify(pid);
  if (!before || (!exe.empty() && ExePath(pid) != exe) || (!cmdline.empty() && CmdLine(pid) != cmdline))
    return std::nullopt;
  if (!program.empty() && !CommandLineRuns(CmdLine(pid), program, qm)) return std::nullopt;
  if (!Runs(*before)) return std::nullopt;
  return before;
}

// Polls `done` until it holds or `timeout` passes; the last answer is returned.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(10ms);
  }
}

// Runs a program as a child with optional standard input, collecting its combined output while it
// runs (so a talkative program never blocks), and kills its process group at the deadline.
// No input means standard input is /dev/null. `env` entries ("NAME=value") are added.
inline RunResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                            const std::optional<std::string>& input = std::nullopt,
                            std::chrono::milliseconds timeout = 30s,
                            const std::vector<std::string>& env = {}) {
  harness::SpawnOptions options;
  options.argv = {path};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.environment = env;
  options.input = input;
  const harness::RunResult run = harness::Run(options, timeout);
  if (run.exitCode < 0) throw std::runtime_error(run.output);
  RunResult result;
  result.exit_code = run.exitCode;
  result.timed_out = run.timedOut;
  result.output = run.output;
  result.elapsed = run.elapsed;
  return result;
}

// Whether the execution controller of a queue manager of the installation at `home` has nothing
// left to start (also when it is gone, or there is no such queue manager), as dspmq -x tells.
inline bool RunSettled(const std::string& home, const std::string& qm, const std::vector<std::string>& env) {
  std::optional<harness::QueueManagerState> state = harness::AskDspmq(home, qm, env);
  return !state || state->pending.empty();
}
// Waits until it has: a start that is not about the late starts sees the whole run.
inline bool WaitUntilSettled(const std::string& home, const std::string& qm, const std::vector<std::string>& env) {
  return WaitFor([&] { return RunSettled(home, qm, env); }, 20s);
}

// A temporary installation made by `mqsim install`.
class Installation {
 public:
  struct Options {
    // WINPLAT_TIME_SCALE given to every program run through this object; 0 passes the test
    // process's own environment unchanged.
    int time_scale = 10;
    // Make the test process the reaper of the daemons it starts (they detach and would otherwise
    // become zombies of an init that may not reap). Only zombies of queue-manager programs are
    // reaped, never other children of the test process.
    bool reap_daemons = true;
  };

  Installation() : Installation(Options{}) {}
  explicit Installation(Options options) : options_(options) {
    if (options_.reap_daemons) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/mqsim-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed: " + pattern);
    home_ = std::filesystem::canonical(pattern).string();
    RunResult r = RunProgram(MQSIM_BINARY, {"install", home_}, std::nullopt, 60s);
    if (r.exit_code != 0) {
      std::filesystem::remove_all(home_);
      throw std::runtime_error("mqsim install failed: " + r.output);
    }
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  ~Installation() {
    KillEverything();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // Canonical path of the installation, as /proc/PID/exe of its processes shows it.
  const std::string& home() const { return home_; }
  std::string bin(const std::string& program) const { return home_ + "/bin/" + program; }
  std::string qm_dir(const std::string& qm) const { return home_ + "/qmgrs/" + qm; }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    if (options_.time_scale > 0)
      extra.insert(extra.begin(), "WINPLAT_TIME_SCALE=" + std::to_string(options_.time_scale));
    return extra;
  }

  // Runs DIR/bin/PROGRAM with the installation's time scale (entries of `env` override it).
  RunResult Run(const std::string& program, const std::vector<std::string>& args,
                const std::optional<std::string>& input = std::nullopt,
                std::chrono::milliseconds timeout = 30s,
                const std::vector<std::string>& env = {}) {
    RunResult r = RunProgram(bin(program), args, input, timeout, Env(env));
    Reap();
    return r;
  }

  RunResult CreateQm(const std::string& qm) { return Run("crtmqm.exe", {qm}); }
  // strmqm, and the wait until the execution controller has started what it starts after strmqm
  // returns (the channel initiator, the command server): tests that are not about that late start
  // see the whole run at once. Run("strmqm.exe") does not wait.
  RunResult StartQm(const std::string& qm) {
    RunResult r = Run("strmqm.exe", {qm});
    WaitFor([&] { return Settled(qm); }, 20s);
    return r;
  }
  // Whether the execution controller has nothing left to start (also when it is gone).
  bool Settled(const std::string& qm) { return RunSettled(home_, qm, Env()); }
  RunResult StopQm(const std::string& qm, const std::string& mode = "-i") {
    return Run("endmqm.exe", {mode, qm});
  }
  RunResult Ping(const std::string& qm, std::chrono::milliseconds timeout = 30s) {
    return Run("runmqsc.exe", {qm}, std::string("ping qmgr \nend \n"), timeout);
  }

  // Writes QMDIR/mqsim.toml (the queue manager must exist).
  void WriteSettings(const std::string& qm, const std::string& toml) const {
    std::ofstream(qm_dir(qm) + "/mqsim.toml", std::ios::trunc) << toml;
  }

  // The living processes of a queue manager by program name, as mqsim's dspmq reports them.
  std::map<std::string, pid_t> Processes(const std::string& qm) {
    Reap();
    std::optional<harness::QueueManagerState> state = harness::AskDspmq(home_, qm, Env());
    return state ? state->processes : std::map<std::string, pid_t>();
  }

  // Every living process of a queue manager in dspmq's order, several of one program among them.
  std::vector<std::pair<std::string, pid_t>> AllProcesses(const std::string& qm) {
    Reap();
    std::optional<harness::QueueManagerState> state = harness::AskDspmq(home_, qm, Env());
    return state ? state->all : std::vector<std::pair<std::string, pid_t>>();
  }

  // The same, each with its start time, kept only while its id still names the process dspmq
  // reported: the program of this installation running for this queue manager, by its command
  // line (its executable reads as deleted once a reinstall has replaced the file).
  std::map<std::string, ProcessId> ProcessIds(const std::string& qm) {
    std::map<std::string, ProcessId> found;
    for (const auto& [program, pid] : Processes(qm))
      if (auto id = IdentifyRunning(pid, "", "", bin(program), qm)) found[program] = *id;
    return found;
  }

  // Every living process whose executable lies in this installation's bin directory, with its
  // start time: the executable is read between two readings of the start time, so it is that
  // process's own even when the id changes hands meanwhile.
  std::vector<ProcessId> ProcessIdsFromHere() {
    Reap();
    std::vector<ProcessId> found;
    const std::string prefix = home_ + "/bin/";
    for (pid_t pid : AllPids())
      if (auto id = Identify(pid); id && ExePath(pid).rfind(prefix, 0) == 0 && Runs(*id)) found.push_back(*id);
    return found;
  }

  // The same, by id alone: what is running now.
  std::vector<pid_t> ProcessesFromHere() {
    std::vector<pid_t> found;
    for (const ProcessId& id : ProcessIdsFromHere()) found.push_back(id.pid);
    return found;
  }

  // Kills every process running from this installation and waits until none is left.
  void KillEverything() {
    harness::KillEverythingUnder(home_ + "/bin/", 20000, [this] { Reap(); });
  }

  // Reaps zombie queue-manager processes that were handed to the test process as their reaper.
  void Reap() const {
    if (!options_.reap_daemons) return;
    harness::ReapZombieChildren([](pid_t, const harness::ProcStat& stat) {
      return std::find(QmPrograms().begin(), QmPrograms().end(), stat.comm) != QmPrograms().end();
    });
  }

  static std::vector<pid_t> AllPids() { return harness::AllPids(); }

 private:
  Options options_;
  std::string home_;
};

}  // namespace mqsim_test
