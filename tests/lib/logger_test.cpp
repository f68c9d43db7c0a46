// Tests of the trace logger: forwarding, the per-thread queues and their dumps, message limits,
// the bounded queue and its storage, the default implementation on standard output, and several
// threads at once.
#include <atomic>

#include "LibLogger.h"
#include "allocations.h"
#include "support.h"
#include "under_wine.h"

namespace {

using kivoagfw::LogRecord;

const char kStart[] = "*** Start of debug information dump for troubleshooting ***";
const char kEnd[] = "*** End of debug information dump for troubleshooting ***";
const char kFormatFailure[] = "Unknown error (_vsnwprintf is not able to put the message)";

// The narrow text of a %S argument and what it reads as. The C library converts it with its
// locale's code page: the platform's locale is UTF-8, as a Windows program's is after
// setlocale(LC_ALL, ".UTF8"). msvcrt.dll, which the programs under Wine use, has no UTF-8 locale
// (its C locale takes each byte as the character of that value), so there the text is ASCII.
#ifdef _WIN32
const char kNarrowArgument[] = "Gruesse";
#else
const char kNarrowArgument[] = "Grüße";
#endif

// Each test has a logger of its own that writes to the framework, as the agent's does.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<kivoagfw::CaptureSink>();
    kivoagfw::AddSink(sink);
    logger.SetLogImpl(&impl);
  }
  // Faults and sinks are registered outside the fixture; left in place, they would reach into the
  // next test.
  void TearDown() override {
    winplat::testing::ClearFaults();
    kivoagfw::RemoveSink(sink);
  }

  // Forwarded messages and dump entries land in the same sink and are told apart by their tag
  // alone.
  std::vector<LogRecord> Traces() const { return sink->DebugLines(KIVOAG_TAG_TRACE); }
  std::vector<LogRecord> Dumped() const { return sink->DebugLines(KIVOAG_TAG_DUMP); }

  static std::vector<std::string> Texts(const std::vector<LogRecord>& records) {
    std::vector<std::string> texts;
    for (const LogRecord& record : records) {
      texts.push_back(record.text);
    }
    return texts;
  }

  std::shared_ptr<kivoagfw::CaptureSink> sink;
  // The dump tag comes first, the trace tag second. Declared before the logger, which keeps a
  // pointer to it, so that it is destroyed after the logger.
  KLibLogAgfwImpl impl{KIVOAG_TAG_DUMP, KIVOAG_TAG_TRACE};
  KLibLogger logger;
};

// Logging before StartThreadLog is neither forwarded nor queued and returns 0, on the main thread
// as on another one.
TEST_F(LoggerTest, ThreadWithoutQueueCausesNoFrameworkCall) {
  EXPECT_EQ(logger.Log("webspheremq", 10, "Online", L"Online::lost"), 0);
  int otherResult = -1;
  std::thread other([&] { otherResult = logger.Log("webspheremq", 11, "Monitor", L"Monitor::lost"); });
  // The join makes `otherResult` safe to read here.
  other.join();
  EXPECT_EQ(otherResult, 0);

  // Dumping and ending without a queue do nothing either, and a queue started later is empty.
  logger.DumpThreadLog();
  logger.EndThreadLog();
  logger.StartThreadLog();
  logger.DumpThreadLog();
  EXPECT_TRUE(sink->Records().empty());
}

TEST_F(LoggerTest, MessageIsForwardedWithTheFullPathAndQueuedWithTheBaseName) {
  struct Case {
    const char* file;
    const char* forwarded;
    const char* queued;
  };
  const Case cases[] = {
      {"C:\\src\\agent\\webspheremq.cpp", "C:\\src\\agent\\webspheremq.cpp", "webspheremq.cpp"},
      {"webspheremqutil", "webspheremqutil", "webspheremqutil"},
      {"src/unix/style.cpp", "src/unix/style.cpp", "src/unix/style.cpp"},  // only backslashes separate
      {"ends\\", "ends\\", ""},
      {nullptr, "", ""},
  };
  logger.StartThreadLog();
  int line = 100;
  for (const Case& c : cases) {
    EXPECT_EQ(logger.Log(c.file, ++line, "Online", L"Online::%s %d %S %I64d", L"step", 7, kNarrowArgument, INT64_MIN), 1);
  }
  logger.DumpThreadLog();

  auto traces = Traces();
  auto dumped = Dumped();
  ASSERT_EQ(traces.size(), std::size(cases));
  ASSERT_EQ(dumped.size(), std::size(cases) + 2);
  line = 100;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].forwarded);
    ++line;
    EXPECT_EQ(traces[i].text, std::string("Online::step 7 ") + kNarrowArgument + " -9223372036854775808");
    EXPECT_EQ(traces[i].file, cases[i].forwarded);
    EXPECT_EQ(traces[i].function, "Online");
    EXPECT_EQ(traces[i].line, line);
    EXPECT_EQ(traces[i].flags, 0u);

    const LogRecord& entry = dumped[i + 1];
    EXPECT_EQ(entry.text, traces[i].text);
    EXPECT_EQ(entry.file, cases[i].queued);
    EXPECT_EQ(entry.function, "Online");
    EXPECT_EQ(entry.line, line);
    EXPECT_EQ(entry.flags, 512u);
  }
}

