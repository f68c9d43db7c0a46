// Access tokens of processes and threads, owned by the library's handle objects: enabling a
// privilege and reading one class of token information.
#pragma once

#include "LibWin32Object.h"

class KLibAccessToken : public KLibWin32Object {
 public:
  KLibAccessToken();
  ~KLibAccessToken() override;

  // Enables or disables one privilege by name. A token that does not hold the privilege at all
  // still gives success: the system accepts the request and assigns nothing.
  KLibResult EnablePrivilege(LPCWSTR privilegeName, bool enable);
  // Reads one class of information into a buffer on the process heap that the caller frees with
  // HeapFree; on failure *buffer is null.
  KLibResult GetInformation(TOKEN_INFORMATION_CLASS informationClass, PVOID* buffer);
};

// The token of a process, opened from a process handle.
class KLibProcessToken : public KLibAccessToken {
 public:
  KLibProcessToken();
  // Opens at once; the outcome is not kept (IsValid tells whether it worked).
  KLibProcessToken(HANDLE process, DWORD desiredAccess);
  ~KLibProcessToken() override;

  // Closes what the object holds, then opens the token of the process.
  KLibResult Open(HANDLE process, DWORD desiredAccess);
};

// The token of a thread, opened from a thread handle; only a thread that impersonates has one.
class KLibThreadToken : public KLibAccessToken {
 public:
  KLibThreadToken();
  // Opens at once; the outcome is not kept (IsValid tells whether it worked).
  KLibThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf);
  ~KLibThreadToken() override;

  // Closes what the object holds, then opens the token of the thread.
  KLibResult Open(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf);
};
