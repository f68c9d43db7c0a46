// Tool Help snapshots: the process table (and optionally every thread) read from /proc at
// CreateToolhelp32Snapshot, and walked from that frozen copy. The copy is a picture of a moment
// after the request: a process or thread that started after that moment is left out.
#include <new>
#include <string>
#include <vector>

#include "clock.h"
#include "errors.h"
#include "faults.h"
#include "objects.h"
#include "proc_files.h"
#include "process_table.h"
#include "winplat/handles.h"
#include "winplat/testing.h"
#include "winplat/toolhelp.h"

namespace winplat {
namespace {

// A snapshot handle's object: the table it was given (shared with every other caller of the same
// reading) and its own cursors over it.
class Snapshot : public Object {
 public:
  Snapshot() : Object(ObjectType::Snapshot) {}
  const wchar_t* TypeName() const override { return L"Snapshot"; }
  std::shared_ptr<const ProcessTable> table;
  std::vector<THREADENTRY32> threads;
  size_t nextProcess = 0;
  size_t nextThread = 0;
  bool hasProcesses = false;
  bool hasThreads = false;
};

void AddThreads(Snapshot& s, pid_t pid, uint64_t began) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (pid_t tid : ListIds(dir.c_str())) {
    ProcStat stat;
    if (!ReadProcStat(pid, &stat, tid)) continue;  // the thread ended while we looked
    if (stat.startTime > began) continue;          // started after the snapshot began
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    entry.th32ThreadID = static_cast<DWORD>(tid);
    entry.th32OwnerProcessID = static_cast<DWORD>(pid);
    entry.tpBasePri = BasePriority(stat.nice);
    s.threads.push_back(entry);
  }
}

template <typename Entry>
BOOL Step(HANDLE handle, Entry* entry, bool first, bool threads) {
  auto s = handles::LookupAs<Snapshot>(handle, ObjectType::Snapshot);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  if (!entry) return Fail(ERROR_INVALID_PARAMETER);
  if (entry->dwSize < sizeof(Entry)) return Fail(ERROR_BAD_LENGTH);
  size_t& next = threads ? s->nextThread : s->nextProcess;
  if (first) next = 0;
  bool present = threads ? s->hasThreads : s->hasProcesses;
  size_t count = threads ? s->threads.size() : s->table->processes.size();
  if (!present || next >= count) return Fail(ERROR_NO_MORE_FILES);
  if constexpr (sizeof(Entry) == sizeof(THREADENTRY32)) {
    *entry = s->threads[next++];
  } else {
    *entry = s->table->processes[next];
    CompleteName(*s->table, next++, entry);
  }
  return TRUE;
}

// The snapshot of `flags`, or INVALID_HANDLE_VALUE with the last error set; throws only
// std::bad_alloc.
HANDLE TakeSnapshot(DWORD flags) {
  if (!(flags & (TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD))) {
    SetLastError(ERROR_INVALID_PARAMETER);  // heaps and modules are not offered
    return INVALID_HANDLE_VALUE;
  }
  auto s = std::make_shared<Snapshot>();
  s->hasProcesses = (flags & TH32CS_SNAPPROCESS) != 0;
  s->hasThreads = (flags & TH32CS_SNAPTHREAD) != 0;
  DWORD error = ERROR_SUCCESS;
  // The process table alone is what overlapping monitors ask for, and they share its reading;
  // one with threads is read for this caller, without image paths, which threads do not need.
  s->table = s->hasThreads ? ReadProcessTable(false, &error) : SharedProcessTable(&error);
  if (!s->table) return Fail(error, INVALID_HANDLE_VALUE);
  if (s->hasThreads) {
    for (const PROCESSENTRY32W& process : s->table->processes)
      if (process.th32ProcessID != 0) AddThreads(*s, static_cast<pid_t>(process.th32ProcessID), s->table->began);
  }
  return handles::Insert(s, (flags & TH32CS_INHERIT) ? HANDLE_FLAG_INHERIT : 0);
}

}  // namespace

}  // namespace winplat

using namespace winplat;

extern "C" {

HANDLE WINAPI CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
  WINPLAT_INJECT("CreateToolhelp32Snapshot", INVALID_HANDLE_VALUE);
  // A walk of the process table takes real time; on a stepping clock given to a program it
  // costs this much, so a caller that walks the table until a state changes still reaches its
  // deadline.
  clock::ChargePoll(clock::WalkChargeMs());
  try {
    return TakeSnapshot(flags);
  } catch (const std::bad_alloc&) {  // the table, its entries or the handle could not be allocated
    return Fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
  }
}

BOOL WINAPI Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) { return Step(snapshot, entry, true, false); }
BOOL WINAPI Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) { return Step(snapshot, entry, false, false); }
BOOL WINAPI Thread32First(HANDLE snapshot, LPTHREADENTRY32 entry) { return Step(snapshot, entry, true, true); }
BOOL WINAPI Thread32Next(HANDLE snapshot, LPTHREADENTRY32 entry) { return Step(snapshot, entry, false, true); }

}  // extern "C"