TEST_F(LoggerTest, LongMessagesAreCutTo999Characters) {
  logger.StartThreadLog();
  // Lengths on both sides of the limit: 998 and 999 pass whole, while 1000 and 1500 both come out
  // as 999 characters.
  const size_t lengths[] = {998, 999, 1000, 1500};
  for (size_t length : lengths) {
    std::wstring message;
    for (size_t i = 0; i < length; ++i) {
      // A running alphabet instead of one repeated letter, so that a lost or shifted character
      // changes the text. The last one kept, at index 998, is 'k' (998 % 26 = 10).
      message += static_cast<wchar_t>(L'a' + i % 26);
    }
    logger.Log("webspheremq", 1, "Monitor", L"%s", message.c_str());
  }
  logger.DumpThreadLog();

  auto traces = Traces();
  auto dumped = Dumped();
  ASSERT_EQ(traces.size(), std::size(lengths));
  ASSERT_EQ(dumped.size(), std::size(lengths) + 2);
  for (size_t i = 0; i < std::size(lengths); ++i) {
    std::string expected;
    for (size_t c = 0; c < std::min<size_t>(lengths[i], 999); ++c) {
      expected += static_cast<char>('a' + c % 26);
    }
    EXPECT_EQ(traces[i].text, expected) << lengths[i];
    EXPECT_EQ(dumped[i + 1].text, expected) << lengths[i];
  }
}

// An unknown conversion makes the call fail (Microsoft, format specification syntax: the
// invalid-parameter handler is invoked and the function returns -1).
TEST_F(LoggerTest, UnusableFormatGivesTheFixedText) {
  if (UnderWine()) {
    GTEST_SKIP() << "Wine's msvcrt.dll copies an unknown conversion (%k) as its letter and formats the rest";
  }
  logger.StartThreadLog();
  const wchar_t* formats[] = {L"%k", L"value %d then %y", nullptr};
  for (const wchar_t* format : formats) {
    EXPECT_EQ(logger.Log("webspheremq", 5, "Clean", format, 12), 1);
  }
  logger.Log("webspheremq", 6, "Clean", L"fine again %d", 12);
  logger.DumpThreadLog();

  const std::vector<std::string> expected = {kFormatFailure, kFormatFailure, kFormatFailure, "fine again 12"};
  EXPECT_EQ(Texts(Traces()), expected);
  auto dumped = Texts(Dumped());
  ASSERT_EQ(dumped.size(), expected.size() + 2);
  EXPECT_EQ(std::vector<std::string>(dumped.begin() + 1, dumped.end() - 1), expected);
}

// Three entries and two markers make the five calls; the dump then leaves the queue empty.
TEST_F(LoggerTest, DumpOfThreeEntriesMakesFiveCallsAndEmptiesTheQueue) {
  logger.StartThreadLog();
  logger.DumpThreadLog();  // an empty queue writes nothing, not even the markers
  EXPECT_TRUE(Dumped().empty());

  logger.Log("C:\\agent\\webspheremq.cpp", 1, "Online", L"first");
  logger.Log("webspheremqutil", 2, "ProcessCheck", L"second");
  logger.Log("winutil", 3, "ExecuteCommand", L"third");
  logger.DumpThreadLog();

  auto dumped = Dumped();
  ASSERT_EQ(dumped.size(), 5u);
  struct Expected {
    const char* file;
    int line;
    const char* function;
    const char* text;
  };
  // The markers carry a file, line and function of the logger's own; 206 and 217 are compared
  // exactly and have to change together with what the logger reports.
  const Expected expected[] = {
      {"LibLogger", 206, "KLibThreadLogQueue::Dump", kStart},
      {"webspheremq.cpp", 1, "Online", "first"},
      {"webspheremqutil", 2, "ProcessCheck", "second"},
      {"winutil", 3, "ExecuteCommand", "third"},
      {"LibLogger", 217, "KLibThreadLogQueue::Dump", kEnd},
  };
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(dumped[i].file, expected[i].file);
    EXPECT_EQ(dumped[i].line, expected[i].line);
    EXPECT_EQ(dumped[i].function, expected[i].function);
    EXPECT_EQ(dumped[i].text, expected[i].text);
    EXPECT_EQ(dumped[i].tag, KIVOAG_TAG_DUMP);
    EXPECT_EQ(dumped[i].flags, 512u);
  }

  // With the capture cleared, a second dump would show entries that the first one had left in the
  // queue.
  sink->Clear();
  logger.DumpThreadLog();
  EXPECT_TRUE(sink->Records().empty());
}

