// A thread handle together with the thread's identifier and the identifier of its process.
#pragma once

#include "LibAccessToken.h"
#include "LibSyncObject.h"

class KLibThread : public KLibSyncObject {
 public:
  KLibThread();
  // Opens at once; the outcome is not kept (IsValid tells whether it worked).
  KLibThread(DWORD desiredAccess, BOOL inheritHandle, DWORD threadId);
  ~KLibThread() override;

  // Closes what the object holds, then opens the thread by identifier.
  KLibResult Open(DWORD desiredAccess, BOOL inheritHandle, DWORD threadId);
  // Starts a thread through the runtime library, so that the runtime is set up for it; the
  // out object then holds it.
  static KLibResult Create(LPSECURITY_ATTRIBUTES attributes, unsigned stackSize, _beginthreadex_proc_type start,
                           void* argument, unsigned creationFlags, KLibThread& thread);

  // Whether the thread still runs (its exit code is STILL_ACTIVE).
  KLibResult IsAlive(bool& alive);
  // The owning process: known for a created thread, otherwise looked up in a thread snapshot
  // on every call.
  KLibResult GetProcessId(DWORD& processId);
  DWORD GetTid() const;
  // The token of the calling thread (not of the held one), as the thread runs under it.
  KLibResult GetToken(DWORD desiredAccess, BOOL openAsSelf, KLibThreadToken& token);

  KLibResult Close() override;
  // Reads the identifiers of the new handle before taking it; on failure the object keeps what it
  // held and the caller still owns the handle.
  KLibResult Attach(HANDLE newHandle) override;
  HANDLE Detach() override;

  // A thread has nothing to give back after a wait.
  KLibResult Release() override;
  using KLibSyncObject::Release;

 private:
  // The process-creation members fill a thread object with what the system reported.
  friend class KLibProcess;
  void SetIdentity(HANDLE newHandle, DWORD threadId, DWORD processId);

  DWORD tid;
  DWORD pid;
};
