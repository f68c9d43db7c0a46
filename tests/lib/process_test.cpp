// Tests of the process object on real children: opening and attaching, the image path and its
// growing buffer, the parent, liveness and exit codes, identity pinning, the command line through
// WMI, the account of a process, and the failures of each.

#include "LibProcess.h"
#include "child.h"
#include "under_wine.h"

namespace {

using winplat::testing::FailCall;
using winplat::testing::PendingFailures;

const DWORD kQueryAndRead = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;

std::wstring TakeText(LPWSTR text) {
  std::wstring copy = text != nullptr ? text : L"";
  if (text != nullptr) {
    HeapFree(GetProcessHeap(), 0, text);
  }
  return copy;
}

using ProcessTest = TraceTest;

// The platform refuses to open an ended process while a handle keeps it, so that its
// identifier opens nothing whatever Linux does with the number. Windows opens it for as long as
// a handle keeps the process object, and Wine does the same, so those rows are the platform's.
#ifdef _WIN32
constexpr bool kEndedProcessesStayClosed = false;
#else
constexpr bool kEndedProcessesStayClosed = true;
#endif

TEST_F(ProcessTest, OpenReadsPathAndParentAndCachesThePath) {
  Child child(L"sleep 60000");
  ASSERT_TRUE(child.Started());
  KLibProcess process(child.Pid(), FALSE, kQueryAndRead);
  ASSERT_TRUE(process.IsValid());
  EXPECT_EQ(process.GetPid(), child.Pid());

  LPWSTR path = nullptr;
  ASSERT_TRUE(process.GetExeName(&path).Succeeded());
  EXPECT_EQ(TakeText(path), Wide(SelfExe()));

  // The second read comes from the cache: the system is not asked again (which only injected
  // failures, the Linux platform layer's, can show).
  if (kCanInjectFaults) {
    FailCall("EnumProcessModules", ERROR_ACCESS_DENIED);
    FailCall("GetModuleFileNameExW", ERROR_ACCESS_DENIED);
  }
  ASSERT_TRUE(process.GetExeName(&path).Succeeded());
  EXPECT_EQ(TakeText(path), Wide(SelfExe()));
  if (kCanInjectFaults) {
    EXPECT_EQ(PendingFailures("EnumProcessModules"), 1);
    EXPECT_EQ(PendingFailures("GetModuleFileNameExW"), 1);
  }
  winplat::testing::ClearFaults();

  // Not learnt at the open: found in a snapshot, then kept.
  DWORD parent = 0;
  ASSERT_TRUE(process.GetParentPid(parent).Succeeded());
  EXPECT_EQ(parent, GetCurrentProcessId());
  if (kCanInjectFaults) FailCall("CreateToolhelp32Snapshot", ERROR_NOT_ENOUGH_MEMORY);
  ASSERT_TRUE(process.GetParentPid(parent).Succeeded());
  EXPECT_EQ(parent, GetCurrentProcessId());
  if (kCanInjectFaults) {
    EXPECT_EQ(PendingFailures("CreateToolhelp32Snapshot"), 1);
  }
  winplat::testing::ClearFaults();

  // Closing forgets everything: a new open reads the path afresh.
  EXPECT_TRUE(process.Close().Succeeded());
  EXPECT_FALSE(process.IsValid());
  EXPECT_TRUE(process.Close().Succeeded());
  ASSERT_TRUE(process.Open(child.Pid(), FALSE, kQueryAndRead).Succeeded());
  if (!kCanInjectFaults) {
    ASSERT_TRUE(process.GetExeName(&path).Succeeded());
    EXPECT_EQ(TakeText(path), Wide(SelfExe()));
    EXPECT_TRUE(Traces().empty());
    return;
  }
  FailCall("EnumProcessModules", ERROR_ACCESS_DENIED);
  EXPECT_EQ(process.GetExeName(&path).GetCode(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"(5) EnumProcessModules failed. pid=" +
                                                    std::to_string(child.Pid())}));
}

