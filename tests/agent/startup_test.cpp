// The agent as the framework loads it: start-up against the cluster, watched timeouts, the
// wrappers' parse failures and dumps, and shutdown. Each start-up runs in a fresh process.
#include <algorithm>
#include <atomic>
#include <thread>

#include "agent_support.h"
#include "kivoapi.h"
#include "kivoapi_host.h"
#include "winplat/testing.h"
#include "winplat/win32.h"

namespace {

using kivoagfw::AgentLibrary;
using kivoagfw::EntryPoint;

// Takes the agent library through its life as a loaded plug-in: start-up reads four timeouts from
// the cluster and registers for their changes, operations run against those timeouts, and shutdown
// gives everything back. The tests arrange the cluster's attributes and planned failures before
// Startup(), which acts on them, and then judge the agent by return codes, the cluster's
// registration count, and the messages, traces and dump lines caught in the sink. Because this
// state lasts as long as the process, each test body runs inside InFreshProcess.
const char kType[] = "WebSphereMQ";

// Values are whole seconds; the agent works in milliseconds, so 200 here is traced as 200000. Zero
// and negative values are passed on unchanged.
void SetClusterTimeouts(int online, int offline, int monitor, int clean) {
  kivoapi::SetTypeAttribute(kType, "OnlineTimeout", online);
  kivoapi::SetTypeAttribute(kType, "OfflineTimeout", offline);
  kivoapi::SetTypeAttribute(kType, "MonitorTimeout", monitor);
  kivoapi::SetTypeAttribute(kType, "CleanTimeout", clean);
}

// EXPECT_NE records a failed load with the loader's error text but does not stop the function, so
// null can still be returned. Callers follow with ASSERT_NE before they use the pointer.
std::unique_ptr<AgentLibrary> LoadAgent() {
  std::string error;
  std::unique_ptr<AgentLibrary> agent = AgentLibrary::Load(KIVO_AGENT_PATH, &error);
  EXPECT_NE(agent, nullptr) << error;
  return agent;
}

// Lets a test read back the timeout an operation really worked with, which its return code does
// not tell.
class StartupTest : public CaptureFixture {
 protected:
  // The timeout an operation read, from its trace "<Op>::Obtained <Op>Timeout value of [N] ms."
  // as it went: the dump at the end of the call is bounded, and the process checks trace every
  // process of the machine, so on a busy machine the dump no longer holds the first lines.
  int ObtainedMs(EntryPoint entryPoint, const char* operation, AgentLibrary& agent) {
    // The loop below returns the first match, so the line of an earlier call to the same operation
    // must be gone.
    sink->Clear();
    ArgValues values;
    values.resLogLevel = "TRACE";
    // The result is ignored because only the traced timeout counts. The last argument is given for
    // every operation here, while the direct calls in the tests pass it to Clean alone.
    agent.Call(entryPoint, "mq1", values.List(), 2);
    const std::string prefix = std::string(operation) + "::Obtained " + operation + "Timeout value of [";
    for (const std::string& line : Texts(KIVOAG_TAG_TRACE)) {
      // With a start position of 0, rfind can match only at the beginning of the line, which makes
      // this a starts-with test.
      if (line.rfind(prefix, 0) == 0) {
        // stoi stops at the first character that is not a digit: "200000] ms." gives 200000.
        return std::stoi(line.substr(prefix.size()));
      }
    }
    ADD_FAILURE() << "no trace starting with " << prefix;
    // The failure is already recorded; -1 equals none of the expected timeouts, so the caller's
    // comparison fails as well.
    return -1;
  }
};

TEST_F(StartupTest, WatchedTimeoutFollowsTheClusterAndShutdownReleasesEverything) {
  InFreshProcess([this] {
    // Four different values, so that an operation reading another one's timeout would show.
    SetClusterTimeouts(200, 250, 30, 90);
    std::unique_ptr<AgentLibrary> agent = LoadAgent();
    ASSERT_NE(agent, nullptr);
    agent->Startup();

    // Nothing complains; the table and four registrations are in place.
    EXPECT_TRUE(MessageIds().empty());
    EXPECT_EQ(kivoagfw::LogCategory(), 55020);
    std::optional<KivoAgEPStruct> table = kivoagfw::RegisteredEntryPoints();
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->slot1, nullptr);
    EXPECT_EQ(table->slot2, nullptr);
    EXPECT_EQ(table->slot3, nullptr);
    EXPECT_EQ(table->slot7, nullptr);
    EXPECT_EQ(table->slot8, nullptr);
    for (EntryPoint entryPoint :
         {EntryPoint::Monitor, EntryPoint::Online, EntryPoint::Offline, EntryPoint::Clean, EntryPoint::Shutdown}) {
      EXPECT_TRUE(agent->Has(entryPoint)) << kivoagfw::EntryPointName(entryPoint);
    }
    // One registration for each of the four timeout attributes.
    EXPECT_EQ(kivoapi::RegistrationCount(), 4u);

    EXPECT_EQ(ObtainedMs(EntryPoint::Online, "Online", *agent), 200000);
    EXPECT_EQ(ObtainedMs(EntryPoint::Offline, "Offline", *agent), 250000);
    EXPECT_EQ(ObtainedMs(EntryPoint::Monitor, "Monitor", *agent), 30000);
    EXPECT_EQ(ObtainedMs(EntryPoint::Clean, "Clean", *agent), 90000);

    // The agent was told of this change through its registration, without a second start-up: 45
    // seconds become 45000 ms.
    kivoapi::SetTypeAttribute(kType, "MonitorTimeout", 45);
    EXPECT_EQ(ObtainedMs(EntryPoint::Monitor, "Monitor", *agent), 45000);
    // A notification that carries no record must leave the last known value in place, neither
    // cleared nor set back to the initial one.
    kivoapi::NotifyWithoutRecord(kType, "MonitorTimeout");
    EXPECT_EQ(ObtainedMs(EntryPoint::Monitor, "Monitor", *agent), 45000);

    // ObtainedMs leaves the output of its last call in the sink; without this the check for a
    // silent shutdown would see it.
    sink->Clear();
    EXPECT_TRUE(agent->Shutdown());
    EXPECT_TRUE(sink->Messages().empty());
    EXPECT_EQ(kivoapi::RegistrationCount(), 0u);
    EXPECT_EQ(kivoapi::OpenClusterCount(), 0u);
    EXPECT_FALSE(kivoapi::Initialized());

    // Unregistered: a later change no longer reaches the agent.
    kivoapi::SetTypeAttribute(kType, "MonitorTimeout", 50);
    // The library is still loaded and its entry points can still be called after shutdown. The
    // last value it was told, 45 seconds, stays in force and not the 50 just set.
    EXPECT_EQ(ObtainedMs(EntryPoint::Monitor, "Monitor", *agent), 45000);
  });
}

