// Process-table walks over Tool Help snapshots, unfiltered and filtered by image path.
#include "LibProcessList.h"

#include "LibLogger.h"
#include "LibProcess.h"

namespace {
// Walks a Tool Help snapshot of the process table. Opening takes the snapshot, and each later step
// reads the next entry from it into one shared member, from which both the identifier and the file
// name are served. The filtered list reuses those steps and adds a loop that reads each
// candidate's full image path from the live process, because the snapshot entry carries only a
// file name. A list must be open before it is stepped, and the first step must come before the
// following ones.
const char kModule[] = "LibProcessList";
const DWORD kNoProcess = 0xFFFFFFFF;
}  // namespace

// ---- KLibProcessList ----

KLibProcessList::KLibProcessList(bool openNow) {
  // Zeroing the entry makes its file name an empty text, so asking for the name before any step
  // gives an empty string instead of stray memory.
  memset(&entry, 0, sizeof(entry));
  if (openNow) {
    Open();
  }
}

KLibProcessList::~KLibProcessList() {
  KLibProcessList::Close();
}

bool KLibProcessList::IsValid() const {
  return snapshot.IsValid();
}

KLibResult KLibProcessList::Close() {
  KLibResult result;
  if (!IsValid()) {
    result.SetSuccess();
    return result;
  }
  return snapshot.Close();
}

// The snapshot is a fixed picture: processes started afterwards are not seen until Open runs
// again. An earlier snapshot is dropped first, so that the list does not go on walking old data
// when taking the new one fails.
KLibResult KLibProcessList::Open() {
  KLibResult result;
  Close();
  HANDLE taken = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (taken == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibProcessList::Open", L"(%d) CreateToolhelp32SnapShot failed.",
                     static_cast<int>(error));
    return result;
  }
  result = snapshot.Attach(taken);
  // The member did not take the handle over, so it is closed here to avoid a leak; the Detach then
  // keeps the member from holding on to the closed value.
  if (result.Failed()) {
    CloseHandle(taken);
    snapshot.Detach();
  }
  return result;
}

KLibResult KLibProcessList::GetFirst(DWORD& processId) {
  return Step(true, processId);
}

KLibResult KLibProcessList::GetNext(DWORD& processId) {
  return Step(false, processId);
}

KLibResult KLibProcessList::Step(bool first, DWORD& processId) {
  KLibResult result;
  KLIB_ASSERT(IsValid());
  processId = kNoProcess;
  // Tool Help checks the structure size before it fills the entry and fails the call when it is
  // not set.
  entry.dwSize = sizeof(entry);
  BOOL stepped = first ? Process32FirstW(snapshot.GetHandle(), &entry) : Process32NextW(snapshot.GetHandle(), &entry);
  // Reaching the end of the table comes through here too, logged like any other failure, so a
  // caller's loop ends on ERROR_NO_MORE_FILES and treats other codes as real errors.
  if (!stepped) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    if (first) {
      g_KLibLogger.Log(kModule, __LINE__, "KLibProcessList::GetFirst", L"(%d) Process32First failed.",
                       static_cast<int>(error));
    } else {
      g_KLibLogger.Log(kModule, __LINE__, "KLibProcessList::GetNext", L"(%d) Process32Next failed.",
                       static_cast<int>(error));
    }
    return result;
  }
  processId = entry.th32ProcessID;
  result.SetSuccess();
  return result;
}

KLibResult KLibProcessList::GetEntryExeName(LPWSTR buffer) const {
  KLibResult result;
  if (buffer == nullptr) {
    result.Set(KLIB_KIND_WIN32, ERROR_INVALID_PARAMETER);
    return result;
  }
  // The snapshot terminates the name within the member; the copy stops there in any case.
  size_t length = 0;
  // Stopping at MAX_PATH - 1, which is 259, leaves index 259 for the terminator in a buffer of
  // 260. For "a.exe" the length is 5: ten bytes are copied and the zero goes to index 5.
  while (length < MAX_PATH - 1 && entry.szExeFile[length] != L'\0') {
    ++length;
  }
  memcpy(buffer, entry.szExeFile, length * sizeof(WCHAR));
  buffer[length] = L'\0';
  result.SetSuccess();
  return result;
}

