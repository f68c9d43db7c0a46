// Process objects over pidfds: OpenProcess with identity pinning, termination, exit codes and
// waits, and the reaping of children this platform started.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "errors.h"
#include "clock.h"
#include "faults.h"
#include "pidfd.h"
#include "process.h"
#include "proc_files.h"
#include "process_images.h"
#include "process_table.h"
#include "winplat/handles.h"
#include "winplat/process.h"
#include "winplat/testing.h"

namespace winplat {
namespace {

DWORD ExitCodeFromStatus(int code, int status) {
  if (code == CLD_EXITED) return static_cast<DWORD>(status);
  return 128u + static_cast<DWORD>(status);  // ended by a signal, as shells report it
}

// The identity registry: every live process object by identifier, so that OpenProcess of an
// identifier whose process is held returns that same process.
std::mutex g_registryMutex;
std::map<pid_t, std::weak_ptr<ProcessObject>>* g_registry = new std::map<pid_t, std::weak_ptr<ProcessObject>>;

// Children whose last handle closed before they were reaped: a reaper thread waits for them so
// that no zombie is left behind.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* r = new Reaper;
    return *r;
  }
  void Adopt(pid_t pid, int pidfd) {
    std::lock_guard<std::mutex> lock(mutex_);
    orphans_.push_back({pid, pidfd});
    if (!running_) {
      running_ = true;
      std::thread([this] { Run(); }).detach();
    }
  }

 private:
  struct Orphan {
    pid_t pid;
    int pidfd;
  };
  void Run() {
    for (;;) {
      std::vector<Orphan> batch;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (orphans_.empty()) {
          running_ = false;
          return;
        }
        batch = orphans_;
      }
      std::vector<pollfd> fds;
      for (const Orphan& o : batch) fds.push_back({o.pidfd, POLLIN, 0});
      poll(fds.data(), fds.size(), 100);  // new orphans join within 100 ms
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
        siginfo_t info{};
        waitid(P_PIDFD, static_cast<id_t>(batch[i].pidfd), &info, WEXITED | WNOHANG);
        close(batch[i].pidfd);
        for (auto it = orphans_.begin(); it != orphans_.end(); ++it)
          if (it->pidfd == batch[i].pidfd) {
            orphans_.erase(it);
            break;
          }
      }
    }
  }
  std::mutex mutex_;
  std::vector<Orphan> orphans_;
  bool running_ = false;
};

// Image paths the process objects read themselves, for want of a table reading that saw them.
std::atomic<uint64_t> exeLinkReads{0};

std::shared_ptr<ProcessObject> Register(std::shared_ptr<ProcessObject> object) {
  (*g_registry)[object->pid()] = object;
  return object;
}

std::shared_ptr<ProcessObject> CurrentProcessObject() {
  static std::shared_ptr<ProcessObject> self = [] {
    pid_t pid = getpid();
    return std::make_shared<ProcessObject>(pid, pidfd::Open(pid), 0, false);
  }();
  return self;
}

}  // namespace

ProcessObject::ProcessObject(pid_t pid, int pidfd, uint64_t startTime, bool child)
    : WaitableObject(ObjectType::Process), pid_(pid), pidfd_(pidfd), startTime_(startTime), child_(child) {}

ProcessObject::ProcessObject(pid_t pid, int pidfd, std::shared_ptr<const ProcessImages> lender, size_t slot)
    : WaitableObject(ObjectType::Process),
      pid_(pid),
      pidfd_(pidfd),
      startTime_(0),
      child_(false),
      lender_(std::move(lender)),
      slot_(slot) {}

ProcessObject::~ProcessObject() {
  {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    auto it = g_registry->find(pid_);
    if (it != g_registry->end() && it->second.expired()) g_registry->erase(it);
  }
  if (lender_) {
    lender_->Return(slot_, pidfd_);
    return;
  }
  if (pidfd_ < 0) return;
  if (child_ && !reaped_) {
    Reaper::Get().Adopt(pid_, pidfd_);
  } else {
    close(pidfd_);
  }
}

