// Failure rows that need a command to hang or a state to change under a running operation: the
// real agent library through the framework's host API, its commands run as the test account
// against mqsim queue managers, time running faster, and the clock moved on at exact steps.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../agent/agent_support.h"
#include "../platform/account.h"
#include "kivoagfw_host.h"
#include "kivoapi_host.h"
#include "integration_support.h"
#include "mqsim_fixture.h"
#include "password.h"
#include "procfs.h"
#include "winplat/testing.h"
#include "winplat/win32.h"

namespace {

using kivoagfw::EntryPoint;
using kivoagfw::LogRecord;


class FaultCoverageTest : public integration::QueueManagerTest {
 protected:
  // Starts the queue manager here; its state then belongs to the account again, as it would after
  // a start through the agent.
  void StartQueueManager() {
    ASSERT_EQ(mq_->StartQm("QM1").exit_code, 0);
    ASSERT_EQ(Processes().size(), mqsim_test::QmPrograms().size());
    HandToAccount(mq_->home());
  }

  // The one message with this identifier and text has this severity.
  void ExpectMessage(int id, int severity, const std::string& function, const std::string& text) const {
    size_t found = 0;
    for (const LogRecord& record : sink->Messages()) {
      if (record.messageId != id || record.text != text) continue;
      ++found;
      EXPECT_EQ(record.severity, severity) << id << " " << text;
      EXPECT_EQ(record.function, function) << id << " " << text;
    }
    EXPECT_EQ(found, 1u) << "message " << id << " \"" << text << "\"";
  }
  bool HasMessage(int id) const { return CountId(id) > 0; }

  // The logon of the command that the trace line starting with `before` announces runs on a
  // frozen clock, so that it answers however long a real logon takes on a busy machine; the
  // clock steps again once it has, and the command gets all that its logon left of its allotment.
  void LogOnOffTheClock(const std::string& before) {
    hooks_->hooks.push_back({before, [](const LogRecord&) { winplat::testing::FreezeClock(); }});
    hooks_->hooks.push_back({"LogonUser Succeed from ACECreateProcess.", [](const LogRecord&) {
                               if (winplat::testing::ClockFrozen() && !winplat::testing::ClockStepping())
                                 winplat::testing::StepClock();
                             }});
  }

  // Notes when the operation took its start time (its first trace follows at once), so that a
  // later hook can move the clock to an exact elapsed time.
  void NoteStartAt(const std::string& firstTrace) {
    hooks_->hooks.push_back({firstTrace, [this](const LogRecord&) { start_ = GetTickCount64(); }});
  }
  // Moves the running clock on so that `elapsed` milliseconds have passed since the noted start.
  void JumpTo(long long elapsed) {
    const long long now = static_cast<long long>(GetTickCount64() - start_);
    if (elapsed > now) winplat::testing::AdvanceClock(static_cast<uint64_t>(elapsed - now));
  }

