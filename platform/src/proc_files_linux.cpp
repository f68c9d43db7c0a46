// Readers of /proc: its numeric entries, /proc/PID/stat, status, cmdline and exe.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "errors.h"
#include "proc_files.h"
#include "process.h"

namespace winplat {

// /proc opened once: each read then resolves only "PID/stat" below it. An open that failed (no
// descriptor was free) is tried again on the next read; -1 with errno set meanwhile.
int ProcDirectory() {
  static std::atomic<int> directory{-1};
  int fd = directory.load();
  if (fd >= 0) return fd;
  fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int expected = -1;
  if (!directory.compare_exchange_strong(expected, fd)) {
    close(fd);  // another thread opened it first
    return expected;
  }
  return fd;
}

namespace {

// Opens a file below /proc for reading by its path relative to /proc; -1 with errno set.
int OpenProcFile(const char* relative) {
  const int directory = ProcDirectory();
  return directory < 0 ? -1 : openat(directory, relative, O_RDONLY | O_CLOEXEC);
}

bool ParseId(const char* name, pid_t* id) {
  if (*name < '1' || *name > '9') return false;
  char* end = nullptr;
  long value = std::strtol(name, &end, 10);
  if (*end != '\0' || value <= 0 || value > 0x3FFFFFFF) return false;
  *id = static_cast<pid_t>(value);
  return true;
}

// The whole of /proc/PID/NAME into *text; false when it is gone or empty (errno as for
// ReadProcStat). Plain reads, because the file of a process that ends mid-read fails with ESRCH.
bool ReadWholeProcFile(pid_t pid, const char* name, std::string* text) {
  char path[64];
  std::snprintf(path, sizeof path, "%d/%s", static_cast<int>(pid), name);
  const int fd = OpenProcFile(path);
  if (fd < 0) return false;
  text->clear();
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text->append(buffer, static_cast<size_t>(n));
  const int readError = n < 0 ? errno : ESRCH;
  close(fd);
  if (text->empty()) {
    errno = readError;
    return false;
  }
  return true;
}

}  // namespace

std::vector<pid_t> ListIds(const char* directory, int* error) {
  std::vector<pid_t> ids;
  DIR* dir = opendir(directory);
  if (!dir) {
    if (error) *error = errno;
    return ids;
  }
  while (dirent* entry = readdir(dir)) {
    pid_t id;
    if (ParseId(entry->d_name, &id)) ids.push_back(id);
  }
  closedir(dir);
  return ids;
}

bool ReadProcStat(pid_t pid, ProcStat* stat, pid_t tid) {
  char path[64];
  if (tid > 0)
    std::snprintf(path, sizeof path, "%d/task/%d/stat", static_cast<int>(pid), static_cast<int>(tid));
  else
    std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(pid));
  const int fd = OpenProcFile(path);
  if (fd < 0) return false;
  char text[1024];
  ssize_t n = read(fd, text, sizeof text - 1);
  const int readError = n < 0 ? errno : ESRCH;
  close(fd);
  if (n <= 0) {
    errno = readError;
    return false;
  }
  text[n] = '\0';
  const char* open = std::strchr(text, '(');
  const char* close = std::strrchr(text, ')');  // the name may itself hold parentheses
  if (!open || !close || close < open) {
    errno = ESRCH;
    return false;
  }
  ProcStat result;
  result.comm.assign(open + 1, static_cast<size_t>(close - open - 1));
  // Fields after the name, numbered as in proc(5): 3 state, 4 ppid, 5 pgrp, 6 session,
  // 9 flags, 18 priority, 19 nice, 20 threads, 22 start time, 52 exit code.
  const char* p = close + 1;
  int field = 2;
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p || *p == '\n') break;
    ++field;
    char* end = nullptr;
    switch (field) {
      case 3: result.state = *p; break;
      case 4: result.ppid = static_cast<pid_t>(std::strtol(p, &end, 10)); break;
      case 5: result.pgrp = static_cast<pid_t>(std::strtol(p, &end, 10)); break;
      case 6: result.session = static_cast<pid_t>(std::strtol(p, &end, 10)); break;
      case 9: result.flags = std::strtoul(p, &end, 10); break;
      case 18: result.priority = std::strtol(p, &end, 10); break;
      case 19: result.nice = std::strtol(p, &end, 10); break;
      case 20: result.threads = std::strtol(p, &end, 10); break;
      case 22: result.startTime = std::strtoull(p, &end, 10); break;
      case 52: result.exitCode = static_cast<int>(std::strtol(p, &end, 10)); break;
      default: break;
    }
    while (*p && *p != ' ' && *p != '\n') ++p;
  }
  if (field < 22) {
    errno = ESRCH;
    return false;
  }
  *stat = std::move(result);
  return true;
}

