// Internal: the pidfd system calls, each wrapped once (their failures' Windows errors come from
// ErrorOfErrno: an identifier that names no process is ERROR_INVALID_PARAMETER).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "winplat/types.h"

namespace winplat::pidfd {

// A pidfd (close-on-exec) naming the process that holds `pid` now; -1 with errno set.
int Open(pid_t pid);
// The same open without taking an injected failure: for the process table's reading, which opens
// every listed process and must not use up the failures a test meant for a caller's open.
int OpenUninjected(pid_t pid);
// Sends `signal` to the process behind `pidfd`; 0, or -1 with errno set (ESRCH once it ended).
int SendSignal(int pidfd, int signal);
// True once the process behind `pidfd` has ended (its pidfd reads as ready).
bool Ended(int pidfd);
// A number that names the process behind `pidfd` and never a later one (its inode in the kernel's
// pid file system, unique for the system's lifetime); 0 when the kernel gives pidfds no such
// inode (before Linux 6.9) or it cannot be read.
uint64_t Identity(int pidfd);

}  // namespace winplat::pidfd
