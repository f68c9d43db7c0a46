// One reading of the process table from /proc: the identifiers listed, then each one's stat line
// read, on several threads for a large table; the image paths are handed to the image threads,
// whose reading also completes the names that the stat lines cut short.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <new>
#include <thread>

#include "errors.h"
#include "paths.h"
#include "proc_files.h"
#include "process_table.h"
#include "utf8.h"
#include "winplat/testing.h"

namespace winplat {
namespace {

// What the reading found of one listed process.
struct Read {
  bool present = false;
  int error = 0;  // errno when not present
  ProcStat stat;
  std::string name;  // the executable's file name for the entry
};

// The executable's file name, as Windows records it in szExeFile. Linux's stat line keeps only
// the first 15 characters of it (TASK_COMM_LEN less its terminator), so a name of that length
// is taken whole from the executable's link when that can be read and begins with them; a kernel
// thread, a zombie or another account's process keeps the stat line's name.
constexpr size_t kStatNameLimit = 15;

std::string NameOfImage(const std::string& path, const std::string& statName) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  return name.compare(0, statName.size(), statName) == 0 ? name : statName;
}

std::string ExecutableName(pid_t pid, const std::string& statName) {
  if (statName.size() != kStatNameLimit) return statName;
  std::string path;
  DWORD error = 0;
  if (!ReadExeLink(pid, &path, &error)) return statName;
  return NameOfImage(path, statName);
}

// From this many processes on, the table is read on several threads: each read is a system call
// of its own, and the reading is whole only once all of them are in, so the order of the reads
// changes nothing. A smaller table is read on the calling thread, which costs less than starting
// threads.
constexpr size_t kParallelFrom = 1000;
constexpr unsigned kMaxReaders = 8;

std::atomic<void (*)()> listedHook{nullptr};

// Runs on a helper thread as well as on the calling one, so nothing may escape it: a read that
// cannot allocate is recorded as a read that failed for want of memory.
// `names`: whether a name the stat line cut short is completed here; a reading with images has
// the image threads read the exe link anyway, and the walk completes such names from them.
void ReadSlice(const std::vector<pid_t>& pids, std::vector<Read>& reads, size_t begin, size_t end,
               bool names) noexcept {
  for (size_t i = begin; i < end; ++i) {
    try {
      reads[i].present = ReadProcStat(pids[i], &reads[i].stat);
      if (!reads[i].present) {
        reads[i].error = errno;
        continue;
      }
      // A name the stat line cut short needs the exe link: read here, on the reader threads,
      // rather than serially when the entries are built (or later, from the images).
      reads[i].name = names ? ExecutableName(pids[i], reads[i].stat.comm) : reads[i].stat.comm;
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
  bool Start(const std::vector<pid_t>& pids, std::vector<Read>& reads, size_t begin, size_t end, bool names) noexcept {
    try {
      helpers_.emplace_back(ReadSlice, std::cref(pids), std::ref(reads), begin, end, names);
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
std::vector<Read> ReadAll(const std::vector<pid_t>& pids, bool names) {
  std::vector<Read> reads(pids.size());
  unsigned readers = std::min(kMaxReaders, std::max(1u, std::thread::hardware_concurrency()));
  if (pids.size() < kParallelFrom || readers < 2) {
    ReadSlice(pids, reads, 0, pids.size(), names);
    return reads;
  }
  const size_t slice = (pids.size() + readers - 1) / readers;
  {
    Readers helpers;
    size_t begin = slice;  // the calling thread reads the first slice itself
    if (helpers.Reserve(readers)) {
      for (; begin < pids.size(); begin += slice)
        if (!helpers.Start(pids, reads, begin, std::min(pids.size(), begin + slice), names)) break;
    }
    // Whatever no helper took is read here: with no thread to be had, the whole table serially.
    ReadSlice(pids, reads, 0, std::min(pids.size(), slice), names);
    if (begin < pids.size()) ReadSlice(pids, reads, begin, pids.size(), names);
  }  // every helper joined here, before `reads` is handed back
  return reads;
}

void SetName(PROCESSENTRY32W* entry, const std::string& name) {
  std::wstring wide = text::Widen(name);
  if (wide.size() >= MAX_PATH) wide.resize(MAX_PATH - 1);
  std::wmemcpy(entry->szExeFile, wide.c_str(), wide.size() + 1);
}

PROCESSENTRY32W EntryOf(pid_t pid, const ProcStat& stat, const std::string& name) {
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  entry.th32ProcessID = static_cast<DWORD>(pid);
  entry.cntThreads = static_cast<DWORD>(stat.threads);
  entry.th32ParentProcessID = static_cast<DWORD>(stat.ppid);
  entry.pcPriClassBase = BasePriority(stat.nice);
  SetName(&entry, name);
  return entry;
}

}  // namespace

LONG BasePriority(long nice) {
  long value = 8 - nice / 3;
  return static_cast<LONG>(value < 1 ? 1 : value > 15 ? 15 : value);
}

std::shared_ptr<const ProcessTable> ReadProcessTable(bool images, DWORD* error) {
  auto table = std::make_shared<ProcessTable>();
  PROCESSENTRY32W idle{};
  idle.dwSize = sizeof idle;
  SetName(&idle, "[System Process]");
  // A process table that cannot be read whole fails the reading: a process left out for want
  // of a descriptor would read as one that does not exist.
  // Identifiers come back: one listed here may belong to another process by the time its stat
  // line is read. Such a process, and any other that started after this moment, was not there
  // when the reading began and is left out, so the copy never shows a process twice or one
  // that a caller started after asking for it. Start times count in ticks, so one that started
  // within the same tick as this reading cannot be told apart and stays in.
  table->began = ProcTicksNow();
  int listError = 0;
  std::vector<pid_t> pids = ListIds("/proc", &listError);
  if (listError != 0) {
    *error = ResourceExhausted(listError) ? ErrorOfErrno(listError) : ERROR_ACCESS_DENIED;
    return nullptr;
  }
  if (!std::is_sorted(pids.begin(), pids.end())) std::sort(pids.begin(), pids.end());
  table->processes.reserve(pids.size() + 1);
  table->processes.push_back(idle);
  std::vector<ProcessImages::Seed> seeds;
  if (images) {
    seeds.reserve(pids.size());
    table->nameCut.reserve(pids.size() + 1);
    table->nameCut.push_back(false);  // the idle process
  }
  if (void (*hook)() = listedHook.load()) hook();
  std::vector<Read> reads = ReadAll(pids, !images);
  for (size_t i = 0; i < pids.size(); ++i) {
    Read& read = reads[i];
    if (!read.present) {
      if (ResourceExhausted(read.error)) {
        *error = ErrorOfErrno(read.error);
        return nullptr;
      }
      continue;  // ended between the listing and the read
    }
    if (read.stat.startTime > table->began) continue;  // the identifier came back to a newer process
    table->processes.push_back(EntryOf(pids[i], read.stat, read.name));
    if (images) {
      seeds.push_back({pids[i], IsKernelThread(read.stat)});
      table->nameCut.push_back(read.name.size() == kStatNameLimit);
    }
  }
  // The images are read while the caller walks the table, in the order it walks it.
  if (images) table->images = ProcessImages::Read(seeds);
  return table;
}

void CompleteName(const ProcessTable& table, size_t index, PROCESSENTRY32W* entry) {
  if (!table.images || index >= table.nameCut.size() || !table.nameCut[index]) return;
  try {
    std::string path;
    DWORD error = 0;
    if (!table.images->Image(index - 1, &path, &error) || path.empty()) return;
    SetName(entry, NameOfImage(path, text::Narrow(entry->szExeFile, std::wcslen(entry->szExeFile))));
  } catch (const std::bad_alloc&) {
    // The stat line's name stands.
  }
}

void testing::OnSnapshotListed(void (*hook)()) { listedHook.store(hook); }

}  // namespace winplat
