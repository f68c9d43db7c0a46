// The agent's operations end to end: the real agent library loaded through the framework's host
// API, its commands run through real PAM logons as the test account against mqsim queue managers,
// with time running faster so that the real waiting loops take seconds.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../agent/agent_support.h"
#include "../platform/account.h"
#include "kivoagfw_host.h"
#include "kivoapi_host.h"
#include "integration_support.h"
#include "mqsim_fixture.h"
#include "password.h"
#include "winplat/testing.h"

namespace {

using kivoagfw::EntryPoint;
using kivoagfw::LogRecord;


using integration::InstallationInside;
using integration::ScaledOptions;

class OperationsTest : public integration::QueueManagerTest {
 protected:
  size_t CountInDump(const std::string& prefix) const {
    size_t count = 0;
    for (const std::string& line : Dump()) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }
  // The numbers of every dump line that matches the pattern, in order (one group per number).
  std::vector<std::vector<long long>> Numbers(const std::string& pattern) const {
    std::vector<std::vector<long long>> found;
    const std::regex expression(pattern);
    for (const std::string& line : Dump()) {
      std::smatch match;
      if (!std::regex_match(line, match, expression)) continue;
      std::vector<long long> numbers;
      for (size_t i = 1; i < match.size(); ++i) numbers.push_back(std::stoll(match[i].str()));
      found.push_back(numbers);
    }
    return found;
  }
  // The single message with this identifier.
  LogRecord Message(int id) const {
    std::vector<LogRecord> matching;
    for (const LogRecord& record : sink->Messages())
      if (record.messageId == id) matching.push_back(record);
    EXPECT_EQ(matching.size(), 1u) << "messages with id " << id;
    return matching.empty() ? LogRecord() : matching.front();
  }
  void ExpectMessage(int id, int severity, const std::string& text) const {
    LogRecord record = Message(id);
    EXPECT_EQ(record.severity, severity) << id;
    EXPECT_EQ(record.text, text) << id;
  }
  size_t FailureCount() const {
    size_t count = 0;
    for (const LogRecord& record : sink->Messages()) count += record.severity == 1 ? 1 : 0;
    return count;
  }

  // The running processes by identity: a process started afresh is another one even when the
  // kernel has given it the id of the one before.
  std::map<std::string, harness::ProcessIdentity> Identities() {
    return harness::IdentifyProcesses(mq_->home(), Processes());
  }
  bool AllUp() { return Processes().size() == mqsim_test::QmPrograms().size(); }
  bool AllGone() {
    return mqsim_test::WaitFor([&] { return Processes().empty(); }, std::chrono::seconds(10));
  }

  // Starts the queue manager through the agent, as the account, without the deeper monitor.
  void BringOnline() {
    const std::string level = values_.secondLevelMonitor;
    values_.secondLevelMonitor = "0";
    Call(EntryPoint::Online);
    values_.secondLevelMonitor = level;
    // Online is done once the core runs; the command server may come a little later.
    ASSERT_TRUE(mqsim_test::WaitFor([&] { return AllUp(); })) << "the queue manager did not start";
  }
  // Kills one core process, leaving the queue manager partly running.
  void KillChannelInitiator() {
    std::map<std::string, pid_t> running = Processes();
    ASSERT_TRUE(harness::SignalIfRunning(running.at("runmqchi.exe"), mq_->bin("runmqchi.exe"), SIGKILL));
    ASSERT_TRUE(mqsim_test::WaitFor([&] { return Processes().count("runmqchi.exe") == 0; }));
    ASSERT_FALSE(Processes().empty());
  }

