// Tool Help snapshots: a frozen walk of the process table (and of every thread) taken at the call.
#pragma once

#include "winplat/types.h"

#define TH32CS_SNAPHEAPLIST 0x00000001
#define TH32CS_SNAPPROCESS 0x00000002
#define TH32CS_SNAPTHREAD 0x00000004
#define TH32CS_SNAPMODULE 0x00000008
#define TH32CS_SNAPMODULE32 0x00000010
#define TH32CS_SNAPALL (TH32CS_SNAPHEAPLIST | TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD | TH32CS_SNAPMODULE)
#define TH32CS_INHERIT 0x80000000

typedef struct tagPROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[MAX_PATH];
} PROCESSENTRY32W, *PPROCESSENTRY32W, *LPPROCESSENTRY32W;

typedef struct tagTHREADENTRY32 {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ThreadID;
  DWORD th32OwnerProcessID;
  LONG tpBasePri;
  LONG tpDeltaPri;
  DWORD dwFlags;
} THREADENTRY32, *PTHREADENTRY32, *LPTHREADENTRY32;

// The process walk begins with the idle pseudo-process 0; the end of a walk is
// ERROR_NO_MORE_FILES. An entry whose dwSize is too small fails with ERROR_BAD_LENGTH.
WINPLAT_API HANDLE WINAPI CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
WINPLAT_API BOOL WINAPI Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry);
WINPLAT_API BOOL WINAPI Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry);
WINPLAT_API BOOL WINAPI Thread32First(HANDLE snapshot, LPTHREADENTRY32 entry);
WINPLAT_API BOOL WINAPI Thread32Next(HANDLE snapshot, LPTHREADENTRY32 entry);
