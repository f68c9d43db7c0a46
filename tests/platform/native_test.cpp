// The native table reached through GetModuleHandleW/GetProcAddress, object-name queries and
// status conversion; and the reported OS version.
#include <gtest/gtest.h>

#include <vector>

#include "under_wine.h"
#include "winplat/win32.h"
#ifdef _WIN32
#include <ntstatus.h>
// ntdll's own exports that the Windows headers leave undeclared.
extern "C" {
// C linkage carries no parameter types, so a declaration that differs from the real export can
// still link and then pass wrong arguments.
NTSTATUS NTAPI NtDuplicateObject(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess, PHANDLE targetHandle,
                                 ACCESS_MASK desiredAccess, ULONG handleAttributes, ULONG options);
NTSTATUS NTAPI RtlCreateEnvironment(BOOLEAN cloneCurrent, PVOID* environment);
NTSTATUS NTAPI RtlDestroyEnvironment(PVOID environment);
NTSTATUS NTAPI RtlSetEnvironmentVariable(PVOID* environment, PUNICODE_STRING name, PUNICODE_STRING value);
NTSTATUS NTAPI RtlExpandEnvironmentStrings_U(PVOID environment, PUNICODE_STRING source, PUNICODE_STRING destination,
                                             PULONG returnedLength);
}
#else
#include "winplat/testing.h"
#endif

namespace {

using NtQueryObjectFn = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);

// Looks names up both in the module that owns them and in the other one, so a single table shared
// by both modules would fail here.
TEST(Modules, NativeNamesResolveOnlyThroughNtdll) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Upper case here and lower case for ntdll: module names are matched without regard to case.
  HMODULE kernel32 = GetModuleHandleW(L"KERNEL32.DLL");
  ASSERT_NE(ntdll, nullptr);
  ASSERT_NE(kernel32, nullptr);
  EXPECT_NE(GetProcAddress(ntdll, "NtQueryObject"), nullptr);
  EXPECT_NE(GetProcAddress(ntdll, "RtlNtStatusToDosError"), nullptr);
  EXPECT_NE(GetProcAddress(kernel32, "CreateMutexW"), nullptr);
  struct Row {
    HMODULE module;
    const char* name;
  } missing[] = {{ntdll, "CreateMutexW"}, {kernel32, "NtQueryObject"}, {ntdll, "NtNoSuchService"}, {ntdll, ""}};
  for (const Row& row : missing) {
    // Cleared for each row; otherwise the error left by the row before would satisfy the check
    // even if this lookup set none.
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(row.module, row.name), nullptr) << row.name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND)) << row.name;
  }
  EXPECT_EQ(GetModuleHandleW(L"nosuch.dll"), nullptr);
  // No clearing is needed before this one: the rows above left ERROR_PROC_NOT_FOUND, which is a
  // different code.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(Native, ObjectNames) {
  // The step through void* keeps compilers from warning about a cast between unrelated function
  // types.
  auto query = reinterpret_cast<NtQueryObjectFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  ASSERT_NE(query, nullptr);
  HANDLE named = CreateMutexW(nullptr, FALSE, L"Global\\winplat-native");
  HANDLE unnamed = CreateMutexW(nullptr, FALSE, nullptr);
  std::vector<BYTE> buffer(4096);
  ULONG needed = 0;
  ASSERT_EQ(query(named, ObjectNameInformation, buffer.data(), 4096, &needed), STATUS_SUCCESS);
  auto* info = reinterpret_cast<OBJECT_NAME_INFORMATION*>(buffer.data());
  // Length counts bytes, hence the division. The text is copied out because the next query
  // overwrites the buffer, while its size is still needed further down.
  std::wstring name(info->Name.Buffer, info->Name.Length / sizeof(WCHAR));
  // "Global\\" is the prefix of the global namespace, \\BaseNamedObjects, not a part of the name.
  EXPECT_EQ(name, L"\\BaseNamedObjects\\winplat-native");

  ASSERT_EQ(query(unnamed, ObjectNameInformation, buffer.data(), 4096, &needed), STATUS_SUCCESS);
  // info still points into the same buffer, so it now shows the second answer. An object without a
  // name is a success with an empty string, not an error.
  EXPECT_EQ(info->Name.Length, 0);

  // Too small a buffer says how much is needed.
  EXPECT_EQ(query(named, ObjectNameInformation, buffer.data(), 8, &needed), STATUS_INFO_LENGTH_MISMATCH);
  // The name has 32 characters. The size must exceed the structure plus those, because the
  // terminating null takes room too, although Length leaves it out.
  EXPECT_GT(needed, sizeof(OBJECT_NAME_INFORMATION) + name.size() * sizeof(WCHAR));
  NTSTATUS bad = query(reinterpret_cast<HANDLE>(4000000), ObjectNameInformation, buffer.data(), 4096, &needed);
  EXPECT_EQ(bad, STATUS_INVALID_HANDLE);
  EXPECT_EQ(RtlNtStatusToDosError(bad), static_cast<ULONG>(ERROR_INVALID_HANDLE));
  // An information class that does not exist: STATUS_INVALID_INFO_CLASS (Wine answers
  // STATUS_NOT_IMPLEMENTED).
  if (!UnderWine()) {
    EXPECT_EQ(query(named, static_cast<OBJECT_INFORMATION_CLASS>(77), buffer.data(), 4096, &needed),
              STATUS_INVALID_INFO_CLASS);
  }
  CloseHandle(named);
  CloseHandle(unnamed);
}

