// Tests of KLibMutex (create, name, attach, release) and of the scoped lock KLibSingleLock.
#include <atomic>

#include "LibMutex.h"
#include "LibSingleLock.h"
#include "support.h"

namespace {

using winplat::testing::FailCall;
using winplat::testing::OpenHandleCount;
using winplat::testing::PendingFailures;

// Whether another thread could take the mutex right now (and then give it back).
bool FreeForOtherThreads(HANDLE mutex) {
  DWORD outcome = WAIT_FAILED;
  // Ownership of a Win32 mutex belongs to a thread and is recursive: a wait by the thread that
  // already holds it would succeed and prove nothing. The probe therefore runs on a thread of its
  // own, with a zero timeout so that a held mutex gives WAIT_TIMEOUT at once instead of blocking.
  std::thread other([&] {
    outcome = WaitForSingleObject(mutex, 0);
    // WAIT_ABANDONED grants ownership too, so it counts as free and has to be given back; a probe
    // that ended while owning the mutex would leave it abandoned for the next waiter.
    if (outcome == WAIT_OBJECT_0 || outcome == WAIT_ABANDONED) {
      ReleaseMutex(mutex);
    }
  });
  // The join has to come before outcome is read: the thread writes it through a reference to this
  // local.
  other.join();
  return outcome == WAIT_OBJECT_0 || outcome == WAIT_ABANDONED;
}

using MutexTest = TraceTest;

TEST_F(MutexTest, CreateUnnamedNewAndExisting) {
  const std::wstring name = UniqueName(L"KLibMutex");

  KLibMutex unnamed;
  EXPECT_TRUE(unnamed.Create(FALSE, nullptr, nullptr, nullptr).Succeeded());
  EXPECT_TRUE(unnamed.IsValid());
  EXPECT_EQ(unnamed.GetMutexName(), L"");

  BOOL firstFlag = 7;  // a new name leaves the caller's value alone
  KLibMutex first(FALSE, name.c_str(), &firstFlag, nullptr);
  ASSERT_TRUE(first.IsValid());
  EXPECT_EQ(firstFlag, 7);
  EXPECT_EQ(first.GetMutexName(), name);

  BOOL secondFlag = 0;
  KLibMutex second;
  EXPECT_TRUE(second.Create(FALSE, name.c_str(), &secondFlag, nullptr).Succeeded());
  // The flag is written when the name already exists: 0 becomes 1 here, while the 7 passed for the
  // new name above stayed 7.
  EXPECT_EQ(secondFlag, 1);
  EXPECT_EQ(second.GetMutexName(), name);

  // Both handles name one mutex: ownership through one is seen through the other.
  ASSERT_TRUE(first.Wait(0).Succeeded());
  EXPECT_FALSE(FreeForOtherThreads(second.GetHandle()));
  EXPECT_TRUE(first.Release().Succeeded());
  EXPECT_TRUE(FreeForOtherThreads(second.GetHandle()));
  // Opening an existing name counts as success, so it leaves no trace either.
  EXPECT_TRUE(Traces().empty());
}

TEST_F(MutexTest, InitialOwnerHoldsTheMutex) {
  // With TRUE the creating thread owns the mutex from the start without a wait, so the single
  // Release below is enough to free it.
  KLibMutex owned(TRUE, nullptr, nullptr, nullptr);
  ASSERT_TRUE(owned.IsValid());
  EXPECT_FALSE(FreeForOtherThreads(owned.GetHandle()));
  EXPECT_TRUE(owned.Release().Succeeded());
  EXPECT_TRUE(FreeForOtherThreads(owned.GetHandle()));
}

TEST_F(MutexTest, CreateAgainClosesTheOldHandle) {
  SKIP_WITHOUT_HANDLE_COUNT();
  // Counts are compared with a baseline, as the process may have other handles open.
  const size_t before = OpenHandleCount();
  KLibMutex mutex(FALSE, UniqueName(L"KLibMutex").c_str(), nullptr, nullptr);
  EXPECT_EQ(OpenHandleCount(), before + 1);
  EXPECT_TRUE(mutex.Create(FALSE, nullptr, nullptr, nullptr).Succeeded());
  // One handle closed and one opened leave the count at before + 1; a leaked old handle would make
  // it before + 2.
  EXPECT_EQ(OpenHandleCount(), before + 1);
  EXPECT_EQ(mutex.GetMutexName(), L"");  // the new mutex has no name
}

TEST_F(MutexTest, CreateFailureIsTracedWithTheName) {
  SKIP_WITHOUT_PLATFORM_CONTROLS();
  const std::wstring name = UniqueName(L"KLibMutex");
  KLibMutex mutex;

  FailCall("CreateMutexW", ERROR_ACCESS_DENIED);
  KLibResult named = mutex.Create(FALSE, name.c_str(), nullptr, nullptr);
  EXPECT_EQ(named.GetKind(), 2);
  EXPECT_EQ(named.GetCode(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(mutex.IsValid());

  // An armed failure is used up by one call, so the second Create needs its own.
  FailCall("CreateMutexW", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(mutex.Create(FALSE, nullptr, nullptr, nullptr).GetCode(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));

  auto traces = Traces();
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0].text, "(5) CreateMutex failed. Name=" + Narrow(name));
  EXPECT_EQ(traces[0].function, "KLibMutex::Create");
  EXPECT_EQ(traces[0].file, "LibMutex");
  // The failed unnamed Create reports an empty name, not the one passed to the failed call before
  // it. The number in brackets is the Win32 error in decimal: 5 is ERROR_ACCESS_DENIED, 8 is
  // ERROR_NOT_ENOUGH_MEMORY.
  EXPECT_EQ(traces[1].text, "(8) CreateMutex failed. Name=");
}

TEST_F(MutexTest, ReleaseByANonOwnerFailsAndNamesTheMutex) {
  const std::wstring name = UniqueName(L"KLibMutex");
  KLibMutex mutex(FALSE, name.c_str(), nullptr, nullptr);
  ASSERT_TRUE(mutex.IsValid());

  KLibResult unowned = mutex.Release();  // nobody owns it
  EXPECT_EQ(unowned.GetKind(), 2);
  EXPECT_EQ(unowned.GetCode(), static_cast<DWORD>(ERROR_NOT_OWNER));

  OwnerThread owner(mutex.GetHandle());
  // The other thread must really hold the mutex before Release is tried, or this would only repeat
  // the unowned case above.
  ASSERT_EQ(owner.WaitResult(), WAIT_OBJECT_0);
  KLibResult otherOwner = mutex.Release();  // another thread owns it
  EXPECT_EQ(otherOwner.GetCode(), 288u);
  owner.Finish(true);

  auto traces = Traces();
  ASSERT_EQ(traces.size(), 2u);
  for (const kivoagfw::LogRecord& trace : traces) {
    EXPECT_EQ(trace.text, "(288) ReleaseMutex failed. Name=" + Narrow(name));
    EXPECT_EQ(trace.function, "KLibMutex::Release");
  }
}

TEST_F(MutexTest, AttachReadsTheRelativeName) {
  const std::wstring plain = UniqueName(L"KLibMutex");
  const std::wstring global = L"Global\\" + UniqueName(L"KLibMutex");
  struct Case {
    const wchar_t* created;
    std::wstring expected;
  };
  // "Global\\" names \\BaseNamedObjects itself: the relative name is what follows it.
  // A name without prefix is below \\BaseNamedObjects only in session 0, where the agent runs as
  // a service; in another session (under Wine) Attach refuses it, as RelativeNameTest shows.
  const bool sessionZero = SessionObjectDirectory() == L"\\BaseNamedObjects";
  // substr(7) cuts the seven characters of the prefix, six letters and one backslash, so a mutex
  // created as Global\X is expected to read back as X. An unnamed mutex reads back as an empty
  // name.
  const Case cases[] = {{plain.c_str(), plain}, {global.c_str(), global.substr(7)}, {nullptr, L""}};
  for (const Case& c : cases) {
    // This compares addresses, not text: it picks out the first case because plain is not modified
    // after the table is built, so c_str() still gives the same pointer.
    if (c.created == plain.c_str() && !sessionZero) continue;
    SCOPED_TRACE(Narrow(c.expected));
    HANDLE handle = CreateMutexW(nullptr, FALSE, c.created);
    ASSERT_NE(handle, nullptr);
    KLibMutex mutex;
    EXPECT_TRUE(mutex.Attach(handle).Succeeded());
    EXPECT_EQ(mutex.GetHandle(), handle);
    EXPECT_EQ(mutex.GetMutexName(), c.expected);
  }

  // An empty handle leaves an empty object, as it does for the base class: no name to read.
  KLibMutex mutex(FALSE, plain.c_str(), nullptr, nullptr);
  EXPECT_TRUE(mutex.Attach(nullptr).Succeeded());
  EXPECT_FALSE(mutex.IsValid());
}

TEST_F(MutexTest, FailedAttachLeavesTheHandleWithTheCaller) {
  SKIP_WITHOUT_PLATFORM_CONTROLS();
  const size_t before = OpenHandleCount();
  KLibMutex mutex(FALSE, UniqueName(L"KLibMutex").c_str(), nullptr, nullptr);
  HANDLE handle = CreateMutexW(nullptr, FALSE, UniqueName(L"KLibMutex").c_str());
  ASSERT_NE(handle, nullptr);
  // One handle belongs to the object and one to this test, which makes before + 2.
  EXPECT_EQ(OpenHandleCount(), before + 2);

  // NtQueryObject reports an NTSTATUS, while the result below carries the matching Win32 code:
  // STATUS_ACCESS_DENIED arrives as ERROR_ACCESS_DENIED, which is 5.
  FailCall("NtQueryObject", static_cast<DWORD>(STATUS_ACCESS_DENIED));
  KLibResult result = mutex.Attach(handle);
  EXPECT_EQ(result.GetKind(), 2);
  EXPECT_EQ(result.GetCode(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(mutex.IsValid());
  EXPECT_EQ(mutex.GetHandle(), nullptr);
  EXPECT_EQ(OpenHandleCount(), before + 1);  // the old mutex is closed, the passed handle is not

  // Only the last trace is compared, so lines traced earlier by the calls underneath do not matter
  // here.
  EXPECT_EQ(TraceTexts().back(), "(5) GetRelativeName failed.");
  EXPECT_EQ(Traces().back().function, "KLibMutex::Attach");
  // The failed Attach did not take ownership, so closing the handle is still up to this test, and
  // it succeeds because the handle is still open.
  EXPECT_TRUE(CloseHandle(handle));
}

TEST_F(MutexTest, DetachAndCloseForgetTheName) {
  SKIP_WITHOUT_HANDLE_COUNT();
  const size_t before = OpenHandleCount();
  KLibMutex mutex(FALSE, UniqueName(L"KLibMutex").c_str(), nullptr, nullptr);
  HANDLE handle = mutex.Detach();
  EXPECT_FALSE(mutex.IsValid());
  // Detach hands the open handle over without closing it, so the count does not drop. Attach below
  // takes it back, and Close then returns the count to the baseline.
  EXPECT_EQ(OpenHandleCount(), before + 1);

  ASSERT_TRUE(mutex.Attach(handle).Succeeded());
  EXPECT_TRUE(mutex.Close().Succeeded());
  EXPECT_FALSE(mutex.IsValid());
  EXPECT_EQ(OpenHandleCount(), before);

  // A later unnamed mutex starts without the old name.
  ASSERT_TRUE(mutex.Create(FALSE, nullptr, nullptr, nullptr).Succeeded());
  EXPECT_EQ(mutex.GetMutexName(), L"");
}

using SingleLockTest = TraceTest;

TEST_F(SingleLockTest, LockNowHoldsUntilTheScopeEnds) {
  KLibMutex mutex(FALSE, nullptr, nullptr, nullptr);
  ASSERT_TRUE(mutex.IsValid());
  {
    // The inner scope makes the destructor run before the mutex is probed again below.
    KLibSingleLock lock(&mutex, TRUE);
    EXPECT_TRUE(lock.IsValid());
    EXPECT_TRUE(lock.IsLocked());
    EXPECT_FALSE(FreeForOtherThreads(mutex.GetHandle()));
  }
  EXPECT_TRUE(FreeForOtherThreads(mutex.GetHandle()));
  EXPECT_TRUE(Traces().empty());
}

TEST_F(SingleLockTest, WaitAndReleaseByHand) {
  SKIP_WITHOUT_PLATFORM_CONTROLS();
  KLibMutex mutex(FALSE, nullptr, nullptr, nullptr);
  KLibSingleLock lock(&mutex, FALSE);
  EXPECT_FALSE(lock.IsLocked());
  EXPECT_TRUE(FreeForOtherThreads(mutex.GetHandle()));

  // Not locked: nothing is released, so an armed ReleaseMutex failure stays pending.
  FailCall("ReleaseMutex", ERROR_NOT_OWNER);
  EXPECT_TRUE(lock.Release().Succeeded());
  EXPECT_EQ(PendingFailures("ReleaseMutex"), 1);
  // Without this the failure still pending would hit the Release further down, which has to
  // succeed.
  winplat::testing::ClearFaults();

  EXPECT_TRUE(lock.Wait(0).Succeeded());
  EXPECT_TRUE(lock.IsLocked());
  EXPECT_FALSE(FreeForOtherThreads(mutex.GetHandle()));
  EXPECT_TRUE(lock.Release().Succeeded());
  EXPECT_FALSE(lock.IsLocked());
  EXPECT_TRUE(FreeForOtherThreads(mutex.GetHandle()));
}

TEST_F(SingleLockTest, FailedWaitStaysUnlockedAndReleasesNothing) {
  const std::wstring name = UniqueName(L"KLibLock");
  KLibMutex mutex(FALSE, name.c_str(), nullptr, nullptr);
  OwnerThread owner(mutex.GetHandle());
  ASSERT_EQ(owner.WaitResult(), WAIT_OBJECT_0);
  {
    // The lock lives in its own scope so that its destructor has run before the traces are
    // compared; a release attempted there would show up as a third line.
    KLibSingleLock lock(&mutex, FALSE);
    KLibResult result = lock.Wait(0);
    EXPECT_EQ(result.GetKind(), 2);
    // 258 is WAIT_TIMEOUT: a wait that runs out is reported as a failure with that value as its
    // code. It is traced twice, first by the wait underneath and then by the lock.
    EXPECT_EQ(result.GetCode(), 258u);
    EXPECT_FALSE(lock.IsLocked());
  }
  // The destructor did not try to release a mutex it never held.
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"(258) Wait operation has failed.",
                                                    "(258) Wait operation on the object failed."}));
  EXPECT_EQ(Traces()[1].function, "KLibSingleLock::Wait");
  EXPECT_EQ(Traces()[1].file, "LibSingleLock");
}

TEST_F(SingleLockTest, FailedReleaseKeepsTheLock) {
  SKIP_WITHOUT_PLATFORM_CONTROLS();
  const std::wstring name = UniqueName(L"KLibLock");
  KLibMutex mutex(FALSE, name.c_str(), nullptr, nullptr);
  KLibSingleLock lock(&mutex, TRUE);
  ASSERT_TRUE(lock.IsLocked());

  FailCall("ReleaseMutex", ERROR_NOT_OWNER);
  KLibResult result = lock.Release();
  EXPECT_EQ(result.GetCode(), 288u);
  // A failed release leaves the lock marked as held, so a later Release tries again rather than
  // doing nothing, as it does on a lock that is not held.
  EXPECT_TRUE(lock.IsLocked());
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"(288) ReleaseMutex failed. Name=" + Narrow(name),
                                                    "(288) Release operation on the object failed."}));
  EXPECT_EQ(Traces()[1].function, "KLibSingleLock::Release");

  EXPECT_TRUE(lock.Release().Succeeded());  // the second try gives it back
  EXPECT_FALSE(lock.IsLocked());
  EXPECT_TRUE(FreeForOtherThreads(mutex.GetHandle()));
}

