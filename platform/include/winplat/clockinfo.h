// How this program's platform clock runs, for a program that says so in its log: no Windows
// counterpart, and not part of win32.h, so the agent never sees it.
#pragma once

#include "winplat/types.h"

// How many times faster than the real clock platform time passes (WINPLAT_TIME_SCALE; 1 when it
// is not set or not usable).
WINPLAT_API double WinplatTimeScale(void);
// Whether platform time moves only by the waits that run out: the stepping clock, which
// WINPLAT_CLOCK=step starts a program on.
WINPLAT_API BOOL WinplatClockStepping(void);
