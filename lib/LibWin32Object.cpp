// The handle owner: closing, attaching, detaching and naming the kernel object behind a handle.
#include "LibWin32Object.h"

#include "LibLogger.h"
#include "LibNtDll.h"

namespace {

// Keeps one kernel handle per object and looks up the name of the object behind it. Null and
// INVALID_HANDLE_VALUE both count as holding nothing, and Close and Detach leave null behind, so a
// handle given up once is not closed again. The name lookup is a chain:
// GetNameRelativeToBaseNamedObjects gets the full name from GetName, which asks KLibNtDll, and
// passes it to the static RelativeToBaseNamedObjects.
const char kModule[] = "LibWin32Object";

}  // namespace

// ---- KLibWin32Object ----

KLibWin32Object::KLibWin32Object() : handle(nullptr) {}

KLibWin32Object::KLibWin32Object(HANDLE ownedHandle) : handle(nullptr) {
  KLIB_ASSERT(ownedHandle != nullptr && ownedHandle != INVALID_HANDLE_VALUE);
  handle = ownedHandle;
}

KLibWin32Object::~KLibWin32Object() {
  // A derived destructor has already run its own Close; this one only closes the handle.
  KLibWin32Object::Close();
}

bool KLibWin32Object::IsValid() const {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

KLibResult KLibWin32Object::Close() {
  KLibResult result;
  if (IsValid()) {
    if (!CloseHandle(handle)) {
      g_KLibLogger.Log(kModule, __LINE__, "KLibWin32Object::Close", L"Failed to close handle. Error=%d.",
                       static_cast<int>(GetLastError()));
    }
    // The handle is unusable either way: never try to close it a second time.
    handle = nullptr;
  }
  result.SetSuccess();
  return result;
}

HANDLE KLibWin32Object::GetHandle() const {
  return handle;
}

KLibResult KLibWin32Object::Attach(HANDLE newHandle) {
  KLibResult result;
  // Close is virtual, so a derived class's override runs here; its result is not looked at and the
  // new handle is stored in any case.
  Close();
  handle = newHandle;
  result.SetSuccess();
  return result;
}

HANDLE KLibWin32Object::Detach() {
  HANDLE detached = handle;
  handle = nullptr;
  return detached;
}

KLibResult KLibWin32Object::GetName(std::wstring& objectName) const {
  KLibResult result;
  KLIB_ASSERT(IsValid());
  objectName.clear();

  KLibNtDll ntdll;
  PVOID information = nullptr;
  result = ntdll.GetObjectInformation(handle, ObjectNameInformation, &information);
  if (result.Failed()) {
    g_KLibLogger.Log(kModule, __LINE__, "KLibWin32Object::GetName", L"(%d) GetObjectInformation failed.",
                     static_cast<int>(result.GetCode()));
    return result;
  }

  const OBJECT_NAME_INFORMATION* nameInformation = static_cast<const OBJECT_NAME_INFORMATION*>(information);
  // Length counts bytes, and a wide character is not the same size everywhere.
  if (nameInformation->Name.Buffer != nullptr && nameInformation->Name.Length > 0) {
    // The length is passed because a counted Windows string need not end in a null: with 2-byte
    // characters, a Length of 34 copies 17 characters.
    objectName.assign(nameInformation->Name.Buffer, nameInformation->Name.Length / sizeof(WCHAR));
  }
  // The buffer is this method's to free, from the process heap, and the name lies inside it, so
  // the copy has to come first.
  HeapFree(GetProcessHeap(), 0, information);
  result.SetSuccess();
  return result;
}

KLibResult KLibWin32Object::GetNameRelativeToBaseNamedObjects(std::wstring& objectName) const {
  KLibResult result;
  objectName.clear();

  std::wstring fullName;
  result = GetName(fullName);
  if (result.Failed()) {
    g_KLibLogger.Log(kModule, __LINE__, "KLibWin32Object::GetNameRelativeToBaseNamedObjects",
                     L"(%d) GetName failed.", static_cast<int>(result.GetCode()));
    return result;
  }
  g_KLibLogger.Log(kModule, __LINE__, "KLibWin32Object::GetNameRelativeToBaseNamedObjects", L"Object name is %s",
                   fullName.c_str());
  return RelativeToBaseNamedObjects(fullName, objectName);
}

KLibResult KLibWin32Object::RelativeToBaseNamedObjects(const std::wstring& fullName, std::wstring& objectName) {
  KLibResult result;
  objectName.clear();
  if (fullName.empty()) {
    // An unnamed object has no name relative to anything.
    result.SetSuccess();
    return result;
  }

  // For \BaseNamedObjects\Foo the first backslash gives an empty piece, which is skipped; then
  // "BaseNamedObjects" and "Foo" fill the array and the loop stops, leaving deeper components
  // unread.
  std::wstring pieces[2];
  size_t found = 0;
  size_t position = 0;
  while (position < fullName.size() && found < 2) {
    size_t end = fullName.find(L'\\', position);
    if (end == std::wstring::npos) {
      end = fullName.size();
    }
    if (end > position) {
      pieces[found++] = fullName.substr(position, end - position);
    }
    position = end + 1;
  }

  // A name such as \Sessions\1\BaseNamedObjects\Foo is refused, because its first piece is
  // "Sessions".
  if (found < 2 || pieces[0] != L"BaseNamedObjects") {
    result.Set(KLIB_KIND_WIN32, ERROR_INVALID_PARAMETER);
    return result;
  }
  objectName = pieces[1];
  result.SetSuccess();
  return result;
}
