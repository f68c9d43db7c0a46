// Internal: waitable objects whose state lives under the platform's sync lock (mutexes, events),
// and the hook through which other waitable objects (processes, threads) join the same waits.
#pragma once

#include "objects.h"

namespace winplat {

// A waitable object. The wait functions call these with clock::SyncLock() held.
class WaitableObject : public Object {
 public:
  using Object::Object;
  bool Waitable() const override { return true; }
  // True when a wait by thread `tid` would be satisfied now; does not change the state.
  virtual bool SignaledFor(DWORD tid) const = 0;
  // Takes the object for `tid` (mutex ownership, auto-reset). Returns WAIT_OBJECT_0 or
  // WAIT_ABANDONED. Called only after SignaledFor(tid) returned true.
  virtual DWORD Acquire(DWORD tid) = 0;
  // True for objects whose state changes outside the sync lock (a process ending): waits on them
  // re-check in short real-time slices instead of sleeping until notified.
  virtual bool Polled() const { return false; }
  // A descriptor that becomes readable when a polled object is signalled (a process's pidfd),
  // so a wait can sleep in poll() instead of re-checking in slices; -1 when there is none.
  virtual int PollFd() const { return -1; }

  // Threads inside a wait that includes this object; guarded by the sync lock. A change that
  // only this object's waiters can see needs to wake nobody when there are none.
  int waiters = 0;
};

// The object behind a handle for a wait: table handles, plus the pseudo handles of the current
// process and thread.
ObjectPtr WaitableFromHandle(HANDLE handle);

}  // namespace winplat
