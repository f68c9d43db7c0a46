// Module handles and GetProcAddress. The platform library plays both "kernel32.dll" and
// "ntdll.dll": a function is found by its exported name in this library, native names (Nt*,
// Rtl*, Zw*) only through the ntdll module and the others only through kernel32.
#include <dlfcn.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "errors.h"
#include "faults.h"
#include "winplat/handles.h"
#include "winplat/modules.h"
#include "winplat/text.h"

using winplat::Fail;

namespace {

int g_kernel32Tag, g_ntdllTag, g_mainTag;

HMODULE Kernel32() { return &g_kernel32Tag; }
HMODULE NtDll() { return &g_ntdllTag; }
HMODULE MainModule() { return &g_mainTag; }

bool NameIs(LPCWSTR name, const wchar_t* base) {
  size_t n = std::wcslen(base);
  if (_wcsnicmp(name, base, n) != 0) return false;
  return name[n] == L'\0' || _wcsicmp(name + n, L".dll") == 0;
}

bool IsNativeName(const char* name) {
  return std::strncmp(name, "Nt", 2) == 0 || std::strncmp(name, "Rtl", 3) == 0 || std::strncmp(name, "Zw", 2) == 0;
}

// The platform library's own dlopen handle, for looking its exports up by name.
void* SelfLibrary() {
  static void* self = [] {
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&SelfLibrary), &info) || !info.dli_fname) return static_cast<void*>(nullptr);
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  }();
  return self;
}

}  // namespace

extern "C" {

HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName) {
  WINPLAT_INJECT("GetModuleHandleW", nullptr);
  if (!moduleName) return MainModule();
  if (NameIs(moduleName, L"ntdll")) return NtDll();
  if (NameIs(moduleName, L"kernel32") || NameIs(moduleName, L"kernelbase")) return Kernel32();
  return Fail(ERROR_MOD_NOT_FOUND, nullptr);
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName) {
  WINPLAT_INJECT("GetProcAddress", nullptr);
  if (module != NtDll() && module != Kernel32())
    return Fail(module == MainModule() ? ERROR_PROC_NOT_FOUND : ERROR_MOD_NOT_FOUND, nullptr);
  // A value below 64K is an ordinal, which the platform does not number.
  if (reinterpret_cast<uintptr_t>(procName) < 0x10000 || !*procName ||
      IsNativeName(procName) != (module == NtDll())) {
    return Fail(ERROR_PROC_NOT_FOUND, nullptr);
  }
  void* self = SelfLibrary();
  void* symbol = self ? dlsym(self, procName) : nullptr;
  if (!symbol) return Fail(ERROR_PROC_NOT_FOUND, nullptr);
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL WINAPI DisableThreadLibraryCalls(HMODULE module) {
  if (!module) return Fail(ERROR_INVALID_HANDLE);
  return TRUE;  // no per-thread notifications are sent here in the first place
}

}  // extern "C"
