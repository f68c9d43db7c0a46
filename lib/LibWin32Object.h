// The owner of one Windows handle, and the naming of the kernel object behind it.
#pragma once

#include <string>

#include "LibObject.h"

// Owner of one Windows handle: closing or destroying the object closes the handle.
class KLibWin32Object : public KLibObject {
 public:
  KLibWin32Object();
  // Takes ownership of a handle, which must be neither null nor INVALID_HANDLE_VALUE.
  explicit KLibWin32Object(HANDLE ownedHandle);
  ~KLibWin32Object() override;

  bool IsValid() const override;
  // Closes the handle; succeeds even when CloseHandle fails (that failure is traced).
  KLibResult Close() override;
  virtual HANDLE GetHandle() const;
  // Closes the current handle and takes ownership of the new one, unchecked.
  virtual KLibResult Attach(HANDLE newHandle);
  // Gives the handle back to the caller without closing it.
  virtual HANDLE Detach();

  // The kernel object's full name, such as \BaseNamedObjects\Name; empty for an unnamed object.
  KLibResult GetName(std::wstring& objectName) const;
  // The first component below \BaseNamedObjects of the object's name.
  KLibResult GetNameRelativeToBaseNamedObjects(std::wstring& objectName) const;
  // The rule behind GetNameRelativeToBaseNamedObjects applied to a full name: pieces between
  // backslashes (empty ones skipped), the first must be "BaseNamedObjects", the second is the result.
  static KLibResult RelativeToBaseNamedObjects(const std::wstring& fullName, std::wstring& objectName);

 protected:
  HANDLE handle;
};
