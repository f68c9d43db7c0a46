// Process modules: the first module of a process is its executable, whose file name is the
// path of /proc/PID/exe. Kernel threads have no modules.
#pragma once

#include "winplat/types.h"

WINPLAT_API BOOL WINAPI EnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes, LPDWORD bytesNeeded);
// Returns the characters copied without the terminator; a name that does not fit is cut to
// size - 1 characters plus the terminator and the call returns size.
WINPLAT_API DWORD WINAPI GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size);