DWORD AccessToProcess(pid_t pid) {
  if (geteuid() == 0) return ERROR_SUCCESS;
  char path[32];
  std::snprintf(path, sizeof path, "%d", static_cast<int>(pid));
  struct stat st;
  const int directory = ProcDirectory();
  if (directory < 0) return ResourceExhausted(errno) ? ErrorOfErrno(errno) : ERROR_ACCESS_DENIED;
  if (fstatat(directory, path, &st, 0) != 0) return ERROR_INVALID_PARAMETER;
  return st.st_uid == geteuid() ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

std::optional<uint64_t> ProcessStartTime(pid_t pid) {
  ProcStat stat;
  if (!ReadProcStat(pid, &stat)) return std::nullopt;
  return stat.startTime;
}

uint64_t ProcTicksNow() {
  // The kernel counts a start time on the boot clock (which goes on during suspend) and divides
  // it down to USER_HZ ticks.
  static const long ticksPerSecond = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
  timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  const uint64_t ns = static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
  return ns / (1000000000ull / static_cast<uint64_t>(ticksPerSecond));
}

std::optional<int> ProcessExitStatus(pid_t pid, uint64_t startTime) {
  ProcStat stat;
  if (!ReadProcStat(pid, &stat) || (startTime && stat.startTime != startTime) || stat.state != 'Z') return std::nullopt;
  return stat.exitCode;
}

bool ReadProcStatus(pid_t pid, ProcStatus* status) {
  std::string text;
  if (!ReadWholeProcFile(pid, "status", &text)) return false;
  // "Tgid:\tN", "Uid:\treal\teffective\tsaved\tfs" (the same for Gid), "Groups:\tG G ...".
  auto line = [&](const char* key) -> const char* {
    size_t at = text.find(key);
    return at == std::string::npos ? nullptr : text.c_str() + at + std::strlen(key);
  };
  const char* tgid = line("\nTgid:");
  const char* uid = line("\nUid:");
  const char* gid = line("\nGid:");
  if (!tgid || !uid || !gid) {
    errno = ESRCH;
    return false;
  }
  ProcStatus result;
  char* end = nullptr;
  result.tgid = static_cast<pid_t>(std::strtol(tgid, nullptr, 10));
  std::strtoul(uid, &end, 10);
  result.uid = static_cast<uid_t>(std::strtoul(end, nullptr, 10));
  std::strtoul(gid, &end, 10);
  result.gid = static_cast<gid_t>(std::strtoul(end, nullptr, 10));
  if (const char* groups = line("\nGroups:")) {
    for (const char* p = groups; *p && *p != '\n';) {
      unsigned long value = std::strtoul(p, &end, 10);
      if (end == p) break;
      result.groups.push_back(static_cast<gid_t>(value));
      p = end;
    }
  }
  *status = std::move(result);
  return true;
}

bool ReadCmdline(pid_t pid, std::vector<std::string>* arguments) {
  std::string raw;
  if (!ReadWholeProcFile(pid, "cmdline", &raw)) return false;
  // NUL after each argument; a process that rewrote its arguments may leave the last one open.
  if (raw.back() == '\0') raw.pop_back();
  arguments->clear();
  for (size_t start = 0;;) {
    const size_t end = raw.find('\0', start);
    arguments->push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

int ReadExeLinkOnly(pid_t pid, std::string* path) {
  char link[64];
  std::snprintf(link, sizeof link, "%d/exe", static_cast<int>(pid));
  const int directory = ProcDirectory();
  if (directory < 0) return errno;
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = readlinkat(directory, link, buffer.data(), buffer.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      break;
    }
    buffer.resize(buffer.size() * 2);  // the link may have been cut: read again with more room
  }
  // An executable replaced or removed since the start is reported with this suffix by Linux.
  const std::string deleted = " (deleted)";
  if (buffer.size() > deleted.size() && buffer.compare(buffer.size() - deleted.size(), deleted.size(), deleted) == 0)
    buffer.resize(buffer.size() - deleted.size());
  *path = std::move(buffer);
  return 0;
}

DWORD ErrorOfExeLink(int error, bool exists) {
  // No link: a kernel thread or a zombie while the process exists, else it is gone.
  if (error == ENOENT) return exists ? ERROR_PARTIAL_COPY : ERROR_INVALID_PARAMETER;
  // Any other failure leaves the image unread, as a process that cannot be copied from.
  const DWORD mapped = ErrorOfErrno(error);
  return mapped == ERROR_ACCESS_DENIED ? mapped : ERROR_PARTIAL_COPY;
}

bool ReadExeLink(pid_t pid, std::string* path, DWORD* error) {
  const int failure = ReadExeLinkOnly(pid, path);
  if (failure == 0) return true;
  *error = ErrorOfExeLink(failure, failure == ENOENT && ProcessStartTime(pid).has_value());
  return false;
}

}  // namespace winplat
