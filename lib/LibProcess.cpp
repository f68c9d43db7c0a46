// The process object: opening and attaching processes, reading their image path, command line,
// parent and account, and starting processes with or without their output collected.
#include "LibProcess.h"

#include <vector>

#include "LibLogger.h"
#include "LibNtDll.h"

namespace {

const char kModule[] = "LibProcess";
// Marks a process id that is not known. Zero would not do, because it is a real id on Windows (the
// idle process) and can also appear as a parent.
const DWORD kUnknownId = static_cast<DWORD>(-1);
// Query and memory-read access: what reading the modules of a process needs.
const DWORD kQueryAndRead = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
const DWORD kNameGrowth = 1024;  // characters added per pass when the image path may have been cut
const DWORD kOutputChunk = 1024;

// A copy of a text on the process heap; the failure is traced under the caller's name.
KLibResult CopyToHeap(const std::wstring& text, LPWSTR* copy, int line, const char* function) {
  KLibResult result;
  // Counts the terminator: a text of 3 characters takes 4 * 2 = 8 bytes on Windows. The same byte
  // count then drives the copy, so the terminator comes along from c_str().
  SIZE_T bytes = (text.size() + 1) * sizeof(WCHAR);
  *copy = static_cast<LPWSTR>(HeapAlloc(GetProcessHeap(), 0, bytes));
  if (*copy == nullptr) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, line, function, L"(%d) HeapAlloc failed. Size=%d.", static_cast<int>(error),
                     static_cast<int>(bytes));
    return result;
  }
  memcpy(*copy, text.c_str(), bytes);
  result.SetSuccess();
  return result;
}

KLibResult InvalidParameter() {
  KLibResult result;
  result.Set(KLIB_KIND_WIN32, ERROR_INVALID_PARAMETER);
  return result;
}

// The system may change the command line it is given, so it gets a writable copy.
std::vector<WCHAR> WritableCopy(LPCWSTR commandLine) {
  std::vector<WCHAR> copy;
  if (commandLine != nullptr) {
    // The + 1 takes in the terminator. An empty command line thus gives a vector with one element,
    // while an empty vector stands for a null command line.
    copy.assign(commandLine, commandLine + wcslen(commandLine) + 1);
  }
  return copy;
}

// Keeps the difference between "no command line" and an empty one: null stays null, and "" becomes
// a pointer to a lone terminator. The pointer is valid only while the vector lives and is not
// resized.
LPWSTR WritablePointer(std::vector<WCHAR>& copy) {
  return copy.empty() ? nullptr : copy.data();
}

// The trace formats print these texts with %s, which needs a real string, so null is turned into
// an empty one.
const wchar_t* EmptyIfNull(LPCWSTR text) {
  return text != nullptr ? text : L"";
}

// Resetting the handle makes a second call harmless. KLibOutputPipe relies on that, since its
// write ends are closed early and then again by the destructor.
void CloseIfOpen(HANDLE& handle) {
  if (handle != nullptr) {
    CloseHandle(handle);
    handle = nullptr;
  }
}

// What a logon for another account holds until the operation returns: the token, the loaded
// profile and the environment block, released in that order's reverse on every path.
class KLibLogonSession {
 public:
  // The profile is zeroed so that its hProfile has a defined value before LoadUserProfileW fills
  // it in. The flag and the null environment tell the destructor which steps of Begin were
  // completed.
  KLibLogonSession() : profileLoaded(false), environment(nullptr) { memset(&profile, 0, sizeof(profile)); }
  ~KLibLogonSession() {
    // Unloading needs the token handle, so it has to happen while the token is still open. The
    // token member is destroyed only after this body has run. The flag keeps a failed
    // LoadUserProfileW from being undone.
    if (token.IsValid() && profileLoaded) {
      UnloadUserProfile(token.GetHandle(), profile.hProfile);
    }
    if (environment != nullptr) {
      DestroyEnvironmentBlock(environment);
    }
  }
  KLibLogonSession(const KLibLogonSession&) = delete;
  KLibLogonSession& operator=(const KLibLogonSession&) = delete;

  // Logs on, loads the profile and builds the environment block, tracing the step that fails
  // under `function`. The password is handed to the logon only.
  KLibResult Begin(LPCWSTR domain, LPCWSTR user, LPCWSTR password, BOOL inheritEnvironment, const char* function) {
    KLibResult result;
    HANDLE tokenHandle = nullptr;
    // LogonUserW wants the user before the domain, the reverse of this method's parameters. Both
    // are plain strings, so the compiler would not notice a swap.
    if (!LogonUserW(user, domain, password, LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &tokenHandle)) {
      DWORD error = GetLastError();
      result.Set(KLIB_KIND_WIN32, error);
      g_KLibLogger.Log(kModule, __LINE__, function, L"(%d) LogonUser failed. User=%s, Dom=%s",
                       static_cast<int>(error), EmptyIfNull(user), EmptyIfNull(domain));
      return result;
    }
    // From here on the token object owns the handle. The failure returns below therefore need no
    // cleanup of their own.
    token.Attach(tokenHandle);

    profile.dwSize = sizeof(profile);
    profile.dwFlags = 0;
    profile.lpUserName = const_cast<LPWSTR>(user);
    if (!LoadUserProfileW(token.GetHandle(), &profile)) {
      DWORD error = GetLastError();
      result.Set(KLIB_KIND_WIN32, error);
      g_KLibLogger.Log(kModule, __LINE__, function, L"(%d) LoadUserProfileW failed. User=%s, Dom=%s",
                       static_cast<int>(error), EmptyIfNull(user), EmptyIfNull(domain));
      return result;
    }
    // Set only after the load has succeeded, since the destructor takes it as permission to
    // unload.
    profileLoaded = true;

    if (!CreateEnvironmentBlock(&environment, token.GetHandle(), inheritEnvironment)) {
      DWORD error = GetLastError();
      // Makes sure the destructor does not try to destroy a block that was never built.
      environment = nullptr;
      result.Set(KLIB_KIND_WIN32, error);
      g_KLibLogger.Log(kModule, __LINE__, function, L"(%d) CreateEnvBlock failed. User=%s, Dom=%s",
                       static_cast<int>(error), EmptyIfNull(user), EmptyIfNull(domain));
      return result;
    }
    result.SetSuccess();
    return result;
  }