  ULONGLONG start_ = 0;
};

TEST_F(FaultCoverageTest, StartCommandThatHangs) {
  // 8 s: the start command gets what is left after the cleanup reserve and is killed there; the
  // state-wait margin leaves no pass to wait for the processes.
  SetTimeouts(8, 60, 30, 60);
  mq_->WriteSettings("QM1", "start_delay_ms = 600000\n");
  LogOnOffTheClock("Online::Going to execute WebsphereMQ start command in a separate process.");
  Call(EntryPoint::Online);
  ExpectMessage(20124, 1, "Online", "WebSphereMQ start command timed out.");
  EXPECT_EQ(CountId(20183), 1u);
  EXPECT_EQ(CountId(20186), 1u);
  EXPECT_TRUE(InDump("Online::Exiting Online() with return code [0]."));
  EXPECT_TRUE(Processes().empty());
}

TEST_F(FaultCoverageTest, StopCommandsThatHang) {
  // The processes linger after a stop request, so the immediate stop hangs until it is killed;
  // the preemptive one, once logged on, is then left 300 ms, less than it needs to end them.
  StartQueueManager();
  mq_->WriteSettings("QM1", "stop_delay_ms = 600000\n");
  NoteStartAt("Offline::Obtained OfflineTimeout value of [");
  bool immediateDone = false;
  hooks_->hooks.push_back({"Offline::Going to execute DelayEntryPoint logic.", [&](const LogRecord&) {
                             immediateDone = true;
                           }});
  hooks_->hooks.push_back({"LogonUser Succeed from ACECreateProcess.", [&](const LogRecord&) {
                             if (immediateDone) JumpTo(60000 - 5000 - 300);
                           }});
  Call(EntryPoint::Offline);
  ExpectMessage(20132, 1, "Offline", "WebSphere MQ stop command with (immediate) option, timed out.");
  ExpectMessage(20132, 1, "Offline", "WebSphere MQ stop command with (Preemptive) option, timed out.");
  EXPECT_EQ(CountId(20183), 2u);
  EXPECT_TRUE(InDump("Offline::Exiting Offline() with return code [0]."));
}

TEST_F(FaultCoverageTest, NoTimeLeftForThePreemptiveStop) {
  // The immediate stop is ignored; once the processes are seen still running, the budget is gone.
  StartQueueManager();
  mq_->WriteSettings("QM1", "ignore_immediate_stop = true\n");
  NoteStartAt("Offline::Obtained OfflineTimeout value of [");
  bool immediateDone = false;
  hooks_->hooks.push_back({"Offline::Going to execute DelayEntryPoint logic.", [&](const LogRecord&) {
                             immediateDone = true;
                           }});
  hooks_->hooks.push_back({"ProcessCheck::Exiting ProcessCheck() with return code [110].", [&](const LogRecord&) {
                             if (immediateDone) JumpTo(50000);
                           }});
  Call(EntryPoint::Offline);
  std::vector<LogRecord> shortage;
  for (const LogRecord& record : sink->Messages())
    if (record.messageId == 20130) shortage.push_back(record);
  ASSERT_EQ(shortage.size(), 1u);
  EXPECT_EQ(shortage[0].severity, 1);
  EXPECT_EQ(shortage[0].function, "Offline");
  // The seconds variant shows what its milliseconds variant traced.
  long long elapsed = -1;
  const std::string traced =
      "No time available for WebSphere MQ stop command after considering [5000] ms for cleanup.Time Elapsed = [";
  for (const std::string& line : Texts(KIVOAG_TAG_TRACE))
    if (line.rfind(traced, 0) == 0) elapsed = std::stoll(line.substr(traced.size()));
  EXPECT_GE(elapsed, 55000);
  EXPECT_EQ(shortage[0].text, "No time available for WebSphere MQ stop command after considering [5] secs for "
                              "cleanup.Time Elapsed = [" + std::to_string(elapsed / 1000) +
                                  "] secs, Total Time = [60] secs.");
  EXPECT_FALSE(InDump("Offline::Stop command is \n [" + mq_->home() + "\\bin\\endmqm.exe -p QM1]"));
  EXPECT_TRUE(InDump("Offline::Exiting Offline() with return code [1]."));
  EXPECT_FALSE(Processes().empty());
}

TEST_F(FaultCoverageTest, GracefulStopThatHangs) {
  // The graceful stop gets 300 ms, less than the preemptive stop needs; the processes linger, the
  // wait uses up the allotment and the kill step ends them.
  StartQueueManager();
  mq_->WriteSettings("QM1", "stop_delay_ms = 600000\n");
  NoteStartAt("Clean::Obtained CleanTimeout value of [");
  hooks_->hooks.push_back(
      {"Clean::Going to clean the Websphere MQ resource.", [&](const LogRecord&) { JumpTo(60000 - 15000 - 300); }});
  EXPECT_EQ(Call(EntryPoint::Clean, 2), 0);
  ExpectMessage(20145, 1, "Clean", "WebSphere MQ stop command timed out.");
  ExpectMessage(20148, 4, "Clean", "WebSphere MQ resource still not offline after Graceful stop.");
  EXPECT_GE(CountId(20110), 1u);
  EXPECT_TRUE(mqsim_test::WaitFor([&] { return Processes().empty(); }));
}

TEST_F(FaultCoverageTest, StateUndeterminedAfterTheGracefulStop) {
  StartQueueManager();
  hooks_->hooks.push_back({"Exit code of the WebsphereMQ graceful stop command = [", [](const LogRecord&) {
                             winplat::testing::FailCall("CreateToolhelp32Snapshot", ERROR_NOT_ENOUGH_MEMORY);
                           }});
  EXPECT_EQ(Call(EntryPoint::Clean, 2), 0);
  ExpectMessage(20101, 1, "ProcessCheck", "KLibProcessList::Open Fails with error code [8]");
  ExpectMessage(20147, 4, "Clean", "WebSphere MQ resource state could not be determined after Graceful stop.");
  ExpectMessage(20148, 4, "Clean", "WebSphere MQ resource still not offline after Graceful stop.");
  EXPECT_FALSE(HasMessage(20146));
  EXPECT_TRUE(InDump("Clean::Going to perform OS kill step for the Websphere MQ resource."));
}

TEST_F(FaultCoverageTest, PingThatHangs) {
  StartQueueManager();
  SetTimeouts(120, 60, 10, 60);
  values_.secondLevelMonitor = "1";
  mq_->WriteSettings("QM1", "ping = \"hang\"\n");
  LogOnOffTheClock("SecondLevelMonitor::Going to execute Second Level monitoring command in a separate process.");
  EXPECT_EQ(Call(EntryPoint::Monitor), 2);
  ExpectMessage(20046, 1, "SecondLevelMonitor", "SecondLevelMonitor monitor command timed out.");
  EXPECT_EQ(CountId(20183), 1u);
  EXPECT_TRUE(InDump("WebsphereMQMonitor::Monitor() returned [99]."));
}

TEST_F(FaultCoverageTest, CommandServerStartThatHangs) {
  // The queue manager runs without its command server, and the program that would start it hangs.
  mq_->WriteSettings("QM1", "skip = [\"amqpcsea.exe\"]\n");
  ASSERT_EQ(mq_->StartQm("QM1").exit_code, 0);
  const std::string program = mq_->bin("strmqcsv.exe");
  std::ofstream(program, std::ios::trunc) << "#!/bin/sh\nexec sleep 600\n";
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  values_.commandServer = "1";
  LogOnOffTheClock("ProcessCheck::Command server start command is");
  EXPECT_EQ(Call(EntryPoint::Monitor), 1);
  ExpectMessage(20123, 2, "ProcessCheck", "Command server not running for [QM1], attempting to restart it.");
  ExpectMessage(20124, 1, "ProcessCheck", "Command server start command timed out.");
  EXPECT_EQ(CountId(20183), 1u);
  EXPECT_EQ(CountId(20186), 1u);
}

TEST_F(FaultCoverageTest, LogonThatHangs) {
  // The account's logon goes through a PAM service of this test alone whose authentication never
  // answers: pam_exec runs a sleep (its fraction of a second names this test's sleep). The start
  // ends within its 20 s with the failure of the start command, the logon cancelled at the end of
  // its allotment, and nothing of the PAM stack is left.
  const std::string service = "kivo-test-hanging-logon-" + std::to_string(getpid());
  const std::string sleeper = "/bin/sleep 1000." + std::to_string(getpid());
  struct Service {
    const std::string path;
    ~Service() {
      unsetenv("WINPLAT_PAM_SERVICE");
      std::remove(path.c_str());
    }
  } file{"/etc/pam.d/" + service};
  std::ofstream(file.path) << "auth required pam_exec.so " << sleeper << "\naccount required pam_permit.so\n";
  setenv("WINPLAT_PAM_SERVICE", service.c_str(), 1);
  SetTimeouts(20, 60, 30, 60);
  const ULONGLONG before = GetTickCount64();
  Call(EntryPoint::Online);  // the entry point answers 0 whatever happened: its trace tells
  EXPECT_LE(GetTickCount64() - before, 20000u);
  const std::string command = mq_->home() + "\\bin\\strmqm.exe QM1";
  ExpectMessage(20123, 1, "Online", "Error while Executing WebsphereMQ start command [" + command + "].");
  EXPECT_TRUE(InDump("LogonUser failed for User=[" + account_->narrowUser + "], Domain=[.] with Win32 error [995]. "));
  EXPECT_TRUE(InDump("Online::Exiting Online() with return code [1]."));
  // Killed before the logon returned; a moment may pass before the kernel has ended it.
  std::vector<pid_t> left;
  for (int look = 0; look < 3000; ++look) {
    left.clear();
    for (pid_t pid : harness::AllPids())
      if (harness::CmdLine(pid) == sleeper && harness::Alive(pid)) left.push_back(pid);
    if (left.empty()) break;
    usleep(10000);
  }
  EXPECT_TRUE(left.empty()) << "the PAM stack's sleep is still running";
  EXPECT_TRUE(Processes().empty());
}

}  // namespace

int main(int argc, char** argv) { return integration::RunTests(argc, argv); }
