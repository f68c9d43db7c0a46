// File attributes, directory search, and handles of existing files and directories with their
// final paths. '\' and '/' both separate path components.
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

// Opening existing files and directories. The handles name the object for its attributes and its
// final path; they read and write no data.
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define FILE_READ_ATTRIBUTES (0x0080)
#define OPEN_EXISTING 3
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000

// Opens an existing file, or a directory when FILE_FLAG_BACKUP_SEMANTICS is given (without it a
// directory fails with ERROR_ACCESS_DENIED, as on Windows). Symbolic links are followed. The
// access may be 0, FILE_READ_ATTRIBUTES, READ_CONTROL or SYNCHRONIZE; any other access, and any
// disposition but OPEN_EXISTING, fails with ERROR_NOT_SUPPORTED. Opening never blocks and never
// touches the object's data, so a FIFO or a device is opened like any file. A missing object
// fails with ERROR_FILE_NOT_FOUND, a missing directory on the way with ERROR_PATH_NOT_FOUND.
WINPLAT_API HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                      LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                                      DWORD flagsAndAttributes, HANDLE templateFile);

#define FILE_NAME_NORMALIZED 0x0
#define FILE_NAME_OPENED 0x8
#define VOLUME_NAME_DOS 0x0
#define VOLUME_NAME_GUID 0x1
#define VOLUME_NAME_NT 0x2
#define VOLUME_NAME_NONE 0x4

// The final path of an open file or directory: absolute, every symbolic link resolved, no "."
// or ".." component and no doubled separator. There are no volumes here, so VOLUME_NAME_DOS and
// VOLUME_NAME_NONE both give the native path ("/opt/mqm", without the "\\?\" prefix that
// Windows puts before a drive letter); VOLUME_NAME_GUID and VOLUME_NAME_NT fail with
// ERROR_NOT_SUPPORTED, other flags with ERROR_INVALID_PARAMETER. Returns the length without the
// terminator; when the buffer is too small, the size needed with the terminator (nothing
// written); 0 on failure (ERROR_FILE_NOT_FOUND once the object has been removed).
WINPLAT_API DWORD WINAPI GetFinalPathNameByHandleW(HANDLE file, LPWSTR filePath, DWORD filePathSize, DWORD flags);
