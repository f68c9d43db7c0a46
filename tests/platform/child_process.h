// A child of the test program, started the Windows way: CreateProcessW re-runs this program with
// "--child ARGS..." (see main.cpp), and the child is killed and waited for when the test is done.
#pragma once

#include <string>
#include <vector>

#include "winplat/win32.h"

// The path of this program, as Windows reports it.
inline std::wstring SelfPath() {
  std::wstring path(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return path;
}

class SelfChild {
 public:
  explicit SelfChild(const std::vector<std::string>& args) {
    std::wstring line = L"\"" + SelfPath() + L"\" --child";
    for (const std::string& arg : args) line += L" " + std::wstring(arg.begin(), arg.end());  // ASCII modes
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    started_ = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info_) != FALSE;
  }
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
  DWORD pid() const { return info_.dwProcessId; }
  HANDLE Process() const { return info_.hProcess; }
  // Waits until the child has ended; its own handle keeps the ended process for the test.
  void AwaitZombie() { WaitForSingleObject(info_.hProcess, 10000); }

 private:
  bool started_ = false;
  PROCESS_INFORMATION info_{};
};
