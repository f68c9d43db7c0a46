// Opening, starting, attaching and inspecting threads.
#include "LibThread.h"

#include "LibLogger.h"
#include "LibNtDll.h"

namespace {
// Keeps a thread handle together with the identifiers of the thread and its process. Starting a
// thread or attaching a handle fills in both identifiers, while opening by identifier leaves the
// process unknown, to be looked up in a system-wide thread snapshot on request. Closing and
// detaching set both back to unknown, so they do not outlive the handle they describe.
const char kModule[] = "LibThread";
const DWORD kUnknownId = static_cast<DWORD>(-1);
}  // namespace

KLibThread::KLibThread() : tid(kUnknownId), pid(kUnknownId) {}

KLibThread::KLibThread(DWORD desiredAccess, BOOL inheritHandle, DWORD threadId) : tid(kUnknownId), pid(kUnknownId) {
  Open(desiredAccess, inheritHandle, threadId);
}

KLibThread::~KLibThread() {
  // The qualified name states that this class's Close runs: in a destructor, virtual calls no
  // longer reach derived classes.
  KLibThread::Close();
}

KLibResult KLibThread::Open(DWORD desiredAccess, BOOL inheritHandle, DWORD threadId) {
  KLibResult result;
  Close();
  handle = OpenThread(desiredAccess, inheritHandle, threadId);
  if (handle == nullptr) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibThread::Open", L"(%d) OpenThread failed. Tid=%d, Access=%d",
                     static_cast<int>(error), static_cast<int>(threadId), static_cast<int>(desiredAccess));
    return result;
  }
  tid = threadId;
  result.SetSuccess();
  return result;
}

KLibResult KLibThread::Create(LPSECURITY_ATTRIBUTES attributes, unsigned stackSize, _beginthreadex_proc_type start,
                              void* argument, unsigned creationFlags, KLibThread& thread) {
  KLibResult result;
  unsigned threadId = 0;
  // _beginthreadex returns 0 on failure, so the check is against null. The handle it returns must
  // be closed by its holder, which becomes the out object.
  HANDLE created = reinterpret_cast<HANDLE>(
      _beginthreadex(attributes, stackSize, start, argument, creationFlags, &threadId));
  if (created == nullptr) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibThread::Create", L"(%d) _beginthreadex failed.",
                     static_cast<int>(error));
    return result;
  }
  // The out object is changed only after the thread exists, and whatever it held is closed then.
  // Unless created suspended, the new thread may already be running before these members are set.
  thread.SetIdentity(created, threadId, GetCurrentProcessId());
  result.SetSuccess();
  return result;
}

void KLibThread::SetIdentity(HANDLE newHandle, DWORD threadId, DWORD processId) {
  // Close must come first: it resets both identifiers and would wipe the new values if it ran
  // after the assignments.
  Close();
  handle = newHandle;
  tid = threadId;
  pid = processId;
}

KLibResult KLibThread::IsAlive(bool& alive) {
  KLibResult result;
  KLIB_ASSERT(IsValid());
  DWORD exitCode = 0;
  if (!GetExitCodeThread(handle, &exitCode)) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibThread::IsAlive", L"(%d) GetExitCodeThread failed. tid=%d",
                     static_cast<int>(error), static_cast<int>(tid));
    return result;
  }
  // The out value is written only when the query succeeds, so callers must check the result before
  // using it.
  alive = exitCode == STILL_ACTIVE;
  result.SetSuccess();
  return result;
}