// ---- KLibMultInstProcessList ----

KLibMultInstProcessList::KLibMultInstProcessList()
    : KLibProcessList(false), osMinorVersion(0), osMajorVersion(0) {
  OSVERSIONINFOW version;
  memset(&version, 0, sizeof(version));
  version.dwOSVersionInfoSize = sizeof(version);
  if (GetVersionExW(&version)) {
    osMajorVersion = version.dwMajorVersion;
    osMinorVersion = version.dwMinorVersion;
    KLIB_ASSERT(osMajorVersion >= 5);
  } else {
    // Without a version the System process is taken to be 4, as on every current system.
    g_KLibLogger.Log(kModule, __LINE__, "KLibMultInstProcessList::KLibMultInstProcessList",
                     L"(%d) GetVersionEx failed.", static_cast<int>(GetLastError()));
  }
}

KLibMultInstProcessList::KLibMultInstProcessList(LPCWSTR path, bool openNow) : KLibMultInstProcessList() {
  SetImagePath(path);
  if (openNow) {
    Open();
  }
}

KLibMultInstProcessList::~KLibMultInstProcessList() {
  KLibProcessList::Close();
}

void KLibMultInstProcessList::SetImagePath(LPCWSTR path) {
  KLIB_ASSERT(path != nullptr);
  imagePath = path;
}

KLibResult KLibMultInstProcessList::GetFirst(DWORD& processId) {
  KLIB_ASSERT(IsValid());
  processId = 0;
  DWORD current = 0;
  KLibResult result = KLibProcessList::GetFirst(current);
  if (result.Failed()) {
    return result;
  }
  return _CheckPid(current, processId);
}

KLibResult KLibMultInstProcessList::GetNext(DWORD& processId) {
  KLIB_ASSERT(IsValid());
  DWORD current = 0;
  KLibResult result = KLibProcessList::GetNext(current);
  if (result.Failed()) {
    return result;
  }
  return _CheckPid(current, processId);
}

bool KLibMultInstProcessList::IsSystemProcess(DWORD processId) const {
  // Version 5.0 gives the System process the identifier 8; 5.1 and later give it 4.
  DWORD systemProcess = osMajorVersion == 5 && osMinorVersion == 0 ? 8 : 4;
  return processId == 0 || processId == systemProcess;
}

// Tests the start entry itself before moving on, so the callers hand in the entry they have just
// stepped to. processId is written only on a match; when the table runs out, the failed step's
// result is returned.
KLibResult KLibMultInstProcessList::_CheckPid(DWORD start, DWORD& processId) {
  KLibResult result;
  DWORD current = start;
  for (;;) {
    if (!IsSystemProcess(current)) {
      LPWSTR path = nullptr;
      KLibResult read = KLibProcess::GetExeName(current, &path);
      if (read.Succeeded()) {
        bool matches = _wcsicmp(path, imagePath.c_str()) == 0;
        HeapFree(GetProcessHeap(), 0, path);
        if (matches) {
          processId = current;
          result.SetSuccess();
          return result;
        }
      } else {
        // A process may have ended since the snapshot or refuse to be opened. That must not stop
        // the search, so it is logged and skipped.
        g_KLibLogger.Log(kModule, __LINE__, "KLibMultInstProcessList::_CheckPid",
                         L"(%d) Failed to get exe name of pid = %d", static_cast<int>(read.GetCode()),
                         static_cast<int>(current));
      }
    }
    // The qualified call picks the unfiltered step; the overriding GetNext would come back into
    // this function recursively.
    result = KLibProcessList::GetNext(current);
    if (result.Failed()) {
      return result;
    }
  }
}
