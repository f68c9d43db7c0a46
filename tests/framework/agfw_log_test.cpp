// Tests of the framework's logging calls as an agent makes them, and of the sinks that receive them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "capture_fixture.h"
#include "kivoagfw.h"
#include "kivoagfw_host.h"
#include "winplat/testing.h"
#include "winplat/win32.h"

namespace {

using kivoagfw::LogRecord;
using kivoagfw::RecordKind;

// The capture, with no resource current and the clock running when a test ends; the sinks a
// test adds go with the capture's.
class FrameworkLogTest : public CaptureFixture {
 protected:
  // The base call comes first so that the capture's sink is registered before a test logs. The
  // resource is per thread and the tests share one thread, so it starts empty whatever ran before.
  void SetUp() override {
    CaptureFixture::SetUp();
    kivoagfw::SetCurrentResource("");
  }
  void TearDown() override {
    // Also drops sinks left by a test that stopped early at a failed ASSERT. The base TearDown
    // then removes a sink that is already unregistered.
    kivoagfw::RemoveAllSinks();
    kivoagfw::SetCurrentResource("");
    // Most tests never freeze the clock, so it is released only if frozen; left frozen, it would
    // stand still for the tests that follow.
    if (winplat::testing::ClockFrozen()) {
      winplat::testing::UnfreezeClock();
    }
    CaptureFixture::TearDown();
  }
};

TEST_F(FrameworkLogTest, NumberedMessageCarriesEverythingTheAgentPassed) {
  KivoAgSetLogCategory(55020);
  kivoagfw::SetCurrentResource("QM1");
  // Frozen before the time is read, so the record's timestamp can be compared for equality instead
  // of within a tolerance.
  winplat::testing::FreezeClock();
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // A FILETIME counts 100-nanosecond ticks in two 32-bit halves. The high half is widened before
  // the shift, and dividing by 10000 turns ticks into milliseconds.
  const uint64_t expectedMs =
      ((static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime) - 116444736000000000ULL) / 10000;

  // In a wide format %s takes wide text and %S narrow text. INT64_MIN would show a value cut to 32
  // bits, and the precision in %.08X pads BEEF to 0000BEEF.
  KivoAgLogMsg2(KIVOAG_SEV_FAILURE, "Online", "webspheremq", 321, 20042, 0,
                L"(%d) Queue manager %s of %S failed at %I64d, code 0x%.08X", 5, L"QM1", "Grüße", INT64_MIN, 0xBEEFu);

  auto messages = sink->Messages();
  // ASSERT, not EXPECT: with no record, messages[0] below would read past the end.
  ASSERT_EQ(messages.size(), 1u);
  const LogRecord& record = messages[0];
  EXPECT_EQ(record.kind, RecordKind::Message);
  EXPECT_EQ(record.severity, 1);
  EXPECT_EQ(record.function, "Online");
  EXPECT_EQ(record.file, "webspheremq");
  EXPECT_EQ(record.line, 321);
  EXPECT_EQ(record.messageId, 20042);
  EXPECT_EQ(record.category, 55020);
  EXPECT_EQ(kivoagfw::LogCategory(), 55020);
  EXPECT_EQ(record.resource, "QM1");
  EXPECT_EQ(record.timestampMs, expectedMs);
  EXPECT_EQ(record.text, "(5) Queue manager QM1 of Grüße failed at -9223372036854775808, code 0x0000BEEF");
}

// The é after 5000 letters and the bar after the argument show that neither the argument nor the
// format's tail is cut: 5003 bytes in UTF-8.
TEST_F(FrameworkLogTest, LongMessagesArriveWhole) {
  std::wstring text(5000, L'x');
  text += L"é";
  KivoAgLogMsg2(KIVOAG_SEV_NOTICE, "Online", "webspheremq", 1, 20001, 0, L"%s|", text.c_str());
  auto messages = sink->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, std::string(5000, 'x') + "é|");
}

// A message is delivered even when its format cannot be used: a fixed prefix is followed by the
// raw format, or by (null) for a null one. Null function and file names arrive as empty strings.
TEST_F(FrameworkLogTest, BadFormatsAreReportedInTheText) {
  KivoAgLogMsg2(KIVOAG_SEV_WARNING, "Monitor", "webspheremq", 2, 20002, 0, L"value %y", 3);
  KivoAgLogMsg2(KIVOAG_SEV_WARNING, "Monitor", "webspheremq", 3, 20003, 0, nullptr);
  KivoAgLogMsg2(KIVOAG_SEV_WARNING, nullptr, nullptr, 4, 20004, 0, L"no names");
  auto messages = sink->Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].text, "Invalid message format: value %y");
  EXPECT_EQ(messages[1].text, "Invalid message format: (null)");
  EXPECT_EQ(messages[2].function, "");
  EXPECT_EQ(messages[2].file, "");
  EXPECT_EQ(messages[2].text, "no names");
}

