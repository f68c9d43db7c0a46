// Process modules: one module per process, its executable, named by /proc/PID/exe.
#include <cwchar>

#include "errors.h"
#include "faults.h"
#include "paths.h"
#include "process.h"
#include "winplat/handles.h"
#include "winplat/process.h"
#include "winplat/psapi.h"

namespace {

// The module handle of a process's executable: the conventional load address of a program.
HMODULE ExecutableModule() { return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x400000)); }

// The process behind a handle that may list modules: Windows asks for both rights, query and
// memory read. Null with the last error set otherwise.
std::shared_ptr<winplat::ProcessObject> ModuleProcess(HANDLE process) {
  DWORD error = 0;
  auto object = winplat::ProcessFromHandle(process, PROCESS_QUERY_INFORMATION, &error);
  if (object && !winplat::handles::HasAccess(process, PROCESS_VM_READ)) {
    object.reset();
    error = ERROR_ACCESS_DENIED;
  }
  if (!object) SetLastError(error);
  return object;
}

}  // namespace

using namespace winplat;

extern "C" {

BOOL WINAPI EnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes, LPDWORD bytesNeeded) {
  WINPLAT_INJECT("EnumProcessModules", FALSE);
  auto object = ModuleProcess(process);
  if (!object) return FALSE;
  DWORD error = 0;
  if (!bytesNeeded || (bytes && !modules)) return Fail(ERROR_NOACCESS);
  if (object->Ended()) {
    SetLastError(ERROR_PARTIAL_COPY);  // an ended process has no modules left to list
    return FALSE;
  }
  if (object->ExePath(&error).empty()) return Fail(error);
  *bytesNeeded = sizeof(HMODULE);
  if (bytes >= sizeof(HMODULE)) modules[0] = ExecutableModule();
  return TRUE;
}

DWORD WINAPI GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size) {
  WINPLAT_INJECT("GetModuleFileNameExW", 0);
  auto object = ModuleProcess(process);
  if (!object) return 0;
  DWORD error = 0;
  if (!fileName || size == 0) return Fail(ERROR_INSUFFICIENT_BUFFER, 0);
  if (module && module != ExecutableModule()) return Fail(ERROR_INVALID_HANDLE, 0);
  std::string path = object->ExePath(&error);
  if (path.empty()) return Fail(error, 0);
  std::wstring wide = text::Widen(path);
  if (wide.size() >= size) {
    // Cut to the buffer, terminated, and report the full size as Windows does.
    std::wmemcpy(fileName, wide.c_str(), size - 1);
    fileName[size - 1] = L'\0';
    return Fail(ERROR_INSUFFICIENT_BUFFER, size);
  }
  std::wmemcpy(fileName, wide.c_str(), wide.size() + 1);
  return static_cast<DWORD>(wide.size());
}

}  // extern "C"