  std::string Command(const std::string& tail) const { return mq_->home() + "\\bin\\" + tail + " QM1"; }

};

TEST_F(OperationsTest, OnlineStartsRefusesAndRestarts) {
  // A stopped queue manager: started as the account, then waited for until it answers a ping.
  values_.secondLevelMonitor = "1";
  Call(EntryPoint::Online);
  EXPECT_TRUE(mqsim_test::WaitFor([&] { return AllUp(); }));
  EXPECT_TRUE(InDump("Online:: Start command is \n [" + Command("strmqm.exe") + "]"));
  EXPECT_TRUE(InDump("Exit code of the WebsphereMQ start command = [0] "));
  EXPECT_EQ(Message(20140).text.rfind("Output of the WebsphereMQ start command = [", 0), 0u);
  EXPECT_TRUE(InDump("Delaying Entry Point until Second Level Monitor is available."));
  EXPECT_TRUE(InDump("Second Level Monitor executed successfully with return code [0]"));
  EXPECT_TRUE(InDump("Online::Exiting Online() with return code [0]."));
  EXPECT_EQ(FailureCount(), 0u);
  const std::map<std::string, harness::ProcessIdentity> first = Identities();
  ASSERT_EQ(first.size(), mqsim_test::QmPrograms().size());

  // A running one: refused, and no command runs.
  Call(EntryPoint::Online);
  ExpectMessage(20118, 2, "Process for WebsphereMQ resource already running.");
  EXPECT_EQ(CountInDump("ACECreateProcess"), 0u);
  EXPECT_TRUE(InDump("Online::Exiting Online() with return code [1]."));
  EXPECT_EQ(Identities(), first);

  // A partly running one: the leftovers are killed, then the queue manager is started afresh.
  KillChannelInitiator();
  Call(EntryPoint::Online);
  ExpectMessage(20118, 2,
                "Some of the queue manager processes were found running, going to perform OS kill step for the "
                "WebsphereMQ resource.");
  EXPECT_GE(CountId(20110), 1u);
  EXPECT_TRUE(InDump("Online::Exiting Online() with return code [0]."));
  ASSERT_TRUE(mqsim_test::WaitFor([&] { return AllUp(); }));
  for (const auto& [program, process] : Identities()) EXPECT_NE(first.at(program), process) << program;

  // A start command that fails still counts as carried out: the processes decide.
  mq_->KillEverything();
  mq_->WriteSettings("QM1", "exit_code = 3\n");
  values_.secondLevelMonitor = "0";
  Call(EntryPoint::Online);
  EXPECT_TRUE(InDump("Exit code of the WebsphereMQ start command = [3] "));
  EXPECT_TRUE(InDump("Online::Exiting Online() with return code [0]."));
  EXPECT_TRUE(mqsim_test::WaitFor([&] { return AllUp(); }));
}

TEST_F(OperationsTest, OnlineBudgetArithmetic) {
  // A budget that is not positive: nothing is checked or run.
  SetTimeouts(0, 60, 30, 60);
  Call(EntryPoint::Online);
  EXPECT_EQ(MessageIds(), std::vector<int>({20116}));
  ExpectMessage(20116, 1, "Online::Obtained negative/zero value of OnlineTimeout, [0] secs.");
  EXPECT_TRUE(InDump("Online::Obtained negative/zero value of OnlineTimeout, [0] ms."));
  EXPECT_EQ(CountInDump("ProcessCheck::"), 0u);

  // 20 s, and a start command that takes 6 s on a frozen clock: 6000 + 15000 exceeds the budget,
  // so no process check follows, and the ping gets 20000 - 5000 - 6000 ms.
  SetTimeouts(20, 60, 30, 60);
  values_.secondLevelMonitor = "1";
  hooks_->hook = [](const LogRecord& record) {
    if (record.text == "Online::Going to execute WebsphereMQ start command in a separate process.")
      winplat::testing::AdvanceClock(6000);
  };
  // Should the call block on the frozen clock, the clock is let go so that the test fails instead.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  winplat::testing::FreezeClock();
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!finished.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
      ADD_FAILURE() << "Online blocked on the frozen clock";
      winplat::testing::UnfreezeClock();
    }
  });
  Call(EntryPoint::Online);
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  finished.notify_all();
  watchdog.join();
  winplat::testing::UnfreezeClock();
  hooks_->hook = nullptr;

  EXPECT_TRUE(InDump("ACECreateProcess::Waiting for process to exit, timeout is [15000] ms."));
  EXPECT_FALSE(InDump("Delaying Entry Point until WebsphereMQ process is started."));
  EXPECT_EQ(CountInDump("ProcessCheck::Exiting ProcessCheck() with return code"), 2u);  // both before the start
  EXPECT_TRUE(InDump("Time Elapsed = [6000] ms, Total Time = [20000] ms."));
  EXPECT_TRUE(InDump("Delaying Entry Point until Second Level Monitor is available."));
  EXPECT_TRUE(InDump("ACECreateProcess::Waiting for process to exit, timeout is [9000] ms."));
  EXPECT_TRUE(InDump("SecondLevelMonitor::Exiting with return code [110]."));
  EXPECT_TRUE(InDump("Online::Exiting Online() with return code [0]."));
  EXPECT_TRUE(mqsim_test::WaitFor([&] { return AllUp(); }));
}

