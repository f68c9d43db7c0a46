// Tests of the native process and thread queries: the basic-information records, their sizes,
// and the failures of each; and the counted-string wrapper.
#ifndef _WIN32
#include <unistd.h>
#endif

#include "LibNtDll.h"
#include "support.h"

namespace {

// The identifier of this process's parent, from another source than the native query: Linux's
// own call, or on Windows the process snapshot's entry of this process.
DWORD ParentProcessId() {
#ifdef _WIN32
  DWORD parent = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  return parent;
#else
  return static_cast<DWORD>(getppid());
#endif
}

using winplat::testing::FailCall;

// Pointer-sized slots as on Windows: 24 and 28 bytes there, larger where pointers are.
static_assert(sizeof(KLibProcessBasicInformation) == 6 * sizeof(void*) || sizeof(void*) == 4,
              "six pointer-sized slots");
// The first operand makes this hold trivially on 64-bit builds. On 32-bit ones, six slots of 4
// bytes give 24.
static_assert(sizeof(void*) != 4 || sizeof(KLibProcessBasicInformation) == 24, "24 bytes on 32-bit Windows");
// Seven slots of 4 bytes give 28. As above, only 32-bit builds really test the size.
static_assert(sizeof(void*) != 4 || sizeof(KLibThreadBasicInformation) == 28, "28 bytes on 32-bit Windows");

using NativeQueryTest = TraceTest;

TEST_F(NativeQueryTest, ProcessBasicInformationNamesTheProcessAndItsParent) {
  KLibNtDll ntdll;
  HANDLE self = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId());
  ASSERT_NE(self, nullptr);
  PVOID buffer = nullptr;
  ASSERT_TRUE(ntdll.GetProcessInformation(self, ProcessBasicInformation, &buffer).Succeeded());
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, buffer), sizeof(KLibProcessBasicInformation));
  const KLibProcessBasicInformation* basic = static_cast<const KLibProcessBasicInformation*>(buffer);
  EXPECT_EQ(basic->UniqueProcessId, static_cast<ULONG_PTR>(GetCurrentProcessId()));
  EXPECT_EQ(basic->InheritedFromUniqueProcessId, static_cast<ULONG_PTR>(ParentProcessId()));
  EXPECT_EQ(static_cast<DWORD>(basic->ExitStatus), static_cast<DWORD>(STILL_ACTIVE));
  HeapFree(GetProcessHeap(), 0, buffer);
  CloseHandle(self);
  EXPECT_TRUE(Traces().empty());
}

TEST_F(NativeQueryTest, ThreadBasicInformationNamesTheThreadAndItsProcess) {
  KLibNtDll ntdll;
  HANDLE self = OpenThread(THREAD_QUERY_INFORMATION, FALSE, GetCurrentThreadId());
  ASSERT_NE(self, nullptr);
  PVOID buffer = nullptr;
  ASSERT_TRUE(ntdll.GetThreadInformation(self, ThreadBasicInformation, &buffer).Succeeded());
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, buffer), sizeof(KLibThreadBasicInformation));
  const KLibThreadBasicInformation* basic = static_cast<const KLibThreadBasicInformation*>(buffer);
  // The ClientId fields have a handle type but carry plain ids. They are converted to integers for
  // comparison and must not be used or closed as handles.
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(basic->ClientId.UniqueThread), static_cast<ULONG_PTR>(GetCurrentThreadId()));
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(basic->ClientId.UniqueProcess), static_cast<ULONG_PTR>(GetCurrentProcessId()));
  HeapFree(GetProcessHeap(), 0, buffer);
  CloseHandle(self);
  EXPECT_TRUE(Traces().empty());
}

TEST_F(NativeQueryTest, FailuresGiveTheWin32CodeAndNoBuffer) {
  SKIP_WITHOUT_PLATFORM_CONTROLS();
  KLibNtDll ntdll;
  HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFF0F0));
  HANDLE noQuery = OpenProcess(PROCESS_TERMINATE, FALSE, GetCurrentProcessId());
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(noQuery, nullptr);

  struct Case {
    const char* what;
    std::function<KLibResult(PVOID*)> query;
    const char* fault;
    DWORD code;
  };
  const Case cases[] = {
      {"process of an invalid handle", [&](PVOID* b) { return ntdll.GetProcessInformation(bogus, 0, b); }, nullptr,
       ERROR_INVALID_HANDLE},
      {"process without query access", [&](PVOID* b) { return ntdll.GetProcessInformation(noQuery, 0, b); }, nullptr,
       ERROR_ACCESS_DENIED},
      {"process of an event", [&](PVOID* b) { return ntdll.GetProcessInformation(event, 0, b); }, nullptr,
       ERROR_INVALID_HANDLE},
      {"thread of an invalid handle", [&](PVOID* b) { return ntdll.GetThreadInformation(bogus, 0, b); }, nullptr,
       ERROR_INVALID_HANDLE},
      {"process without memory", [&](PVOID* b) { return ntdll.GetProcessInformation(GetCurrentProcess(), 0, b); },
       "HeapAlloc", ERROR_NOT_ENOUGH_MEMORY},
      {"thread without memory", [&](PVOID* b) { return ntdll.GetThreadInformation(GetCurrentThread(), 0, b); },
       "HeapAlloc", ERROR_NOT_ENOUGH_MEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fault != nullptr) {
      FailCall(c.fault, c.code);
    }
    PVOID buffer = reinterpret_cast<PVOID>(0x1);
    KLibResult result = c.query(&buffer);
    EXPECT_EQ(result.GetKind(), 2);
    EXPECT_EQ(result.GetCode(), c.code);
    EXPECT_EQ(buffer, nullptr);
  }
  EXPECT_EQ(ntdll.GetProcessInformation(GetCurrentProcess(), 0, nullptr).GetCode(),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  const std::string processSize = std::to_string(sizeof(KLibProcessBasicInformation));
  const std::string threadSize = std::to_string(sizeof(KLibThreadBasicInformation));
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"(6) QueryInfoProcess failed.", "(5) QueryInfoProcess failed.",
                                                    "(6) QueryInfoProcess failed.", "(6) QueryInfoThread failed.",
                                                    "(8) HeapAlloc failed. Size=" + processSize,
                                                    "(8) HeapAlloc failed. Size=" + threadSize}));
  auto traces = Traces();
  EXPECT_EQ(traces[0].function, "KLibNtDll::GetProcessInformation");
  EXPECT_EQ(traces[3].function, "KLibNtDll::GetThreadInformation");
  CloseHandle(noQuery);
  CloseHandle(event);
}

TEST(NativeWrapperTest, CountedStringsCountBytes) {
  KLibNtDll ntdll;
  UNICODE_STRING text;
  ASSERT_TRUE(ntdll.RtlInitUnicodeString(&text, L"abc").Succeeded());
  EXPECT_EQ(text.Length, 3 * sizeof(WCHAR));
  // The maximum includes the terminator and Length does not: three characters against four, both
  // counted in bytes.
  EXPECT_EQ(text.MaximumLength, 4 * sizeof(WCHAR));
  // The count is passed explicitly because the string type is defined by its length, not by a
  // terminator.
  EXPECT_EQ(std::wstring(text.Buffer, 3), L"abc");
  // The same structure is reused while it still describes "abc", so the checks show that a null
  // source really resets it.
  ASSERT_TRUE(ntdll.RtlInitUnicodeString(&text, nullptr).Succeeded());
  EXPECT_EQ(text.Length, 0);
  EXPECT_EQ(text.Buffer, nullptr);
  EXPECT_EQ(ntdll.RtlInitUnicodeString(nullptr, L"abc").GetCode(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
