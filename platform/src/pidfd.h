// Internal: the pidfd system calls, each wrapped once (their failures' Windows errors come from
// ErrorOfErrno: an identifier that names no process is ERROR_INVALID_PARAMETER).
#pragma once

#include <sys/types.h>

#include "winplat/types.h"

namespace winplat::pidfd {

// A pidfd (close-on-exec) naming the process that holds `pid` now; -1 with errno set.
int Open(pid_t pid);
// Sends `signal` to the process behind `pidfd`; 0, or -1 with errno set (ESRCH once it ended).
int SendSignal(int pidfd, int signal);
// True once the process behind `pidfd` has ended (its pidfd reads as ready).
bool Ended(int pidfd);

}  // namespace winplat::pidfd
