// Internal: the failure exit of a Win32 call, which sets the last error and returns the call's
// failure value.
#pragma once

#include "winplat/handles.h"

namespace winplat {

template <typename T>
inline T Fail(DWORD error, T value) {
  SetLastError(error);
  return value;
}
inline BOOL Fail(DWORD error) { return Fail(error, FALSE); }

}  // namespace winplat
