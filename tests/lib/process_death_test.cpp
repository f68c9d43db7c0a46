// Violated preconditions of the process, process-list, thread, token and native-binding
// classes: one assertion line on standard error, then the process stops.
#include <functional>

#include "LibNtDll.h"
#include "LibProcess.h"
#include "LibProcessList.h"
#include "child.h"

namespace {

struct DeathCase {
  const char* what;
  const char* file;
  std::function<void()> run;
  // The row injects a failure or an OS version into the Linux platform layer (winplat/testing.h),
  // which a Windows build cannot: it runs on Linux only.
  bool injects = false;
};

// A binding made while GetProcAddress finds nothing: every native function stays unresolved.
KLibNtDll& UnresolvedBinding() {
  // The failure has to be armed before the static below is first initialised, because the binding
  // looks up its functions while it is made. Nothing here disarms it: callers run inside death
  // test statements, so the fault and the static end with the child process.
  winplat::testing::FailCall("GetProcAddress", ERROR_PROC_NOT_FOUND, -1);
  static KLibNtDll ntdll;
  return ntdll;
}

TEST(ProcessDeathTest, AssertionLineThenAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const DeathCase cases[] = {
      {"path of an empty process", "LibProcess.cpp",
       [] {
         LPWSTR path = nullptr;
         KLibProcess().GetExeName(&path);
       }},
      {"pid of an empty process", "LibProcess.cpp", [] { KLibProcess().GetPid(); }},
      {"liveness of an empty process", "LibProcess.cpp",
       [] {
         bool alive = false;
         KLibProcess().IsAlive(alive);
       }},
      {"command line of an empty process", "LibProcess.cpp",
       [] {
         LPWSTR text = nullptr;
         KLibProcess().GetWMICmdLine(&text);
       }},
      {"remote thread of an empty process", "LibProcess.cpp",
       [] {
         KLibThread thread;
         KLibProcess().CreateRemoteThread(nullptr, 0, nullptr, nullptr, 0, thread);
       }},
      {"privilege without a name", "LibProcess.cpp",
       [] { KLibProcess::EnablePrivilege(GetCurrentProcessId(), nullptr, true); }},
      {"output into no buffer", "LibProcess.cpp",
       [] { KLibProcess::CreateAndGetOutput(L"true", nullptr, nullptr, 100, nullptr); }},
      {"output into two bytes", "LibProcess.cpp",
       [] {
         char buffer[2];
         KLibProcess::CreateAndGetOutput(L"true", nullptr, buffer, 2, nullptr);
       }},
      {"first step of a list never opened", "LibProcessList.cpp",
       [] {
         DWORD pid = 0;
         KLibProcessList(false).GetFirst(pid);
       }},
      {"next step of a closed list", "LibProcessList.cpp",
       [] {
         KLibProcessList list(true);
         list.Close();
         DWORD pid = 0;
         list.GetNext(pid);
       }},
      {"filtered step of a list never opened", "LibProcessList.cpp",
       [] {
         DWORD pid = 0;
         KLibMultInstProcessList(L"/bin/true", false).GetFirst(pid);
       }},
      {"image path of null", "LibProcessList.cpp", [] { KLibMultInstProcessList().SetImagePath(nullptr); }},
      {"filtered walk on a system older than version 5", "LibProcessList.cpp",
       [] {
         winplat::testing::SetOsVersion(4, 0, 1381);
         KLibMultInstProcessList list;
       }, true},
      {"liveness of an empty thread", "LibThread.cpp",
       [] {
         bool alive = false;
         KLibThread().IsAlive(alive);
       }},
      {"identifier of an empty thread", "LibThread.cpp", [] { KLibThread().GetTid(); }},
      {"process of an empty thread", "LibThread.cpp",
       [] {
         DWORD pid = 0;
         KLibThread().GetProcessId(pid);
       }},
      {"privilege of an empty token", "LibAccessToken.cpp",
       [] { KLibProcessToken().EnablePrivilege(SE_DEBUG_NAME, true); }},
      {"privilege without a name", "LibAccessToken.cpp",
       [] { KLibProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS).EnablePrivilege(nullptr, true); }},
      {"information of an empty token", "LibAccessToken.cpp",
       [] {
         PVOID buffer = nullptr;
         KLibThreadToken().GetInformation(TokenUser, &buffer);
       }},
      {"process information of an unknown class", "LibNtDll.cpp",
       [] {
         PVOID buffer = nullptr;
         KLibNtDll().GetProcessInformation(GetCurrentProcess(), 7, &buffer);
       }},
      {"thread information of an unknown class", "LibNtDll.cpp",
       [] {
         PVOID buffer = nullptr;
         KLibNtDll().GetThreadInformation(GetCurrentThread(), 1, &buffer);
       }},
      {"process information unresolved", "LibNtDll.cpp",
       [] {
         PVOID buffer = nullptr;
         UnresolvedBinding().GetProcessInformation(GetCurrentProcess(), 0, &buffer);
       }, true},
      {"system information unresolved", "LibNtDll.cpp",
       [] {
         PVOID buffer = nullptr;
         UnresolvedBinding().GetSystemInformation(5, &buffer);
       }, true},
      {"section information unresolved", "LibNtDll.cpp",
       [] {
         PVOID buffer = nullptr;
         UnresolvedBinding().GetSectionInformation(nullptr, 0, &buffer);
       }, true},
      {"environment expansion unresolved", "LibNtDll.cpp",
       [] {
         UnresolvedBinding();
         LPWSTR text = nullptr;
         KLibNtDll::ExpandEnvStrings(nullptr, L"%PATH%", &text);
       }, true},
      {"close unresolved", "LibNtDll.cpp", [] { UnresolvedBinding().NtClose(nullptr); }, true},
      {"duplicate unresolved", "LibNtDll.cpp",
       [] {
         HANDLE target = nullptr;
         UnresolvedBinding().NtDuplicateObject(GetCurrentProcess(), nullptr, GetCurrentProcess(), &target, 0);
       }, true},
      {"counted string unresolved", "LibNtDll.cpp",
       [] {
         UNICODE_STRING text;
         UnresolvedBinding().RtlInitUnicodeString(&text, L"x");
       }, true},
  };
  for (const DeathCase& c : cases) {
#ifdef _WIN32
    if (c.injects) continue;
#endif
    SCOPED_TRACE(c.what);
    const std::string expected = AssertionLinePattern(c.file);
    EXPECT_DEATH(c.run(), expected);
  }
}

