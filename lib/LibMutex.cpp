// Creating, attaching, releasing and closing Windows mutexes.
#include "LibMutex.h"

// The one include loop the library needs: the logger guards its queues with a KLibMutex, and the
// mutex traces its failures through the logger like every other class. Only this source file
// closes the loop; the headers do not include each other both ways.
#include "LibLogger.h"

namespace {
const char kModule[] = "LibMutex";
}

KLibMutex::KLibMutex() = default;

KLibMutex::KLibMutex(BOOL initialOwner, LPCWSTR mutexName, BOOL* alreadyExists, LPSECURITY_ATTRIBUTES attributes) {
  Create(initialOwner, mutexName, alreadyExists, attributes);
}

KLibMutex::~KLibMutex() {
  KLibMutex::Close();
}

KLibResult KLibMutex::Create(BOOL initialOwner, LPCWSTR mutexName, BOOL* alreadyExists,
                             LPSECURITY_ATTRIBUTES attributes) {
  KLibResult result;
  Close();

  // A new mutex need not clear the last error, so a stale ERROR_ALREADY_EXISTS is cleared first.
  SetLastError(ERROR_SUCCESS);
  handle = CreateMutexW(attributes, initialOwner, mutexName);
  if (handle == nullptr) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibMutex::Create", L"(%d) CreateMutex failed. Name=%s",
                     static_cast<int>(error), mutexName != nullptr ? mutexName : L"");
    return result;
  }
  if (alreadyExists != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    *alreadyExists = 1;
  }
  if (mutexName != nullptr) {
    name = mutexName;
  }
  result.SetSuccess();
  return result;
}

KLibResult KLibMutex::Close() {
  KLibResult result;
  if (!IsValid()) {
    result.SetSuccess();
    return result;
  }
  name.clear();
  return KLibWin32Object::Close();
}

KLibResult KLibMutex::Attach(HANDLE newHandle) {
  KLibResult result;
  Close();

  result = KLibWin32Object::Attach(newHandle);
  if (result.Failed()) {
    g_KLibLogger.Log(kModule, __LINE__, "KLibMutex::Attach", L"(%d) KLibSyncObject::Attach failed.",
                     static_cast<int>(result.GetCode()));
    name.clear();
    KLibWin32Object::Detach();
    return result;
  }

  // An empty handle has no name to read: the object simply stays empty, as the base class's would.
  if (!IsValid()) {
    result.SetSuccess();
    return result;
  }

  result = GetNameRelativeToBaseNamedObjects(name);
  if (result.Failed()) {
    g_KLibLogger.Log(kModule, __LINE__, "KLibMutex::Attach", L"(%d) GetRelativeName failed.",
                     static_cast<int>(result.GetCode()));
    name.clear();
    KLibWin32Object::Detach();
    return result;
  }
  result.SetSuccess();
  return result;
}

HANDLE KLibMutex::Detach() {
  name.clear();
  return KLibWin32Object::Detach();
}

KLibResult KLibMutex::Release() {
  KLibResult result;
  KLIB_ASSERT(IsValid());
  if (!ReleaseMutex(handle)) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibMutex::Release", L"(%d) ReleaseMutex failed. Name=%s",
                     static_cast<int>(error), name.c_str());
    return result;
  }
  result.SetSuccess();
  return result;
}

const std::wstring& KLibMutex::GetMutexName() const {
  KLIB_ASSERT(IsValid());
  return name;
}