  // Both accessors lend what the session owns. The token handle and the environment block are
  // valid only as long as the session object exists, so it must outlive the process creation that
  // uses them.
  HANDLE Token() const { return token.GetHandle(); }
  LPVOID Environment() const { return environment; }

 private:
  KLibWin32Object token;
  PROFILEINFOW profile;
  bool profileLoaded;
  LPVOID environment;
};

// The output pipe of a child: the read end for this process, the write end and its duplicate
// (for standard error) inheritable for the child.
struct KLibOutputPipe {
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  HANDLE errorEnd = nullptr;

  KLibOutputPipe() = default;
  KLibOutputPipe(const KLibOutputPipe&) = delete;
  KLibOutputPipe& operator=(const KLibOutputPipe&) = delete;
  ~KLibOutputPipe() {
    // Covers every early return of the callers. Ends that were closed already or never opened are
    // null and are skipped.
    CloseWriteEnds();
    CloseIfOpen(readEnd);
  }

  KLibResult Create(const char* function) {
    KLibResult result;
    // Without security attributes both ends start out as not inheritable. Only the write side is
    // opened up below, so the child does not receive the read end.
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) {
      DWORD error = GetLastError();
      readEnd = nullptr;
      writeEnd = nullptr;
      result.Set(KLIB_KIND_WIN32, error);
      g_KLibLogger.Log(kModule, __LINE__, function, L"(%d) CreatePipe failed.", static_cast<int>(error));
      return result;
    }
    // If this or the next step fails, the ends already created stay in the members and the
    // destructor closes them.
    if (!SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      DWORD error = GetLastError();
      result.Set(KLIB_KIND_WIN32, error);
      g_KLibLogger.Log(kModule, __LINE__, function, L"(%d) SetHandleInformation failed.", static_cast<int>(error));
      return result;
    }
    // Standard error gets a handle of its own, so a child that closes one of its two outputs does
    // not close the other with it. TRUE makes the duplicate inheritable.
    if (!DuplicateHandle(GetCurrentProcess(), writeEnd, GetCurrentProcess(), &errorEnd, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      DWORD error = GetLastError();
      errorEnd = nullptr;
      result.Set(KLIB_KIND_WIN32, error);
      g_KLibLogger.Log(kModule, __LINE__, function, L"(%d) DupHandle failed.", static_cast<int>(error));
      return result;
    }
    result.SetSuccess();
    return result;
  }

  // No input, both outputs into the pipe.
  void FillStartupInfo(STARTUPINFOW& startupInfo) const {
    memset(&startupInfo, 0, sizeof(startupInfo));
    startupInfo.cb = sizeof(startupInfo);
    // The three handles count only with this flag, and the child can use them only if it is
    // created with handle inheritance switched on, as both callers do. The structure borrows the
    // handles, so the pipe keeps owning them.
    startupInfo.dwFlags = STARTF_USESTDHANDLES;
    startupInfo.hStdInput = INVALID_HANDLE_VALUE;
    startupInfo.hStdOutput = writeEnd;
    startupInfo.hStdError = errorEnd;
  }

  // Once the child holds its copies, this process must let go of its own, or the pipe never ends.
  void CloseWriteEnds() {
    // The pipe reports its end only when no write handle is left anywhere. Call this after the
    // child has been created, because earlier there would be nothing to inherit, and before the
    // reading loop, which would otherwise never see ERROR_BROKEN_PIPE.
    CloseIfOpen(writeEnd);
    CloseIfOpen(errorEnd);
  }
};

}  // namespace

// ---- construction and state ----

KLibProcess::KLibProcess() : parentPid(kUnknownId), pid(kUnknownId) {}

// The result of Open is dropped here, so a caller has to ask IsValid whether the process was
// opened.
KLibProcess::KLibProcess(DWORD processId, BOOL inheritHandle, DWORD desiredAccess)
    : parentPid(kUnknownId), pid(kUnknownId) {
  Open(processId, inheritHandle, desiredAccess);
}

KLibProcess::~KLibProcess() {
  KLibProcess::Close();
}

// Everything cached belongs to one particular process. It must be forgotten whenever the handle
// changes, or the next process would be described with the path, command line or parent of the
// last one.
void KLibProcess::ResetState() {
  exeNameCache.clear();
  cmdLineCache.clear();
  parentPid = kUnknownId;
  pid = kUnknownId;
}

// Gives up the process held so far even when the new one cannot be opened; after a failure the
// object is empty. The parent id is left unknown and GetParentPid looks it up when it is first
// asked for.
KLibResult KLibProcess::Open(DWORD processId, BOOL inheritHandle, DWORD desiredAccess) {
  KLibResult result;
  Close();
  handle = OpenProcess(desiredAccess, inheritHandle, processId);
  if (handle == nullptr) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::Open", L"(%d) Failed to open the process %d.",
                     static_cast<int>(error), static_cast<int>(processId));
    return result;
  }
  pid = processId;
  result.SetSuccess();
  return result;
}

KLibResult KLibProcess::Close() {
  KLibResult result;
  // Closing an empty object is a success, which lets Open, Attach and the destructor call this
  // without checking.
  if (!IsValid()) {
    result.SetSuccess();
    return result;
  }
  ResetState();
  return KLibWin32Object::Close();
}

// Takes over a handle and learns the process id and parent id from the handle itself. The handle
// therefore needs query access. If a step fails the object is left empty and the handle stays
// open, still owned by the caller.
KLibResult KLibProcess::Attach(HANDLE newHandle) {
  KLibResult result;
  Close();

  result = KLibWin32Object::Attach(newHandle);
  if (result.Failed()) {
    g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::Attach", L"(%d) KLibSyncObject::Attach failed.",
                     static_cast<int>(result.GetCode()));
    ResetState();
    // Detach, not Close: the handle must survive the failure because the caller keeps it.
    KLibWin32Object::Detach();
    return result;
  }

  KLibNtDll ntdll;
  PVOID information = nullptr;
  result = ntdll.GetProcessInformation(newHandle, 0, &information);
  if (result.Failed()) {
    g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::Attach", L"(%d) GetProcessInformation failed.",
                     static_cast<int>(result.GetCode()));
    ResetState();
    // The base class already holds the handle at this point, so without this Detach the destructor
    // would close a handle that the caller still owns.
    KLibWin32Object::Detach();
    return result;
  }
  const KLibProcessBasicInformation* basic = static_cast<const KLibProcessBasicInformation*>(information);
  // The record stores the ids in pointer-sized fields, while the Win32 interface uses 32-bit ids.
  // Both are copied out before the buffer is freed.
  pid = static_cast<DWORD>(basic->UniqueProcessId);
  parentPid = static_cast<DWORD>(basic->InheritedFromUniqueProcessId);
  HeapFree(GetProcessHeap(), 0, information);
  result.SetSuccess();
  return result;
}

