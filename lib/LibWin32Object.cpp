// The status record, the root object and the handle owner: closing, attaching, detaching and
// naming the kernel object behind a handle.
#include "LibWin32Object.h"

#include "LibLogger.h"
#include "LibNtDll.h"

namespace {

const char kModule[] = "LibWin32Object";

// The file name without its directories, so that the assertion line stays short.
const char* BaseName(const char* path) {
  if (path == nullptr) {
    return "";
  }
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') {
      base = p + 1;
    }
  }
  return base;
}

}  // namespace

void KLibAssertionFailed(const char* file, int line) {
  fprintf(stderr, "ASSERTION FAILED: file: %s line %d\n", BaseName(file), line);
  fflush(stderr);
  abort();
}

// ---- KLibResult ----

KLibResult::KLibResult()
    : kind(KLIB_KIND_NOT_SET), code(0), detailC(0), detailA(0), detailB(0), reserved1(0), reserved2(0) {}

void KLibResult::Set(LONG newKind, DWORD newCode, DWORD newDetailA, DWORD newDetailB, DWORD newDetailC) {
  kind = newKind;
  code = newCode;
  detailC = newDetailC;
  detailA = newDetailA;
  detailB = newDetailB;
  reserved1 = 0;
  reserved2 = 0;
}

void KLibResult::SetSuccess() {
  kind = KLIB_KIND_SUCCESS;
  code = 0;
}

// ---- KLibObject ----

KLibObject::~KLibObject() = default;

KLibResult KLibObject::Close() {
  KLibResult result;
  result.SetSuccess();
  return result;
}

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
    objectName.assign(nameInformation->Name.Buffer, nameInformation->Name.Length / sizeof(WCHAR));
  }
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

  if (found < 2 || pieces[0] != L"BaseNamedObjects") {
    result.Set(KLIB_KIND_WIN32, ERROR_INVALID_PARAMETER);
    return result;
  }
  objectName = pieces[1];
  result.SetSuccess();
  return result;
}
