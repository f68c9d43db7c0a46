// Internal: one reading of the process table from /proc (each process's stat line and, when asked,
// its image path), shared by the Tool Help snapshots of callers whose requests overlap in time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "winplat/toolhelp.h"
#include "winplat/types.h"

namespace winplat {

// The image path of one process as a table reading found it, tied to that process: `identity` is
// its pidfd's identity (pidfd::Identity), taken while the process held its identifier from before
// its stat line was read until after its exe link was.
struct ProcessImage {
  pid_t pid = 0;
  uint64_t identity = 0;
  uint64_t startTime = 0;
  DWORD error = ERROR_SUCCESS;  // why `path` could not be read (ERROR_PARTIAL_COPY for a kernel thread)
  std::string path;
};

// A picture of the process table at the moment `began`: a process that started after it is left
// out. Never changed once read; each snapshot handle walks it with a cursor of its own.
struct ProcessTable {
  uint64_t began = 0;                       // ProcTicksNow() when the reading began
  std::vector<PROCESSENTRY32W> processes;   // the idle process first, then by identifier
  std::vector<ProcessImage> images;         // by identifier; only processes whose identity was read

  // The image of process `pid` as read, or null when none was.
  const ProcessImage* ImageOf(pid_t pid) const;
};

// Windows base priority of a Linux scheduling priority: normal (8) for nice 0, higher for
// negative nice values.
LONG BasePriority(long nice);

// The numeric entries of a /proc directory; with *error set to the errno when it cannot be
// opened (when given).
std::vector<pid_t> ListIds(const char* directory, int* error = nullptr);

// Reads the table now, with each process's image path when `images`; null with *error set when
// the table cannot be read whole (descriptors or memory ran out, /proc refused). Throws only
// std::bad_alloc, and only before any reader thread has started.
std::shared_ptr<const ProcessTable> ReadProcessTable(bool images, DWORD* error);

// A reading with image paths that began after this call: when another is under way, the caller
// waits for it to end and shares the next one with every caller who asked meanwhile. Null with
// *error set when that reading failed.
std::shared_ptr<const ProcessTable> SharedProcessTable(DWORD* error);

// The image of the process behind `pidfd` (identifier `pid`) from the latest shared reading that a
// snapshot handle still holds, when that reading saw this same process; false otherwise.
bool LatestImage(pid_t pid, int pidfd, ProcessImage* image);

}  // namespace winplat
