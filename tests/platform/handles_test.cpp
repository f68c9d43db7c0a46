// Handle table: closing, duplicating, flags, pseudo handles and injected failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "winplat/testing.h"
#include "winplat/win32.h"

namespace {

// Exercises handles mostly through mutexes and events, which need neither files nor child
// processes. A test makes an object, acts on its handle and checks the result, then the last error
// before another call can replace it. The handle count and the injected failures outlast a single
// call, so counts are compared with an earlier reading, and failures are used up or cleared before
// a test ends. Where a second thread takes part, it is joined before its effect is checked.
TEST(Handles, BadHandlesFailWithInvalidHandle) {
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(4000000), reinterpret_cast<HANDLE>(7),
                     reinterpret_cast<HANDLE>(0x12345678)}) {
    // Clears the code left by the previous round, which would be the very one expected here.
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
  // Handles may already be open, so only the difference counts: from 5 it must go to 6 and back to
  // 5, and the refused second close must not take it to 4.
  size_t before = winplat::testing::OpenHandleCount();
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(winplat::testing::OpenHandleCount(), before + 1);
  EXPECT_TRUE(CloseHandle(mutex));
  EXPECT_FALSE(CloseHandle(mutex));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(winplat::testing::OpenHandleCount(), before);
}

TEST(Handles, DuplicateKeepsTheObjectAliveAndCanCloseTheSource) {
  // Manual reset and not signalled at first, so the later wait can succeed only because SetEvent
  // worked through the copy.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  ASSERT_NE(copy, event);
  ASSERT_TRUE(CloseHandle(event));
  ASSERT_TRUE(SetEvent(copy));  // the object outlives the first handle
  EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);

  HANDLE moved = nullptr;
  // Asks for an inheritable handle, which is why HANDLE_FLAG_INHERIT is the one flag read back
  // below.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), copy, GetCurrentProcess(), &moved, 0, TRUE,
                              DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
  EXPECT_FALSE(CloseHandle(copy));  // closed by the duplication
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(moved, &flags));
  EXPECT_EQ(flags, static_cast<DWORD>(HANDLE_FLAG_INHERIT));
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
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(getpid()));  // the test runs on the main thread
  DWORD other = 0;
  // Joined at once, so the captured variable outlives the thread and is read only after it was
  // written.
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, GetCurrentThreadId());
}

TEST(Handles, LastErrorIsPerThread) {
  SetLastError(1234);
  std::thread([] {
    // A new thread starts with 0, not with its creator's 1234, and the 5 it sets must not reach
    // the creator.
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(5);
  }).join();
  EXPECT_EQ(GetLastError(), 1234u);
}

TEST(Faults, InjectedFailuresCountDownAndLeaveTheHandleOpen) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  // A count of 2 fails exactly two calls; the third reaches the real CloseHandle and finds the
  // mutex still open.
  winplat::testing::FailCall("CloseHandle", ERROR_ACCESS_DENIED, 2);
  EXPECT_EQ(winplat::testing::PendingFailures("CloseHandle"), 2);
  EXPECT_FALSE(CloseHandle(mutex));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(CloseHandle(mutex));
  EXPECT_EQ(winplat::testing::PendingFailures("CloseHandle"), 0);
  EXPECT_TRUE(CloseHandle(mutex));

  // A count of -1 does not run out, so the failures go on until ClearFaults; without that call the
  // CreateMutexW below would fail too.
  winplat::testing::FailCall("CreateMutexW", ERROR_NOT_ENOUGH_MEMORY, -1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  }
  winplat::testing::ClearFaults();
  HANDLE again = CreateMutexW(nullptr, FALSE, nullptr);
  EXPECT_NE(again, nullptr);
  CloseHandle(again);
}

}  // namespace
