// Waitable objects: mutexes (recursive, abandoned when the owning thread ends), events, and the
// waits on any waitable handle of the platform.
#pragma once

#include "winplat/types.h"

WINPLAT_API HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
WINPLAT_API HANDLE WINAPI OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
WINPLAT_API BOOL WINAPI ReleaseMutex(HANDLE mutex);

WINPLAT_API HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                                       LPCWSTR name);
WINPLAT_API BOOL WINAPI SetEvent(HANDLE event);
WINPLAT_API BOOL WINAPI ResetEvent(HANDLE event);

WINPLAT_API DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
WINPLAT_API DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                                DWORD milliseconds);
