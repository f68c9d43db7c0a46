// Mutexes (recursive, named in one process-wide namespace, abandoned when the owning thread
// ends), events, and WaitForSingleObject/WaitForMultipleObjects over every waitable object.
#include <linux/futex.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <vector>

#include "errors.h"
#include "clock.h"
#include "faults.h"
#include "sync.h"
#include "winplat/handles.h"
#include "winplat/sync.h"
#include "winplat/testing.h"

namespace winplat {
namespace {

constexpr size_t kMaxNameLength = MAX_PATH;
constexpr DWORD kMaxRecursion = 0x7FFFFFFF;

class Mutex;

// Mutexes owned by the current thread, abandoned by the thread's exit.
struct OwnedMutexes {
  std::vector<std::weak_ptr<Mutex>> list;
  ~OwnedMutexes();
};
thread_local OwnedMutexes t_owned;
// Set once the thread's list is destroyed: at exit a thread's thread_local objects go before the
// globals, whose destructors (a logger's, say) may still take and release mutexes.
thread_local bool t_ownedGone = false;

bool Satisfiable(const ObjectWait& wait);
}  // namespace

// Satisfies `wait` if its objects allow it now, taking them (sync lock held).
bool TrySatisfy(ObjectWait& wait);

namespace {

// The futex calls on a 32-bit word of this process.
static_assert(sizeof(std::atomic<DWORD>) == sizeof(uint32_t) && std::atomic<DWORD>::is_always_lock_free);
void FutexWait(std::atomic<DWORD>* word, DWORD expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void FutexWake(std::atomic<DWORD>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Ownership is an atomic word, so that taking a free mutex and releasing one that nobody waits
// for never touch the sync lock: the trace logger takes and releases its mutex for every message
// on every thread. A waiter counts itself in `sleepers_` before its last look at the owner, and a
// release clears the owner before it looks at that count, so one of the two always sees the
// other and no release is missed.
class Mutex : public WaitableObject, public std::enable_shared_from_this<Mutex> {
 public:
  explicit Mutex(std::wstring name) : WaitableObject(ObjectType::Mutex), name_(std::move(name)) {}
  std::wstring KernelName() const override { return name_; }
  const wchar_t* TypeName() const override { return L"Mutant"; }

  bool SignaledFor(DWORD tid) const override {
    DWORD owner = owner_.load(std::memory_order_seq_cst);  // after a waiter counted itself
    return owner == 0 || owner == tid;
  }

  // Takes the mutex for `tid`, again if it is already `tid`'s. Returns WAIT_OBJECT_0 or
  // WAIT_ABANDONED, or WAIT_TIMEOUT when another thread holds it (it may have been taken since
  // SignaledFor looked).
  DWORD Acquire(DWORD tid) override {
    if (owner_.load(std::memory_order_relaxed) == tid) {  // only the owner writes its own id
      ++count_;
      return WAIT_OBJECT_0;
    }
    DWORD expected = 0;
    if (!owner_.compare_exchange_strong(expected, tid, std::memory_order_seq_cst)) return WAIT_TIMEOUT;
    count_ = 1;
    return abandoned_.exchange(false, std::memory_order_acq_rel) ? WAIT_ABANDONED : WAIT_OBJECT_0;
  }

  // A wait without limit on this mutex alone sleeps on the owner word itself (a futex), as a lock
  // of the C library does: the trace logger's mutex, taken for every message on every thread, then
  // changes hands with one system call at most instead of rounds of the sync lock. No clock is
  // involved, so nothing but a release needs to wake it.
  DWORD TakeWithoutLimit(DWORD tid) {
    futexSleepers_.fetch_add(1, std::memory_order_seq_cst);
    DWORD outcome;
    for (;;) {
      outcome = Acquire(tid);
      if (outcome != WAIT_TIMEOUT) break;
      const DWORD owner = owner_.load(std::memory_order_seq_cst);
      if (owner != 0) FutexWait(&owner_, owner);  // returns at once if the owner has changed
    }
    futexSleepers_.fetch_sub(1, std::memory_order_seq_cst);
    return outcome;
  }

  // Gives back a take of this wait that cannot stand (a wait for all whose other objects were
  // taken in between); called with the sync lock held.
  void Untake(DWORD tid, DWORD outcome) {
    if (owner_.load(std::memory_order_relaxed) != tid) return;
    if (--count_ > 0) return;
    if (outcome == WAIT_ABANDONED) abandoned_.store(true, std::memory_order_release);
    owner_.store(0, std::memory_order_seq_cst);
    WakeFutexSleeper();
    WakeOne();
  }

  bool Recursible(DWORD tid) const {
    return owner_.load(std::memory_order_relaxed) != tid || count_ < kMaxRecursion;
  }

  // Called by the thread that has just taken the mutex, so that its exit abandons it.
  void NoteTaken() {
    if (count_ != 1 || t_ownedGone) return;  // a recursive take is already noted
    t_owned.list.push_back(weak_from_this());
  }

  // Returns false when `tid` does not own the mutex. Takes the sync lock only when a wait is
  // queued on the mutex, to wake one of them.
  bool Release(DWORD tid) {
    if (owner_.load(std::memory_order_relaxed) != tid || count_ == 0) return false;
    if (--count_ > 0) return true;
    Forget();
    owner_.store(0, std::memory_order_seq_cst);
    WakeFutexSleeper();
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      std::lock_guard<std::mutex> lock(clock::SyncLock());
      WakeOne();
    }
    return true;
  }

  // Called with the sync lock held by the exit of the owning thread.
  void Abandon(DWORD tid) {
    if (owner_.load(std::memory_order_relaxed) != tid) return;
    count_ = 0;
    abandoned_.store(true, std::memory_order_release);
    owner_.store(0, std::memory_order_seq_cst);
    WakeFutexSleeper();
    WakeOne();
  }

  // A wait queued on this mutex is about to look at its owner for the last time before it sleeps
  // (sync lock held), or leaves.
  void CountSleeper(int delta) { sleepers_.fetch_add(delta, std::memory_order_seq_cst); }

  // Wakes the oldest queued wait, unless one woken already has yet to look (sync lock held). The
  // mutex is not handed over: the woken thread takes it if it is still free when it runs, and
  // otherwise waits again for the next release. A handed-over mutex would stay unusable until its
  // new owner was scheduled, and a mutex held for a moment by many threads would then move at the
  // pace of thread wake-ups.
  // `except` is a wait that passes a wake-up on and is about to sleep itself.
  void WakeOne(const ObjectWait* except = nullptr) {
    if (owner_.load(std::memory_order_seq_cst) != 0) return;
    for (ObjectWait* wait : queued)
      if (wait->woken) return;
    for (ObjectWait* wait : queued) {
      if (wait == except || wait->done || !Satisfiable(*wait)) continue;
      wait->woken = true;
      wait->changed.notify_one();
      return;
    }
  }

 private:
  void Forget() {
    if (t_ownedGone) return;
    auto& list = t_owned.list;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->lock().get() == this) {
        list.erase(it);
        return;
      }
    }
  }

