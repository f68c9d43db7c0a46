// Path helpers shared by the file, process and module services.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cwchar>

#include "errors.h"
#include "paths.h"
#include "utf8.h"

namespace winplat::paths {
// Turns Windows-style names into native paths, and file-system errno values back into Windows
// errors. Native does the plain conversion and NativeFile builds on it for file calls.
// ErrorFromErrno takes the already converted path, because for a missing file it looks at the
// parent directory. The helper lookup stands apart and finds this library's own file through the
// address of its own function.
std::string HelperBesideLibrary(const char* name) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&HelperBesideLibrary), &info) == 0 || !info.dli_fname) return std::string();
  char resolved[PATH_MAX];
  // realpath follows symbolic links, so the helper is sought beside the real library file.
  if (!realpath(info.dli_fname, resolved)) return std::string();
  std::string library = resolved;
  return library.substr(0, library.rfind('/') + 1) + name;
}

std::string Native(LPCWSTR path) {
  std::string native = text::Narrow(path, path ? std::wcslen(path) : 0);
  for (char& c : native)
    if (c == '\\') c = '/';
  return native;
}

std::string NativeFile(LPCWSTR path) {
  std::string native = Native(path);
  size_t start = native.find_last_of('/');
  start = start == std::string::npos ? 0 : start + 1;
  std::string last = native.substr(start);
  if (last == "." || last == "..") return native;
  // Trimming stops at start, so the separator survives: "a/b. ." gives "a/b" and "a/..." gives
  // "a/".
  size_t end = native.size();
  while (end > start && (native[end - 1] == ' ' || native[end - 1] == '.')) --end;
  native.resize(end);
  return native;
}

DWORD ErrorFromErrno(int error, const std::string& nativePath) {
  switch (error) {
    case ENOENT: {
      // Windows tells a missing file from a missing directory on the way to it.
      size_t slash = nativePath.find_last_of('/');
      if (slash != std::string::npos && slash > 0) {
        struct stat st;
        std::string parent = nativePath.substr(0, slash);
        if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
      }
      return ERROR_FILE_NOT_FOUND;
    }
    default: return ErrorOfErrno(error);
  }
}

}  // namespace winplat::paths
