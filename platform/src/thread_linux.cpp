// Thread objects: threads started here through CreateThread/_beginthreadex (their end signals
// waiters and keeps the exit code) and threads opened by identifier (watched through /proc).
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "errors.h"
#include "clock.h"
#include "faults.h"
#include "proc_files.h"
#include "process.h"
#include "sync.h"
#include "winplat/handles.h"
#include "winplat/process.h"

namespace winplat {
namespace {

// Implements the Win32 thread calls over pthreads and /proc. StartThread creates a detached
// pthread whose Trampoline publishes its identifier, waits out a suspended start, runs the
// routine, then stores the exit code and wakes waiters through Finish. A thread not started here
// gets an object with its start time, and its end is noticed by looking at /proc again. g_threads
// maps the identifiers of running started threads to their objects, so OpenThread and the
// current-thread pseudo-handle reach the same exit code and suspend state. The sync lock guards
// suspend and end state, g_threadsMutex the map.
class ThreadObject : public WaitableObject {
 public:
  ThreadObject(pid_t owner, bool started, uint64_t startTime, int resumeFd = -1)
      : WaitableObject(ObjectType::Thread),
        owner_(owner),
        started_(started),
        startTime_(startTime),
        resumeFd_(resumeFd) {
    suspended_ = resumeFd >= 0;
  }
  ~ThreadObject() override {
    if (resumeFd_ >= 0) close(resumeFd_);  // a suspended child then ends without running
  }
  const wchar_t* TypeName() const override { return L"Thread"; }

  // Called with the sync lock held.
  bool SignaledFor(DWORD) const override {
    // A started thread is judged by the flag Finish sets. For the others, a missing /proc entry
    // means the thread ended, and a different start time means its identifier now belongs to a new
    // thread.
    if (started_) return ended_;
    ProcStat stat;
    return !ReadProcStat(owner_, &stat, tid_) || stat.startTime != startTime_;
  }
  DWORD Acquire(DWORD) override { return WAIT_OBJECT_0; }
  // Finish, and with it SignalWaiters, runs just for threads started here. Nothing announces the
  // end of an opened one, so its state has to be looked up again.
  bool Polled() const override { return !started_; }

  pid_t owner() const { return owner_; }
  DWORD tid() const { return tid_; }
  // tid_ is read without a lock, so it has to be set before the object is shared, as the callers
  // here do.
  void set_tid(DWORD tid) { tid_ = tid; }
  DWORD ExitCode() {
    std::lock_guard<std::mutex> lock(clock::SyncLock());
    if (!SignaledFor(0)) return STILL_ACTIVE;
    return started_ ? exitCode_ : 0;  // the code of a thread we did not start is not known
  }
  // The end of a thread started here (called by that thread).
  void Finish(DWORD code) {
    std::lock_guard<std::mutex> lock(clock::SyncLock());
    // The code is stored before waiters are signalled, all under one lock, so whoever sees ended_
    // also sees the final code.
    exitCode_ = code;
    ended_ = true;
    SignalWaiters();
  }
  void Resume() {
    std::lock_guard<std::mutex> lock(clock::SyncLock());
    suspended_ = false;
    if (resumeFd_ >= 0) {
      const char go = 1;
      ssize_t ignored = write(resumeFd_, &go, 1);  // the child of another process waits for it
      (void)ignored;
      close(resumeFd_);
      // With -1 a second Resume skips the write, and the destructor does not close a descriptor
      // number that may be in use again.
      resumeFd_ = -1;
    }
    clock::WakeAll();  // the thread itself waits on its own condition in WaitWhileSuspended
  }
  void WaitWhileSuspended() {
    std::unique_lock<std::mutex> lock(clock::SyncLock());
    // The predicate reads the flag under the lock Resume uses, so a Resume that comes before this
    // wait leaves it already true and is not lost.
    clock::WaitUntil(lock, UINT64_MAX, [&] { return !suspended_; });
  }
  bool suspended_ = false;  // guarded by the sync lock

