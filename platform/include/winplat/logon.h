// Logon of an account through PAM (service name WINPLAT_PAM_SERVICE, default "kivoagent"), its
// cancellation, its profile and its environment block.
#pragma once

#include "winplat/types.h"

#define LOGON32_LOGON_INTERACTIVE 2
#define LOGON32_LOGON_NETWORK 3
#define LOGON32_LOGON_BATCH 4
#define LOGON32_LOGON_SERVICE 5
#define LOGON32_PROVIDER_DEFAULT 0

#define PI_NOUI 1

typedef struct _PROFILEINFOW {
  DWORD dwSize;
  DWORD dwFlags;
  LPWSTR lpUserName;
  LPWSTR lpProfilePath;
  LPWSTR lpDefaultPath;
  LPWSTR lpServerName;
  LPWSTR lpPolicyPath;
  HANDLE hProfile;
} PROFILEINFOW, *LPPROFILEINFOW;

// Domain "." (or null, empty, or the local host name) means a local account; any other domain is
// passed to PAM as user@domain. A wrong password or an unknown account gives ERROR_LOGON_FAILURE.
// The password is used for the authentication only: it is neither logged nor kept.
WINPLAT_API BOOL WINAPI LogonUserW(LPCWSTR user, LPCWSTR domain, LPCWSTR password, DWORD logonType,
                                   DWORD logonProvider, PHANDLE token);
// Cancels the synchronous operation that `thread` (a handle with THREAD_TERMINATE access) waits in,
// which here is a LogonUserW waiting for its PAM transaction: the transaction's process and
// everything it started are killed, and that LogonUserW fails with ERROR_OPERATION_ABORTED.
// FALSE with ERROR_NOT_FOUND when the thread waits in no such operation (not yet, or no longer).
WINPLAT_API BOOL WINAPI CancelSynchronousIo(HANDLE thread);
WINPLAT_API BOOL WINAPI LoadUserProfileW(HANDLE token, LPPROFILEINFOW profileInfo);
WINPLAT_API BOOL WINAPI UnloadUserProfile(HANDLE token, HANDLE profile);
// A wide block "NAME=value\0...\0\0": the account's HOME, USER, LOGNAME, SHELL and PATH over the
// calling process's environment when `inherit` is TRUE. Free it with DestroyEnvironmentBlock.
WINPLAT_API BOOL WINAPI CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit);
WINPLAT_API BOOL WINAPI DestroyEnvironmentBlock(LPVOID environment);