// Clears the cached data and passes the handle on unclosed; closing it is now the caller's task.
HANDLE KLibProcess::Detach() {
  ResetState();
  return KLibWin32Object::Detach();
}

// Waiting on a process acquires nothing that could be given up, so this succeeds without doing
// anything.
KLibResult KLibProcess::Release() {
  KLibResult result;
  result.SetSuccess();
  return result;
}

// ---- inspection ----

KLibResult KLibProcess::GetExeName(LPWSTR* path) {
  KLibResult result;
  KLIB_ASSERT(IsValid());
  if (path == nullptr) {
    return InvalidParameter();
  }
  *path = nullptr;

  // Each caller gets its own heap copy to free with HeapFree, so the cached text is not shared.
  // The cached path is used until the object changes its process.
  if (!exeNameCache.empty()) {
    return CopyToHeap(exeNameCache, path, __LINE__, "KLibProcess::GetExeName");
  }

  // The first module of a process is its executable; one is all that is asked for.
  HMODULE module = nullptr;
  DWORD needed = 0;
  // Room for one handle is passed, and the call succeeds even if the process has more modules. The
  // full size it reports in needed is not used.
  if (!EnumProcessModules(handle, &module, sizeof(module), &needed)) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::GetExeName", L"(%d) EnumProcessModules failed. pid=%d",
                     static_cast<int>(error), static_cast<int>(pid));
    return result;
  }

  DWORD capacity = 0;
  LPWSTR buffer = nullptr;
  for (;;) {
    if (buffer != nullptr) {
      HeapFree(GetProcessHeap(), 0, buffer);
    }
    // Capacities run 1024, 2048, 3072 and so on, in characters. The old buffer is freed first,
    // because a cut path is of no use for the next pass.
    capacity += kNameGrowth;
    SIZE_T bytes = static_cast<SIZE_T>(capacity) * sizeof(WCHAR);
    buffer = static_cast<LPWSTR>(HeapAlloc(GetProcessHeap(), 0, bytes));
    if (buffer == nullptr) {
      DWORD error = GetLastError();
      result.Set(KLIB_KIND_WIN32, error);
      g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::GetExeName", L"(%d) HeapAlloc failed. Size=%d.",
                       static_cast<int>(error), static_cast<int>(bytes));
      return result;
    }
    DWORD length = GetModuleFileNameExW(handle, module, buffer, capacity);
    if (length == 0) {
      DWORD error = GetLastError();
      HeapFree(GetProcessHeap(), 0, buffer);
      result.Set(KLIB_KIND_WIN32, error);
      g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::GetExeName", L"(%d) GetModuleFileNameEx failed. pid=%d",
                       static_cast<int>(error), static_cast<int>(pid));
      return result;
    }
    // A path that fits leaves at least the terminator's place free. With a capacity of 1024, a
    // length of 1023 is accepted, while 1024 cannot be told from a cut path and leads to a pass
    // with 2048.
    if (length < capacity) {
      // The cache takes a copy, and the buffer itself goes to the caller, who frees it with
      // HeapFree.
      exeNameCache.assign(buffer, length);
      *path = buffer;
      result.SetSuccess();
      return result;
    }
    // A name that fills the buffer may have been cut: ask again with more room.
  }
}

DWORD KLibProcess::GetPid() const {
  KLIB_ASSERT(IsValid());
  return pid;
}

// After Attach or Create the parent is already known and is returned directly. After Open the
// system's process list is searched for the own id, and the answer is kept for later calls. On
// failure parentProcessId is not written.
KLibResult KLibProcess::GetParentPid(DWORD& parentProcessId) {
  KLibResult result;
  KLIB_ASSERT(IsValid());
  if (parentPid != kUnknownId) {
    parentProcessId = parentPid;
    result.SetSuccess();
    return result;
  }

  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::GetParentPid", L"(%d) CreateSnapshot failed.",
                     static_cast<int>(error));
    return result;
  }
  // Owns the snapshot from here on, so the returns inside and after the loop need not close it.
  KLibWin32Object owner(snapshot);

  PROCESSENTRY32W entry;
  memset(&entry, 0, sizeof(entry));
  // The system uses this field to recognise the structure's version, and Process32FirstW fails
  // when it is not set.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) {
      parentPid = entry.th32ParentProcessID;
      parentProcessId = parentPid;
      result.SetSuccess();
      return result;
    }
    entry.dwSize = sizeof(entry);
  }

  // Tells why the loop ended and must be read before any other system call replaces it.
  // ERROR_NO_MORE_FILES means the list was read to its end without a match, which is reported as
  // ERROR_FILE_NOT_FOUND; other codes are passed on.
  DWORD error = GetLastError();
  if (error == ERROR_NO_MORE_FILES) {
    result.Set(KLIB_KIND_WIN32, ERROR_FILE_NOT_FOUND);
    g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::GetParentPid",
                     L"Could not find pid entry for %d in the task list.", static_cast<int>(pid));
  } else {
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::GetParentPid",
                     L"(%d) Failed to enumerate processes in the system.", static_cast<int>(error));
  }
  return result;
}

// Decides by exit code and does not wait. The alive parameter is written only when the query
// succeeds, so check the result before using it.
KLibResult KLibProcess::IsAlive(bool& alive) {
  KLibResult result;
  KLIB_ASSERT(IsValid());
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(handle, &exitCode)) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::IsAlive", L"(%d) GetExitCodeProcess failed. pid=%d",
                     static_cast<int>(error), static_cast<int>(pid));
    return result;
  }
  // A process that ended with exit code 259 cannot be told from a running one.
  alive = exitCode == STILL_ACTIVE;
  result.SetSuccess();
  return result;
}