uint64_t ProcessObject::startTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (startTime_ == 0 && !ended_) {
    auto start = ProcessStartTime(pid_);
    // The value belongs to this process only if it is still alive after the read: while its
    // pidfd shows it running, no other process can hold its identifier.
    if (start && (pidfd_ < 0 || !pidfd::Ended(pidfd_))) startTime_ = *start;
  }
  return startTime_;
}

bool ProcessObject::Ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return true;
  if (pidfd_ < 0) {
    ended_ = !ProcessStartTime(pid_).has_value();
  } else {
    ended_ = pidfd::Ended(pidfd_);
  }
  if (ended_) Reap();
  return ended_;
}

// Collects the exit status once the process has ended (called with mutex_ held).
void ProcessObject::Reap() const {
  if (reaped_) return;
  if (child_) {
    siginfo_t info{};
    if (waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
      exitCode_ = ExitCodeFromStatus(info.si_code, info.si_status);
      reaped_ = true;
    } else if (errno == ECHILD) {
      exitCode_ = 0;  // reaped elsewhere (SIGCHLD ignored): the status is lost
      reaped_ = true;
    }
    return;
  }
  // Not our child: a zombie still shows its status in /proc; once it is gone the code is unknown.
  // Without a start time (it ended before anyone asked) a zombie holding the identifier is taken
  // for it: until its parent reaps it, that zombie is the process itself.
  exitCode_ = 0;
  if (auto status = ProcessExitStatus(pid_, startTime_)) {
    exitCode_ = WIFEXITED(*status) ? static_cast<DWORD>(WEXITSTATUS(*status))
                                   : 128u + static_cast<DWORD>(WTERMSIG(*status));
  }
  reaped_ = true;
}

DWORD ProcessObject::ExitCode() {
  if (!Ended()) return STILL_ACTIVE;
  std::lock_guard<std::mutex> lock(mutex_);
  if (terminateCode_) return *terminateCode_;
  return exitCode_;
}

bool ProcessObject::SignaledFor(DWORD) const { return Ended(); }

bool ProcessObject::Terminate(DWORD code) {
  if (Ended()) {
    SetLastError(ERROR_ACCESS_DENIED);  // Windows refuses to terminate a process that has ended
    return false;
  }
  if (pidfd_ < 0) return Fail(ERROR_ACCESS_DENIED, false);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!terminateCode_) terminateCode_ = code;
  }
  if (pidfd::SendSignal(pidfd_, SIGKILL) != 0) {
    int error = errno;
    std::lock_guard<std::mutex> lock(mutex_);
    if (error == ESRCH) return true;  // it ended on its own meanwhile: the outcome is the same
    terminateCode_.reset();
    return Fail(ErrorOfErrno(error), false);
  }
  return true;
}

std::string ProcessObject::ExePath(DWORD* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!exeRead_) {
    exeRead_ = true;
    exeError_ = 0;
    // The latest reading of the table may have read it from this very process on its threads.
    if (lender_) {
      lender_->ImageOf(slot_, &exePath_, &exeError_);
    } else if (!LatestImage(pid_, pidfd_, &exePath_, &exeError_)) {
      exeLinkReads.fetch_add(1, std::memory_order_relaxed);
      if (!ReadExeLink(pid_, &exePath_, &exeError_)) exePath_.clear();
    }
  }
  if (exePath_.empty()) *error = exeError_ ? exeError_ : ERROR_PARTIAL_COPY;
  return exePath_;
}

std::shared_ptr<ProcessObject> AdoptChild(pid_t pid, int pidfd) {
  auto object = std::make_shared<ProcessObject>(pid, pidfd, 0, true);
  std::lock_guard<std::mutex> lock(g_registryMutex);
  return Register(object);
}

std::shared_ptr<ProcessObject> ProcessFromHandle(HANDLE handle) {
  if (handle == CurrentProcessPseudoHandle()) return CurrentProcessObject();
  return handles::LookupAs<ProcessObject>(handle, ObjectType::Process);
}

std::shared_ptr<ProcessObject> ProcessFromHandle(HANDLE handle, DWORD neededAccess, DWORD* error) {
  auto object = ProcessFromHandle(handle);
  if (!object) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (!handles::HasAccess(handle, neededAccess)) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  return object;
}

