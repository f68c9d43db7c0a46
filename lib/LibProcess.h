// A process handle together with the process's identifier, its parent's identifier and the
// image path and command line once read; static members inspect a process by identifier and
// start processes in this account or another.
#pragma once

#include <string>

#include "LibAccessToken.h"
#include "LibSyncObject.h"
#include "LibThread.h"

class KLibProcess : public KLibSyncObject {
 public:
  KLibProcess();
  // Opens at once; the outcome is not kept (IsValid tells whether it worked).
  KLibProcess(DWORD processId, BOOL inheritHandle, DWORD desiredAccess);
  ~KLibProcess() override;

  // Closes what the object holds, then opens the process by identifier.
  KLibResult Open(DWORD processId, BOOL inheritHandle, DWORD desiredAccess);

  // Inspection of the held process. Texts and buffers handed out come from the process heap and
  // are freed by the caller with HeapFree; on failure the out-pointer is null.
  // The full path of the executable (its first module), read once and then kept.
  KLibResult GetExeName(LPWSTR* path);
  DWORD GetPid() const;
  KLibResult GetParentPid(DWORD& parentProcessId);
  // Whether the process still runs (its exit code is STILL_ACTIVE).
  KLibResult IsAlive(bool& alive);
  KLibResult GetToken(DWORD desiredAccess, KLibProcessToken& token);
  // The command line, read once and then kept.
  KLibResult GetCmdLine(LPWSTR* text);
  // The command line as WMI reports it for the process, read once and then kept.
  KLibResult GetWMICmdLine(LPWSTR* text);
  // The security identifier of the account the process runs as.
  KLibResult GetUserSid(PSID* sid);
  // The domain and user name of the account the process runs as.
  KLibResult GetUserNameW(LPWSTR* domain, LPWSTR* user);
  // Starts a thread inside the held process.
  KLibResult CreateRemoteThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                                LPVOID parameter, DWORD creationFlags, KLibThread& thread);

  // The same by identifier: each opens a temporary object with the access it needs.
  static KLibResult GetExeName(DWORD processId, LPWSTR* path);
  static KLibResult EnablePrivilege(DWORD processId, LPCWSTR privilegeName, bool enable);
  static KLibResult GetCmdLine(DWORD processId, LPWSTR* text);
  static KLibResult GetWMICmdLine(DWORD processId, LPWSTR* text);
  static KLibResult GetUserNameW(DWORD processId, LPWSTR* domain, LPWSTR* user);
  static KLibResult IsAlive(DWORD processId, bool& alive);
  static KLibResult GetParentPid(DWORD processId, DWORD& parentProcessId);
  static KLibResult GetUserSid(DWORD processId, PSID* sid);

  // Starts a process in the caller's account; on success the out objects hold the new process
  // and its primary thread, on failure they are not touched.
  static KLibResult Create(LPCWSTR applicationName, LPCWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                           LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                           LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                           KLibProcess& process, KLibThread& thread);
  // The same as another account, logged on with its password and running in its own environment.
  static KLibResult CreateAsUser(LPCWSTR domain, LPCWSTR user, LPCWSTR password, LPCWSTR applicationName,
                                 LPCWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                                 LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                                 LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo, KLibProcess& process,
                                 KLibThread& thread);
  // Runs a command line and collects what it writes to standard output and standard error into
  // `buffer`, which always ends with at least two zero bytes; output beyond that is read and dropped.
  static KLibResult CreateAndGetOutput(LPCWSTR commandLine, LPCWSTR currentDirectory, LPVOID buffer,
                                       DWORD bufferLength, LPDWORD exitCode);
  // Runs a command line as another account, waits for it to end and hands out everything it
  // wrote as wide text in a VirtualAlloc block (released with VirtualFree) and its length in
  // bytes; *output is null when the output could not be collected. The last argument has no effect.
  static KLibResult CreateAsUserAndGetOutput(LPCWSTR domain, LPCWSTR user, LPCWSTR password, LPCWSTR commandLine,
                                             LPCWSTR currentDirectory, LPWSTR* output, LPDWORD outputLength,
                                             LPDWORD exitCode, DWORD creationFlags, DWORD unused);

  KLibResult Close() override;
  // Takes ownership of a process handle and reads the identifiers of its process. On failure the
  // handle is handed back untouched: the caller still owns it.
  KLibResult Attach(HANDLE newHandle) override;
  HANDLE Detach() override;

  // A process has nothing to give back after a wait.
  KLibResult Release() override;
  using KLibSyncObject::Release;

 private:
  void ResetState();

  DWORD parentPid;
  DWORD pid;
  std::wstring exeNameCache;
  std::wstring cmdLineCache;
};
