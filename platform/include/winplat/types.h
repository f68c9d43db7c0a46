// Windows base types, calling-convention macros and the constants (error codes, wait results,
// flags) shared by every service of the platform layer. Values are the real Windows ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

#define WINAPI
#define NTAPI
#define CALLBACK
#define APIENTRY
#define STDMETHODCALLTYPE
// C linkage keeps the exported names unmangled, so a function declared with this cannot be
// overloaded. The visibility attribute exports it even in a build that hides symbols by default.
#define WINPLAT_API extern "C" __attribute__((visibility("default")))

// An int rather than bool, so any non-zero value counts as true. Test results against FALSE or
// directly, since comparing with TRUE misses values such as 2.
typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned char UCHAR;
typedef unsigned char BOOLEAN;
typedef char CHAR;
// With the usual Linux compilers wchar_t takes 4 bytes, against 2 on Windows. Byte counts must
// therefore come from sizeof(WCHAR), and raw UTF-16 data cannot be read through this type.
typedef wchar_t WCHAR;
typedef short SHORT;
typedef unsigned short USHORT;
typedef unsigned short WORD;
typedef int INT;
typedef unsigned int UINT;
// Built on int32_t because long is 64 bits wide on 64-bit Linux. The fixed width keeps structure
// layouts, wrap-around and the sign tests on HRESULT and NTSTATUS as on Windows.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORD64;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef intptr_t SSIZE_T;
typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
// All handle kinds are the same void pointer, so the compiler does not notice an HMODULE passed
// where another HANDLE is expected.
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
typedef HANDLE HMODULE;
typedef HANDLE HINSTANCE;
typedef LONG HRESULT;
typedef LONG NTSTATUS;

typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef SIZE_T* PSIZE_T;
typedef CHAR* LPSTR;
typedef CHAR* PSTR;
typedef const CHAR* LPCSTR;
typedef const CHAR* PCSTR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef WCHAR* PWCHAR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef intptr_t (*FARPROC)();

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define MAX_PATH 260
#define ZeroMemory(destination, length) std::memset((destination), 0, (length))
// This is memcpy, so the two ranges must not overlap. The length is in bytes, not elements.
#define CopyMemory(destination, source, length) std::memcpy((destination), (source), (length))
// Wipes memory in a way the compiler may not drop as a dead store (for secrets).
inline PVOID SecureZeroMemory(PVOID destination, SIZE_T length) {
  // Writes through a volatile pointer count as observable behaviour, which is what obliges the
  // compiler to keep every store. A length of 0 writes nothing.
  volatile BYTE* p = static_cast<volatile BYTE*>(destination);
  while (length--) *p++ = 0;
  return destination;
}
// The largest DWORD is reserved for waiting without limit, so the longest finite timeout is
// 0xFFFFFFFE. The clock turns this value into a deadline of UINT64_MAX.
#define INFINITE 0xFFFFFFFF
// All bits set, which is not null, so a null check does not catch it. The cast through LONG_PTR
// widens -1 to pointer size first.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

// The halves of one 64-bit count of 100-nanosecond intervals since 1601. Join them as (high << 32)
// | low; the structure is only 4-byte aligned, so it should not be read through a 64-bit pointer.
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

