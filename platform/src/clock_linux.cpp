// The platform's one time source: CLOCK_MONOTONIC scaled by WINPLAT_TIME_SCALE, freezable by
// tests; the wall clock, tick counts, Sleep, and the deadline waits that every object wait uses.
#include <sched.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "errors.h"
#include "clock.h"
#include "winplat/clock.h"
#include "winplat/clockinfo.h"
#include "winplat/handles.h"
#include "winplat/testing.h"

namespace winplat::clock {
namespace {

uint64_t RealMonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t RealWallMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000000ull;
}

double ReadScale() {
  const char* text = std::getenv("WINPLAT_TIME_SCALE");
  if (!text || !*text) return 1.0;
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(value) || value < 1.0 || value > 1000000.0) return 1.0;
  return value;
}

// WINPLAT_CLOCK=step starts the program with the stepping clock of winplat/testing.h, so that a
// test can give it to a child process: the child's elapsed times then follow from its waits
// alone, as an in-process test's do. Absent or any other value: the clock runs.
bool ReadStepping() {
  const char* text = std::getenv("WINPLAT_CLOCK");
  return text && std::string(text) == "step";
}

// Platform time = baseMs + (real - realBase) * scale, unless frozen at frozenMs. Readers take no
// lock: the fields change only when a test freezes, moves or thaws the clock, under `mutex` and a
// sequence count that readers check (odd while a change is under way), so every message's
// timestamp and every wait's deadline costs no lock shared by all threads.
struct State {
  std::mutex mutex;
  std::atomic<uint64_t> sequence{0};
  const double scale = ReadScale();
  std::atomic<uint64_t> realBaseNs{RealMonotonicNs()};
  std::atomic<uint64_t> baseMs{realBaseNs.load() / 1000000ull};  // near the real uptime, as tick counts are
  const uint64_t wallAtBaseMs = RealWallMs();
  const uint64_t platformAtWallBaseMs = baseMs.load();
  std::atomic<bool> frozen{ReadStepping()};
  std::atomic<bool> stepping{frozen.load()};  // frozen, and moved on by the waits that run out
  const bool steppingFromEnvironment = frozen.load();
  std::atomic<uint64_t> frozenMs{baseMs.load()};
  std::atomic<uint64_t> sleepCalls{0};
  std::atomic<uint64_t> sleptMs{0};
};


State& state() {
  static State* s = new State;
  return *s;
}

// Runs `change` on the clock's fields as one step that readers never see half done.
template <typename F>
void ChangeClock(State& s, F&& change) {
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sequence.fetch_add(1, std::memory_order_acq_rel);
  change();
  s.sequence.fetch_add(1, std::memory_order_acq_rel);
}

// Acquire loads: the sequence check that follows cannot be moved before them.
uint64_t NowUnsequenced(State& s) {
  if (s.frozen.load(std::memory_order_acquire)) return s.frozenMs.load(std::memory_order_acquire);
  uint64_t elapsedNs = RealMonotonicNs() - s.realBaseNs.load(std::memory_order_acquire);
  return s.baseMs.load(std::memory_order_acquire) + static_cast<uint64_t>(static_cast<double>(elapsedNs) * s.scale / 1e6);
}

uint64_t NowLocked(State& s) {
  for (;;) {
    uint64_t before = s.sequence.load(std::memory_order_acquire);
    if (before & 1) continue;
    uint64_t now = NowUnsequenced(s);
    if (s.sequence.load(std::memory_order_acquire) == before) return now;
  }
}

}  // namespace

uint64_t NowMs() { return NowLocked(state()); }

uint64_t WallMs() {
  State& s = state();
  return s.wallAtBaseMs + (NowLocked(s) - s.platformAtWallBaseMs);
}

uint64_t WallNs100() {
  // 100-ns intervals between 1601-01-01 and 1970-01-01.
  constexpr uint64_t kEpochDelta = 116444736000000000ull;
  return kEpochDelta + WallMs() * 10000ull;
}

double Scale() { return state().scale; }

std::mutex& SyncLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

namespace {
Sleeper* g_sleepers = nullptr;  // every thread inside WaitUntil; guarded by SyncLock
std::atomic<size_t> g_timedWaiters{0};

// Enters a sleeper in the list for as long as its wait lasts (SyncLock held throughout).
class Asleep {
 public:
  explicit Asleep(Sleeper& sleeper) : sleeper_(sleeper) {
    sleeper_.prev = nullptr;
    sleeper_.next = g_sleepers;
    if (g_sleepers) g_sleepers->prev = &sleeper_;
    g_sleepers = &sleeper_;
  }
  ~Asleep() {
    if (sleeper_.prev) sleeper_.prev->next = sleeper_.next;
    else g_sleepers = sleeper_.next;
    if (sleeper_.next) sleeper_.next->prev = sleeper_.prev;
    sleeper_.prev = sleeper_.next = nullptr;
  }
  Asleep(const Asleep&) = delete;
  Asleep& operator=(const Asleep&) = delete;