// Opens the token through the process handle held here, so the rights asked for at Open limit what
// can succeed.
KLibResult KLibProcess::GetToken(DWORD desiredAccess, KLibProcessToken& token) {
  KLIB_ASSERT(IsValid());
  return token.Open(handle, desiredAccess);
}

KLibResult KLibProcess::GetCmdLine(LPWSTR* text) {
  KLibResult result;
  KLIB_ASSERT(IsValid());
  if (text == nullptr) {
    return InvalidParameter();
  }
  *text = nullptr;
  if (!cmdLineCache.empty()) {
    return CopyToHeap(cmdLineCache, text, __LINE__, "KLibProcess::GetCmdLine");
  }

  // Reading the text out of the other process's memory relies on a system library that lies at
  // the same address in every process and on the layout of its code; neither can be counted on
  // everywhere, so the command line is read the way the system's management service reports it.
  result = GetWMICmdLine(text);
  if (result.Failed()) {
    g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::GetCmdLine", L"(%d) GetWMICmdLine failed. Pid=%d.",
                     static_cast<int>(result.GetCode()), static_cast<int>(pid));
  }
  return result;
}

// Runs as a chain of steps, each entered only while the result is still unset. The first failure
// sets it, the remaining steps are skipped, and control falls through to the common cleanup at the
// end. A new step must follow the same pattern and must not return early, or COM and the
// interfaces would stay in use.
KLibResult KLibProcess::GetWMICmdLine(LPWSTR* text) {
  KLibResult result;
  KLIB_ASSERT(IsValid());
  if (text == nullptr) {
    return InvalidParameter();
  }
  *text = nullptr;
  if (!cmdLineCache.empty()) {
    return CopyToHeap(cmdLineCache, text, __LINE__, "KLibProcess::GetWMICmdLine");
  }

  const char* function = "KLibProcess::GetWMICmdLine";
  // Must be balanced by CoUninitialize when it succeeds, even if COM was already initialised on
  // this thread. A thread in a single-threaded apartment gets a failure here, and the method
  // returns before there is anything to release.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    result.Set(KLIB_KIND_WIN32, GetLastError());
    g_KLibLogger.Log(kModule, __LINE__, function, L"GetWMIGetCmdLine: Failed to initialize COM\n");
    return result;
  }

  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  IEnumWbemClassObject* enumerator = nullptr;
  IWbemClassObject* object = nullptr;
  BSTR resource = nullptr;
  BSTR language = nullptr;
  BSTR query = nullptr;

  // The process-wide security may only be set once; a process that set it already (as the agent
  // does at start-up) has what this query needs.
  hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                            nullptr, EOAC_NONE, nullptr);
  if (FAILED(hr) && hr != RPC_E_TOO_LATE) {
    result.Set(KLIB_KIND_WIN32, GetLastError());
    g_KLibLogger.Log(kModule, __LINE__, function, L"GetWMIGetCmdLine: Failed to initialize COM Security\n");
  }

  if (result.GetKind() == KLIB_KIND_NOT_SET) {
    hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                          reinterpret_cast<LPVOID*>(&locator));
    if (FAILED(hr)) {
      locator = nullptr;
      result.Set(KLIB_KIND_WIN32, GetLastError());
      g_KLibLogger.Log(kModule, __LINE__, function, L"GetWMIGetCmdLine: Failed at CoCreateInstance\n");
    }
  }

  if (result.GetKind() == KLIB_KIND_NOT_SET) {
    // COM interfaces take BSTRs, which carry their length in front of the text, so a plain wide
    // literal cannot be passed in their place.
    resource = SysAllocString(L"ROOT\\CIMV2");
    hr = locator->ConnectServer(resource, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
    if (FAILED(hr)) {
      services = nullptr;
      result.Set(KLIB_KIND_WIN32, GetLastError());
      g_KLibLogger.Log(kModule, __LINE__, function,
                       L"GetWMIGetCmdLine: Failed to connect to root\\\\cimv2 Server\n");
    }
  }

  if (result.GetKind() == KLIB_KIND_NOT_SET) {
    // Sets how calls on the services proxy authenticate. With the impersonation level, the
    // management service can act under the caller's identity when it answers the query.
    hr = CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) {
      result.Set(KLIB_KIND_WIN32, GetLastError());
      g_KLibLogger.Log(kModule, __LINE__, function, L"GetWMIGetCmdLine: Failed to call CoSetProxyBlanket\n");
    }
  }

  if (result.GetKind() == KLIB_KIND_NOT_SET) {
    WCHAR queryText[128];
    // For process 1234 the text ends in "ProcessId = 1234". The fixed part has 46 characters and
    // the number at most 11, well below the 128 available.
    _snwprintf(queryText, sizeof(queryText) / sizeof(queryText[0]), L"SELECT * from Win32_Process Where ProcessId = %d",
               static_cast<int>(pid));
    // _snwprintf writes no terminator when the text fills the buffer, so the last place is set by
    // hand.
    queryText[sizeof(queryText) / sizeof(queryText[0]) - 1] = L'\0';
    language = SysAllocString(L"WQL");
    query = SysAllocString(queryText);
    // With these flags the call returns before the query has run, and the results can be walked
    // once, forwards. Errors of the query itself may therefore show up only at Next.
    hr = services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                             &enumerator);
    if (FAILED(hr) || enumerator == nullptr) {
      enumerator = nullptr;
      result.Set(KLIB_KIND_WIN32, GetLastError());
      g_KLibLogger.Log(kModule, __LINE__, function, L"GetWMIGetCmdLine: Failed to execute WMI query \n");
    }
  }

  if (result.GetKind() == KLIB_KIND_NOT_SET) {
    // Nothing delivered means the process has ended since it was opened.
    ULONG returned = 0;
    // Waits without a time limit for one object. Reaching the end of the results is not a failure
    // code, so the returned count has to be checked as well.
    hr = enumerator->Next(static_cast<LONG>(WBEM_INFINITE), 1, &object, &returned);
    if (FAILED(hr) || returned == 0) {
      object = nullptr;
      result.Set(KLIB_KIND_WIN32, GetLastError());
      g_KLibLogger.Log(kModule, __LINE__, function, L"GetWMIGetCmdLine: Failed to execute Enumerator Next\n");
    }
  }

  if (result.GetKind() == KLIB_KIND_NOT_SET) {
    VARIANT value;
    VariantInit(&value);
    hr = object->Get(L"CommandLine", 0, &value, nullptr, nullptr);
    if (FAILED(hr)) {
      result.Set(KLIB_KIND_WIN32, GetLastError());
      g_KLibLogger.Log(kModule, __LINE__, function,
                       L"GetWMIGetCmdLine: Failed to execute WMI Instance.Get for CommandLine \n");
    } else if (value.vt != VT_BSTR || value.bstrVal == nullptr) {
      // Kernel threads and ended processes have no command line at all.
      result.Set(KLIB_KIND_WIN32, GetLastError());
      g_KLibLogger.Log(kModule, __LINE__, function, L"GetWMIGetCmdLine:CommandLine returned as NULL\n");
    } else {
      // Takes the length from the BSTR instead of searching for a terminator. The text is copied,
      // since VariantClear below frees the original.
      std::wstring commandLine(value.bstrVal, SysStringLen(value.bstrVal));
      result = CopyToHeap(commandLine, text, __LINE__, function);
      // Cached only after the caller's copy has worked. GetCmdLine and this method share the
      // cache, so either one spares the other a second query.
      if (result.Succeeded()) {
        cmdLineCache = commandLine;
      }
    }
    VariantClear(&value);
  }

  // Released in the reverse order of creation and before CoUninitialize, after which the pointers
  // could no longer be used. Whatever a skipped step did not create is null.
  if (object != nullptr) {
    object->Release();
  }
  if (enumerator != nullptr) {
    enumerator->Release();
  }
  if (services != nullptr) {
    services->Release();
  }
  if (locator != nullptr) {
    locator->Release();
  }
  // SysFreeString accepts null, so the strings of skipped steps need no test.
  SysFreeString(query);
  SysFreeString(language);
  SysFreeString(resource);
  CoUninitialize();
  return result;
}

