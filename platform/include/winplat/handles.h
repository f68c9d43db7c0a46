// Handles, the calling thread's last error, and the identifiers of the current process and thread.
#pragma once

#include "winplat/types.h"

WINPLAT_API DWORD WINAPI GetLastError(void);
WINPLAT_API void WINAPI SetLastError(DWORD error);

WINPLAT_API BOOL WINAPI CloseHandle(HANDLE handle);
WINPLAT_API BOOL WINAPI DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess,
                                        LPHANDLE targetHandle, DWORD desiredAccess, BOOL inheritHandle,
                                        DWORD options);
WINPLAT_API BOOL WINAPI GetHandleInformation(HANDLE handle, LPDWORD flags);
WINPLAT_API BOOL WINAPI SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags);

// Pseudo handles: valid only in the calling process (and thread), never closed.
WINPLAT_API HANDLE WINAPI GetCurrentProcess(void);
WINPLAT_API HANDLE WINAPI GetCurrentThread(void);
WINPLAT_API DWORD WINAPI GetCurrentProcessId(void);
WINPLAT_API DWORD WINAPI GetCurrentThreadId(void);
