// Real child processes for the process tests: this test binary re-runs itself as the child
// ("--child MODE ...") and does what the mode says, so every test works on genuine processes.
#pragma once

#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "support.h"
#include "utf8_wide.h"
#ifndef _WIN32
#include "procfs.h"
#endif

// A scratch directory every account may enter, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    static int counter = 0;
    std::error_code error;
    const std::filesystem::path path = std::filesystem::temp_directory_path(error) /
        ("klib-process-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter));
    if (!error && std::filesystem::create_directory(path, error)) {
      path_ = path.string();
      std::filesystem::permissions(path, std::filesystem::perms::all & ~std::filesystem::perms::group_write &
                                             ~std::filesystem::perms::others_write, error);
    }
  }
  ~ScratchDir() {
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
  }
  const std::string& Path() const { return path_; }

  // A copy of this binary at `relative` below the directory (not a link: the path a process
  // reports is the one it was started from), readable and runnable by every account.
  std::string PlaceChild(const std::string& relative) const {
    namespace fs = std::filesystem;
    const fs::path path = fs::path(path_) / fs::path(relative).make_preferred();
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    fs::copy_file(fs::path(SelfPath()), path, fs::copy_options::overwrite_existing, error);
    for (fs::path dir = path.parent_path(); dir.string().size() > path_.size(); dir = dir.parent_path())
      fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                               fs::perms::group_exec, fs::perm_options::add, error);
    fs::permissions(path, fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                              fs::perms::group_exec, fs::perm_options::add, error);
    return path.string();
  }

 private:
  std::string path_;
};

// A child started with CreateProcessW; killed and closed when the test is done with it.
// `program` is the executable, `arguments` what follows "--child".
class Child : public SelfChild {
 public:
  Child(const std::string& program, const std::wstring& arguments) : SelfChild(Wide(program), arguments) {}
  explicit Child(const std::wstring& arguments) : SelfChild(arguments) {}
};

// A child that has ended, its process handle kept: while the handle is open its identifier
// still names that ended process and opens nothing, even when Linux has already handed the
// number to a new process.
class EndedChild {
 public:
  EndedChild() : child_(L"exit 0") { WaitForSingleObject(child_.Process(), 10000); }
  bool Started() const { return child_.Started(); }
  DWORD Pid() const { return child_.Pid(); }

 private:
  Child child_;
};

// An identifier that no process or thread holds and none will be given while the tests run:
// once its counter has passed 300, Linux never hands out the identifiers below 300 again (they
// are the boot's). 0 when there is none, as in a young pid namespace whose counter is still low.
inline DWORD IdentifierNeverGivenOut() {
#ifdef _WIN32
  return 0;  // Windows hands identifiers out in no order a test could rely on
#else
  long last = 0;
  std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
  if (last < 300) {
    return 0;
  }
  for (DWORD id = 299; id >= 2; --id) {
    if (!harness::ReadProcStat(static_cast<pid_t>(id))) {
      return id;
    }
  }
  return 0;
#endif
}

// Runs `round` until one round can judge. A check that an ended process or thread is no longer
// found looks it up by its identifier, which Linux may hand to a new process at once; a round
// that finds the identifier held by another process (`round` returns false before asserting)
// proves nothing and is run again with a new child. Fails when no round could judge.
inline void UntilTheIdentifierStaysFree(const std::function<bool()>& round) {
  for (int i = 0; i < 20; ++i) {
    if (round()) {
      return;
    }
  }
  ADD_FAILURE() << "in every round the identifier had gone to another process at once";
}

// Whether a process of the system is a kernel thread (it has no executable).
inline bool IsKernelThread(DWORD pid) {
#ifdef _WIN32
  return false;  // Windows has no such processes
#else
  char buffer[16];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  struct stat st;
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && readlink(link.c_str(), buffer, sizeof buffer) < 0;
#endif
}

// The account this program runs as: the SID of its token in text, its name and its domain. On
// Linux the platform's own mapping of the user id (S-1-22-1-UID), the passwd entry and the host
// name's first label; on Windows the system's answers for the process token.
#ifdef _WIN32
inline std::wstring OwnAccountSid() {
  HANDLE token = nullptr;
  std::wstring text;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    BYTE buffer[512];
    DWORD length = 0;
    LPWSTR sid = nullptr;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
      text = sid;
      LocalFree(sid);
    }
    CloseHandle(token);
  }
  return text;
}
inline std::wstring OwnAccountName() {
  WCHAR name[257];
  DWORD length = 257;
  return GetUserNameW(name, &length) ? std::wstring(name) : std::wstring();
}
inline std::wstring OwnAccountDomain() {
  WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
  return GetComputerNameW(name, &length) ? std::wstring(name) : std::wstring();
}
// Whether the process token holds SeDebugPrivilege, as the administrator's does.
inline bool RunsAsAdministrator() {
  HANDLE token = nullptr;
  bool holds = false;
  LUID debug;
  if (LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &debug) && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    BYTE buffer[4096];
    DWORD length = 0;
    if (GetTokenInformation(token, TokenPrivileges, buffer, sizeof buffer, &length)) {
      const TOKEN_PRIVILEGES* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer);
      for (DWORD i = 0; i < privileges->PrivilegeCount; ++i)
        holds = holds || (privileges->Privileges[i].Luid.LowPart == debug.LowPart &&
                          privileges->Privileges[i].Luid.HighPart == debug.HighPart);
    }
    CloseHandle(token);
  }
  return holds;
}
#else
inline std::wstring OwnAccountSid() { return L"S-1-22-1-" + std::to_wstring(geteuid()); }
inline std::wstring OwnAccountName() {
  struct passwd* account = getpwuid(geteuid());
  return account != nullptr ? Wide(account->pw_name) : std::wstring();
}
inline std::wstring OwnAccountDomain() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return Wide(std::string(host).substr(0, std::string(host).find('.')));
}
inline bool RunsAsAdministrator() { return geteuid() == 0; }
#endif

inline std::string NarrowText(const wchar_t* text) {
  std::string narrow;
  for (const wchar_t* p = text; p != nullptr && *p != L'\0'; ++p) {
    narrow += static_cast<char>(*p);
  }
  return narrow;
}
