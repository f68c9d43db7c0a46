// The operating-system version as Windows reports it (winplat/testing.h can set it).
#pragma once

#include "winplat/types.h"

typedef struct _OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;

#define VER_PLATFORM_WIN32_NT 2

// Fails with ERROR_INSUFFICIENT_BUFFER when dwOSVersionInfoSize is not the structure's size.
WINPLAT_API BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW versionInfo);