// Finds the SID through the process token, or through the security of the process object when the
// token may not be opened. Either source only lends a pointer, so the SID is copied into a heap
// block that the caller frees with HeapFree.
KLibResult KLibProcess::GetUserSid(PSID* sid) {
  KLibResult result;
  KLIB_ASSERT(IsValid());
  if (sid == nullptr) {
    return InvalidParameter();
  }
  *sid = nullptr;

  PVOID information = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID source = nullptr;

  KLibProcessToken token;
  result = GetToken(TOKEN_READ, token);
  if (result.Succeeded()) {
    result = token.GetInformation(TokenUser, &information);
    if (result.Failed()) {
      g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::GetUserSid", L"(%d) Failed to get token information. pid=%d",
                       static_cast<int>(result.GetCode()), static_cast<int>(pid));
      return result;
    }
    // The SID lies inside the information buffer, so that buffer must stay allocated until CopySid
    // has run.
    source = static_cast<TOKEN_USER*>(information)->User.Sid;
  } else if (result.GetCode() == ERROR_ACCESS_DENIED) {
    // Without access to the token, the process object's own security names its account: the
    // owner is the account the process runs as, so the owner is what is returned.
    PSID owner = nullptr;
    PSID group = nullptr;
    // The owner and group pointers refer to places inside the descriptor, which the system
    // allocates and which LocalFree releases at the end.
    DWORD error = GetSecurityInfo(handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                                  &owner, &group, nullptr, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
      result.Set(KLIB_KIND_WIN32, error);
      g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::GetUserSid", L"(%d) GetSecurityInfo failed. pid=%d",
                       static_cast<int>(error), static_cast<int>(pid));
      return result;
    }
    source = owner;
  } else {
    g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::GetUserSid", L"(%d) GetToken failed. pid=%d",
                     static_cast<int>(result.GetCode()), static_cast<int>(pid));
    return result;
  }

  // SIDs vary in length with the number of their parts, so the size is taken from the SID itself.
  DWORD length = GetLengthSid(source);
  *sid = HeapAlloc(GetProcessHeap(), 0, length);
  if (*sid == nullptr) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::GetUserSid", L"(%d) HeapAlloc failed. Size=%d",
                     static_cast<int>(error), static_cast<int>(length));
  } else if (!CopySid(length, *sid, source)) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::GetUserSid", L"(%d) CopySid failed.", static_cast<int>(error));
    HeapFree(GetProcessHeap(), 0, *sid);
    *sid = nullptr;
  } else {
    result.SetSuccess();
  }

  // At most one of the two is set, depending on which way the SID was found, and each came from a
  // different allocator. That is why they are freed with different functions.
  if (information != nullptr) {
    HeapFree(GetProcessHeap(), 0, information);
  }
  if (descriptor != nullptr) {
    LocalFree(descriptor);
  }
  return result;
}