TEST_F(ProcessTest, AttachReadsTheIdentifiersOrHandsTheHandleBack) {
  Child child(L"sleep 60000");
  ASSERT_TRUE(child.Started());
  const size_t before = winplat::testing::OpenHandleCount();
  HANDLE duplicate = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), child.Process(), GetCurrentProcess(), &duplicate, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  KLibProcess process;
  ASSERT_TRUE(process.Attach(duplicate).Succeeded());
  EXPECT_EQ(process.GetHandle(), duplicate);
  EXPECT_EQ(process.GetPid(), child.Pid());
  DWORD parent = 0;
  if (kCanInjectFaults) FailCall("CreateToolhelp32Snapshot", ERROR_NOT_ENOUGH_MEMORY);  // known from the attach
  ASSERT_TRUE(process.GetParentPid(parent).Succeeded());
  EXPECT_EQ(parent, GetCurrentProcessId());
  winplat::testing::ClearFaults();

  // A handle of another kind: the earlier handle is closed, the object ends up empty and the
  // caller still owns the handle it passed.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (HandleCountKnown()) {
    EXPECT_EQ(winplat::testing::OpenHandleCount(), before + 2);
  }
  KLibResult result = process.Attach(event);
  EXPECT_EQ(result.GetKind(), 2);
  EXPECT_EQ(result.GetCode(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(process.IsValid());
  if (HandleCountKnown()) {
    EXPECT_EQ(winplat::testing::OpenHandleCount(), before + 1);
  }
  EXPECT_TRUE(SetEvent(event));
  EXPECT_TRUE(CloseHandle(event));

  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"(6) QueryInfoProcess failed.", "(6) GetProcessInformation failed."}));
  EXPECT_EQ(Traces()[1].function, "KLibProcess::Attach");
}