KLibResult KLibThread::GetProcessId(DWORD& processId) {
  KLibResult result;
  KLIB_ASSERT(IsValid());
  processId = kUnknownId;
  // Known after Create or Attach; after Open it is still unknown and the walk below is needed.
  if (pid != kUnknownId) {
    processId = pid;
    result.SetSuccess();
    return result;
  }

  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibThread::GetProcessId", L"(%d) CreateToolhelp32Snapshot failed. Tid=%d",
                     static_cast<int>(error), static_cast<int>(tid));
    return result;
  }
  // The owner closes the snapshot on every return below, including the one from inside the loop.
  KLibWin32Object owner(snapshot);

  THREADENTRY32 entry;
  memset(&entry, 0, sizeof(entry));
  entry.dwSize = sizeof(entry);
  // The answer is not kept: the identifier alone does not tie the thread to its process for good.
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    // The snapshot covers the threads of the whole system whatever process is passed, so the match
    // is made on the thread identifier.
    if (entry.th32ThreadID == tid) {
      processId = entry.th32OwnerProcessID;
      result.SetSuccess();
      return result;
    }
    entry.dwSize = sizeof(entry);
  }

  DWORD error = GetLastError();
  // Running off the end means the thread is not in the snapshot. It is reported as
  // ERROR_FILE_NOT_FOUND (2) instead of ERROR_NO_MORE_FILES (18), so the caller can tell a missing
  // thread from a failed enumeration.
  if (error == ERROR_NO_MORE_FILES) {
    result.Set(KLIB_KIND_WIN32, ERROR_FILE_NOT_FOUND);
    g_KLibLogger.Log(kModule, __LINE__, "KLibThread::GetProcessId", L"Cannot find the process for tid=%d",
                     static_cast<int>(tid));
  } else {
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibThread::GetProcessId",
                     L"(%d) Failed to enumerate the threads in the system. Tid=%d", static_cast<int>(error),
                     static_cast<int>(tid));
  }
  return result;
}

DWORD KLibThread::GetTid() const {
  KLIB_ASSERT(IsValid());
  return tid;
}

KLibResult KLibThread::GetToken(DWORD desiredAccess, BOOL openAsSelf, KLibThreadToken& token) {
  KLIB_ASSERT(IsValid());
  return token.Open(GetCurrentThread(), desiredAccess, openAsSelf);
}

KLibResult KLibThread::Close() {
  KLibResult result;
  if (!IsValid()) {
    result.SetSuccess();
    return result;
  }
  tid = kUnknownId;
  pid = kUnknownId;
  return KLibWin32Object::Close();
}

KLibResult KLibThread::Attach(HANDLE newHandle) {
  KLibResult result;
  KLibNtDll ntdll;
  PVOID information = nullptr;
  // Information class 0 is the basic information, which holds both identifiers. Querying before
  // the handle is taken over means a failed query leaves this object as it was and the handle with
  // the caller.
  result = ntdll.GetThreadInformation(newHandle, 0, &information);
  if (result.Failed()) {
    g_KLibLogger.Log(kModule, __LINE__, "KLibThread::Attach", L"(%d) GetThreadInformation failed.",
                     static_cast<int>(result.GetCode()));
    return result;
  }

  result = KLibWin32Object::Attach(newHandle);
  if (result.Failed()) {
    g_KLibLogger.Log(kModule, __LINE__, "KLibThread::Attach", L"(%d) KLibWin32Object::Attach failed.",
                     static_cast<int>(result.GetCode()));
    HeapFree(GetProcessHeap(), 0, information);
    tid = kUnknownId;
    pid = kUnknownId;
    // Lets go of the handle without closing it, since after a failed attach it still belongs to
    // the caller.
    KLibWin32Object::Detach();
    return result;
  }
  const KLibThreadBasicInformation* basic = static_cast<const KLibThreadBasicInformation*>(information);
  // The client identifiers are numbers stored in pointer-sized handle fields, so they pass through
  // ULONG_PTR before being narrowed to 32 bits. They must be copied before the block is freed.
  tid = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(basic->ClientId.UniqueThread));
  pid = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(basic->ClientId.UniqueProcess));
  HeapFree(GetProcessHeap(), 0, information);
  result.SetSuccess();
  return result;
}

HANDLE KLibThread::Detach() {
  tid = kUnknownId;
  pid = kUnknownId;
  return KLibWin32Object::Detach();
}

// Waiting on a thread only reports that it has ended and grants no ownership, so there is nothing
// to undo.
KLibResult KLibThread::Release() {
  KLibResult result;
  result.SetSuccess();
  return result;
}
