// LogonUserW through PAM (each transaction in a logon helper's process), its cancellation by
// CancelSynchronousIo, and the account's profile and environment block. The password lives only
// in a buffer that is wiped after the authentication, and reaches the helper through a pipe.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "errors.h"
#include "faults.h"
#include "jobs.h"
#include "logon_helpers.h"
#include "pidfd.h"
#include "process.h"
#include "token.h"
#include "utf8.h"
#include "winplat/handles.h"
#include "winplat/heap.h"
#include "winplat/logon.h"
#include "winplat/message.h"
#include "winplat/process.h"
#include "winplat/text.h"

namespace winplat {
namespace {

// A password buffer that forgets its contents when it goes.
struct Secret {
  std::vector<char> bytes;
  ~Secret() {
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  }
};

// Writes all of `data` to a pipe; false if the reader went away.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t put = write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// The logon of one thread while it waits for its helper, which CancelSynchronousIo of that thread
// ends: registered under the thread's identifier while it lives, it is marked and its descriptor
// made readable, which wakes the thread from its wait.
class CancellableWait {
 public:
  CancellableWait() : tid_(GetCurrentThreadId()), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_ < 0) return;
    std::lock_guard<std::mutex> lock(Mutex());
    Waits()[tid_] = this;
  }
  ~CancellableWait() {
    if (wake_ < 0) return;
    {
      std::lock_guard<std::mutex> lock(Mutex());
      Waits().erase(tid_);
    }
    close(wake_);
  }
  CancellableWait(const CancellableWait&) = delete;
  CancellableWait& operator=(const CancellableWait&) = delete;

  bool Valid() const { return wake_ >= 0; }
  int WakeFd() const { return wake_; }
  bool Cancelled() const {
    std::lock_guard<std::mutex> lock(Mutex());
    return cancelled_;
  }
  // Cancels the wait of thread `tid`; false when that thread is in none.
  static bool Cancel(DWORD tid) {
    std::lock_guard<std::mutex> lock(Mutex());
    auto it = Waits().find(tid);
    if (it == Waits().end()) return false;
    it->second->cancelled_ = true;
    const uint64_t one = 1;
    ssize_t ignored = write(it->second->wake_, &one, sizeof one);  // an eventfd counter cannot fill here
    (void)ignored;
    return true;
  }

 private:
  static std::mutex& Mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
  }
  static std::map<DWORD, CancellableWait*>& Waits() {
    static auto* waits = new std::map<DWORD, CancellableWait*>;
    return *waits;
  }

  DWORD tid_;
  int wake_;
  bool cancelled_ = false;  // guarded by Mutex()
};

