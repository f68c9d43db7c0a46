// A process held for good outside the platform layer: its id and start time, pinned by a pidfd,
// so that every signal and every /proc read reaches that one process or fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "procfs.h"

namespace harness {

class ProcessRef {
 public:
  // The living process that holds `pid` now. The pidfd is opened first and its start time read
  // after it; the read counts only while the pidfd still shows the process running, so it was
  // of the pinned process. Nothing for a process that is gone or a zombie.
  static std::optional<ProcessRef> Open(pid_t pid);
  // The process `identity` names, while it still runs: the start time read once the pidfd pins
  // whoever holds the id says it is that very process. Nothing once it has ended, whatever
  // process holds its id now.
  static std::optional<ProcessRef> Open(const ProcessIdentity& identity);
  // A child of this process that is not reaped yet, ended or not: until it is reaped its id
  // stays its own, so the pidfd opened now holds it. Nothing when the pidfd cannot be opened.
  static std::optional<ProcessRef> OfChild(pid_t pid);

  ProcessRef(ProcessRef&& other) noexcept;
  ProcessRef& operator=(ProcessRef&& other) noexcept;
  ProcessRef(const ProcessRef&) = delete;
  ProcessRef& operator=(const ProcessRef&) = delete;
  ~ProcessRef();

  pid_t pid() const { return identity_.pid; }
  const ProcessIdentity& identity() const { return identity_; }
  // The pidfd: it turns readable once the process has ended (for poll over several processes).
  int fd() const { return fd_; }

  // Sends a signal through the pidfd; false once the process has been reaped.
  bool Signal(int signal) const;
  // The process has ended (a zombie has ended too).
  bool Ended() const;
  // Waits until the process has ended or the timeout passes; whether it has ended.
  bool WaitEnded(std::chrono::milliseconds timeout) const;
  // /proc/PID/stat of this process; nothing once it has ended, so the line is never another's.
  std::optional<ProcStat> Stat() const;
  // /proc/PID/exe of this process; empty when it cannot be read or the process has ended.
  std::string Exe() const;

 private:
  ProcessRef(int fd, ProcessIdentity identity) : fd_(fd), identity_(identity) {}

  int fd_ = -1;
  ProcessIdentity identity_;
};

}  // namespace harness
