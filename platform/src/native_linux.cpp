// The native functions of the "ntdll.dll" module: object queries over the handle table, status
// conversion and counted strings. Injected failures of native calls return the injected value as
// the NTSTATUS.
#include <cstring>
#include <cwchar>

#include "faults.h"
#include "objects.h"
#include "proc_files.h"
#include "process.h"
#include "winplat/handles.h"
#include "winplat/message.h"
#include "winplat/native.h"
#include "winplat/process.h"

namespace {

// Answers queries about objects, processes and threads by resolving the handle, checking the
// buffer size and filling a structure, and also converts statuses and sets up counted strings. The
// queries report the size needed before they reject a short buffer, so a caller can ask once for
// the size and again for the data. NtQueryObject sends names and type names through WriteNamed,
// which places the characters behind the fixed header. RtlNtStatusToDosError maps the resulting
// statuses to Win32 error codes.
constexpr ULONG kObjInherit = 0x00000002;

// Basic information: attributes, granted access, handle and pointer counts, then reserved words.
struct BasicInformation {
  ULONG Attributes;
  DWORD GrantedAccess;
  ULONG HandleCount;
  ULONG PointerCount;
  ULONG Reserved[10];
};

// The size of the whole structure, reserved words included, decides where the type name's
// characters start, so changing it moves them for callers.
struct TypeInformation {
  UNICODE_STRING TypeName;
  ULONG Reserved[22];
};

// Answer to information class 4: one byte for each flag.
struct HandleFlagInformation {
  BOOLEAN Inherit;
  BOOLEAN ProtectFromClose;
};

// Writes a counted string whose characters follow `header` bytes into the buffer.
NTSTATUS WriteNamed(PVOID information, ULONG length, PULONG returnLength, size_t header,
                    const std::wstring& text, UNICODE_STRING* target) {
  size_t bytes = text.size() * sizeof(WCHAR);
  // An empty text needs the header alone. Otherwise the characters and their null are added: with
  // 4-byte characters, a five-character name adds 20 + 4 = 24 bytes.
  size_t needed = header + (text.empty() ? 0 : bytes + sizeof(WCHAR));
  if (bytes > 0xFFFC) return STATUS_INVALID_PARAMETER;  // a counted string holds at most 64K bytes
  if (returnLength) *returnLength = static_cast<ULONG>(needed);
  // This check also protects against a null target: NtQueryObject passes one only when information
  // is null, and then length is 0, which is less than any header.
  if (length < needed) return STATUS_INFO_LENGTH_MISMATCH;
  // The target lies inside this header, so it must be cleared before its fields are set. For an
  // empty text the zeros are the answer: length 0 and a null buffer.
  std::memset(information, 0, header);
  if (!text.empty()) {
    auto* chars = reinterpret_cast<WCHAR*>(static_cast<BYTE*>(information) + header);
    std::wmemcpy(chars, text.c_str(), text.size() + 1);
    // The string points into the caller's own buffer, so a byte copy of that buffer elsewhere
    // would still refer to the first one.
    target->Buffer = chars;
    target->Length = static_cast<USHORT>(bytes);
    target->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  }
  return STATUS_SUCCESS;
}

}  // namespace

using namespace winplat;

