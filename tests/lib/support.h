// Shared pieces of the class-library tests: a fixture that routes the global logger to the
// framework and captures what arrives, and a thread that holds a mutex on request.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LibLogger.h"
#include "kivoagfw.h"
#include "kivoagfw_host.h"
#include "winplat/win32.h"
#ifndef _WIN32
#include "winplat/testing.h"
#endif

#ifdef _WIN32
#include <ntstatus.h>

// Built for Windows (the tests under Wine) the platform is the system's own: no failure can be
// injected into it and no OS version set, so a test that does either starts with
// SKIP_WITHOUT_PLATFORM_CONTROLS and never reaches those calls (each fails the test if it did).
// The handle count is the process's own, which counts every open handle once as ours does.
namespace winplat::testing {
inline void FailCall(const char*, DWORD, int = 1) { ADD_FAILURE() << "no fault injection on Windows"; }
inline int PendingFailures(const char*) {
  ADD_FAILURE() << "no fault injection on Windows";
  return 0;
}
inline void SetOsVersion(DWORD, DWORD, DWORD) { ADD_FAILURE() << "no OS version to set on Windows"; }
inline void ResetOsVersion() {}
inline void ClearFaults() {}
inline size_t OpenHandleCount() {
  DWORD count = 0;
  EXPECT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &count));
  return count;
}
}  // namespace winplat::testing
// GetProcessHandleCount counts the process's open handles, and a running program has some (its
// standard handles at least); Wine keeps no count and answers 0.
inline bool HandleCountKnown() { return winplat::testing::OpenHandleCount() != 0; }
#define SKIP_WITHOUT_HANDLE_COUNT() \
  if (!HandleCountKnown()) GTEST_SKIP() << "Wine's GetProcessHandleCount answers 0, where Windows counts the open handles"
constexpr bool kCanInjectFaults = false;
#define SKIP_WITHOUT_PLATFORM_CONTROLS() \
  GTEST_SKIP() << "it injects failures or an OS version into the Linux platform layer (winplat/testing.h)"
#else
// Whether failures can be injected: tests whose main part holds on Windows too leave only
// their injected rows out there.
constexpr bool kCanInjectFaults = true;
#define SKIP_WITHOUT_PLATFORM_CONTROLS() static_cast<void>(0)
inline bool HandleCountKnown() { return true; }
#define SKIP_WITHOUT_HANDLE_COUNT() static_cast<void>(0)
#endif

// The object directory of a name without prefix: \BaseNamedObjects in session 0, where services
// (the cluster's agent process) run and where the platform keeps every process, and
// \Sessions\N\BaseNamedObjects in any other session, such as the one a program under Wine runs in.
inline std::wstring SessionObjectDirectory() {
  DWORD session = 0;
#ifdef _WIN32
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
#endif
  return session == 0 ? L"\\BaseNamedObjects" : L"\\Sessions\\" + std::to_wstring(session) + L"\\BaseNamedObjects";
}

// Trace lines reach the capture sink under tag 19, dumps under tag 20.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<kivoagfw::CaptureSink>();
    kivoagfw::AddSink(sink);
    previousImpl = g_KLibLogger.GetLogImpl();
    g_KLibLogger.SetLogImpl(&frameworkImpl);
    g_KLibLogger.StartThreadLog();
    g_KLibLogger.EndThreadLog();
  }

  void TearDown() override {
    winplat::testing::ClearFaults();
    g_KLibLogger.EndThreadLog();
    g_KLibLogger.SetLogImpl(previousImpl);
    kivoagfw::RemoveSink(sink);
  }

  std::vector<kivoagfw::LogRecord> Traces() const { return sink->DebugLines(KIVOAG_TAG_TRACE); }

  // The texts of the trace lines, in order.
  std::vector<std::string> TraceTexts() const {
    std::vector<std::string> texts;
    for (const kivoagfw::LogRecord& record : Traces()) {
      texts.push_back(record.text);
    }
    return texts;
  }

  std::shared_ptr<kivoagfw::CaptureSink> sink;
  KLibLogAgfwImpl frameworkImpl{KIVOAG_TAG_DUMP, KIVOAG_TAG_TRACE};
  KLibLogImpl* previousImpl = nullptr;
};

// What a violated precondition of the class library writes on standard error: the one line of
// its assertion in `file`. GoogleTest's own simple expressions on Windows know \\d but no
// brackets; POSIX's expressions the reverse.
inline std::string AssertionLinePattern(const std::string& file) {
#ifdef _WIN32
  return "^ASSERTION FAILED: file: " + file + " line \\d+\n$";
#else
  return "^ASSERTION FAILED: file: " + file + " line [0-9]+\n$";
#endif
}

// A name no other test process uses at the same time.
inline std::wstring UniqueName(const std::wstring& stem) {
  static int counter = 0;
  return stem + L"." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(++counter);
}

inline std::string Narrow(const std::wstring& text) {
  return std::string(text.begin(), text.end());  // test names are ASCII
}

// Takes a mutex on its own thread and keeps it until told to release it or to end while owning it.
class OwnerThread {
 public:
  explicit OwnerThread(HANDLE mutex) {
    std::promise<DWORD> acquired;
    std::future<DWORD> acquiredResult = acquired.get_future();
    std::future<bool> release = command_.get_future();
    thread_ = std::thread([mutex, acquired = std::move(acquired), release = std::move(release)]() mutable {
      acquired.set_value(WaitForSingleObject(mutex, INFINITE));
      if (release.get()) {
        ReleaseMutex(mutex);
      }
    });
    waitResult_ = acquiredResult.get();
  }

  ~OwnerThread() { Finish(true); }

  DWORD WaitResult() const { return waitResult_; }

  // Lets the thread give the mutex back (or not) and waits for it to end.
  void Finish(bool releaseFirst) {
    if (thread_.joinable()) {
      command_.set_value(releaseFirst);
      thread_.join();
    }
  }

 private:
  std::promise<bool> command_;
  std::thread thread_;
  DWORD waitResult_ = WAIT_FAILED;
};
