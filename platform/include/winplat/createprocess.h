// Starting processes, in the caller's account or as the account of a token. The program is found
// from the command line as Windows finds it and runs without any shell.
#pragma once

#include "winplat/types.h"

#define DEBUG_PROCESS 0x00000001
#define DEBUG_ONLY_THIS_PROCESS 0x00000002
#define DETACHED_PROCESS 0x00000008
#define CREATE_NEW_CONSOLE 0x00000010
#define NORMAL_PRIORITY_CLASS 0x00000020
#define CREATE_NEW_PROCESS_GROUP 0x00000200
#define CREATE_UNICODE_ENVIRONMENT 0x00000400
#define CREATE_NO_WINDOW 0x08000000

#define STARTF_USESHOWWINDOW 0x00000001
#define STARTF_USESTDHANDLES 0x00000100

typedef struct _STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// The program is the quoted first token of the command line, or for an unquoted one the shortest
// blank-separated prefix that names a file; ".exe" is tried first when the name has no extension.
// A name without a directory is looked up in the current directory and then PATH. A missing
// program fails with ERROR_FILE_NOT_FOUND (or ERROR_PATH_NOT_FOUND) before anything is started.
// The arguments are split by the Windows rules. Each child starts a session of its own. Standard
// handles given with STARTF_USESTDHANDLES must be inheritable to reach the child; an invalid one
// reads as end of input (or discards output). With CREATE_SUSPENDED the child is made and set up
// but runs its program only after ResumeThread of the returned thread handle; closing that
// handle first ends it unstarted.
WINPLAT_API BOOL WINAPI CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                                       LPSECURITY_ATTRIBUTES processAttributes,
                                       LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                       DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                                       LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation);
// The same as the account of `token`: the child runs with the token's uid, gid and groups.
// Without root, a token of another account fails with ERROR_PRIVILEGE_NOT_HELD.
WINPLAT_API BOOL WINAPI CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                                             LPSECURITY_ATTRIBUTES processAttributes,
                                             LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                             DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                                             LPSTARTUPINFOW startupInfo,
                                             LPPROCESS_INFORMATION processInformation);