TEST(Native, StatusConversionAndCountedStrings) {
  EXPECT_EQ(RtlNtStatusToDosError(STATUS_SUCCESS), 0u);
  EXPECT_EQ(RtlNtStatusToDosError(STATUS_ACCESS_DENIED), static_cast<ULONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RtlNtStatusToDosError(STATUS_INFO_LENGTH_MISMATCH), static_cast<ULONG>(ERROR_BAD_LENGTH));
  // 317 is ERROR_MR_MID_NOT_FOUND, the answer for a status that has no Win32 counterpart.
  EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(0xC0FFEE00)), 317u);
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, L"abc");
  // Both sizes are in bytes: "abc" has a Length of 3 characters, and a MaximumLength of 4 with its
  // terminating null.
  EXPECT_EQ(s.Length, 3 * sizeof(WCHAR));
  EXPECT_EQ(s.MaximumLength, 4 * sizeof(WCHAR));
  RtlInitUnicodeString(&s, nullptr);
  EXPECT_EQ(s.Buffer, nullptr);
}

TEST(Version, DefaultSetAndBadSize) {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExW(&info));
  // Later Windows versions also report 6 here, as long as the program's manifest does not declare
  // support for them.
  EXPECT_EQ(info.dwMajorVersion, 6u);
  EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
#ifndef _WIN32
  winplat::testing::SetOsVersion(5, 0, 2195);
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(info.dwMajorVersion, 5u);
  EXPECT_EQ(info.dwMinorVersion, 0u);
  // Puts the default back, so that later tests in this process do not meet version 5.0.
  winplat::testing::ResetOsVersion();
#endif
  // Three bytes cannot hold even the size field itself, so this matches no form of the structure.
  info.dwOSVersionInfoSize = 3;
  SetLastError(0);
  EXPECT_FALSE(GetVersionExW(&info));
  // Too small a structure is ERROR_INSUFFICIENT_BUFFER (Wine fails without setting an error).
  if (!UnderWine()) {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  }
#ifndef _WIN32
  // Windows requires the structure (Wine faults on a null one); ours fails.
  EXPECT_FALSE(GetVersionExW(nullptr));
#endif
}

}  // namespace

namespace {

// The result points at the caller's text and copies nothing, so the text must outlive it; the
// callers here pass literals.
UNICODE_STRING Counted(const wchar_t* text) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, text);
  return s;
}

