// The process-wide binding of ntdll.dll: the information queries with their initial sizes and
// growing buffers, the environment expansion, and the thin wrappers of the other native functions.
#include "LibNtDll.h"

#include <atomic>
#include <climits>

#include "LibLogger.h"

namespace {
// The largest buffer size a native query takes: its length argument is a 32-bit ULONG (the C
// library's ULONG_MAX is 64 bits wide on 64-bit Linux and would make the overflow checks moot).
const ULONG kLargestSize = 0xFFFFFFFFu;
}  // namespace

namespace {

const char kModule[] = "LibNtDll";

// Indexed by KLibNtDllFunction, so the order here must match the enum: KLIB_NT_CLOSE is 12, and
// entry 12 is "NtClose". A name out of place would bind the wrong address to a slot, and Bound
// would cast it to a signature that does not fit. A new enum value needs its name at the same
// position.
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

// These signatures are the only description of the native functions' arguments. Bound casts an
// untyped address to them, so the compiler cannot notice a mismatch. NTAPI matters on 32-bit
// Windows, where a wrong calling convention unbalances the stack.
typedef NTSTATUS(NTAPI* NtQueryInformationProcessFn)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
typedef NTSTATUS(NTAPI* NtQueryInformationThreadFn)(HANDLE, THREADINFOCLASS, PVOID, ULONG, PULONG);
typedef NTSTATUS(NTAPI* NtQueryObjectFn)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
// Unlike the neighbouring queries, this one takes its length and returned length as SIZE_T, which
// is 64 bits wide on a 64-bit system. The ULONG size from QueryFixedSize is widened on the way in.
typedef NTSTATUS(NTAPI* NtQuerySectionFn)(HANDLE, ULONG, PVOID, SIZE_T, PSIZE_T);
typedef ULONG(NTAPI* RtlNtStatusToDosErrorFn)(NTSTATUS);
typedef NTSTATUS(NTAPI* NtQuerySystemInformationFn)(ULONG, PVOID, ULONG, PULONG);
typedef NTSTATUS(NTAPI* NtDuplicateObjectFn)(HANDLE, HANDLE, HANDLE, PHANDLE, DWORD, ULONG, ULONG);
typedef NTSTATUS(NTAPI* NtQueryInformationFileFn)(HANDLE, KLibIoStatusBlock*, PVOID, ULONG, ULONG);
typedef void(NTAPI* RtlInitUnicodeStringFn)(PUNICODE_STRING, PCWSTR);
typedef void(NTAPI* RtlFreeUnicodeStringFn)(PUNICODE_STRING);
typedef NTSTATUS(NTAPI* NtOpenSymbolicLinkObjectFn)(PHANDLE, DWORD, KLibObjectAttributes*);
typedef NTSTATUS(NTAPI* NtQuerySymbolicLinkObjectFn)(HANDLE, PUNICODE_STRING, PULONG);
typedef NTSTATUS(NTAPI* NtCloseFn)(HANDLE);
typedef NTSTATUS(NTAPI* NtCreateFileFn)(PHANDLE, DWORD, KLibObjectAttributes*, KLibIoStatusBlock*, PLARGE_INTEGER,
                                        ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
typedef NTSTATUS(NTAPI* RtlSetEnvironmentVariableFn)(PVOID*, PUNICODE_STRING, PUNICODE_STRING);
typedef NTSTATUS(NTAPI* RtlCreateEnvironmentFn)(BOOLEAN, PVOID*);
typedef NTSTATUS(NTAPI* RtlDestroyEnvironmentFn)(PVOID);
typedef NTSTATUS(NTAPI* RtlExpandEnvironmentStringsUFn)(PVOID, PUNICODE_STRING, PUNICODE_STRING, PULONG);
typedef NTSTATUS(NTAPI* NtLoadKey2Fn)(KLibObjectAttributes*, KLibObjectAttributes*, ULONG);
typedef NTSTATUS(NTAPI* NtUnloadKeyFn)(KLibObjectAttributes*);

// Filled by the first constructions and only read afterwards. Threads that bind at the same
// moment store the same values, so atomics are all the protection the binding needs.
std::atomic<HMODULE> s_module{nullptr};
// Static storage starts out zeroed, and a null slot means "not resolved". The constructor is the
// only writer, and it stores non-null addresses only, so a slot that is once filled stays filled.
std::atomic<FARPROC> s_functions[KLIB_NTDLL_FUNCTION_COUNT];

// Gives the slot's address as a callable pointer, or null when the function is unresolved. It
// checks neither the index nor the address: callers either assert IsResolved first or test the
// result before calling. Fn must be the typedef that belongs to the same enum value.
template <typename Fn>
Fn Bound(KLibNtDllFunction function) {
  // Through the generic function type, which converts to any other without a warning.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)(void)>(s_functions[function].load(std::memory_order_acquire)));
}

// The two statuses by which a native query says that its buffer was too small. They are the only
// ones that make a growing query try again; every other non-zero status ends it.
const NTSTATUS kBufferOverflow = static_cast<NTSTATUS>(0x80000005);
const NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
// Added per retry, so the object and system queries grow in steps, while the file query further
// down doubles its buffer.
const ULONG kObjectInformationGrowth = 1024;
const ULONG kSystemInformationGrowth = 1024;
const ULONG kFileNameInformation = 9;
const ULONG kFileInformationFirstSize = 1024;
// The expansion works in a fixed buffer; a longer result is the native call's failure.
const ULONG kExpansionBufferBytes = 8192;

// Tells a retry with more room from a real failure. The growing queries ask this after they have
// freed the buffer, so the answer must depend on the status alone.
bool TooSmall(NTSTATUS status) {
  return status == kBufferOverflow || status == kInfoLengthMismatch;
}

// The outcome of a thin wrapper: success for status 0, otherwise the status as a Win32 code.
KLibResult FromStatus(KLibNtDll& ntdll, NTSTATUS status) {
  KLibResult result;
  // Only 0 counts as success. An informational status such as 0x00000103 (pending) also goes
  // through the conversion and is reported as a Win32 code.
  if (status == 0) {
    result.SetSuccess();
  } else {
    result.Set(KLIB_KIND_WIN32, ntdll.RtlNtStatusToDosError(status));
  }
  return result;
}

// An unresolved function that a wrapper may meet without a broken precondition.
KLibResult Unresolved() {
  KLibResult result;
  result.Set(KLIB_KIND_WIN32, ERROR_PROC_NOT_FOUND);
  return result;
}

KLibResult InvalidParameter() {
  KLibResult result;
  result.Set(KLIB_KIND_WIN32, ERROR_INVALID_PARAMETER);
  return result;
}

}  // namespace

// Binds on every construction but does real work only for what is still missing. If the module is
// not found the constructor returns with all slots as they were, and IsValid stays false.
KLibNtDll::KLibNtDll() {
  HMODULE module = s_module.load(std::memory_order_acquire);
  if (module == nullptr) {
    // GetModuleHandleW takes no reference, so there is nothing to free later. Windows maps
    // ntdll.dll into each process for its whole life, which is why the handle can be kept in a
    // static.
    module = GetModuleHandleW(L"ntdll.dll");
    if (module == nullptr) {
      return;
    }
    s_module.store(module, std::memory_order_release);
  }
  // Once everything is bound, a construction costs one atomic load per slot. A name the system
  // does not export stays null and is looked up again by each later construction.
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

// Speaks of the module only. A single function may still be unresolved while this returns true, so
// IsResolved is the check to make before relying on one.
bool KLibNtDll::IsValid() const {
  return s_module.load(std::memory_order_acquire) != nullptr;
}

// The range check refuses negative values and KLIB_NTDLL_FUNCTION_COUNT itself, which is a count
// and not a function. Being static it needs no object, but it answers false for everything until a
// first KLibNtDll has been constructed.
bool KLibNtDll::IsResolved(KLibNtDllFunction function) {
  int index = static_cast<int>(function);
  return index >= 0 && index < KLIB_NTDLL_FUNCTION_COUNT &&
         s_functions[index].load(std::memory_order_acquire) != nullptr;
}

// An index out of range gives an empty text rather than null, so the result can be printed without
// a check.
const char* KLibNtDll::FunctionName(KLibNtDllFunction function) {
  int index = static_cast<int>(function);
  if (index < 0 || index >= KLIB_NTDLL_FUNCTION_COUNT) {
    return "";
  }
  return kFunctionNames[index];
}

// Asks with a first guess and enlarges the buffer by 1024 bytes while the status says it is too
// small. For class 2 the sizes tried are 96, 1120, 2144 and so on. Each pass starts with a new
// allocation, and on success the current buffer passes to the caller.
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

    // The returned length is not asked for (null), so a retry does not know the size needed and
    // has to step towards it.
    NTSTATUS status = queryObject(objectHandle, static_cast<OBJECT_INFORMATION_CLASS>(informationClass), *buffer,
                                  size, nullptr);
    if (status == 0) {
      result.SetSuccess();
      return result;
    }
    // A rejected buffer holds nothing worth keeping, so it is freed before the next, larger
    // allocation instead of being reallocated. Clearing the pointer as well keeps the promise that
    // *buffer is null on failure.
    HeapFree(GetProcessHeap(), 0, *buffer);
    *buffer = nullptr;

    if (status == kBufferOverflow || status == kInfoLengthMismatch) {
      // Keeps the 32-bit size from wrapping. The limit is 0xFFFFFFFF - 1024 = 0xFFFFFBFF; adding
      // 1024 to anything above it would yield a tiny size and the loop would start over from
      // there.
      if (size > kLargestSize - kObjectInformationGrowth) {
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

// The failure paths of this class go through this conversion, so it must work even when its own
// function is unresolved. That is why it tests the pointer instead of asserting.
ULONG KLibNtDll::RtlNtStatusToDosError(NTSTATUS status) {
  RtlNtStatusToDosErrorFn convert = Bound<RtlNtStatusToDosErrorFn>(KLIB_RTL_NT_STATUS_TO_DOS_ERROR);
  if (convert == nullptr) {
    // Without the converter the status cannot be named; say which function is missing.
    return ERROR_PROC_NOT_FOUND;
  }
  return convert(status);
}

// Shared by the process, thread and section queries. It makes a single attempt, so a buffer that
// is too small is a failure like any other. The failure text must contain exactly one %d, which
// receives the Win32 error. On success the buffer belongs to the caller; on failure it is freed
// and *buffer is null.
template <typename Query>
KLibResult KLibNtDll::QueryFixedSize(const char* function, const wchar_t* failureText, ULONG size, PVOID* buffer,
                                     Query query) {
  KLibResult result;
  *buffer = HeapAlloc(GetProcessHeap(), 0, size);
  if (*buffer == nullptr) {
    DWORD error = GetLastError();
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, function, L"(%d) HeapAlloc failed. Size=%d", static_cast<int>(error),
                     static_cast<int>(size));
    return result;
  }
  NTSTATUS status = query(*buffer, size);
  if (status == 0) {
    result.SetSuccess();
    return result;
  }
  HeapFree(GetProcessHeap(), 0, *buffer);
  *buffer = nullptr;
  DWORD error = RtlNtStatusToDosError(status);
  result.Set(KLIB_KIND_WIN32, error);
  g_KLibLogger.Log(kModule, __LINE__, function, failureText, static_cast<int>(error));
  return result;
}

// Picks the size for the class and leaves allocation, call and error report to QueryFixedSize. A
// new class needs a case here with the size of its record; with the default branch the size stays
// 0.
KLibResult KLibNtDll::GetProcessInformation(HANDLE process, ULONG informationClass, PVOID* buffer) {
  KLibResult result;
  KLIB_ASSERT(IsResolved(KLIB_NT_QUERY_INFORMATION_PROCESS));
  if (buffer == nullptr) {
    result.Set(KLIB_KIND_WIN32, ERROR_INVALID_PARAMETER);
    return result;
  }
  *buffer = nullptr;

  ULONG size = 0;
  switch (informationClass) {
    case 0: size = sizeof(KLibProcessBasicInformation); break;  // basic information
    default: KLIB_ASSERT(!"Invalid ProcessInfoClass"); break;
  }
  NtQueryInformationProcessFn query = Bound<NtQueryInformationProcessFn>(KLIB_NT_QUERY_INFORMATION_PROCESS);
  return QueryFixedSize("KLibNtDll::GetProcessInformation", L"(%d) QueryInfoProcess failed.", size, buffer,
                        [&](PVOID into, ULONG length) {
                          // The lambda captures the arguments by reference. This works because
                          // QueryFixedSize calls it before returning and does not keep it.
                          return query(process, static_cast<PROCESSINFOCLASS>(informationClass), into, length, nullptr);
                        });
}

// Same shape as GetProcessInformation, with the thread record. Taking the size from the structure
// keeps it right on both pointer widths, and the caller may read the buffer as a
// KLibThreadBasicInformation.
KLibResult KLibNtDll::GetThreadInformation(HANDLE thread, ULONG informationClass, PVOID* buffer) {
  KLibResult result;
  KLIB_ASSERT(IsResolved(KLIB_NT_QUERY_INFORMATION_THREAD));
  if (buffer == nullptr) {
    result.Set(KLIB_KIND_WIN32, ERROR_INVALID_PARAMETER);
    return result;
  }
  *buffer = nullptr;

  ULONG size = 0;
  switch (informationClass) {
    case 0: size = sizeof(KLibThreadBasicInformation); break;  // basic information
    default: KLIB_ASSERT(!"Invalid ThreadInfoClass"); break;
  }
  NtQueryInformationThreadFn query = Bound<NtQueryInformationThreadFn>(KLIB_NT_QUERY_INFORMATION_THREAD);
  return QueryFixedSize("KLibNtDll::GetThreadInformation", L"(%d) QueryInfoThread failed.", size, buffer,
                        [&](PVOID into, ULONG length) {
                          return query(thread, static_cast<THREADINFOCLASS>(informationClass), into, length, nullptr);
                        });
}

// Same path again for sections. *buffer is first written by the allocation in QueryFixedSize, not
// here.
KLibResult KLibNtDll::GetSectionInformation(HANDLE section, ULONG informationClass, PVOID* buffer) {
  KLibResult result;
  KLIB_ASSERT(IsResolved(KLIB_NT_QUERY_SECTION));
  if (buffer == nullptr) {
    result.Set(KLIB_KIND_WIN32, ERROR_INVALID_PARAMETER);
    return result;
  }

  ULONG size = 0;
  switch (informationClass) {
    case 0: size = 56; break;
    default: KLIB_ASSERT(!"Invalid SectionInfoClass"); break;
  }
  NtQuerySectionFn query = Bound<NtQuerySectionFn>(KLIB_NT_QUERY_SECTION);
  return QueryFixedSize("KLibNtDll::GetSectionInformation", L"(%d) QueryInfoSection failed.", size, buffer,
                        [&](PVOID into, ULONG length) { return query(section, informationClass, into, length, nullptr); });
}

// Grows like GetObjectInformation, but for tables that can also change between two passes. With a
// table of 10000 bytes the sizes run 1024, 2048 and so on, and the tenth pass with 10240 bytes
// succeeds. If the table has grown meanwhile, the loop simply goes on.
KLibResult KLibNtDll::GetSystemInformation(ULONG informationClass, PVOID* buffer) {
  KLibResult result;
  KLIB_ASSERT(IsResolved(KLIB_NT_QUERY_SYSTEM_INFORMATION));
  if (buffer == nullptr) {
    result.Set(KLIB_KIND_WIN32, ERROR_INVALID_PARAMETER);
    return result;
  }

  // The process and handle tables change while they are read, so their size is only a first guess.
  ULONG size = 0;
  switch (informationClass) {
    case 5: size = 1024; break;   // processes
    case 16: size = 1024; break;  // handles
    default: KLIB_ASSERT(!"Invalid SystemInfoClass"); break;
  }

  NtQuerySystemInformationFn query = Bound<NtQuerySystemInformationFn>(KLIB_NT_QUERY_SYSTEM_INFORMATION);
  for (;;) {
    *buffer = HeapAlloc(GetProcessHeap(), 0, size);
    if (*buffer == nullptr) {
      DWORD error = GetLastError();
      result.Set(KLIB_KIND_WIN32, error);
      g_KLibLogger.Log(kModule, __LINE__, "KLibNtDll::GetSystemInformation", L"(%d) HeapAlloc failed. Size=%d",
                       static_cast<int>(error), static_cast<int>(size));
      return result;
    }

    // Each pass reads the table anew, so the answer handed out comes from one call and is not
    // pieced together from several.
    NTSTATUS status = query(informationClass, *buffer, size, nullptr);
    if (status == 0) {
      result.SetSuccess();
      return result;
    }
    HeapFree(GetProcessHeap(), 0, *buffer);
    *buffer = nullptr;

    if (TooSmall(status)) {
      // Same wrap guard as in GetObjectInformation: the size must leave room for one more step
      // within 32 bits.
      if (size > kLargestSize - kSystemInformationGrowth) {
        result.Set(KLIB_KIND_WIN32, ERROR_NOT_ENOUGH_MEMORY);
        g_KLibLogger.Log(kModule, __LINE__, "KLibNtDll::GetSystemInformation", L"(%d) HeapAlloc failed. Size=%d",
                         static_cast<int>(ERROR_NOT_ENOUGH_MEMORY), static_cast<int>(size));
        return result;
      }
      size += kSystemInformationGrowth;
      continue;
    }

    DWORD error = RtlNtStatusToDosError(status);
    result.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibNtDll::GetSystemInformation", L"(%d) QuerySystemInfo failed.",
                     static_cast<int>(error));
    return result;
  }
}

KLibResult KLibNtDll::ExpandEnvStrings(PVOID environment, LPCWSTR text, LPWSTR* result) {
  KLibResult outcome;
  // Constructing this object is what binds the functions, so it has to come before the check that
  // the expansion is resolved. It also gives this static method an instance for the wrappers it
  // calls.
  KLibNtDll ntdll;
  KLIB_ASSERT(IsResolved(KLIB_RTL_EXPAND_ENVIRONMENT_STRINGS_U));
  if (text == nullptr || result == nullptr) {
    outcome.Set(KLIB_KIND_WIN32, ERROR_INVALID_PARAMETER);
    return outcome;
  }
  *result = nullptr;

  UNICODE_STRING source;
  // The UNICODE_STRING only points at the caller's text and copies nothing, so the text must stay
  // unchanged until the expansion has returned.
  ntdll.RtlInitUnicodeString(&source, text);

  // Room for the terminator that the native call writes after the expanded characters.
  WCHAR expanded[kExpansionBufferBytes / sizeof(WCHAR)];
  UNICODE_STRING destination;
  // Length 0 marks the destination as empty, and MaximumLength tells the call how many bytes it
  // may write. The 8192 bytes hold 4096 Windows characters and fit the 16-bit field; a buffer
  // above 65535 bytes would be cut by the cast.
  destination.Length = 0;
  destination.MaximumLength = static_cast<USHORT>(sizeof(expanded));
  destination.Buffer = expanded;
  ULONG returnedLength = 0;

  RtlExpandEnvironmentStringsUFn expand = Bound<RtlExpandEnvironmentStringsUFn>(KLIB_RTL_EXPAND_ENVIRONMENT_STRINGS_U);
  NTSTATUS status = expand(environment, &source, &destination, &returnedLength);
  if (status != 0) {
    outcome.Set(KLIB_KIND_WIN32, ntdll.RtlNtStatusToDosError(status));
    return outcome;
  }

  // UNICODE_STRING lengths count bytes and leave out the terminator, so a Length of 10 means 5
  // characters. The terminator of the copy is therefore written separately below.
  size_t characters = destination.Length / sizeof(WCHAR);
  SIZE_T bytes = static_cast<SIZE_T>(destination.Length) * 2 + sizeof(WCHAR);
  *result = static_cast<LPWSTR>(HeapAlloc(GetProcessHeap(), 0, bytes));
  if (*result == nullptr) {
    DWORD error = GetLastError();
    outcome.Set(KLIB_KIND_WIN32, error);
    g_KLibLogger.Log(kModule, __LINE__, "KLibNtDll::ExpandEnvStrings", L"(%d) HeapAlloc failed. Size=%d",
                     static_cast<int>(error), static_cast<int>(bytes));
    return outcome;
  }
  memcpy(*result, expanded, characters * sizeof(WCHAR));
  (*result)[characters] = L'\0';
  outcome.SetSuccess();
  return outcome;
}

// Passes 0 for both the access mask and the handle attributes, so what the new handle may do
// depends on the options, for instance DUPLICATE_SAME_ACCESS.
KLibResult KLibNtDll::NtDuplicateObject(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess,
                                        PHANDLE targetHandle, ULONG options) {
  KLIB_ASSERT(IsResolved(KLIB_NT_DUPLICATE_OBJECT));
  NtDuplicateObjectFn duplicate = Bound<NtDuplicateObjectFn>(KLIB_NT_DUPLICATE_OBJECT);
  return FromStatus(*this, duplicate(sourceProcess, sourceHandle, targetProcess, targetHandle, 0, 0, options));
}

KLibResult KLibNtDll::NtCreateFile(PHANDLE fileHandle, LPCWSTR fileName, DWORD desiredAccess, ULONG fileAttributes,
                                   ULONG shareAccess, ULONG createDisposition, PVOID eaBuffer, ULONG eaLength) {
  KLIB_ASSERT(IsResolved(KLIB_NT_CREATE_FILE));
  if (fileName == nullptr) {
    return InvalidParameter();
  }
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, fileName);
  KLibObjectAttributes attributes;
  attributes.Length = sizeof(attributes);
  attributes.RootDirectory = nullptr;
  // The attributes point to the local name, which points into fileName. All three have to stay
  // alive until the native call returns, which they do as locals and argument of this method.
  attributes.ObjectName = &name;
  attributes.Attributes = KLIB_OBJ_CASE_INSENSITIVE;
  attributes.SecurityDescriptor = nullptr;
  attributes.SecurityQualityOfService = nullptr;
  KLibIoStatusBlock statusBlock;
  memset(&statusBlock, 0, sizeof(statusBlock));

  NtCreateFileFn create = Bound<NtCreateFileFn>(KLIB_NT_CREATE_FILE);
  return FromStatus(*this, create(fileHandle, desiredAccess, &attributes, &statusBlock, nullptr, fileAttributes,
                                  shareAccess, createDisposition, 0, eaBuffer, eaLength));
}

KLibResult KLibNtDll::NtClose(HANDLE objectHandle) {
  KLIB_ASSERT(IsResolved(KLIB_NT_CLOSE));
  NtCloseFn closeHandle = Bound<NtCloseFn>(KLIB_NT_CLOSE);
  return FromStatus(*this, closeHandle(objectHandle));
}

// Doubles the buffer from 1024 to 2048, 4096 and so on until the name fits. Other classes are
// refused at the start. Unlike the object and system queries it writes no trace, so the result is
// the only sign of a failure.
KLibResult KLibNtDll::NtQueryInformationFile(HANDLE file, KLibIoStatusBlock* statusBlock, PVOID* buffer,
                                             ULONG informationClass) {
  KLibResult result;
  KLIB_ASSERT(IsResolved(KLIB_NT_QUERY_INFORMATION_FILE));
  // Only the file name has a known first size.
  if (buffer == nullptr || statusBlock == nullptr || informationClass != kFileNameInformation) {
    result.Set(KLIB_KIND_WIN32, ERROR_INVALID_PARAMETER);
    return result;
  }
  *buffer = nullptr;

  NtQueryInformationFileFn query = Bound<NtQueryInformationFileFn>(KLIB_NT_QUERY_INFORMATION_FILE);
  ULONG size = kFileInformationFirstSize;
  for (;;) {
    *buffer = HeapAlloc(GetProcessHeap(), 0, size);
    if (*buffer == nullptr) {
      result.Set(KLIB_KIND_WIN32, GetLastError());
      return result;
    }
    NTSTATUS status = query(file, statusBlock, *buffer, size, informationClass);
    if (status == 0) {
      result.SetSuccess();
      return result;
    }
    HeapFree(GetProcessHeap(), 0, *buffer);
    *buffer = nullptr;
    // Doubling is allowed up to 0x7FFFFFFF. Starting at 1024 the last size reached is 0x80000000,
    // and doubling that would wrap to 0.
    if (TooSmall(status) && size <= kLargestSize / 2) {
      size *= 2;
      continue;
    }
    // A status that still says "too small" at this point means the size could not be doubled, so
    // it is reported as lack of memory. Any other status is converted.
    result.Set(KLIB_KIND_WIN32, TooSmall(status) ? static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)
                                                 : static_cast<DWORD>(RtlNtStatusToDosError(status)));
    return result;
  }
}