TEST_F(OperationsTest, OfflineImmediateThenPreemptive) {
  // A running queue manager that the immediate stop ends: one command.
  BringOnline();
  Call(EntryPoint::Offline);
  EXPECT_TRUE(AllGone());
  EXPECT_TRUE(InDump("Offline::Stop command is \n [" + Command("endmqm.exe -i") + "]"));
  EXPECT_EQ(CountInDump("Offline::Going to execute WebSphere MQ stop command in a separate process."), 1u);
  EXPECT_TRUE(InDump("Exit code of the WebsphereMQ Stop (Immediate) command = [0] "));
  EXPECT_TRUE(InDump("WebSphere MQ stop command with (immediate) option is successful."));
  EXPECT_TRUE(InDump("Offline::Exiting Offline() with return code [0]."));
  EXPECT_EQ(FailureCount(), 0u);

  // One already down: nothing runs.
  Call(EntryPoint::Offline);
  ExpectMessage(20128, 2, "Process for WebsphereMQ resource already not running.");
  EXPECT_EQ(CountInDump("ACECreateProcess"), 0u);
  EXPECT_TRUE(InDump("Offline::Exiting Offline() with return code [1]."));

  // One that ignores the immediate stop: it is waited for while half the budget keeps the
  // state-wait margin, then stopped preemptively with the rest.
  BringOnline();
  mq_->WriteSettings("QM1", "ignore_immediate_stop = true\n");
  Call(EntryPoint::Offline);
  EXPECT_TRUE(AllGone());
  EXPECT_TRUE(InDump("Offline::Stop command is \n [" + Command("endmqm.exe -p") + "]"));
  EXPECT_TRUE(InDump("Exit code of the WebsphereMQ Stop (Preemptive) command = [0] "));
  EXPECT_FALSE(InDump("WebSphere MQ stop command with (immediate) option is successful."));
  const auto limits = Numbers(R"(ACECreateProcess::Waiting for process to exit, timeout is \[(\d+)\] ms\.)");
  ASSERT_EQ(limits.size(), 2u);
  EXPECT_LE(limits[0][0], (60000 - 5000) / 2);
  // The first wait ends only once elapsed + 15000 exceeds 30000 ms.
  EXPECT_GT(limits[1][0], 0);
  EXPECT_LT(limits[1][0], 60000 - 15000 - 5000);
  for (const auto& pass : Numbers(R"(Time Elapsed = \[(\d+)\] ms, Total Time = \[(\d+)\] ms\.)")) {
    EXPECT_EQ(pass[1], 60000);
  }
  EXPECT_GE(CountInDump("Delaying Entry Point until WebsphereMQ process is stopped."), 2u);
  EXPECT_TRUE(InDump("Offline::Exiting Offline() with return code [0]."));
}

