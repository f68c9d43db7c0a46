// Tests of the shared agent invoker with the real agent: loaded and started once per process,
// argument lists from the type file, budgets from the type's timeouts. Each test runs in a
// process of its own (one agent per process), against an installation that does not exist, so
// that no logon is needed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config.h"
#include "host_fixtures.h"
#include "invoker.h"
#include "kivoapi_host.h"

namespace {

using kivoagfw::EntryPoint;

class InvokerTest : public ::testing::Test {
 protected:

  kivoagent::Config Load(const std::string& text) {
    const std::string path = dir_ + "/agent.toml";
    std::ofstream(path) << text;
    kivoagent::Config config;
    std::string error;
    EXPECT_EQ(kivoagent::LoadConfig(path, KIVOAGENT_PATH, &config, &error), kivoagent::LoadResult::Loaded) << error;
    return config;
  }

  host_test::TempDir temp_{"invoker"};
  const std::string dir_ = temp_.Path();
};

const char kAbsentInstallation[] = R"([types.WebSphereMQ]
MonitorTimeout = 45

[resources.mq1]
type = "WebSphereMQ"
QueueManager = "QM1"
MQDomain = "."
MQUser = "nobody"
MQVer = "7.0"
Home = "/nonexistent/mq"
)";

TEST_F(InvokerTest, StartsTheAgentOnceAndCallsItWithTheTypesArgumentsAndBudgets) {
  kivoagent::Config config = Load(kAbsentInstallation);
  const kivoagent::ResourceType& type = config.types.at("WebSphereMQ");
  std::string error;
  std::unique_ptr<kivoagent::AgentInvoker> agent = kivoagent::AgentInvoker::Start(
      type, {EntryPoint::Monitor, EntryPoint::Online, EntryPoint::Offline, EntryPoint::Clean}, &error);
  ASSERT_TRUE(agent) << error;
  EXPECT_EQ(agent->TypeName(), "WebSphereMQ");
  EXPECT_EQ(agent->BudgetMs(EntryPoint::Monitor), 45000);
  EXPECT_EQ(agent->BudgetMs(EntryPoint::Online), 300000);  // the type file's default

  // Nothing of the installation exists: the process check finds the queue manager offline.
  const kivoagent::CallOutcome outcome = agent->Call(EntryPoint::Monitor, config.resources.at("mq1"), {});
  EXPECT_TRUE(outcome.called);
  EXPECT_EQ(outcome.result, kivoagent::kStateOffline);
  EXPECT_STREQ(kivoagent::StateWord(outcome.result), "offline");

  // A changed timeout reaches the cluster's view; an unchanged one is not reported.
  kivoagent::ResourceType changed = type;
  changed.timeouts["MonitorTimeout"] = 30;
  EXPECT_EQ(agent->SetTimeouts(changed), std::vector<std::string>{"MonitorTimeout 45 -> 30"});
  EXPECT_EQ(agent->SetTimeouts(changed), std::vector<std::string>{});
  EXPECT_EQ(agent->BudgetMs(EntryPoint::Monitor), 30000);

  // The agent's start-up sets process-wide state: a second agent in this process is refused.
  std::unique_ptr<kivoagent::AgentInvoker> second = kivoagent::AgentInvoker::Start(type, {}, &error);
  EXPECT_FALSE(second);
  EXPECT_NE(error.find("already started in this process"), std::string::npos) << error;
  agent->Shutdown();
  agent->Shutdown();  // once only
}

TEST_F(InvokerTest, AnAgentThatCannotBeLoadedLeavesTheProcessFreeToLoadOne) {
  kivoagent::Config config = Load(kAbsentInstallation);
  kivoagent::ResourceType missing = config.types.at("WebSphereMQ");
  missing.agentPath = dir_ + "/libwebspheremq.so";
  std::string error;
  EXPECT_FALSE(kivoagent::AgentInvoker::Start(missing, {}, &error));
  EXPECT_NE(error.find(missing.agentPath), std::string::npos) << error;
  std::unique_ptr<kivoagent::AgentInvoker> agent =
      kivoagent::AgentInvoker::Start(config.types.at("WebSphereMQ"), {EntryPoint::Monitor}, &error);
  ASSERT_TRUE(agent) << error;
  agent->Shutdown();
}

}  // namespace
