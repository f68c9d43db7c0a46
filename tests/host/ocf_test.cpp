// Tests of `kivoagent ocf` as Pacemaker runs it, as root against a simulated installation: what a
// stop answers when attributes it does not need are unusable, the warnings of actions that still
// succeed, the budgets any timeout gives, and every action at small timeouts ending inside its
// timeout with the right code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "../platform/account.h"
#include "host_fixtures.h"
#include "mqsim_fixture.h"
#include "password.h"

namespace {

using namespace std::chrono_literals;

class OcfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mqsim_test::Installation::Options options;
    options.time_scale = kTimeScale;
    mq_ = std::make_unique<mqsim_test::Installation>(options);
    ASSERT_EQ(mq_->CreateQm("QM1").exit_code, 0);
  }

  // One `kivoagent ocf ACTION` with a usable resource for QM1, its parameters replaced or added
  // by `env` (a later entry wins), on the stepping clock.
  mqsim_test::RunResult Ocf(const std::string& action, const std::vector<std::string>& env) {
    std::vector<std::string> variables = host_test::OcfResourceVariables(mq_->home(), temp_.Path());
    variables.insert(variables.end(), env.begin(), env.end());
    return mqsim_test::RunProgram(KIVOAGENT_PATH, {"ocf", action}, std::nullopt, 120s, mq_->Env(variables));
  }

  // At scale 1 the platform's waits last as long in real time, so the looks after a kill give the
  // helpers of a killed queue manager (which notice within half a real second) the time they take.
  static const int kTimeScale = 1;
  host_test::TempDir temp_{"ocf"};
  std::unique_ptr<mqsim_test::Installation> mq_;
};

TEST_F(OcfTest, StopSucceedsWheneverNothingOfTheQueueManagerRuns) {
  // Each row: attributes a stop cannot use, and whether QM1 runs before it (started as root, so
  // that only the kill of the stop can end it while the offline refuses its arguments).
  struct Row {
    const char* name;
    std::vector<std::string> env;
    bool running;
  };
  const std::vector<Row> rows = {
      {"unusable MQVer, nothing runs", {"OCF_RESKEY_MQVer=8.0"}, false},
      {"no MQUser, nothing runs", {"OCF_RESKEY_MQUser="}, false},
      {"no MQDomain, nothing runs", {"OCF_RESKEY_MQDomain="}, false},
      {"a name MQ refuses", {"OCF_RESKEY_QueueManager=QM-1"}, false},
      {"a name MQ refuses, too long", {"OCF_RESKEY_QueueManager=" + std::string(49, 'Q')}, false},
      {"unusable MQVer, the kill ends the queue manager", {"OCF_RESKEY_MQVer=8.0"}, true},
      {"no MQUser, the kill ends the queue manager", {"OCF_RESKEY_MQUser="}, true},
      {"password file missing, the kill ends the queue manager",
       {"OCF_RESKEY_MQPasswordFile=" + temp_.Path() + "/missing"},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.running) {
      ASSERT_EQ(mq_->StartQm("QM1").exit_code, 0);
      ASSERT_EQ(mq_->Processes("QM1").size(), mqsim_test::QmPrograms().size());
    }
    const mqsim_test::RunResult stop = Ocf("stop", row.env);
    EXPECT_EQ(stop.exit_code, 0) << stop.output;
    EXPECT_EQ(stop.output.find("ocf-exit-reason:"), std::string::npos) << stop.output;
    EXPECT_TRUE(mq_->ProcessesFromHere().empty());
    mq_->KillEverything();
  }
}

