// The agent against the shapes a real queue manager's run takes (the MQ documentation's list of
// its processes and command lines, played by mqsim): one row per shape, each brought online,
// monitored, hit by a fault, cleaned or restarted and taken offline, with another queue manager of
// the same installation running beside it and never touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../agent/agent_support.h"
#include "../platform/account.h"
#include "integration_support.h"
#include "kivoagfw_host.h"
#include "kivoapi_host.h"
#include "mqsim_fixture.h"
#include "password.h"
#include "procfs.h"
#include "winplat/testing.h"

namespace {

using kivoagfw::EntryPoint;
using harness::ProcessIdentity;
using namespace std::chrono_literals;

// What the entry-point wrappers report: monitor 1 online, 0 offline; the others 0 on success.
constexpr int64_t kOnline = 1;
constexpr int64_t kOffline = 0;

// The fault a row suffers once its queue manager runs.
enum class Fault {
  kKillController,              // the execution controller is killed, everything else is left
  kKillAllButChannelInitiator,  // every process but the channel initiator is killed
};
// How the agent recovers from it.
enum class Recovery {
  kClean,   // clean (reason 0: the kill alone), then online
  kOnline,  // online straight away: its own kill step must clear the leftovers first
};

struct Row {
  const char* name;
  std::string settings;                  // QM1's mqsim.toml
  bool blankInHome;                      // Home holds a blank: program paths are quoted
  std::map<std::string, size_t> counts;  // programs whose number of processes the row is about
  std::string commandLine;               // a command line the process check must have read ("" none)
  bool lateCommandServer;                // the command server is still to come when online returns
  Fault fault;
  Recovery recovery;
};

class VariantsTest : public integration::AgentTest {
 protected:
  // Each call's traces are kept for the whole row.
  int64_t Call(EntryPoint entryPoint, int reason = 0) {
    const int64_t result = AgentTest::Call(entryPoint, reason);
    for (const std::string& line : Dump()) seen_.push_back(line);
    return result;
  }
  // Whether any call of the row traced a command line holding `part`: the check reads those of
  // the programs it counts, the kill those of the programs it ends.
  bool CommandLineRead(const std::string& part) const {
    for (const std::string& line : seen_)
      if (line.find("Command line for process with pid [") != std::string::npos && line.find(part) != std::string::npos)
        return true;
    return false;
  }
  bool Traced(const std::string& part) const {
    for (const std::string& line : Texts(KIVOAG_TAG_TRACE))
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  // Every living process of a queue manager, by identity.
  static std::vector<ProcessIdentity> Identities(mqsim_test::Installation& mq, const std::string& qm) {
    std::vector<ProcessIdentity> found;
    for (const auto& [program, pid] : mq.AllProcesses(qm))
      if (std::optional<ProcessIdentity> id = mqsim_test::IdentifyRunning(pid, mq.bin(program), ""))
        found.push_back(*id);
    return found;
  }
  static size_t CountAlive(const std::vector<ProcessIdentity>& ids) {
    size_t alive = 0;
    for (const ProcessIdentity& id : ids) alive += harness::Alive(id) ? 1 : 0;
    return alive;
  }
  static std::map<std::string, size_t> Counts(mqsim_test::Installation& mq, const std::string& qm) {
    std::map<std::string, size_t> counts;
    for (const auto& [program, pid] : mq.AllProcesses(qm)) ++counts[program];
    return counts;
  }

  std::vector<std::string> seen_;  // the traces of the row's calls
};

TEST_F(VariantsTest, EveryDocumentedShapeOfARunIsBroughtUpWatchedCleanedAndRestarted) {
  // 20000 ms of simulated delay are a second of real time at the tests' time scale: online looks
  // again, 5000 ms later each time, until the channel initiator, a core program, runs. A command
  // server due in an hour is never seen by these calls.
  const std::vector<Row> rows = {
      {"leftover agents", "agents = 4\n", false, {{"amqzlaa0.exe", 4}}, "", false, Fault::kKillController,
       Recovery::kOnline},
      {"lingering channel initiator", "", false, {{"runmqchi.exe", 1}}, "", false,
       Fault::kKillAllButChannelInitiator, Recovery::kClean},
      {"several amqzlaa0", "agents = 8\nchannel_pools = 3\n", false, {{"amqzlaa0.exe", 8}, {"amqrmppa.exe", 3}}, "",
       false, Fault::kKillController, Recovery::kClean},
      {"a listener", "listener = true\nagents = 1\nchannel_pools = 0\n", false,
       {{"runmqlsr.exe", 1}, {"amqzlaa0.exe", 1}, {"amqrmppa.exe", 0}}, "/bin/runmqlsr.exe -r -m QM1 -t TCP -p 1414",
       false, Fault::kKillController, Recovery::kClean},
      {"extra arguments", "", false, {}, "/bin/amqzlaa0.exe -mQM1 -fip0", false, Fault::kKillController,
       Recovery::kClean},
      {"a quoted path (Home with a blank)", "", true, {}, "/bin/amqzxma0.exe\" -m QM1 -x", false,
       Fault::kKillController, Recovery::kOnline},
      {"a late command server", "command_server_delay_ms = 3600000\n", false, {{"amqpcsea.exe", 0}}, "", true,
       Fault::kKillController, Recovery::kClean},
      {"a late channel initiator", "channel_initiator_delay_ms = 20000\n", false, {{"runmqchi.exe", 1}},
       "/bin/runmqchi.exe -m QM1 -q SYSTEM.CHANNEL.INITQ -r", false, Fault::kKillController, Recovery::kOnline},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    char pattern[] = "/tmp/kivo-variants-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::filesystem::permissions(pattern, std::filesystem::perms(0755));
    integration::InstallationInside mq(std::string(pattern) + (row.blankInHome ? "/MQ home" : "/mqhome"), integration::ScaledOptions());
    ASSERT_EQ(mq->CreateQm("QM1").exit_code, 0);
    ASSERT_EQ(mq->CreateQm("QM2").exit_code, 0);
    mq->WriteSettings("QM1", row.settings);
    HandToAccount(mq->home());
    values_.home = mq->home();
    values_.queueManager = "QM1";
    seen_.clear();

    // The bystander: QM2 of the same installation, running in the default shape throughout.
    ASSERT_EQ(mq->StartQm("QM2").exit_code, 0);
    const std::vector<ProcessIdentity> bystander = Identities(*mq, "QM2");
    ASSERT_EQ(bystander.size(), mqsim_test::DefaultProcessCount());

    // Stopped: offline.
    EXPECT_EQ(Call(EntryPoint::Monitor), kOffline);

    // Online: the core runs when it returns, whatever came up after strmqm.
    EXPECT_EQ(Call(EntryPoint::Online), 0);
    EXPECT_TRUE(Traced("Online::Exiting Online() with return code [0]."));
    if (row.lateCommandServer) {
      EXPECT_EQ(mq->Processes("QM1").count("amqpcsea.exe"), 0u) << "the command server came early";
    } else {
      ASSERT_TRUE(mqsim_test::WaitFor([&] { return mq->Settled("QM1"); }));
    }
    const std::map<std::string, size_t> counts = Counts(*mq, "QM1");
    for (const auto& [program, count] : row.counts)
      EXPECT_EQ(counts.count(program) ? counts.at(program) : 0u, count) << program;
    EXPECT_EQ(Call(EntryPoint::Monitor), kOnline);
    Call(EntryPoint::Online);
    EXPECT_TRUE(Traced("Online::Exiting Online() with return code [1].")) << "a running queue manager is refused";

    // The fault. What it leaves lives on: nothing ends because its controller died.
    const std::vector<ProcessIdentity> run = Identities(*mq, "QM1");
    std::vector<ProcessIdentity> leftovers;
    for (const auto& [program, pid] : mq->AllProcesses("QM1")) {
      std::optional<ProcessIdentity> id = mqsim_test::IdentifyRunning(pid, mq->bin(program), "");
      ASSERT_TRUE(id) << program;
      const bool killed = row.fault == Fault::kKillController ? program == "amqzxma0.exe" : program != "runmqchi.exe";
      if (killed) {
        ASSERT_TRUE(harness::Signal(*id, SIGKILL)) << program;
      } else {
        leftovers.push_back(*id);
      }
    }
    ASSERT_FALSE(leftovers.empty());
    ASSERT_TRUE(mqsim_test::WaitFor([&] { return mq->AllProcesses("QM1").size() == leftovers.size(); }));
    std::this_thread::sleep_for(1s);  // twice what the older self-ending channel initiator took
    EXPECT_EQ(CountAlive(leftovers), leftovers.size());
    EXPECT_EQ(Call(EntryPoint::Monitor), kOffline) << "some of its processes run, the queue manager does not";

    // Recovery: nothing of the run is left, by identity, and the queue manager runs again.
    if (row.recovery == Recovery::kClean) {
      EXPECT_EQ(Call(EntryPoint::Clean, 0), 0);
      EXPECT_EQ(CountAlive(run), 0u) << "a clean left a process of the run";
      EXPECT_TRUE(mq->AllProcesses("QM1").empty());
      EXPECT_EQ(Call(EntryPoint::Monitor), kOffline);
      EXPECT_TRUE(Traced("WebsphereMQMonitor::Monitor() returned [100]."));
    }
    EXPECT_EQ(Call(EntryPoint::Online), 0) << "the restart after the fault";
    EXPECT_EQ(CountAlive(run), 0u) << "the restart left a process of the earlier run";
    if (!row.lateCommandServer) {
      ASSERT_TRUE(mqsim_test::WaitFor([&] { return mq->Settled("QM1"); }));
    }
    EXPECT_EQ(Call(EntryPoint::Monitor), kOnline);

    // Offline ends the run; a clean of a stopped queue manager finds nothing.
    const std::vector<ProcessIdentity> second = Identities(*mq, "QM1");
    EXPECT_EQ(Call(EntryPoint::Offline), 0);
    EXPECT_TRUE(mqsim_test::WaitFor([&] { return CountAlive(second) == 0; }));
    EXPECT_EQ(Call(EntryPoint::Monitor), kOffline);
    EXPECT_EQ(Call(EntryPoint::Clean, 0), 0);
    EXPECT_TRUE(mq->AllProcesses("QM1").empty());

    if (!row.commandLine.empty()) {
      EXPECT_TRUE(CommandLineRead("is [" + std::string(row.blankInHome ? "\"" : "") + mq->home() + row.commandLine))
          << "the agent never read " << row.commandLine;
    }

    // QM2 was never touched.
    EXPECT_EQ(CountAlive(bystander), bystander.size());
    EXPECT_EQ(Identities(*mq, "QM2"), bystander);
    mq->KillEverything();
    std::filesystem::remove_all(pattern);
  }
}

}  // namespace

int main(int argc, char** argv) { return integration::RunTests(argc, argv); }
