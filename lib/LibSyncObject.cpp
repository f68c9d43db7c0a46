// Waiting on a handle with WaitForSingleObject, reported as a KLibResult.
#include "LibSyncObject.h"

#include "LibLogger.h"

namespace {
// Turns the outcomes of a single-handle wait into success or a Win32 code, and supplies a
// two-value release that does nothing unless a derived class overrides it.
const char kModule[] = "LibSyncObject";
}

KLibSyncObject::KLibSyncObject() = default;

KLibSyncObject::~KLibSyncObject() = default;

KLibResult KLibSyncObject::Wait(DWORD milliseconds) {
  KLibResult result;
  DWORD outcome = WaitForSingleObject(handle, milliseconds);
  // Abandoned means the owning thread ended without releasing the mutex; the waiter now owns it
  // and must still release it.
  if (outcome == WAIT_OBJECT_0 || outcome == WAIT_ABANDONED) {
    result.SetSuccess();
    return result;
  }
  // A timeout is a return value and sets no last error, so its code is stored directly.
  if (outcome == WAIT_TIMEOUT) {
    result.Set(KLIB_KIND_WIN32, WAIT_TIMEOUT);
  } else {
    result.Set(KLIB_KIND_WIN32, GetLastError());
  }
  g_KLibLogger.Log(kModule, __LINE__, "KLibSyncObject::Wait", L"(%d) Wait operation has failed.",
                   static_cast<int>(result.GetCode()));
  return result;
}

KLibResult KLibSyncObject::Release(DWORD first, DWORD second) {
  KLibResult result;
  result.SetSuccess();
  return result;
}
