// Internal: the one time source of the platform (scaled by WINPLAT_TIME_SCALE, freezable by tests)
// and the lock and condition that every wait on a platform object sleeps on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace winplat::clock {

// Milliseconds of the platform's monotonic clock (scaled, possibly frozen).
uint64_t NowMs();
// Milliseconds since the Unix epoch of the platform's wall clock (real at start-up, then
// advancing with NowMs, so scaled time moves the wall clock too).
uint64_t WallMs();
uint64_t WallNs100();  // the same in 100-nanosecond units
double Scale();

// The lock that guards the state of every synchronisation object, and the condition that is
// signalled whenever such a state changes or the frozen clock moves.
std::mutex& SyncLock();
std::condition_variable& SyncChanged();
// Wakes the threads that wait on SyncChanged, if any (called with SyncLock held): a release
// that nobody waits for costs no wake-up.
void NotifySyncChanged();

// Waits on SyncChanged (with `lock` held on SyncLock) until `ready` returns true or the platform
// clock reaches `deadlineMs` (UINT64_MAX: no deadline). Returns the last value of `ready`.
bool WaitUntil(std::unique_lock<std::mutex>& lock, uint64_t deadlineMs, const std::function<bool()>& ready);
// Deadline for a timeout of `milliseconds` from now; INFINITE gives UINT64_MAX.
uint64_t DeadlineAfter(uint32_t milliseconds);
// The real time, in milliseconds, that a wait of `platformMs` lasts (at least 1 for a positive
// value); for pollers such as process waits that cannot sleep on SyncChanged.
int RealMsFor(uint64_t platformMs);

}  // namespace winplat::clock