// Ending discards what was queued but not the queue, so "before" is gone while "after" is kept
// without a new start.
TEST_F(LoggerTest, EndThreadLogEmptiesButKeepsTheQueue) {
  logger.StartThreadLog();
  logger.Log("webspheremq", 1, "Offline", L"before");
  logger.EndThreadLog();
  EXPECT_EQ(logger.Log("webspheremq", 2, "Offline", L"after"), 1);  // the queue still exists
  logger.StartThreadLog();                                          // and is not replaced
  logger.DumpThreadLog();
  EXPECT_EQ(Texts(Dumped()), (std::vector<std::string>{kStart, "after", kEnd}));
}

TEST_F(LoggerTest, ImplementationChoiceAndEnabledFlag) {
  // Tags that differ from the fixture's, so the records show which implementation wrote them.
  KLibLogAgfwImpl other(30, 29);
  logger.SetLogImpl(&other);
  logger.SetLogImpl(nullptr);  // changes nothing
  EXPECT_EQ(logger.GetLogImpl(), &other);

  logger.StartThreadLog();
  logger.Log("webspheremq", 1, "Online", L"to the other implementation");
  EXPECT_EQ(sink->DebugLines(29).size(), 1u);

  other.SetEnabled(false);  // still queued, no longer forwarded
  // 0 here means not forwarded rather than lost: the text still turns up in the dump below.
  EXPECT_EQ(logger.Log("webspheremq", 2, "Online", L"queued only"), 0);
  EXPECT_EQ(sink->DebugLines(29).size(), 1u);
  logger.DumpThreadLog();  // the dump writes whatever the flag says
  EXPECT_EQ(Texts(sink->DebugLines(30)),
            (std::vector<std::string>{kStart, "to the other implementation", "queued only", kEnd}));
  EXPECT_TRUE(Traces().empty());
}

TEST_F(LoggerTest, OldestEntriesAreDroppedPastTheLimitAndTheDumpSaysHowMany) {
  // Room for three entries. The five messages push out "entry 0" and "entry 1".
  KLibLogger small(3);
  small.SetLogImpl(&impl);
  small.StartThreadLog();
  for (int i = 0; i < 5; ++i) {
    small.Log("webspheremq", i, "Monitor", L"entry %d", i);
  }
  small.DumpThreadLog();
  auto dumped = Dumped();
  // Start marker, the notice about dropped entries, three entries, end marker.
  ASSERT_EQ(dumped.size(), 6u);
  EXPECT_EQ(dumped[0].text, kStart);
  EXPECT_EQ(dumped[1].text, "*** 2 older entries were dropped; the dump holds the latest 3 ***");
  EXPECT_EQ(dumped[1].file, "LibLogger");
  EXPECT_EQ(dumped[1].function, "KLibThreadLogQueue::Dump");
  EXPECT_EQ((std::vector<std::string>{dumped[2].text, dumped[3].text, dumped[4].text}),
            (std::vector<std::string>{"entry 2", "entry 3", "entry 4"}));
  EXPECT_EQ(dumped[5].text, kEnd);

  // The count starts again with the next call.
  sink->Clear();
  small.Log("webspheremq", 9, "Monitor", L"next call");
  small.DumpThreadLog();
  // No notice this time: the earlier dump has reset the count of dropped entries as well as the
  // queue.
  EXPECT_EQ(Texts(Dumped()), (std::vector<std::string>{kStart, "next call", kEnd}));
}

