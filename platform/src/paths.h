// Internal: wide Windows-style paths to native Linux paths ('\' and '/' both separate
// components), and native names back to wide text. Text is UTF-8 on the Linux side.
#pragma once

#include <string>

#include "winplat/types.h"

namespace winplat::paths {

// UTF-8 encoding of wide text; a value that is no Unicode scalar becomes U+FFFD.
std::string Narrow(const wchar_t* text, size_t length);
inline std::string Narrow(const std::wstring& text) { return Narrow(text.data(), text.size()); }
// Wide text from UTF-8; each invalid sequence becomes U+FFFD.
std::wstring Widen(const char* text, size_t length);
inline std::wstring Widen(const std::string& text) { return Widen(text.data(), text.size()); }

// The native path for a Windows-style path: every '\' becomes '/'.
std::string Native(LPCWSTR path);
// The same for a path handed to a file call: like Windows, the file calls drop trailing blanks
// and periods from the last component ("bin\runmqsc.exe " names "bin/runmqsc.exe"); "." and
// ".." stay as they are.
std::string NativeFile(LPCWSTR path);

// Win32 error for an errno value of a file-system call on `nativePath`.
DWORD ErrorFromErrno(int error, const std::string& nativePath);

}  // namespace winplat::paths