// Ends the logon helper `pid` (held by `pidfd`, not reaped yet) and everything it started. The
// PAM stack may start programs that leave its session (pam_exec makes each a session leader) or
// double-fork; the helper is a child subreaper, so every orphan of its tree comes back to it. It
// is stopped first, so that it starts nothing more, then its descendants are killed, then it.
void EndHelperTree(pid_t pid, int pidfd) {
  if (pidfd::SendSignal(pidfd, SIGSTOP) == 0) {
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
  KillDescendants(pid);
  pidfd::SendSignal(pidfd, SIGKILL);
}

// What became of one transaction in the helper.
struct HelperOutcome {
  int rc = PAM_SYSTEM_ERR;  // the PAM result; PAM_SYSTEM_ERR when the helper could not give one
  bool missing = false;     // the helper cannot be run at all (a broken installation)
  bool cancelled = false;   // CancelSynchronousIo ended the wait; the helper's tree is gone
};

// One PAM transaction (authenticate, then account management) for `name` in the helper.
HelperOutcome AuthenticateInHelper(const std::string& service, const std::string& name, const Secret& secret) {
  HelperOutcome outcome;
  // Registered before the helper is taken, so that a cancellation from now on is seen.
  CancellableWait wait;
  if (!wait.Valid()) return outcome;
  if (wait.Cancelled()) {
    outcome.cancelled = true;
    return outcome;
  }
  logon::Helper helper;
  const int started = logon::TakeHelper(service, &helper);
  if (started != 0) {
    outcome.missing = started == ENOENT || started == EACCES || started == ENOEXEC;
    return outcome;
  }
  const pid_t pid = helper.pid;
  const int helperFd = helper.pidfd;
  // The helper reads the whole request before it answers; a write end that the helper's end
  // closed early (it died) shows as EPIPE, which the process ignores or gets as a signal it may
  // not want: the write is made with SIGPIPE blocked on this thread.
  sigset_t pipeOnly, saved;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved);
  const bool sent = helperFd >= 0 && WriteAll(helper.request, service.c_str(), service.size() + 1) &&
                    WriteAll(helper.request, name.c_str(), name.size() + 1) &&
                    WriteAll(helper.request, secret.bytes.data(), secret.bytes.size());
  close(helper.request);
  if (!sent) {
    // Take back a SIGPIPE raised by the write while it was blocked, then unblock.
    struct timespec zero = {0, 0};
    sigtimedwait(&pipeOnly, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  // While this helper works, the next logon's is started and loads PAM.
  logon::StartSpareHelpers(service);
  // The answer, up to the end of the helper's output, unless a cancellation comes first. A PAM
  // stack can take as long as it likes (a module that waits on a program, a server, a device):
  // the caller that cannot wait so long cancels.
  char text[32];
  size_t used = 0;
  bool waitFailed = false;
  for (;;) {
    pollfd ready[2] = {{helper.answer, POLLIN, 0}, {wait.WakeFd(), POLLIN, 0}};
    const int count = poll(ready, 2, -1);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      waitFailed = true;
      break;
    }
    if (ready[1].revents & POLLIN) {
      outcome.cancelled = true;
      break;
    }
    if (ready[0].revents == 0) continue;
    ssize_t got = read(helper.answer, text + used, sizeof text - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<size_t>(got);
    if (used == sizeof text - 1) break;
  }
  close(helper.answer);
  if ((outcome.cancelled || waitFailed) && helperFd >= 0) EndHelperTree(pid, helperFd);
  if (helperFd >= 0) close(helperFd);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (outcome.cancelled || waitFailed) return outcome;
  text[used] = '\0';
  char* end = nullptr;
  long rc = std::strtol(text, &end, 10);
  if (sent && end != text && *end == '\n') outcome.rc = static_cast<int>(rc);
  return outcome;
}

std::string PamService() {
  const char* service = std::getenv("WINPLAT_PAM_SERVICE");
  return service && *service ? service : "kivoagent";
}

bool IsLocalDomain(LPCWSTR domain) {
  if (!domain || !*domain || std::wcscmp(domain, L".") == 0) return true;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return false;
  std::wstring wideHost = text::Widen(host, std::strlen(host));
  size_t dot = wideHost.find(L'.');
  return _wcsicmp(domain, wideHost.c_str()) == 0 ||
         (dot != std::wstring::npos && _wcsicmp(domain, wideHost.substr(0, dot).c_str()) == 0);
}

DWORD ErrorOfPam(int rc) {
  switch (rc) {
    case PAM_ACCT_EXPIRED: return ERROR_ACCOUNT_EXPIRED;
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_AUTHTOK_EXPIRED: return ERROR_PASSWORD_EXPIRED;
    case PAM_PERM_DENIED: return ERROR_ACCOUNT_RESTRICTION;
    case PAM_BUF_ERR: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_LOGON_FAILURE;  // a wrong password and an unknown account look the same
  }
}

// Descriptors a PAM transaction may need at once (the module opens the account databases, a
// helper takes a pipe); with fewer free, a failed logon says nothing about the password.
constexpr int kLogonDescriptors = 8;

// True when fewer than `needed` descriptors can be opened now, for want of descriptors.
bool DescriptorsExhausted(int needed) {
  std::vector<int> opened;
  bool exhausted = false;
  while (static_cast<int>(opened.size()) < needed) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      exhausted = errno == EMFILE || errno == ENFILE;
      break;
    }
    opened.push_back(fd);
  }
  for (int fd : opened) close(fd);
  return exhausted;
}

