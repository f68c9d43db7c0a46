// A handle that can be waited on: the common base of mutexes, processes and threads.
#pragma once

#include "LibWin32Object.h"

class KLibSyncObject : public KLibWin32Object {
 public:
  KLibSyncObject();
  ~KLibSyncObject() override;

  // Waits for the object; an abandoned mutex counts as acquired, a timeout fails with code 258.
  virtual KLibResult Wait(DWORD milliseconds);
  // A release with two values; nothing to do for any object of the library.
  virtual KLibResult Release(DWORD first, DWORD second);
  // Gives up what a successful Wait obtained (a mutex's ownership); others have nothing to give up.
  virtual KLibResult Release() = 0;
};