uint64_t testing::ExeLinkReads() { return exeLinkReads.load(); }

}  // namespace winplat

using namespace winplat;

namespace {

// The process object for `pid`: the one a kept handle pins, else a freshly verified one.
std::shared_ptr<ProcessObject> OpenObject(DWORD pid, DWORD* error) {
  if (pid == 0 || pid > 0x3FFFFFFF) {  // the idle process, or no Linux identifier
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  auto linuxPid = static_cast<pid_t>(pid);
  if (pid == GetCurrentProcessId()) return CurrentProcessObject();
  // A held process is looked up under the registry lock; the access check and the pidfd, system
  // calls that every process check makes for every process of the table, run outside it, so that
  // the checks of many resources do not queue behind each other. Whoever registers first wins.
  // The references are declared before the locks, so that they are released after them: the
  // last reference's destructor takes the registry lock itself.
  std::shared_ptr<ProcessObject> held;
  auto live = [&](std::shared_ptr<ProcessObject>* found) {
    auto it = g_registry->find(linuxPid);
    return it != g_registry->end() && (*found = it->second.lock()) != nullptr;
  };
  {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    if (live(&held)) {
      if (!held->Ended()) return held;
      *error = ERROR_INVALID_PARAMETER;  // the identifier belongs to a held process that ended
      return nullptr;
    }
  }
  *error = AccessToProcess(linuxPid);
  if (*error != ERROR_SUCCESS) return nullptr;
  // The pidfd names whoever holds the identifier now, which is what opening by identifier means;
  // from here on it pins that process. The latest table reading may lend the one it read the
  // process's image through: while that process still runs, it is the one holding the identifier.
  std::shared_ptr<ProcessObject> fresh;
  if (std::shared_ptr<const ProcessImages> images = LatestImages()) {
    size_t slot = 0;
    const int lent = images->Borrow(linuxPid, &slot);
    if (lent >= 0 && pidfd::Ended(lent)) {
      images->Return(slot, lent);
    } else if (lent >= 0) {
      try {
        fresh = std::make_shared<ProcessObject>(linuxPid, lent, images, slot);
      } catch (const std::bad_alloc&) {
        images->Return(slot, lent);
        throw;
      }
    }
  }
  if (!fresh) {
    int pidfd = pidfd::Open(linuxPid);
    if (pidfd < 0) {
      *error = ErrorOfErrno(errno);
      return nullptr;
    }
    fresh = std::make_shared<ProcessObject>(linuxPid, pidfd, 0, false);
  }
  std::lock_guard<std::mutex> lock(g_registryMutex);
  if (live(&held)) {  // another thread opened it meanwhile
    if (!held->Ended()) return held;
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  return Register(std::move(fresh));
}

}  // namespace

extern "C" {

HANDLE WINAPI OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) {
  WINPLAT_INJECT("OpenProcess", nullptr);
  DWORD error = 0;
  auto object = OpenObject(processId, &error);
  if (!object) return Fail(error, nullptr);
  return handles::Insert(object, inheritHandle ? HANDLE_FLAG_INHERIT : 0, desiredAccess);
}

BOOL WINAPI TerminateProcess(HANDLE process, UINT exitCode) {
  WINPLAT_INJECT("TerminateProcess", FALSE);
  DWORD error = 0;
  auto object = ProcessFromHandle(process, PROCESS_TERMINATE, &error);
  if (!object) return Fail(error);
  if (object->pid() == getpid()) {
    std::_Exit(static_cast<int>(exitCode));
  }
  return object->Terminate(exitCode) ? TRUE : FALSE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  WINPLAT_INJECT("GetExitCodeProcess", FALSE);
  DWORD error = 0;
  auto object = ProcessFromHandle(process, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION, &error);
  if (!object) return Fail(error);
  if (!exitCode) return Fail(ERROR_NOACCESS);
  *exitCode = object->ExitCode();
  return TRUE;
}

DWORD WINAPI GetProcessId(HANDLE process) {
  auto object = ProcessFromHandle(process);
  if (!object) return Fail(ERROR_INVALID_HANDLE, 0);
  return static_cast<DWORD>(object->pid());
}

}  // extern "C"
