// Shared pieces of the agent's fuzzers: traces enabled as the agent enables them, a sink that
// takes every record the framework builds, and the splitting of an input into text fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "LibLogger.h"
#include "kivoagfw_host.h"
#include "webspheremqlog.h"

namespace fuzz {

// Reads every record so that a text the framework built wrongly is touched by the sanitizers.
class DiscardSink : public kivoagfw::Sink {
 public:
  void Write(const kivoagfw::LogRecord& record) override {
    for (char c : record.text) checksum_ += static_cast<unsigned char>(c);
  }

 private:
  unsigned checksum_ = 0;
};

// Once per process: the agent's log implementation, a trace queue for the fuzzing thread, and the
// sink. Each input then runs with traces formatted, queued and forwarded as in an entry point.
inline void SetUpAgentTraces() {
  static bool done = [] {
    g_KLibLogger.SetLogImpl(&g_WebsphereMQLog);
    g_KLibLogger.StartThreadLog();
    kivoagfw::AddSink(std::make_shared<DiscardSink>());
    return true;
  }();
  (void)done;
}

// After each input: the queue is emptied so that it never grows across inputs.
inline void EndInput() { g_KLibLogger.EndThreadLog(); }

// The input cut at each '\n' into at most `most` fields; the last field keeps the rest, newlines
// included.
inline std::vector<std::string> SplitFields(const uint8_t* data, size_t size, size_t most) {
  std::vector<std::string> fields;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\n' && fields.size() + 1 < most) {
      fields.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  fields.push_back(current);
  return fields;
}

// Text as a C string carries it: up to its first NUL.
inline std::string UpToNul(const std::string& text) { return std::string(text.c_str()); }

// A broken property of the code under test: says which, and aborts so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::abort();
}

}  // namespace fuzz
