// File attributes and directory search. '\' and '/' both separate path components.
#pragma once

#include "winplat/clock.h"
#include "winplat/types.h"

#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_DEVICE 0x00000040
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400

typedef struct _WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

WINPLAT_API DWORD WINAPI GetFileAttributesW(LPCWSTR fileName);
// Wildcards '*' and '?' in the last component; a pattern that ends in a separator finds nothing
// (ERROR_FILE_NOT_FOUND), as on Windows.
WINPLAT_API HANDLE WINAPI FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData);
WINPLAT_API BOOL WINAPI FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData);
WINPLAT_API BOOL WINAPI FindClose(HANDLE findFile);