// Gets the SID with GetUserSid and has the system translate it, once for the sizes and once for
// the names. Both names are returned or neither is, and the caller frees each with HeapFree.
KLibResult KLibProcess::GetUserNameW(LPWSTR* domain, LPWSTR* user) {
  KLibResult result;
  KLIB_ASSERT(IsValid());
  if (domain == nullptr || user == nullptr) {
    return InvalidParameter();
  }
  *domain = nullptr;
  *user = nullptr;

  PSID sid = nullptr;
  result = GetUserSid(&sid);
  if (result.Failed()) {
    g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::GetUserNameW", L"(%d) GetUserSid failed. pid=%d",
                     static_cast<int>(result.GetCode()), static_cast<int>(pid));
    return result;
  }

  // The first call only learns both sizes, so it cannot succeed.
  DWORD userLength = 0;
  DWORD domainLength = 0;
  SID_NAME_USE use;
  BOOL sized = LookupAccountSidW(nullptr, sid, nullptr, &userLength, nullptr, &domainLength, &use);
  KLIB_ASSERT(!sized);
  DWORD error = GetLastError();
  // ERROR_INSUFFICIENT_BUFFER is the expected answer when no buffers are given. Any other code
  // means that the account could not be looked up, so there are no sizes to work with.
  if (error != ERROR_INSUFFICIENT_BUFFER) {
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::GetUserNameW", L"(%d) LookupAccountSid failed. pid=%d",
                     static_cast<int>(error), static_cast<int>(pid));
    HeapFree(GetProcessHeap(), 0, sid);
    return result;
  }

  // The sizes learned count characters including the terminator. A user name "guest" gives 6,
  // hence 12 bytes on Windows.
  SIZE_T userBytes = static_cast<SIZE_T>(userLength) * sizeof(WCHAR);
  SIZE_T domainBytes = static_cast<SIZE_T>(domainLength) * sizeof(WCHAR);
  *user = static_cast<LPWSTR>(HeapAlloc(GetProcessHeap(), 0, userBytes));
  *domain = static_cast<LPWSTR>(HeapAlloc(GetProcessHeap(), 0, domainBytes));
  if (*user == nullptr || *domain == nullptr) {
    error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::GetUserNameW", L"(%d) HeapAlloc failed. Size=%d.",
                     static_cast<int>(error), static_cast<int>(*user == nullptr ? userBytes : domainBytes));
  } else if (!LookupAccountSidW(nullptr, sid, *user, &userLength, *domain, &domainLength, &use)) {
    error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::GetUserNameW", L"(%d) LookupAccountSid failed.",
                     static_cast<int>(error));
  } else {
    result.SetSuccess();
  }

  // Common cleanup for a failed allocation or a failed second lookup. One of the two blocks may
  // exist without the other, so each is tested by itself.
  if (result.Failed()) {
    if (*user != nullptr) {
      HeapFree(GetProcessHeap(), 0, *user);
      *user = nullptr;
    }
    if (*domain != nullptr) {
      HeapFree(GetProcessHeap(), 0, *domain);
      *domain = nullptr;
    }
  }
  HeapFree(GetProcessHeap(), 0, sid);
  return result;
}

KLibResult KLibProcess::CreateRemoteThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                           LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                                           KLibThread& thread) {
  KLibResult result;
  KLIB_ASSERT(IsValid());
  DWORD threadId = 0;
  // The leading :: picks the Windows function; without it the name would refer to this method. The
  // start address and the parameter are used inside the other process, so they must be valid
  // there.
  HANDLE created = ::CreateRemoteThread(GetHandle(), attributes, stackSize, start, parameter, creationFlags, &threadId);
  if (created == nullptr) {
    result.Set(KLIB_KIND_WIN32, GetLastError());
    g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::CreateRemoteThread", L"(%d) Failed to create thread. Pid=%d.",
                     static_cast<int>(result.GetCode()), static_cast<int>(pid));
    return result;
  }
  // Attach takes the handle only when it succeeds. After a failure it is still owned here and has
  // to be closed.
  result = thread.Attach(created);
  if (result.Failed()) {
    CloseHandle(created);
  }
  return result;
}

// ---- by identifier ----

namespace {

// Every call by identifier has one shape: refuse a missing out pointer and clear the given ones,
// open the process with `access`, then make the same call on the open process.
template <typename Step, typename... Out>
KLibResult OnProcess(DWORD processId, DWORD access, Step step, Out**... outs) {
  // Folds over all out pointers. Without any, as for IsAlive, the test is false and the clearing
  // below does nothing; GetUserNameW passes two, and a null in either one refuses the call before
  // the process is opened.
  if (((outs == nullptr) || ...)) {
    return InvalidParameter();
  }
  ((*outs = nullptr), ...);
  // Lives only for this one call. Its destructor closes the handle on return, so nothing found out
  // about the process is cached for the next call by identifier.
  KLibProcess process;
  KLibResult result = process.Open(processId, FALSE, access);
  if (result.Failed()) {
    return result;
  }
  return step(process);
}

}  // namespace

KLibResult KLibProcess::GetExeName(DWORD processId, LPWSTR* path) {
  return OnProcess(processId, kQueryAndRead, [&](KLibProcess& p) { return p.GetExeName(path); }, path);
}

// Chains three results: opening the process, opening its token and changing the privilege. The
// first one that fails is what the caller gets.
KLibResult KLibProcess::EnablePrivilege(DWORD processId, LPCWSTR privilegeName, bool enable) {
  KLIB_ASSERT(privilegeName != nullptr);
  return OnProcess(processId, PROCESS_ALL_ACCESS, [&](KLibProcess& p) {
    KLibProcessToken token;
    KLibResult result = p.GetToken(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token);
    return result.Failed() ? result : token.EnablePrivilege(privilegeName, enable);
  });
}

KLibResult KLibProcess::GetCmdLine(DWORD processId, LPWSTR* text) {
  return OnProcess(processId, kQueryAndRead, [&](KLibProcess& p) { return p.GetCmdLine(text); }, text);
}

KLibResult KLibProcess::GetWMICmdLine(DWORD processId, LPWSTR* text) {
  return OnProcess(processId, kQueryAndRead, [&](KLibProcess& p) { return p.GetWMICmdLine(text); }, text);
}

KLibResult KLibProcess::GetUserNameW(DWORD processId, LPWSTR* domain, LPWSTR* user) {
  return OnProcess(processId, kQueryAndRead, [&](KLibProcess& p) { return p.GetUserNameW(domain, user); }, domain,
                   user);
}

// Passes no out pointer to OnProcess, so alive is not cleared: it keeps its old value when the
// process cannot be opened or queried.
KLibResult KLibProcess::IsAlive(DWORD processId, bool& alive) {
  return OnProcess(processId, PROCESS_QUERY_INFORMATION, [&](KLibProcess& p) { return p.IsAlive(alive); });
}

KLibResult KLibProcess::GetParentPid(DWORD processId, DWORD& parentProcessId) {
  return OnProcess(processId, PROCESS_QUERY_INFORMATION,
                   [&](KLibProcess& p) { return p.GetParentPid(parentProcessId); });
}

// Asks for query access only, since neither the token nor the security of the process object
// requires reading its memory.
KLibResult KLibProcess::GetUserSid(DWORD processId, PSID* sid) {
  return OnProcess(processId, PROCESS_QUERY_INFORMATION, [&](KLibProcess& p) { return p.GetUserSid(sid); }, sid);
}

// ---- starting processes ----

