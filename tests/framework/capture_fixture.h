// The capture of everything that reaches the framework during a test (messages, traces, dumps),
// shared by the framework's tests and the agent's, with the readers the tests ask it through.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kivoagfw.h"
#include "kivoagfw_host.h"

// Everything the framework receives during a test.
class CaptureFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<kivoagfw::CaptureSink>();
    kivoagfw::AddSink(sink);
  }
  void TearDown() override { kivoagfw::RemoveSink(sink); }

  std::vector<int> MessageIds() const {
    std::vector<int> ids;
    for (const kivoagfw::LogRecord& record : sink->Messages()) {
      ids.push_back(record.messageId);
    }
    return ids;
  }
  std::vector<std::string> MessageTexts() const {
    std::vector<std::string> texts;
    for (const kivoagfw::LogRecord& record : sink->Messages()) {
      texts.push_back(record.text);
    }
    return texts;
  }
  std::vector<std::string> Texts(int tag) const {
    std::vector<std::string> texts;
    for (const kivoagfw::LogRecord& record : sink->DebugLines(tag)) {
      texts.push_back(record.text);
    }
    return texts;
  }
  bool HasTrace(const std::string& text) const {
    for (const std::string& line : Texts(KIVOAG_TAG_TRACE)) {
      if (line == text) {
        return true;
      }
    }
    return false;
  }
  size_t CountId(int id) const {
    size_t count = 0;
    for (int each : MessageIds()) {
      count += each == id ? 1 : 0;
    }
    return count;
  }

  std::shared_ptr<kivoagfw::CaptureSink> sink;
};
