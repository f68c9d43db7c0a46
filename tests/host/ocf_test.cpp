// Tests of `kivoagent ocf` as Pacemaker runs it, as root against a simulated installation: what a
// stop answers when attributes it does not need are unusable, the warnings of actions that still
// succeed, and the budgets any timeout gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixtures.h"
#include "mqsim_fixture.h"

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
    std::vector<std::string> variables = {"WINPLAT_CLOCK=step",
                                          "HA_RSCTMP=" + temp_.Path(),
                                          "OCF_RESOURCE_INSTANCE=mq1",
                                          "OCF_RESKEY_CRM_meta_timeout=20000",
                                          "OCF_RESKEY_QueueManager=QM1",
                                          "OCF_RESKEY_Home=" + mq_->home(),
                                          "OCF_RESKEY_MQVer=7.0",
                                          "OCF_RESKEY_MQDomain=.",
                                          "OCF_RESKEY_MQUser=nobody"};
    variables.insert(variables.end(), env.begin(), env.end());
    return mqsim_test::RunProgram(KIVOAGENT_PATH, {"ocf", action}, std::nullopt, 120s, mq_->Env(variables));
  }

  static const int kTimeScale = 20;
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
      ASSERT_EQ(mq_->Processes("QM1").size(), 8u);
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
      {"an ordinary timeout", "20000", "[12000] ms", "[5000] ms"},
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

}  // namespace
