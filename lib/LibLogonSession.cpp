// The logon session: logon, profile and environment block for starting processes as another
// account, each released on every path.
#include "LibLogonSession.h"

#include "LibLogger.h"

namespace {

const char kModule[] = "LibLogonSession";

// How often a logon past its time is asked again to stop while it is not (or no longer) inside
// the wait that can be cancelled.
const DWORD kCancelRetryMs = 50;

// What the logon thread is given and gives back.
struct LogonRequest {
  LPCWSTR domain;
  LPCWSTR user;
  LPCWSTR password;
  HANDLE token;
  DWORD error;
};

DWORD WINAPI LogonThread(LPVOID parameter) {
  LogonRequest* request = static_cast<LogonRequest*>(parameter);
  if (!LogonUserW(request->user, request->domain, request->password, LOGON32_LOGON_INTERACTIVE,
                  LOGON32_PROVIDER_DEFAULT, &request->token)) {
    request->token = nullptr;
    request->error = GetLastError();
  }
  return 0;
}

}  // namespace

KLibLogonSession::KLibLogonSession() : profileLoaded(false), environment(nullptr) {
  memset(&profile, 0, sizeof(profile));
}

KLibLogonSession::~KLibLogonSession() {
  if (token.IsValid() && profileLoaded) {
    UnloadUserProfile(token.GetHandle(), profile.hProfile);
  }
  if (environment != nullptr) {
    DestroyEnvironmentBlock(environment);
  }
}

BOOL KLibLogonSession::LogOn(LPCWSTR domain, LPCWSTR user, LPCWSTR password) {
  HANDLE tokenHandle = nullptr;
  if (!LogonUserW(user, domain, password, LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &tokenHandle)) {
    return FALSE;
  }
  token.Attach(tokenHandle);
  return TRUE;
}

BOOL KLibLogonSession::LogOn(LPCWSTR domain, LPCWSTR user, LPCWSTR password, DWORD timeout) {
  if (timeout == INFINITE) {
    return LogOn(domain, user, password);
  }
  // LogonUser has no time limit of its own: it runs on a thread of its own, and when it has not
  // answered in time the thread's pending logon is cancelled (CancelSynchronousIo), which makes
  // LogonUser fail at once. The request lives on this stack, so the thread is always waited for.
  LogonRequest request = {domain, user, password, nullptr, ERROR_SUCCESS};
  HANDLE thread = CreateThread(nullptr, 0, LogonThread, &request, 0, nullptr);
  if (thread == nullptr) {
    return FALSE;
  }
  KLibWin32Object worker(thread);
  if (WaitForSingleObject(thread, timeout) != WAIT_OBJECT_0) {
    for (;;) {
      if (CancelSynchronousIo(thread)) {
        WaitForSingleObject(thread, INFINITE);
        break;
      }
      // Not inside the logon's wait yet (or past it): look again shortly.
      if (WaitForSingleObject(thread, kCancelRetryMs) == WAIT_OBJECT_0) {
        break;
      }
    }
  }
  if (request.token == nullptr) {
    SetLastError(request.error);
    return FALSE;
  }
  token.Attach(request.token);
  return TRUE;
}

BOOL KLibLogonSession::LoadProfile(LPCWSTR user) {
  profile.dwSize = sizeof(profile);
  profile.dwFlags = 0;
  profile.lpUserName = const_cast<LPWSTR>(user);
  if (!LoadUserProfileW(token.GetHandle(), &profile)) {
    return FALSE;
  }
  profileLoaded = true;
  return TRUE;
}

BOOL KLibLogonSession::CreateEnvironment(BOOL inheritEnvironment) {
  if (!CreateEnvironmentBlock(&environment, token.GetHandle(), inheritEnvironment)) {
    environment = nullptr;
    return FALSE;
  }
  return TRUE;
}

KLibResult KLibLogonSession::Begin(LPCWSTR domain, LPCWSTR user, LPCWSTR password, BOOL inheritEnvironment,
                                   const char* function) {
  KLibResult result;
  if (!LogOn(domain, user, password)) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, function, L"(%d) LogonUser failed. User=%s, Dom=%s", static_cast<int>(error),
                     EmptyIfNull(user), EmptyIfNull(domain));
    return result;
  }
  if (!LoadProfile(user)) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, function, L"(%d) LoadUserProfileW failed. User=%s, Dom=%s",
                     static_cast<int>(error), EmptyIfNull(user), EmptyIfNull(domain));
    return result;
  }
  if (!CreateEnvironment(inheritEnvironment)) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, function, L"(%d) CreateEnvBlock failed. User=%s, Dom=%s",
                     static_cast<int>(error), EmptyIfNull(user), EmptyIfNull(domain));
    return result;
  }
  result.SetSuccess();
  return result;
}