TEST_F(OperationsTest, MonitorLevelsAndTheCounter) {
  // Offline, then online with only the process check.
  EXPECT_EQ(Call(EntryPoint::Monitor), 0);
  EXPECT_TRUE(InDump("WebsphereMQMonitor::Monitor() returned [100]."));
  BringOnline();
  EXPECT_EQ(Call(EntryPoint::Monitor), 1);
  EXPECT_TRUE(InDump("WebsphereMQMonitor::Monitor() returned [110]."));
  EXPECT_EQ(CountInDump("ACECreateProcess"), 0u);

  // SecondLevelMonitor 3: the ping runs on calls 1, 4 and 7; the counter lives in the cookie store.
  values_.secondLevelMonitor = "3";
  std::vector<bool> pinged;
  for (int call = 1; call <= 7; ++call) {
    EXPECT_EQ(Call(EntryPoint::Monitor), 1);
    pinged.push_back(InDump("Monitor::Performing SecondLevelMonitor check."));
    ASSERT_NE(kivoagfw::Cookie(resource_), nullptr);
    EXPECT_EQ(*static_cast<int*>(kivoagfw::Cookie(resource_)), (call - 1) % 3) << call;
  }
  EXPECT_EQ(pinged, std::vector<bool>({true, false, false, true, false, false, true}));
  EXPECT_TRUE(InDump("ShouldRunSecondLevelMonitor::Value of cookie is set to [3]."));
  // Dropping it to 0 frees the counter on the next online-found call.
  values_.secondLevelMonitor = "0";
  EXPECT_EQ(Call(EntryPoint::Monitor), 1);
  EXPECT_TRUE(InDump("ShouldRunSecondLevelMonitor::SecondLevelMonitor is not enabled."));
  EXPECT_EQ(kivoagfw::Cookie(resource_), nullptr);

  // A ping that fails once: one wait of 5000 ms, then online.
  values_.secondLevelMonitor = "1";
  mq_->WriteSettings("QM1", "ping = \"fail\"\n");
  hooks_->hook = [this](const LogRecord& record) {
    if (record.kind == kivoagfw::RecordKind::Message && record.messageId == 20047)
      mq_->WriteSettings("QM1", "ping = \"ok\"\n");
  };
  winplat::testing::ResetSleepCounters();
  EXPECT_EQ(Call(EntryPoint::Monitor), 1);
  hooks_->hook = nullptr;
  ExpectMessage(20047, 4, "Second Level Monitor failed with return code [10]");
  EXPECT_EQ(winplat::testing::SleepCalls(), 1u);
  EXPECT_EQ(winplat::testing::SleptMilliseconds(), 5000u);
  EXPECT_TRUE(InDump("Monitor::Going to check state of WebsphereMQ resource again after waiting for [5000] ms."));
  EXPECT_EQ(CountInDump("SecondLevelMonitor::Exiting with return code [100]."), 1u);
  EXPECT_TRUE(InDump("WebsphereMQMonitor::Monitor() returned [110]."));

  // Partly running: offline at once, no deeper level.
  KillChannelInitiator();
  EXPECT_EQ(Call(EntryPoint::Monitor), 0);
  EXPECT_TRUE(InDump("WebsphereMQMonitor::Monitor() returned [100]."));
  EXPECT_EQ(CountInDump("ACECreateProcess"), 0u);
}

