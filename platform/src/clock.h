// Internal: the one time source of the platform (scaled by WINPLAT_TIME_SCALE, freezable by tests)
// and the lock under which the waits on platform objects sleep, each on a condition of its own.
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

// The lock that guards the state of every synchronisation object and of every sleeping wait.
std::mutex& SyncLock();

// One thread asleep in a platform wait, on a condition of its own: a change of one object wakes
// only the threads that wait on that object, so a lock handed over many times a second (the
// trace logger's) does not wake every sleeping thread of the process on each hand-over.
struct Sleeper {
  std::condition_variable changed;
  Sleeper* prev = nullptr;  // in the list of every sleeping wait, guarded by SyncLock
  Sleeper* next = nullptr;
};
// Wakes every sleeping wait (called with SyncLock held): the clock moved, or a state that a wait
// on a condition of its own (a suspended thread's) watches has changed.
void WakeAll();

// Sleeps on `sleeper` (with `lock` held on SyncLock) until `ready` returns true or the platform
// clock reaches `deadlineMs` (UINT64_MAX: no deadline). Returns the last value of `ready`. The
// sleeper is woken by WakeAll and by whoever holds it (an object the wait is queued on).
// `stepFloorMs`: on a stepping clock the wait lasts at least this much real time (or its own
// length, when shorter) before it may run out; see TimedWait.
bool WaitUntil(std::unique_lock<std::mutex>& lock, uint64_t deadlineMs, const std::function<bool()>& ready,
               Sleeper& sleeper, uint64_t stepFloorMs = 0);
// The same with a sleeper that only WakeAll reaches.
bool WaitUntil(std::unique_lock<std::mutex>& lock, uint64_t deadlineMs, const std::function<bool()>& ready);
// One timed wait as the clock sees it, from the moment its deadline is taken: it counts for
// testing::TimedWaiters, and on a stepping clock it measures the wait's real share and moves the
// clock to the deadline once the share is used up.
class TimedWait {
 public:
  // `stepFloorMs`: the least real share on a stepping clock (capped at the wait's length), for a
  // wait whose end comes from code that runs, which the stepping clock does not charge.
  explicit TimedWait(uint64_t deadlineMs, uint64_t stepFloorMs = 0);
  ~TimedWait();
  TimedWait(const TimedWait&) = delete;
  TimedWait& operator=(const TimedWait&) = delete;
  // Real milliseconds to sleep (at most `capMs`) before the wait looks again at `nowMs`; 0 when a
  // stepping clock has just been moved to the deadline (call with SyncLock held).
  int NextRealMs(uint64_t nowMs, int capMs);

 private:
  uint64_t deadlineMs_;
  uint64_t stepFloorMs_;
  uint64_t shareEndNs_ = 0;  // real end of the wait's share on a stepping clock; 0 until known
};

// Deadline for a timeout of `milliseconds` from now; INFINITE gives UINT64_MAX.
uint64_t DeadlineAfter(uint32_t milliseconds);
// The real time, in milliseconds, that a wait of `platformMs` lasts (at least 1 for a positive
// value); for pollers such as process waits that cannot sleep on a condition.
int RealMsFor(uint64_t platformMs);

// A program started on the stepping clock (WINPLAT_CLOCK=step) sees time pass only through the
// waits that run out, so a loop that polls without waiting (a process check repeated until the
// processes are gone) would never see its allotment end. Each such poll moves that clock on by
// `milliseconds`; on any other clock, and on a stepping clock a test set up in-process (which
// moves the clock itself), it changes nothing.
void ChargePoll(uint64_t milliseconds);
// What one walk of the process table costs such a program, in platform milliseconds:
// WINPLAT_STEP_WALK_MS (1 to 60000) when set, else 1000. A test whose verdict counts walks
// against a small budget lowers it, so that its margin is not spent by the walks alone.
uint64_t WalkChargeMs();

}  // namespace winplat::clock