KLibResult KLibProcess::Create(LPCWSTR applicationName, LPCWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                               LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                               LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                               KLibProcess& process, KLibThread& thread) {
  KLibResult result;
  std::vector<WCHAR> line = WritableCopy(commandLine);
  PROCESS_INFORMATION information;
  memset(&information, 0, sizeof(information));
  BOOL started = FALSE;
  // A missing startup structure is given its own error code here, so that the shared failure path
  // below reads it with GetLastError like a failure of CreateProcessW.
  if (startupInfo == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
  } else {
    started = CreateProcessW(applicationName, WritablePointer(line), processAttributes, threadAttributes,
                             inheritHandles, creationFlags, environment, currentDirectory, startupInfo, &information);
  }
  if (!started) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::Create", L"(%d) CreateProcess failed. CmdLine=%s",
                     static_cast<int>(error), EmptyIfNull(commandLine));
    return result;
  }

  // Reached only after the start has succeeded, so a failed start leaves the caller's process and
  // thread objects as they were. Close runs first because the plain assignment below would
  // otherwise lose a handle the object still held.
  process.Close();
  process.handle = information.hProcess;
  process.pid = information.dwProcessId;
  // The creator is the parent, so the id is filled in at once and GetParentPid needs no search of
  // the process list.
  process.parentPid = GetCurrentProcessId();
  // Hands the thread handle and both ids to the thread object.
  thread.SetIdentity(information.hThread, information.dwThreadId, information.dwProcessId);
  result.SetSuccess();
  return result;
}

KLibResult KLibProcess::CreateAsUser(LPCWSTR domain, LPCWSTR user, LPCWSTR password, LPCWSTR applicationName,
                                     LPCWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                                     LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                     DWORD creationFlags, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                                     KLibProcess& process, KLibThread& thread) {
  KLibResult result;
  KLibLogonSession session;
  // FALSE builds the environment from the account's own settings, without the variables of the
  // current process. CreateAsUserAndGetOutput passes TRUE instead.
  result = session.Begin(domain, user, password, FALSE, "KLibProcess::CreateAsUser");
  if (result.Failed()) {
    return result;
  }

  std::vector<WCHAR> line = WritableCopy(commandLine);
  PROCESS_INFORMATION information;
  memset(&information, 0, sizeof(information));
  BOOL started = FALSE;
  if (startupInfo == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
  } else {
    // The environment block consists of wide characters, and the system reads it that way only
    // with CREATE_UNICODE_ENVIRONMENT. The flag is therefore added whatever the caller passes.
    started = CreateProcessAsUserW(session.Token(), applicationName, WritablePointer(line), processAttributes,
                                   threadAttributes, inheritHandles, creationFlags | CREATE_UNICODE_ENVIRONMENT,
                                   session.Environment(), currentDirectory, startupInfo, &information);
  }
  if (!started) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::CreateAsUser", L"(%d) CreateProcessAsUser failed. CmdLine = %s. ",
                     static_cast<int>(error), EmptyIfNull(commandLine));
    return result;
  }

  process.Close();
  process.handle = information.hProcess;
  process.pid = information.dwProcessId;
  process.parentPid = GetCurrentProcessId();
  thread.SetIdentity(information.hThread, information.dwThreadId, information.dwProcessId);
  result.SetSuccess();
  return result;
}

// Runs a command and stores the beginning of its output as raw bytes in the caller's buffer. The
// call lasts until every writer has closed the pipe, which includes programs the child itself
// started with the same handles. Output beyond the buffer is dropped without an error.
KLibResult KLibProcess::CreateAndGetOutput(LPCWSTR commandLine, LPCWSTR currentDirectory, LPVOID buffer,
                                           DWORD bufferLength, LPDWORD exitCode) {
  KLibResult result;
  KLIB_ASSERT(buffer != nullptr);
  KLIB_ASSERT(bufferLength >= 3);

  KLibOutputPipe pipe;
  result = pipe.Create("KLibProcess::CreateAndGetOutput");
  if (result.Failed()) {
    return result;
  }
  STARTUPINFOW startupInfo;
  pipe.FillStartupInfo(startupInfo);

  KLibProcess process;
  KLibThread thread;
  // TRUE for handle inheritance is required: without it the pipe handles in the startup structure
  // would mean nothing in the child.
  result = Create(nullptr, commandLine, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, currentDirectory,
                  &startupInfo, process, thread);
  if (result.Failed()) {
    g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::CreateAndGetOutput", L"(%d) Failed to create process.",
                     static_cast<int>(result.GetCode()));
    return result;
  }
  pipe.CloseWriteEnds();

  // Two zero bytes always stay at the end, so the text is terminated whether it is read as
  // narrow or wide. The child's further output is read and dropped, so it never blocks.
  BYTE* stored = static_cast<BYTE*>(buffer);
  memset(stored, 0, bufferLength);
  // A buffer of 10 bytes gives a limit of 8. After reads of 5 and 5 bytes, the first is stored
  // whole and 3 bytes of the second, so bytes 8 and 9 keep the zeros from memset.
  DWORD limit = bufferLength - 2;
  DWORD count = 0;
  BYTE chunk[kOutputChunk];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(pipe.readEnd, chunk, sizeof(chunk), &read, nullptr)) {
      break;
    }
    // The loop goes on after the limit is reached. Only the copying stops; the pipe keeps being
    // emptied.
    if (count < limit) {
      DWORD taken = read < limit - count ? read : limit - count;
      memcpy(stored + count, chunk, taken);
      count += taken;
    }
  }
  DWORD error = GetLastError();
  // ERROR_BROKEN_PIPE is how a pipe reports that its last writer is gone, so it is the normal end
  // of the loop. With any other error the call fails, though the buffer keeps what was read until
  // then.
  if (error != ERROR_BROKEN_PIPE) {
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::CreateAndGetOutput", L"(%d) ReadFile failed.",
                     static_cast<int>(error));
    return result;
  }

  // Without an exit code to fetch there is no wait, so the child may still be running when the
  // method returns.
  if (exitCode != nullptr) {
    // The end of the output comes before the end of the child: its exit code is only final once
    // it has ended, so it is waited for rather than read as STILL_ACTIVE.
    process.Wait(INFINITE);
    if (!GetExitCodeProcess(process.GetHandle(), exitCode)) {
      error = GetLastError();
      result.Set(KLIB_KIND_WIN32, error);
      g_KLibLogger.Log(kModule, __LINE__, "KLibProcess::CreateAndGetOutput", L"(%d) GetExitCodeProcess failed.",
                       static_cast<int>(error));
      return result;
    }
  }
  result.SetSuccess();
  return result;
}