TEST(Native, HandlesThroughTheNativeCalls) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE copy = nullptr;
  // DUPLICATE_SAME_ACCESS makes the call ignore the desired access of 0; the copy gets the event's
  // own rights, which SetEvent needs below.
  ASSERT_EQ(NtDuplicateObject(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, 0, DUPLICATE_SAME_ACCESS),
            STATUS_SUCCESS);
  EXPECT_EQ(NtClose(event), STATUS_SUCCESS);
  EXPECT_TRUE(SetEvent(copy));  // the duplicate keeps the object
  EXPECT_EQ(NtClose(copy), STATUS_SUCCESS);
  // Nothing is opened between the two closes, so this test cannot have given the handle value to a
  // new object.
  EXPECT_EQ(NtClose(copy), STATUS_INVALID_HANDLE);
}

TEST(Native, EnvironmentBlocksAndExpansion) {
  PVOID block = nullptr;
  // FALSE starts an empty block instead of a clone of this process's environment, so variables of
  // the machine running the test cannot affect the rows.
  ASSERT_EQ(RtlCreateEnvironment(FALSE, &block), STATUS_SUCCESS);
  UNICODE_STRING name = Counted(L"MQ_HOME"), value = Counted(L"/opt/mqm");
  // The block goes in by address because growing it may move it; later calls must use the updated
  // pointer.
  ASSERT_EQ(RtlSetEnvironmentVariable(&block, &name, &value), STATUS_SUCCESS);
  wchar_t buffer[64];
  // Starts empty, with its capacity in bytes. Each expansion below writes its own Length, so one
  // buffer serves all the rows.
  UNICODE_STRING out{0, sizeof buffer, buffer};
  struct Row {
    const wchar_t* text;
    const wchar_t* expanded;
  } rows[] = {
      {L"no references", L"no references"},
      {L"%MQ_HOME%\\bin", L"/opt/mqm\\bin"},
      {L"%UNSET% and 50%", L"%UNSET% and 50%"},
      {L"%%MQ_HOME%%", L"%%MQ_HOME%%"},  // "%%" is an empty name, which is not set
      {L"%UNSET%MQ_HOME%", L"%UNSET%MQ_HOME%"},  // the scan goes on after a name that is not set
  };
  // In the last row the second percent sign closes UNSET and is not taken again as the start of
  // MQ_HOME; the third then has no partner, so the text stays whole. Reusing the second sign would
  // give "%UNSET/opt/mqm".
  for (const Row& row : rows) {
    UNICODE_STRING source = Counted(row.text);
    ULONG length = 0;
    ASSERT_EQ(RtlExpandEnvironmentStrings_U(block, &source, &out, &length), STATUS_SUCCESS) << row.text;
    EXPECT_EQ(std::wstring(out.Buffer, out.Length / sizeof(WCHAR)), row.expanded);
  }
  wchar_t tiny[4];
  UNICODE_STRING small{0, sizeof tiny, tiny};
  UNICODE_STRING source = Counted(L"%MQ_HOME%");
  ULONG needed = 0;
  // 0xC0000023 is STATUS_BUFFER_TOO_SMALL: the buffer holds 4 characters, fewer than the expanded
  // text.
  EXPECT_EQ(RtlExpandEnvironmentStrings_U(block, &source, &small, &needed), static_cast<NTSTATUS>(0xC0000023));
  // "/opt/mqm" is 8 characters and the terminating null makes 9; the size is returned in bytes.
  EXPECT_EQ(needed, 9 * sizeof(WCHAR));
  ASSERT_EQ(RtlSetEnvironmentVariable(&block, &name, nullptr), STATUS_SUCCESS);  // removed again
  // The same source that expanded before now comes back unchanged, which shows that the null value
  // deleted the variable rather than setting it to empty.
  ASSERT_EQ(RtlExpandEnvironmentStrings_U(block, &source, &out, &needed), STATUS_SUCCESS);
  EXPECT_EQ(std::wstring(out.Buffer, out.Length / sizeof(WCHAR)), L"%MQ_HOME%");
  EXPECT_EQ(RtlDestroyEnvironment(block), STATUS_SUCCESS);
}

}  // namespace
