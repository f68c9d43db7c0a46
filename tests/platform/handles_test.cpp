// Handle table: closing, duplicating, flags, pseudo handles and injected failures.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "winplat/win32.h"
#ifndef _WIN32
#include <unistd.h>

#include "winplat/testing.h"
#endif

namespace {

TEST(Handles, BadHandlesFailWithInvalidHandle) {
  // Windows ignores the two low bits of a handle value, so 7 would be handle 4 there, which
  // may well be open: only our table is asked about it.
  std::vector<HANDLE> bads = {static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(4000000),
                              reinterpret_cast<HANDLE>(0x12345678)};
#ifndef _WIN32
  bads.push_back(reinterpret_cast<HANDLE>(7));
#endif
  for (HANDLE bad : bads) {
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(bad));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(bad, &flags));
  }
}

TEST(Handles, CloseTwiceFailsTheSecondTime) {
#ifndef _WIN32
  size_t before = winplat::testing::OpenHandleCount();
#endif
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_NE(mutex, nullptr);
#ifndef _WIN32
  EXPECT_EQ(winplat::testing::OpenHandleCount(), before + 1);
#endif
  EXPECT_TRUE(CloseHandle(mutex));
  EXPECT_FALSE(CloseHandle(mutex));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
#ifndef _WIN32
  EXPECT_EQ(winplat::testing::OpenHandleCount(), before);
#endif
}

TEST(Handles, DuplicateKeepsTheObjectAliveAndCanCloseTheSource) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  ASSERT_NE(copy, event);
  ASSERT_TRUE(CloseHandle(event));
  ASSERT_TRUE(SetEvent(copy));  // the object outlives the first handle
  EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);

  HANDLE moved = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), copy, GetCurrentProcess(), &moved, 0, TRUE,
                              DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(moved, &flags));
  EXPECT_EQ(flags, static_cast<DWORD>(HANDLE_FLAG_INHERIT));
  // Handle values are reused: Windows may give the duplicate the value of the source it closed.
  if (moved != copy) {
    EXPECT_FALSE(CloseHandle(copy));  // closed by the duplication
  }
  EXPECT_TRUE(CloseHandle(moved));

  HANDLE other = reinterpret_cast<HANDLE>(4000000);
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), other, GetCurrentProcess(), &moved, 0, FALSE, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Handles, FlagsAndProtectionFromClose) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  // The mask names the bits to change and the last argument their new values, so this sets
  // protection and clears inheritance.
  ASSERT_TRUE(SetHandleInformation(mutex, HANDLE_FLAG_PROTECT_FROM_CLOSE | HANDLE_FLAG_INHERIT,
                                   HANDLE_FLAG_PROTECT_FROM_CLOSE));
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(mutex, &flags));
  EXPECT_EQ(flags, static_cast<DWORD>(HANDLE_FLAG_PROTECT_FROM_CLOSE));
  // The refusal must leave the handle open, or lifting the protection next would fail.
  EXPECT_FALSE(CloseHandle(mutex));
  ASSERT_TRUE(SetHandleInformation(mutex, HANDLE_FLAG_PROTECT_FROM_CLOSE, 0));
  EXPECT_TRUE(CloseHandle(mutex));
  EXPECT_FALSE(GetHandleInformation(mutex, nullptr));
}

TEST(Handles, PseudoHandlesAndIdentifiers) {
  EXPECT_EQ(GetCurrentProcess(), INVALID_HANDLE_VALUE);  // the same value, as on Windows
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
#ifndef _WIN32
  // Linux's ids: the process's, and the main thread's, which is the process's.
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(getpid()));  // the test runs on the main thread
#endif
  DWORD other = 0;
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, GetCurrentThreadId());
}

// Each thread has its own last error. Both sides are threads that make no other call between
// setting and reading it: the starting and joining of a thread are calls of their own, which on
// Windows may set the caller's last error themselves.
TEST(Handles, LastErrorIsPerThread) {
  std::atomic<int> step{0};
  DWORD first = 0, fresh = 99;
  std::thread one([&] {
    SetLastError(1234);
    step = 1;
    while (step.load() != 2) {
    }
    first = GetLastError();
  });
  std::thread two([&] {
    while (step.load() != 1) {
    }
    fresh = GetLastError();
    SetLastError(5);
    step = 2;
  });
  one.join();
  two.join();
  EXPECT_EQ(fresh, 0u);  // a new thread starts with none
  EXPECT_EQ(first, 1234u);
}

TEST(Faults, InjectedFailuresCountDownAndLeaveTheHandleOpen) {
#ifdef _WIN32
  GTEST_SKIP() << "fault injection is the Linux platform layer's (winplat/testing.h)";
#else
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  winplat::testing::FailCall("CloseHandle", ERROR_ACCESS_DENIED, 2);
  EXPECT_EQ(winplat::testing::PendingFailures("CloseHandle"), 2);
  EXPECT_FALSE(CloseHandle(mutex));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(CloseHandle(mutex));
  EXPECT_EQ(winplat::testing::PendingFailures("CloseHandle"), 0);
  EXPECT_TRUE(CloseHandle(mutex));

  winplat::testing::FailCall("CreateMutexW", ERROR_NOT_ENOUGH_MEMORY, -1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  }
  winplat::testing::ClearFaults();
  HANDLE again = CreateMutexW(nullptr, FALSE, nullptr);
  EXPECT_NE(again, nullptr);
  CloseHandle(again);
#endif
}

}  // namespace
