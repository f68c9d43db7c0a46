// CreateProcessW and CreateProcessAsUserW over clone (sharing the parent's memory until the exec)
// and execve: the program is found and checked before, everything the child needs is prepared
// before, and between clone and exec the child makes only system calls. An exec failure comes
// back through a pipe as the Windows error. A suspended child waits in winplat-resume.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define WINPLAT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WINPLAT_ASAN 1
#endif
#endif
#if defined(WINPLAT_ASAN)
#include <sanitizer/asan_interface.h>
#endif
#if defined(__SANITIZE_THREAD__)
#define WINPLAT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WINPLAT_TSAN 1
#endif
#endif

#include "errors.h"
#include "cmdline.h"
#include "faults.h"
#include "paths.h"
#include "pidfd.h"
#include "pipes.h"
#include "process.h"
#include "token.h"
#include "winplat/createprocess.h"
#include "winplat/handles.h"
#include "winplat/process.h"

extern char** environ;

namespace winplat {
namespace {

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// The environment block as "NAME=value" strings; wide or ANSI as the creation flags say.
std::vector<std::string> EnvironmentStrings(LPVOID block, bool unicode) {
  std::vector<std::string> out;
  if (!block) {
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
  }
  if (unicode) {
    for (auto* p = static_cast<const wchar_t*>(block); *p; p += std::wcslen(p) + 1)
      if (*p != L'=') out.push_back(text::Narrow(p, std::wcslen(p)));  // skip "=C:=C:\" entries
  } else {
    for (auto* p = static_cast<const char*>(block); *p; p += std::strlen(p) + 1)
      if (*p != '=') out.emplace_back(p);
  }
  return out;
}

// The descriptor a standard handle gives the child: the handle's own descriptor when it is an
// inheritable pipe or file handle, else -1 (the child then gets /dev/null).
int StdFdFor(HANDLE handle, bool inherit) {
  if (!inherit || handle == nullptr || handle == INVALID_HANDLE_VALUE) return -1;
  DWORD flags = 0;
  if (!handles::GetFlags(handle, &flags) || !(flags & HANDLE_FLAG_INHERIT)) return -1;
  ObjectPtr object = handles::Lookup(handle);
  if (!object || (object->type() != ObjectType::Pipe && object->type() != ObjectType::File)) return -1;
  return static_cast<FdObject*>(object.get())->fd();
}

struct Credentials {
  bool change = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// Everything the child needs, made before the fork.
struct Plan {
  std::string program;
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;
  std::string directory;
  int stdFds[3] = {-1, -1, -1};
  Credentials credentials;
  // CREATE_SUSPENDED: the read end of the resume pipe, and the waiting room the child execs with
  // it as descriptor 3 (winplat-resume 3 PROGRAM ARGV...), which execs the program on its byte.
  int resumeFd = -1;
  std::string resumeHelper;
  std::vector<char*> resumeArgv;
};

// Where a suspended child waits for ResumeThread.
const std::string& ResumeHelperPath() {
  static const std::string path = paths::HelperBesideLibrary("winplat-resume");
  return path;
}

[[noreturn]] void ChildFails(int reportFd, int error) {
  if (reportFd >= 0) {
    ssize_t ignored = write(reportFd, &error, sizeof error);
    (void)ignored;
  }
  _exit(127);
}

// Runs in the child between clone and exec, in the parent's memory while the parent waits
// (CLONE_VM | CLONE_VFORK): system calls only, no allocation, nothing written but its own stack.
// The credentials change through the raw system calls: the C library's setuid and setgid would
// change every thread of the parent, whose thread list this child shares.
[[noreturn]] void RunChild(const Plan& plan, int reportFd, int devNullRead, int devNullWrite) {
  setsid();
  // Kept above the standard descriptors, which the dup2 calls below replace.
  const int resumeFd = plan.resumeFd >= 0 ? fcntl(plan.resumeFd, F_DUPFD, 3) : -1;
  if (plan.resumeFd >= 0 && resumeFd < 0) ChildFails(reportFd, errno);
  int sources[3];
  for (int i = 0; i < 3; ++i) {
    int source = plan.stdFds[i] >= 0 ? plan.stdFds[i] : (i == 0 ? devNullRead : devNullWrite);
    sources[i] = fcntl(source, F_DUPFD, 3);  // above 2, so no dup2 below overwrites a source
    if (sources[i] < 0) ChildFails(reportFd, errno);
  }
  for (int i = 0; i < 3; ++i)
    if (dup2(sources[i], i) < 0) ChildFails(reportFd, errno);
  // Only the standard handles pass to the child.
  syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  if (plan.credentials.change) {
    const Credentials& c = plan.credentials;
    if (syscall(SYS_setgroups, c.groups.size(), c.groups.data()) != 0 ||
        syscall(SYS_setresgid, c.gid, c.gid, c.gid) != 0 || syscall(SYS_setresuid, c.uid, c.uid, c.uid) != 0)
      ChildFails(reportFd, errno);
  }
  if (!plan.directory.empty() && chdir(plan.directory.c_str()) != 0) ChildFails(reportFd, errno);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (resumeFd >= 0) {
    // Suspended: the waiting room runs with the resume pipe as descriptor 3, the only one beside
    // the standard ones that the exec keeps, so that while it waits this child holds no other
    // process's pipe open.
    if (resumeFd == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(resumeFd, 3) < 0) ChildFails(reportFd, errno);
    execve(plan.resumeHelper.c_str(), plan.resumeArgv.data(), plan.envp.data());
    ChildFails(reportFd, errno);
  }
  execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  ChildFails(reportFd, errno);
}

struct ChildStart {
  const Plan* plan;
  int reportFd, devNullRead, devNullWrite;
};

#if !defined(WINPLAT_TSAN)
int ChildEntry(void* start) {
  auto* s = static_cast<const ChildStart*>(start);
  RunChild(*s->plan, s->reportFd, s->devNullRead, s->devNullWrite);
}
#endif

// Starts the child on a stack of its own, sharing the parent's memory until it execs: unlike
// fork, nothing of the parent is copied, which for a large engine with many threads was the
// dearest part of starting a program (its page tables copied, then every page it wrote copied
// again) and held up every other thread's page faults meanwhile. The parent's signals are
// blocked around it, so that no handler of the parent runs on the child's stack; the child
// resets them before it unblocks. Returns the child's pid, or -1 with errno set.
pid_t StartChild(const ChildStart& start) {
#if defined(WINPLAT_TSAN)
  // ThreadSanitizer takes a clone for a fork of the whole process and then refuses every new
  // thread of the parent; its builds copy the parent as before.
  pid_t forked = fork();
  if (forked == 0) RunChild(*start.plan, start.reportFd, start.devNullRead, start.devNullWrite);
  return forked;
#else
  constexpr size_t kStackSize = 256 * 1024;
  void* stack = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = clone(ChildEntry, static_cast<char*>(stack) + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD,
                    const_cast<ChildStart*>(&start));
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#if defined(WINPLAT_ASAN)
  // The child's frames left their red zones in the shadow of memory that is given back now.
  __asan_unpoison_memory_region(stack, kStackSize);
#endif
  munmap(stack, kStackSize);
  errno = error;
  return pid;
#endif
}

BOOL Create(const Credentials& credentials, LPCWSTR applicationName, LPWSTR commandLine, BOOL inheritHandles,
            DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
            LPPROCESS_INFORMATION info) {
  if (!startupInfo || !info || (!commandLine && !applicationName)) return Fail(ERROR_INVALID_PARAMETER);
  Plan plan;
  plan.credentials = credentials;
  if (currentDirectory && *currentDirectory) {
    plan.directory = paths::Native(currentDirectory);
    struct stat st;
    if (stat(plan.directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  }
  cmdline::Resolved resolved;
  DWORD error = cmdline::Resolve(applicationName, commandLine, plan.directory, &resolved);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);  // found missing before anything was started
    return FALSE;
  }
  plan.program = resolved.program;
  plan.args = std::move(resolved.args);
  plan.env = EnvironmentStrings(environment, (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0);
  for (std::string& a : plan.args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (std::string& e : plan.env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  if (startupInfo->dwFlags & STARTF_USESTDHANDLES) {
    plan.stdFds[0] = StdFdFor(startupInfo->hStdInput, inheritHandles);
    plan.stdFds[1] = StdFdFor(startupInfo->hStdOutput, inheritHandles);
    plan.stdFds[2] = StdFdFor(startupInfo->hStdError, inheritHandles);
  } else {
    for (int i = 0; i < 3; ++i) plan.stdFds[i] = i;  // the caller's own standard streams
  }
  const bool suspended = (creationFlags & CREATE_SUSPENDED) != 0;
  int devNullRead = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int openError = errno;
  int devNullWrite = devNullRead < 0 ? -1 : open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNullWrite < 0) openError = errno;
  int report[2] = {-1, -1};
  int resume[2] = {-1, -1};
  if (devNullWrite >= 0 && pipe2(report, O_CLOEXEC) != 0) openError = errno;
  if (report[0] >= 0 && suspended && pipe2(resume, O_CLOEXEC) != 0) openError = errno;
  if (report[0] < 0 || (suspended && resume[0] < 0)) {
    for (int fd : {devNullRead, devNullWrite, report[0], report[1]})
      if (fd >= 0) close(fd);
    return Fail(ErrorOfErrno(openError));
  }
  plan.resumeFd = resume[0];
  std::string resumeFdText = "3";
  if (suspended) {
    plan.resumeHelper = ResumeHelperPath();
    for (char* part : {const_cast<char*>("winplat-resume"), resumeFdText.data(), plan.program.data()})
      plan.resumeArgv.push_back(part);
    plan.resumeArgv.insert(plan.resumeArgv.end(), plan.argv.begin(), plan.argv.end());  // with its null
  }
  const ChildStart start{&plan, report[1], devNullRead, devNullWrite};
  pid_t pid = StartChild(start);
  int forkError = errno;
  close(report[1]);
  close(devNullRead);
  close(devNullWrite);
  if (resume[0] >= 0) close(resume[0]);
  if (pid < 0) {
    close(report[0]);
    if (resume[1] >= 0) close(resume[1]);
    return Fail(ErrorOfErrno(forkError));
  }
  // The child is ours and unreaped, so its pid cannot be reused before the pidfd exists. Without
  // a pidfd the platform could neither wait for it nor reap it: end it, reap it and fail.
  int pidfd = pidfd::Open(pid);
  if (pidfd < 0) {
    const int error = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(report[0]);
    if (resume[1] >= 0) close(resume[1]);
    return Fail(ErrorOfErrno(error));
  }
  int childError = 0;
  ssize_t n;
  do n = read(report[0], &childError, sizeof childError);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == sizeof childError) {
    waitpid(pid, nullptr, 0);  // it never ran the program: reap it at once
    close(pidfd);
    if (resume[1] >= 0) close(resume[1]);
    return Fail(ErrorOfErrno(childError));
  }
  auto process = AdoptChild(pid, pidfd);
  info->hProcess = handles::Insert(process, 0, PROCESS_ALL_ACCESS);
  info->hThread = InsertThreadOf(pid, static_cast<DWORD>(pid), THREAD_ALL_ACCESS, resume[1]);
  info->dwProcessId = static_cast<DWORD>(pid);
  info->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

}  // namespace
}  // namespace winplat

using namespace winplat;

extern "C" {

BOOL WINAPI CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                           LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                           LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                           LPPROCESS_INFORMATION processInformation) {
  WINPLAT_INJECT("CreateProcessW", FALSE);
  return Create(Credentials{}, applicationName, commandLine, inheritHandles, creationFlags, environment,
                currentDirectory, startupInfo, processInformation);
}

BOOL WINAPI CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                                 LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                                 BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                                 LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                                 LPPROCESS_INFORMATION processInformation) {
  WINPLAT_INJECT("CreateProcessAsUserW", FALSE);
  TokenIdentity identity;
  if (!TokenIdentityFromHandle(token, &identity)) return Fail(ERROR_INVALID_HANDLE);
  Credentials credentials;
  if (geteuid() == 0) {
    credentials.change = true;
    credentials.uid = identity.uid;
    credentials.gid = identity.gid;
    credentials.groups = identity.groups;
  } else if (identity.uid != geteuid()) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);  // starting a process as another account needs root
    return FALSE;
  }
  return Create(credentials, applicationName, commandLine, inheritHandles, creationFlags, environment,
                currentDirectory, startupInfo, processInformation);
}

}  // extern "C"
