// Tool Help snapshots: the process table (and optionally every thread) read from /proc once, at
// CreateToolhelp32Snapshot, and walked from that frozen copy. The copy is a picture of the moment
// the snapshot began: a process or thread that started after it is left out.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>
#include <cwchar>
#include <vector>

#include "clock.h"
#include "errors.h"
#include "faults.h"
#include "objects.h"
#include "paths.h"
#include "proc_files.h"
#include "winplat/handles.h"
#include "winplat/testing.h"
#include "winplat/toolhelp.h"

namespace winplat {
namespace {

class Snapshot : public Object {
 public:
  Snapshot() : Object(ObjectType::Snapshot) {}
  const wchar_t* TypeName() const override { return L"Snapshot"; }
  std::vector<PROCESSENTRY32W> processes;
  std::vector<THREADENTRY32> threads;
  size_t nextProcess = 0;
  size_t nextThread = 0;
  bool hasProcesses = false;
  bool hasThreads = false;
};

bool ParsePid(const char* name, pid_t* pid) {
  if (*name < '1' || *name > '9') return false;
  char* end = nullptr;
  long value = std::strtol(name, &end, 10);
  if (*end != '\0' || value <= 0 || value > 0x3FFFFFFF) return false;
  *pid = static_cast<pid_t>(value);
  return true;
}

// The numeric entries of a /proc directory; with *error set to the errno when it cannot be
// opened (when given).
std::vector<pid_t> ListIds(const char* directory, int* error = nullptr) {
  std::vector<pid_t> ids;
  DIR* dir = opendir(directory);
  if (!dir) {
    if (error) *error = errno;
    return ids;
  }
  while (dirent* entry = readdir(dir)) {
    pid_t id;
    if (ParsePid(entry->d_name, &id)) ids.push_back(id);
  }
  closedir(dir);
  return ids;
}

DWORD ErrorOfResource(int error) {
  return error == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_TOO_MANY_OPEN_FILES;
}

// The stat line of one process of the table, or why it could not be read.
struct StatRead {
  bool present = false;
  int error = 0;  // errno when not present
  ProcStat stat;
};

// From this many processes on, the stat lines are read on several threads: each read is a system
// call of its own, and the snapshot is whole only once all of them are in, so the order of the
// reads changes nothing. A smaller table is read on the calling thread, which costs less than
// starting threads.
constexpr size_t kParallelFrom = 1000;
constexpr unsigned kMaxReaders = 8;

std::atomic<void (*)()> listedHook{nullptr};

// Runs on a helper thread as well as on the calling one, so nothing may escape it: a read that
// cannot allocate is recorded as a read that failed for want of memory.
void ReadSlice(const std::vector<pid_t>& pids, std::vector<StatRead>& reads, size_t begin, size_t end) noexcept {
  for (size_t i = begin; i < end; ++i) {
    try {
      reads[i].present = ReadProcStat(pids[i], &reads[i].stat);
      if (!reads[i].present) reads[i].error = errno;
    } catch (const std::bad_alloc&) {
      reads[i].present = false;
      reads[i].error = ENOMEM;
    }
  }
}

// The helper threads of one table read, joined however the read is left: a joinable std::thread
// destroyed unjoined ends the process, and the helpers write into the caller's vector.
class Readers {
 public:
  ~Readers() {
    for (std::thread& helper : helpers_) helper.join();
  }
  // Starts a helper on [begin, end); false when no thread (or no memory for one) is to be had.
  bool Start(const std::vector<pid_t>& pids, std::vector<StatRead>& reads, size_t begin, size_t end) noexcept {
    try {
      helpers_.emplace_back(ReadSlice, std::cref(pids), std::ref(reads), begin, end);
      return true;
    } catch (...) {  // std::system_error from the thread, std::bad_alloc from its state
      return false;
    }
  }
  // Room for `count` helpers up front, so that starting one never moves the others.
  bool Reserve(size_t count) noexcept {
    try {
      helpers_.reserve(count);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

 private:
  std::vector<std::thread> helpers_;
};

// Throws std::bad_alloc only before any helper has started.
std::vector<StatRead> ReadStats(const std::vector<pid_t>& pids) {
  std::vector<StatRead> reads(pids.size());
  unsigned readers = std::min(kMaxReaders, std::max(1u, std::thread::hardware_concurrency()));
  if (pids.size() < kParallelFrom || readers < 2) {
    ReadSlice(pids, reads, 0, pids.size());
    return reads;
  }
  const size_t slice = (pids.size() + readers - 1) / readers;
  {
    Readers helpers;
    size_t begin = slice;  // the calling thread reads the first slice itself
    if (helpers.Reserve(readers)) {
      for (; begin < pids.size(); begin += slice)
        if (!helpers.Start(pids, reads, begin, std::min(pids.size(), begin + slice))) break;
    }
    // Whatever no helper took is read here: with no thread to be had, the whole table serially.
    ReadSlice(pids, reads, 0, std::min(pids.size(), slice));
    if (begin < pids.size()) ReadSlice(pids, reads, begin, pids.size());
  }  // every helper joined here, before `reads` is handed back
  return reads;
}

void SetName(PROCESSENTRY32W* entry, const std::string& name) {
  std::wstring wide = text::Widen(name);
  if (wide.size() >= MAX_PATH) wide.resize(MAX_PATH - 1);
  std::wmemcpy(entry->szExeFile, wide.c_str(), wide.size() + 1);
}

// Windows base priority of a Linux scheduling priority: normal (8) for nice 0, higher for
// negative nice values.
LONG BasePriority(long nice) {
  long value = 8 - nice / 3;
  return static_cast<LONG>(value < 1 ? 1 : value > 15 ? 15 : value);
}

// The executable's file name, as Windows records it in szExeFile. Linux's stat line keeps only
// the first 15 characters of it (TASK_COMM_LEN less its terminator), so a name of that length
// is taken whole from the executable's link when that can be read and begins with them; a kernel
// thread, a zombie or another account's process keeps the stat line's name.
constexpr size_t kStatNameLimit = 15;

std::string ExecutableName(pid_t pid, const std::string& statName) {
  if (statName.size() != kStatNameLimit) return statName;
  std::string path;
  DWORD error = 0;
  if (!ReadExeLink(pid, &path, &error)) return statName;
  std::string name = path.substr(path.find_last_of('/') + 1);
  return name.compare(0, statName.size(), statName) == 0 ? name : statName;
}

void AddProcess(Snapshot& s, pid_t pid, const ProcStat& stat) {
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  entry.th32ProcessID = static_cast<DWORD>(pid);
  entry.cntThreads = static_cast<DWORD>(stat.threads);
  entry.th32ParentProcessID = static_cast<DWORD>(stat.ppid);
  entry.pcPriClassBase = BasePriority(stat.nice);
  SetName(&entry, ExecutableName(pid, stat.comm));
  s.processes.push_back(entry);
}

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
  size_t count = threads ? s->threads.size() : s->processes.size();
  if (!present || next >= count) return Fail(ERROR_NO_MORE_FILES);
  if constexpr (sizeof(Entry) == sizeof(THREADENTRY32)) {
    *entry = s->threads[next++];
  } else {
    *entry = s->processes[next++];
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
  if (s->hasProcesses) {
    PROCESSENTRY32W idle{};
    idle.dwSize = sizeof idle;
    SetName(&idle, "[System Process]");
    s->processes.push_back(idle);
  }
  // A process table that cannot be read whole fails the snapshot: a process left out for want
  // of a descriptor would read as one that does not exist.
  // Identifiers come back: one listed here may belong to another process by the time its stat
  // line is read. Such a process, and any other that started after this moment, was not there
  // when the snapshot began and is left out, so the copy never shows a process twice or one
  // that a caller started after asking for it. Start times count in ticks, so one that started
  // within the same tick as this reading cannot be told apart and stays in.
  const uint64_t began = ProcTicksNow();
  int listError = 0;
  std::vector<pid_t> pids = ListIds("/proc", &listError);
  if (listError != 0)
    return Fail(ResourceExhausted(listError) ? ErrorOfResource(listError) : ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  s->processes.reserve(pids.size() + 1);
  if (void (*hook)() = listedHook.load()) hook();
  std::vector<StatRead> reads = ReadStats(pids);
  for (size_t i = 0; i < pids.size(); ++i) {
    if (!reads[i].present) {
      if (ResourceExhausted(reads[i].error)) return Fail(ErrorOfResource(reads[i].error), INVALID_HANDLE_VALUE);
      continue;  // ended between the listing and the read
    }
    if (reads[i].stat.startTime > began) continue;  // the identifier came back to a newer process
    if (s->hasProcesses) AddProcess(*s, pids[i], reads[i].stat);
    if (s->hasThreads) AddThreads(*s, pids[i], began);
  }
  return handles::Insert(s, (flags & TH32CS_INHERIT) ? HANDLE_FLAG_INHERIT : 0);
}

}  // namespace

void testing::OnSnapshotListed(void (*hook)()) { listedHook.store(hook); }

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
