// Tests of `kivoagent run` against real simulated queue managers: faults and the restart limit,
// reloads good and bad, two resources side by side, resources added and removed, and shutdown by
// signal. The engine runs as a child process and the MQ programs as the test account.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "../platform/account.h"
#include "engine_support.h"
#include "password.h"

namespace {

using namespace std::chrono_literals;
using host_test::EngineProcess;

struct Spec {
  std::string name;
  std::string queueManager;
  int restartLimit = 1;
  int secondLevelMonitor = 0;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = LoadTestAccount();
    if (!account_) GTEST_SKIP() << "no test account (the suite does not run as root)";
    mqsim_test::Installation::Options options;
    options.time_scale = host_test::kTimeScale;
    mq_ = std::make_unique<mqsim_test::Installation>(options);
    char pattern[] = "/tmp/kivoagent-engine-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    engine_ = std::make_unique<EngineProcess>(dir_);
    encoded_ = kivoagent::EncodePassword(std::string(account_->password.begin(), account_->password.end()));
  }
  void TearDown() override {
    engine_.reset();
    mq_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // Creates the queue managers, then hands the installation to the account that runs them.
  void CreateQueueManagers(const std::vector<std::string>& names) {
    for (const std::string& name : names) ASSERT_EQ(mq_->CreateQm(name).exit_code, 0);
    const std::string command =
        "chown -R " + account_->narrowUser + " '" + mq_->home() + "' && chmod 755 '" + mq_->home() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // The budgets are far beyond any call's real length on a loaded machine (3600 s is three
  // minutes of real time at the test's scale): no case here is about a call running out of time.
  std::string Config(const std::vector<Spec>& resources, int monitorTimeout = 3600) const {
    std::string text = "[types.WebSphereMQ]\nOnlineTimeout = 3600\nOfflineTimeout = 3600\nCleanTimeout = 120\n";
    text += "MonitorTimeout = " + std::to_string(monitorTimeout) + "\n";
    text += "MonitorInterval = 10\nOfflineMonitorInterval = 30\n";
    for (const Spec& spec : resources) {
      text += "\n[resources." + spec.name + "]\ntype = \"WebSphereMQ\"\n";
      text += "QueueManager = \"" + spec.queueManager + "\"\nCommandServer = 1\nMQDomain = \".\"\n";
      text += "MQUser = \"" + account_->narrowUser + "\"\nMQPassword = \"" + encoded_ + "\"\n";
      text += "MQVer = \"7.0\"\nHome = \"" + mq_->home() + "\"\n";
      text += "SecondLevelMonitor = " + std::to_string(spec.secondLevelMonitor) + "\n";
      text += "RestartLimit = " + std::to_string(spec.restartLimit) + "\n";
    }
    return text;
  }

  bool WaitOnline(const std::string& resource, std::chrono::milliseconds timeout = 60s) {
    return mqsim_test::WaitFor([&] { return engine_->State().Phase(resource) == "online"; }, timeout);
  }

  // Shuts the engine down and checks it ends cleanly with every queue manager gone.
  void ShutDown(const std::vector<std::string>& queueManagers) {
    engine_->Signal(SIGTERM);
    EXPECT_EQ(engine_->WaitExit(90s), std::optional<int>(0)) << engine_->Output();
    for (const std::string& qm : queueManagers)
      EXPECT_TRUE(mqsim_test::WaitFor([&] { return mq_->Processes(qm).empty(); }, 10s)) << qm;
  }

  std::optional<TestAccount> account_;
  std::unique_ptr<mqsim_test::Installation> mq_;
  std::string dir_;
  std::unique_ptr<EngineProcess> engine_;
  std::string encoded_;
};

TEST_F(EngineTest, FaultIsRestartedWithinTheLimitAndLeftFaultedPastIt) {
  CreateQueueManagers({"QM1"});
  engine_->WriteConfig(Config({{"mq1", "QM1", 1}}));
  engine_->Start();
  ASSERT_TRUE(WaitOnline("mq1")) << engine_->Output();
  EXPECT_EQ(engine_->CountTexts("mq1", "bringing online"), 1u);

  // First fault: cleaned with a graceful stop first (so not reason 0 or 1), then restarted.
  const std::optional<harness::ProcessIdentity> first = host_test::MainProcess(*mq_, "QM1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(harness::Signal(*first, SIGKILL));
  ASSERT_TRUE(mqsim_test::WaitFor(
      [&] {
        const std::optional<harness::ProcessIdentity> now = host_test::MainProcess(*mq_, "QM1");
        const host_test::StateFile state = engine_->State();
        return state.Count("mq1", "restarts") == 1 && state.Phase("mq1") == "online" && now && *now != *first;
      },
      60s))
      << engine_->Output();
  EXPECT_EQ(engine_->State().Count("mq1", "faults"), 1);
  std::optional<size_t> fault = engine_->Find("mq1", "fault: the monitor reported offline");
  ASSERT_TRUE(fault);
  EXPECT_TRUE(engine_->Find("mq1", "Time Elapsed = [", *fault)) << "no graceful step in the clean call";
  EXPECT_TRUE(engine_->Find("mq1", "restart 1 of 1", *fault));

  // Second fault: the limit is used up, so the resource is cleaned and left down.
  const std::optional<harness::ProcessIdentity> second = host_test::MainProcess(*mq_, "QM1");
  ASSERT_TRUE(second);
  ASSERT_TRUE(harness::Signal(*second, SIGKILL));
  ASSERT_TRUE(mqsim_test::WaitFor([&] { return engine_->State().Phase("mq1") == "faulted"; }, 60s))
      << engine_->Output();
  EXPECT_EQ(engine_->State().Count("mq1", "faults"), 2);
  EXPECT_EQ(engine_->State().Count("mq1", "restarts"), 1);
  EXPECT_TRUE(engine_->Find("mq1", "faulted: the restart limit of 1 is used up"));
  EXPECT_TRUE(mqsim_test::WaitFor([&] { return mq_->Processes("QM1").empty(); }, 10s));
  // Several monitor intervals later nothing has brought it back.
  const int64_t calls = engine_->State().Count("mq1", "monitors");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(mq_->Processes("QM1").empty());
  EXPECT_EQ(engine_->State().Count("mq1", "monitors"), calls);
  EXPECT_EQ(engine_->CountTexts("mq1", "online returned"), 2u);

  // A faulted resource is not online: shutdown has nothing to take offline.
  ShutDown({"QM1"});
  EXPECT_EQ(engine_->State().Phase("mq1"), "stopped");
  EXPECT_EQ(engine_->CountTexts("mq1", "taking offline"), 0u);
}

TEST_F(EngineTest, ReloadReachesTheAgentAndABadConfigKeepsTheRunningOne) {
  CreateQueueManagers({"QM1"});
  engine_->WriteConfig(Config({{"mq1", "QM1"}}, 3600));
  engine_->Start();
  ASSERT_TRUE(WaitOnline("mq1")) << engine_->Output();
  ASSERT_TRUE(engine_->Find("mq1", "Monitor::Obtained MonitorTimeout value of [3600000] ms."));

  // Configs that cannot be used are refused, each with its reason, and the engine goes on.
  struct Bad {
    const char* name;
    std::string text;  // empty: the path is made a directory or a FIFO instead
    std::string reason;
  };
  const std::string path = engine_->ConfigPath();
  const std::vector<Bad> bad = {
      {"not TOML", "[types\n", path + ": "},
      {"unknown key", Config({{"mq1", "QM1"}}, 1800) + "MonitorIntervall = 5\n", "unknown key [resources.mq1] key \"MonitorIntervall\""},
      {"wrong type", Config({{"mq1", "QM1"}}, 1800) + "AutoStart = 1\n", "\"AutoStart\" (line"},
      {"zero timeout", Config({{"mq1", "QM1"}}, 0), "\"MonitorTimeout\" (line 5) must be a positive integer"},
      {"directory", "", path + " is a directory"},
      {"FIFO", "", path + " is a FIFO"},
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(bad[i].name);
    std::filesystem::remove_all(path);
    if (!bad[i].text.empty()) {
      engine_->WriteConfig(bad[i].text);
    } else if (std::string(bad[i].name) == "directory") {
      ASSERT_TRUE(std::filesystem::create_directory(path));
    } else {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);  // a reader would wait for a writer that never comes
    }
    engine_->Signal(SIGHUP);
    ASSERT_TRUE(
        mqsim_test::WaitFor([&] { return engine_->State().Top("failedReloads") == static_cast<int64_t>(i + 1); }));
    std::optional<size_t> refused = engine_->Find("", "reload refused: ");
    ASSERT_TRUE(refused);
    const std::vector<kivoagfw::LogRecord> records = engine_->Records();
    bool named = false;
    for (const kivoagfw::LogRecord& record : records)
      named = named || (record.text.rfind("reload refused: ", 0) == 0 && record.text.find(bad[i].reason) != std::string::npos);
    EXPECT_TRUE(named) << bad[i].reason;
    EXPECT_NE(engine_->Output().find("the running configuration stays in force"), std::string::npos);
  }
  EXPECT_EQ(engine_->State().Top("reloads"), 0);
  // Still monitoring, with the old timeout. A monitor may be under way when the mark is taken, so
  // the test waits for a monitor that started after it (its trace comes before its result line).
  const size_t mark = engine_->Records().size();
  ASSERT_TRUE(mqsim_test::WaitFor([&] {
    std::optional<size_t> traced = engine_->Find("mq1", "Monitor::Obtained MonitorTimeout value of [3600000] ms.", mark);
    return traced && engine_->Find("mq1", "monitor: online", *traced);
  })) << engine_->Output();
  EXPECT_FALSE(engine_->Find("mq1", "Monitor::Obtained MonitorTimeout value of [1800000] ms."));

  // A good one: the type timeout reaches the agent through its change callback, and a changed
  // attribute applies from the next call.
  std::filesystem::remove_all(path);
  engine_->WriteConfig(Config({{"mq1", "QM1", 1, 1}}, 1800));
  engine_->Signal(SIGHUP);
  ASSERT_TRUE(mqsim_test::WaitFor([&] { return engine_->State().Top("reloads") == 1; }));
  EXPECT_TRUE(engine_->Find("", "WebSphereMQ MonitorTimeout 3600 -> 1800"));
  EXPECT_TRUE(engine_->Find("mq1", "changed from the next call: SecondLevelMonitor \"0\" -> \"1\""));
  const size_t reloaded = *engine_->Find("", "configuration reloaded");
  ASSERT_TRUE(mqsim_test::WaitFor([&] {
    std::optional<size_t> timeout = engine_->Find("mq1", "Monitor::Obtained MonitorTimeout value of [1800000] ms.", reloaded);
    return timeout && engine_->Find("mq1", "Monitor::Performing SecondLevelMonitor check.", *timeout) &&
           engine_->Find("mq1", "monitor: online", *timeout);
  }))
      << engine_->Output();
  ShutDown({"QM1"});
}

TEST_F(EngineTest, TwoResourcesRunSideBySideAndSigtermTakesThemOffline) {
  CreateQueueManagers({"QM1", "QM2"});
  // QM1 is slow to start and slow to stop; QM2 must not wait for it. mqsim's delays are real
  // (8 s each at the test's scale), long enough for QM2's whole start and for the two signals
  // on a loaded machine, and far inside the budgets.
  mq_->WriteSettings("QM1", "start_delay_ms = 160000\nstop_delay_ms = 160000\n");
  engine_->WriteConfig(Config({{"mq1", "QM1"}, {"mq2", "QM2"}}));
  engine_->Start();
  ASSERT_TRUE(mqsim_test::WaitFor(
      [&] {
        auto slow = engine_->State().Resource("mq1");
        const kivoagent::JsonValue* call = slow ? slow->Get("call") : nullptr;
        return engine_->State().Phase("mq2") == "online" && call && call->String("entryPoint") == "online";
      },
      60s))
      << engine_->Output();
  ASSERT_TRUE(WaitOnline("mq1")) << engine_->Output();

  // A second signal during the slow offline says what the engine still waits for, and changes nothing.
  engine_->Signal(SIGTERM);
  ASSERT_TRUE(mqsim_test::WaitFor([&] {
    auto slow = engine_->State().Resource("mq1");
    const kivoagent::JsonValue* call = slow ? slow->Get("call") : nullptr;
    return call && call->String("entryPoint") == "offline";
  }));
  engine_->Signal(SIGINT);
  ASSERT_TRUE(mqsim_test::WaitFor(
      [&] { return engine_->Output().find("still waiting for mq1 (offline call, ") != std::string::npos; }))
      << engine_->Output();
  ShutDown({"QM1", "QM2"});
  for (const char* resource : {"mq1", "mq2"}) {
    EXPECT_EQ(engine_->State().Phase(resource), "stopped") << resource;
    EXPECT_TRUE(engine_->Find(resource, "taken offline")) << resource;
  }
  EXPECT_TRUE(engine_->Find("", "shut down"));
}

TEST_F(EngineTest, ReloadStartsAddedResourcesAndTakesRemovedOnesOffline) {
  CreateQueueManagers({"QM1", "QM2"});
  engine_->WriteConfig(Config({{"mq1", "QM1"}}));
  engine_->Start();
  ASSERT_TRUE(WaitOnline("mq1")) << engine_->Output();

  engine_->WriteConfig(Config({{"mq2", "QM2"}}));
  engine_->Signal(SIGHUP);
  ASSERT_TRUE(WaitOnline("mq2")) << engine_->Output();
  ASSERT_TRUE(mqsim_test::WaitFor([&] { return !engine_->State().Resource("mq1").has_value(); })) << engine_->Output();
  EXPECT_TRUE(engine_->Find("mq1", "taken offline"));
  EXPECT_TRUE(mq_->Processes("QM1").empty());
  EXPECT_FALSE(mq_->Processes("QM2").empty());
  ShutDown({"QM2"});
}

}  // namespace
