// A Windows mutex object, unnamed or named, owned by a KLibMutex that remembers its name.
#pragma once

#include <string>

#include "LibSyncObject.h"

class KLibMutex : public KLibSyncObject {
 public:
  KLibMutex();
  // Creates the mutex at once; the outcome is not kept (IsValid tells whether it worked).
  KLibMutex(BOOL initialOwner, LPCWSTR mutexName, BOOL* alreadyExists, LPSECURITY_ATTRIBUTES attributes);
  ~KLibMutex() override;

  // Closes what the object holds and creates (or opens, when the name exists) a mutex. When the
  // name existed and alreadyExists is given, *alreadyExists becomes 1; it is not written otherwise.
  KLibResult Create(BOOL initialOwner, LPCWSTR mutexName, BOOL* alreadyExists, LPSECURITY_ATTRIBUTES attributes);

  KLibResult Close() override;
  // Takes ownership of a mutex handle and reads its name below \BaseNamedObjects. On failure the
  // handle is handed back untouched: the caller still owns it.
  KLibResult Attach(HANDLE newHandle) override;
  HANDLE Detach() override;

  // Gives up ownership; fails with ERROR_NOT_OWNER when the calling thread does not own it.
  KLibResult Release() override;
  using KLibSyncObject::Release;

  // The name the mutex was created or attached with; empty for an unnamed one.
  const std::wstring& GetMutexName() const;

 private:
  std::wstring name;
};
