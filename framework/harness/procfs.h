// Reading processes from /proc for the harness: their state, command line and executable, and
// signalling one only while it still runs the expected program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <functional>
#include <optional>
#include <ostream>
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

// Whether the process that holds the id at this moment is living (zombies count as gone: they
// run nothing). Only for a process found just now: for one seen earlier, ask of its identity.
bool Alive(pid_t pid);

// One process for good: its id and its start time (clock ticks after boot). Ids come back once
// they wrap (within minutes when many processes are started), so a process seen earlier may be
// gone while its id already names another one; the pair names that one process only.
struct ProcessIdentity {
  pid_t pid = 0;
  unsigned long long start = 0;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
  friend auto operator<=>(const ProcessIdentity&, const ProcessIdentity&) = default;
};
std::ostream& operator<<(std::ostream& out, const ProcessIdentity& process);

// The living process that holds the id now, when it runs a program whose path starts with
// exePrefix (empty: any program). Read under a pidfd, so that the start time and the program
// are of the process the pidfd holds; nothing when it ends during the reads.
std::optional<ProcessIdentity> Identify(pid_t pid, const std::string& exePrefix = "");
// The state of that very process while it still holds its id (a zombie that is not reaped yet
// included); nothing once it is gone, whatever process holds the id now.
std::optional<ProcStat> ReadProcStat(const ProcessIdentity& process);
// That very process still runs (a zombie has ended).
bool Alive(const ProcessIdentity& process);
// Signals that very process through a pidfd; false when it has ended or its id names another.
bool Signal(const ProcessIdentity& process, int signal);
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

// Descendants that come to this process when their parent ends, as it is their subreaper
// (PR_SET_CHILD_SUBREAPER; the caller sets it). A child keeps its id until it is reaped, so
// while the descendant is a child here its id cannot pass to another process.
//
// Waits until `pid` is a child of this process that has ended and reaps it: its wait status;
// nothing when it has not ended as a child here by the timeout (it is left as it is).
std::optional<int> ReapDescendant(pid_t pid, std::chrono::milliseconds timeout);
// Whether `pid` is a child of this process that still runs (it is left as it is).
bool RunningChild(pid_t pid);

}  // namespace harness