// The wrappers that need no bound function report a missing one instead of calling through it;
// the count of those that did not.
int UnresolvedWrappersNotReported() {
  // Must run in a child process, because the unresolved binding would stay in place for later
  // tests.
  KLibNtDll& ntdll = UnresolvedBinding();
  PVOID environment = nullptr;
  // The initialisers run in the order written. Creating the environment fails, so the pointer
  // passed to RtlDestroyEnvironment is not one from a successful creation.
  const KLibResult results[] = {
      ntdll.RtlSetEnvironmentVariable(&environment, L"NAME", L"value"),
      ntdll.RtlCreateEnvironment(TRUE, &environment),
      ntdll.RtlDestroyEnvironment(environment),
      ntdll.RtlFreeUnicodeString(nullptr),
      ntdll.NtLoadKey2(nullptr, nullptr, 0),
      ntdll.NtUnloadKey(nullptr),
  };
  // Each wrong report adds 1. If one wrapper returned kind 2 with another code and the rest were
  // right, the total would be 1. Six results and the status conversion give at most 7, which fits
  // in an exit code.
  int wrong = 0;
  for (const KLibResult& result : results) {
    wrong += result.GetKind() != 2 || result.GetCode() != ERROR_PROC_NOT_FOUND;
  }
  // The status conversion itself names the missing function.
  wrong += ntdll.RtlNtStatusToDosError(STATUS_INVALID_HANDLE) != ERROR_PROC_NOT_FOUND;
  return wrong;
}

TEST(ProcessDeathTest, UnresolvedWrappersWithoutPreconditionReportProcNotFound) {
  SKIP_WITHOUT_PLATFORM_CONTROLS();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(UnresolvedWrappersNotReported()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
