// The process heap and page allocations.
#include <gtest/gtest.h>

#include <cstring>

#include "winplat/testing.h"
#include "winplat/win32.h"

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
  EXPECT_EQ(HeapAlloc(reinterpret_cast<HANDLE>(4000000), 0, 10), nullptr);
  EXPECT_EQ(HeapAlloc(heap, 0, SIZE_T(1) << 60), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  winplat::testing::FailCall("HeapAlloc", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(HeapAlloc(heap, 0, 10), nullptr);
  void* ok = HeapAlloc(heap, 0, 10);
  EXPECT_NE(ok, nullptr);
  HeapFree(heap, 0, ok);
  EXPECT_EQ(HeapSize(heap, 0, nullptr), static_cast<SIZE_T>(-1));
}

TEST(Virtual, CommitUseRelease) {
  auto* pages = static_cast<char*>(VirtualAlloc(nullptr, 65536, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(pages, nullptr);
  pages[65535] = 'x';
  // MEM_RELEASE takes size 0 only, and this refusal must keep the pages allocated for the next
  // call.
  EXPECT_FALSE(VirtualFree(pages, 10, MEM_RELEASE));
  EXPECT_TRUE(VirtualFree(pages, 0, MEM_RELEASE));
  EXPECT_FALSE(VirtualFree(pages, 0, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
  EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_COMMIT, PAGE_READWRITE), nullptr);
}

}  // namespace
