// The pidfd system calls of the harness, each wrapped once, and the reads of /proc made under a
// pidfd and checked against it afterwards.
#include "process_ref.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace harness {

namespace {

// Direct system calls: the C library's declarations of these lack C linkage in some releases.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int fd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
}

// A pidfd turns readable once its process has ended; waits up to `ms` (0: only looks).
bool PidfdEnded(int fd, int ms) {
  struct pollfd wait = {fd, POLLIN, 0};
  int ready;
  do ready = poll(&wait, 1, ms);
  while (ready < 0 && errno == EINTR);
  return ready > 0;
}

bool Zombie(const ProcStat& stat) { return stat.state == 'Z' || stat.state == 'X'; }

}  // namespace

std::optional<ProcessRef> ProcessRef::Open(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const int fd = PidfdOpen(pid);  // from here on the process it names cannot change
  if (fd < 0) return std::nullopt;
  ProcessRef ref(fd, ProcessIdentity{pid, 0});
  const std::optional<ProcStat> stat = ReadProcStat(pid);
  // Still running after the read: the id was its own all along, so the line is its own.
  if (!stat || Zombie(*stat) || ref.Ended()) return std::nullopt;
  ref.identity_.start = stat->start;
  return ref;
}

std::optional<ProcessRef> ProcessRef::Open(const ProcessIdentity& identity) {
  if (identity.pid <= 0) return std::nullopt;
  const int fd = PidfdOpen(identity.pid);
  if (fd < 0) return std::nullopt;
  ProcessRef ref(fd, identity);
  // The pidfd was opened before this read; a process that passes it now held the id then too.
  const std::optional<ProcStat> stat = ReadProcStat(identity);
  if (!stat || Zombie(*stat)) return std::nullopt;
  return ref;
}

std::optional<ProcessRef> ProcessRef::OfChild(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const int fd = PidfdOpen(pid);
  if (fd < 0) return std::nullopt;
  const std::optional<ProcStat> stat = ReadProcStat(pid);
  return ProcessRef(fd, ProcessIdentity{pid, stat ? stat->start : 0});
}

ProcessRef::ProcessRef(ProcessRef&& other) noexcept : fd_(other.fd_), identity_(other.identity_) {
  other.fd_ = -1;
}

ProcessRef& ProcessRef::operator=(ProcessRef&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    identity_ = other.identity_;
    other.fd_ = -1;
  }
  return *this;
}

ProcessRef::~ProcessRef() {
  if (fd_ >= 0) close(fd_);
}

bool ProcessRef::Signal(int signal) const { return fd_ >= 0 && PidfdSendSignal(fd_, signal) == 0; }

bool ProcessRef::Ended() const { return fd_ < 0 || PidfdEnded(fd_, 0); }

bool ProcessRef::WaitEnded(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Ended()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    PidfdEnded(fd_, static_cast<int>(std::min<long long>(left.count(), 1000)));
  }
}

std::optional<ProcStat> ProcessRef::Stat() const {
  std::optional<ProcStat> stat = ReadProcStat(identity_);
  if (!stat || Ended()) return std::nullopt;
  return stat;
}

std::string ProcessRef::Exe() const {
  std::string exe = ExePath(identity_.pid);
  return Ended() ? std::string() : exe;
}

}  // namespace harness