// The error of a logon that failed with `error`: the real cause when the process ran out of
// descriptors, which PAM modules report as a plain authentication failure.
DWORD ErrorOfFailedLogon(DWORD error) {
  if (error == ERROR_LOGON_FAILURE && DescriptorsExhausted(kLogonDescriptors)) return ERROR_TOO_MANY_OPEN_FILES;
  return error;
}

bool LookUpAccount(const std::string& name, struct passwd* entry, std::vector<char>* storage) {
  storage->resize(16384);
  struct passwd* result = nullptr;
  return getpwnam_r(name.c_str(), entry, storage->data(), storage->size(), &result) == 0 && result;
}

bool LookUpUid(uid_t uid, struct passwd* entry, std::vector<char>* storage) {
  storage->resize(16384);
  struct passwd* result = nullptr;
  return getpwuid_r(uid, entry, storage->data(), storage->size(), &result) == 0 && result;
}

std::vector<gid_t> GroupsOf(const char* user, gid_t primary) {
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  while (getgrouplist(user, primary, groups.data(), &count) < 0) groups.resize(static_cast<size_t>(count));
  groups.resize(static_cast<size_t>(count));
  return groups;
}

// The password-database entry of a token's account; false with the last error set when the
// handle is no token or the account is gone.
bool AccountOfToken(HANDLE token, struct passwd* entry, std::vector<char>* storage) {
  TokenIdentity identity;
  if (!TokenIdentityFromHandle(token, &identity)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!LookUpUid(identity.uid, entry, storage)) {
    SetLastError(ERROR_NO_SUCH_USER);
    return false;
  }
  return true;
}

class Profile : public Object {
 public:
  explicit Profile(uid_t uid) : Object(ObjectType::Profile), uid_(uid) {}
  const wchar_t* TypeName() const override { return L"Key"; }
  uid_t uid() const { return uid_; }

 private:
  uid_t uid_;
};

}  // namespace
}  // namespace winplat

using namespace winplat;

extern "C" {

BOOL WINAPI LogonUserW(LPCWSTR user, LPCWSTR domain, LPCWSTR password, DWORD logonType, DWORD logonProvider,
                       PHANDLE token) {
  WINPLAT_INJECT("LogonUserW", FALSE);
  if (!user || !*user || !password || !token) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (token) *token = nullptr;
  if (logonType < LOGON32_LOGON_INTERACTIVE || logonType > LOGON32_LOGON_SERVICE ||
      logonProvider != LOGON32_PROVIDER_DEFAULT) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name = text::Narrow(user, std::wcslen(user));
  if (!IsLocalDomain(domain)) name += "@" + text::Narrow(domain, std::wcslen(domain));
  Secret secret;
  {
    std::string clear = text::Narrow(password, std::wcslen(password));
    secret.bytes.assign(clear.begin(), clear.end());
    secret.bytes.push_back('\0');
    explicit_bzero(clear.data(), clear.size());
  }
  // Without the descriptors a transaction needs, PAM fails as for a wrong password (and libpam
  // leaks what it had set up): say what is wrong instead, before starting one.
  if (DescriptorsExhausted(kLogonDescriptors)) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return FALSE;
  }
  const HelperOutcome outcome = AuthenticateInHelper(PamService(), name, secret);
  if (outcome.missing) {
    SetLastError(ERROR_FILE_NOT_FOUND);  // the logon helper is not installed beside the platform
    return FALSE;
  }
  if (outcome.cancelled) {
    SetLastError(ERROR_OPERATION_ABORTED);  // CancelSynchronousIo of this thread
    return FALSE;
  }
  if (outcome.rc != PAM_SUCCESS) {
    SetLastError(ErrorOfFailedLogon(ErrorOfPam(outcome.rc)));
    return FALSE;
  }
  // PAM may have mapped the name: the account is the one the password database knows.
  struct passwd entry;
  std::vector<char> storage;
  if (!LookUpAccount(name, &entry, &storage)) {
    SetLastError(ErrorOfFailedLogon(ERROR_LOGON_FAILURE));
    return FALSE;
  }
  *token = CreateTokenHandle(entry.pw_uid, entry.pw_gid, GroupsOf(entry.pw_name, entry.pw_gid));
  return TRUE;
}

