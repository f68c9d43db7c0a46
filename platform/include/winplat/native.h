// The native (ntdll) types and functions that the class library binds at run time through
// GetModuleHandleW(L"ntdll.dll") and GetProcAddress.
#pragma once

#include "winplat/types.h"

typedef struct _UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _OBJECT_NAME_INFORMATION {
  UNICODE_STRING Name;
} OBJECT_NAME_INFORMATION, *POBJECT_NAME_INFORMATION;

typedef struct _CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

// The basic information of a process (class 0), in the documented order; the reserved words hold
// the exit status, the affinity mask and the base priority, and Reserved3 the parent identifier.
typedef struct _PROCESS_BASIC_INFORMATION {
  PVOID Reserved1;
  PVOID PebBaseAddress;
  PVOID Reserved2[2];
  ULONG_PTR UniqueProcessId;
  PVOID Reserved3;
} PROCESS_BASIC_INFORMATION, *PPROCESS_BASIC_INFORMATION;

typedef enum _PROCESSINFOCLASS { ProcessBasicInformation = 0 } PROCESSINFOCLASS;
typedef enum _THREADINFOCLASS { ThreadBasicInformation = 0 } THREADINFOCLASS;

typedef enum _OBJECT_INFORMATION_CLASS {
  ObjectBasicInformation = 0,
  ObjectNameInformation = 1,
  ObjectTypeInformation = 2
} OBJECT_INFORMATION_CLASS;

WINPLAT_API NTSTATUS NTAPI NtQueryObject(HANDLE handle, OBJECT_INFORMATION_CLASS informationClass,
                                         PVOID information, ULONG informationLength, PULONG returnLength);
WINPLAT_API NTSTATUS NTAPI NtQueryInformationProcess(HANDLE process, PROCESSINFOCLASS informationClass,
                                                     PVOID information, ULONG informationLength,
                                                     PULONG returnLength);
WINPLAT_API NTSTATUS NTAPI NtQueryInformationThread(HANDLE thread, THREADINFOCLASS informationClass,
                                                    PVOID information, ULONG informationLength,
                                                    PULONG returnLength);
WINPLAT_API ULONG NTAPI RtlNtStatusToDosError(NTSTATUS status);
WINPLAT_API NTSTATUS NTAPI NtClose(HANDLE handle);
WINPLAT_API NTSTATUS NTAPI NtDuplicateObject(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess,
                                             PHANDLE targetHandle, DWORD desiredAccess, ULONG handleAttributes,
                                             ULONG options);
// Frees the buffer of a counted string that a native call allocated on the process heap.
WINPLAT_API void NTAPI RtlFreeUnicodeString(PUNICODE_STRING string);
// Environment blocks: wide "NAME=value" strings on the process heap, ending with an empty one.
WINPLAT_API NTSTATUS NTAPI RtlCreateEnvironment(BOOLEAN cloneCurrent, PVOID* environment);
WINPLAT_API NTSTATUS NTAPI RtlDestroyEnvironment(PVOID environment);
// Sets (or with a null value removes) a variable of the block, which may be moved; a null block
// pointer means the process's own environment.
WINPLAT_API NTSTATUS NTAPI RtlSetEnvironmentVariable(PVOID* environment, PUNICODE_STRING name, PUNICODE_STRING value);
// Replaces each %name% of `source` with the variable's value (a name that is not set stays as it
// is); STATUS_BUFFER_TOO_SMALL, with the needed length in bytes, when `destination` is too small.
WINPLAT_API NTSTATUS NTAPI RtlExpandEnvironmentStrings_U(PVOID environment, PUNICODE_STRING source,
                                                         PUNICODE_STRING destination, PULONG returnedLength);
WINPLAT_API void NTAPI RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
