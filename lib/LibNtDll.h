// Run-time binding of the native system interface (ntdll.dll), which has no import library:
// each native function is looked up once per process and wrapped to report like the rest of the library.
#pragma once

#include "LibWin32Object.h"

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

  // Object information of any handle in a buffer on the process heap that the caller frees with
  // HeapFree; the buffer grows until the answer fits. On failure *buffer is null.
  KLibResult GetObjectInformation(HANDLE objectHandle, ULONG informationClass, PVOID* buffer);

  // The Win32 error code for a native status.
  ULONG RtlNtStatusToDosError(NTSTATUS status);

  // The process, thread, section and system queries, the environment expansion and the thin
  // wrappers of the other bound functions are added with the process and thread objects.
};