 private:
  Sleeper& sleeper_;
};
}  // namespace

void WakeAll() {
  for (Sleeper* s = g_sleepers; s; s = s->next) s->changed.notify_one();
}

uint64_t DeadlineAfter(uint32_t milliseconds) {
  if (milliseconds == INFINITE) return UINT64_MAX;
  return NowMs() + milliseconds;
}

int RealMsFor(uint64_t platformMs) {
  if (platformMs == 0) return 0;
  double real = static_cast<double>(platformMs) / state().scale;
  if (real > 1e9) return 1000000000;
  int ms = static_cast<int>(std::ceil(real));
  return ms < 1 ? 1 : ms;
}

TimedWait::TimedWait(uint64_t deadlineMs, uint64_t stepFloorMs) : deadlineMs_(deadlineMs), stepFloorMs_(stepFloorMs) {
  g_timedWaiters.fetch_add(1);
}

TimedWait::~TimedWait() { g_timedWaiters.fetch_sub(1); }

int TimedWait::NextRealMs(uint64_t nowMs, int capMs) {
  State& s = state();
  int realMs = 0;
  if (s.stepping.load(std::memory_order_acquire)) {
    const uint64_t realNow = RealMonotonicNs();
    if (shareEndNs_ == 0) {
      const uint64_t length = deadlineMs_ - nowMs;
      uint64_t shareMs = static_cast<uint64_t>(RealMsFor(length));
      const uint64_t floorMs = stepFloorMs_ < length ? stepFloorMs_ : length;
      if (shareMs < floorMs) shareMs = floorMs;
      shareEndNs_ = realNow + shareMs * 1000000ull;
    }
    if (realNow >= shareEndNs_) {
      // The share is used up: the clock moves to this deadline (never back), and every other
      // waiter looks again at the new time.
      ChangeClock(s, [&] {
        if (s.frozen && s.frozenMs < deadlineMs_) s.frozenMs = deadlineMs_;
      });
      WakeAll();
      return 0;
    }
    realMs = static_cast<int>((shareEndNs_ - realNow + 999999ull) / 1000000ull);
  } else if (s.frozen.load(std::memory_order_acquire)) {
    // The frozen clock moves only through AdvanceClock, which notifies; a bounded real wait
    // guards against a notification that raced with the freeze.
    realMs = 50;
  } else {
    realMs = RealMsFor(deadlineMs_ - nowMs);
  }
  return realMs < capMs ? realMs : capMs;
}

bool WaitUntil(std::unique_lock<std::mutex>& lock, uint64_t deadlineMs, const std::function<bool()>& ready,
               Sleeper& sleeper, uint64_t stepFloorMs) {
  std::optional<TimedWait> timed;
  if (deadlineMs != UINT64_MAX) timed.emplace(deadlineMs, stepFloorMs);
  for (;;) {
    if (ready()) return true;
    uint64_t now = NowMs();
    if (now >= deadlineMs) return false;
    Asleep asleep(sleeper);
    if (!timed) {
      sleeper.changed.wait(lock);
      continue;
    }
    const int realMs = timed->NextRealMs(now, INT_MAX);
    if (realMs > 0) sleeper.changed.wait_for(lock, std::chrono::milliseconds(realMs));
  }
}

bool WaitUntil(std::unique_lock<std::mutex>& lock, uint64_t deadlineMs, const std::function<bool()>& ready) {
  Sleeper sleeper;
  return WaitUntil(lock, deadlineMs, ready, sleeper);
}

uint64_t WalkChargeMs() {
  static const uint64_t charge = [] {
    const char* text = std::getenv("WINPLAT_STEP_WALK_MS");
    if (!text || !*text) return uint64_t{1000};
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return *end == '\0' && value >= 1 && value <= 60000 ? static_cast<uint64_t>(value) : uint64_t{1000};
  }();
  return charge;
}

void ChargePoll(uint64_t milliseconds) {
  State& s = state();
  if (!s.steppingFromEnvironment || !s.stepping.load(std::memory_order_acquire)) return;
  ChangeClock(s, [&] {
    if (s.frozen) s.frozenMs = s.frozenMs + milliseconds;
  });
  std::lock_guard<std::mutex> sync(SyncLock());
  WakeAll();
}

}  // namespace winplat::clock

using namespace winplat;