TEST_F(LoggerTest, DefaultLimitKeepsTenThousandEntries) {
  logger.StartThreadLog();
  impl.SetEnabled(false);  // keep the capture to the dump
  // Three more than the default limit, so messages 0 to 2 are dropped and the dump begins with
  // "3".
  const int kMessages = 10003;
  for (int i = 0; i < kMessages; ++i) {
    logger.Log("webspheremq", i, "Online", L"%d", i);
  }
  logger.DumpThreadLog();
  auto dumped = Dumped();
  // The 10000 entries plus two markers and the notice. Entries fill the indexes 2 to 10001, which
  // puts the last message, 10002, at 10001.
  ASSERT_EQ(dumped.size(), 10000u + 3);
  EXPECT_EQ(dumped[1].text, "*** 3 older entries were dropped; the dump holds the latest 10000 ***");
  EXPECT_EQ(dumped[2].text, "3");
  EXPECT_EQ(dumped[10001].text, "10002");
  EXPECT_EQ(dumped[10002].text, kEnd);
}

// The queue's storage is reused as entries are dropped and as calls end: whatever the sizes of the
// entries and however often the ring wraps, a dump holds exactly the latest `limit` entries, in
// order, with their texts intact, call after call.
TEST_F(LoggerTest, DumpHoldsTheLatestEntriesIntactAcrossReusedStorage) {
  struct Case {
    const char* name;
    size_t limit;
    int messages;
    size_t (*length)(int i);  // characters of message i, before the cut at 999
    size_t functionLength;
  };
  const Case cases[] = {
      {"short lines in a small ring", 7, 40, [](int) -> size_t { return 5; }, 6},
      {"full-length lines over many blocks", 300, 1000, [](int) -> size_t { return 1200; }, 6},
      {"tiny and full lines in turn", 250, 1100, [](int i) -> size_t { return i % 2 ? 999 : 1; }, 6},
      {"lengths that never repeat in step", 97, 2000, [](int i) -> size_t { return (i * 37) % 1001; }, 6},
      {"an entry larger than a storage block", 3, 8, [](int) -> size_t { return 10; }, 70000},
      {"fewer lines than the bound", 500, 120, [](int i) -> size_t { return 200 + i; }, 6},
  };
  impl.SetEnabled(false);  // keep the capture to the dumps
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KLibLogger bounded(c.limit);
    bounded.SetLogImpl(&impl);
    bounded.StartThreadLog();
    const std::string function = "F" + std::string(c.functionLength - 1, 'n');
    for (int round = 0; round < 3; ++round) {
      sink->Clear();
      std::vector<std::string> expected;
      for (int i = 0; i < c.messages; ++i) {
        std::string text = std::to_string(round) + ":" + std::to_string(i) + ":";
        text.resize(std::max(text.size(), std::min<size_t>(c.length(i), 999)), 'x');
        const std::wstring wide(text.begin(), text.end());
        bounded.Log("C:\\agent\\webspheremq.cpp", i, function.c_str(), L"%s", wide.c_str());
        expected.push_back(text.substr(0, 999));
      }
      bounded.DumpThreadLog();
      const size_t kept = std::min<size_t>(c.limit, c.messages);
      const size_t dropped = c.messages - kept;
      expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(dropped));
      const std::vector<LogRecord> dumped = Dumped();
      const size_t head = dropped > 0 ? 2 : 1;
      ASSERT_EQ(dumped.size(), kept + head + 1) << "round " << round;
      if (dropped > 0) {
        EXPECT_EQ(dumped[1].text, "*** " + std::to_string(dropped) +
                                      " older entries were dropped; the dump holds the latest " +
                                      std::to_string(c.limit) + " ***");
      }
      for (size_t k = 0; k < kept; ++k) {
        const LogRecord& entry = dumped[head + k];
        ASSERT_EQ(entry.text, expected[k]) << "round " << round << " entry " << k;
        EXPECT_EQ(entry.line, static_cast<int>(dropped + k));
        EXPECT_EQ(entry.file, "webspheremq.cpp");
        EXPECT_EQ(entry.function, function);
      }
      EXPECT_EQ(dumped.back().text, kEnd);
    }
  }
}

// A logger built where an earlier one stood is a new logger: a thread that remembered its queue
// on the earlier one has none on it until it starts one.
TEST_F(LoggerTest, ThreadRemembersNoQueueOfAnEarlierLoggerAtTheSameAddress) {
  alignas(KLibLogger) unsigned char place[sizeof(KLibLogger)];
  KLibLogger* first = new (place) KLibLogger;
  first->SetLogImpl(&impl);
  first->StartThreadLog();
  EXPECT_EQ(first->Log("webspheremq", 1, "Online", L"first"), 1);
  first->~KLibLogger();

  KLibLogger* second = new (place) KLibLogger;
  second->SetLogImpl(&impl);
  EXPECT_EQ(second->Log("webspheremq", 2, "Online", L"lost"), 0);
  second->StartThreadLog();
  EXPECT_EQ(second->Log("webspheremq", 3, "Online", L"second"), 1);
  second->DumpThreadLog();
  second->~KLibLogger();
  EXPECT_EQ(Texts(Dumped()), (std::vector<std::string>{kStart, "second", kEnd}));
}

