// The scoped lock: wait and release on a borrowed KLibSyncObject, with the state kept in a flag.
#include "LibSingleLock.h"

#include "LibLogger.h"

namespace {
// Ties a wait on a borrowed object to a scope. A flag records whether this lock's own wait
// succeeded, and both forms of release consult it, so an object that was not obtained is not given
// back. With a mutex, waiting and releasing must happen on the same thread, since Windows ties
// ownership to the thread.
const char kModule[] = "LibSingleLock";
}

KLibSingleLock::KLibSingleLock(KLibSyncObject* lockedObject, BOOL lockNow) : object(nullptr), locked(false) {
  KLIB_ASSERT(lockedObject != nullptr);
  KLIB_ASSERT(lockedObject->IsValid());
  object = lockedObject;
  if (lockNow) {
    // The outcome is dropped here; after a failed wait the flag stays false and the destructor has
    // nothing to release.
    Wait(INFINITE);
  }
}

KLibSingleLock::~KLibSingleLock() {
  Release();
}

bool KLibSingleLock::IsValid() const {
  return object != nullptr;
}

KLibResult KLibSingleLock::Wait(DWORD milliseconds) {
  KLibResult result;
  KLIB_ASSERT(IsValid());
  // This holds even for a mutex, which Windows would let its owner take again: one flag cannot
  // count two acquisitions.
  KLIB_ASSERT(!locked && "a lock is not taken twice");
  result = object->Wait(milliseconds);
  if (result.Failed()) {
    g_KLibLogger.Log(kModule, __LINE__, "KLibSingleLock::Wait", L"(%d) Wait operation on the object failed.",
                     static_cast<int>(result.GetCode()));
    return result;
  }
  locked = true;
  return result;
}

KLibResult KLibSingleLock::Release() {
  KLibResult result;
  KLIB_ASSERT(IsValid());
  if (!locked) {
    result.SetSuccess();
    return result;
  }
  result = object->Release();
  // On failure the flag stays set, so a later call or the destructor tries the release again.
  if (result.Failed()) {
    g_KLibLogger.Log(kModule, __LINE__, "KLibSingleLock::Release",
                     L"(%d) Release operation on the object failed.", static_cast<int>(result.GetCode()));
    return result;
  }
  locked = false;
  return result;
}

KLibResult KLibSingleLock::Release(DWORD first, DWORD second) {
  KLibResult result;
  KLIB_ASSERT(IsValid());
  if (!locked) {
    result.SetSuccess();
    return result;
  }
  result = object->Release(first, second);
  if (result.Failed()) {
    g_KLibLogger.Log(kModule, __LINE__, "KLibSingleLock::Release",
                     L"(%d) Release operation on the object failed.", static_cast<int>(result.GetCode()));
    return result;
  }
  locked = false;
  return result;
}

bool KLibSingleLock::IsLocked() const {
  return locked;
}