TEST(SingleLockExclusionTest, ThreadsNeverOverlapInsideTheLock) {
  KLibMutex mutex(FALSE, nullptr, nullptr, nullptr);
  ASSERT_TRUE(mutex.IsValid());
  const int kThreads = 8;
  const int kRounds = 500;
  long counter = 0;  // guarded by the mutex alone
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        KLibSingleLock lock(&mutex, TRUE);
        if (!lock.IsLocked()) {
          // A failed wait skips the guarded section, since touching counter without the mutex
          // would be a data race. Failures are counted apart so that a short total can be told
          // from an overlap.
          ++failures;
          continue;
        }
        // fetch_add returns the value before the addition: 0 for a thread that is alone, 1 or more
        // if another is still inside.
        if (inside.fetch_add(1) != 0) {
          ++overlaps;
        }
        // The increment is split into a read, a yield and a write to widen the window for a lost
        // update: if two threads both read 41, both would write 42 and the total would end one
        // short.
        long seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
        // This runs while the mutex is still held, as the lock is released only at the end of the
        // loop body. Decrementing after the release could make the next thread count an overlap
        // that never happened.
        inside.fetch_sub(1);
      }
    });
  }
  // All threads are joined before the plain counter is read without the mutex.
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  // 8 threads of 500 rounds must give exactly 4000.
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

}  // namespace
