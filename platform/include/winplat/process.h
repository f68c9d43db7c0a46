// Processes and threads: opening by identifier, termination, exit codes, waits, and threads
// started in this process. A process handle holds a pidfd and pins the identity of its process.
#pragma once

#include "winplat/types.h"

#define PROCESS_TERMINATE 0x0001
#define PROCESS_CREATE_THREAD 0x0002
#define PROCESS_SET_SESSIONID 0x0004
#define PROCESS_VM_OPERATION 0x0008
#define PROCESS_VM_READ 0x0010
#define PROCESS_VM_WRITE 0x0020
#define PROCESS_DUP_HANDLE 0x0040
#define PROCESS_CREATE_PROCESS 0x0080
#define PROCESS_SET_QUOTA 0x0100
#define PROCESS_SET_INFORMATION 0x0200
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_SUSPEND_RESUME 0x0800
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

#define THREAD_TERMINATE 0x0001
#define THREAD_SUSPEND_RESUME 0x0002
#define THREAD_GET_CONTEXT 0x0008
#define THREAD_SET_CONTEXT 0x0010
#define THREAD_SET_INFORMATION 0x0020
#define THREAD_QUERY_INFORMATION 0x0040
#define THREAD_QUERY_LIMITED_INFORMATION 0x0800
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

#define CREATE_SUSPENDED 0x00000004

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID parameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

// Fails with ERROR_INVALID_PARAMETER for an identifier that names no process (0 included) or
// whose process ended while another handle to it is open; ERROR_ACCESS_DENIED for a process of
// another account unless the caller is root.
WINPLAT_API HANDLE WINAPI OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
WINPLAT_API BOOL WINAPI TerminateProcess(HANDLE process, UINT exitCode);
WINPLAT_API BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
WINPLAT_API DWORD WINAPI GetProcessId(HANDLE process);

WINPLAT_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                       LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                                       LPDWORD threadId);
WINPLAT_API HANDLE WINAPI OpenThread(DWORD desiredAccess, BOOL inheritHandle, DWORD threadId);
WINPLAT_API BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
WINPLAT_API DWORD WINAPI GetThreadId(HANDLE thread);
WINPLAT_API DWORD WINAPI GetProcessIdOfThread(HANDLE thread);
WINPLAT_API DWORD WINAPI ResumeThread(HANDLE thread);
// A thread in the process of `process` (which needs PROCESS_CREATE_THREAD): only the calling
// process itself is offered, as CreateThread; any other fails with ERROR_CALL_NOT_IMPLEMENTED.
WINPLAT_API HANDLE WINAPI CreateRemoteThread(HANDLE process, LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                             LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                                             LPDWORD threadId);

// The C runtime's thread start, as the class library uses it: returns a thread handle or 0.
typedef unsigned(STDMETHODCALLTYPE* _beginthreadex_proc_type)(void*);
WINPLAT_API uintptr_t _beginthreadex(void* security, unsigned stackSize, _beginthreadex_proc_type start,
                                     void* argument, unsigned initFlag, unsigned* threadId);