TEST_F(StartupTest, ClusterThatCannotBeOpenedLeavesTheInitialTimeouts) {
  InFreshProcess([this] {
    SetClusterTimeouts(10, 20, 30, 40);
    // Planned before start-up makes the call. The code given here must come back in the message as
    // 0000138F.
    kivoapi::FailCall("KivoClusterOpenLocal", 0x0000138Fu);
    std::unique_ptr<AgentLibrary> agent = LoadAgent();
    ASSERT_NE(agent, nullptr);
    agent->Startup();

    // A single message means that start-up tries nothing further on the cluster after the failed
    // open: no attribute read complains, and nothing is registered.
    EXPECT_EQ(MessageIds(), std::vector<int>({20003}));
    ASSERT_EQ(sink->Messages().size(), 1u);
    EXPECT_EQ(sink->Messages()[0].text, "KivoClusterOpenLocal() failed with error [-1,0000138F].");
    EXPECT_EQ(sink->Messages()[0].function, "KivoAgStartup");
    EXPECT_EQ(sink->Messages()[0].severity, 1);
    EXPECT_EQ(kivoapi::RegistrationCount(), 0u);
    // The entry points were registered all the same.
    EXPECT_TRUE(agent->Has(EntryPoint::Monitor));

    // These are the agent's built-in values in milliseconds. The cluster holds 10, 20, 30 and 40
    // seconds, so none of them can be mistaken for a value that was read.
    EXPECT_EQ(ObtainedMs(EntryPoint::Online, "Online", *agent), 300000);
    EXPECT_EQ(ObtainedMs(EntryPoint::Offline, "Offline", *agent), 300000);
    EXPECT_EQ(ObtainedMs(EntryPoint::Monitor, "Monitor", *agent), 60000);
    EXPECT_EQ(ObtainedMs(EntryPoint::Clean, "Clean", *agent), 120000);

    // Shutdown closes the handle it never got, and says so.
    sink->Clear();
    agent->Shutdown();
    // The comparison is exact, so leaving the cluster API must not complain: it was initialised,
    // and only the open failed.
    EXPECT_EQ(MessageTexts(), std::vector<std::string>({"KivoClusterClose() failed with error [-1, 0x4B490002]."}));
  });
}