TEST_F(OperationsTest, MonitorProgramExitCodes) {
  BringOnline();
  values_.secondLevelMonitor = "1";
  struct Row {
    std::string program;
    int64_t state;
    int result;
    bool repeated;  // run again every 5000 ms until no time is left
  } rows[] = {
      {"/bin/sh -c \"exit 110\"", 1, 110, false},
      {"/bin/sh -c \"exit 100\"", 0, 100, true},
      {"/bin/sh -c \"exit 0\"", 1, 0, true},
      {"/bin/sh -c \"exec sleep 600\"", 2, 99, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    values_.monitorProgram = row.program;
    EXPECT_EQ(Call(EntryPoint::Monitor), row.state);
    EXPECT_TRUE(InDump("WebsphereMQMonitor::Monitor() returned [" + std::to_string(row.result) + "]."));
    const size_t runs = CountInDump("MonitorProgram::Going to execute MonitorProgram in a separate process.");
    const size_t pings = CountInDump("Monitor::Performing SecondLevelMonitor check.");
    EXPECT_EQ(pings, runs);  // the ping is due on every cycle of a due call
    if (row.repeated) {
      EXPECT_GE(runs, 2u);
      const auto notEnough = Numbers(
          R"(Monitor::Not enough time to check state of WebsphereMQ resource\. Require \[(\d+)\] ms, time left is \[(-?\d+)\] ms\.)");
      ASSERT_EQ(notEnough.size(), 1u);
      EXPECT_GE(notEnough[0][0], 10000);
      EXPECT_LE(notEnough[0][1], notEnough[0][0]);
      EXPECT_EQ(CountInDump("Monitor::Going to check state of WebsphereMQ resource again"), runs - 1);
    } else {
      EXPECT_EQ(runs, 1u);
    }
  }
  // The hanging program was killed at its allotment.
  ExpectMessage(20033, 1, "MonitorProgram [/bin/sh -c \"exec sleep 600\"] timed out.");
  EXPECT_EQ(CountId(20183), 1u);
  EXPECT_EQ(CountId(20186), 1u);
}

// The process identifier a timed-out command wrote before it hung; 0 when it wrote none.
pid_t WrittenPid(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "r");
  if (!f) return 0;
  int pid = 0;
  if (std::fscanf(f, "%d", &pid) != 1) pid = 0;
  std::fclose(f);
  return static_cast<pid_t>(pid);
}