BOOL WINAPI CancelSynchronousIo(HANDLE thread) {
  WINPLAT_INJECT("CancelSynchronousIo", FALSE);
  DWORD tid = 0, pid = 0, error = 0;
  if (!ThreadIdentity(thread, THREAD_TERMINATE, &tid, &pid, &error)) return Fail(error);
  // The one synchronous operation here that can wait without end is a logon's wait for its
  // helper; a thread in no such wait, or of another process, has nothing to cancel.
  if (pid != static_cast<DWORD>(getpid()) || !CancellableWait::Cancel(tid)) return Fail(ERROR_NOT_FOUND);
  return TRUE;
}

BOOL WINAPI LoadUserProfileW(HANDLE token, LPPROFILEINFOW profileInfo) {
  WINPLAT_INJECT("LoadUserProfileW", FALSE);
  if (!profileInfo || profileInfo->dwSize != sizeof(PROFILEINFOW) || !profileInfo->lpUserName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A Linux account has no profile to load: the handle only records that one was asked for, so
  // that it is unloaded for the same account.
  struct passwd entry;
  std::vector<char> storage;
  if (!AccountOfToken(token, &entry, &storage)) return FALSE;
  profileInfo->hProfile = handles::Insert(std::make_shared<Profile>(entry.pw_uid));
  return TRUE;
}

BOOL WINAPI UnloadUserProfile(HANDLE token, HANDLE profile) {
  WINPLAT_INJECT("UnloadUserProfile", FALSE);
  TokenIdentity identity;
  auto object = handles::LookupAs<Profile>(profile, ObjectType::Profile);
  if (!TokenIdentityFromHandle(token, &identity) || !object ||
      object->uid() != identity.uid) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  handles::Remove(profile);
  return TRUE;
}

BOOL WINAPI CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit) {
  WINPLAT_INJECT("CreateEnvironmentBlock", FALSE);
  if (!environment) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *environment = nullptr;
  std::map<std::string, std::string> vars;
  extern char** environ;
  if (inherit)
    for (char** e = environ; e && *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      if (eq && eq != *e) vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
  if (token) {
    struct passwd entry;
    std::vector<char> storage;
    if (!AccountOfToken(token, &entry, &storage)) return FALSE;
    vars["HOME"] = entry.pw_dir;
    vars["USER"] = entry.pw_name;
    vars["LOGNAME"] = entry.pw_name;
    vars["SHELL"] = entry.pw_shell && *entry.pw_shell ? entry.pw_shell : "/bin/sh";
    vars["PATH"] = entry.pw_uid == 0 ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                                     : "/usr/local/bin:/usr/bin:/bin";
  }
  std::wstring block;
  for (const auto& [name, value] : vars) {
    block += text::Widen(name + "=" + value);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  void* memory = HeapAlloc(GetProcessHeap(), 0, block.size() * sizeof(wchar_t));
  if (!memory) return FALSE;
  std::wmemcpy(static_cast<wchar_t*>(memory), block.data(), block.size());
  *environment = memory;
  return TRUE;
}

BOOL WINAPI DestroyEnvironmentBlock(LPVOID environment) {
  if (!environment) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return HeapFree(GetProcessHeap(), 0, environment);
}

}  // extern "C"