// Each row makes one call fail at start-up or shutdown and lists every message that follows.
struct FailureRow {
  // Goes into SCOPED_TRACE, so a failed check names its row.
  const char* name;
  const char* failingCall;  // a cluster call, or a platform call when platformError is set
  // Zero selects a cluster call, which then fails with the fault helper's default code, seen as
  // 4B4900FF in the expected texts.
  DWORD platformError;
  bool dropMonitorTimeout;  // the cluster does not know MonitorTimeout
  // The full list in order; an empty one means start-up must be silent.
  std::vector<std::string> startupTexts;
  // Either 4 or 0 in the rows below. When MonitorTimeout alone cannot be read, the count ends at 0
  // and not at the three other attributes.
  size_t registrations;
  // Empty when shutdown finds an opened cluster to close, even if start-up failed at a later step
  // such as reading an attribute.
  std::vector<std::string> shutdownTexts;
};

TEST_F(StartupTest, EveryStartupAndShutdownFailureIsReported) {
  const std::vector<FailureRow> rows = {
      // The debug privilege cannot be had: start-up says so and goes on.
      {"debug privilege", "OpenProcessToken", ERROR_ACCESS_DENIED, false,
       {"Process access initialization failed with code [5]."}, 4, {}},
      {"COM security", "CoInitializeSecurity", 0x80070005u, false,
       {"GetWMIGetCmdLine: Failed to initialize COM Security [80070005]\n"}, 0,
       // Nothing was opened: closing and leaving the cluster API both fail.
       {"KivoClusterClose() failed with error [-1, 0x4B490002].", "KivoApiExit() failed with error [-1,4B490001]."}},
      // Without the API the cluster cannot be opened either.
      {"init", "KivoApiInit", 0, false,
       {"Failed to initialize the KivoApiInit() with error [-1,4B4900FF].",
        "KivoClusterOpenLocal() failed with error [-1,4B490001]."},
       0,
       {"KivoClusterClose() failed with error [-1, 0x4B490002].", "KivoApiExit() failed with error [-1,4B490001]."}},
      {"read OnlineTimeout", "KivoObjGetAttribute", 0, false,
       {"KivoObjGetAttribute() for OnlineTimeout failed with error [-1,4B4900FF]."}, 0, {}},
      {"read MonitorTimeout", nullptr, 0, true,
       {"KivoObjGetAttribute() for MonitorTimeout failed with error [-1,4B490004]."}, 0, {}},
      {"register OnlineTimeout", "KivoObjRegister", 0, false,
       {"KivoObjRegister() for OnlineTimeout failed with error [-1,4B4900FF]."}, 0, {}},
      {"unregister", "KivoObjUnRegister", 0, false, {}, 4,
       {"KivoObjUnRegister() for OnlineTimeout failed with error [-1,4B4900FF]."}},
      {"close", "KivoClusterClose", 0, false, {}, 4,
       {"KivoClusterClose() failed with error [-1, 0x4B4900FF]."}},
      {"exit", "KivoApiExit", 0, false, {}, 4, {"KivoApiExit() failed with error [-1,4B4900FF]."}},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh process for each row keeps a planned failure or a half-started agent from reaching
    // the next row.
    InFreshProcess([&] {
      SetClusterTimeouts(300, 300, 60, 120);
      if (row.dropMonitorTimeout) {
        // SetClusterTimeouts has just set all four attributes, so the type is cleared and three
        // are put back. Reading MonitorTimeout then fails by itself with 4B490004, and no failure
        // needs to be planned.
        kivoapi::ClearTypes();
        kivoapi::SetTypeAttribute(kType, "OnlineTimeout", 300);
        kivoapi::SetTypeAttribute(kType, "OfflineTimeout", 300);
        kivoapi::SetTypeAttribute(kType, "CleanTimeout", 120);
      }
      // Failures that belong to shutdown are held back until start-up has run. Searching for
      // "UnRegister" finds KivoObjUnRegister but not KivoObjRegister, which is a start-up failure.
      // A row may have no failing call, and a std::string must not be built from a null pointer,
      // hence the empty text.
      const bool shutdownFault = std::string(row.failingCall ? row.failingCall : "").find("UnRegister") !=
                                     std::string::npos ||
                                 std::string(row.failingCall ? row.failingCall : "") == "KivoClusterClose" ||
                                 std::string(row.failingCall ? row.failingCall : "") == "KivoApiExit";
      // The platform and the cluster have separate fault helpers, and platformError decides
      // between them. A row without a failing call plans nothing.
      if (row.platformError != 0) {
        winplat::testing::FailCall(row.failingCall, row.platformError);
      } else if (row.failingCall != nullptr && !shutdownFault) {
        kivoapi::FailCall(row.failingCall);
      }
      std::unique_ptr<AgentLibrary> agent = LoadAgent();
      ASSERT_NE(agent, nullptr);
      agent->Startup();
      EXPECT_EQ(MessageTexts(), row.startupTexts);
      for (const kivoagfw::LogRecord& record : sink->Messages()) {
        // Messages raised in helpers also carry the entry point's name, even the one whose text
        // begins with GetWMIGetCmdLine.
        EXPECT_EQ(record.function, "KivoAgStartup");
        EXPECT_EQ(record.severity, 1);
      }
      EXPECT_EQ(kivoapi::RegistrationCount(), row.registrations);

      sink->Clear();
      // The sink is empty and start-up is over, so whatever is reported from here on comes from
      // shutdown.
      if (shutdownFault) {
        kivoapi::FailCall(row.failingCall);
      }
      // Called after failed start-ups too, since shutdown has to cope with whatever start-up left
      // behind.
      agent->Shutdown();
      EXPECT_EQ(MessageTexts(), row.shutdownTexts);
      for (const kivoagfw::LogRecord& record : sink->Messages()) {
        EXPECT_EQ(record.function, "WebsphereMQshutDown");
      }
    });
  }
}

