// The native handle calls (NtClose, NtDuplicateObject) and the environment-block helpers of the
// "ntdll.dll" module.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>

#include "faults.h"
#include "paths.h"
#include "winplat/handles.h"
#include "winplat/heap.h"
#include "winplat/native.h"

// Gives handle closing and duplication NTSTATUS results, and edits environment blocks by decoding
// them into a sorted map and encoding a new block. On reading, a null block stands for the
// process's own environ. Blocks are allocated from and freed to the process heap, so those made by
// RtlCreateEnvironment can go to RtlSetEnvironmentVariable and RtlDestroyEnvironment. Variable
// names are compared exactly, including case.
extern char** environ;

namespace {

using Variables = std::map<std::wstring, std::wstring>;

// Length counts bytes, hence the division; the text need not end in a null. A null string or
// buffer gives an empty text.
std::wstring FromCounted(PUNICODE_STRING s) {
  if (!s || !s->Buffer) return {};
  return std::wstring(s->Buffer, s->Length / sizeof(WCHAR));
}

Variables FromBlock(PVOID block) {
  Variables vars;
  if (!block) {
    for (char** e = environ; e && *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      // Entries without '=' or with nothing before it are skipped.
      if (eq && eq != *e)
        vars[winplat::text::Widen(*e, static_cast<size_t>(eq - *e))] = winplat::text::Widen(eq + 1, std::strlen(eq + 1));
    }
    return vars;
  }
  // Each entry ends in a null and an empty entry ends the block. The loop test therefore
  // guarantees that p + 1 is still inside the entry.
  for (auto* p = static_cast<const wchar_t*>(block); *p; p += std::wcslen(p) + 1) {
    const wchar_t* eq = std::wcschr(p + 1, L'=');  // a leading '=' belongs to the name ("=C:")
    if (eq) vars[std::wstring(p, static_cast<size_t>(eq - p))] = eq + 1;
  }
  return vars;
}

// Encodes {A=1, B=2} as "A=1", null, "B=2", null, null: nine characters. The caller owns the
// block; null means the allocation failed.
PVOID ToBlock(const Variables& vars) {
  std::wstring block;
  for (const auto& [name, value] : vars) {
    block += name + L"=" + value;
    block += L'\0';
  }
  // An empty map still yields two nulls.
  if (block.empty()) block += L'\0';
  block += L'\0';
  void* memory = HeapAlloc(GetProcessHeap(), 0, block.size() * sizeof(wchar_t));
  if (memory) std::wmemcpy(static_cast<wchar_t*>(memory), block.data(), block.size());
  return memory;
}

}  // namespace

extern "C" {

NTSTATUS NTAPI NtClose(HANDLE handle) {
  DWORD injected = 0;
  if (winplat::faults::Take("NtClose", &injected)) return static_cast<NTSTATUS>(injected);
  return CloseHandle(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS NTAPI NtDuplicateObject(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess,
                                 PHANDLE targetHandle, DWORD desiredAccess, ULONG handleAttributes, ULONG options) {
  DWORD injected = 0;
  if (winplat::faults::Take("NtDuplicateObject", &injected)) return static_cast<NTSTATUS>(injected);
  constexpr ULONG kObjInherit = 0x00000002;
  if (DuplicateHandle(sourceProcess, sourceHandle, targetProcess, targetHandle, desiredAccess,
                      (handleAttributes & kObjInherit) ? TRUE : FALSE, options))
    return STATUS_SUCCESS;
  // Only these two errors keep their own meaning; any other failure becomes an invalid handle.
  switch (GetLastError()) {
    case ERROR_NOT_SUPPORTED: return STATUS_NOT_IMPLEMENTED;
    case ERROR_ACCESS_DENIED: return STATUS_ACCESS_DENIED;
    default: return STATUS_INVALID_HANDLE;
  }
}

// The buffer must come from the process heap, so a string set up by RtlInitUnicodeString, which
// borrows its text, must not be passed. Clearing the fields makes a second call do nothing.
void NTAPI RtlFreeUnicodeString(PUNICODE_STRING string) {
  if (!string) return;
  if (string->Buffer) HeapFree(GetProcessHeap(), 0, string->Buffer);
  string->Buffer = nullptr;
  string->Length = string->MaximumLength = 0;
}

NTSTATUS NTAPI RtlCreateEnvironment(BOOLEAN cloneCurrent, PVOID* environment) {
  if (!environment) return STATUS_INVALID_PARAMETER;
  *environment = ToBlock(cloneCurrent ? FromBlock(nullptr) : Variables{});
  return *environment ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

NTSTATUS NTAPI RtlDestroyEnvironment(PVOID environment) {
  if (environment) HeapFree(GetProcessHeap(), 0, environment);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlSetEnvironmentVariable(PVOID* environment, PUNICODE_STRING name, PUNICODE_STRING value) {
  std::wstring key = FromCounted(name);
  // A leading '=' is allowed, as in "=C:", but one further on would make the entry split in the
  // wrong place when read back.
  if (key.empty() || key.find(L'=', 1) != std::wstring::npos) return STATUS_INVALID_PARAMETER;
  // Without an environment pointer the change goes to the process itself. A null value or value
  // buffer removes the variable, while an empty text with a buffer sets it to empty.
  if (!environment) {
    std::string narrowKey = winplat::text::Narrow(key);
    int rc = value && value->Buffer ? setenv(narrowKey.c_str(), winplat::text::Narrow(FromCounted(value)).c_str(), 1)
                                    : unsetenv(narrowKey.c_str());
    return rc == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  }
  Variables vars = FromBlock(*environment);
  if (value && value->Buffer)
    vars[key] = FromCounted(value);
  else
    vars.erase(key);
  // The new block is built before the old one is freed, so running out of memory leaves the
  // caller's block intact. On success the address changes and copies of the old pointer are dead.
  PVOID fresh = ToBlock(vars);
  if (!fresh) return STATUS_NO_MEMORY;
  if (*environment) HeapFree(GetProcessHeap(), 0, *environment);
  *environment = fresh;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlExpandEnvironmentStrings_U(PVOID environment, PUNICODE_STRING source, PUNICODE_STRING destination,
                                             PULONG returnedLength) {
  if (!source || !destination) return STATUS_INVALID_PARAMETER;
  Variables vars = FromBlock(environment);
  std::wstring text = FromCounted(source), out;
  for (size_t i = 0; i < text.size();) {
    // A %name% whose name is not set (an empty one included) stays as it is, both signs with it,
    // and the scan goes on after it: "%%X%%" keeps its doubled signs.
    size_t close = text[i] == L'%' ? text.find(L'%', i + 1) : std::wstring::npos;
    if (close != std::wstring::npos) {
      auto it = vars.find(text.substr(i + 1, close - i - 1));
      out += it != vars.end() ? it->second : text.substr(i, close - i + 1);
      i = close + 1;
      continue;
    }
    out += text[i++];
  }
  size_t bytes = (out.size() + 1) * sizeof(WCHAR);
  if (returnedLength) *returnedLength = static_cast<ULONG>(bytes);
  if (bytes > destination->MaximumLength || !destination->Buffer) return STATUS_BUFFER_TOO_SMALL;
  std::wmemcpy(destination->Buffer, out.c_str(), out.size() + 1);
  destination->Length = static_cast<USHORT>(out.size() * sizeof(WCHAR));
  return STATUS_SUCCESS;
}

}  // extern "C"