TEST_F(ProcessTest, StaticGetExeNameFailsAtTheOpenOrAtTheModules) {
  struct Case {
    const char* what;
    DWORD pid;
    DWORD code;
    const char* trace;
  };
  EndedChild ended;
  ASSERT_TRUE(ended.Started());
  std::vector<Case> cases = {
      {"identifier 0", 0, ERROR_INVALID_PARAMETER, "(87) Failed to open the process %d."},
      {"a negative identifier", static_cast<DWORD>(-5), ERROR_INVALID_PARAMETER,
       "(87) Failed to open the process %d."},
      {"a huge identifier", 0x7FFFFFF0, ERROR_INVALID_PARAMETER, "(87) Failed to open the process %d."},
  };
  if (kEndedProcessesStayClosed) {
    cases.push_back({"an ended process", ended.Pid(), ERROR_INVALID_PARAMETER, "(87) Failed to open the process %d."});
  }
  if (IsKernelThread(2)) {
    cases.push_back({"a kernel thread", 2, 0, "EnumProcessModules failed. pid=%d"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink->Clear();
    LPWSTR path = reinterpret_cast<LPWSTR>(0x1);
    KLibResult result = KLibProcess::GetExeName(c.pid, &path);
    EXPECT_EQ(result.GetKind(), 2);
    if (c.code != 0) {
      EXPECT_EQ(result.GetCode(), c.code);
    }
    EXPECT_EQ(path, nullptr);
    auto traces = TraceTexts();
    ASSERT_EQ(traces.size(), 1u);
    char expected[128];
    std::snprintf(expected, sizeof expected, c.trace, static_cast<int>(c.pid));
    EXPECT_NE(traces[0].find(expected), std::string::npos) << traces[0];
  }
}

TEST_F(ProcessTest, PathFillingTheBufferCostsASecondPassAndComesBackWhole) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows starts no program from a path longer than MAX_PATH (CreateProcessW)";
#endif
  struct Case {
    size_t length;
    size_t capacity;  // characters of the buffer handed out
  };
  const Case cases[] = {{1023, 1024}, {1024, 2048}, {1025, 2048}, {2048, 3072}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    ScratchDir dir;
    // Directories of 200 characters, then a file name that makes up the exact length.
    std::string relative;
    size_t prefix = dir.Path().size() + 1;
    while (prefix + relative.size() + 200 + 20 < c.length) {
      relative += std::string(199, 'd') + "/";
    }
    relative += std::string(c.length - prefix - relative.size() - 4, 'p') + ".exe";
    std::string program = dir.PlaceChild(relative);
    ASSERT_EQ(program.size(), c.length);

    Child child(program, L"sleep 60000");
    ASSERT_TRUE(child.Started());
    LPWSTR path = nullptr;
    ASSERT_TRUE(KLibProcess::GetExeName(child.Pid(), &path).Succeeded());
    EXPECT_EQ(HeapSize(GetProcessHeap(), 0, path), c.capacity * sizeof(WCHAR));
    EXPECT_EQ(TakeText(path), Wide(program));
  }
  EXPECT_TRUE(Traces().empty());
}

TEST_F(ProcessTest, AliveUntilItEndsAndTheExitCodeIsTheKillCode) {
  Child child(L"sleep 60000");
  ASSERT_TRUE(child.Started());
  KLibProcess process(child.Pid(), FALSE, PROCESS_QUERY_INFORMATION | SYNCHRONIZE);
  ASSERT_TRUE(process.IsValid());
  bool alive = false;
  ASSERT_TRUE(process.IsAlive(alive).Succeeded());
  EXPECT_TRUE(alive);
  ASSERT_TRUE(KLibProcess::IsAlive(child.Pid(), alive).Succeeded());
  EXPECT_TRUE(alive);
  EXPECT_EQ(process.Wait(0).GetCode(), static_cast<DWORD>(WAIT_TIMEOUT));

  child.Kill(42);
  EXPECT_TRUE(process.Wait(10000).Succeeded());
  ASSERT_TRUE(process.IsAlive(alive).Succeeded());
  EXPECT_FALSE(alive);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(process.GetHandle(), &code));
  EXPECT_EQ(code, 42u);

  // The kept handle pins the identity: the identifier no longer opens anything.
  if (kEndedProcessesStayClosed) {
    KLibProcess again;
    EXPECT_EQ(again.Open(child.Pid(), FALSE, PROCESS_QUERY_INFORMATION).GetCode(),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(again.IsValid());
  }

  // An exit code of 259 cannot be told from a running process.
  Child odd(L"sleep 60000");
  KLibProcess oddProcess(odd.Pid(), FALSE, PROCESS_QUERY_INFORMATION);
  odd.Kill(STILL_ACTIVE);
  ASSERT_TRUE(oddProcess.IsAlive(alive).Succeeded());
  EXPECT_TRUE(alive);

  // Without query access the exit code cannot be read.
  Child running(L"sleep 60000");
  KLibProcess terminateOnly(running.Pid(), FALSE, PROCESS_TERMINATE);
  ASSERT_TRUE(terminateOnly.IsValid());
  EXPECT_EQ(terminateOnly.IsAlive(alive).GetCode(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(TraceTexts().back(), "(5) GetExitCodeProcess failed. pid=" + std::to_string(running.Pid()));
}

TEST_F(ProcessTest, ParentOfAProcessThatIsNotInTheSnapshot) {
  UntilTheIdentifierStaysFree([&] {
    sink->Clear();
    Child child(L"sleep 60000");
    KLibProcess process(child.Pid(), FALSE, PROCESS_QUERY_INFORMATION);
    EXPECT_TRUE(process.IsValid());
    if (!process.IsValid()) {
      return true;
    }
    child.Kill(1);  // still held, but gone from the process table
    DWORD parent = 0;
    KLibResult result = process.GetParentPid(parent);
    // Found with a parent that is not this process: the entry is a new process that got the
    // identifier, not the child.
    if (result.Succeeded() && parent != GetCurrentProcessId()) {
      return false;
    }
    EXPECT_EQ(result.GetCode(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"Could not find pid entry for " + std::to_string(child.Pid()) +
                                                      " in the task list."}));
    return true;
  });
}

// COM for this thread and the process-wide security, as the agent's start-up leaves them.
void SetProcessSecurity() {
  std::thread([] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                         nullptr, EOAC_NONE, nullptr);
    CoUninitialize();
  }).join();
}

