// What a logon for another account holds while processes are started as it: the token, the
// loaded profile and the environment block.
#pragma once

#include "LibWin32Object.h"

// The token, profile and environment block of one logon, released in the reverse order of their
// making on every path when the session goes. The steps run in order: Begin runs all three and
// traces the one that fails; a caller that reports failures in its own words runs them one by one.
class KLibLogonSession {
 public:
  KLibLogonSession();
  ~KLibLogonSession();
  KLibLogonSession(const KLibLogonSession&) = delete;
  KLibLogonSession& operator=(const KLibLogonSession&) = delete;

  // Logs on, loads the profile and builds the environment block, tracing the step that fails
  // under `function`. The password is handed to the logon only.
  KLibResult Begin(LPCWSTR domain, LPCWSTR user, LPCWSTR password, BOOL inheritEnvironment, const char* function);

  // The steps of Begin, each FALSE with the system's last error when it fails, nothing traced.
  // An interactive logon of `user` in `domain`.
  BOOL LogOn(LPCWSTR domain, LPCWSTR user, LPCWSTR password);
  // The same within `timeout` milliseconds: a logon that has not answered by then (an
  // authentication stack that hangs) is cancelled and fails with ERROR_OPERATION_ABORTED.
  BOOL LogOn(LPCWSTR domain, LPCWSTR user, LPCWSTR password, DWORD timeout);
  // The profile of the logged-on `user`.
  BOOL LoadProfile(LPCWSTR user);
  // The account's environment block, with this process's environment when `inheritEnvironment`.
  BOOL CreateEnvironment(BOOL inheritEnvironment);

  HANDLE Token() const { return token.GetHandle(); }
  LPVOID Environment() const { return environment; }

 private:
  KLibWin32Object token;
  PROFILEINFOW profile;
  bool profileLoaded;
  LPVOID environment;
};
