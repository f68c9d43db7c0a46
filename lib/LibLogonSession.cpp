// The logon session: logon, profile and environment block for starting processes as another
// account, each released on every path.
#include "LibLogonSession.h"

#include "LibLogger.h"

namespace {

const char kModule[] = "LibLogonSession";

// A text for a trace, the empty one when there is none.
const wchar_t* TextOrEmpty(LPCWSTR text) {
  return text != nullptr ? text : L"";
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
                     TextOrEmpty(user), TextOrEmpty(domain));
    return result;
  }
  if (!LoadProfile(user)) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, function, L"(%d) LoadUserProfileW failed. User=%s, Dom=%s",
                     static_cast<int>(error), TextOrEmpty(user), TextOrEmpty(domain));
    return result;
  }
  if (!CreateEnvironment(inheritEnvironment)) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, function, L"(%d) CreateEnvBlock failed. User=%s, Dom=%s",
                     static_cast<int>(error), TextOrEmpty(user), TextOrEmpty(domain));
    return result;
  }
  result.SetSuccess();
  return result;
}