TEST_F(StartupTest, MonitorWithAnUnparsableListIsUnknownAndDumps) {
  InFreshProcess([this] {
    SetClusterTimeouts(300, 300, 60, 120);
    std::unique_ptr<AgentLibrary> agent = LoadAgent();
    ASSERT_NE(agent, nullptr);
    agent->Startup();
    sink->Clear();

    // A complete default list with its last value removed is too short to parse.
    std::vector<std::string> shortList = ArgValues().List();
    shortList.pop_back();
    // The framework is answered with 2, unknown, while the dump below records the 99 returned
    // inside the agent.
    EXPECT_EQ(agent->Call(EntryPoint::Monitor, "mq1", shortList), 2);
    // The parser reports first with 20200, then the wrapper adds its own identifier, 20015 for
    // Monitor.
    EXPECT_EQ(MessageIds(), std::vector<int>({20200, 20015}));
    EXPECT_EQ(MessageTexts()[1], "Failed to parse ArgList values.");
    // Records() holds traces and dump lines besides messages, and each must name the resource the
    // call was made for.
    for (const kivoagfw::LogRecord& record : sink->Records()) {
      EXPECT_EQ(record.resource, "mq1");
    }
    const std::vector<std::string> dump = Texts(KIVOAG_TAG_DUMP);
    // front() and back() need a dump that is not empty. Four lines are the two markers and the two
    // texts searched for between them.
    ASSERT_GE(dump.size(), 4u);
    EXPECT_EQ(dump.front(), "*** Start of debug information dump for troubleshooting ***");
    EXPECT_EQ(dump.back(), "*** End of debug information dump for troubleshooting ***");
    EXPECT_NE(std::find(dump.begin(), dump.end(), "Failed to parse ArgList values."), dump.end());
    EXPECT_NE(std::find(dump.begin(), dump.end(), "WebsphereMQMonitor::Monitor() returned [99]."), dump.end());
    for (const kivoagfw::LogRecord& record : sink->DebugLines(KIVOAG_TAG_DUMP)) {
      EXPECT_EQ(record.file, "webspheremqlog");
      EXPECT_EQ(record.flags, 0u);
    }

    // The other wrappers report their own identifiers and answer the framework as agreed.
    sink->Clear();
    // Clean answers 0 to a list it cannot parse, but 1 when its time budget is unusable, as the
    // next test shows.
    EXPECT_EQ(agent->Call(EntryPoint::Online, "mq1", shortList), 0);
    EXPECT_EQ(agent->Call(EntryPoint::Offline, "mq1", shortList), 0);
    EXPECT_EQ(agent->Call(EntryPoint::Clean, "mq1", shortList, 2), 0);
    EXPECT_EQ(MessageIds(), std::vector<int>({20200, 20012, 20200, 20013, 20200, 20014}));

    // The framework handing over nothing at all.
    sink->Clear();
    std::optional<KivoAgEPStruct> table = kivoagfw::RegisteredEntryPoints();
    ASSERT_TRUE(table.has_value());
    // Called directly through the table so that both the resource name and the list can be null.
    // This case has its own identifier, 20198 in place of 20200.
    EXPECT_EQ(table->monitor(nullptr, nullptr), 2);
    EXPECT_EQ(MessageIds(), std::vector<int>({20198, 20015}));
    agent->Shutdown();
  });
}