TEST_F(ProcessTest, CommandLineThroughWmi) {
  if (UnderWine()) {
    GTEST_SKIP() << "Wine's Win32_Process gives no CommandLine for another process";
  }
  Child child(L"sleep 60000 \"two words\" plain");
  ASSERT_TRUE(child.Started());
  const std::wstring tail = L" --child sleep 60000 \"two words\" plain";

  // The first query of the process sets the COM security itself; later ones find it set.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    KLibProcess process(child.Pid(), FALSE, kQueryAndRead);
    LPWSTR text = nullptr;
    ASSERT_TRUE(process.GetWMICmdLine(&text).Succeeded());
    std::wstring line = TakeText(text);
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);

    // Kept: neither form asks WMI again.
    FailCall("CoInitializeEx", static_cast<DWORD>(E_FAIL), -1);
    ASSERT_TRUE(process.GetWMICmdLine(&text).Succeeded());
    EXPECT_EQ(TakeText(text), line);
    ASSERT_TRUE(process.GetCmdLine(&text).Succeeded());
    EXPECT_EQ(TakeText(text), line);
    winplat::testing::ClearFaults();
  }

  LPWSTR text = nullptr;
  ASSERT_TRUE(KLibProcess::GetCmdLine(child.Pid(), &text).Succeeded());
  std::wstring line = TakeText(text);
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  EXPECT_TRUE(Traces().empty());
}