TEST_F(OcfTest, WarningsOfActionsThatSucceed) {
  // Each row: an action that must succeed without an exit reason, and the warning it must give.
  struct Row {
    const char* name;
    std::string action;
    std::vector<std::string> env;
    std::string warning;
  };
  const std::vector<Row> rows = {
      {"validate-all, another log level",
       "validate-all",
       {"OCF_RESKEY_ResLogLevel=debug"},
       "kivoagent: ResLogLevel \"debug\" is neither INFO nor TRACE: treated as INFO"},
      {"stop without the agent library",
       "stop",
       {"OCF_RESKEY_agent=" + temp_.Path() + "/none/libwebspheremq.so"},
       "kivoagent: stop: agent library " + temp_.Path() + "/none/libwebspheremq.so is missing: nothing of it can run "
       "here"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const mqsim_test::RunResult run = Ocf(row.action, row.env);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find(row.warning + "\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("ocf-exit-reason:"), std::string::npos) << run.output;
  }
}

TEST_F(OcfTest, AnyTimeoutIsSharedWithoutOverflow) {
  // The stop's budgets as the agent reads them: offline's share, and the look's (clean's share).
  struct Row {
    const char* name;
    std::string timeout;
    std::string offline, look;
  };
  const std::string most = "[2147483647] ms";
  const std::vector<Row> rows = {
      {"the largest 64-bit value", "9223372036854775807", most, most},
      {"beyond 64 bits", "99999999999999999999", most, most},
      {"an ordinary timeout", "20000", "[17000] ms", "[23000] ms"},
      {"negative: the type's timeouts", "-9223372036854775808", "[300000] ms", "[60000] ms"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const mqsim_test::RunResult stop =
        Ocf("stop", {"OCF_RESKEY_CRM_meta_timeout=" + row.timeout, "OCF_RESKEY_ResLogLevel=TRACE"});
    EXPECT_EQ(stop.exit_code, 0) << stop.output;
    EXPECT_NE(stop.output.find("Offline::Obtained OfflineTimeout value of " + row.offline), std::string::npos)
        << stop.output;
    EXPECT_NE(stop.output.find("Monitor::Obtained MonitorTimeout value of " + row.look), std::string::npos)
        << stop.output;
  }
}

// The sweep of small op timeouts. Each action runs on the stepping clock at time scale 1: platform
// time moves only by waits that run out (each as long in real time as on the platform's clock),
// and every walk of the process table costs a second of it, so the process checks are charged as
// on a very slow machine while the verdict cannot depend on this one's speed. "Inside its timeout"
// is the host's own account on that clock; the MQ programs run as the test account, and take some
// tens of milliseconds of the hundreds that the smallest timeouts leave them.
class OcfTimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = LoadTestAccount();
    if (!account_) GTEST_SKIP() << "no test account (the suite does not run as root)";
    mqsim_test::Installation::Options options;
    options.time_scale = 1;
    mq_ = std::make_unique<mqsim_test::Installation>(options);
    ASSERT_EQ(mq_->CreateQm("QM1").exit_code, 0);
    // A monitor program of the account's that finds the queue manager healthy.
    program_ = mq_->home() + "/healthy.sh";
    std::ofstream(program_) << "#!/bin/sh\nexit 110\n";
    const std::string command = "chmod 755 '" + program_ + "' && chown -R " + account_->narrowUser + " '" +
                                mq_->home() + "' && chmod 755 '" + mq_->home() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    encoded_ = kivoagent::EncodePassword(std::string(account_->password.begin(), account_->password.end()));
  }

  struct Action {
    int exitCode = -1;
    long long tookMs = -1;  // the host's account of the action on the platform's clock
    std::string output;
  };

  // One action of a resource for QM1 with an op timeout of `timeoutMs`, traced so that the host
  // says how much platform time it took.
  // `walkMs`: what a walk of the process table costs on the stepping clock.
  Action Ocf(const std::string& action, long long timeoutMs, const std::vector<std::string>& env,
             int walkMs = 1000) {
    std::vector<std::string> variables = {"WINPLAT_CLOCK=step", "WINPLAT_STEP_WALK_MS=" + std::to_string(walkMs),
                                          "HA_RSCTMP=" + temp_.Path(),
                                          "OCF_RESOURCE_INSTANCE=mq1",
                                          "OCF_RESKEY_CRM_meta_timeout=" + std::to_string(timeoutMs),
                                          "OCF_RESKEY_CRM_meta_interval=10000",
                                          "OCF_RESKEY_ResLogLevel=TRACE",
                                          "OCF_RESKEY_QueueManager=QM1",
                                          "OCF_RESKEY_Home=" + mq_->home(),
                                          "OCF_RESKEY_MQVer=7.0",
                                          "OCF_RESKEY_MQDomain=.",
                                          "OCF_RESKEY_MQUser=" + account_->narrowUser,
                                          "OCF_RESKEY_MQPassword=" + encoded_};
    variables.insert(variables.end(), env.begin(), env.end());
    const mqsim_test::RunResult run =
        mqsim_test::RunProgram(KIVOAGENT_PATH, {"ocf", action}, std::nullopt, 120s, mq_->Env(variables));
    mq_->Reap();
    Action result;
    result.exitCode = run.exit_code;
    result.output = run.output;
    std::smatch took;
    if (std::regex_search(run.output, took, std::regex("kivoagent: " + action + " took ([0-9]+) ms"))) {
      result.tookMs = std::stoll(took[1]);
    }
    return result;
  }

  // Checks that an action ended with `code` inside its timeout; false when it did not.
  static bool EndedInside(const Action& action, int code, long long timeoutMs) {
    EXPECT_EQ(action.exitCode, code) << action.output.substr(action.output.size() > 4000 ? action.output.size() - 4000 : 0);
    EXPECT_GE(action.tookMs, 0) << "no account of the time taken";
    EXPECT_LE(action.tookMs, timeoutMs);
    return action.exitCode == code && action.tookMs >= 0 && action.tookMs <= timeoutMs;
  }

  host_test::TempDir temp_{"ocf-sweep"};
  std::optional<TestAccount> account_;
  std::unique_ptr<mqsim_test::Installation> mq_;
  std::string program_;
  std::string encoded_;
};

// Start, monitor, stop and the monitor of the stopped resource, at 5, 10, 20 and 30 s, plain, with
// a monitor program and with a ping: each ends inside its timeout with its code, the start leaves
// the queue manager running, and the stop ends it gracefully (endmqm, no kill).
TEST_F(OcfTimeoutTest, EveryActionEndsInsideASmallTimeout) {
  struct Variant {
    const char* name;
    std::vector<std::string> env;
  };
  const std::vector<Variant> variants = {
      {"process check only", {}},
      {"with a monitor program", {"OCF_RESKEY_MonitorProgram=" + program_}},
      {"with a ping", {"OCF_RESKEY_SecondLevelMonitor=1"}},
  };
  // A walk of the process table costs 100 ms here, not the clock's usual second: a start walks it
  // three times and its commands take real time, which the stepping clock counts at time scale 1,
  // and a 5 s timeout must leave that real time a margin that no loaded machine uses up.
  const int walkMs = 100;
  // The channel initiator that a real queue manager may bring up after strmqm returns would need
  // a second look of the start, 5 s after the first, which a 5 s timeout cannot hold: here strmqm
  // starts it itself. The late start is the subject of the integration tests.
  mq_->WriteSettings("QM1", "channel_initiator_delay_ms = 0\n");
  for (const Variant& variant : variants) {
    for (const long long timeoutMs : {5000LL, 10000LL, 20000LL, 30000LL}) {
      SCOPED_TRACE(std::string(variant.name) + ", timeout " + std::to_string(timeoutMs) + " ms");
      const Action start = Ocf("start", timeoutMs, variant.env, walkMs);
      ASSERT_TRUE(EndedInside(start, 0, timeoutMs)) << "start";
      EXPECT_TRUE(mqsim_test::WaitFor([&] { return mq_->Processes("QM1").size() == mqsim_test::QmPrograms().size(); }));
      ASSERT_TRUE(EndedInside(Ocf("monitor", timeoutMs, variant.env, walkMs), 0, timeoutMs)) << "monitor";
      const Action stop = Ocf("stop", timeoutMs, variant.env, walkMs);
      ASSERT_TRUE(EndedInside(stop, 0, timeoutMs)) << "stop";
      EXPECT_NE(stop.output.find("Output of the WebsphereMQ Stop Immediate command"), std::string::npos)
          << "the graceful end was not tried";
      EXPECT_EQ(stop.output.find("TerminateProcess() for process"), std::string::npos) << "a kill was needed";
      EXPECT_TRUE(mq_->ProcessesFromHere().empty());
      ASSERT_TRUE(EndedInside(Ocf("monitor", timeoutMs, variant.env, walkMs), 7, timeoutMs)) << "monitor when stopped";
    }
  }
}

// A queue manager that ignores every endmqm: the stop tries it, then kills when the time left
// holds the kill, and otherwise fails at once rather than after its timeout (at 5 s the looks at
// the process table, a second each on this clock, leave too little for the kill's wait).
TEST_F(OcfTimeoutTest, AStopThatEndmqmCannotEndEndsInsideItsTimeout) {
  mq_->WriteSettings("QM1", "ignore_stop = true\n");
  struct Row {
    const char* name;
    long long timeoutMs;
    int code;
    bool killed;
  };
  const std::vector<Row> rows = {
      {"5 s: no time for the kill", 5000, 1, false},
      {"10 s: killed", 10000, 0, true},
      {"20 s: killed", 20000, 0, true},
      {"30 s: killed", 30000, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The whole run is up before the stop: a process that the execution controller starts late,
    // between the kill's walk and its end, would be left by any one walk, and when that falls
    // depends on this machine's speed. This test is about the stop's time.
    ASSERT_EQ(mq_->StartQm("QM1").exit_code, 0);
    ASSERT_TRUE(mq_->Settled("QM1"));
    const Action stop = Ocf("stop", row.timeoutMs, {});
    EXPECT_TRUE(EndedInside(stop, row.code, row.timeoutMs));
    EXPECT_NE(stop.output.find("Output of the WebsphereMQ Stop Immediate command"), std::string::npos)
        << "the graceful end was not tried";
    EXPECT_EQ(stop.output.find("TerminateProcess() for process") != std::string::npos, row.killed);
    if (row.killed) {
      EXPECT_TRUE(mq_->ProcessesFromHere().empty());
    } else {
      EXPECT_NE(stop.output.find("no time is left to kill it"), std::string::npos) << stop.output;
    }
    mq_->KillEverything();
  }
}

}  // namespace
