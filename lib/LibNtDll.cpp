// The process-wide binding of ntdll.dll and the object-information query with its growing buffer.
#include "LibNtDll.h"

#include <atomic>
#include <climits>

#include "LibLogger.h"

namespace {

const char kModule[] = "LibNtDll";

const char* const kFunctionNames[KLIB_NTDLL_FUNCTION_COUNT] = {
    "NtQueryInformationProcess",
    "NtQueryInformationThread",
    "NtQueryObject",
    "NtQuerySection",
    "RtlNtStatusToDosError",
    "NtQuerySystemInformation",
    "NtDuplicateObject",
    "NtQueryInformationFile",
    "RtlInitUnicodeString",
    "RtlFreeUnicodeString",
    "NtOpenSymbolicLinkObject",
    "NtQuerySymbolicLinkObject",
    "NtClose",
    "NtCreateFile",
    "RtlSetEnvironmentVariable",
    "RtlCreateEnvironment",
    "RtlDestroyEnvironment",
    "RtlExpandEnvironmentStrings_U",
    "NtLoadKey2",
    "NtUnloadKey",
};

typedef NTSTATUS(NTAPI* NtQueryObjectFn)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
typedef ULONG(NTAPI* RtlNtStatusToDosErrorFn)(NTSTATUS);

// Filled by the first constructions and only read afterwards. Threads that bind at the same
// moment store the same values, so atomics are all the protection the binding needs.
std::atomic<HMODULE> s_module{nullptr};
std::atomic<FARPROC> s_functions[KLIB_NTDLL_FUNCTION_COUNT];

template <typename Fn>
Fn Bound(KLibNtDllFunction function) {
  // Through the generic function type, which converts to any other without a warning.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)(void)>(s_functions[function].load(std::memory_order_acquire)));
}

const NTSTATUS kBufferOverflow = static_cast<NTSTATUS>(0x80000005);
const NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
const ULONG kObjectInformationGrowth = 1024;

}  // namespace

KLibNtDll::KLibNtDll() {
  HMODULE module = s_module.load(std::memory_order_acquire);
  if (module == nullptr) {
    module = GetModuleHandleW(L"ntdll.dll");
    if (module == nullptr) {
      return;
    }
    s_module.store(module, std::memory_order_release);
  }
  for (int i = 0; i < KLIB_NTDLL_FUNCTION_COUNT; ++i) {
    if (s_functions[i].load(std::memory_order_acquire) == nullptr) {
      FARPROC address = GetProcAddress(module, kFunctionNames[i]);
      if (address != nullptr) {
        s_functions[i].store(address, std::memory_order_release);
      }
    }
  }
}

KLibNtDll::~KLibNtDll() = default;

bool KLibNtDll::IsValid() const {
  return s_module.load(std::memory_order_acquire) != nullptr;
}

bool KLibNtDll::IsResolved(KLibNtDllFunction function) {
  int index = static_cast<int>(function);
  return index >= 0 && index < KLIB_NTDLL_FUNCTION_COUNT &&
         s_functions[index].load(std::memory_order_acquire) != nullptr;
}

const char* KLibNtDll::FunctionName(KLibNtDllFunction function) {
  int index = static_cast<int>(function);
  if (index < 0 || index >= KLIB_NTDLL_FUNCTION_COUNT) {
    return "";
  }
  return kFunctionNames[index];
}

KLibResult KLibNtDll::GetObjectInformation(HANDLE objectHandle, ULONG informationClass, PVOID* buffer) {
  KLibResult result;
  KLIB_ASSERT(IsResolved(KLIB_NT_QUERY_OBJECT));
  if (buffer == nullptr) {
    result.Set(KLIB_KIND_WIN32, ERROR_INVALID_PARAMETER);
    return result;
  }

  // Sizes chosen to fit the common answer of each class in one call.
  ULONG size = 0;
  switch (informationClass) {
    case 0: size = 56; break;    // basic information
    case 1: size = 4096; break;  // name
    case 2: size = 96; break;    // type
    case 3: size = 100; break;
    case 4: size = 8; break;     // handle flags
    default: KLIB_ASSERT(!"Invalid ObjectInfoClass"); break;
  }

  NtQueryObjectFn queryObject = Bound<NtQueryObjectFn>(KLIB_NT_QUERY_OBJECT);
  for (;;) {
    *buffer = HeapAlloc(GetProcessHeap(), 0, size);
    if (*buffer == nullptr) {
      DWORD error = GetLastError();
      result.Set(KLIB_KIND_WIN32, error);
      g_KLibLogger.Log(kModule, __LINE__, "KLibNtDll::GetObjectInformation", L"(%d) HeapAlloc failed. Size=%d.",
                       static_cast<int>(error), static_cast<int>(size));
      return result;
    }

    NTSTATUS status = queryObject(objectHandle, static_cast<OBJECT_INFORMATION_CLASS>(informationClass), *buffer,
                                  size, nullptr);
    if (status == 0) {
      result.SetSuccess();
      return result;
    }
    HeapFree(GetProcessHeap(), 0, *buffer);
    *buffer = nullptr;

    if (status == kBufferOverflow || status == kInfoLengthMismatch) {
      if (size > ULONG_MAX - kObjectInformationGrowth) {
        // No buffer can be made larger: report it as the allocation it would need.
        result.Set(KLIB_KIND_WIN32, ERROR_NOT_ENOUGH_MEMORY);
        g_KLibLogger.Log(kModule, __LINE__, "KLibNtDll::GetObjectInformation",
                         L"(%d) HeapAlloc failed. Size=%d.", static_cast<int>(ERROR_NOT_ENOUGH_MEMORY),
                         static_cast<int>(size));
        return result;
      }
      size += kObjectInformationGrowth;
      continue;
    }

    DWORD error = RtlNtStatusToDosError(status);
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibNtDll::GetObjectInformation", L"(%d) QueryInfoObject failed.",
                     static_cast<int>(error));
    return result;
  }
}

ULONG KLibNtDll::RtlNtStatusToDosError(NTSTATUS status) {
  RtlNtStatusToDosErrorFn convert = Bound<RtlNtStatusToDosErrorFn>(KLIB_RTL_NT_STATUS_TO_DOS_ERROR);
  if (convert == nullptr) {
    // Without the converter the status cannot be named; say which function is missing.
    return ERROR_PROC_NOT_FOUND;
  }
  return convert(status);
}