  std::wstring name_;
  std::atomic<DWORD> owner_{0};
  DWORD count_ = 0;  // touched by the owner only
  std::atomic<bool> abandoned_{false};
  std::atomic<int> sleepers_{0};       // queued waits (WaitOn)
  std::atomic<int> futexSleepers_{0};  // waits without limit on the owner word

  void WakeFutexSleeper() {
    if (futexSleepers_.load(std::memory_order_seq_cst) > 0) FutexWake(&owner_, 1);
  }
};

Mutex* AsMutex(WaitableObject& object) {
  return object.type() == ObjectType::Mutex ? static_cast<Mutex*>(&object) : nullptr;
}

// True when `wait` would be satisfied by the objects as they are now (sync lock held).
bool Satisfiable(const ObjectWait& wait) {
  for (auto& object : *wait.objects) {
    const bool signaled = object->SignaledFor(wait.tid);
    if (signaled && !wait.waitAll) return true;
    if (!signaled && wait.waitAll) return false;
  }
  return wait.waitAll;
}

OwnedMutexes::~OwnedMutexes() {
  DWORD tid = GetCurrentThreadId();
  std::lock_guard<std::mutex> lock(clock::SyncLock());
  for (auto& weak : list)
    if (auto mutex = weak.lock()) mutex->Abandon(tid);
  list.clear();
  t_ownedGone = true;
}

class Event : public WaitableObject {
 public:
  Event(std::wstring name, bool manual, bool state)
      : WaitableObject(ObjectType::Event), name_(std::move(name)), manual_(manual), state_(state) {}
  std::wstring KernelName() const override { return name_; }
  const wchar_t* TypeName() const override { return L"Event"; }
  bool SignaledFor(DWORD) const override { return state_; }
  DWORD Acquire(DWORD) override {
    if (!manual_) state_ = false;
    return WAIT_OBJECT_0;
  }
  void Set(bool value) {
    state_ = value;
    if (value) SignalWaiters();
  }