// LowPart comes first, which matches QuadPart on little-endian machines only. The sign lives in
// HighPart: a QuadPart of -1 reads as LowPart 0xFFFFFFFF and HighPart -1.
typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Win32 error codes.
#define ERROR_SUCCESS 0
#define NO_ERROR 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_ACCESS 12
#define ERROR_INVALID_DATA 13
#define ERROR_OUTOFMEMORY 14
#define ERROR_NO_MORE_FILES 18
#define ERROR_BAD_LENGTH 24
#define ERROR_GEN_FAILURE 31
#define ERROR_SHARING_VIOLATION 32
#define ERROR_NOT_SUPPORTED 50
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BROKEN_PIPE 109
#define ERROR_DISK_FULL 112
#define ERROR_BUFFER_OVERFLOW 111
#define ERROR_CALL_NOT_IMPLEMENTED 120
#define ERROR_SEM_TIMEOUT 121
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_INVALID_NAME 123
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_BAD_PATHNAME 161
#define ERROR_ALREADY_EXISTS 183
#define ERROR_BAD_EXE_FORMAT 193
#define ERROR_ENVVAR_NOT_FOUND 203
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_NO_DATA 232
#define ERROR_PIPE_NOT_CONNECTED 233
#define ERROR_MORE_DATA 234
#define ERROR_NO_MORE_ITEMS 259
#define ERROR_DIRECTORY 267
#define ERROR_NOT_OWNER 288
#define ERROR_PARTIAL_COPY 299
#define ERROR_INVALID_ADDRESS 487
#define ERROR_ABANDONED_WAIT_0 735
#define ERROR_OPERATION_ABORTED 995
#define ERROR_NOACCESS 998
#define ERROR_INVALID_FLAGS 1004
#define ERROR_NO_TOKEN 1008
#define ERROR_NO_UNICODE_TRANSLATION 1113
#define ERROR_NOT_FOUND 1168
#define ERROR_NOT_ALL_ASSIGNED 1300
#define ERROR_NO_SUCH_PRIVILEGE 1313
#define ERROR_PRIVILEGE_NOT_HELD 1314
#define ERROR_NO_SUCH_USER 1317
#define ERROR_LOGON_FAILURE 1326
#define ERROR_ACCOUNT_RESTRICTION 1327
#define ERROR_PASSWORD_EXPIRED 1330
#define ERROR_ACCOUNT_DISABLED 1331
#define ERROR_NONE_MAPPED 1332
#define ERROR_NO_SUCH_DOMAIN 1355
#define ERROR_TIMEOUT 1460
#define ERROR_CANT_RESOLVE_FILENAME 1921

// Wait results.
#define WAIT_OBJECT_0 0x00000000
// Reports that a mutex was acquired after its owner ended without releasing it. The caller does
// own it now and must release it, but the data it guards may be half changed.
#define WAIT_ABANDONED 0x00000080
#define WAIT_ABANDONED_0 0x00000080
#define WAIT_TIMEOUT 258
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
// Shares its value with ERROR_NO_MORE_ITEMS. A process that really exits with code 259 cannot be
// told from a running one by its exit code alone.
#define STILL_ACTIVE 259

// Handle flags and duplication options.
#define HANDLE_FLAG_INHERIT 0x00000001
#define HANDLE_FLAG_PROTECT_FROM_CLOSE 0x00000002
#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002

// Access rights.
#define DELETE 0x00010000
#define READ_CONTROL 0x00020000
#define WRITE_DAC 0x00040000
#define WRITE_OWNER 0x00080000
#define SYNCHRONIZE 0x00100000
// The union of the four rights above SYNCHRONIZE: 0x10000 + 0x20000 + 0x40000 + 0x80000 = 0xF0000.
// STANDARD_RIGHTS_ALL adds SYNCHRONIZE, giving 0x1F0000.
#define STANDARD_RIGHTS_REQUIRED 0x000F0000
#define STANDARD_RIGHTS_ALL 0x001F0000
#define GENERIC_READ 0x80000000
#define GENERIC_WRITE 0x40000000
#define GENERIC_EXECUTE 0x20000000
#define GENERIC_ALL 0x10000000
#define MUTANT_QUERY_STATE 0x0001
#define MUTEX_MODIFY_STATE MUTANT_QUERY_STATE
#define MUTEX_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | MUTANT_QUERY_STATE)
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)

// Native status codes.
#define STATUS_SUCCESS ((NTSTATUS)0x00000000)
// A warning status, yet its top bit makes it negative, so NT_SUCCESS rejects it. Code that can use
// truncated data has to test for it by name.
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002)
#define STATUS_INVALID_INFO_CLASS ((NTSTATUS)0xC0000003)
#define STATUS_INFO_LENGTH_MISMATCH ((NTSTATUS)0xC0000004)
#define STATUS_ACCESS_VIOLATION ((NTSTATUS)0xC0000005)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000D)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023)
#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034)
#define STATUS_PROCESS_IS_TERMINATING ((NTSTATUS)0xC000010A)
// Tests only the sign after the cast to a signed 32-bit value: 0xC0000004 becomes negative and
// fails, while 0 and positive informational codes pass.
#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)

// HRESULT helpers.
#define S_OK ((HRESULT)0)
// Positive, so SUCCEEDED accepts it just like S_OK. Callers that care about the difference must
// compare with S_OK itself.
#define S_FALSE ((HRESULT)1)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
