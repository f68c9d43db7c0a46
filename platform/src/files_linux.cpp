// File attributes and directory search over stat and readdir (a search takes its snapshot of the
// matching names at FindFirstFileW; FindNextFileW walks it), and handles of existing files and
// directories over O_PATH descriptors, with their final paths.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "errors.h"
#include "faults.h"
#include "objects.h"
#include "paths.h"
#include "pipes.h"
#include "winplat/files.h"
#include "winplat/handles.h"

namespace winplat {
namespace {

// Answers Windows file queries from Linux stat data. FindFirstFileW looks up one plain name or
// matches a whole directory, stores the results in a FindSearch behind a handle and returns the
// first; FindNextFileW then moves through them by index until FindClose removes the handle.
// CreateFileW separately makes a handle that serves for metadata only, whose path
// GetFinalPathNameByHandleW reads back from /proc.
class FindSearch : public Object {
 public:
  FindSearch() : Object(ObjectType::Find) {}
  const wchar_t* TypeName() const override { return L"Find"; }
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
};

FILETIME ToFileTime(const timespec& ts) {
  // FILETIME counts ticks of 100 nanoseconds from 1601, and this is the distance from there to the
  // Unix epoch. One second after the epoch becomes 116444736010000000.
  constexpr uint64_t kEpochDelta = 116444736000000000ull;
  uint64_t value = kEpochDelta + static_cast<uint64_t>(ts.tv_sec) * 10000000ull +
                   static_cast<uint64_t>(ts.tv_nsec) / 100ull;
  return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

DWORD AttributesOf(const struct stat& st) {
  DWORD attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  // Read-only means that no one has a write bit, not that the caller lacks access: mode 0444 is
  // read-only, 0644 is not.
  if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) attributes |= FILE_ATTRIBUTE_READONLY;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) attributes |= FILE_ATTRIBUTE_DEVICE;
  // FILE_ATTRIBUTE_NORMAL is valid only alone, so it stands in when no other attribute applies.
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

bool FillFindData(const std::string& fullPath, const std::string& name, WIN32_FIND_DATAW* data) {
  struct stat st;
  // A link is described by its target; when the target is missing, lstat describes the link
  // itself, so a dangling link is still listed.
  if (stat(fullPath.c_str(), &st) != 0 && lstat(fullPath.c_str(), &st) != 0) return false;
  std::wstring wide = text::Widen(name);
  // MAX_PATH includes the terminator, so cFileName has room for 259 characters, and the copy below
  // relies on this check.
  if (wide.size() >= MAX_PATH) return false;  // a name Windows could not report
  *data = WIN32_FIND_DATAW{};
  data->dwFileAttributes = AttributesOf(st);
  data->ftCreationTime = ToFileTime(st.st_ctim);
  data->ftLastAccessTime = ToFileTime(st.st_atim);
  data->ftLastWriteTime = ToFileTime(st.st_mtim);
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  std::wmemcpy(data->cFileName, wide.c_str(), wide.size() + 1);
  return true;
}

// Windows wildcard match: '*' any run, '?' any one character; "*.*" also matches names
// without a dot.
bool Matches(const char* pattern, const char* name) {
  if (std::string(pattern) == "*.*") return true;
  // The last star seen and the place in the name where its run currently ends. Only the last star
  // needs remembering, since lengthening an earlier run could not help.
  const char* starP = nullptr;
  const char* starN = nullptr;
  while (*name) {
    if (*pattern == '?' || *pattern == *name) {
      ++pattern;
      ++name;
    } else if (*pattern == '*') {
      starP = pattern++;
      starN = name;
    } else if (starP) {
      // On a mismatch the last star takes one more character and matching resumes after it. For
      // "a*bc" and "abbc", the star first takes nothing, 'c' fails against the second 'b', then
      // the star takes the first 'b' and the rest matches.
      pattern = starP + 1;
      name = ++starN;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

}  // namespace
}  // namespace winplat

using namespace winplat;

extern "C" {

DWORD WINAPI GetFileAttributesW(LPCWSTR fileName) {
  WINPLAT_INJECT("GetFileAttributesW", INVALID_FILE_ATTRIBUTES);
  if (!fileName) return Fail(ERROR_INVALID_PARAMETER, INVALID_FILE_ATTRIBUTES);
  std::string native = paths::NativeFile(fileName);
  if (native.empty()) return Fail(ERROR_PATH_NOT_FOUND, INVALID_FILE_ATTRIBUTES);
  struct stat st;
  // stat follows links, so a dangling link fails here although FindFirstFileW can report it.
  if (stat(native.c_str(), &st) != 0) return Fail(paths::ErrorFromErrno(errno, native), INVALID_FILE_ATTRIBUTES);
  return AttributesOf(st);
}

HANDLE WINAPI FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
  WINPLAT_INJECT("FindFirstFileW", INVALID_HANDLE_VALUE);
  if (!fileName || !findData) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  std::string native = paths::NativeFile(fileName);
  size_t slash = native.find_last_of('/');
  std::string directory = slash == std::string::npos ? "." : native.substr(0, slash + 1);
  std::string pattern = slash == std::string::npos ? native : native.substr(slash + 1);
  if (pattern.empty()) {
    // "dir\" names no file: Windows finds nothing.
    return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  }
  auto search = std::make_shared<FindSearch>();
  if (pattern.find_first_of("*?") == std::string::npos) {
    WIN32_FIND_DATAW data;
    // FillFindData can also fail because a name is too long, without setting errno; clearing it
    // first keeps a stale error from being reported, and ENOENT is used instead.
    errno = 0;
    if (!FillFindData(native, pattern, &data))
      return Fail(paths::ErrorFromErrno(errno ? errno : ENOENT, native), INVALID_HANDLE_VALUE);
    search->entries.push_back(data);
  } else {
    DIR* dir = opendir(directory.c_str());
    if (!dir) {
      int error = errno;
      // A missing directory is a path error, whereas an existing directory without a match gives
      // ERROR_FILE_NOT_FOUND below.
      SetLastError(error == ENOENT || error == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                      : paths::ErrorFromErrno(error, directory));
      return INVALID_HANDLE_VALUE;
    }
    while (dirent* entry = readdir(dir)) {
      if (!Matches(pattern.c_str(), entry->d_name)) continue;
      WIN32_FIND_DATAW data;
      // An entry that vanishes between readdir and stat is left out without failing the search.
      if (FillFindData(directory + entry->d_name, entry->d_name, &data)) search->entries.push_back(data);
    }
    closedir(dir);
    if (search->entries.empty()) return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  }
  *findData = search->entries[0];
  // Both branches leave at least one entry, and the first has just been handed out.
  search->next = 1;
  return handles::Insert(search);
}

BOOL WINAPI FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData) {
  auto search = handles::LookupAs<FindSearch>(findFile, ObjectType::Find);
  if (!search || !findData) return Fail(search ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
  // The index does not move at the end, so further calls keep returning ERROR_NO_MORE_FILES.
  if (search->next >= search->entries.size()) return Fail(ERROR_NO_MORE_FILES);
  *findData = search->entries[search->next++];
  return TRUE;
}

BOOL WINAPI FindClose(HANDLE findFile) {
  // The type check keeps this call from removing a handle of another kind.
  if (!handles::LookupAs<FindSearch>(findFile, ObjectType::Find)) return Fail(ERROR_INVALID_HANDLE);
  handles::Remove(findFile);
  return TRUE;
}

HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                          DWORD flagsAndAttributes, HANDLE templateFile) {
  (void)shareMode;  // nothing here locks a file against others
  (void)securityAttributes;
  (void)templateFile;
  WINPLAT_INJECT("CreateFileW", INVALID_HANDLE_VALUE);
  if (!fileName) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  const DWORD metadataOnly = FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
  // An O_PATH descriptor can neither read nor write data, so any access beyond metadata is
  // refused, as is any disposition that might create or truncate. An access of zero passes.
  if ((desiredAccess & ~metadataOnly) != 0 || creationDisposition != OPEN_EXISTING)
    return Fail(ERROR_NOT_SUPPORTED, INVALID_HANDLE_VALUE);
  std::string native = paths::NativeFile(fileName);
  if (native.empty()) return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
  // O_PATH opens the name without opening the object for input or output: a FIFO cannot block it.
  const int fd = open(native.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return Fail(paths::ErrorFromErrno(errno, native), INVALID_HANDLE_VALUE);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    close(fd);
    return Fail(paths::ErrorFromErrno(error, native), INVALID_HANDLE_VALUE);
  }
  // As on Windows, a directory opens only with FILE_FLAG_BACKUP_SEMANTICS. No object holds the
  // descriptor yet, so it is closed here by hand.
  if (S_ISDIR(st.st_mode) && (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) == 0) {
    close(fd);
    return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  }
  return handles::Insert(std::make_shared<FdObject>(ObjectType::File, fd, true), 0, desiredAccess);
}

DWORD WINAPI GetFinalPathNameByHandleW(HANDLE file, LPWSTR filePath, DWORD filePathSize, DWORD flags) {
  WINPLAT_INJECT("GetFinalPathNameByHandleW", 0);
  // FILE_NAME_OPENED is dropped, so opened and normalized names give the same answer; the DOS and
  // NONE volume forms also share one result, the plain Linux path.
  const DWORD volume = flags & ~static_cast<DWORD>(FILE_NAME_OPENED);
  if (volume == VOLUME_NAME_GUID || volume == VOLUME_NAME_NT) return Fail(ERROR_NOT_SUPPORTED, 0);
  if (volume != VOLUME_NAME_DOS && volume != VOLUME_NAME_NONE) return Fail(ERROR_INVALID_PARAMETER, 0);
  const int fd = FdFromHandle(file);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(paths::ErrorFromErrno(errno, std::string()), 0);
  // The kernel keeps the path of what a descriptor names; a removed object has none left.
  if (st.st_nlink == 0) return Fail(ERROR_FILE_NOT_FOUND, 0);
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = readlink(link, target.data(), target.size());
    if (n < 0) return Fail(paths::ErrorFromErrno(errno, std::string()), 0);
    // readlink cuts silently and adds no terminator, so only a result shorter than the buffer is
    // surely whole. A path of exactly 256 bytes fills the first buffer and is read again with 512.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);  // the path may have been cut: read again with more room
  }
  // Descriptors of pipes and sockets have link texts such as "pipe:[123]", which do not begin with
  // a slash.
  if (target.empty() || target[0] != '/') return Fail(ERROR_NOT_SUPPORTED, 0);  // not a file-system path
  const std::wstring wide = text::Widen(target);
  const DWORD needed = static_cast<DWORD>(wide.size()) + 1;
  // A short buffer gets the size including the terminator, and success returns the length without
  // it. For a path of 10 characters, a buffer of 10 is left untouched and yields 11, while one of
  // 11 is filled and yields 10.
  if (!filePath || filePathSize < needed) return needed;
  std::wmemcpy(filePath, wide.c_str(), needed);
  return needed - 1;
}

}  // extern "C"
