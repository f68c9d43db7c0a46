// A queue-manager process (amqzxma0.exe -m QM and its siblings): a real daemon that records
// itself in a pid file, shares the running queue manager's lock, and lives until it is told to
// stop, terminated, or its record disappears (a record another node's start wrote over it leaves
// it running: a double start). It does not end because another process of the queue manager died
// (nothing in the MQ documentation says so); the execution controller starts the processes a run
// brings up after strmqm has returned.
#include "programs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"
#include "plan.h"
#include "settings.h"

namespace mqsim {

namespace {

// How often a daemon checks that its pid file still names it. A removed record (endmqm cleaning
// up after a kill, a deleted queue manager, a test wiping its directory) must not leave it orphaned.
constexpr auto kRecordCheck = std::chrono::milliseconds(500);

bool RecordNamesMe(const std::string& path, const ProcIdentity& me) {
  auto id = ReadPidFile(path);
  return id && id->pid == me.pid && id->start == me.start;
}

void ForgetMe(const std::string& path, const ProcIdentity& me) {
  if (RecordNamesMe(path, me)) ::unlink(path.c_str());
}

// Whether the queue manager's execution controller (amqzxma0.exe) still runs: the one `known`
// from its record when this process started (strmqm starts it first), so that another node's
// start writing over the records, or ending and removing them, says nothing about it; else the
// one its record names now.
bool ControllerAlive(const Installation& inst, const std::string& qm,
                     const std::optional<ProcIdentity>& known) {
  if (known) return harness::Alive(*known);
  auto id = ReadPidFile(inst.PidFile(qm, "amqzxma0.exe"));
  return id && harness::Alive(*id);
}

// The processes the execution controller starts itself, each at its time after the start.
struct LateStart {
  Launch launch;
  std::chrono::steady_clock::time_point at;
};

std::vector<LateStart> LateStarts(const Settings& settings, const std::string& qm) {
  std::vector<LateStart> late;
  auto now = std::chrono::steady_clock::now();
  for (auto& launch : RunPlan(settings, qm))
    if (launch.delay_ms > 0) late.push_back({launch, now + Scaled(launch.delay_ms)});
  return late;
}

// The daemon proper, after it has detached. `ready` is the pipe on which the starter waits.
[[noreturn]] void Serve(const Installation& inst, const std::string& qm, const std::string& program,
                        const std::string& record_name, int ready, int run_lock) {
  // Signal dispositions and the signal mask survive exec; whoever started us may have ignored or
  // blocked the signals we live by.
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGHUP}) {
    ::signal(sig, SIG_DFL);
    sigaddset(&wanted, sig);
  }
  ::sigprocmask(SIG_SETMASK, &wanted, nullptr);

  // Read once at the start: a run keeps the shape it started with.
  Settings settings;
  std::string ignored_error;
  if (!LoadSettings(inst.SettingsFile(qm), settings, ignored_error)) settings = Settings{};
  std::vector<LateStart> late;
  if (program == kController) late = LateStarts(settings, qm);

  auto me = SelfIdentity();
  std::string record = inst.PidFile(qm, record_name);
  if (!me || !WritePidFile(record, *me)) {
    ::_exit(kExitSystem);  // the starter sees the pipe close without a byte and reports it
  }
  char byte = 1;
  WriteAll(ready, std::string_view(&byte, 1));
  ::close(ready);

  std::optional<std::chrono::steady_clock::time_point> stop_at;
  // Set once another node's start has written its own process over this one's record (possible
  // only without the cross-node lock). Nothing tells this process of that: it runs on, held only
  // by its queue manager's existence, as a process of a double-started queue manager would. (A
  // second run that starts and ends again between two looks leaves no sign of itself here, and
  // the missing record then ends this process as a removed one does.)
  bool overwritten = false;
  const bool channelInitiator = program == "runmqchi.exe";
  const auto controller = channelInitiator ? ReadPidFile(inst.PidFile(qm, "amqzxma0.exe")) : std::nullopt;
  for (;;) {
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(kRecordCheck);
    if (!stop_at) {
      // Due late starts go now, on the queue manager's lock (descriptor 3); a failed one is not
      // tried again, as a real controller reports it and goes on.
      auto now = std::chrono::steady_clock::now();
      for (auto it = late.begin(); it != late.end();) {
        if (it->at <= now) {
          std::string ignored;
          // A run started beside another node's (no cross-node lock) holds no lock to hand on.
          Spawn(inst, it->launch, ignored, run_lock);
          it = late.erase(it);
          std::vector<Launch> left;
          for (const auto& l : late) left.push_back(l.launch);
          RecordPending(inst, qm, left);
        } else {
          wait = std::min(wait, std::chrono::duration_cast<std::chrono::microseconds>(it->at - now));
          ++it;
        }
      }
    }
    if (stop_at) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          *stop_at - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      wait = std::min(wait, left);
    }
    struct timespec ts {};
    ts.tv_sec = wait.count() / 1'000'000;
    ts.tv_nsec = (wait.count() % 1'000'000) * 1000;
    siginfo_t info{};
    int sig = ::sigtimedwait(&wanted, &info, &ts);
    if (sig == SIGTERM || sig == SIGINT) break;
    if (sig == SIGUSR1 && !stop_at) {
      // A queue manager told to end starts nothing more.
      if (!late.empty()) {
        late.clear();
        RecordPending(inst, qm, {});
      }
      // Told to stop: linger for the configured time, read now so that a test may change it
      // while the queue manager runs. A broken settings file does not keep the process alive.
      Settings s;
      std::string ignored;
      long long linger = LoadSettings(inst.SettingsFile(qm), s, ignored) ? s.stop_delay_ms : 0;
      stop_at = std::chrono::steady_clock::now() + Scaled(linger);
      continue;
    }
    if (sig < 0 && errno == EAGAIN && !overwritten && !RecordNamesMe(record, *me)) {
      auto now = ReadPidRecord(record);
      overwritten = now && now->node != ThisNode();
      if (!overwritten) ::_exit(kExitOk);
    }
    if (sig < 0 && errno == EAGAIN && overwritten && !inst.QmExists(qm)) ::_exit(kExitOk);
    // Only with end_with_controller: the channel initiator ends once the execution controller is
    // gone. The documentation knows no such thing, so by default it stays, as every other process.
    if (sig < 0 && errno == EAGAIN && settings.end_with_controller && channelInitiator &&
        !ControllerAlive(inst, qm, controller))
      break;
  }
  ForgetMe(record, *me);
  ::_exit(kExitOk);
}

}  // namespace

