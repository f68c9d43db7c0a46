// Internal: waitable objects and the waits queued on them (mutexes and events here, processes and
// threads beside them); their states change under the platform's sync lock, a mutex's owner word
// outside it.
#pragma once

#include <vector>

#include "clock.h"
#include "objects.h"

namespace winplat {

class WaitableObject;

// One thread's wait on one or more objects, queued on each of them while it lasts. An event or a
// thread that becomes signalled satisfies the waits queued on it itself, in the order they came,
// and wakes only those threads; a released mutex wakes one of its waits (see Mutex::WakeOne).
struct ObjectWait : clock::Sleeper {
  DWORD tid = 0;
  bool waitAll = false;
  const std::vector<std::shared_ptr<WaitableObject>>* objects = nullptr;
  bool done = false;  // satisfied: `result` holds the outcome and the objects are taken
  bool woken = false;  // woken by a mutex's release and yet to look
  DWORD result = WAIT_TIMEOUT;
};

// A waitable object. The wait functions call these with clock::SyncLock() held.
class WaitableObject : public Object {
 public:
  using Object::Object;
  bool Waitable() const override { return true; }
  // True when a wait by thread `tid` would be satisfied now; does not change the state.
  virtual bool SignaledFor(DWORD tid) const = 0;
  // Takes the object for `tid` (mutex ownership, auto-reset). Returns WAIT_OBJECT_0 or
  // WAIT_ABANDONED; called only after SignaledFor(tid) returned true. A mutex, whose owner
  // changes outside the sync lock, may have been taken since: then WAIT_TIMEOUT.
  virtual DWORD Acquire(DWORD tid) = 0;
  // True for objects whose state changes outside the sync lock (a process ending): waits on them
  // re-check in short real-time slices instead of sleeping until notified.
  virtual bool Polled() const { return false; }
  // A descriptor that becomes readable when a polled object is signalled (a process's pidfd),
  // so a wait can sleep in poll() instead of re-checking in slices; -1 when there is none.
  virtual int PollFd() const { return -1; }

  // Called with the sync lock held after the object became signalled: satisfies and wakes the
  // waits queued on it that it now allows. A change with no wait queued costs nothing.
  void SignalWaiters();

  // The waits queued on this object, oldest first; guarded by the sync lock.
  std::vector<ObjectWait*> queued;
};

// The object behind a handle for a wait: table handles, plus the pseudo handles of the current
// process and thread.
ObjectPtr WaitableFromHandle(HANDLE handle);

}  // namespace winplat
