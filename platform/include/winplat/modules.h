// Module handles and run-time binding of functions by name. "ntdll.dll" is the platform's native
// table; "kernel32.dll" is the platform library itself.
#pragma once

#include "winplat/types.h"

WINPLAT_API HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName);
WINPLAT_API FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName);
WINPLAT_API BOOL WINAPI DisableThreadLibraryCalls(HMODULE module);