extern "C" {

void WINAPI GetSystemTimeAsFileTime(LPFILETIME systemTime) {
  if (!systemTime) return;
  uint64_t value = clock::WallNs100();
  systemTime->dwLowDateTime = static_cast<DWORD>(value);
  systemTime->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
  if (!fileTime || !systemTime) return Fail(ERROR_INVALID_PARAMETER);
  uint64_t value = (static_cast<uint64_t>(fileTime->dwHighDateTime) << 32) | fileTime->dwLowDateTime;
  if (value >= 0x8000000000000000ull) return Fail(ERROR_INVALID_PARAMETER);
  constexpr uint64_t kEpochDelta = 116444736000000000ull;
  int64_t unixNs100 = static_cast<int64_t>(value) - static_cast<int64_t>(kEpochDelta);
  int64_t seconds = unixNs100 >= 0 ? unixNs100 / 10000000 : -((-unixNs100 + 9999999) / 10000000);
  int64_t rest = unixNs100 - seconds * 10000000;
  time_t t = static_cast<time_t>(seconds);
  struct tm parts;
  if (!gmtime_r(&t, &parts)) return Fail(ERROR_INVALID_PARAMETER);
  systemTime->wYear = static_cast<WORD>(parts.tm_year + 1900);
  systemTime->wMonth = static_cast<WORD>(parts.tm_mon + 1);
  systemTime->wDayOfWeek = static_cast<WORD>(parts.tm_wday);
  systemTime->wDay = static_cast<WORD>(parts.tm_mday);
  systemTime->wHour = static_cast<WORD>(parts.tm_hour);
  systemTime->wMinute = static_cast<WORD>(parts.tm_min);
  systemTime->wSecond = static_cast<WORD>(parts.tm_sec);
  systemTime->wMilliseconds = static_cast<WORD>(rest / 10000);
  return TRUE;
}

void WINAPI GetSystemTime(LPSYSTEMTIME systemTime) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  FileTimeToSystemTime(&now, systemTime);
}

DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(clock::NowMs()); }
ULONGLONG WINAPI GetTickCount64(void) { return clock::NowMs(); }

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) return Fail(ERROR_INVALID_PARAMETER);
  frequency->QuadPart = 1000;  // counts are platform milliseconds, so scaling and freezing apply
  return TRUE;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) return Fail(ERROR_INVALID_PARAMETER);
  count->QuadPart = static_cast<LONGLONG>(clock::NowMs());
  return TRUE;
}

void WINAPI Sleep(DWORD milliseconds) {
  clock::State& s = clock::state();
  s.sleepCalls.fetch_add(1, std::memory_order_relaxed);
  if (milliseconds != INFINITE) s.sleptMs.fetch_add(milliseconds, std::memory_order_relaxed);
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  uint64_t deadline = clock::DeadlineAfter(milliseconds);
  std::unique_lock<std::mutex> lock(clock::SyncLock());
  clock::WaitUntil(lock, deadline, [] { return false; });
}

}  // extern "C"

double WinplatTimeScale(void) { return winplat::clock::Scale(); }

BOOL WinplatClockStepping(void) {
  return winplat::clock::state().stepping.load(std::memory_order_acquire) ? TRUE : FALSE;
}

namespace winplat::testing {

void FreezeClock() {
  clock::State& s = clock::state();
  clock::ChangeClock(s, [&] {
    s.stepping = false;
    if (s.frozen) return;
    s.frozenMs = clock::NowUnsequenced(s);
    s.frozen = true;
  });
}

void StepClock() {
  clock::State& s = clock::state();
  clock::ChangeClock(s, [&] {
    if (!s.frozen) {
      s.frozenMs = clock::NowUnsequenced(s);
      s.frozen = true;
    }
    s.stepping = true;
  });
}

bool ClockStepping() { return clock::state().stepping.load(std::memory_order_acquire); }


size_t TimedWaiters() { return clock::g_timedWaiters.load(); }

void AdvanceClock(uint64_t milliseconds) {
  clock::State& s = clock::state();
  clock::ChangeClock(s, [&] {
    if (s.frozen) {
      s.frozenMs += milliseconds;
    } else {
      s.baseMs += milliseconds;
    }
  });
  std::lock_guard<std::mutex> sync(clock::SyncLock());
  clock::WakeAll();
}

void UnfreezeClock() {
  clock::State& s = clock::state();
  clock::ChangeClock(s, [&] {
    s.stepping = false;
    if (!s.frozen) return;
    // Continue from the frozen value: time never runs backwards.
    s.realBaseNs = clock::RealMonotonicNs();
    s.baseMs = s.frozenMs.load();
    s.frozen = false;
  });
  std::lock_guard<std::mutex> sync(clock::SyncLock());
  clock::WakeAll();
}

bool ClockFrozen() { return clock::state().frozen.load(std::memory_order_acquire); }

uint64_t SleepCalls() { return clock::state().sleepCalls.load(); }
uint64_t SleptMilliseconds() { return clock::state().sleptMs.load(); }
void ResetSleepCounters() {
  clock::state().sleepCalls.store(0);
  clock::state().sleptMs.store(0);
}

}  // namespace winplat::testing