int RunQmProcess(const Installation& inst, const std::string& program, const Args& args) {
  std::string qm;
  if (!args.NamedQueueManager(program, "usage: " + program + " -m QMNAME", qm)) return kExitUsage;
  if (!inst.QmExists(qm)) {
    Complain(program, "queue manager '" + qm + "' does not exist");
    return kExitNoSuchQm;
  }
  // The instance number comes from the starter's environment; one started by hand is the first.
  int instance = 1;
  if (const char* text = std::getenv(std::string(kInstanceVariable).c_str())) {
    long value = std::strtol(text, nullptr, 10);
    if (value >= 1 && value <= 1000) instance = static_cast<int>(value);
  }
  const std::string record_name = RecordName(program, instance);
  if (auto id = ReadPidFile(inst.PidFile(qm, record_name)); id && harness::Alive(*id)) {
    Complain(program, "already running for queue manager '" + qm + "' as process " +
                          std::to_string(id->pid));
    return kExitQmRunning;
  }
  // strmqm hands over the queue manager's lock. A process started otherwise (by hand, or the
  // command server by strmqcsv) runs beside the holder on its own node and takes the lock when
  // nobody holds it. While another node holds it, it runs only without the cross-node lock (a
  // double start; an unreadable settings file counts as the default, no lock).
  RunLock run;
  if (!run.Adopt(kInheritedRunLockFd, inst, qm)) {
    auto holder = RunLock::Holder(inst, qm);
    Settings settings;
    std::string ignored;
    LoadSettings(inst.SettingsFile(qm), settings, ignored);
    if (holder && *holder != ThisNode() && settings.cross_node_lock) {
      Complain(program, "queue manager '" + qm + "' is running elsewhere, on node " + *holder);
      return kExitOtherNode;
    }
    if (!holder) run.Take(inst, qm, ignored);
  }

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    Complain(program, std::string("cannot create a pipe: ") + std::strerror(errno));
    return kExitSystem;
  }
  pid_t child = ::fork();
  if (child < 0) {
    Complain(program, std::string("cannot fork: ") + std::strerror(errno));
    return kExitSystem;
  }
  if (child > 0) {
    // The starter returns once the daemon has written its record, so strmqm can rely on it.
    ::close(pipefd[1]);
    char byte = 0;
    ssize_t n;
    do {
      n = ::read(pipefd[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    ::close(pipefd[0]);
    if (n != 1) {
      Complain(program, "the process for queue manager '" + qm + "' could not record itself in " +
                            inst.PidFile(qm, program));
      return kExitSystem;
    }
    return kExitOk;
  }

  // Detach: a session of our own, standard streams on /dev/null, a working directory that pins no
  // file system, and no inherited descriptors but the queue manager's lock (3) and, until the
  // record is written, the starter's pipe (4). Both are first moved out of the way of the others.
  ::setsid();
  if (::chdir("/") != 0) ::_exit(kExitSystem);
  int ready_high = ::fcntl(pipefd[1], F_DUPFD_CLOEXEC, 10);
  int lock_high = run.fd() >= 0 ? ::fcntl(run.fd(), F_DUPFD_CLOEXEC, 10) : -1;
  if (ready_high < 0 || (run.fd() >= 0 && lock_high < 0)) ::_exit(kExitSystem);
  int null = ::open("/dev/null", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (null < 0) ::_exit(kExitSystem);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  if (null > 2) ::close(null);
  if (lock_high < 0) {
    ::close(3);
  } else if (::dup2(lock_high, 3) != 3) {
    ::_exit(kExitSystem);
  }
  int ready = ::dup2(ready_high, 4);
  if (ready != 4) ::_exit(kExitSystem);
  ::close_range(5, ~0U, 0);
  Serve(inst, qm, program, record_name, ready, lock_high < 0 ? -1 : kInheritedRunLockFd);
}

}  // namespace mqsim
