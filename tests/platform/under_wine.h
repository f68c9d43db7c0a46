// Tells a test whether it runs under Wine, for the few answers where Wine differs from the
// documented Windows behaviour: those checks say so beside them and are left out there.
#pragma once

#include "winplat/win32.h"

inline bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}
