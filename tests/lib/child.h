// Real child processes for the process tests: this test binary re-runs itself as the child
// ("--child MODE ...") and does what the mode says, so every test works on genuine processes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "procfs.h"
#include "support.h"

// Runs the child modes; main() hands over to it when the first argument is "--child".
int ChildMain(int argc, char** argv);

inline std::wstring Wide(const std::string& text) {
  std::wstring wide;
  int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
  wide.resize(static_cast<size_t>(length));
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

inline std::string SelfExe() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

// A scratch directory every account may enter, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/klib-process-XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
      path_ = pattern;
      chmod(path_.c_str(), 0755);
    }
  }
  ~ScratchDir() {
    if (!path_.empty()) {
      std::system(("rm -rf '" + path_ + "'").c_str());
    }
  }
  const std::string& Path() const { return path_; }

  // A copy of this binary at `relative` below the directory (not a link: the path a process
  // reports is the one it was started from).
  std::string PlaceChild(const std::string& relative) const {
    std::string path = path_ + "/" + relative;
    std::string parent = path.substr(0, path.find_last_of('/'));
    std::system(("mkdir -p '" + parent + "' && cp '" + SelfExe() + "' '" + path + "' && chmod -R a+rX '" + path_ + "'")
                    .c_str());
    return path;
  }

 private:
  std::string path_;
};

// A child started with CreateProcessW; killed and closed when the test is done with it.
class Child {
 public:
  // `program` is the executable, `arguments` what follows "--child".
  Child(const std::string& program, const std::wstring& arguments) {
    std::wstring line = L"\"" + Wide(program) + L"\" --child " + arguments;
    STARTUPINFOW startupInfo;
    memset(&startupInfo, 0, sizeof(startupInfo));
    startupInfo.cb = sizeof(startupInfo);
    memset(&info_, 0, sizeof(info_));
    started_ = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startupInfo,
                              &info_) != FALSE;
  }
  explicit Child(const std::wstring& arguments) : Child(SelfExe(), arguments) {}
  ~Child() {
    if (started_) {
      TerminateProcess(info_.hProcess, 1);
      WaitForSingleObject(info_.hProcess, 10000);
      CloseHandle(info_.hThread);
      CloseHandle(info_.hProcess);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return started_; }
  DWORD Pid() const { return info_.dwProcessId; }
  DWORD Tid() const { return info_.dwThreadId; }
  HANDLE Process() const { return info_.hProcess; }
  // Ends the child with `code` and waits until it has ended.
  void Kill(UINT code) {
    TerminateProcess(info_.hProcess, code);
    WaitForSingleObject(info_.hProcess, 10000);
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION info_;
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
  char buffer[16];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  struct stat st;
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && readlink(link.c_str(), buffer, sizeof buffer) < 0;
}

inline std::string NarrowText(const wchar_t* text) {
  std::string narrow;
  for (const wchar_t* p = text; p != nullptr && *p != L'\0'; ++p) {
    narrow += static_cast<char>(*p);
  }
  return narrow;
}