TEST_F(ProcessTest, CommandLineFailures) {
  SKIP_WITHOUT_PLATFORM_CONTROLS();
  SetProcessSecurity();
  struct Expect {
    const char* what;
    std::string trace;
  };

  // A process that ended while its handle is held: the query finds nothing.
  static int rounds = 0;
  UntilTheIdentifierStaysFree([&] {
    sink->Clear();
    // An argument of this round alone tells the child's command line from that of a new process
    // that got its identifier.
    const std::wstring mark = L"ended-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++rounds);
    Child ended(L"sleep 60000 " + mark);
    KLibProcess endedProcess(ended.Pid(), FALSE, kQueryAndRead);
    ended.Kill(1);
    auto anotherProcess = [&](const KLibResult& result, LPWSTR line) {
      return result.Succeeded() && TakeText(line).find(mark) == std::wstring::npos;
    };
    LPWSTR text = reinterpret_cast<LPWSTR>(0x1);
    const KLibResult wmi = endedProcess.GetWMICmdLine(&text);
    const std::vector<std::string> wmiTraces = TraceTexts();
    if (anotherProcess(wmi, text)) {
      return false;
    }
    // Through the other form the failure is passed up with its own entry.
    sink->Clear();
    LPWSTR viaOther = reinterpret_cast<LPWSTR>(0x1);
    const KLibResult other = endedProcess.GetCmdLine(&viaOther);
    if (anotherProcess(other, viaOther)) {
      return false;
    }
    EXPECT_EQ(wmi.GetKind(), 2);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(wmiTraces, (std::vector<std::string>{"GetWMIGetCmdLine: Failed to execute Enumerator Next\n"}));
    EXPECT_EQ(other.GetKind(), 2);
    auto traces = TraceTexts();
    EXPECT_EQ(traces.size(), 2u);
    if (traces.size() == 2) {
      EXPECT_EQ(traces[1].rfind("(", 0), 0u);
      EXPECT_NE(traces[1].find("GetWMICmdLine failed. Pid=" + std::to_string(ended.Pid()) + "."), std::string::npos);
    }
    return true;
  });

  // A kernel thread has no command line at all.
  LPWSTR text = reinterpret_cast<LPWSTR>(0x1);
  if (IsKernelThread(2)) {
    sink->Clear();
    EXPECT_EQ(KLibProcess::GetWMICmdLine(2, &text).GetKind(), 2);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"GetWMIGetCmdLine:CommandLine returned as NULL\n"}));
  }

  // A thread in a single-threaded apartment cannot join the multithreaded one; its own COM
  // state stays as it was.
  Child running(L"sleep 60000");
  sink->Clear();
  std::thread([&] {
    g_KLibLogger.StartThreadLog();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    KLibProcess process(running.Pid(), FALSE, kQueryAndRead);
    LPWSTR sta = reinterpret_cast<LPWSTR>(0x1);
    EXPECT_EQ(process.GetWMICmdLine(&sta).GetKind(), 2);
    EXPECT_EQ(sta, nullptr);
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
    EXPECT_TRUE(type == APTTYPE_STA || type == APTTYPE_MAINSTA) << type;  // the main one when it is the first
    CoUninitialize();
    g_KLibLogger.EndThreadLog();
  }).join();
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"GetWMIGetCmdLine: Failed to initialize COM\n"}));

  // A refused locator, and a text that cannot be copied.
  sink->Clear();
  KLibProcess process(running.Pid(), FALSE, kQueryAndRead);
  FailCall("CoCreateInstance", static_cast<DWORD>(REGDB_E_CLASSNOTREG));
  EXPECT_EQ(process.GetWMICmdLine(&text).GetKind(), 2);
  FailCall("HeapAlloc", ERROR_NOT_ENOUGH_MEMORY);
  KLibResult noMemory = process.GetWMICmdLine(&text);
  EXPECT_EQ(noMemory.GetCode(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(text, nullptr);
  const auto traces = TraceTexts();
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0], "GetWMIGetCmdLine: Failed at CoCreateInstance\n");
  EXPECT_EQ(traces[1].rfind("(8) HeapAlloc failed. Size=", 0), 0u);
  // Nothing was kept from the failed reads.
  ASSERT_TRUE(process.GetWMICmdLine(&text).Succeeded());
  EXPECT_FALSE(TakeText(text).empty());
}

TEST_F(ProcessTest, AccountOfAProcess) {
  Child child(L"sleep 60000");
  ASSERT_TRUE(child.Started());
  const std::wstring expectedSid = OwnAccountSid();
  ASSERT_FALSE(expectedSid.empty());

  auto sidText = [](PSID sid) {
    LPWSTR text = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidW(sid, &text));
    std::wstring copy = text != nullptr ? text : L"";
    LocalFree(text);
    return copy;
  };

  PSID sid = nullptr;
  ASSERT_TRUE(KLibProcess::GetUserSid(child.Pid(), &sid).Succeeded());
  EXPECT_EQ(sidText(sid), expectedSid);
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, sid), static_cast<SIZE_T>(GetLengthSid(sid)));
  HeapFree(GetProcessHeap(), 0, sid);

  // Without access to the token, the process object's owner names the same account (its
  // group would name the account's group instead). The failures are injected into the Linux
  // platform layer (winplat/testing.h), so on Windows only the answers themselves are read.
  KLibProcess process(child.Pid(), FALSE, PROCESS_ALL_ACCESS);
