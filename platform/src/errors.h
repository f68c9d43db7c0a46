// Internal: the failure exit of a Win32 call, which sets the last error and returns the call's
// failure value, and the one translation of a Linux errno into the Win32 error it reports.
#pragma once

#include <cerrno>

#include "winplat/handles.h"

namespace winplat {

template <typename T>
inline T Fail(DWORD error, T value) {
  SetLastError(error);
  return value;
}
inline BOOL Fail(DWORD error) { return Fail(error, FALSE); }

// The Win32 error for a failed system call's errno, the same whichever call met it; an errno
// without a Windows counterpart is ERROR_GEN_FAILURE. A call whose Windows twin says more about
// one errno (a missing file against a missing directory on its way, a handle open for the other
// direction) decides that case itself and leaves every other errno to this map.
DWORD ErrorOfErrno(int error);

// True when `error` (an errno) says a resource ran out rather than the object being gone.
inline bool ResourceExhausted(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

}  // namespace winplat
