// Internal: one reading of the process table from /proc (each process's stat line and, when asked,
// its image path), shared by the Tool Help snapshots of callers whose requests overlap in time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "process_images.h"
#include "winplat/toolhelp.h"
#include "winplat/types.h"

namespace winplat {

// A picture of the process table at the moment `began`: a process that started after it is left
// out. Never changed once read; each snapshot handle walks it with a cursor of its own.
struct ProcessTable {
  uint64_t began = 0;                       // ProcTicksNow() when the reading began
  std::vector<PROCESSENTRY32W> processes;   // the idle process first, then by identifier
  std::shared_ptr<const ProcessImages> images;  // of the same processes, when asked for
  // With images: which entries hold a name that the stat line cut at 15 characters, for the
  // walk to complete from the image (entry i is the image's process i - 1).
  std::vector<bool> nameCut;
};

// Completes the name of `entry` (the table's entry `index`, as a walk copied it) when the stat line
// cut it short and the image read of the same process begins with it.
void CompleteName(const ProcessTable& table, size_t index, PROCESSENTRY32W* entry);

// Windows base priority of a Linux scheduling priority: normal (8) for nice 0, higher for
// negative nice values.
LONG BasePriority(long nice);

// Reads the table now, and has each process's image path read when `images`; null with *error set when
// the table cannot be read whole (descriptors or memory ran out, /proc refused). Throws only
// std::bad_alloc, and only before any reader thread has started.
std::shared_ptr<const ProcessTable> ReadProcessTable(bool images, DWORD* error);

// A reading with image paths that began after this call: when another is under way, the caller
// waits for it to end and shares the next one with every caller who asked meanwhile. Null with
// *error set when that reading failed.
std::shared_ptr<const ProcessTable> SharedProcessTable(DWORD* error);

// The image path of the process behind `pidfd` (identifier `pid`), or in *error why it has none,
// from the latest shared reading that a snapshot handle still holds, when that reading read it
// from this same process; false otherwise.
bool LatestImage(pid_t pid, int pidfd, std::string* path, DWORD* error);

// The images of the latest shared reading that a snapshot handle still holds; null when none is
// held.
std::shared_ptr<const ProcessImages> LatestImages();

}  // namespace winplat