 private:
  std::wstring name_;
  bool manual_;
  bool state_;
};

// The namespace of named objects: kernel name to object, while any handle keeps it alive.
std::mutex g_namesMutex;
std::map<std::wstring, std::weak_ptr<Object>>* g_names = new std::map<std::wstring, std::weak_ptr<Object>>;

bool KernelNameFor(LPCWSTR name, std::wstring* kernelName) {
  if (!name || !*name) {
    kernelName->clear();
    return true;
  }
  if (wcslen(name) > kMaxNameLength) return Fail(ERROR_FILENAME_EXCED_RANGE, false);
  // "Global\\" names the global namespace, which is \\BaseNamedObjects itself: "Global\\X" is
  // \\BaseNamedObjects\\X. Our programs run as services do, in session 0, whose own names live
  // there too, so "X" is the same object.
  static constexpr wchar_t kGlobalPrefix[] = L"Global\\";
  constexpr size_t kGlobalPrefixLength = sizeof kGlobalPrefix / sizeof kGlobalPrefix[0] - 1;
  if (wcsncmp(name, kGlobalPrefix, kGlobalPrefixLength) == 0) name += kGlobalPrefixLength;
  *kernelName = std::wstring(L"\\BaseNamedObjects\\") + name;
  return true;
}

// Creates an object of `type` under `name`, or opens the existing one (ERROR_ALREADY_EXISTS).
template <typename T, typename Make>
HANDLE CreateNamed(LPCWSTR name, ObjectType type, LPSECURITY_ATTRIBUTES attributes, Make make,
                   const std::function<void(T&)>& onCreated) {
  std::wstring kernelName;
  if (!KernelNameFor(name, &kernelName)) return nullptr;
  DWORD flags = attributes && attributes->bInheritHandle ? HANDLE_FLAG_INHERIT : 0;
  std::shared_ptr<T> object;
  bool existed = false;
  {
    std::lock_guard<std::mutex> lock(g_namesMutex);
    if (!kernelName.empty()) {
      auto it = g_names->find(kernelName);
      if (it != g_names->end()) {
        if (ObjectPtr found = it->second.lock()) {
          if (found->type() != type) {
            SetLastError(ERROR_INVALID_HANDLE);  // the name belongs to an object of another type
            return nullptr;
          }
          object = std::static_pointer_cast<T>(found);
          existed = true;
        }
      }
    }
    if (!object) {
      object = make(kernelName);
      if (!kernelName.empty()) (*g_names)[kernelName] = object;
    }
  }
  if (!existed && onCreated) {
    std::lock_guard<std::mutex> lock(clock::SyncLock());
    onCreated(*object);
  }
  HANDLE handle = handles::Insert(object, flags);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

// The waitable object behind `handle`, or null with the last error set.
std::shared_ptr<WaitableObject> LookupWaitable(HANDLE handle) {
  ObjectPtr object = WaitableFromHandle(handle);
  if (!object || !object->Waitable()) return Fail(ERROR_INVALID_HANDLE, nullptr);
  // Waiting on a process or a thread needs the synchronize right on that handle.
  if ((object->type() == ObjectType::Process || object->type() == ObjectType::Thread) &&
      !handles::HasAccess(handle, SYNCHRONIZE)) {
    return Fail(ERROR_ACCESS_DENIED, nullptr);
  }
  return std::static_pointer_cast<WaitableObject>(object);
}

// Takes a free mutex without the sync lock. When `spin` is set and the mutex is held, it looks
// again for a few microseconds before giving up: a mutex held for a moment (a map lookup) is then
// taken without a sleep and a wake-up.
DWORD TakeWithoutSleeping(Mutex& mutex, DWORD tid, bool spin) {
  constexpr int kSpins = 200;
  DWORD outcome = mutex.Acquire(tid);
  for (int i = 0; spin && outcome == WAIT_TIMEOUT && i < kSpins; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
    if (mutex.SignaledFor(tid)) outcome = mutex.Acquire(tid);
  }
  return outcome;
}

// Notes the mutexes that a satisfied wait of the current thread has taken.
void NoteTaken(const ObjectWait& wait) {
  if (!wait.done || wait.result == WAIT_TIMEOUT) return;
  const auto& objects = *wait.objects;
  for (size_t i = 0; i < objects.size(); ++i) {
    bool taken = wait.waitAll || (wait.result >= WAIT_ABANDONED_0 ? wait.result - WAIT_ABANDONED_0 : wait.result - WAIT_OBJECT_0) == i;
    if (taken && objects[i]->type() == ObjectType::Mutex) static_cast<Mutex*>(objects[i].get())->NoteTaken();
  }
}

// The least real time that a timed wait on a thread lasts on a stepping clock before it runs out
// (or its own length, when shorter): far more than any logon or other step a thread takes, even
// on a loaded machine.
constexpr uint64_t kStepThreadWaitFloorMs = 5000;

DWORD WaitOn(const std::vector<std::shared_ptr<WaitableObject>>& objects, bool waitAll, DWORD milliseconds) {
  uint64_t deadline = clock::DeadlineAfter(milliseconds);
  std::unique_lock<std::mutex> lock(clock::SyncLock());
  ObjectWait wait;
  wait.tid = GetCurrentThreadId();
  wait.waitAll = waitAll;
  wait.objects = &objects;
  // Queued while the lock is held, and taken off the queues with it on every way out (the guard
  // is destroyed before the lock); then the mutexes it took are noted as this thread's.
  struct Queued {
    ObjectWait& wait;
    explicit Queued(ObjectWait& w) : wait(w) {
      for (auto& object : *wait.objects) {
        object->queued.push_back(&wait);
        if (Mutex* mutex = AsMutex(*object)) mutex->CountSleeper(1);
      }
    }
    ~Queued() {
      for (auto& object : *wait.objects) {
        auto& queue = object->queued;
        for (auto it = queue.begin(); it != queue.end(); ++it) {
          if (*it == &wait) {
            queue.erase(it);
            break;
          }
        }
        // A release that woke this wait is passed on to another, if the mutex is still free.
        if (Mutex* mutex = AsMutex(*object)) {
          mutex->CountSleeper(-1);
          mutex->WakeOne();
        }
      }
      NoteTaken(wait);
    }
  } queued(wait);
  DWORD& result = wait.result;
  auto ready = [&]() {
    const bool woken = wait.woken;
    wait.woken = false;
    if (wait.done || TrySatisfy(wait)) return true;
    // Woken by a release and still not satisfied (a wait for all whose other objects are not
    // ready): the release goes to another wait that it can satisfy.
    if (woken)
      for (auto& object : objects)
        if (Mutex* mutex = AsMutex(*object)) mutex->WakeOne(&wait);
    return false;
  };
  bool polled = false;
  bool onThread = false;
  for (auto& o : objects) {
    polled = polled || o->Polled();
    onThread = onThread || o->type() == ObjectType::Thread;
  }
  if (!polled) {
    // A thread ends when its code has run, and the stepping clock charges nothing for code that
    // runs (a logon on a thread of its own, say): such a wait gets real time to see it end.
    clock::WaitUntil(lock, deadline, ready, wait, onThread ? kStepThreadWaitFloorMs : 0);
    return result;
  }
  // Objects that all have a descriptor (processes) are waited for in poll(), which wakes the
  // moment one ends; anything else is re-checked about every 5 ms of real time.
  std::vector<pollfd> fds;
  for (auto& o : objects) {
    if (o->PollFd() < 0) {
      fds.clear();
      break;
    }
    fds.push_back({o->PollFd(), POLLIN, 0});
  }
  if (!fds.empty()) {
    std::optional<clock::TimedWait> timed;
    if (deadline != UINT64_MAX) timed.emplace(deadline);
    for (;;) {
      if (ready()) return result;
      uint64_t now = clock::NowMs();
      if (now >= deadline) return result;
      const int realMs = timed ? timed->NextRealMs(now, 50) : 50;
      if (realMs == 0) continue;  // a stepping clock has just reached the deadline
      lock.unlock();
      poll(fds.data(), fds.size(), realMs);
      lock.lock();
    }
  }
  const uint64_t sliceMs = static_cast<uint64_t>(5 * clock::Scale()) + 1;  // about 5 ms of real time
  for (;;) {
    uint64_t now = clock::NowMs();
    uint64_t until = (now >= deadline || deadline - now <= sliceMs) ? deadline : now + sliceMs;
    if (clock::WaitUntil(lock, until, ready, wait) || until == deadline) return result;
  }
}

}  // namespace

bool TrySatisfy(ObjectWait& wait) {
  if (wait.done) return true;
  const auto& objects = *wait.objects;
  if (wait.waitAll) {
    if (!Satisfiable(wait)) return false;
    // The mutexes first: they alone can have been taken by another thread since the look, and
    // then the takes of this attempt are given back.
    std::vector<DWORD> outcomes(objects.size(), WAIT_TIMEOUT);
    for (size_t i = 0; i < objects.size(); ++i) {
      if (!AsMutex(*objects[i])) continue;
      outcomes[i] = objects[i]->Acquire(wait.tid);
      if (outcomes[i] != WAIT_TIMEOUT) continue;
      for (size_t j = 0; j < i; ++j)
        if (Mutex* mutex = AsMutex(*objects[j])) mutex->Untake(wait.tid, outcomes[j]);
      return false;
    }
    DWORD outcome = WAIT_OBJECT_0;
    for (size_t i = 0; i < objects.size(); ++i) {
      if (!AsMutex(*objects[i])) outcomes[i] = objects[i]->Acquire(wait.tid);
      if (outcomes[i] == WAIT_ABANDONED) outcome = WAIT_ABANDONED_0 + static_cast<DWORD>(i);
    }
    wait.result = outcome;
    wait.done = true;
    return true;
  }
  for (size_t i = 0; i < objects.size(); ++i) {
    if (!objects[i]->SignaledFor(wait.tid)) continue;
    DWORD outcome = objects[i]->Acquire(wait.tid);
    if (outcome == WAIT_TIMEOUT) continue;  // a mutex taken since the look
    wait.result = (outcome == WAIT_ABANDONED ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
    wait.done = true;
    return true;
  }
  return false;
}

void WaitableObject::SignalWaiters() {
  for (ObjectWait* wait : queued) {
    if (!wait->done && TrySatisfy(*wait)) wait->changed.notify_one();
  }
}

}  // namespace winplat

using namespace winplat;

extern "C" {

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) {
  WINPLAT_INJECT("CreateMutexW", nullptr);
  DWORD tid = GetCurrentThreadId();
  return CreateNamed<Mutex>(
      name, ObjectType::Mutex, attributes, [](const std::wstring& n) { return std::make_shared<Mutex>(n); },
      [&](Mutex& m) {
        if (!initialOwner) return;
        m.Acquire(tid);
        m.NoteTaken();
      });
}

HANDLE WINAPI OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name) {
  WINPLAT_INJECT("OpenMutexW", nullptr);
  std::wstring kernelName;
  if (!name || !*name) return Fail(ERROR_INVALID_PARAMETER, nullptr);
  if (!KernelNameFor(name, &kernelName)) return nullptr;
  ObjectPtr found;
  {
    std::lock_guard<std::mutex> lock(g_namesMutex);
    auto it = g_names->find(kernelName);
    if (it != g_names->end()) found = it->second.lock();
  }
  if (!found) return Fail(ERROR_FILE_NOT_FOUND, nullptr);
  if (found->type() != ObjectType::Mutex) return Fail(ERROR_INVALID_HANDLE, nullptr);
  return handles::Insert(found, inheritHandle ? HANDLE_FLAG_INHERIT : 0);
}

