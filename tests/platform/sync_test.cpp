// Mutexes, events and waits: ownership, recursion, abandonment, names, timeouts on the platform
// clock (frozen where the exact moment matters).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "under_wine.h"
#include "winplat/win32.h"
#ifndef _WIN32
#include "winplat/testing.h"
#endif

namespace {

struct Handle {
  HANDLE h;
  explicit Handle(HANDLE value) : h(value) {}
  ~Handle() {
    if (h) CloseHandle(h);
  }
};

// Returns once `count` other threads are inside a timed wait with its deadline taken. Windows
// has no such count: there it only gives the other threads a moment, and the tests that use it
// there pass whether or not the waiter got into its wait first.
void AwaitTimedWaiter(size_t count = 1) {
#ifdef _WIN32
  Sleep(50);
#else
  while (winplat::testing::TimedWaiters() < count) std::this_thread::yield();
#endif
}

DWORD WaitFromOtherThread(HANDLE h, DWORD ms, bool release = false) {
  DWORD result = 0;
  std::thread([&] {
    result = WaitForSingleObject(h, ms);
    if (release && (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED)) ReleaseMutex(h);
  }).join();
  return result;
}

TEST(Mutex, RecursiveOwnershipNeedsAsManyReleases) {
  Handle m(CreateMutexW(nullptr, TRUE, nullptr));
  ASSERT_NE(m.h, nullptr);
  EXPECT_EQ(WaitForSingleObject(m.h, 0), WAIT_OBJECT_0);  // second level
  EXPECT_EQ(WaitFromOtherThread(m.h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(ReleaseMutex(m.h));
  EXPECT_EQ(WaitFromOtherThread(m.h, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // still owned once
  EXPECT_TRUE(ReleaseMutex(m.h));
  EXPECT_EQ(WaitFromOtherThread(m.h, 0, true), WAIT_OBJECT_0);
  EXPECT_FALSE(ReleaseMutex(m.h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
}

TEST(Mutex, ReleaseByANonOwnerFails) {
  Handle m(CreateMutexW(nullptr, TRUE, nullptr));
  BOOL released = TRUE;
  DWORD error = 0;
  std::thread([&] {
    released = ReleaseMutex(m.h);
    error = GetLastError();
  }).join();
  EXPECT_FALSE(released);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_TRUE(ReleaseMutex(m.h));
}

TEST(Mutex, OwnerThreadEndingAbandonsIt) {
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  std::thread([&] { ASSERT_EQ(WaitForSingleObject(m.h, INFINITE), WAIT_OBJECT_0); }).join();
  EXPECT_EQ(WaitForSingleObject(m.h, 0), static_cast<DWORD>(WAIT_ABANDONED));  // acquired, and told
  EXPECT_TRUE(ReleaseMutex(m.h));
  EXPECT_EQ(WaitForSingleObject(m.h, 0), WAIT_OBJECT_0);  // abandonment is reported once
  EXPECT_TRUE(ReleaseMutex(m.h));
}

TEST(Mutex, AWaiterIsWokenByTheRelease) {
  Handle m(CreateMutexW(nullptr, TRUE, nullptr));
  std::atomic<DWORD> result{0xFFFF};
  std::thread waiter([&] {
    result = WaitForSingleObject(m.h, INFINITE);
    ReleaseMutex(m.h);
  });
  Sleep(20);
  EXPECT_EQ(result.load(), 0xFFFFu);
  ReleaseMutex(m.h);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
}

// The release wakes the waits that include the mutex, alone or among other objects, also after
// earlier waits on it have timed out (each wait is counted on the objects it waits for).
TEST(Mutex, ReleaseWakesEveryKindOfWaitThatIncludesIt) {
  Handle m(CreateMutexW(nullptr, TRUE, nullptr));
  Handle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle set(CreateEventW(nullptr, TRUE, TRUE, nullptr));
#ifndef _WIN32
  winplat::testing::FreezeClock();
#endif
  std::thread early([&] { EXPECT_EQ(WaitForSingleObject(m.h, 100), static_cast<DWORD>(WAIT_TIMEOUT)); });
#ifndef _WIN32
  AwaitTimedWaiter();
  winplat::testing::AdvanceClock(100);
#endif
  early.join();
#ifndef _WIN32
  winplat::testing::UnfreezeClock();
#endif
  struct Case {
    const char* name;
    std::vector<HANDLE> handles;
    BOOL waitAll;
    DWORD expected;
  };
  const Case cases[] = {
      {"alone", {m.h}, FALSE, WAIT_OBJECT_0},
      {"any, beside an event never set", {never.h, m.h}, FALSE, WAIT_OBJECT_0 + 1},
      {"all, beside an event already set", {set.h, m.h}, TRUE, WAIT_OBJECT_0},
  };
  for (const Case& c : cases) {
    DWORD result = 0xFFFF;
    // A long timeout, so that the waiter can be seen inside its wait; a release that woke nobody
    // would leave it there for ten minutes.
    std::thread waiter([&] {
      result = WaitForMultipleObjects(static_cast<DWORD>(c.handles.size()), c.handles.data(), c.waitAll, 600000);
      if (result < WAIT_OBJECT_0 + c.handles.size()) ReleaseMutex(m.h);
    });
    AwaitTimedWaiter();
    ASSERT_TRUE(ReleaseMutex(m.h)) << c.name;
    waiter.join();
    EXPECT_EQ(result, c.expected) << c.name;
    ASSERT_EQ(WaitForSingleObject(m.h, 0), WAIT_OBJECT_0) << c.name;  // the test takes it back
  }
  ReleaseMutex(m.h);
}

// Threads that take the mutex without limit, with short timeouts and without waiting, side by
// side: each take excludes every other, and no release is lost when the woken waiter times out,
// gives up, or finds the mutex taken again (a lost one would leave a waiter asleep for good).
TEST(Mutex, ContendedTakesExcludeEachOtherAndLoseNoRelease) {
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  const DWORD timeouts[] = {INFINITE, 1, 0};
  constexpr int kThreads = 9;
  constexpr int kRounds = 2000;
  long counter = 0;  // guarded by the mutex alone
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<long> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, timeout = timeouts[t % 3]] {
      for (int i = 0; i < kRounds; ++i) {
        DWORD result = WaitForSingleObject(m.h, timeout);
        if (result == static_cast<DWORD>(WAIT_TIMEOUT) && timeout != INFINITE) continue;
        ASSERT_EQ(result, WAIT_OBJECT_0);
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++counter;
        ++taken;
        inside.fetch_sub(1);
        ASSERT_TRUE(ReleaseMutex(m.h));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, taken.load());
  EXPECT_GE(taken.load(), static_cast<long>(kThreads / 3) * kRounds);  // every unlimited take
  EXPECT_EQ(WaitForSingleObject(m.h, 0), WAIT_OBJECT_0);  // and it is free at the end
  EXPECT_TRUE(ReleaseMutex(m.h));
}

TEST(Mutex, NamesOpenTheSameObject) {
  SetLastError(ERROR_ALREADY_EXISTS);  // a stale value must not survive a fresh creation
  Handle first(CreateMutexW(nullptr, TRUE, L"winplat-test-name"));
  ASSERT_NE(first.h, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  Handle second(CreateMutexW(nullptr, FALSE, L"winplat-test-name"));
  ASSERT_NE(second.h, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitFromOtherThread(second.h, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // same object, owned
  Handle opened(OpenMutexW(SYNCHRONIZE, FALSE, L"winplat-test-name"));
  EXPECT_NE(opened.h, nullptr);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"winplat-no-such-name"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  Handle event(CreateEventW(nullptr, FALSE, FALSE, L"winplat-test-event"));
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, L"winplat-test-event"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  ReleaseMutex(first.h);
}

TEST(Mutex, NameGoesAwayWithTheLastHandle) {
  HANDLE m = CreateMutexW(nullptr, FALSE, L"winplat-test-short-lived");
  CloseHandle(m);
  Handle again(CreateMutexW(nullptr, FALSE, L"winplat-test-short-lived"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST(Events, AutoResetWakesOneManualResetStays) {
  Handle autoEvent(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(autoEvent.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEvent.h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  Handle manual(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SetEvent(manual.h);
  EXPECT_EQ(WaitForSingleObject(manual.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual.h, 0), WAIT_OBJECT_0);
  ResetEvent(manual.h);
  EXPECT_EQ(WaitForSingleObject(manual.h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE(SetEvent(reinterpret_cast<HANDLE>(4000000)));
}

// One signal of an auto-reset event satisfies one queued wait, at once: the signal is that
// waiter's even before it runs, and a second signal satisfies the other waiter.
TEST(Events, ASetWithWaitersSatisfiesOneOfThem) {
#ifdef _WIN32
  GTEST_SKIP() << "it needs the count of threads inside a timed wait (winplat/testing.h), which Windows does not have";
#else
  Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::atomic<int> satisfied{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      if (WaitForSingleObject(e.h, 600000) == WAIT_OBJECT_0) ++satisfied;  // ten minutes if none came
    });
  AwaitTimedWaiter(2);
  ASSERT_TRUE(SetEvent(e.h));
  if (WaitForSingleObject(e.h, 0) != static_cast<DWORD>(WAIT_TIMEOUT)) {
    ADD_FAILURE() << "the signal was taken ahead of the waiters";
    SetEvent(e.h);  // so that both waiters still end
  }
  while (satisfied.load() < 1) std::this_thread::yield();  // a second set before then would be lost
  ASSERT_TRUE(SetEvent(e.h));
  for (auto& w : waiters) w.join();
  EXPECT_EQ(satisfied.load(), 2);
  EXPECT_EQ(WaitForSingleObject(e.h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
#endif
}

TEST(Waits, MultipleObjectsAnyAndAll) {
  Handle a(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle b(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  HANDLE both[] = {a.h, b.h};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(a.h);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(0, both, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The array may not hold the same handle twice: a wait for all of them fails (Wine waits).
  HANDLE twice[] = {a.h, a.h};
  if (!UnderWine()) {
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  }
  HANDLE notWaitable[] = {a.h, reinterpret_cast<HANDLE>(4000000)};
  EXPECT_EQ(WaitForMultipleObjects(2, notWaitable, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// With the clock frozen, a timed wait ends exactly when the clock is advanced past its deadline.
TEST(Waits, TimeoutsRunOnThePlatformClock) {
#ifdef _WIN32
  GTEST_SKIP() << "the platform clock's controls (winplat/testing.h: frozen, advanced, stepping) are Linux-only";
#else
  Handle m(CreateMutexW(nullptr, TRUE, nullptr));
  winplat::testing::FreezeClock();
  std::atomic<bool> done{false};
  DWORD result = 0;
  std::thread waiter([&] {
    result = WaitForSingleObject(m.h, 5000);
    done = true;
  });
  AwaitTimedWaiter();
  winplat::testing::AdvanceClock(4999);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  winplat::testing::AdvanceClock(1);
  waiter.join();
  winplat::testing::UnfreezeClock();
  EXPECT_EQ(result, static_cast<DWORD>(WAIT_TIMEOUT));
  ReleaseMutex(m.h);
#endif
}

TEST(Waits, SleepWithAFrozenClockWaitsForTheAdvance) {
#ifdef _WIN32
  GTEST_SKIP() << "the platform clock's controls (winplat/testing.h: frozen, advanced, stepping) are Linux-only";
#else
  winplat::testing::FreezeClock();
  winplat::testing::ResetSleepCounters();
  ULONGLONG before = GetTickCount64();
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    Sleep(5000);
    done = true;
  });
  AwaitTimedWaiter();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(GetTickCount64(), before);
  winplat::testing::AdvanceClock(5000);
  sleeper.join();
  EXPECT_EQ(winplat::testing::SleepCalls(), 1u);
  EXPECT_EQ(winplat::testing::SleptMilliseconds(), 5000u);
  winplat::testing::UnfreezeClock();
  EXPECT_GE(GetTickCount64(), before + 5000);
#endif
}

// A stepping clock stands still while code runs; a wait that runs out lasts its real share and
// moves the clock to its deadline, and one that is satisfied leaves the clock where it was.
TEST(Waits, SteppingClockMovesOnlyByTheWaitsThatRunOut) {
#ifdef _WIN32
  GTEST_SKIP() << "the platform clock's controls (winplat/testing.h: frozen, advanced, stepping) are Linux-only";
#else
  winplat::testing::StepClock();
  EXPECT_TRUE(winplat::testing::ClockFrozen());
  const ULONGLONG start = GetTickCount64();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // real time that is no wait
  EXPECT_EQ(GetTickCount64(), start);

  const auto realStart = std::chrono::steady_clock::now();
  Sleep(40);
  EXPECT_GE(std::chrono::steady_clock::now() - realStart, std::chrono::milliseconds(40));  // unscaled here
  EXPECT_EQ(GetTickCount64(), start + 40);
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_EQ(WaitForSingleObject(event.h, 25), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(GetTickCount64(), start + 65);

  // Signalled long before its deadline: no step (a step would be 10 minutes of real time here).
  std::thread setter([&] {
    AwaitTimedWaiter();
    SetEvent(event.h);
  });
  EXPECT_EQ(WaitForSingleObject(event.h, 600000), WAIT_OBJECT_0);
  setter.join();
  EXPECT_EQ(GetTickCount64(), start + 65);

  // Freezing ends the stepping and keeps the time.
  winplat::testing::FreezeClock();
  EXPECT_FALSE(winplat::testing::ClockStepping());
  EXPECT_EQ(GetTickCount64(), start + 65);
  winplat::testing::UnfreezeClock();
  EXPECT_FALSE(winplat::testing::ClockFrozen());
#endif
}

}  // namespace
