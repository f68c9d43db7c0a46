// Internal: wide Windows-style paths to native Linux paths ('\' and '/' both separate
// components). Text is UTF-8 on the Linux side (utf8.h converts it).
#pragma once

#include <string>

#include "utf8.h"
#include "winplat/types.h"

namespace winplat::paths {

// The native path for a Windows-style path: every '\' becomes '/'.
std::string Native(LPCWSTR path);
// The same for a path handed to a file call: like Windows, the file calls drop trailing blanks
// and periods from the last component ("bin\runmqsc.exe " names "bin/runmqsc.exe"); "." and
// ".." stay as they are.
std::string NativeFile(LPCWSTR path);

// The platform's helper program `name` (winplat-logon, winplat-resume), installed beside this
// library in the build tree and when installed; empty when the library's own path is unknown.
std::string HelperBesideLibrary(const char* name);

// Win32 error for an errno value of a file-system call on `nativePath`: ErrorOfErrno's, except
// that ENOENT tells a missing file from a missing directory on the way to it, as Windows does.
DWORD ErrorFromErrno(int error, const std::string& nativePath);

}  // namespace winplat::paths
