// Opening process and thread tokens, adjusting one privilege, and reading token information.
#include "LibAccessToken.h"

#include "LibLogger.h"

namespace {
// Wraps Windows access tokens: a process or thread token is opened into the handle inherited from
// KLibWin32Object, and the base class then works on that handle. A successful Open has to come
// before EnablePrivilege or GetInformation, since both assert IsValid. A failed system call is
// reported twice, as a Win32 code in the returned KLibResult and as a line in g_KLibLogger. The
// destructors close the handle, so it lives no longer than its object.
const char kModule[] = "LibAccessToken";
}

// ---- KLibAccessToken ----

KLibAccessToken::KLibAccessToken() = default;

// Runs after a derived destructor has already called the same Close, so Close has to accept an
// object that holds nothing.
KLibAccessToken::~KLibAccessToken() {
  KLibWin32Object::Close();
}

KLibResult KLibAccessToken::EnablePrivilege(LPCWSTR privilegeName, bool enable) {
  KLibResult result;
  KLIB_ASSERT(IsValid());
  KLIB_ASSERT(privilegeName != nullptr);

  LUID luid;
  if (!LookupPrivilegeValueW(nullptr, privilegeName, &luid)) {
    // Read before the logger runs, because its own system calls can replace the thread's last
    // error.
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibAccessToken::EnablePrivilege",
                     L"(%d) LookupPrivilegeValue failed. privName = %s.", static_cast<int>(error), privilegeName);
    return result;
  }

  TOKEN_PRIVILEGES request;
  request.PrivilegeCount = 1;
  request.Privileges[0].Luid = luid;
  // Attributes of 0 only switches the privilege off; it stays in the token, and a later call with
  // enable true can switch it on again.
  request.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  // Success does not mean the privilege was assigned (ERROR_NOT_ALL_ASSIGNED): the caller only
  // asks that a privilege the token holds be switched.
  if (!AdjustTokenPrivileges(handle, FALSE, &request, sizeof(request), nullptr, nullptr)) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibAccessToken::EnablePrivilege",
                     L"(%d) AdjustTokenPrivileges failed. bEnable = %d", static_cast<int>(error),
                     enable ? 1 : 0);
    return result;
  }
  result.SetSuccess();
  return result;
}

KLibResult KLibAccessToken::GetInformation(TOKEN_INFORMATION_CLASS informationClass, PVOID* buffer) {
  KLibResult result;
  KLIB_ASSERT(IsValid());
  if (buffer == nullptr) {
    result.Set(KLIB_KIND_WIN32, ERROR_INVALID_PARAMETER);
    return result;
  }
  *buffer = nullptr;

  // The first call only asks for the size, so it cannot succeed.
  DWORD needed = 0;
  BOOL sized = GetTokenInformation(handle, informationClass, nullptr, 0, &needed);
  KLIB_ASSERT(!sized);
  DWORD error = GetLastError();
  // Only this code means that needed holds a usable size; after another one the call ends with
  // *buffer still null.
  if (error != ERROR_INSUFFICIENT_BUFFER) {
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibAccessToken::GetInformation", L"(%d) GetTokenInformation failed.",
                     static_cast<int>(error));
    return result;
  }

  *buffer = HeapAlloc(GetProcessHeap(), 0, needed);
  if (*buffer == nullptr) {
    error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibAccessToken::GetInformation", L"(%d) HeapAlloc failed. Size=%d.",
                     static_cast<int>(error), static_cast<int>(needed));
    return result;
  }

  // If the information has grown since its size was asked, say from 40 to 52 bytes, this call
  // fails and the block is freed; there is no second attempt.
  if (!GetTokenInformation(handle, informationClass, *buffer, needed, &needed)) {
    error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibAccessToken::GetInformation", L"(%d) GetTokenInformation failed.",
                     static_cast<int>(error));
    HeapFree(GetProcessHeap(), 0, *buffer);
    *buffer = nullptr;
    return result;
  }
  result.SetSuccess();
  return result;
}

// ---- KLibProcessToken ----

KLibProcessToken::KLibProcessToken() = default;

KLibProcessToken::KLibProcessToken(HANDLE process, DWORD desiredAccess) {
  Open(process, desiredAccess);
}

KLibProcessToken::~KLibProcessToken() {
  KLibWin32Object::Close();
}

KLibResult KLibProcessToken::Open(HANDLE process, DWORD desiredAccess) {
  KLibResult result;
  // Closing first keeps the old handle from being overwritten and leaked, and means that a failed
  // Open leaves the object empty, not holding its former token.
  Close();
  if (!OpenProcessToken(process, desiredAccess, &handle)) {
    DWORD error = GetLastError();
    // Whatever the failed call left in the field is no token of ours.
    handle = nullptr;
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibProcessToken::Open", L"(%d) OpenProcessToken failed.",
                     static_cast<int>(error));
    return result;
  }
  result.SetSuccess();
  return result;
}

// ---- KLibThreadToken ----

KLibThreadToken::KLibThreadToken() = default;

KLibThreadToken::KLibThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf) {
  Open(thread, desiredAccess, openAsSelf);
}

KLibThreadToken::~KLibThreadToken() {
  KLibWin32Object::Close();
}

KLibResult KLibThreadToken::Open(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf) {
  KLibResult result;
  Close();
  // With openAsSelf TRUE the access check uses the process's security context, with FALSE that of
  // the calling thread, which may be impersonating. A target thread that does not impersonate
  // gives ERROR_NO_TOKEN.
  if (!OpenThreadToken(thread, desiredAccess, openAsSelf, &handle)) {
    DWORD error = GetLastError();
    handle = nullptr;
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibThreadToken::Open", L"(%d) OpenThreadToken failed.",
                     static_cast<int>(error));
    return result;
  }
  result.SetSuccess();
  return result;
}
