// Mutexes (recursive, named in one process-wide namespace, abandoned when the owning thread
// ends), events, and WaitForSingleObject/WaitForMultipleObjects over every waitable object.
#include <poll.h>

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
constexpr DWORD kErrorFilenameExcedRange = 206;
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

class Mutex : public WaitableObject, public std::enable_shared_from_this<Mutex> {
 public:
  explicit Mutex(std::wstring name) : WaitableObject(ObjectType::Mutex), name_(std::move(name)) {}
  std::wstring KernelName() const override { return name_; }
  const wchar_t* TypeName() const override { return L"Mutant"; }

  bool SignaledFor(DWORD tid) const override { return owner_ == 0 || owner_ == tid; }

  DWORD Acquire(DWORD tid) override {
    if (owner_ == tid) {
      ++count_;
      return WAIT_OBJECT_0;
    }
    owner_ = tid;
    count_ = 1;
    if (!t_ownedGone) t_owned.list.push_back(weak_from_this());
    if (abandoned_) {
      abandoned_ = false;
      return WAIT_ABANDONED;
    }
    return WAIT_OBJECT_0;
  }

  bool Recursible(DWORD tid) const { return owner_ != tid || count_ < kMaxRecursion; }

  // Returns false when `tid` does not own the mutex.
  bool Release(DWORD tid) {
    if (owner_ != tid || count_ == 0) return false;
    if (--count_ == 0) {
      owner_ = 0;
      Forget();
      // A free mutex satisfies only the waits that include it. A lock taken and released many
      // times a second (the trace logger's) would otherwise wake every sleeping wait in the
      // process on each release.
      if (waiters > 0) clock::NotifySyncChanged();
    }
    return true;
  }

  void Abandon(DWORD tid) {
    if (owner_ != tid) return;
    owner_ = 0;
    count_ = 0;
    abandoned_ = true;
    clock::NotifySyncChanged();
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
  DWORD owner_ = 0;
  DWORD count_ = 0;
  bool abandoned_ = false;
};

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
    if (value) clock::NotifySyncChanged();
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
  if (wcslen(name) > kMaxNameLength) return Fail(kErrorFilenameExcedRange, false);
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

DWORD WaitOn(const std::vector<std::shared_ptr<WaitableObject>>& objects, bool waitAll, DWORD milliseconds) {
  DWORD tid = GetCurrentThreadId();
  uint64_t deadline = clock::DeadlineAfter(milliseconds);
  std::unique_lock<std::mutex> lock(clock::SyncLock());
  // Counted while the lock is held, released with it on every way out (the guard is destroyed
  // before the lock).
  struct Counted {
    const std::vector<std::shared_ptr<WaitableObject>>& objects;
    explicit Counted(const std::vector<std::shared_ptr<WaitableObject>>& o) : objects(o) {
      for (auto& object : objects) ++object->waiters;
    }
    ~Counted() {
      for (auto& object : objects) --object->waiters;
    }
  } counted(objects);
  DWORD result = WAIT_TIMEOUT;
  auto ready = [&]() {
    if (waitAll) {
      for (auto& o : objects)
        if (!o->SignaledFor(tid)) return false;
      DWORD outcome = WAIT_OBJECT_0;
      for (size_t i = 0; i < objects.size(); ++i)
        if (objects[i]->Acquire(tid) == WAIT_ABANDONED) outcome = WAIT_ABANDONED_0 + static_cast<DWORD>(i);
      result = outcome;
      return true;
    }
    for (size_t i = 0; i < objects.size(); ++i) {
      if (objects[i]->SignaledFor(tid)) {
        DWORD outcome = objects[i]->Acquire(tid);
        result = (outcome == WAIT_ABANDONED ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
        return true;
      }
    }
    return false;
  };
  bool polled = false;
  for (auto& o : objects) polled = polled || o->Polled();
  if (!polled) {
    clock::WaitUntil(lock, deadline, ready);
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
    if (clock::WaitUntil(lock, until, ready) || until == deadline) return result;
  }
}

}  // namespace
}  // namespace winplat

using namespace winplat;

extern "C" {

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) {
  WINPLAT_INJECT("CreateMutexW", nullptr);
  DWORD tid = GetCurrentThreadId();
  return CreateNamed<Mutex>(
      name, ObjectType::Mutex, attributes, [](const std::wstring& n) { return std::make_shared<Mutex>(n); },
      [&](Mutex& m) {
        if (initialOwner) m.Acquire(tid);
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
  std::lock_guard<std::mutex> lock(clock::SyncLock());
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
  {
    std::lock_guard<std::mutex> lock(clock::SyncLock());
    if (object->type() == ObjectType::Mutex &&
        !static_cast<Mutex*>(object.get())->Recursible(GetCurrentThreadId())) {
      SetLastError(ERROR_NOT_OWNER);  // the recursion count would overflow
      return WAIT_FAILED;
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
