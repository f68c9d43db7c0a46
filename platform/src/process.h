// Internal: process and thread objects. A process object is a pid plus a pidfd, so it names one
// process and never a later one that reuses the identifier; its start time (from
// /proc/PID/stat) is read when first asked for, and only trusted while the pidfd shows the
// process alive.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "sync.h"

namespace winplat {

class ProcessImages;

class ProcessObject : public WaitableObject {
 public:
  // Takes ownership of `pidfd` (may be -1 for a process that cannot be signalled). A start time
  // of 0 means "not read yet".
  ProcessObject(pid_t pid, int pidfd, uint64_t startTime, bool child);
  // A process whose pidfd is lent by a table reading (from its slot `slot`): the process that
  // reading read the image of, so its image is that one; the pidfd goes back to the reading.
  ProcessObject(pid_t pid, int pidfd, std::shared_ptr<const ProcessImages> lender, size_t slot);
  ~ProcessObject() override;
  const wchar_t* TypeName() const override { return L"Process"; }
  bool SignaledFor(DWORD tid) const override;
  DWORD Acquire(DWORD tid) override { return WAIT_OBJECT_0; }
  bool Polled() const override { return true; }
  int PollFd() const override { return pidfd_; }

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  // The process's start time; 0 when it ended before anyone asked.
  uint64_t startTime() const;
  // Exit code once the process has ended, STILL_ACTIVE while it runs.
  DWORD ExitCode();
  bool Ended() const;
  // Path of /proc/PID/exe, read once and kept; empty (with *error set) when it cannot be read,
  // as for kernel threads.
  std::string ExePath(DWORD* error);
  // Ends the process with `code` as its exit code (a real SIGKILL through the pidfd).
  bool Terminate(DWORD code);

 private:
  void Reap() const;

  pid_t pid_;
  int pidfd_;
  mutable uint64_t startTime_;
  bool child_;  // started by this platform: its exit status is reaped here
  mutable std::mutex mutex_;
  mutable bool ended_ = false;
  mutable bool reaped_ = false;
  mutable DWORD exitCode_ = STILL_ACTIVE;
  std::optional<DWORD> terminateCode_;
  bool exeRead_ = false;
  std::string exePath_;
  DWORD exeError_ = 0;
  std::shared_ptr<const ProcessImages> lender_;  // whose pidfd this is, when lent
  size_t slot_ = 0;
};

// Enters a child started by this platform (its pidfd already open) under its identifier and
// returns its object; the platform reaps it and keeps its exit code.
std::shared_ptr<ProcessObject> AdoptChild(pid_t pid, int pidfd);

// A handle to the primary thread of process `owner`, whose thread identifier is `tid`. For a
// child created suspended, `resumeFd` (owned from here on) is the pipe end that ResumeThread
// writes its byte to.
HANDLE InsertThreadOf(pid_t owner, DWORD tid, DWORD access, int resumeFd = -1);

// The process object behind a handle, accepting the pseudo handle of the current process.
// With `neededAccess`, the handle must grant one of those rights, else the result is null and
// *error is ERROR_ACCESS_DENIED (ERROR_INVALID_HANDLE when it is no process handle).
std::shared_ptr<ProcessObject> ProcessFromHandle(HANDLE handle);
std::shared_ptr<ProcessObject> ProcessFromHandle(HANDLE handle, DWORD neededAccess, DWORD* error);

// Thread and owning process identifiers of a thread handle (the current-thread pseudo handle
// included); false with *error set when it is no thread handle or lacks query access (or, with
// `neededAccess`, one of those rights).
bool ThreadIdentity(HANDLE handle, DWORD* tid, DWORD* pid, DWORD* error);
bool ThreadIdentity(HANDLE handle, DWORD neededAccess, DWORD* tid, DWORD* pid, DWORD* error);

// Start time (field 22 of /proc/PID/stat) of a live process, or nullopt when it is gone.
std::optional<uint64_t> ProcessStartTime(pid_t pid);

}  // namespace winplat
