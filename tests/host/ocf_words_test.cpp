// The OCF adapter reading the real agent's words, without root: `kivoagent ocf monitor` of a
// stopped, a healthy and a partly running simulated queue manager gives the code and exit reason
// that only the agent's own account of its process check can back; an agent whose words the host
// does not know never has its offline answer taken for "not running".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host_fixtures.h"
#include "mqsim_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class OcfWordsTest : public ::testing::Test {
 protected:
  enum class Setup { kStopped, kHealthy, kPartial };

  void SetUp() override {
    mqsim_test::Installation::Options options;
    options.time_scale = 1;
    mq_ = std::make_unique<mqsim_test::Installation>(options);
    ASSERT_EQ(mq_->CreateQm("QM1").exit_code, 0);
  }

  // QM1 as the row needs it: not started, started whole, or started without two of its core
  // programs (as a start that half failed leaves it).
  void Prepare(Setup setup) {
    if (setup == Setup::kStopped) {
      ASSERT_TRUE(mq_->Processes("QM1").empty());
      return;
    }
    if (setup == Setup::kPartial) {
      mq_->WriteSettings("QM1", "skip = [\"amqzmur0.exe\", \"amqzdmaa.exe\"]\n");
    }
    ASSERT_EQ(mq_->StartQm("QM1").exit_code, 0);
    mq_->WriteSettings("QM1", "");
    // One process per program of the default run, less the two skipped.
    ASSERT_EQ(mq_->Processes("QM1").size(), mqsim_test::QmPrograms().size() - (setup == Setup::kPartial ? 2 : 0));
  }

  // One action (a monitor) of a resource for QM1 on the stepping clock, as Pacemaker runs it;
  // `env` adds or replaces variables (a later entry wins).
  mqsim_test::RunResult Monitor(const std::vector<std::string>& env) { return Ocf("monitor", env); }
  mqsim_test::RunResult Ocf(const std::string& action, const std::vector<std::string>& env) {
    std::vector<std::string> variables = host_test::OcfResourceVariables(mq_->home(), temp_.Path());
    variables.insert(variables.end(), env.begin(), env.end());
    return mqsim_test::RunProgram(KIVOAGENT_PATH, {"ocf", action}, std::nullopt, 120s, mq_->Env(variables));
  }

  host_test::TempDir temp_{"ocf-words"};
  std::unique_ptr<mqsim_test::Installation> mq_;
};

// Whether a line of `output` begins with `start`.
bool HasLineStarting(const std::string& output, const std::string& start) {
  return ("\n" + output).find("\n" + start) != std::string::npos;
}

const char kRecurring[] = "OCF_RESKEY_CRM_meta_interval=10000";
const char kHasProcesses[] = "queue manager QM1 is not healthy but has processes on this node";

TEST_F(OcfWordsTest, MonitorAnswersFromTheProcessCheckOwnAccount) {
  // Each row: QM1's state, the monitor's variables, its code, and its exit reason ("" for none)
  // with the prefix it must carry.
  struct Row {
    const char* name;
    Setup setup;
    std::vector<std::string> env;
    int code;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"probe, stopped: not running", Setup::kStopped, {}, 7, ""},
      {"probe, healthy", Setup::kHealthy, {}, 0, ""},
      {"probe, partly running: leftovers hold it here", Setup::kPartial, {}, 1,
       std::string("ocf-exit-reason:") + kHasProcesses},
      {"recurring, stopped", Setup::kStopped, {kRecurring}, 7, "ocf-exit-reason:queue manager QM1 is not running"},
      {"recurring, partly running", Setup::kPartial, {kRecurring}, 7, std::string("ocf-exit-reason:") + kHasProcesses},
      {"probe, partly running, the cluster's own reason prefix", Setup::kPartial,
       {"OCF_EXIT_REASON_PREFIX=pm-reason:"}, 1, std::string("pm-reason:") + kHasProcesses},
      {"probe, partly running, an empty prefix is the default", Setup::kPartial, {"OCF_EXIT_REASON_PREFIX="}, 1,
       std::string("ocf-exit-reason:") + kHasProcesses},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Prepare(row.setup);
    const mqsim_test::RunResult monitor = Monitor(row.env);
    EXPECT_EQ(monitor.exit_code, row.code) << monitor.output;
    if (row.reason.empty()) {
      EXPECT_EQ(monitor.output.find("ocf-exit-reason:"), std::string::npos) << monitor.output;
    } else {
      EXPECT_TRUE(HasLineStarting(monitor.output, row.reason)) << monitor.output;
      EXPECT_EQ(monitor.output.find("reason:", monitor.output.find(row.reason) + row.reason.size()),
                std::string::npos)
          << "one exit reason only\n"
          << monitor.output;
    }
    mq_->KillEverything();
  }
}

TEST_F(OcfWordsTest, AnOfflineAnswerInWordsTheHostDoesNotKnowIsNeverNotRunning) {
  // Another agent library, with the type file beside it as the host requires: its monitor says
  // offline and ends its process check in words of its own.
  const std::string library = temp_.Path() + "/libwebspheremq.so";
  fs::copy_file(REWORDED_AGENT_PATH, library);
  fs::copy_file(KIVO_TYPE_FILE, temp_.Path() + "/webspheremq.type.toml");
  // Each row: the action and its variables. A monitor answers 1, not 7; a stop does not take the
  // offline answer for done, and fails once its looks after the kill have no better word.
  struct Row {
    const char* name;
    std::string action;
    std::vector<std::string> env;
  };
  const std::vector<Row> rows = {
      {"probe", "monitor", {}},
      {"recurring monitor", "monitor", {kRecurring}},
      // Its looks take no platform time: the pauses between them, at a scale, use its time up.
      {"stop", "stop", {"WINPLAT_TIME_SCALE=20"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> env = row.env;
    env.push_back("OCF_RESKEY_agent=" + library);
    const mqsim_test::RunResult run = Ocf(row.action, env);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_TRUE(HasLineStarting(run.output, "ocf-exit-reason:the agent answered offline for queue manager QM1 "
                                            "but its process check left no result that kivoagent recognises"))
        << run.output;
  }
}

}  // namespace
