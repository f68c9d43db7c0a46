// Tests of the native binding: resolution on several threads, the object-name query and its
// growing buffer, and the conversion of native failures.
#include "LibNtDll.h"
#include "support.h"

namespace {

using winplat::testing::FailCall;

std::wstring NameIn(PVOID buffer) {
  const OBJECT_NAME_INFORMATION* information = static_cast<const OBJECT_NAME_INFORMATION*>(buffer);
  // An object without a name has a null Buffer, which must not be passed to the string constructor
  // even with a length of 0.
  if (information->Name.Buffer == nullptr) {
    return std::wstring();
  }
  // Length is in bytes, so it is divided to get characters. Using it directly would read past the
  // end of the name.
  return std::wstring(information->Name.Buffer, information->Name.Length / sizeof(WCHAR));
}

// Run first in its own process (as ctest does), the threads race for the first binding.
TEST(NtDllBindingTest, ThreadsBindingAtOnceAllSeeTheNativeFunctions) {
  const int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> working{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread announces itself and then spins until all eight have arrived. Without this
      // gate, early threads could finish binding before the later ones started.
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
        std::this_thread::yield();
      }
      KLibNtDll ntdll;
      // A thread counts only if all four checks pass. The last one calls through a resolved
      // function, so a pointer that is set but unusable would show up too.
      if (ntdll.IsValid() && KLibNtDll::IsResolved(KLIB_NT_QUERY_OBJECT) &&
          KLibNtDll::IsResolved(KLIB_RTL_NT_STATUS_TO_DOS_ERROR) &&
          ntdll.RtlNtStatusToDosError(STATUS_INVALID_HANDLE) == ERROR_INVALID_HANDLE) {
        working.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(working.load(), kThreads);
  EXPECT_STREQ(KLibNtDll::FunctionName(KLIB_NT_QUERY_OBJECT), "NtQueryObject");
  EXPECT_STREQ(KLibNtDll::FunctionName(KLIB_NT_UNLOAD_KEY), "NtUnloadKey");
}

TEST(NtDllBindingTest, StatusConversion) {
  KLibNtDll ntdll;
  struct Case {
    NTSTATUS status;
    ULONG error;
  };
  const Case cases[] = {{STATUS_SUCCESS, ERROR_SUCCESS},
                        {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
                        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
                        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER}};
  for (const Case& c : cases) {
    // The status is printed in hexadecimal, the usual notation for NTSTATUS values, so a failing
    // row is easy to recognise.
    EXPECT_EQ(ntdll.RtlNtStatusToDosError(c.status), c.error) << std::hex << c.status;
  }
}

using ObjectInformationTest = TraceTest;

TEST_F(ObjectInformationTest, NameOfNamedAndUnnamedObjects) {
  const std::wstring name = UniqueName(L"KLibNtDll");
  HANDLE named = CreateMutexW(nullptr, FALSE, name.c_str());
  HANDLE unnamed = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_NE(named, nullptr);
  ASSERT_NE(unnamed, nullptr);
  KLibNtDll ntdll;

  PVOID buffer = nullptr;
  ASSERT_TRUE(ntdll.GetObjectInformation(named, ObjectNameInformation, &buffer).Succeeded());
  ASSERT_NE(buffer, nullptr);
  const OBJECT_NAME_INFORMATION* information = static_cast<const OBJECT_NAME_INFORMATION*>(buffer);
  const std::wstring full = SessionObjectDirectory() + L"\\" + name;  // "\BaseNamedObjects\" in session 0
  EXPECT_EQ(information->Name.Length, full.size() * sizeof(WCHAR));
  EXPECT_EQ(NameIn(buffer), full);
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, buffer), 4096u);  // the name fits the first buffer
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, buffer));

  buffer = nullptr;
  ASSERT_TRUE(ntdll.GetObjectInformation(unnamed, ObjectNameInformation, &buffer).Succeeded());
  EXPECT_EQ(static_cast<const OBJECT_NAME_INFORMATION*>(buffer)->Name.Length, 0);
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, buffer));

  EXPECT_TRUE(Traces().empty());
  CloseHandle(named);
  CloseHandle(unnamed);
}

TEST_F(ObjectInformationTest, BufferGrowsByKilobytesUntilTheAnswerFits) {
  SKIP_WITHOUT_PLATFORM_CONTROLS();
  const std::wstring name = UniqueName(L"KLibNtDll");
  HANDLE named = CreateMutexW(nullptr, FALSE, name.c_str());
  ASSERT_NE(named, nullptr);
  KLibNtDll ntdll;

  // Answers of "too small" (of both kinds) before the real one: each retry adds 1024 bytes.
  FailCall("NtQueryObject", static_cast<DWORD>(STATUS_INFO_LENGTH_MISMATCH), 1);
  PVOID buffer = nullptr;
  ASSERT_TRUE(ntdll.GetObjectInformation(named, ObjectNameInformation, &buffer).Succeeded());
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, buffer), 4096u + 1024u);
  EXPECT_EQ(NameIn(buffer), L"\\BaseNamedObjects\\" + name);
  HeapFree(GetProcessHeap(), 0, buffer);

  FailCall("NtQueryObject", static_cast<DWORD>(STATUS_BUFFER_OVERFLOW), 3);
  buffer = nullptr;
  ASSERT_TRUE(ntdll.GetObjectInformation(named, ObjectBasicInformation, &buffer).Succeeded());
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, buffer), 56u + 3 * 1024u);
  HeapFree(GetProcessHeap(), 0, buffer);

  EXPECT_TRUE(Traces().empty());
  CloseHandle(named);
}

TEST_F(ObjectInformationTest, FailuresGiveTheWin32CodeAndNoBuffer) {
  SKIP_WITHOUT_PLATFORM_CONTROLS();
  KLibNtDll ntdll;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_NE(mutex, nullptr);

  PVOID buffer = reinterpret_cast<PVOID>(0x1);
  KLibResult invalid =
      ntdll.GetObjectInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFF0F0)), 1, &buffer);
  EXPECT_EQ(invalid.GetKind(), 2);
  EXPECT_EQ(invalid.GetCode(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(buffer, nullptr);

  FailCall("HeapAlloc", ERROR_NOT_ENOUGH_MEMORY);
  buffer = reinterpret_cast<PVOID>(0x1);
  KLibResult noMemory = ntdll.GetObjectInformation(mutex, 2, &buffer);
  EXPECT_EQ(noMemory.GetCode(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(buffer, nullptr);

  KLibResult noOut = ntdll.GetObjectInformation(mutex, 1, nullptr);
  EXPECT_EQ(noOut.GetCode(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"(6) QueryInfoObject failed.", "(8) HeapAlloc failed. Size=96."}));
  for (const kivoagfw::LogRecord& trace : Traces()) {
    EXPECT_EQ(trace.function, "KLibNtDll::GetObjectInformation");
    EXPECT_EQ(trace.file, "LibNtDll");
  }
  CloseHandle(mutex);
}

}  // namespace
