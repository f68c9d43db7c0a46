// Run-time binding of the native system interface (ntdll.dll), which has no import library:
// each native function is looked up once per process and wrapped to report like the rest of the library.
#pragma once

#include "LibObject.h"

// The native functions bound, in the order in which they are resolved.
enum KLibNtDllFunction {
  KLIB_NT_QUERY_INFORMATION_PROCESS = 0,
  KLIB_NT_QUERY_INFORMATION_THREAD,
  KLIB_NT_QUERY_OBJECT,
  KLIB_NT_QUERY_SECTION,
  KLIB_RTL_NT_STATUS_TO_DOS_ERROR,
  KLIB_NT_QUERY_SYSTEM_INFORMATION,
  KLIB_NT_DUPLICATE_OBJECT,
  KLIB_NT_QUERY_INFORMATION_FILE,
  KLIB_RTL_INIT_UNICODE_STRING,
  KLIB_RTL_FREE_UNICODE_STRING,
  KLIB_NT_OPEN_SYMBOLIC_LINK_OBJECT,
  KLIB_NT_QUERY_SYMBOLIC_LINK_OBJECT,
  KLIB_NT_CLOSE,
  KLIB_NT_CREATE_FILE,
  KLIB_RTL_SET_ENVIRONMENT_VARIABLE,
  KLIB_RTL_CREATE_ENVIRONMENT,
  KLIB_RTL_DESTROY_ENVIRONMENT,
  KLIB_RTL_EXPAND_ENVIRONMENT_STRINGS_U,
  KLIB_NT_LOAD_KEY2,
  KLIB_NT_UNLOAD_KEY,
  KLIB_NTDLL_FUNCTION_COUNT
};

// The basic information of a process (class 0) in its documented layout. The pointer-sized
// slots follow the pointer size, so the record is 24 bytes on 32-bit Windows and 48 on a 64-bit
// system: buffers are sized with sizeof, never with a fixed count.
struct KLibProcessBasicInformation {
  NTSTATUS ExitStatus;
  PVOID PebBaseAddress;
  ULONG_PTR AffinityMask;
  LONG BasePriority;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR InheritedFromUniqueProcessId;
};

// The basic information of a thread (class 0) in its documented layout: 28 bytes on 32-bit
// Windows, 48 on a 64-bit system.
struct KLibThreadBasicInformation {
  NTSTATUS ExitStatus;
  PVOID TebBaseAddress;
  CLIENT_ID ClientId;
  ULONG_PTR AffinityMask;
  LONG Priority;
  LONG BasePriority;
};

// The object attributes that the native open and create calls take, in their documented layout.
struct KLibObjectAttributes {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};

// Names are looked up without regard to case.
const ULONG KLIB_OBJ_CASE_INSENSITIVE = 0x00000040;

// The status block of a native file call.
struct KLibIoStatusBlock {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  } u;
  ULONG_PTR Information;
};

// The binding itself is process-wide; objects hold nothing and may live on the stack around one call.
class KLibNtDll : public KLibObject {
 public:
  // Resolves the module and every function that is still unresolved; unresolvable ones stay null.
  KLibNtDll();
  ~KLibNtDll() override;

  // True once the module handle of ntdll.dll is known.
  bool IsValid() const override;

  // Whether a native function could be resolved.
  static bool IsResolved(KLibNtDllFunction function);
  // The name under which a native function is looked up.
  static const char* FunctionName(KLibNtDllFunction function);

  // Information queries. Each returns the answer in a buffer on the process heap that the caller
  // frees with HeapFree; on failure *buffer is null. The native function must be resolved and the
  // class must be one the query knows. The object and system queries grow their buffer until the
  // answer fits; the others fail on a buffer that is too small.
  KLibResult GetProcessInformation(HANDLE process, ULONG informationClass, PVOID* buffer);
  KLibResult GetThreadInformation(HANDLE thread, ULONG informationClass, PVOID* buffer);
  KLibResult GetObjectInformation(HANDLE objectHandle, ULONG informationClass, PVOID* buffer);
  KLibResult GetSectionInformation(HANDLE section, ULONG informationClass, PVOID* buffer);
  KLibResult GetSystemInformation(ULONG informationClass, PVOID* buffer);

  // Expands the %name% references of `text` from `environment` (null: the current environment)
  // into a text on the process heap that the caller frees with HeapFree. Binds on its own, so it
  // can be called before any other use of the class.
  static KLibResult ExpandEnvStrings(PVOID environment, LPCWSTR text, LPWSTR* result);

  // The Win32 error code for a native status.
  ULONG RtlNtStatusToDosError(NTSTATUS status);

  // Thin wrappers of the other bound functions: success for status 0, otherwise kind 2 with the
  // converted status; no traces. Wrappers that do not require their function report an
  // unresolved one as ERROR_PROC_NOT_FOUND instead of calling through a null pointer.
  KLibResult NtDuplicateObject(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess, PHANDLE targetHandle,
                               ULONG options);
  KLibResult NtCreateFile(PHANDLE fileHandle, LPCWSTR fileName, DWORD desiredAccess, ULONG fileAttributes,
                          ULONG shareAccess, ULONG createDisposition, PVOID eaBuffer, ULONG eaLength);
  KLibResult NtClose(HANDLE objectHandle);
  // File information (class 9, the file name) in a buffer on the process heap, doubled until the
  // answer fits; the caller frees it with HeapFree.
  KLibResult NtQueryInformationFile(HANDLE file, KLibIoStatusBlock* statusBlock, PVOID* buffer,
                                    ULONG informationClass);
  KLibResult RtlInitUnicodeString(PUNICODE_STRING destination, LPCWSTR source);
  KLibResult NtOpenSymbolicLinkObject(PHANDLE linkHandle, DWORD desiredAccess, KLibObjectAttributes* attributes);
  KLibResult NtQuerySymbolicLinkObject(HANDLE linkHandle, PUNICODE_STRING target, PULONG returnedLength);
  KLibResult RtlSetEnvironmentVariable(PVOID* environment, LPCWSTR name, LPCWSTR value);
  KLibResult RtlCreateEnvironment(BOOLEAN cloneCurrent, PVOID* environment);
  KLibResult RtlDestroyEnvironment(PVOID environment);
  KLibResult RtlFreeUnicodeString(PUNICODE_STRING text);
  KLibResult NtLoadKey2(KLibObjectAttributes* target, KLibObjectAttributes* source, ULONG flags);
  KLibResult NtUnloadKey(KLibObjectAttributes* target);

 private:
  // One information query into a buffer of a fixed size: allocates it, asks with `query(buffer,
  // size)`, and on failure frees it and traces `failureText` under `function`.
  template <typename Query>
  KLibResult QueryFixedSize(const char* function, const wchar_t* failureText, ULONG size, PVOID* buffer,
                            Query query);
};
