// Internal: readers of /proc: the process (or thread) identifiers it lists, and for one process
// its stat line, status, command line, exe link and state, each read in one system call where
// possible. A process that is gone is "not there", not an error.
#pragma once

#include <sys/types.h>

#include <cerrno>

#include <optional>
#include <string>
#include <vector>

#include "winplat/types.h"

namespace winplat {

struct ProcStat {
  std::string comm;  // the name in parentheses
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  unsigned long flags = 0;  // the kernel's PF_* flags of the process
  long priority = 0;
  long nice = 0;
  long threads = 0;
  uint64_t startTime = 0;  // clock ticks after boot
  int exitCode = 0;        // waitpid-style status, meaningful for zombies
};

// The numeric entries of a /proc directory ("/proc" itself, or "/proc/PID/task"): process or
// thread identifiers; empty with *error set to the errno (when given) when it cannot be opened.
std::vector<pid_t> ListIds(const char* directory, int* error = nullptr);
// A kernel thread: it has no executable, so its exe link cannot be read.
inline bool IsKernelThread(const ProcStat& stat) { return (stat.flags & 0x00200000ul) != 0; }  // PF_KTHREAD

// Parses /proc/PID/stat (or /proc/PID/task/TID/stat when tid > 0); false when it is gone, or
// with errno EMFILE, ENFILE or ENOMEM when it could not be read for want of a resource.
bool ReadProcStat(pid_t pid, ProcStat* stat, pid_t tid = 0);
// What /proc/PID/status says of a process (or of the process of thread PID): its thread-group
// identifier, effective uid and gid (which decide access) and supplementary groups.
struct ProcStatus {
  pid_t tgid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};
// Parses /proc/PID/status; false when it is gone (errno as for ReadProcStat).
bool ReadProcStatus(pid_t pid, ProcStatus* status);
// The arguments of /proc/PID/cmdline, each as the process holds it; false when there are none
// (kernel threads, zombies) or the file cannot be read (errno as for ReadProcStat).
bool ReadCmdline(pid_t pid, std::vector<std::string>* arguments);
// Full path of the executable; false with *error ERROR_PARTIAL_COPY for kernel threads and
// zombies, ERROR_ACCESS_DENIED when it may not be read, ERROR_INVALID_PARAMETER when gone.
bool ReadExeLink(pid_t pid, std::string* path, DWORD* error);
// The same read for a process whose existence the caller settles itself: 0, or the errno of the
// failed readlink (ENOENT for kernel threads, zombies and processes that are gone).
int ReadExeLinkOnly(pid_t pid, std::string* path);
// The Windows error of a failed exe-link read with errno `error`, for a process that (`exists`)
// was still there.
DWORD ErrorOfExeLink(int error, bool exists);
// Whether the caller may open process `pid`: ERROR_SUCCESS for root or a process of the caller's
// own account, ERROR_ACCESS_DENIED for another account's, ERROR_INVALID_PARAMETER when gone,
// ERROR_TOO_MANY_OPEN_FILES or ERROR_NOT_ENOUGH_MEMORY when /proc could not be opened for want
// of a descriptor or of memory.
DWORD AccessToProcess(pid_t pid);
// The waitpid status of a zombie that is still the process with `startTime` (0: whatever zombie
// holds the identifier).
std::optional<int> ProcessExitStatus(pid_t pid, uint64_t startTime);
// Now, in the unit and on the clock of ProcStat::startTime (clock ticks after boot, rounded down
// as the kernel rounds a start time): a process whose start time is later began after this reading.
uint64_t ProcTicksNow();

}  // namespace winplat
