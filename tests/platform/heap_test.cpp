// The process heap and page allocations.
#include <gtest/gtest.h>

#include <cstring>

#include "under_wine.h"
#include "winplat/win32.h"
#ifndef _WIN32
#include "winplat/testing.h"
#endif

namespace {

// Takes heap blocks and pages through allocation, use and release, and mixes in requests that must
// be refused. Refusals are checked by result and, in places, by last error. A refused call must
// leave things usable, so a valid one often follows.
TEST(Heap, AllocateZeroSizeAndFree) {
  HANDLE heap = GetProcessHeap();
  ASSERT_NE(heap, nullptr);
  auto* block = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 100));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(block[i], 0);
  EXPECT_EQ(HeapSize(heap, 0, block), 100u);
  std::memset(block, 7, 100);
  // The block may move, so only the returned pointer is used from here on; byte 99 is the last one
  // that had to be carried over.
  auto* bigger = static_cast<unsigned char*>(HeapReAlloc(heap, 0, block, 200));
  ASSERT_NE(bigger, nullptr);
  EXPECT_EQ(bigger[99], 7);
  EXPECT_TRUE(HeapFree(heap, 0, bigger));
  EXPECT_TRUE(HeapFree(heap, 0, nullptr));
}

TEST(Heap, BadRequestsFailCleanly) {
  HANDLE heap = GetProcessHeap();
#ifndef _WIN32
  // Windows leaves a heap handle that names no heap undefined (the call may fault); ours fails.
  EXPECT_EQ(HeapAlloc(reinterpret_cast<HANDLE>(4000000), 0, 10), nullptr);
#endif
  EXPECT_EQ(HeapAlloc(heap, 0, ~SIZE_T(0) - 4096), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
#ifndef _WIN32
  winplat::testing::FailCall("HeapAlloc", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(HeapAlloc(heap, 0, 10), nullptr);
#endif
  void* ok = HeapAlloc(heap, 0, 10);
  EXPECT_NE(ok, nullptr);
  HeapFree(heap, 0, ok);
#ifndef _WIN32
  // HeapSize is defined only for a block of the heap (Wine faults on a null one); ours fails.
  EXPECT_EQ(HeapSize(heap, 0, nullptr), static_cast<SIZE_T>(-1));
#endif
}

TEST(Virtual, CommitUseRelease) {
  auto* pages = static_cast<char*>(VirtualAlloc(nullptr, 65536, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(pages, nullptr);
  pages[65535] = 'x';
  EXPECT_FALSE(VirtualFree(pages, 10, MEM_RELEASE));
  EXPECT_TRUE(VirtualFree(pages, 0, MEM_RELEASE));
  EXPECT_FALSE(VirtualFree(pages, 0, MEM_RELEASE));
  // A region that is no longer reserved: ERROR_INVALID_ADDRESS (Wine says ERROR_INVALID_PARAMETER).
  if (!UnderWine()) {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
  }
  EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_COMMIT, PAGE_READWRITE), nullptr);
}

}  // namespace