// Makes the destination refer to the source text without copying it, so the text must outlive the
// UNICODE_STRING. A null source yields an empty string with a null buffer. Nothing was allocated,
// so the result must not go to RtlFreeUnicodeString.
KLibResult KLibNtDll::RtlInitUnicodeString(PUNICODE_STRING destination, LPCWSTR source) {
  KLibResult result;
  KLIB_ASSERT(IsResolved(KLIB_RTL_INIT_UNICODE_STRING));
  if (destination == nullptr) {
    result.Set(KLIB_KIND_WIN32, ERROR_INVALID_PARAMETER);
    return result;
  }
  RtlInitUnicodeStringFn init = Bound<RtlInitUnicodeStringFn>(KLIB_RTL_INIT_UNICODE_STRING);
  init(destination, source);
  result.SetSuccess();
  return result;
}

KLibResult KLibNtDll::NtOpenSymbolicLinkObject(PHANDLE linkHandle, DWORD desiredAccess,
                                               KLibObjectAttributes* attributes) {
  KLIB_ASSERT(IsResolved(KLIB_NT_OPEN_SYMBOLIC_LINK_OBJECT));
  NtOpenSymbolicLinkObjectFn open = Bound<NtOpenSymbolicLinkObjectFn>(KLIB_NT_OPEN_SYMBOLIC_LINK_OBJECT);
  return FromStatus(*this, open(linkHandle, desiredAccess, attributes));
}

