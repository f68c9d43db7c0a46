// Reading processes from /proc for the harness: their state, command line and executable, and
// signalling one only while it still runs the expected program.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace harness {

// A whole file; empty when it cannot be read. Plain reads, because a /proc file of a process
// that ends mid-read fails with ESRCH and must read as "gone".
std::string ReadFile(const std::string& path);

// State, parent, session, name and start time of a process from /proc/PID/stat; nullopt when it
// is gone.
struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t session = 0;
  std::string comm;
  unsigned long long start = 0;
};
std::optional<ProcStat> ReadProcStat(pid_t pid);

// A living process (zombies count as gone: they run nothing).
bool Alive(pid_t pid);
// /proc/PID/cmdline with its arguments joined by single blanks.
std::string CmdLine(pid_t pid);
// /proc/PID/exe; empty when it cannot be read.
std::string ExePath(pid_t pid);
// Every process id in /proc.
std::vector<pid_t> AllPids();

// Signals a process through a pidfd, and only when `stillItsProcess` (which reads /proc for pid)
// holds once the pidfd pins it: should the pinned process end before the check, the check may
// read a new process that got the id, but the signal then reaches no one. So a reused process id
// is never hit.
bool SignalIf(pid_t pid, const std::function<bool()>& stillItsProcess, int signal);

// SignalIf for a process that runs a program under exePrefix.
bool SignalIfRunning(pid_t pid, const std::string& exePrefix, int signal);

// Signals every process running a program under exePrefix until none is left or the timeout
// passes; `reap` is called between rounds (a subreaper reaps the zombies it inherits there).
void KillEverythingUnder(const std::string& exePrefix, int timeoutMs, const std::function<void()>& reap);

// Reaps the zombie children of this process that `choose` accepts (by their /proc/PID/stat).
void ReapZombieChildren(const std::function<bool(pid_t, const ProcStat&)>& choose);

}  // namespace harness
