// Anonymous pipes over pipe2, ReadFile/WriteFile on pipe and standard handles, and the bytes
// waiting in a pipe for GetFileSize.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "errors.h"
#include "faults.h"
#include "pipes.h"
#include "winplat/handles.h"
#include "winplat/pipes.h"

namespace winplat {

// Serves Windows pipe and stream calls from Linux descriptors. CreatePipe and GetStdHandle wrap
// descriptors in FdObjects and enter them in the handle table; ReadFile, WriteFile and GetFileSize
// go back from handle to descriptor through FdFromHandle. Failures are reported through the last
// error, with errno translated on the way. Whether a descriptor is closed with its object depends
// on the ownership given at creation.
FdObject::~FdObject() {
  // The standard streams are entered as not owned, so destroying their objects leaves descriptors
  // 0 to 2 open.
  if (owned_ && fd_ >= 0) close(fd_);
}

// The descriptor is only lent: the object still owns it, so callers must not close it.
int FdFromHandle(HANDLE handle) {
  ObjectPtr object = handles::Lookup(handle);
  if (!object || (object->type() != ObjectType::Pipe && object->type() != ObjectType::File))
    return Fail(ERROR_INVALID_HANDLE, -1);
  return static_cast<FdObject*>(object.get())->fd();
}

namespace {

// The error of a failed read or write of a handle found in the table: EBADF then means that its
// descriptor is not open for that direction, which Windows refuses as access to the handle.
DWORD ErrorOfIo(int error) { return error == EBADF ? ERROR_ACCESS_DENIED : ErrorOfErrno(error); }

// Writes with SIGPIPE blocked for this thread, so a closed reader is an error, not a signal.
ssize_t WriteWithoutSigpipe(int fd, const void* data, size_t size) {
  // The signal mask belongs to the thread, so other threads keep their own SIGPIPE handling during
  // the write.
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  ssize_t n;
  do n = write(fd, data, size);
  while (n < 0 && errno == EINTR);
  // Saved because the signal calls below may overwrite errno, which the caller translates.
  int error = errno;
  if (n < 0 && error == EPIPE) {
    // Take the pending SIGPIPE away before unblocking, unless one was pending already.
    sigset_t pending;
    sigpending(&pending);
    // If the caller already had SIGPIPE blocked, the signal stays pending, as it would after a
    // plain write.
    if (sigismember(&pending, SIGPIPE) && !sigismember(&previous, SIGPIPE)) {
      // A zero timeout makes sigtimedwait take the pending signal or return at once, never wait.
      timespec zero{0, 0};
      sigtimedwait(&pipeSignal, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return n;
}

}  // namespace
}  // namespace winplat

using namespace winplat;

extern "C" {

BOOL WINAPI CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES attributes, DWORD size) {
  WINPLAT_INJECT("CreatePipe", FALSE);
  if (!readPipe || !writePipe) return Fail(ERROR_INVALID_PARAMETER);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return Fail(ErrorOfErrno(errno));
  if (size > 0) {
    // Linux rounds up to whole pages; a request above the system's limit keeps the default.
    fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size));
  }
  DWORD flags = attributes && attributes->bInheritHandle ? HANDLE_FLAG_INHERIT : 0;
  *readPipe = handles::Insert(std::make_shared<FdObject>(ObjectType::Pipe, fds[0], true), flags,
                              GENERIC_READ | SYNCHRONIZE);
  *writePipe = handles::Insert(std::make_shared<FdObject>(ObjectType::Pipe, fds[1], true), flags,
                               GENERIC_WRITE | SYNCHRONIZE);
  return TRUE;
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  WINPLAT_INJECT("ReadFile", FALSE);
  if (bytesRead) *bytesRead = 0;
  if (overlapped) return Fail(ERROR_INVALID_PARAMETER);
  int fd = FdFromHandle(file);
  if (fd < 0) return FALSE;
  if (!buffer && bytesToRead) return Fail(ERROR_NOACCESS);
  if (bytesToRead == 0) return TRUE;
  ssize_t n;
  do n = read(fd, buffer, bytesToRead);
  while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(ErrorOfIo(errno));
  if (n == 0) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
      SetLastError(ERROR_BROKEN_PIPE);  // every writer has closed: the pipe has ended
      return FALSE;
    }
  }
  if (bytesRead) *bytesRead = static_cast<DWORD>(n);
  return TRUE;
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                      LPOVERLAPPED overlapped) {
  WINPLAT_INJECT("WriteFile", FALSE);
  if (bytesWritten) *bytesWritten = 0;
  if (overlapped) return Fail(ERROR_INVALID_PARAMETER);
  int fd = FdFromHandle(file);
  if (fd < 0) return FALSE;
  if (!buffer && bytesToWrite) return Fail(ERROR_NOACCESS);
  // A synchronous write completes whole, as on Windows.
  const auto* data = static_cast<const char*>(buffer);
  DWORD done = 0;
  while (done < bytesToWrite) {
    ssize_t n = WriteWithoutSigpipe(fd, data + done, bytesToWrite - done);
    if (n < 0) {
      SetLastError(ErrorOfIo(errno));
      if (bytesWritten) *bytesWritten = done;
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  if (bytesWritten) *bytesWritten = done;
  return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE file, LPDWORD fileSizeHigh) {
  WINPLAT_INJECT("GetFileSize", INVALID_FILE_SIZE);
  int fd = FdFromHandle(file);
  if (fd < 0) return INVALID_FILE_SIZE;
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(ERROR_INVALID_HANDLE, INVALID_FILE_SIZE);
  uint64_t size = 0;
  // st_size does not tell how much a pipe holds, so FIONREAD supplies the count of unread bytes.
  if (S_ISFIFO(st.st_mode)) {
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0) return Fail(ERROR_INVALID_HANDLE, INVALID_FILE_SIZE);
    size = static_cast<uint64_t>(waiting);
  } else {
    size = static_cast<uint64_t>(st.st_size);
  }
  // The size is split into two words: 0x100000005 gives 1 here and returns 5.
  if (fileSizeHigh) *fileSizeHigh = static_cast<DWORD>(size >> 32);
  SetLastError(ERROR_SUCCESS);  // a size whose low word is 0xFFFFFFFF is then no failure
  return static_cast<DWORD>(size);
}

HANDLE WINAPI GetStdHandle(DWORD stdHandle) {
  // Built once, on the first call, so later calls return the same three handles instead of adding
  // new table entries.
  static HANDLE streams[3] = {
      handles::Insert(std::make_shared<FdObject>(ObjectType::File, 0, false), HANDLE_FLAG_INHERIT),
      handles::Insert(std::make_shared<FdObject>(ObjectType::File, 1, false), HANDLE_FLAG_INHERIT),
      handles::Insert(std::make_shared<FdObject>(ObjectType::File, 2, false), HANDLE_FLAG_INHERIT),
  };
  switch (stdHandle) {
    case STD_INPUT_HANDLE: return streams[0];
    case STD_OUTPUT_HANDLE: return streams[1];
    case STD_ERROR_HANDLE: return streams[2];
    default:
      return Fail(ERROR_INVALID_HANDLE, INVALID_HANDLE_VALUE);
  }
}

}  // extern "C"