// Logs on as the given account, runs the command and returns its whole output as wide text.
// Success means that the child was started and has ended; *output can still be null when the
// output could not be collected or converted, so check it separately. The caller frees the text
// with VirtualFree and MEM_RELEASE. The last parameter is not read.
KLibResult KLibProcess::CreateAsUserAndGetOutput(LPCWSTR domain, LPCWSTR user, LPCWSTR password, LPCWSTR commandLine,
                                                 LPCWSTR currentDirectory, LPWSTR* output, LPDWORD outputLength,
                                                 LPDWORD exitCode, DWORD creationFlags, DWORD unused) {
  KLibResult result;
  if (output == nullptr || outputLength == nullptr) {
    return InvalidParameter();
  }
  *output = nullptr;
  *outputLength = 0;

  const char* function = "KLibProcess::CreateAsUserAndGetOutput";
  KLibLogonSession session;
  result = session.Begin(domain, user, password, TRUE, function);
  if (result.Failed()) {
    return result;
  }

  std::vector<WCHAR> line = WritableCopy(commandLine);
  KLibOutputPipe pipe;
  result = pipe.Create(function);
  if (result.Failed()) {
    return result;
  }
  STARTUPINFOW startupInfo;
  pipe.FillStartupInfo(startupInfo);

  PROCESS_INFORMATION information;
  memset(&information, 0, sizeof(information));
  if (!CreateProcessAsUserW(session.Token(), nullptr, WritablePointer(line), nullptr, nullptr, TRUE,
                            creationFlags | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, session.Environment(),
                            currentDirectory, &startupInfo, &information)) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, function, L"(%d) CreateProcessAsUser failed. CmdLine = %s. ",
                     static_cast<int>(error), EmptyIfNull(commandLine));
    return result;
  }
  // These two own the child's handles from here on. They are closed explicitly after the wait, and
  // would also be closed by any return added in between.
  KLibWin32Object childProcess(information.hProcess);
  KLibWin32Object childThread(information.hThread);
  pipe.CloseWriteEnds();

  // The output is drained while the child runs: a child that writes more than the pipe holds
  // would otherwise wait for a reader that waits for its end.
  BYTE* collected = nullptr;
  DWORD collectedBytes = 0;
  DWORD capacity = 0;
  bool kept = true;  // false once output had to be dropped: then none is handed out
  BYTE chunk[kOutputChunk];
  for (;;) {
    DWORD read = 0;
    // A broken pipe ends the output normally. Any other error also ends the loop, but then the
    // text is incomplete and is held back.
    if (!ReadFile(pipe.readEnd, chunk, sizeof(chunk), &read, nullptr)) {
      if (GetLastError() != ERROR_BROKEN_PIPE) {
        kept = false;
      }
      break;
    }
    if (!kept || read == 0) {
      continue;
    }
    // A read brings at most 1024 bytes and each growth adds at least 4096, so growing once is
    // enough to make it fit.
    if (read > capacity - collectedBytes) {
      DWORD grown = capacity == 0 ? 4 * kOutputChunk : capacity * 2;
      BYTE* larger = nullptr;
      // Capacity goes 4096, 8192 and so on up to 0x40000000 (1 GiB), where growth stops. This
      // keeps the doubling within 32 bits, the byte count within the int that MultiByteToWideChar
      // takes, and the final length in bytes within a DWORD.
      if (capacity < 0x40000000) {
        larger = static_cast<BYTE*>(collected == nullptr ? HeapAlloc(GetProcessHeap(), 0, grown)
                                                         : HeapReAlloc(GetProcessHeap(), 0, collected, grown));
      }
      // A failed HeapReAlloc leaves the old block valid. It stays in collected and is freed at the
      // end of the method.
      if (larger == nullptr) {
        // Output that cannot be kept is still read, so that the child can end.
        kept = false;
        continue;
      }
      collected = larger;
      capacity = grown;
    }
    memcpy(collected + collectedBytes, chunk, read);
    collectedBytes += read;
  }

  // The end of the output can come before the end of the process, so the exit code is fetched only
  // after this wait.
  WaitForSingleObject(childProcess.GetHandle(), INFINITE);
  if (exitCode != nullptr) {
    GetExitCodeProcess(childProcess.GetHandle(), exitCode);
  }
  childThread.Close();
  childProcess.Close();

  if (kept) {
    // At most one wide character per byte, and one more for the terminator.
    SIZE_T bytes = (static_cast<SIZE_T>(collectedBytes) + 1) * sizeof(WCHAR);
    // Committing without a given address also reserves the pages. The caller's release therefore
    // has to use VirtualFree, not HeapFree.
    LPWSTR text = static_cast<LPWSTR>(VirtualAlloc(nullptr, bytes, MEM_COMMIT, PAGE_READWRITE));
    if (text != nullptr) {
      int characters = 0;
      if (collectedBytes > 0) {
        // Reads the bytes in the system's ANSI code page. Because the length is passed explicitly,
        // no terminator is written and the returned count does not include one.
        characters = MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<LPCSTR>(collected),
                                         static_cast<int>(collectedBytes), text, static_cast<int>(collectedBytes));
      }
      // No output at all is a valid answer: the caller gets an empty text and a length of 0. Zero
      // characters from a non-empty input mean that the conversion failed, and the text is
      // released instead.
      if (collectedBytes == 0 || characters > 0) {
        text[characters] = L'\0';
        *output = text;
        // The length of the wide text in bytes, whatever the size of a wide character.
        *outputLength = static_cast<DWORD>(characters) * sizeof(WCHAR);
      } else {
        VirtualFree(text, 0, MEM_RELEASE);
      }
    }
  }
  // Also frees what was gathered before output had to be dropped.
  if (collected != nullptr) {
    HeapFree(GetProcessHeap(), 0, collected);
  }
  result.SetSuccess();
  return result;
}
