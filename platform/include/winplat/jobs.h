// Job objects: a group of processes that is ended as one. A process assigned to a job brings
// the processes of its session (or, when it leads only a process group, of its group) with it,
// including those it starts later.
#pragma once

#include "winplat/types.h"

#define JOB_OBJECT_ASSIGN_PROCESS 0x0001
#define JOB_OBJECT_SET_ATTRIBUTES 0x0002
#define JOB_OBJECT_QUERY 0x0004
#define JOB_OBJECT_TERMINATE 0x0008
#define JOB_OBJECT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1F)

#define JOB_OBJECT_LIMIT_BREAKAWAY_OK 0x00000800
#define JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK 0x00001000
#define JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE 0x00002000
#define JOB_OBJECT_LIMIT_VALID_FLAGS 0x0007ffff
#define JOB_OBJECT_BASIC_LIMIT_VALID_FLAGS 0x000000ff

typedef enum _JOBOBJECTINFOCLASS {
  JobObjectBasicAccountingInformation = 1,
  JobObjectBasicLimitInformation,
  JobObjectBasicProcessIdList,
  JobObjectBasicUIRestrictions,
  JobObjectSecurityLimitInformation,
  JobObjectEndOfJobTimeInformation,
  JobObjectAssociateCompletionPortInformation,
  JobObjectBasicAndIoAccountingInformation,
  JobObjectExtendedLimitInformation,
  JobObjectJobSetInformation
} JOBOBJECTINFOCLASS;

typedef struct _IO_COUNTERS {
  ULONGLONG ReadOperationCount;
  ULONGLONG WriteOperationCount;
  ULONGLONG OtherOperationCount;
  ULONGLONG ReadTransferCount;
  ULONGLONG WriteTransferCount;
  ULONGLONG OtherTransferCount;
} IO_COUNTERS, *PIO_COUNTERS;

typedef struct _JOBOBJECT_BASIC_LIMIT_INFORMATION {
  LARGE_INTEGER PerProcessUserTimeLimit;
  LARGE_INTEGER PerJobUserTimeLimit;
  DWORD LimitFlags;
  SIZE_T MinimumWorkingSetSize;
  SIZE_T MaximumWorkingSetSize;
  DWORD ActiveProcessLimit;
  ULONG_PTR Affinity;
  DWORD PriorityClass;
  DWORD SchedulingClass;
} JOBOBJECT_BASIC_LIMIT_INFORMATION, *PJOBOBJECT_BASIC_LIMIT_INFORMATION;

typedef struct _JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
  JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
  IO_COUNTERS IoInfo;
  SIZE_T ProcessMemoryLimit;
  SIZE_T JobMemoryLimit;
  SIZE_T PeakProcessMemoryUsed;
  SIZE_T PeakJobMemoryUsed;
} JOBOBJECT_EXTENDED_LIMIT_INFORMATION, *PJOBOBJECT_EXTENDED_LIMIT_INFORMATION;

// An unnamed job; a name fails with ERROR_CALL_NOT_IMPLEMENTED.
WINPLAT_API HANDLE WINAPI CreateJobObjectW(LPSECURITY_ATTRIBUTES jobAttributes, LPCWSTR name);
// The process handle needs PROCESS_SET_QUOTA and PROCESS_TERMINATE; a process that has ended
// fails with ERROR_ACCESS_DENIED. To bring its descendants, assign a process before it starts
// any (create it with CREATE_SUSPENDED, assign, then ResumeThread). A descendant that starts a
// session of its own leaves the job.
WINPLAT_API BOOL WINAPI AssignProcessToJobObject(HANDLE job, HANDLE process);
// Ends every process of the job; an assigned process reports `exitCode`, as after
// TerminateProcess. The processes may still be ending when it returns: wait on their handles.
WINPLAT_API BOOL WINAPI TerminateJobObject(HANDLE job, UINT exitCode);
// Only the limit JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE (through JobObjectExtendedLimitInformation)
// is provided: with it, closing the job's last handle ends its processes. Other limits and
// classes fail with ERROR_CALL_NOT_IMPLEMENTED.
WINPLAT_API BOOL WINAPI SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS informationClass,
                                                LPVOID information, DWORD informationLength);