 private:
  pid_t owner_;
  bool started_;
  uint64_t startTime_;
  int resumeFd_;
  DWORD tid_ = 0;
  bool ended_ = false;
  DWORD exitCode_ = STILL_ACTIVE;
};

std::mutex g_threadsMutex;
// Weak pointers keep the map from prolonging an object's life; while the thread runs, Trampoline's
// shared_ptr keeps the entry usable even with all handles closed.
std::map<DWORD, std::weak_ptr<ThreadObject>>* g_threads = new std::map<DWORD, std::weak_ptr<ThreadObject>>;

// Hand-over block on StartThread's stack. The new thread may use it just until the creator has
// seen `known`, which is why Trampoline copies the fields out first. One of the two routines is
// set, the other null.
struct Start {
  std::shared_ptr<ThreadObject> object;
  LPTHREAD_START_ROUTINE routine = nullptr;
  _beginthreadex_proc_type crtRoutine = nullptr;
  void* parameter = nullptr;
  std::mutex mutex;
  std::condition_variable ready;
  bool known = false;
};

void* Trampoline(void* raw) {
  auto* start = static_cast<Start*>(raw);
  std::shared_ptr<ThreadObject> object = start->object;
  auto routine = start->routine;
  auto crtRoutine = start->crtRoutine;
  void* parameter = start->parameter;
  DWORD tid = GetCurrentThreadId();
  object->set_tid(tid);
  {
    // Registered before the creator is released, so an OpenThread with the returned identifier
    // finds this object while the thread runs.
    std::lock_guard<std::mutex> lock(g_threadsMutex);
    (*g_threads)[tid] = object;
  }
  {
    std::lock_guard<std::mutex> lock(start->mutex);
    start->known = true;
    start->ready.notify_one();  // `start` belongs to the creator and is gone after this
  }
  // The wait comes after the hand-over. The other way round a CREATE_SUSPENDED call would never
  // return, because its caller has no handle to resume yet.
  object->WaitWhileSuspended();
  DWORD code = routine ? routine(parameter) : static_cast<DWORD>(crtRoutine(parameter));
  {
    // The entry goes before Finish wakes the waiters: the kernel can reuse the identifier once
    // this thread is gone, and a stale entry would then name the wrong thread.
    std::lock_guard<std::mutex> lock(g_threadsMutex);
    g_threads->erase(tid);
  }
  object->Finish(code);
  return nullptr;
}

HANDLE StartThread(SIZE_T stackSize, LPTHREAD_START_ROUTINE routine, _beginthreadex_proc_type crtRoutine,
                   void* parameter, DWORD flags, bool inherit, DWORD* threadId) {
  auto object = std::make_shared<ThreadObject>(getpid(), true, 0);
  object->suspended_ = (flags & CREATE_SUSPENDED) != 0;
  Start start;
  start.object = object;
  start.routine = routine;
  start.crtRoutine = crtRoutine;
  start.parameter = parameter;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stackSize) pthread_attr_setstacksize(&attributes, stackSize < 65536 ? 65536 : stackSize);
  pthread_t thread;
  int rc = pthread_create(&thread, &attributes, Trampoline, &start);
  pthread_attr_destroy(&attributes);
  if (rc != 0) return Fail(ErrorOfErrno(rc), nullptr);
  {
    std::unique_lock<std::mutex> lock(start.mutex);
    start.ready.wait(lock, [&] { return start.known; });
  }
  if (threadId) *threadId = object->tid();
  return handles::Insert(object, inherit ? HANDLE_FLAG_INHERIT : 0);
}

std::shared_ptr<ThreadObject> CurrentThreadObject() {
  DWORD tid = GetCurrentThreadId();
  {
    std::lock_guard<std::mutex> lock(g_threadsMutex);
    auto it = g_threads->find(tid);
    if (it != g_threads->end())
      if (auto object = it->second.lock()) return object;
  }
  // The main thread and others not created through StartThread get a fresh object on each call; it
  // is not entered in g_threads.
  ProcStat stat;
  ReadProcStat(getpid(), &stat, static_cast<pid_t>(tid));
  auto object = std::make_shared<ThreadObject>(getpid(), false, stat.startTime);
  object->set_tid(tid);
  return object;
}

std::shared_ptr<ThreadObject> ThreadFromHandle(HANDLE handle, DWORD neededAccess, DWORD* error) {
  std::shared_ptr<ThreadObject> object = handle == CurrentThreadPseudoHandle()
                                             ? CurrentThreadObject()
                                             : handles::LookupAs<ThreadObject>(handle, ObjectType::Thread);
  if (!object) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  // A neededAccess of 0 skips the rights check, as GetThreadId and GetProcessIdOfThread request.
  if (neededAccess && !handles::HasAccess(handle, neededAccess)) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  return object;
}

// The process that owns thread `tid`, from /proc/TID/status; 0 when there is no such thread.
pid_t OwnerOfThread(DWORD tid) {
  ProcStatus status;
  return ReadProcStatus(static_cast<pid_t>(tid), &status) ? status.tgid : 0;
}

}  // namespace

ObjectPtr WaitableFromHandle(HANDLE handle) {
  if (handle == CurrentProcessPseudoHandle()) return ProcessFromHandle(handle);
  if (handle == CurrentThreadPseudoHandle()) return CurrentThreadObject();
  return handles::Lookup(handle);
}

// Takes over resumeFd: a value of 0 or more makes the object start suspended, and Resume or the
// destructor closes it. The object counts as not started here, so its exit code reads as 0 once
// the thread has ended.
HANDLE InsertThreadOf(pid_t owner, DWORD tid, DWORD access, int resumeFd) {
  ProcStat stat;
  ReadProcStat(owner, &stat, static_cast<pid_t>(tid));
  auto object = std::make_shared<ThreadObject>(owner, false, stat.startTime, resumeFd);
  object->set_tid(tid);
  return handles::Insert(object, 0, access);
}

bool ThreadIdentity(HANDLE handle, DWORD* tid, DWORD* pid, DWORD* error) {
  return ThreadIdentity(handle, THREAD_QUERY_INFORMATION | THREAD_QUERY_LIMITED_INFORMATION, tid, pid, error);
}

