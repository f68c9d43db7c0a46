// The command programs of the simulated installation: crtmqm, dltmqm, strmqm, endmqm, runmqsc,
// strmqcsv and dspmq, plus `mqsim install`.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "common.h"
#include "programs.h"
#include "settings.h"

extern char** environ;

namespace mqsim {

namespace fs = std::filesystem;

namespace {

// Output for people and for the agent, which reads standard output and standard error together.
void Say(const std::string& text) { WriteAll(1, text + "\n"); }

std::string Quoted(const std::string& qm) { return "'" + qm + "'"; }

// The wait for another program working on the same queue manager. Never less than a few real
// seconds, so that a loaded machine does not turn an ordinary queue into a "busy" error.
std::chrono::microseconds LockWait() {
  return std::max<std::chrono::microseconds>(Scaled(120'000), std::chrono::seconds(5));
}

// Grace that endmqm -p gives lingering processes before it kills them.
constexpr long long kPreemptiveGraceMs = 1000;
// What endmqm -i waits beyond the configured linger before it gives up.
constexpr long long kImmediateSlackMs = 60'000;
// A hanging ping ends on its own after an hour of simulated time, so a forgotten one cannot live for ever.
constexpr long long kHangMs = 3'600'000;

// Everything a queue-manager command needs first: a valid name, an existing queue manager and,
// when asked, its settings. Returns 0 when all is well, else the exit code after complaining.
int Prepare(const Installation& inst, const std::string& program, const Args& args,
            std::string& qm, Settings* settings) {
  if (!args.QueueManager(qm)) {
    Complain(program, "usage: " + program + " [options] QMNAME (no queue manager named)");
    return kExitUsage;
  }
  std::string why;
  if (!ValidQmName(qm, why)) {
    Complain(program, why);
    return kExitUsage;
  }
  if (!inst.QmExists(qm)) {
    Complain(program, "queue manager " + Quoted(qm) + " does not exist");
    return kExitNoSuchQm;
  }
  if (settings) {
    std::string error;
    if (!LoadSettings(inst.SettingsFile(qm), *settings, error)) {
      Complain(program, "bad settings file: " + error);
      return kExitBadSettings;
    }
  }
  return kExitOk;
}

int Lock(QmLock& lock, const Installation& inst, const std::string& program, const std::string& qm) {
  std::string error;
  if (!lock.Acquire(inst.LockFile(qm), LockWait(), error)) {
    Complain(program, "queue manager " + Quoted(qm) + " is busy: " + error);
    return kExitBusy;
  }
  return kExitOk;
}

// With the cross-node lock (7.0.1's multi-instance lock, a setting here), refuses to act for a
// queue manager that another node runs: its processes, records and lock are that node's business.
// Without it (6.0 and 7.0, the default) nothing on shared storage tells one node that another runs
// the queue manager, so nothing is refused. Returns 0 when it may go on, else the exit code after
// saying why not.
int RefuseIfElsewhere(const Installation& inst, const std::string& program, const std::string& qm,
                      const Settings& settings) {
  if (!settings.cross_node_lock) return kExitOk;
  auto holder = RunLock::Holder(inst, qm);
  if (!holder || *holder == ThisNode()) return kExitOk;
  Complain(program, "queue manager " + Quoted(qm) + " is running elsewhere, on node " + *holder +
                        "; nothing was changed");
  return kExitOtherNode;
}

bool IsRunning(const std::vector<QmProcess>& live, std::string_view program) {
  return std::any_of(live.begin(), live.end(), [&](const QmProcess& p) { return p.program == program; });
}

std::vector<std::string> MissingCore(const std::vector<QmProcess>& live) {
  std::vector<std::string> missing;
  for (auto core : kCorePrograms)
    if (!IsRunning(live, core)) missing.emplace_back(core);
  return missing;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Starts one queue-manager process and waits until it has recorded itself. A `run_lock`
// descriptor is handed to it as kInheritedRunLockFd, so it shares the running queue manager's lock.
bool Spawn(const Installation& inst, const std::string& qm, std::string_view program,
           std::string& error, int run_lock = -1) {
  std::string path = inst.Program(program);
  std::string flag = "-m";
  pid_t child = ::fork();
  if (child < 0) {
    error = std::string("cannot fork: ") + std::strerror(errno);
    return false;
  }
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    if (run_lock >= 0) {
      bool placed = run_lock == kInheritedRunLockFd
                        ? ::fcntl(run_lock, F_SETFD, 0) == 0
                        : ::dup2(run_lock, kInheritedRunLockFd) == kInheritedRunLockFd;
      if (!placed) ::_exit(127);
    }
    char* argv[] = {path.data(), flag.data(), const_cast<char*>(qm.c_str()), nullptr};
    ::execve(path.c_str(), argv, environ);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  error = std::string(program) + " did not start (" +
          (WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "cannot run " + path
                                                           : "status " + std::to_string(status)) +
          ")";
  return false;
}

// Kills every recorded process of a queue manager and forgets them; used when a start fails
// half-way, so that a failure never leaves a partly started queue manager behind.
void KillAll(const Installation& inst, const std::string& qm) {
  std::vector<harness::ProcessRef> pinned;
  for (const auto& p : LiveProcesses(inst, qm))
    if (auto pin = harness::ProcessRef::Open(p.id)) pinned.push_back(std::move(*pin));
  std::vector<harness::ProcessRef*> waits;
  for (auto& p : pinned) {
    p.Signal(SIGKILL);
    waits.push_back(&p);
  }
  WaitAllExited(waits, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  RemoveStalePidFiles(inst, qm);
}

// One process as a double-start record lists it: "PROGRAM PID STARTTIME".
std::string Listed(std::string_view program, const ProcIdentity& id) {
  return std::string(program) + " " + std::to_string(id.pid) + " " + std::to_string(id.start);
}

// The processes of a queue manager that other nodes recorded, as they recorded them (in their own
// pid numbering).
std::vector<std::string> OtherNodesProcesses(const Installation& inst, const std::string& qm) {
  std::vector<std::string> listed;
  for (auto program : kQmPrograms)
    if (auto record = ReadPidRecord(inst.PidFile(qm, program)); record && record->node != ThisNode())
      listed.push_back(Listed(program, record->id));
  return listed;
}

// A TOML basic string.
std::string TomlString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The wall-clock time in UTC with milliseconds, as a TOML date-time.
std::string UtcNow() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc {};
  ::gmtime_r(&now.tv_sec, &utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                now.tv_nsec / 1'000'000);
  return buf;
}

// Appends one [[double_start]] table to QMDIR/double-starts.toml: when, the node that ran the queue
// manager and its processes as it recorded them ("PROGRAM PID STARTTIME", its own pid numbering),
// and the same for the processes this start ran here. The real product writes no such thing; the
// record exists so that tests can see a double start that would otherwise go unnoticed until the
// data was found corrupted. Written whole in one append, under the queue manager's command lock.
void RecordDoubleStart(const Installation& inst, const std::string& qm, const std::string& runningOn,
                       const std::vector<std::string>& running) {
  auto list = [](const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + TomlString(items[i]);
    return out + "]";
  };
  std::vector<std::string> started;
  for (const auto& p : LiveProcesses(inst, qm)) started.push_back(Listed(p.program, p.id));
  std::string text = "[[double_start]]\n";
  text += "when = " + UtcNow() + "\n";
  text += "queue_manager = " + TomlString(qm) + "\n";
  text += "running_on = " + TomlString(runningOn) + "\n";
  text += "running = " + list(running) + "\n";
  text += "started_on = " + TomlString(ThisNode()) + "\n";
  text += "started = " + list(started) + "\n\n";
  int fd = ::open(inst.DoubleStartFile(qm).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || !WriteAll(fd, text))
    Complain("strmqm.exe", "cannot write " + inst.DoubleStartFile(qm) + ": " + std::strerror(errno));
  if (fd >= 0) ::close(fd);
}

void PrintFiller(long long bytes, const std::string& qm) {
  std::string chunk;
  long long line = 0;
  while (bytes > 0) {
    chunk.clear();
    while (bytes > 0 && chunk.size() < 65536) {
      std::string text = "strmqm: starting queue manager " + qm + ", step " + std::to_string(++line);
      text.resize(63, '.');
      text += '\n';
      if (static_cast<long long>(text.size()) > bytes) text.resize(static_cast<size_t>(bytes));
      bytes -= static_cast<long long>(text.size());
      chunk += text;
    }
    if (!WriteAll(1, chunk)) return;  // nobody reads any more; the start itself still counts
  }
}

// ---- the programs -----------------------------------------------------------------------------------

int Crtmqm(const Installation& inst, const std::string& program, const Args& args) {
  std::string qm;
  if (!args.QueueManager(qm)) {
    Complain(program, "usage: crtmqm QMNAME");
    return kExitUsage;
  }
  std::string why;
  if (!ValidQmName(qm, why)) {
    Complain(program, why);
    return kExitUsage;
  }
  if (inst.QmExists(qm)) {
    Complain(program, "queue manager " + Quoted(qm) + " already exists");
    return kExitQmExists;
  }
  // Build the directory under a private name and rename it into place, so a queue manager either
  // exists whole or not at all, even when two crtmqm race.
  std::string tmp = inst.Qmgrs() + "/.new." + qm + "." + UniqueTag();
  std::error_code ec;
  fs::create_directories(tmp + "/procs", ec);
  if (!ec) {
    std::ofstream marker(tmp + "/qmgr");
    marker << "name = \"" << qm << "\"\n";
    marker.close();
    if (!marker) ec = std::make_error_code(std::errc::io_error);
  }
  if (!ec) fs::rename(tmp, inst.QmDir(qm), ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(tmp, ignored);
    if (inst.QmExists(qm)) {
      Complain(program, "queue manager " + Quoted(qm) + " already exists");
      return kExitQmExists;
    }
    Complain(program, "cannot create queue manager " + Quoted(qm) + ": " + ec.message());
    return kExitSystem;
  }
  Say("Queue manager " + Quoted(qm) + " created.");
  return kExitOk;
}

int Dltmqm(const Installation& inst, const std::string& program, const Args& args) {
  std::string qm;
  Settings settings;
  if (int rc = Prepare(inst, program, args, qm, &settings)) return rc;
  QmLock lock;
  if (int rc = Lock(lock, inst, program, qm)) return rc;
  if (int rc = RefuseIfElsewhere(inst, program, qm, settings)) return rc;
  if (auto live = LiveProcesses(inst, qm); !live.empty()) {
    Complain(program, "queue manager " + Quoted(qm) + " is running; end it before deleting it");
    return kExitQmRunning;
  }
  // Rename first, then remove: a half-removed queue manager never looks like a real one.
  std::string doomed = inst.Qmgrs() + "/.old." + qm + "." + UniqueTag();
  std::error_code ec;
  fs::rename(inst.QmDir(qm), doomed, ec);
  if (ec) {
    Complain(program, "cannot delete queue manager " + Quoted(qm) + ": " + ec.message());
    return kExitSystem;
  }
  fs::remove_all(doomed, ec);
  Say("Queue manager " + Quoted(qm) + " deleted.");
  return kExitOk;
}

// How long a start waits for the last processes of an ended run to end and let go of its lock.
constexpr auto kEndingGrace = std::chrono::seconds(3);

int Strmqm(const Installation& inst, const std::string& program, const Args& args) {
  std::string qm;
  Settings settings;
  if (int rc = Prepare(inst, program, args, qm, &settings)) return rc;
  QmLock lock;
  if (int rc = Lock(lock, inst, program, qm)) return rc;
  if (int rc = RefuseIfElsewhere(inst, program, qm, settings)) return rc;

  // A killed run's channel initiator sees its controller gone only at its next look (twice a
  // second) and keeps the running lock until it ends: a start right after the kill waits for it.
  auto live = LiveProcesses(inst, qm);
  const auto giveUp = std::chrono::steady_clock::now() + kEndingGrace;
  auto onlyEnding = [](const std::vector<QmProcess>& processes) {
    return !processes.empty() && std::all_of(processes.begin(), processes.end(), [](const QmProcess& p) {
      return p.program == "runmqchi.exe";
    });
  };
  while (onlyEnding(live) && std::chrono::steady_clock::now() < giveUp) {
    SleepFor(std::chrono::milliseconds(50));
    live = LiveProcesses(inst, qm);
  }
  if (!live.empty()) {
    if (MissingCore(live).empty())
      Complain(program, "queue manager " + Quoted(qm) + " is already running");
    else
      Complain(program, "queue manager " + Quoted(qm) + " is partly running (" +
                            std::to_string(live.size()) + " processes); end it before starting it");
    return kExitQmRunning;
  }
  // Held until the last process started here ends. Records another node left behind need no
  // cleaning: that node no longer holds the lock, and each process started here replaces its record.
  // The last process of an ended run can still be letting go of the lock: it is given as long.
  // When another node holds it, that node runs the queue manager: without the cross-node lock the
  // start goes on regardless (a double start, as on 6.0 and 7.0), holding no lock, and is written
  // down once its processes run.
  RunLock run;
  std::string error;
  std::optional<std::string> runningOn;
  std::vector<std::string> theirs;
  while (!run.Take(inst, qm, error)) {
    if (auto holder = RunLock::Holder(inst, qm); holder && *holder != ThisNode()) {
      if (int rc = RefuseIfElsewhere(inst, program, qm, settings)) return rc;
      runningOn = holder;
      theirs = OtherNodesProcesses(inst, qm);
      break;
    }
    if (std::chrono::steady_clock::now() >= giveUp) {
      Complain(program, "queue manager " + Quoted(qm) + " is still ending: " + error);
      return kExitQmRunning;
    }
    SleepFor(std::chrono::milliseconds(50));
  }
  RemoveStalePidFiles(inst, qm);
  Say("Starting queue manager " + Quoted(qm) + ".");

  SleepFor(Scaled(settings.start_delay_ms));
  int started = 0;
  for (auto name : kQmPrograms) {
    if (std::find(settings.skip.begin(), settings.skip.end(), name) != settings.skip.end()) continue;
    if (!Spawn(inst, qm, name, error, run.fd())) {
      KillAll(inst, qm);
      Complain(program, "queue manager " + Quoted(qm) + " could not be started: " + error);
      return kExitSystem;
    }
    ++started;
  }
  if (runningOn) RecordDoubleStart(inst, qm, *runningOn, theirs);
  PrintFiller(settings.start_output_bytes, qm);
  Say("Queue manager " + Quoted(qm) + " started (" + std::to_string(started) + " processes).");
  return settings.exit_code.value_or(kExitOk);
}

int Endmqm(const Installation& inst, const std::string& program, const Args& args) {
  int modes = args.Has('i') + args.Has('p') + args.Has('c') + args.Has('w');
  if (modes > 1 && !(modes == 2 && args.Has('c') && args.Has('w'))) {
    Complain(program, "choose one of -c, -i and -p");
    return kExitUsage;
  }
  bool preemptive = args.Has('p');
  std::string qm;
  Settings settings;
  if (int rc = Prepare(inst, program, args, qm, &settings)) return rc;
  QmLock lock;
  if (int rc = Lock(lock, inst, program, qm)) return rc;
  if (int rc = RefuseIfElsewhere(inst, program, qm, settings)) return rc;

  auto live = LiveProcesses(inst, qm);
  if (live.empty()) {
    RemoveStalePidFiles(inst, qm);
    Complain(program, "queue manager " + Quoted(qm) + " is not running");
    return kExitQmNotRunning;
  }
  if (settings.ignore_stop || (!preemptive && settings.ignore_immediate_stop)) {
    // The queue manager takes no notice of this request.
    Say("Queue manager " + Quoted(qm) + " ending.");
    return kExitOk;
  }

  std::vector<harness::ProcessRef> pinned;
  for (const auto& p : live)
    if (auto pin = harness::ProcessRef::Open(p.id)) pinned.push_back(std::move(*pin));
  std::vector<harness::ProcessRef*> waits;
  for (auto& p : pinned) {
    p.Signal(SIGUSR1);
    waits.push_back(&p);
  }
  // Said once every process has been told: from here on the queue manager ends even if this
  // program is killed while it waits.
  Say("Queue manager " + Quoted(qm) + " ending.");

  auto now = std::chrono::steady_clock::now();
  if (preemptive) {
    if (!WaitAllExited(waits, now + Scaled(kPreemptiveGraceMs))) {
      for (auto* p : waits)
        if (!p->Ended()) p->Signal(SIGKILL);
      WaitAllExited(waits, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }
  } else if (!WaitAllExited(waits, now + Scaled(settings.stop_delay_ms + kImmediateSlackMs))) {
    std::vector<std::string> still;
    for (const auto& p : LiveProcesses(inst, qm)) still.push_back(p.program);
    Complain(program, "queue manager " + Quoted(qm) + " did not end in time; still running: " +
                          Join(still));
    return kExitStopTimedOut;
  }
  RemoveStalePidFiles(inst, qm);
  if (auto left = LiveProcesses(inst, qm); !left.empty()) {
    std::vector<std::string> still;
    for (const auto& p : left) still.push_back(p.program);
    Complain(program, "queue manager " + Quoted(qm) + " did not end; still running: " + Join(still));
    return kExitStopTimedOut;
  }
  Say("Queue manager " + Quoted(qm) + " ended.");
  return kExitOk;
}

std::string NormaliseCommand(const std::string& line) {
  std::string out;
  bool blank = false;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

int Runmqsc(const Installation& inst, const std::string& program, const Args& args) {
  std::string qm;
  Settings settings;
  if (int rc = Prepare(inst, program, args, qm, &settings)) return rc;
  if (!IsRunning(LiveProcesses(inst, qm), kController)) {
    if (int rc = RefuseIfElsewhere(inst, program, qm, settings)) return rc;
    Complain(program, "queue manager " + Quoted(qm) + " is not available: it is not running");
    return kExitQmNotRunning;
  }
  Say("Command interpreter started for queue manager " + Quoted(qm) + ".");

  int read = 0;
  int failed = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string command = NormaliseCommand(line);
    if (command.empty() || command[0] == '*') continue;  // blank lines and comments
    ++read;
    Say("  " + std::to_string(read) + " : " + command);
    if (command == "end") break;
    if (command == "ping qmgr") {
      if (settings.ping == PingMode::kHang) {
        SleepFor(Scaled(kHangMs));
        Say("Queue manager " + Quoted(qm) + " did not answer the ping.");
        ++failed;
      } else if (settings.ping == PingMode::kFail) {
        Say("Queue manager " + Quoted(qm) + " did not answer the ping (its settings make it fail).");
        ++failed;
      } else if (auto missing = MissingCore(LiveProcesses(inst, qm)); !missing.empty()) {
        Say("Queue manager " + Quoted(qm) + " did not answer the ping; not running: " + Join(missing));
        ++failed;
      } else {
        Say("Queue manager " + Quoted(qm) + " answered the ping.");
      }
    } else if (command == "display qmgr" || command == "dis qmgr") {
      Say("Queue manager name: " + qm);
    } else {
      Say("Unknown command: " + command);
      ++failed;
    }
  }
  Say(std::to_string(read) + " commands read; " + std::to_string(failed) + " failed.");
  return failed ? kExitCommandFailed : kExitOk;
}

int Strmqcsv(const Installation& inst, const std::string& program, const Args& args) {
  std::string qm;
  Settings settings;
  if (int rc = Prepare(inst, program, args, qm, &settings)) return rc;
  QmLock lock;
  if (int rc = Lock(lock, inst, program, qm)) return rc;
  if (int rc = RefuseIfElsewhere(inst, program, qm, settings)) return rc;
  auto live = LiveProcesses(inst, qm);
  if (!IsRunning(live, kController)) {
    Complain(program, "queue manager " + Quoted(qm) + " is not running");
    return kExitQmNotRunning;
  }
  if (IsRunning(live, kCommandServer)) {
    Complain(program, "the command server of queue manager " + Quoted(qm) + " is already running");
    return kExitQmRunning;
  }
  if (settings.refuse_command_server) {
    Complain(program, "the command server of queue manager " + Quoted(qm) +
                          " could not be started (its settings refuse it)");
    return kExitRefused;
  }
  std::string error;
  if (!Spawn(inst, qm, kCommandServer, error)) {
    Complain(program, "the command server could not be started: " + error);
    return kExitSystem;
  }
  Say("Command server of queue manager " + Quoted(qm) + " started.");
  return kExitOk;
}

int Dspmq(const Installation& inst, const std::string& program, const Args& args) {
  std::vector<std::string> names;
  if (args.has_m || !args.positional.empty()) {
    std::string qm;
    if (int rc = Prepare(inst, program, args, qm, nullptr)) return rc;
    names.push_back(qm);
  } else {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(inst.Qmgrs(), ec)) {
      std::string name = entry.path().filename().string();
      std::string why;
      std::error_code dir_ec;
      if (entry.is_directory(dir_ec) && ValidQmName(name, why)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
  }
  if (names.empty()) Say("No queue managers.");
  // The last field names the node running the queue manager ("-" when none does). Processes and
  // records are shown only for this node: another node's pids mean nothing here. "Running
  // elsewhere" comes with the cross-node lock; without it nothing tells this node of another's run
  // (an unreadable settings file counts as the default).
  for (const auto& qm : names) {
    Settings settings;
    std::string ignored;
    LoadSettings(inst.SettingsFile(qm), settings, ignored);
    if (auto holder = RunLock::Holder(inst, qm);
        settings.cross_node_lock && holder && *holder != ThisNode()) {
      Say(qm + "  running elsewhere (0 processes)  node " + *holder);
      continue;
    }
    auto live = LiveProcesses(inst, qm);
    std::string state = live.empty()               ? "stopped"
                        : MissingCore(live).empty() ? "running"
                                                    : "partly running";
    Say(qm + "  " + state + " (" + std::to_string(live.size()) + " processes)  node " +
        (live.empty() ? std::string("-") : ThisNode()));
    if (args.Has('x'))
      for (const auto& p : live) Say("    " + p.program + "  pid " + std::to_string(p.id.pid));
  }
  return kExitOk;
}

}  // namespace

bool Args::Parse(const std::vector<std::string>& argv, const std::string& allowed,
                 std::string& error) {
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    bool option = a.size() >= 2 && (a[0] == '-' || (a[0] == '/' && a.size() == 2));
    if (!option) {
      positional.push_back(a);
      continue;
    }
    if (a[1] == 'm' && allowed.find('m') != std::string::npos) {
      if (a.size() > 2) {
        m_value = a.substr(2);
      } else if (i + 1 < argv.size()) {
        m_value = argv[++i];
      } else {
        error = "option -m needs a queue manager name";
        return false;
      }
      has_m = true;
      continue;
    }
    for (size_t k = 1; k < a.size(); ++k) {
      if (allowed.find(a[k]) == std::string::npos || a[k] == 'm') {
        error = "unknown option '" + a + "'";
        return false;
      }
      flags.insert(a[k]);
    }
  }
  if (positional.size() > (has_m ? 0u : 1u)) {
    error = "too many arguments";
    return false;
  }
  return true;
}

bool Args::QueueManager(std::string& qm) const {
  if (has_m) {
    qm = m_value;
    return true;
  }
  if (positional.empty()) return false;
  qm = positional.back();
  return true;
}

int RunCommand(const Installation& inst, const std::string& program,
               const std::vector<std::string>& argv) {
  using Handler = int (*)(const Installation&, const std::string&, const Args&);
  struct Entry {
    Handler run;
    const char* options;  // letters accepted after '-'
  };
  static const std::map<std::string, Entry> kTable = {
      {"crtmqm.exe", {Crtmqm, ""}},    {"dltmqm.exe", {Dltmqm, ""}},
      {"strmqm.exe", {Strmqm, "m"}},   {"endmqm.exe", {Endmqm, "mcipw"}},
      {"runmqsc.exe", {Runmqsc, "m"}}, {"strmqcsv.exe", {Strmqcsv, "m"}},
      {"dspmq.exe", {Dspmq, "mx"}},
  };
  auto it = kTable.find(program);
  if (it == kTable.end()) {
    Complain(program, "unknown program name");
    return kExitUsage;
  }
  Args args;
  std::string error;
  if (!args.Parse(argv, it->second.options, error)) {
    Complain(program, error);
    return kExitUsage;
  }
  return it->second.run(inst, program, args);
}

int RunInstall(const std::vector<std::string>& argv) {
  if (argv.size() != 1 || argv[0].empty()) {
    Complain("mqsim", "usage: mqsim install DIR");
    return kExitUsage;
  }
  auto self = SelfExe();
  if (!self) {
    Complain("mqsim", "cannot read /proc/self/exe");
    return kExitSystem;
  }
  std::error_code ec;
  fs::path root = fs::absolute(argv[0], ec);
  if (!ec) fs::create_directories(root / "bin", ec);
  if (!ec) fs::create_directories(root / "qmgrs", ec);
  if (!ec) root = fs::canonical(root, ec);
  if (ec) {
    Complain("mqsim", "cannot create installation " + argv[0] + ": " + ec.message());
    return kExitSystem;
  }
  std::vector<std::string_view> names(kCommandPrograms.begin(), kCommandPrograms.end());
  names.insert(names.end(), kQmPrograms.begin(), kQmPrograms.end());
  for (auto name : names) {
    // Copy beside the target and rename over it: running processes keep their old image and a
    // reader never sees a half-written program.
    fs::path target = root / "bin" / name;
    fs::path tmp = root / "bin" / ("." + std::string(name) + ".new");
    fs::copy_file(*self, tmp, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(tmp, fs::perms(0755), ec);
    if (!ec) fs::rename(tmp, target, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      Complain("mqsim", "cannot install " + target.string() + ": " + ec.message());
      return kExitSystem;
    }
  }
  Say("Installed " + std::to_string(names.size()) + " programs in " + (root / "bin").string() + ".");
  return kExitOk;
}

}  // namespace mqsim