BOOL WINAPI ReleaseMutex(HANDLE mutex) {
  WINPLAT_INJECT("ReleaseMutex", FALSE);
  auto object = handles::LookupAs<Mutex>(mutex, ObjectType::Mutex);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  if (!object->Release(GetCurrentThreadId())) return Fail(ERROR_NOT_OWNER);
  return TRUE;
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  WINPLAT_INJECT("CreateEventW", nullptr);
  bool manual = manualReset != FALSE;
  bool state = initialState != FALSE;
  return CreateNamed<Event>(
      name, ObjectType::Event, attributes,
      [&](const std::wstring& n) { return std::make_shared<Event>(n, manual, state); }, nullptr);
}

static BOOL SetEventState(HANDLE event, bool value) {
  auto object = handles::LookupAs<Event>(event, ObjectType::Event);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> lock(clock::SyncLock());
  object->Set(value);
  return TRUE;
}

BOOL WINAPI SetEvent(HANDLE event) { return SetEventState(event, true); }
BOOL WINAPI ResetEvent(HANDLE event) { return SetEventState(event, false); }

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  WINPLAT_INJECT("WaitForSingleObject", WAIT_FAILED);
  auto object = LookupWaitable(handle);
  if (!object) return WAIT_FAILED;
  if (Mutex* mutex = AsMutex(*object)) {
    const DWORD tid = GetCurrentThreadId();
    if (!mutex->Recursible(tid)) {
      SetLastError(ERROR_NOT_OWNER);  // the recursion count would overflow
      return WAIT_FAILED;
    }
    const DWORD outcome = TakeWithoutSleeping(*mutex, tid, milliseconds != 0);
    if (outcome != WAIT_TIMEOUT) {
      mutex->NoteTaken();
      return outcome;
    }
    if (milliseconds == 0) return WAIT_TIMEOUT;
    if (milliseconds == INFINITE) {
      const DWORD taken = mutex->TakeWithoutLimit(tid);
      mutex->NoteTaken();
      return taken;
    }
  }
  return WaitOn({object}, false, milliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handlesIn, BOOL waitAll, DWORD milliseconds) {
  WINPLAT_INJECT("WaitForMultipleObjects", WAIT_FAILED);
  constexpr DWORD kMaximumWaitObjects = 64;
  if (count == 0 || count > kMaximumWaitObjects || !handlesIn) return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  std::vector<std::shared_ptr<WaitableObject>> objects;
  for (DWORD i = 0; i < count; ++i) {
    auto object = LookupWaitable(handlesIn[i]);
    if (!object) return WAIT_FAILED;
    if (waitAll) {
      for (auto& other : objects)
        if (other == object) {
          SetLastError(ERROR_INVALID_PARAMETER);  // the same object twice in a wait-all
          return WAIT_FAILED;
        }
    }
    objects.push_back(std::move(object));
  }
  return WaitOn(objects, waitAll != FALSE, milliseconds);
}

}  // extern "C"