TEST_F(StartupTest, OperationsStopAtABudgetThatIsNotPositive) {
  InFreshProcess([this] {
    SetClusterTimeouts(0, -5, 0, -1);
    std::unique_ptr<AgentLibrary> agent = LoadAgent();
    ASSERT_NE(agent, nullptr);
    agent->Startup();
    sink->Clear();
    ArgValues values;
    values.home = "";  // validation would complain, but it is never reached
    // Each operation has its own answer when it stops here: 0 for Online and Offline, 2 for
    // Monitor and 1 for Clean.
    EXPECT_EQ(agent->Call(EntryPoint::Online, "mq1", values.List()), 0);
    EXPECT_EQ(agent->Call(EntryPoint::Offline, "mq1", values.List()), 0);
    EXPECT_EQ(agent->Call(EntryPoint::Monitor, "mq1", values.List()), 2);
    EXPECT_EQ(agent->Call(EntryPoint::Clean, "mq1", values.List(), 2), 1);
    EXPECT_EQ(MessageTexts(), std::vector<std::string>({
                                  "Online::Obtained negative/zero value of OnlineTimeout, [0] secs.",
                                  "Offline::Obtained negative/zero value of OfflineTimeout, [-5] secs.",
                                  "Monitor::Obtained negative/zero value of MonitorTimeout, [0] secs.",
                                  "Clean::Obtained negative/zero value of CleanTimeout, [-1] secs.",
                              }));
    EXPECT_EQ(MessageIds(), std::vector<int>({20116, 20126, 20133, 20138}));
    const std::vector<std::string> dump = Texts(KIVOAG_TAG_DUMP);
    // Messages give the budget in seconds and the dump in milliseconds, so the same -5 appears
    // here as -5000.
    EXPECT_NE(std::find(dump.begin(), dump.end(), "Offline::Obtained negative/zero value of OfflineTimeout, [-5000] ms."),
              dump.end());
    EXPECT_NE(std::find(dump.begin(), dump.end(), "Clean::Exiting Clean() with return code [1]."), dump.end());
    agent->Shutdown();
  });
}

TEST_F(StartupTest, ConcurrentCallsEachKeepTheirOwnTrace) {
  InFreshProcess([this] {
    SetClusterTimeouts(300, 300, 60, 120);
    std::unique_ptr<AgentLibrary> agent = LoadAgent();
    ASSERT_NE(agent, nullptr);
    agent->Startup();
    // Many threads calling at once: every call completes with its own trace, none is lost. The
    // attributes are refused, so each call answers unknown and dumps.
    std::vector<std::thread> threads;
    // Eight threads add to this counter at once, so a plain int would be a data race.
    std::atomic<int> unknown{0};
    for (int i = 0; i < 8; ++i) {
      // The loop changes i while threads start, so each takes its own copy. The agent and the
      // counter are shared by reference, which holds because all threads are joined before either
      // goes away.
      threads.emplace_back([&, i] {
        for (int n = 0; n < 20; ++n) {
          ArgValues values;
          values.queueManager = "";
          // Four threads share each of the two names, so calls for the same resource overlap as
          // well as calls for different ones.
          if (agent->Call(EntryPoint::Monitor, i % 2 == 0 ? "mqA" : "mqB", values.List()) == 2) {
            ++unknown;
          }
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    // 8 threads with 20 calls each.
    EXPECT_EQ(unknown.load(), 160);
    size_t starts = 0;
    for (const std::string& line : Texts(KIVOAG_TAG_DUMP)) {
      // The comparison is evaluated first, then the choice between 1 and 0, and the addition last.
      // One start marker per call makes 160; a lost or merged dump would lower the count.
      starts += line == "*** Start of debug information dump for troubleshooting ***" ? 1 : 0;
    }
    EXPECT_EQ(starts, 160u);
    agent->Shutdown();
  });
}

}  // namespace