// Recording is allocation-free while a call traces no more than the one before: a call that
// fills the queue past its bound again, and the end of the call, take nothing from the heap. A
// thread keeps no more storage than its last call needed: after a small call, a large one has to
// allocate again.
TEST_F(LoggerTest, RecordingAllocatesOnlyBeyondWhatTheLastCallNeeded) {
  if (!testsupport::kAllocationsCounted) GTEST_SKIP() << "a sanitizer's allocator is not counted";
  KLibLogger bounded(400);  // its own default implementation: disabled, so nothing is forwarded
  bounded.StartThreadLog();
  const std::wstring long_text(700, L'y');
  auto call = [&](int lines) {
    for (int i = 0; i < lines; ++i) {
      bounded.Log("webspheremq", i, "Monitor", L"%d %s", i, i % 3 == 0 ? long_text.c_str() : L"short");
    }
    bounded.EndThreadLog();
  };
  call(1500);  // the queue's storage grows to what a full queue of these lines takes
  size_t before = testsupport::ThreadAllocations();
  call(1500);
  call(1500);
  EXPECT_EQ(testsupport::ThreadAllocations(), before);

  call(3);  // needs one block: the others go
  before = testsupport::ThreadAllocations();
  call(1500);
  EXPECT_GT(testsupport::ThreadAllocations(), before);
}

TEST_F(LoggerTest, SeveralThreadsKeepTheirOwnQueues) {
  const int kThreads = 8;
  const int kMessages = 50;
  // A starting line: a thread begins to log once all eight have their queues, so that their calls
  // really overlap.
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      // Names the thread's records, so they can be sorted out of the shared sink afterwards.
      kivoagfw::SetCurrentResource("qm" + std::to_string(t));
      logger.StartThreadLog();
      started.fetch_add(1);
      while (started.load() < kThreads) {
        std::this_thread::yield();
      }
      for (int i = 0; i < kMessages; ++i) {
        logger.Log("webspheremq", i, "Monitor", L"thread %d message %d", t, i);
      }
      logger.DumpThreadLog();
      logger.EndThreadLog();
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }

  for (int t = 0; t < kThreads; ++t) {
    const std::string resource = "qm" + std::to_string(t);
    std::vector<std::string> traced;
    std::vector<std::string> dumped;
    // Records of different threads may be interleaved in the sink; within one resource they must
    // keep the order in which that thread logged them.
    for (const LogRecord& record : sink->Records()) {
      if (record.resource != resource) {
        continue;
      }
      (record.tag == KIVOAG_TAG_TRACE ? traced : dumped).push_back(record.text);
    }
    std::vector<std::string> expected;
    for (int i = 0; i < kMessages; ++i) {
      expected.push_back("thread " + std::to_string(t) + " message " + std::to_string(i));
    }
    EXPECT_EQ(traced, expected) << resource;
    // The dump holds the same messages as the trace, so the same list serves again once the
    // markers are added.
    expected.insert(expected.begin(), kStart);
    expected.push_back(kEnd);
    EXPECT_EQ(dumped, expected) << resource;
  }
}