// A monitor program or a ping that hangs is ended at its allotment with everything it started:
// no sleeper is left behind, while the queue manager the start command left running stays.
TEST_F(OperationsTest, TimedOutMonitorsLeaveNoDescendants) {
  BringOnline();
  char pattern[] = "/tmp/agent-descendants-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  ASSERT_EQ(std::system(("chmod 777 '" + dir + "'").c_str()), 0);
  std::vector<pid_t> sleepers;
  // The commands are children of this process, which is the subreaper of what they start (the
  // installation makes it one): a sleeper they leave comes to this process, and keeps its id
  // until it is reaped here.

  values_.secondLevelMonitor = "1";
  values_.monitorProgram = "/bin/sh -c \"sleep 1003 & echo $! > " + dir + "/program; wait; exit 110\"";
  EXPECT_EQ(Call(EntryPoint::Monitor), 2);
  ExpectMessage(20033, 1, "MonitorProgram [" + values_.monitorProgram + "] timed out.");
  sleepers.push_back(WrittenPid(dir + "/program"));

  // runmqsc replaced by a script whose ping starts a sleeper and hangs.
  values_.monitorProgram = "";
  const std::string runmqsc = mq_->home() + "/bin/runmqsc.exe";
  ASSERT_EQ(std::system(("printf '#!/bin/sh\\nsleep 1004 & echo $! > " + dir + "/ping\\nwait\\n' > '" + runmqsc +
                         "' && chmod 755 '" + runmqsc + "'")
                            .c_str()),
            0);
  EXPECT_EQ(Call(EntryPoint::Monitor), 2);
  EXPECT_TRUE(InDump("SecondLevelMonitor::Exiting with return code [99]."));
  sleepers.push_back(WrittenPid(dir + "/ping"));

  for (pid_t sleeper : sleepers) {
    ASSERT_GT(sleeper, 0);  // the command started its sleeper before it was ended
    // Killed with its command, and reaped here once it has ended: a generous bound.
    const std::optional<int> status = harness::ReapDescendant(sleeper, std::chrono::seconds(60));
    EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << sleeper;
    if (!status && harness::RunningChild(sleeper)) kill(sleeper, SIGKILL);  // not reaped: still its id
  }
  values_.secondLevelMonitor = "0";
  EXPECT_EQ(Call(EntryPoint::Monitor), 1);  // the queue manager itself was never touched
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST_F(OperationsTest, CleanKillsOrStopsGracefully) {
  // Already down.
  EXPECT_EQ(Call(EntryPoint::Clean, 2), 0);
  ExpectMessage(20140, 4, "Process for WebsphereMQ resource already not running.");
  EXPECT_EQ(CountInDump("ACECreateProcess"), 0u);

  // Reasons 0 and 1: the kill step only.
  for (int reason : {0, 1}) {
    SCOPED_TRACE(reason);
    BringOnline();
    EXPECT_EQ(Call(EntryPoint::Clean, reason), 0);
    EXPECT_TRUE(AllGone());
    EXPECT_EQ(CountInDump("ACECreateProcess"), 0u);
    EXPECT_EQ(CountId(20141), 0u);
    EXPECT_GE(CountId(20110), 1u);
    EXPECT_TRUE(InDump("Clean::Going to perform OS kill step for the Websphere MQ resource."));
  }

  // Reason 2: the preemptive stop ends it, and no kill follows.
  BringOnline();
  EXPECT_EQ(Call(EntryPoint::Clean, 2), 0);
  EXPECT_TRUE(AllGone());
  const auto allotted = Numbers(
      R"(Time Elapsed = \[(\d+)\] ms, Total Time = \[(\d+)\] ms, Time allotted for graceful stop of WebSphereMQ Queue Manager is \[(-?\d+)\] ms\.)");
  ASSERT_EQ(allotted.size(), 1u);
  const long long elapsed = allotted[0][0], allotment = allotted[0][2];
  EXPECT_EQ(allotted[0][1], 60000);
  EXPECT_EQ(allotment, 60000 - 15000 - elapsed);
  ExpectMessage(20141, 4,
                "Time Elapsed = [" + std::to_string(elapsed / 1000) +
                    "] secs, Total Time = [60] secs,Time allotted for graceful stop of WebSphereMQ Queue Manageris [" +
                    std::to_string(allotment / 1000) + "] secs.");
  EXPECT_TRUE(InDump("ACECreateProcess::Going to execute CreateProcess() with command line [" +
                     Command("endmqm.exe -p") + "]."));
  EXPECT_TRUE(InDump("ACECreateProcess::Waiting for process to exit, timeout is [" + std::to_string(allotment) +
                     "] ms."));
  ExpectMessage(20146, 4, "WebSphere MQ stop command completed successfully.");
  EXPECT_EQ(CountId(20110), 0u);
  EXPECT_TRUE(InDump("Clean::Exiting Clean() with return code [0]."));

  // A stop that does nothing: the graceful wait uses up its allotment, then the kill step runs.
  BringOnline();
  mq_->WriteSettings("QM1", "ignore_stop = true\n");
  EXPECT_EQ(Call(EntryPoint::Clean, 2), 0);
  EXPECT_TRUE(AllGone());
  ExpectMessage(20148, 4, "WebSphere MQ resource still not offline after Graceful stop.");
  EXPECT_EQ(CountId(20146), 0u);
  EXPECT_GE(CountId(20110), 1u);
  const auto waits =
      Numbers(R"(Time elapsed since Stop started is \[(\d+)\] ms,time allotted for graceful stop is \[(\d+)\] ms\.)");
  ASSERT_GE(waits.size(), 2u);
  EXPECT_GT(waits.back()[0], waits.back()[1]);
  EXPECT_LE(waits[waits.size() - 2][0], waits.back()[1]);
  EXPECT_TRUE(InDump("Clean::Going to perform OS kill step for the Websphere MQ resource."));

  // 15 s leaves nothing for a graceful stop: the kill step runs at once.
  mq_->WriteSettings("QM1", "");
  BringOnline();
  SetTimeouts(120, 60, 30, 15);
  EXPECT_EQ(Call(EntryPoint::Clean, 2), 0);
  EXPECT_TRUE(AllGone());
  const auto none = Numbers(
      R"(Time Elapsed = \[(\d+)\] ms, Total Time = \[(\d+)\] ms, Time allotted for graceful stop of WebSphereMQ Queue Manager is \[(-?\d+)\] ms\.)");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0][2], -none[0][0]);
  EXPECT_EQ(MessageIds().front(), 20141);
  ExpectMessage(20143, 1,
                "No time available for WebSphere MQ stop command after considering [5] secs for cleanup and [10] secs "
                "for OS kill.Time Elapsed = [" +
                    std::to_string(none[0][0] / 1000) + "] secs, Total Time = [15] secs.");
  EXPECT_EQ(CountInDump("ACECreateProcess"), 0u);
  EXPECT_GE(CountId(20110), 1u);
  EXPECT_TRUE(InDump("Clean::Going to perform OS kill step for the WebsphereMQ resource."));
}

