// /proc reads of the harness, and its signals to processes pinned by a ProcessRef.
#include "procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "process_ref.h"

namespace harness {

// Reads to the end rather than by size, as /proc files such as stat report a size of zero. A file
// that can't be opened gives the same empty string as an empty one.
std::string ReadFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t open = text.find('(');
  // The name may itself hold spaces and parentheses, so it ends at the last one: "7 (a) b) S 1"
  // gives the name "a) b", and the fields start at S.
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat stat;
  stat.comm = text.substr(open + 1, close - open - 1);
  std::istringstream fields(text.substr(close + 1));
  std::string skip;
  pid_t group = 0;
  fields >> stat.state >> stat.ppid >> group >> stat.session;
  // The session was field 6 of the line; the loop drops fields 7 to 21, fifteen words, which
  // leaves the stream at field 22, the start time.
  for (int field = 7; field < 22 && fields >> skip; ++field) {
  }
  fields >> stat.start;
  return stat;
}

bool Alive(pid_t pid) {
  const std::optional<ProcStat> stat = ReadProcStat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

std::ostream& operator<<(std::ostream& out, const ProcessIdentity& process) {
  return out << "pid " << process.pid << " started at " << process.start;
}

std::optional<ProcessIdentity> Identify(pid_t pid, const std::string& exePrefix) {
  const std::optional<ProcessRef> process = ProcessRef::Open(pid);
  if (!process || (!exePrefix.empty() && process->Exe().rfind(exePrefix, 0) != 0)) return std::nullopt;
  return process->identity();
}

std::optional<ProcStat> ReadProcStat(const ProcessIdentity& process) {
  std::optional<ProcStat> stat = ReadProcStat(process.pid);
  if (!stat || stat->start != process.start) return std::nullopt;
  return stat;
}

bool Alive(const ProcessIdentity& process) {
  const std::optional<ProcStat> stat = ReadProcStat(process);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

bool Signal(const ProcessIdentity& process, int signal) {
  const std::optional<ProcessRef> pinned = ProcessRef::Open(process);
  return pinned && pinned->Signal(signal);
}

std::string CmdLine(pid_t pid) {
  std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  // Each argument ends in a NUL; dropping the last one first keeps a trailing space out, so
  // "a\0b\0" becomes "a b".
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  std::replace(raw.begin(), raw.end(), '\0', ' ');
  return raw;
}

std::string ExePath(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(256, '\0');
  for (;;) {
    const ssize_t got = readlink(link.c_str(), target.data(), target.size());
    if (got < 0) return std::string();
    // readlink neither reports a cut nor adds a terminator. A result that fills the buffer may be
    // incomplete, so only a shorter one is accepted.
    if (static_cast<size_t>(got) < target.size()) {
      target.resize(static_cast<size_t>(got));
      return target;
    }
    target.resize(target.size() * 2);  // the path may have been cut: read again with more room
  }
}

std::vector<pid_t> AllPids() {
  std::vector<pid_t> pids;
  DIR* directory = opendir("/proc");
  if (directory == nullptr) return pids;
  while (struct dirent* entry = readdir(directory)) {
    char* end = nullptr;
    const long value = std::strtol(entry->d_name, &end, 10);
    if (end != nullptr && *end == '\0' && value > 0) pids.push_back(static_cast<pid_t>(value));
  }
  closedir(directory);
  return pids;
}

bool SignalIf(pid_t pid, const std::function<bool()>& stillItsProcess, int signal) {
  const std::optional<ProcessRef> pinned = ProcessRef::Open(pid);  // the process it names cannot change now
  // The test runs with the pidfd already held. If the process ends meanwhile and its id passes on,
  // the test may see the newcomer, but the signal still can't reach it.
  return pinned && stillItsProcess() && pinned->Signal(signal);
}

bool SignalIfRunning(pid_t pid, const std::string& exePrefix, int signal) {
  return SignalIf(pid, [&] { return ExePath(pid).rfind(exePrefix, 0) == 0; }, signal);
}

// Scans again until a pass finds nothing alive, since a process can fork between the listing and
// its kill. The deadline is checked after a pass, so even a timeout of 0 makes one. exePrefix must
// not be empty: an empty one matches every process, the caller included.
void KillEverythingUnder(const std::string& exePrefix, int timeoutMs, const std::function<void()>& reap) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    bool any = false;
    for (pid_t pid : AllPids()) {
      if (ExePath(pid).rfind(exePrefix, 0) == 0 && Alive(pid)) {
        SignalIfRunning(pid, exePrefix, SIGKILL);
        any = true;
      }
    }
    if (reap) reap();
    if (!any || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ReapZombieChildren(const std::function<bool(pid_t, const ProcStat&)>& choose) {
  const pid_t self = getpid();
  for (pid_t pid : AllPids()) {
    const std::optional<ProcStat> stat = ReadProcStat(pid);
    // Only this process's own zombies reach choose; children it turns down keep their status for
    // whoever waits on them.
    if (stat && stat->state == 'Z' && stat->ppid == self && choose(pid, *stat)) {
      waitpid(pid, nullptr, WNOHANG);
    }
  }
}

// Returns the raw wait status, which ExitCodeOf can decode. It polls because waitpid can't block
// on a process that isn't a child yet.
std::optional<int> ReapDescendant(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // ECHILD while it is still another process's child; 0 while it runs as ours.
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno == EINTR) continue;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool RunningChild(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT: an ended child is looked at, not reaped.
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  // waitid succeeds and leaves si_pid at 0 while the child still runs; for an id that isn't an
  // unreaped child of ours it fails, giving false above.
  return info.si_pid == 0;
}

}  // namespace harness
