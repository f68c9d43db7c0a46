// The process-wide handle table, CloseHandle and DuplicateHandle, the per-thread last error and
// the identifiers of the current process and thread.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <vector>

#include <pthread.h>

#include "faults.h"
#include "objects.h"
#include "winplat/handles.h"
#include "winplat/testing.h"

namespace winplat::handles {
namespace {

struct Slot {
  ObjectPtr object;
  DWORD flags = 0;
  DWORD access = 0;
};

// Handle values are multiples of four, as on Windows; slot i is handle (i + 1) * 4. Freed slots
// are reused oldest first, so a stale handle value stays invalid for as long as possible. The
// queue of freed slots is a deque, so that it holds only the slots that are free now: a vector
// read from a moving head kept every slot ever freed for as long as any freed slot was waiting,
// which under a steady load of opens and closes is always, and grew by every close.
struct Table {
  std::mutex mutex;
  std::vector<Slot> slots;
  std::deque<size_t> freeSlots;
  size_t open = 0;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: handles may be closed during static teardown
  return *t;
}

bool SlotOf(HANDLE handle, size_t* index) {
  auto value = reinterpret_cast<uintptr_t>(handle);
  if (value == 0 || value % 4 != 0) return false;
  size_t i = value / 4 - 1;
  Table& t = table();
  if (i >= t.slots.size() || !t.slots[i].object) return false;
  *index = i;
  return true;
}

}  // namespace

HANDLE Insert(ObjectPtr object, DWORD flags, DWORD access) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  size_t index;
  if (!t.freeSlots.empty()) {
    index = t.freeSlots.front();
    t.freeSlots.pop_front();
  } else {
    index = t.slots.size();
    t.slots.emplace_back();
  }
  t.slots[index].object = std::move(object);
  t.slots[index].flags = flags & (HANDLE_FLAG_INHERIT | HANDLE_FLAG_PROTECT_FROM_CLOSE);
  t.slots[index].access = access;
  ++t.open;
  return reinterpret_cast<HANDLE>((index + 1) * 4);
}

ObjectPtr Lookup(HANDLE handle) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  size_t index;
  if (!SlotOf(handle, &index)) return nullptr;
  return t.slots[index].object;
}

ObjectPtr Remove(HANDLE handle) {
  ObjectPtr object;
  {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    size_t index;
    if (!SlotOf(handle, &index)) return nullptr;
    object = std::move(t.slots[index].object);
    t.slots[index] = Slot{};
    t.freeSlots.push_back(index);
    --t.open;
  }
  return object;  // released outside the table lock: destructors may take other locks
}

bool GetFlags(HANDLE handle, DWORD* flags) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  size_t index;
  if (!SlotOf(handle, &index)) return false;
  *flags = t.slots[index].flags;
  return true;
}

bool GetAccess(HANDLE handle, DWORD* access) {
  if (handle == CurrentProcessPseudoHandle() || handle == CurrentThreadPseudoHandle()) {
    *access = kAllAccess;
    return true;
  }
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  size_t index;
  if (!SlotOf(handle, &index)) return false;
  *access = t.slots[index].access;
  return true;
}

bool HasAccess(HANDLE handle, DWORD anyOf) {
  DWORD access = 0;
  return GetAccess(handle, &access) && (access & anyOf) != 0;
}

bool SetFlags(HANDLE handle, DWORD mask, DWORD flags) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  size_t index;
  if (!SlotOf(handle, &index)) return false;
  mask &= HANDLE_FLAG_INHERIT | HANDLE_FLAG_PROTECT_FROM_CLOSE;
  t.slots[index].flags = (t.slots[index].flags & ~mask) | (flags & mask);
  return true;
}

size_t CountFor(const Object* object) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  size_t n = 0;
  for (const Slot& s : t.slots)
    if (s.object.get() == object) ++n;
  return n;
}

size_t Count() {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.open;
}

}  // namespace winplat::handles

namespace {
thread_local DWORD t_lastError = 0;

// The process and thread identifiers, read once per thread (and again after a fork, in the
// child): the logger and every process call ask for them, and each ask was a system call.
std::atomic<uint64_t> g_forkGeneration{1};
struct CachedIds {
  uint64_t generation = 0;
  DWORD pid = 0;
  DWORD tid = 0;
};
thread_local CachedIds t_ids;

const CachedIds& Ids() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { g_forkGeneration.fetch_add(1); });
    return true;
  }();
  (void)registered;
  uint64_t generation = g_forkGeneration.load(std::memory_order_relaxed);
  if (t_ids.generation != generation) {
    t_ids.pid = static_cast<DWORD>(getpid());
    t_ids.tid = static_cast<DWORD>(syscall(SYS_gettid));
    t_ids.generation = generation;
  }
  return t_ids;
}

bool IsPseudo(HANDLE h) {
  return h == winplat::CurrentProcessPseudoHandle() || h == winplat::CurrentThreadPseudoHandle();
}
}  // namespace

using namespace winplat;

extern "C" {

DWORD WINAPI GetLastError(void) { return t_lastError; }
void WINAPI SetLastError(DWORD error) { t_lastError = error; }

HANDLE WINAPI GetCurrentProcess(void) { return CurrentProcessPseudoHandle(); }
HANDLE WINAPI GetCurrentThread(void) { return CurrentThreadPseudoHandle(); }
DWORD WINAPI GetCurrentProcessId(void) { return Ids().pid; }
DWORD WINAPI GetCurrentThreadId(void) { return Ids().tid; }

BOOL WINAPI CloseHandle(HANDLE handle) {
  WINPLAT_INJECT("CloseHandle", FALSE);
  if (IsPseudo(handle)) return TRUE;  // closing a pseudo handle is a no-op on Windows
  DWORD flags = 0;
  if (!handles::GetFlags(handle, &flags)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A find handle is closed with FindClose, not CloseHandle.
  ObjectPtr object = handles::Lookup(handle);
  if ((flags & HANDLE_FLAG_PROTECT_FROM_CLOSE) || (object && object->type() == ObjectType::Find)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object.reset();
  if (!handles::Remove(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess,
                            LPHANDLE targetHandle, DWORD desiredAccess, BOOL inheritHandle, DWORD options) {
  WINPLAT_INJECT("DuplicateHandle", FALSE);
  // Only handles of this process can be duplicated into this process here.
  if (sourceProcess != CurrentProcessPseudoHandle() || targetProcess != CurrentProcessPseudoHandle()) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  ObjectPtr object = handles::Lookup(sourceHandle);
  if (!object || object->type() == ObjectType::Find) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD access = handles::kAllAccess;
  handles::GetAccess(sourceHandle, &access);
  if (!(options & DUPLICATE_SAME_ACCESS)) access = desiredAccess;
  if (options & DUPLICATE_CLOSE_SOURCE) handles::Remove(sourceHandle);
  HANDLE copy = handles::Insert(std::move(object), inheritHandle ? HANDLE_FLAG_INHERIT : 0, access);
  if (targetHandle) {
    *targetHandle = copy;
  } else {
    handles::Remove(copy);  // Windows allows a null target: the copy is made and closed at once
  }
  return TRUE;
}

BOOL WINAPI GetHandleInformation(HANDLE handle, LPDWORD flags) {
  if (!flags) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD value = 0;
  if (!handles::GetFlags(handle, &value)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *flags = value;
  return TRUE;
}

BOOL WINAPI SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) {
  WINPLAT_INJECT("SetHandleInformation", FALSE);
  if (!handles::SetFlags(handle, mask, flags)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"

namespace winplat::testing {
size_t OpenHandleCount() { return handles::Count(); }
}  // namespace winplat::testing
