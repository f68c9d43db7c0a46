// Internal: the injected failures that winplat/testing.h arms, checked at the top of each call.
#pragma once

#include "winplat/types.h"

namespace winplat::faults {

// True when an injected failure of `name` is due now; `*error` then receives its error code,
// and the caller fails with it. Without the test controls nothing can arm one.
#ifdef WINPLAT_NO_TEST_CONTROLS
inline bool Take(const char*, DWORD*) { return false; }
#else
bool Take(const char* name, DWORD* error);
#endif

}  // namespace winplat::faults

#ifdef WINPLAT_NO_TEST_CONTROLS
// Without the test controls the calls go straight on.
#define WINPLAT_INJECT(name, value) \
  do {                              \
  } while (0)
#else
// At the top of a platform call: when a failure is injected, set the last error and return `value`.
#define WINPLAT_INJECT(name, value)              \
  do {                                           \
    DWORD injected_error_ = 0;                   \
    if (::winplat::faults::Take(name, &injected_error_)) { \
      SetLastError(injected_error_);             \
      return value;                              \
    }                                            \
  } while (0)
#endif