// The caller supplies the target with its Buffer and MaximumLength already set. The call fills
// that buffer and allocates nothing.
KLibResult KLibNtDll::NtQuerySymbolicLinkObject(HANDLE linkHandle, PUNICODE_STRING target, PULONG returnedLength) {
  KLIB_ASSERT(IsResolved(KLIB_NT_QUERY_SYMBOLIC_LINK_OBJECT));
  NtQuerySymbolicLinkObjectFn query = Bound<NtQuerySymbolicLinkObjectFn>(KLIB_NT_QUERY_SYMBOLIC_LINK_OBJECT);
  return FromStatus(*this, query(linkHandle, target, returnedLength));
}

// Takes the address of the block pointer because the native call may move the block when it grows;
// the caller must go on with the updated pointer.
KLibResult KLibNtDll::RtlSetEnvironmentVariable(PVOID* environment, LPCWSTR name, LPCWSTR value) {
  KLibResult result;
  RtlSetEnvironmentVariableFn set = Bound<RtlSetEnvironmentVariableFn>(KLIB_RTL_SET_ENVIRONMENT_VARIABLE);
  // Two functions are needed. RtlInitUnicodeString asserts that its own is bound, so that is
  // checked here first and a missing one becomes an ordinary error result.
  if (set == nullptr || !IsResolved(KLIB_RTL_INIT_UNICODE_STRING)) {
    return Unresolved();
  }
  if (name == nullptr) {
    return InvalidParameter();
  }
  UNICODE_STRING nameText;
  UNICODE_STRING valueText;
  RtlInitUnicodeString(&nameText, name);
  RtlInitUnicodeString(&valueText, value);
  // The outcome of setting is not reported: the variable is a best effort for the caller.
  set(environment, &nameText, &valueText);
  result.SetSuccess();
  return result;
}