extern "C" {

NTSTATUS NTAPI NtQueryObject(HANDLE handle, OBJECT_INFORMATION_CLASS informationClass, PVOID information,
                             ULONG informationLength, PULONG returnLength) {
  DWORD injected = 0;
  if (faults::Take("NtQueryObject", &injected)) return static_cast<NTSTATUS>(injected);
  // The shared reference keeps the object alive until the query returns, even if the handle is
  // closed meanwhile.
  ObjectPtr object = handles::Lookup(handle);
  if (!object) return STATUS_INVALID_HANDLE;
  // A null buffer with length 0 is let through as a request for the size; it ends in a length
  // mismatch with returnLength filled in.
  if (!information && informationLength) return STATUS_ACCESS_VIOLATION;
  switch (informationClass) {
    case ObjectBasicInformation: {
      if (returnLength) *returnLength = sizeof(BasicInformation);
      if (informationLength < sizeof(BasicInformation)) return STATUS_INFO_LENGTH_MISMATCH;
      // Fields not assigned below, such as GrantedAccess, are reported as 0.
      BasicInformation basic{};
      DWORD flags = 0;
      handles::GetFlags(handle, &flags);
      basic.Attributes = (flags & HANDLE_FLAG_INHERIT) ? kObjInherit : 0;
      basic.HandleCount = static_cast<ULONG>(handles::CountFor(object.get()));
      // Leaves out the reference held by the local variable object; the remaining owners are
      // counted.
      basic.PointerCount = static_cast<ULONG>(object.use_count() - 1);
      std::memcpy(information, &basic, sizeof basic);
      return STATUS_SUCCESS;
    }
    case ObjectNameInformation: {
      auto* name = static_cast<OBJECT_NAME_INFORMATION*>(information);
      return WriteNamed(information, informationLength, returnLength, sizeof(OBJECT_NAME_INFORMATION),
                        object->KernelName(), name ? &name->Name : nullptr);
    }
    case ObjectTypeInformation: {
      auto* type = static_cast<TypeInformation*>(information);
      return WriteNamed(information, informationLength, returnLength, sizeof(TypeInformation),
                        object->TypeName(), type ? &type->TypeName : nullptr);
    }
    default:
      // This class is matched by its number. Once the size check passes, information cannot be
      // null, because a null buffer with a nonzero length was refused at the top.
      if (informationClass == 4) {
        if (returnLength) *returnLength = sizeof(HandleFlagInformation);
        if (informationLength < sizeof(HandleFlagInformation)) return STATUS_INFO_LENGTH_MISMATCH;
        DWORD flags = 0;
        handles::GetFlags(handle, &flags);
        auto* out = static_cast<HandleFlagInformation*>(information);
        out->Inherit = (flags & HANDLE_FLAG_INHERIT) ? 1 : 0;
        out->ProtectFromClose = (flags & HANDLE_FLAG_PROTECT_FROM_CLOSE) ? 1 : 0;
        return STATUS_SUCCESS;
      }
      return STATUS_INVALID_INFO_CLASS;
  }
}

NTSTATUS NTAPI NtQueryInformationProcess(HANDLE process, PROCESSINFOCLASS informationClass, PVOID information,
                                         ULONG informationLength, PULONG returnLength) {
  DWORD injected = 0;
  if (faults::Take("NtQueryInformationProcess", &injected)) return static_cast<NTSTATUS>(injected);
  // The class is checked before the handle, so an unsupported class is reported as such even when
  // the handle is bad too.
  if (informationClass != ProcessBasicInformation) return STATUS_INVALID_INFO_CLASS;
  DWORD error = 0;
  auto object = ProcessFromHandle(process, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION, &error);
  if (!object) return error == ERROR_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_INVALID_HANDLE;
  if (returnLength) *returnLength = sizeof(PROCESS_BASIC_INFORMATION);
  // The size is checked before the pointer: null with length 0 gives a length mismatch, null with
  // a sufficient length an access violation.
  if (informationLength < sizeof(PROCESS_BASIC_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
  if (!information) return STATUS_ACCESS_VIOLATION;
  PROCESS_BASIC_INFORMATION basic{};
  ProcStat stat;
  // A process id can be reused after its process ends. Comparing start times makes sure the entry
  // describes the same process; otherwise its parent id would belong to a stranger.
  bool live = ReadProcStat(object->pid(), &stat) && stat.startTime == object->startTime();
  // The exit code travels in Reserved1 and the parent's process id in Reserved3, widened to
  // pointer size. Reserved3 is null when the entry could not be matched.
  basic.Reserved1 = reinterpret_cast<PVOID>(static_cast<uintptr_t>(object->ExitCode()));
  basic.UniqueProcessId = static_cast<ULONG_PTR>(object->pid());
  basic.Reserved3 = live ? reinterpret_cast<PVOID>(static_cast<uintptr_t>(stat.ppid)) : nullptr;
  std::memcpy(information, &basic, sizeof basic);
  return STATUS_SUCCESS;
}

// The basic information of a thread, in the documented layout.
struct ThreadBasicInformation {
  NTSTATUS ExitStatus;
  PVOID TebBaseAddress;
  CLIENT_ID ClientId;
  ULONG_PTR AffinityMask;
  LONG Priority;
  LONG BasePriority;
};

NTSTATUS NTAPI NtQueryInformationThread(HANDLE thread, THREADINFOCLASS informationClass, PVOID information,
                                        ULONG informationLength, PULONG returnLength) {
  DWORD injected = 0;
  if (faults::Take("NtQueryInformationThread", &injected)) return static_cast<NTSTATUS>(injected);
  // The plain name means the enumerator, which hides the structure of the same name. The structure
  // is therefore written with the struct keyword below; dropping it would not compile or would
  // measure the enumerator.
  if (informationClass != ThreadBasicInformation) return STATUS_INVALID_INFO_CLASS;
  DWORD tid = 0, pid = 0, error = 0;
  if (!ThreadIdentity(thread, &tid, &pid, &error))
    return error == ERROR_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_INVALID_HANDLE;
  if (returnLength) *returnLength = sizeof(struct ThreadBasicInformation);
  if (informationLength < sizeof(struct ThreadBasicInformation)) return STATUS_INFO_LENGTH_MISMATCH;
  if (!information) return STATUS_ACCESS_VIOLATION;
  struct ThreadBasicInformation basic{};
  basic.ClientId.UniqueProcess = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(pid));
  basic.ClientId.UniqueThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(tid));
  // Both priorities are the fixed value 8 for every thread; nothing is read from the system.
  basic.Priority = basic.BasePriority = 8;
  std::memcpy(information, &basic, sizeof basic);
  return STATUS_SUCCESS;
}

ULONG NTAPI RtlNtStatusToDosError(NTSTATUS status) {
  switch (static_cast<uint32_t>(status)) {
    case 0x00000000: return ERROR_SUCCESS;
    case 0x80000005: return ERROR_MORE_DATA;             // STATUS_BUFFER_OVERFLOW
    case 0xC0000001: return ERROR_GEN_FAILURE;           // STATUS_UNSUCCESSFUL
    case 0xC0000002: return ERROR_INVALID_FUNCTION;      // STATUS_NOT_IMPLEMENTED
    case 0xC0000003: return ERROR_INVALID_PARAMETER;     // STATUS_INVALID_INFO_CLASS
    case 0xC0000004: return ERROR_BAD_LENGTH;            // STATUS_INFO_LENGTH_MISMATCH
    case 0xC0000005: return ERROR_NOACCESS;              // STATUS_ACCESS_VIOLATION
    case 0xC0000008: return ERROR_INVALID_HANDLE;        // STATUS_INVALID_HANDLE
    case 0xC000000D: return ERROR_INVALID_PARAMETER;     // STATUS_INVALID_PARAMETER
    case 0xC0000017: return ERROR_NOT_ENOUGH_MEMORY;     // STATUS_NO_MEMORY
    case 0xC0000022: return ERROR_ACCESS_DENIED;         // STATUS_ACCESS_DENIED
    case 0xC0000023: return ERROR_INSUFFICIENT_BUFFER;   // STATUS_BUFFER_TOO_SMALL
    case 0xC0000024: return ERROR_INVALID_HANDLE;        // STATUS_OBJECT_TYPE_MISMATCH
    case 0xC0000034: return ERROR_FILE_NOT_FOUND;        // STATUS_OBJECT_NAME_NOT_FOUND
    case 0xC000010A: return ERROR_ACCESS_DENIED;         // STATUS_PROCESS_IS_TERMINATING
    default: return ERROR_MR_MID_NOT_FOUND;  // "no text for this message number"
  }
}

// Does not copy the text: the string borrows source, which must outlive it and must not be freed
// through RtlFreeUnicodeString. A null source gives an empty string with a null buffer.
void NTAPI RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  if (!destination) return;
  if (!source) {
    destination->Length = destination->MaximumLength = 0;
    destination->Buffer = nullptr;
    return;
  }
  // Lengths are in bytes: with 4-byte characters, L"ab" gets Length 8 and MaximumLength 12, the
  // latter counting the null.
  size_t bytes = std::wcslen(source) * sizeof(WCHAR);
  if (bytes > 0xFFFC) bytes = 0xFFFC;  // longer texts are cut to what a counted string holds
  destination->Length = static_cast<USHORT>(bytes);
  destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  // The cast only removes const to fit the field; writing through Buffer would change the caller's
  // text, which may be a read-only literal.
  destination->Buffer = const_cast<PWSTR>(source);
}

}  // extern "C"
