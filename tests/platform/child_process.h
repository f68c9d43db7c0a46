// A child of the test program, started the Windows way: CreateProcessW re-runs this program (or
// a copy of it) with "--child ARGUMENTS", and the child is killed and waited for when the test
// is done with it. The tests of the platform and of the class library share it on both sides.
#pragma once

#include <initializer_list>
#include <string>

#include "winplat/win32.h"
#ifndef _WIN32
#include <unistd.h>
#endif

// The path of this program: on Windows as GetModuleFileNameW reports it, on Linux its
// /proc/self/exe (the platform offers no module file name of its own).
inline std::wstring SelfPath() {
#ifdef _WIN32
  std::wstring path(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return path;
#else
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  std::string narrow(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  std::wstring path(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, narrow.c_str(), static_cast<int>(narrow.size()), nullptr, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, narrow.c_str(), static_cast<int>(narrow.size()), path.data(), static_cast<int>(path.size()));
  return path;
#endif
}

// This program's path, in UTF-8.
inline std::string SelfExe() {
  const std::wstring path = SelfPath();
  std::string narrow(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, path.c_str(), static_cast<int>(path.size()), nullptr, 0, nullptr, nullptr)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path.c_str(), static_cast<int>(path.size()), narrow.data(), static_cast<int>(narrow.size()), nullptr, nullptr);
  return narrow;
}

class SelfChild {
 public:
  // `program` (this program or a copy of it) runs with "--child " + `arguments`.
  SelfChild(const std::wstring& program, const std::wstring& arguments) {
    std::wstring line = L"\"" + program + L"\" --child " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    started_ = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info_) != FALSE;
#ifdef _WIN32
    // Windows returns before the child's modules are loaded, and until then its module list
    // cannot be read (ERROR_PARTIAL_COPY; Wine lists no module yet): wait for its executable,
    // as a Linux child has its program at once.
    for (int i = 0; started_ && i < 10000; ++i) {
      HMODULE module = nullptr;
      DWORD needed = 0;
      if ((EnumProcessModules(info_.hProcess, &module, sizeof module, &needed) && needed >= sizeof module) ||
          WaitForSingleObject(info_.hProcess, 0) == WAIT_OBJECT_0)
        break;
      Sleep(1);
    }
#endif
  }
  explicit SelfChild(const std::wstring& arguments) : SelfChild(SelfPath(), arguments) {}
  // The arguments one by one (ASCII words, as the child modes are).
  explicit SelfChild(std::initializer_list<const char*> args) : SelfChild(SelfPath(), Join(args)) {}
  ~SelfChild() {
    if (!started_) return;
    TerminateProcess(info_.hProcess, 1);
    WaitForSingleObject(info_.hProcess, 10000);
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
  }
  SelfChild(const SelfChild&) = delete;
  SelfChild& operator=(const SelfChild&) = delete;

  bool Started() const { return started_; }
  DWORD Pid() const { return info_.dwProcessId; }
  DWORD pid() const { return info_.dwProcessId; }
  DWORD Tid() const { return info_.dwThreadId; }
  HANDLE Process() const { return info_.hProcess; }
  // Ends the child with `code` and waits until it has ended.
  void Kill(UINT code) {
    TerminateProcess(info_.hProcess, code);
    WaitForSingleObject(info_.hProcess, 10000);
  }
  // Waits until the child has ended; its own handle keeps the ended process for the test.
  void AwaitZombie() { WaitForSingleObject(info_.hProcess, 10000); }

 private:
  static std::wstring Join(std::initializer_list<const char*> args) {
    std::wstring joined;
    for (const std::string arg : args) joined += (joined.empty() ? L"" : L" ") + std::wstring(arg.begin(), arg.end());
    return joined;
  }

  bool started_ = false;
  PROCESS_INFORMATION info_{};
};
