// The pidfd system calls: pidfd_open, pidfd_send_signal and the readiness poll of a pidfd.
#include "pidfd.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "faults.h"

namespace winplat::pidfd {

int Open(pid_t pid) {
  // An injected failure of "pidfd_open" fails as descriptor exhaustion does.
  DWORD injected = 0;
  if (faults::Take("pidfd_open", &injected)) {
    errno = EMFILE;
    return -1;
  }
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int SendSignal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

bool Ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

}  // namespace winplat::pidfd