TEST_F(OperationsTest, ResourceClaimsOnlyItsOwnQueueManager) {
  // A second installation whose path is this one's with a "2" after it.
  InstallationInside sibling(mq_->home() + "2", ScaledOptions());
  ASSERT_EQ(sibling->CreateQm("QM1").exit_code, 0);
  ASSERT_EQ(mq_->CreateQm("qm1").exit_code, 0);
  struct Row {
    const char* name;
    std::string home;
    std::string queueManager;  // the resource's own, stopped at first
    mqsim_test::Installation* own;
    mqsim_test::Installation* other;
    std::string otherQueueManager;  // runs all along and is never touched
  };
  const std::vector<Row> rows = {
      {"the same name in another case", mq_->home(), "qm1", mq_.get(), mq_.get(), "QM1"},
      {"an installation whose path begins with Home", mq_->home(), "QM1", mq_.get(), &*sibling, "QM1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    values_.home = row.home;
    values_.queueManager = row.queueManager;
    ASSERT_EQ(row.other->StartQm(row.otherQueueManager).exit_code, 0);
    auto identities = [&row] {
      return harness::IdentifyProcesses(row.other->home(), row.other->Processes(row.otherQueueManager));
    };
    const std::map<std::string, harness::ProcessIdentity> others = identities();
    ASSERT_EQ(others.size(), mqsim_test::QmPrograms().size());

    // Its own queue manager is stopped: offline, and a clean finds nothing to end.
    EXPECT_EQ(Call(EntryPoint::Monitor), 0);
    EXPECT_TRUE(InDump("WebsphereMQMonitor::Monitor() returned [100]."));
    EXPECT_EQ(Call(EntryPoint::Clean, 1), 0);
    ExpectMessage(20140, 4, "Process for WebsphereMQ resource already not running.");
    EXPECT_EQ(CountId(20110), 0u);

    // Its own runs too: online, and the clean's kill ends exactly its processes.
    ASSERT_EQ(row.own->StartQm(row.queueManager).exit_code, 0);
    const size_t own = row.own->AllProcesses(row.queueManager).size();
    EXPECT_EQ(own, mqsim_test::DefaultProcessCount());
    EXPECT_EQ(Call(EntryPoint::Monitor), 1);
    EXPECT_EQ(Call(EntryPoint::Clean, 1), 0);
    EXPECT_TRUE(mqsim_test::WaitFor([&] { return row.own->Processes(row.queueManager).empty(); }));
    EXPECT_EQ(CountId(20110), own);  // every one of its processes, and no other
    EXPECT_EQ(identities(), others);
    row.other->KillEverything();
  }
}

TEST_F(OperationsTest, ProgramPathsWithABlankAreQuoted) {
  // Home lies in ".../inst dir", and ".../inst.exe" is what an unquoted line would run instead.
  char pattern[] = "/tmp/kivo-blank-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  std::filesystem::permissions(root, std::filesystem::perms(0755));
  // The planted program runs as the account: it may write its arguments to the witness file.
  const std::string witness = root + "/ran";
  std::ofstream(witness).flush();
  std::filesystem::permissions(witness, std::filesystem::perms(0666));
  std::ofstream(root + "/inst.exe") << "#!/bin/sh\necho \"$@\" >> '" << witness << "'\n";
  std::filesystem::permissions(root + "/inst.exe", std::filesystem::perms(0755));
  {
    InstallationInside installation(root + "/inst dir", ScaledOptions());
    const std::string home = installation->home();
    ASSERT_NE(home.find(' '), std::string::npos);
    ASSERT_EQ(installation->CreateQm("QM1").exit_code, 0);
    HandToAccount(home);
    values_.home = home;
    auto commandLine = [&](const std::string& program, const std::string& arguments) {
      return "\"" + home + "\\bin\\" + program + "\" " + arguments;
    };
    auto ran = [&](const std::string& line) {
      return InDump("ACECreateProcess::Going to execute CreateProcess() with command line [" + line + "].");
    };

    // The start and, while online waits, the ping.
    installation->WriteSettings("QM1", "skip = [\"amqpcsea.exe\"]\n");
    values_.secondLevelMonitor = "1";
    Call(EntryPoint::Online);
    EXPECT_TRUE(InDump("Online:: Start command is \n [" + commandLine("strmqm.exe", "QM1") + "]"));
    EXPECT_TRUE(ran(commandLine("strmqm.exe", "QM1")));
    EXPECT_TRUE(ran(commandLine("runmqsc.exe", "QM1")));
    EXPECT_TRUE(InDump("Online::Exiting Online() with return code [0]."));
    EXPECT_EQ(mqsim_test::ReadFile(witness), "");

    // The command server, restarted by a monitor.
    installation->WriteSettings("QM1", "");
    values_.secondLevelMonitor = "0";
    values_.commandServer = "1";
    EXPECT_EQ(Call(EntryPoint::Monitor), 1);
    EXPECT_TRUE(InDump("ProcessCheck::Command server start command is \n [" + commandLine("strmqcsv.exe", "QM1") +
                       "] "));
    EXPECT_TRUE(ran(commandLine("strmqcsv.exe", "QM1")));

    // Both stops of an offline.
    installation->WriteSettings("QM1", "ignore_immediate_stop = true\n");
    Call(EntryPoint::Offline);
    EXPECT_TRUE(InDump("Offline::Stop command is \n [" + commandLine("endmqm.exe", "-i QM1") + "]"));
    EXPECT_TRUE(InDump("Offline::Stop command is \n [" + commandLine("endmqm.exe", "-p QM1") + "]"));
    EXPECT_TRUE(ran(commandLine("endmqm.exe", "-i QM1")));
    EXPECT_TRUE(ran(commandLine("endmqm.exe", "-p QM1")));
    EXPECT_TRUE(mqsim_test::WaitFor([&] { return installation->Processes("QM1").empty(); }));

    // The graceful stop of a clean.
    installation->WriteSettings("QM1", "");
    Call(EntryPoint::Online);
    EXPECT_FALSE(installation->Processes("QM1").empty());
    EXPECT_EQ(Call(EntryPoint::Clean, 2), 0);
    EXPECT_TRUE(ran(commandLine("endmqm.exe", "-p QM1")));
    ExpectMessage(20146, 4, "WebSphere MQ stop command completed successfully.");
    EXPECT_TRUE(mqsim_test::WaitFor([&] { return installation->Processes("QM1").empty(); }));
  }
  // Nothing ever ran the program that a prefix of Home names, as the account, with the rest of the
  // line for arguments.
  EXPECT_EQ(mqsim_test::ReadFile(witness), "");
  std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) { return integration::RunTests(argc, argv); }
