// Test controls of the platform layer: injected failures of named calls, the reported OS
// version, and a clock that can be frozen and moved by hand. For tests and benchmarks only: a
// build without them (WINPLAT_NO_TEST_CONTROLS, the package build) keeps them out of the
// library's exported symbols and never checks for an injected failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winplat/types.h"

#ifdef WINPLAT_NO_TEST_CONTROLS
#define WINPLAT_TESTING_API extern "C" __attribute__((visibility("hidden")))
#else
#define WINPLAT_TESTING_API WINPLAT_API
#endif

namespace winplat::testing {

// The next `times` calls of the platform function `name` (for example "CloseHandle") fail with
// `error`: they return that function's failure value and set the last error to `error`.
// times < 0 makes every call fail until ClearFaults.
WINPLAT_TESTING_API void FailCall(const char* name, DWORD error, int times = 1);
// Number of injected failures of `name` still pending (-1 for "always").
WINPLAT_TESTING_API int PendingFailures(const char* name);
WINPLAT_TESTING_API void ClearFaults();

// What GetVersionExW reports until ResetOsVersion.
WINPLAT_TESTING_API void SetOsVersion(DWORD major, DWORD minor, DWORD build);
WINPLAT_TESTING_API void ResetOsVersion();

// Freezing stops every reading of the clock (tick counts, system time, the deadlines of Sleep
// and waits) at its current value; AdvanceClock moves the frozen clock forward and wakes the
// sleepers and waiters whose deadline has come.
WINPLAT_TESTING_API void FreezeClock();
WINPLAT_TESTING_API void AdvanceClock(uint64_t milliseconds);
WINPLAT_TESTING_API void UnfreezeClock();
WINPLAT_TESTING_API bool ClockFrozen();
// Stepping freezes the clock and lets only the waits that run out move it: while code runs (a
// logon, a fork, an exec) no time passes, and a Sleep or a timed wait that nothing satisfies
// lasts its real share (its length divided by WINPLAT_TIME_SCALE) and then moves the clock to
// its deadline. Elapsed times then follow from the waits alone, however busy the machine is,
// while child processes still get real time to run. A timed wait on a thread (whose end is code
// that runs) lasts at least 5 s of real time, or its own length when shorter, before it runs
// out. FreezeClock ends stepping and keeps the
// clock frozen; UnfreezeClock lets it run again. WINPLAT_CLOCK=step in the environment (read
// where WINPLAT_TIME_SCALE is, at the clock's first use) starts a program stepping, which is how
// a test puts a child process on this clock. Such a program also pays one second of platform time
// for each walk of the process table, so that a loop that polls the table without waiting still
// reaches its deadline.
WINPLAT_TESTING_API void StepClock();
WINPLAT_TESTING_API bool ClockStepping();
// Threads that are inside a timed Sleep or wait of the platform, its deadline already taken: a
// test waits for this count instead of guessing how long a thread takes to get there.
WINPLAT_TESTING_API size_t TimedWaiters();
// The number of Sleep calls and the milliseconds they asked for since the last reset, so a test
// can see what a waiting loop slept without waiting for it.
WINPLAT_TESTING_API uint64_t SleepCalls();
WINPLAT_TESTING_API uint64_t SleptMilliseconds();
WINPLAT_TESTING_API void ResetSleepCounters();

// Called by each reading of the process table (which CreateToolhelp32Snapshot requests that overlap
// share) between its listing of the process identifiers and its reading of each one's stat line
// (null: nothing), so that a test can end a listed process and hand its identifier to a new one
// exactly there, or make a request overlap the reading.
WINPLAT_TESTING_API void OnSnapshotListed(void (*hook)());
// Threads inside CreateToolhelp32Snapshot that wait for a reading of the process table to end,
// because the one under way began before they asked: a test waits for this count to know that a
// request overlaps a reading.
WINPLAT_TESTING_API size_t SnapshotWaiters();
// The number of image paths (/proc/PID/exe) that the module queries read themselves, because
// no snapshot still held had seen the same process: a test sees through it where a path came from.
WINPLAT_TESTING_API uint64_t ExeLinkReads();
// Whether the readings that follow keep the pidfds they read the image paths through, for the
// OpenProcess calls of the callers walking them (on by default). Off, every OpenProcess opens a
// pidfd of its own, as it does once the readings' share of descriptors is used up.
WINPLAT_TESTING_API void KeepSnapshotPidfds(bool keep);

// Number of objects in the process-wide handle table (each open handle counts once).
WINPLAT_TESTING_API size_t OpenHandleCount();

// Ends the logon helpers that LogonUserW keeps started ahead of need (each an idle child process
// holding descriptors here), so that a test can count this process's children and descriptors.
WINPLAT_TESTING_API void EndReadyLogonHelpers();

}  // namespace winplat::testing
