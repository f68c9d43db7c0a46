// Time: the wall clock, the tick counts and Sleep. All read one time source, which
// WINPLAT_TIME_SCALE=N speeds up N times and winplat/testing.h can freeze and advance.
#pragma once

#include "winplat/types.h"

typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

// 100-nanosecond intervals since 1 January 1601 UTC.
WINPLAT_API void WINAPI GetSystemTimeAsFileTime(LPFILETIME systemTime);
WINPLAT_API void WINAPI GetSystemTime(LPSYSTEMTIME systemTime);
WINPLAT_API BOOL WINAPI FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);
// Milliseconds of the monotonic clock.
WINPLAT_API DWORD WINAPI GetTickCount(void);
WINPLAT_API ULONGLONG WINAPI GetTickCount64(void);
WINPLAT_API BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count);
WINPLAT_API BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency);
WINPLAT_API void WINAPI Sleep(DWORD milliseconds);
