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
#include "winplat/testing.h"
#include "winplat/win32.h"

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
