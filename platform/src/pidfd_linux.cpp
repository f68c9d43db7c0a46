// The pidfd system calls: pidfd_open, pidfd_send_signal, the readiness poll of a pidfd and its
// identity in the pid file system.
#include "pidfd.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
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
  return OpenUninjected(pid);
}

int OpenUninjected(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int SendSignal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

bool Ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

uint64_t Identity(int pidfd) {
  // The pid file system's magic number. On older kernels a pidfd is an anonymous inode that every
  // pidfd shares, so its number names nothing; whether pidfds have inodes of their own is asked
  // once. Only a 64-bit inode number is never reused.
  constexpr decltype(statfs::f_type) kPidFsMagic = 0x50494446;
  static std::atomic<int> ownInodes{-1};  // -1 not known yet, then 0 or 1
  if (sizeof(ino_t) < 8 || pidfd < 0) return 0;
  int known = ownInodes.load(std::memory_order_relaxed);
  if (known < 0) {
    struct statfs fs;
    if (fstatfs(pidfd, &fs) != 0) return 0;
    known = fs.f_type == kPidFsMagic ? 1 : 0;
    ownInodes.store(known, std::memory_order_relaxed);
  }
  struct stat st;
  if (known == 0 || fstat(pidfd, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

}  // namespace winplat::pidfd