bool ThreadIdentity(HANDLE handle, DWORD neededAccess, DWORD* tid, DWORD* pid, DWORD* error) {
  auto object = ThreadFromHandle(handle, neededAccess, error);
  if (!object) return false;
  *tid = object->tid();
  *pid = static_cast<DWORD>(object->owner());
  return true;
}

}  // namespace winplat

using namespace winplat;

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                           LPVOID parameter, DWORD creationFlags, LPDWORD threadId) {
  WINPLAT_INJECT("CreateThread", nullptr);
  if (!start) return Fail(ERROR_INVALID_PARAMETER, nullptr);
  return StartThread(stackSize, start, nullptr, parameter, creationFlags,
                     attributes && attributes->bInheritHandle, threadId);
}

HANDLE WINAPI CreateRemoteThread(HANDLE process, LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                 LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                                 LPDWORD threadId) {
  WINPLAT_INJECT("CreateRemoteThread", nullptr);
  DWORD error = 0;
  auto target = ProcessFromHandle(process, PROCESS_CREATE_THREAD, &error);
  if (!target) return Fail(error, nullptr);
  if (target->pid() != getpid()) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);  // no thread can be started inside another process
    return nullptr;
  }
  return CreateThread(attributes, stackSize, start, parameter, creationFlags, threadId);
}

uintptr_t _beginthreadex(void* security, unsigned stackSize, _beginthreadex_proc_type start, void* argument,
                         unsigned initFlag, unsigned* threadId) {
  WINPLAT_INJECT("_beginthreadex", 0);
  if (!start) {
    errno = EINVAL;
    return Fail(ERROR_INVALID_PARAMETER, 0);
  }
  auto* attributes = static_cast<LPSECURITY_ATTRIBUTES>(security);
  // Stays 0 when StartThread fails, and that 0 is then stored in *threadId, whereas CreateThread
  // leaves the caller's variable untouched on failure.
  DWORD tid = 0;
  HANDLE handle = StartThread(stackSize, nullptr, start, argument, initFlag,
                              attributes && attributes->bInheritHandle, &tid);
  if (threadId) *threadId = tid;
  return reinterpret_cast<uintptr_t>(handle);
}

HANDLE WINAPI OpenThread(DWORD desiredAccess, BOOL inheritHandle, DWORD threadId) {
  WINPLAT_INJECT("OpenThread", nullptr);
  if (threadId == 0) return Fail(ERROR_INVALID_PARAMETER, nullptr);
  DWORD flags = inheritHandle ? HANDLE_FLAG_INHERIT : 0;
  {
    // Threads started here are looked up first, since an object built from /proc would report exit
    // code 0 instead of the real one.
    std::lock_guard<std::mutex> lock(g_threadsMutex);
    auto it = g_threads->find(threadId);
    if (it != g_threads->end())
      if (auto object = it->second.lock()) return handles::Insert(object, flags, desiredAccess);
  }
  pid_t owner = OwnerOfThread(threadId);
  ProcStat stat;
  if (owner == 0 || !ReadProcStat(owner, &stat, static_cast<pid_t>(threadId)))
    return Fail(ERROR_INVALID_PARAMETER, nullptr);
  if (DWORD denied = AccessToProcess(owner))
    return Fail(denied == ERROR_INVALID_PARAMETER ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED, nullptr);
  auto object = std::make_shared<ThreadObject>(owner, false, stat.startTime);
  object->set_tid(threadId);
  return handles::Insert(object, flags, desiredAccess);
}

BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  WINPLAT_INJECT("GetExitCodeThread", FALSE);
  DWORD error = 0;
  auto object = ThreadFromHandle(thread, THREAD_QUERY_INFORMATION | THREAD_QUERY_LIMITED_INFORMATION, &error);
  if (!object) return Fail(error);
  if (!exitCode) return Fail(ERROR_NOACCESS);
  *exitCode = object->ExitCode();
  return TRUE;
}

DWORD WINAPI GetThreadId(HANDLE thread) {
  DWORD error = 0;
  auto object = ThreadFromHandle(thread, 0, &error);
  if (!object) return Fail(error, 0);
  return object->tid();
}

DWORD WINAPI GetProcessIdOfThread(HANDLE thread) {
  DWORD error = 0;
  auto object = ThreadFromHandle(thread, 0, &error);
  if (!object) return Fail(error, 0);
  return static_cast<DWORD>(object->owner());
}

DWORD WINAPI ResumeThread(HANDLE thread) {
  DWORD error = 0;
  auto object = ThreadFromHandle(thread, THREAD_SUSPEND_RESUME, &error);
  if (!object) return Fail(error, static_cast<DWORD>(-1));
  bool was;
  {
    // Read before Resume clears the flag, in a block of its own because Resume takes the same
    // lock. The first call on a suspended thread returns 1, the next one 0.
    std::lock_guard<std::mutex> lock(clock::SyncLock());
    was = object->suspended_;
  }
  object->Resume();
  return was ? 1 : 0;  // the previous suspend count
}

}  // extern "C"
