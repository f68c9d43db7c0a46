// The one table from a Linux errno to the Win32 error a call reports for it.
#include "errors.h"

namespace winplat {

DWORD ErrorOfErrno(int error) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    // EAGAIN is what fork and thread creation say when a process or thread limit is reached.
    case EAGAIN:
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    // A process identifier that names no process, as OpenProcess reports it.
    case ESRCH: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EFAULT: return ERROR_NOACCESS;
    case EPIPE: return ERROR_NO_DATA;  // the pipe's reading end is closed
    case ENOSPC: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;  // a program that runs, opened for writing
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case E2BIG: return ERROR_BAD_LENGTH;  // the arguments and environment of a new program
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace winplat
