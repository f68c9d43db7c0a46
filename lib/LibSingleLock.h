// A scoped lock over any waitable library object: taken by Wait, given back by Release or at
// the end of the scope.
#pragma once

#include "LibSyncObject.h"

class KLibSingleLock : public KLibObject {
 public:
  // The object must be valid and must outlive the lock; with lockNow the lock waits for it at once
  // (without limit) and the outcome shows in IsLocked.
  KLibSingleLock(KLibSyncObject* lockedObject, BOOL lockNow);
  // Releases the object when this lock holds it.
  ~KLibSingleLock() override;

  bool IsValid() const override;

  // Takes the object; a lock is never taken twice.
  KLibResult Wait(DWORD milliseconds);
  // Gives the object back when this lock holds it; otherwise nothing to do.
  KLibResult Release();
  KLibResult Release(DWORD first, DWORD second);
  bool IsLocked() const;

 private:
  KLibSyncObject* object;
  bool locked;
};