TEST_F(FrameworkLogTest, DebugLinesKeepTagFlagsAndText) {
  KivoAgResLogMsg2(KIVOAG_TAG_TRACE, "Online", "webspheremq", 10, 0, L"Online::Validating arguments. ü");
  KivoAgResLogMsg2(KIVOAG_TAG_DUMP, "KLibThreadLogQueue::Dump", "LibLogger", 206, KIVOAG_FLAG_DUMP, L"dump");
  // A null text in a debug line gives an empty text, not the error text that a numbered message
  // gets.
  KivoAgResLogMsg2(KIVOAG_TAG_DUMP, nullptr, nullptr, 0, KIVOAG_FLAG_DUMP, nullptr);

  auto traces = sink->DebugLines(KIVOAG_TAG_TRACE);
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].kind, RecordKind::Debug);
  EXPECT_EQ(traces[0].text, "Online::Validating arguments. ü");
  EXPECT_EQ(traces[0].flags, 0u);
  EXPECT_EQ(traces[0].line, 10);

  auto dumps = sink->DebugLines(KIVOAG_TAG_DUMP);
  ASSERT_EQ(dumps.size(), 2u);
  EXPECT_EQ(dumps[0].function, "KLibThreadLogQueue::Dump");
  EXPECT_EQ(dumps[0].flags, 512u);
  EXPECT_EQ(dumps[1].text, "");
  EXPECT_TRUE(sink->Messages().empty());
}

TEST_F(FrameworkLogTest, CurrentResourceBelongsToTheCallingThread) {
  kivoagfw::SetCurrentResource("QM.main");
  std::string otherBefore;
  std::thread other([&] {
    otherBefore = kivoagfw::CurrentResource();
    KivoAgResLogMsg2(KIVOAG_TAG_TRACE, "Monitor", "webspheremq", 1, 0, L"unset");
    kivoagfw::SetCurrentResource("QM.other");
    KivoAgResLogMsg2(KIVOAG_TAG_TRACE, "Monitor", "webspheremq", 2, 0, L"other");
  });
  // Joining here fixes the order of the records, the other thread's two before this one's, and
  // makes otherBefore readable without a race.
  other.join();
  KivoAgResLogMsg2(KIVOAG_TAG_TRACE, "Online", "webspheremq", 3, 0, L"main");

  EXPECT_EQ(otherBefore, "");
  EXPECT_EQ(kivoagfw::CurrentResource(), "QM.main");
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].resource, "");
  EXPECT_EQ(records[1].resource, "QM.other");
  EXPECT_EQ(records[2].resource, "QM.main");
}

TEST_F(FrameworkLogTest, EverySinkReceivesUntilRemoved) {
  auto second = std::make_shared<kivoagfw::CaptureSink>();
  kivoagfw::AddSink(second);
  kivoagfw::AddSink(nullptr);  // ignored
  KivoAgResLogMsg2(KIVOAG_TAG_TRACE, "F", "f", 1, 0, L"both");
  kivoagfw::RemoveSink(second);
  KivoAgResLogMsg2(KIVOAG_TAG_TRACE, "F", "f", 2, 0, L"first only");
  kivoagfw::RemoveAllSinks();
  KivoAgResLogMsg2(KIVOAG_TAG_TRACE, "F", "f", 3, 0, L"nobody");

  // Removal stops delivery but keeps what was captured: the fixture's sink holds "both" and "first
  // only", the second one just "both".
  ASSERT_EQ(sink->Records().size(), 2u);
  EXPECT_EQ(sink->Records()[1].text, "first only");
  ASSERT_EQ(second->Records().size(), 1u);
  EXPECT_EQ(second->Records()[0].text, "both");
  sink->Clear();
  EXPECT_TRUE(sink->Records().empty());
}

TEST_F(FrameworkLogTest, ConcurrentCallersLoseNothing) {
  const int kThreads = 8;
  const int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t] {
      kivoagfw::SetCurrentResource("QM" + std::to_string(t));
      for (int i = 0; i < kEach; ++i) {
        if (i % 2 == 0) {
          KivoAgLogMsg2(KIVOAG_SEV_NOTICE, "Monitor", "webspheremq", i, 20100, 0, L"%d/%d", t, i);
        } else {
          KivoAgResLogMsg2(KIVOAG_TAG_TRACE, "Monitor", "webspheremq", i, 0, L"trace");
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(sink->Records().size(), static_cast<size_t>(kThreads * kEach));
  // Even values of i log messages and odd ones traces, so 8 threads of 200 calls give 1600
  // records, 800 of them messages.
  EXPECT_EQ(sink->Messages().size(), static_cast<size_t>(kThreads * kEach / 2));
  for (const LogRecord& record : sink->Messages()) {
    // Thread 3 writes texts such as "3/4" under resource "QM3"; both sides reduce to "3". A
    // difference would mean a record carries another thread's resource.
    EXPECT_EQ(record.text.substr(0, record.text.find('/')), record.resource.substr(2));
  }
}

}  // namespace
