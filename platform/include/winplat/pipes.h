// Anonymous pipes and the file calls that use them: reading, writing, and the number of bytes
// waiting in a pipe (GetFileSize).
#pragma once

#include "winplat/types.h"

#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    } s;
    PVOID Pointer;
  } u;
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

// `size` 0 means the default size; any other size is honoured as far as Linux allows (it is
// rounded up to whole pages and limited by /proc/sys/fs/pipe-max-size).
WINPLAT_API BOOL WINAPI CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES attributes,
                                   DWORD size);
// Reading a pipe whose writers are all closed and which is empty fails with ERROR_BROKEN_PIPE;
// writing a pipe whose reader is closed fails with ERROR_NO_DATA. Overlapped I/O is not offered.
WINPLAT_API BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                                 LPOVERLAPPED overlapped);
WINPLAT_API BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                                  LPOVERLAPPED overlapped);
WINPLAT_API DWORD WINAPI GetFileSize(HANDLE file, LPDWORD fileSizeHigh);
WINPLAT_API HANDLE WINAPI GetStdHandle(DWORD stdHandle);