// A thread looks its queue up under the lock once per logger and remembers it: with every wait
// failing, a thread whose queue is known still records, while a lookup that needs the lock drops
// the message (the lock's own failure traces are dropped too, instead of recursing).
TEST_F(LoggerTest, FailedLockDropsOnlyMessagesWhoseLookupNeedsIt) {
  SKIP_WITHOUT_PLATFORM_CONTROLS();
  logger.StartThreadLog();
  g_KLibLogger.StartThreadLog();  // the lock's own failure traces go to the global logger
  KLibLogger unseen;
  unseen.SetLogImpl(&impl);
  unseen.StartThreadLog();  // another thread's lookup on this logger needs the lock

  winplat::testing::FailCall("WaitForSingleObject", ERROR_INVALID_HANDLE, -1);
  EXPECT_EQ(logger.Log("webspheremq", 1, "Online", L"known queue"), 1);
  int unseenResult = -1;
  int withoutQueue = -1;
  int withQueue = -1;
  std::thread newcomer([&] {
    unseenResult = unseen.Log("webspheremq", 2, "Monitor", L"lost: the lookup failed");
    logger.StartThreadLog();  // cannot create a queue without the lock
    winplat::testing::ClearFaults();
    withoutQueue = logger.Log("webspheremq", 3, "Monitor", L"lost: no queue");
    logger.StartThreadLog();
    withQueue = logger.Log("webspheremq", 4, "Monitor", L"newcomer");
  });
  newcomer.join();
  EXPECT_EQ(unseenResult, 0);
  EXPECT_EQ(withoutQueue, 0);
  EXPECT_EQ(withQueue, 1);
  EXPECT_EQ(Texts(sink->Records()), (std::vector<std::string>{"known queue", "newcomer"}));

  sink->Clear();
  EXPECT_EQ(logger.Log("webspheremq", 5, "Online", L"kept"), 1);
  logger.DumpThreadLog();
  EXPECT_EQ(Texts(Dumped()), (std::vector<std::string>{kStart, "known queue", "kept", kEnd}));
  g_KLibLogger.EndThreadLog();
}

// The default implementation starts disabled: Write prints nothing until it is enabled,
// WriteAlways ignores the flag, and WriteEx prints nothing even when enabled.
TEST(LogImplTest, DefaultImplementationPrintsToStandardOutput) {
  KLibLogImpl impl;
  EXPECT_FALSE(impl.IsEnabled());

  testing::internal::CaptureStdout();
  EXPECT_EQ(impl.Write("C:\\src\\f.cpp", 12, "Fn", L"quiet"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  testing::internal::CaptureStdout();
  impl.WriteAlways("LibLogger", 206, "KLibThreadLogQueue::Dump", L"always");
  impl.SetEnabled(true);
  impl.Write("C:\\src\\f.cpp", 12, "Fn", L"Grüße €");
  impl.WriteEx("C:\\src\\f.cpp", 13, "Fn", L"never", 1, 2);
  // A line break comes before each message, not after it, so the output has none at its end.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nMod: LibLogger Line: 206 Func: KLibThreadLogQueue::Dump Msg: always"
            "\nMod: C:\\src\\f.cpp Line: 12 Func: Fn Msg: Grüße €");
}

// Without SetLogImpl the logger uses the default, disabled implementation: Log returns 0 and
// prints nothing, yet the entry is queued and the dump prints it.
TEST(LogImplTest, NewLoggerQueuesButPrintsOnlyItsDumps) {
  KLibLogger logger;
  logger.StartThreadLog();
  testing::internal::CaptureStdout();
  EXPECT_EQ(logger.Log("webspheremq", 7, "Online", L"Online::step"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  testing::internal::CaptureStdout();
  logger.DumpThreadLog();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string("\nMod: LibLogger Line: 206 Func: KLibThreadLogQueue::Dump Msg: ") + kStart +
                "\nMod: webspheremq Line: 7 Func: Online Msg: Online::step" +
                "\nMod: LibLogger Line: 217 Func: KLibThreadLogQueue::Dump Msg: " + kEnd);
}

TEST(LogImplTest, FrameworkImplementationUsesItsTags) {
  auto sink = std::make_shared<kivoagfw::CaptureSink>();
  kivoagfw::AddSink(sink);
  // Dump tag 20, trace tag 19: Write uses the second and WriteAlways the first.
  KLibLogAgfwImpl impl(20, 19);
  EXPECT_TRUE(impl.IsEnabled());
  impl.Write("webspheremq", 1, "Online", L"trace");
  impl.WriteAlways("webspheremq", 2, "Online", L"dump");
  impl.WriteEx("webspheremq", 3, "Online", L"never", 1, 2);
  impl.SetEnabled(false);
  impl.Write("webspheremq", 4, "Online", L"not written");
  // Removing the sink stops the capture; the shared pointer held here keeps its records readable.
  kivoagfw::RemoveSink(sink);

  auto records = sink->Records();
  // Two of the four calls leave a record: WriteEx writes nothing, and the last Write comes after
  // disabling.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].tag, 19);
  EXPECT_EQ(records[0].flags, 0u);
  EXPECT_EQ(records[0].text, "trace");
  EXPECT_EQ(records[1].tag, 20);
  EXPECT_EQ(records[1].flags, 512u);
  EXPECT_EQ(records[1].text, "dump");
  EXPECT_EQ(records[1].line, 2);
}

}  // namespace