// On success the caller owns the new environment block and gives it back through
// RtlDestroyEnvironment.
KLibResult KLibNtDll::RtlCreateEnvironment(BOOLEAN cloneCurrent, PVOID* environment) {
  RtlCreateEnvironmentFn create = Bound<RtlCreateEnvironmentFn>(KLIB_RTL_CREATE_ENVIRONMENT);
  if (create == nullptr) {
    return Unresolved();
  }
  return FromStatus(*this, create(cloneCurrent, environment));
}

KLibResult KLibNtDll::RtlDestroyEnvironment(PVOID environment) {
  KLibResult result;
  RtlDestroyEnvironmentFn destroy = Bound<RtlDestroyEnvironmentFn>(KLIB_RTL_DESTROY_ENVIRONMENT);
  if (destroy == nullptr) {
    return Unresolved();
  }
  // The native status is dropped, so success here means that the call was made.
  destroy(environment);
  result.SetSuccess();
  return result;
}

// Meant for strings whose buffer the native library allocated. A string set up by
// RtlInitUnicodeString borrows its buffer and must not come here.
KLibResult KLibNtDll::RtlFreeUnicodeString(PUNICODE_STRING text) {
  KLibResult result;
  RtlFreeUnicodeStringFn release = Bound<RtlFreeUnicodeStringFn>(KLIB_RTL_FREE_UNICODE_STRING);
  if (release == nullptr) {
    return Unresolved();
  }
  release(text);
  result.SetSuccess();
  return result;
}

// The functions from RtlSetEnvironmentVariable down to here test the bound pointer instead of
// asserting it, so a system without the export gives ERROR_PROC_NOT_FOUND.
KLibResult KLibNtDll::NtLoadKey2(KLibObjectAttributes* target, KLibObjectAttributes* source, ULONG flags) {
  NtLoadKey2Fn load = Bound<NtLoadKey2Fn>(KLIB_NT_LOAD_KEY2);
  if (load == nullptr) {
    return Unresolved();
  }
  return FromStatus(*this, load(target, source, flags));
}

KLibResult KLibNtDll::NtUnloadKey(KLibObjectAttributes* target) {
  NtUnloadKeyFn unload = Bound<NtUnloadKeyFn>(KLIB_NT_UNLOAD_KEY);
  if (unload == nullptr) {
    return Unresolved();
  }
  return FromStatus(*this, unload(target));
}