#ifndef _WIN32
  FailCall("OpenProcessToken", ERROR_ACCESS_DENIED);
  ASSERT_TRUE(process.GetUserSid(&sid).Succeeded());
  EXPECT_EQ(sidText(sid), expectedSid);
  HeapFree(GetProcessHeap(), 0, sid);
  // The same without the right to read the object's security.
  FailCall("OpenProcessToken", ERROR_ACCESS_DENIED);
  sid = reinterpret_cast<PSID>(0x1);
  EXPECT_EQ(KLibProcess::GetUserSid(child.Pid(), &sid).GetCode(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(sid, nullptr);
#endif

  LPWSTR domain = nullptr;
  LPWSTR user = nullptr;
  ASSERT_TRUE(KLibProcess::GetUserNameW(child.Pid(), &domain, &user).Succeeded());
  EXPECT_EQ(TakeText(user), OwnAccountName());
  EXPECT_EQ(TakeText(domain), OwnAccountDomain());

#ifndef _WIN32
  // A failure on the way leaves nothing behind.
  FailCall("LookupAccountSidW", ERROR_NONE_MAPPED);
  domain = reinterpret_cast<LPWSTR>(0x1);
  user = reinterpret_cast<LPWSTR>(0x1);
  EXPECT_EQ(process.GetUserNameW(&domain, &user).GetCode(), static_cast<DWORD>(ERROR_NONE_MAPPED));
  EXPECT_EQ(domain, nullptr);
  EXPECT_EQ(user, nullptr);

  const std::string pid = std::to_string(child.Pid());
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"(5) OpenProcessToken failed.", "(5) OpenProcessToken failed.",
                                                    "(5) GetSecurityInfo failed. pid=" + pid,
                                                    "(1332) LookupAccountSid failed. pid=" + pid}));
#endif
}

DWORD g_remoteRan = 0;
DWORD WINAPI StoreAndReturn(LPVOID value) { return g_remoteRan = *static_cast<DWORD*>(value); }

// The platform offers threads only in the calling process: another process's request comes
// back from the system call as not implemented, and the class passes that on.
TEST_F(ProcessTest, RemoteThreadsOnlyInThisProcess) {
  KLibProcess self(GetCurrentProcessId(), FALSE, PROCESS_ALL_ACCESS);
  ASSERT_TRUE(self.IsValid());
  KLibThread own;
  static DWORD given = 42;
  KLibResult made = self.CreateRemoteThread(nullptr, 0, StoreAndReturn, &given, 0, own);
  ASSERT_TRUE(made.Succeeded()) << made.GetCode();
  ASSERT_TRUE(own.IsValid());
  EXPECT_EQ(WaitForSingleObject(own.GetHandle(), 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(own.GetHandle(), &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(g_remoteRan, 42u);
}

TEST_F(ProcessTest, RemoteThreadsAreNotOffered) {
#ifdef _WIN32
  GTEST_SKIP() << "the refusal is the Linux platform layer's own; Windows starts threads in other processes";
#endif
  Child child(L"sleep 60000");
  KLibProcess process(child.Pid(), FALSE, PROCESS_ALL_ACCESS);
  ASSERT_TRUE(process.IsValid());
  KLibThread thread;
  KLibResult result = process.CreateRemoteThread(nullptr, 0, nullptr, nullptr, 0, thread);
  EXPECT_EQ(result.GetKind(), 2);
  EXPECT_EQ(result.GetCode(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  EXPECT_FALSE(thread.IsValid());
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"(120) Failed to create thread. Pid=" +
                                                    std::to_string(child.Pid()) + "."}));
}

TEST_F(ProcessTest, BadOutPointersAreRefused) {
  Child child(L"sleep 60000");
  KLibProcess process(child.Pid(), FALSE, PROCESS_ALL_ACCESS);
  LPWSTR text = nullptr;
  const KLibResult results[] = {
      process.GetExeName(nullptr),        process.GetCmdLine(nullptr),
      process.GetWMICmdLine(nullptr),     process.GetUserSid(nullptr),
      process.GetUserNameW(nullptr, &text), KLibProcess::GetExeName(child.Pid(), nullptr),
      KLibProcess::GetUserSid(child.Pid(), nullptr),
  };
  for (const KLibResult& result : results) {
    EXPECT_EQ(result.GetKind(), 2);
    EXPECT_EQ(result.GetCode(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

}  // namespace
