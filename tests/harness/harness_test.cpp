// Tests of the harness: programs run to their end or killed with their group at a deadline,
// children held and signalled by pidfd, processes named by id and start time, and mqsim's dspmq
// report read back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "mqsim_fixture.h"
#include "mqsim_state.h"
#include "process.h"
#include "process_ref.h"
#include "procfs.h"

namespace {

using namespace std::chrono_literals;

harness::SpawnOptions Shell(const std::string& script) {
  harness::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", script};
  return options;
}

// A child that runs sleep, once it has started it (its shell is replaced by then); null when it
// cannot be started or does not get there.
std::unique_ptr<harness::Process> Sleeper() {
  std::string error;
  std::unique_ptr<harness::Process> process = harness::Process::Spawn(Shell("exec sleep 1000"), &error);
  if (!process) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  if (!mqsim_test::WaitFor([&] { return harness::ExePath(process->Pid()).find("sleep") != std::string::npos; }))
    return nullptr;
  return process;
}

TEST(HarnessRun, ReportsExitOutputInputAndEnvironment) {
  harness::SpawnOptions environment = Shell("echo \"$KIVO_HARNESS_VALUE\"");
  environment.environment = {"KIVO_HARNESS_VALUE=laid over", "PATH=/usr/bin:/bin"};
  // More input than a pipe holds: fed while the output is drained, so neither side blocks.
  harness::SpawnOptions cat = Shell("cat");
  cat.input = std::string(1 << 20, 'x') + "end";
  struct Row {
    const char* name;
    harness::SpawnOptions options;
    int exitCode;
    std::string output;
  };
  const std::vector<Row> rows = {
      {"exit code and both streams", Shell("echo out; echo err >&2; exit 3"), 3, "out\nerr\n"},
      {"killed by a signal", Shell("kill -TERM $$"), 128 + SIGTERM, ""},
      {"environment laid over the caller's", environment, 0, "laid over\n"},
      {"input larger than a pipe", cat, 0, *cat.input},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const harness::RunResult result = harness::Run(row.options, 60s);
    EXPECT_EQ(result.exitCode, row.exitCode);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.output, row.output);
  }

  harness::SpawnOptions missing;
  missing.argv = {"/nonexistent/program"};
  const harness::RunResult result = harness::Run(missing, 60s);
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_NE(result.output.find("/nonexistent/program"), std::string::npos) << result.output;
}

TEST(HarnessRun, ADeadlineKillsTheProgramWithItsChildren) {
  // The program never ends by itself: its background child prints its pid and waits forever.
  // As their subreaper, this process inherits that child when the shell dies, and its id stays
  // its own until it is reaped here, however fast ids come back.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const harness::RunResult result = harness::Run(Shell("sleep 1000 & echo $!; wait"), 300ms);
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.exitCode, 128 + SIGKILL);
  const pid_t child = static_cast<pid_t>(std::stol(result.output));
  const std::optional<int> status = harness::ReapDescendant(child, 20s);
  ASSERT_TRUE(status) << "the shell's child " << child << " did not end";
  EXPECT_EQ(harness::ExitCodeOf(*status), 128 + SIGKILL);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(HarnessProcess, SignalsThroughItsPidfdOnlyWhileItHoldsTheProgram) {
  std::string error;
  harness::SpawnOptions options = Shell("echo started; exec sleep 1000");
  std::unique_ptr<harness::Process> process = harness::Process::Spawn(options, &error);
  ASSERT_TRUE(process) << error;
  std::string output;
  ASSERT_TRUE(mqsim_test::WaitFor([&] {
    process->ReadOutput(&output);
    return output == "started\n";
  }));
  EXPECT_FALSE(process->ExitCode());
  // The pid is pinned but the program is not under this prefix: nothing is sent.
  EXPECT_FALSE(harness::SignalIfRunning(process->Pid(), "/nonexistent/", SIGKILL));
  EXPECT_FALSE(process->Wait(50ms));
  EXPECT_TRUE(process->Signal(SIGTERM));
  EXPECT_EQ(process->Wait(60s), std::optional<int>(128 + SIGTERM));
  EXPECT_FALSE(process->ReadOutput(&output));  // the pipe is at its end
  EXPECT_FALSE(process->Signal(SIGTERM));      // reaped: its id may belong to another process now

  // Dropped while it runs: killed and reaped (no process has its id and start time any more).
  std::unique_ptr<harness::Process> running = harness::Process::Spawn(Shell("exec sleep 1000"), &error);
  ASSERT_TRUE(running) << error;
  const std::optional<harness::ProcessIdentity> identity = harness::Identify(running->Pid());
  ASSERT_TRUE(identity);
  running.reset();
  EXPECT_FALSE(harness::ReadProcStat(*identity)) << *identity;
}

TEST(HarnessIdentity, AProcessIsItsIdAndItsStartTime) {
  std::unique_ptr<harness::Process> process = Sleeper();
  ASSERT_TRUE(process);
  const std::optional<harness::ProcessIdentity> identity = harness::Identify(process->Pid());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->pid, process->Pid());
  EXPECT_EQ(identity->start, harness::ReadProcStat(process->Pid())->start);
  EXPECT_EQ(harness::Identify(process->Pid(), harness::ExePath(process->Pid())), identity);
  EXPECT_FALSE(harness::Identify(process->Pid(), "/nonexistent/"));  // it runs another program

  // What a process seen earlier looks like once the kernel has handed its id to a newer one:
  // the same id with another start time. Neither read nor signalled in its place.
  const harness::ProcessIdentity earlier = {identity->pid, identity->start - 1};
  EXPECT_FALSE(harness::ReadProcStat(earlier));
  EXPECT_FALSE(harness::Alive(earlier));
  EXPECT_FALSE(harness::Signal(earlier, SIGKILL));
  EXPECT_TRUE(harness::Alive(*identity));

  // Ended by this SIGTERM, not by a SIGKILL sent in the other's name.
  EXPECT_TRUE(harness::Signal(*identity, SIGTERM));
  EXPECT_EQ(process->Wait(60s), std::optional<int>(128 + SIGTERM));
  EXPECT_FALSE(harness::Alive(*identity));
  EXPECT_FALSE(harness::Signal(*identity, SIGTERM));  // reaped
  EXPECT_FALSE(harness::Identify(identity->pid, "/nonexistent/"));
}

TEST(HarnessProcessRef, PinsOneProcessAndReadsNoOtherOnceItHasEnded) {
  std::unique_ptr<harness::Process> process = Sleeper();
  ASSERT_TRUE(process);
  std::optional<harness::ProcessRef> byId = harness::ProcessRef::Open(process->Pid());
  ASSERT_TRUE(byId);
  const harness::ProcessIdentity identity = byId->identity();
  EXPECT_EQ(harness::Identify(process->Pid()), identity);
  EXPECT_EQ(byId->Stat()->start, identity.start);
  EXPECT_NE(byId->Exe().find("sleep"), std::string::npos) << byId->Exe();
  EXPECT_FALSE(byId->Ended());
  EXPECT_FALSE(byId->WaitEnded(20ms));
  EXPECT_FALSE(harness::ProcessRef::Open(harness::ProcessIdentity{identity.pid, identity.start - 1}))
      << "an earlier holder of the id is not pinned in its place";
  EXPECT_FALSE(harness::ProcessRef::Open(pid_t{0}));

  std::optional<harness::ProcessRef> byIdentity = harness::ProcessRef::Open(identity);
  ASSERT_TRUE(byIdentity);
  ASSERT_TRUE(byIdentity->Signal(SIGTERM));
  ASSERT_TRUE(byId->WaitEnded(60s));
  // Ended but not reaped yet: its id and its /proc entry are still its own, yet it runs nothing,
  // so nothing reads as a living process any more.
  EXPECT_TRUE(byIdentity->Ended());
  EXPECT_FALSE(byId->Stat());
  EXPECT_EQ(byId->Exe(), "");
  EXPECT_FALSE(harness::ProcessRef::Open(identity.pid));
  EXPECT_FALSE(harness::ProcessRef::Open(identity));
  // A child not reaped yet is pinned whatever its state, with the start time it had.
  std::optional<harness::ProcessRef> child = harness::ProcessRef::OfChild(identity.pid);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->identity(), identity);

  EXPECT_EQ(process->Wait(60s), std::optional<int>(128 + SIGTERM));
  // Reaped: the id may name another process now, and no signal reaches it through these.
  EXPECT_FALSE(byId->Signal(SIGKILL));
  EXPECT_FALSE(child->Signal(SIGKILL));
}

TEST(Dspmq, ReportsAreReadWhateverFieldsFollow) {
  struct Row {
    const char* name;
    std::string report;
    std::optional<std::string> state;
    std::map<std::string, pid_t> processes;
  };
  const std::vector<Row> rows = {
      {"running", "QM1  running (2 processes)\n    amqzxma0.exe  pid 12\n    amqzmuc0.exe  pid 13\n", "running",
       {{"amqzxma0.exe", 12}, {"amqzmuc0.exe", 13}}},
      {"with the node that runs it", "QM1  running (1 processes)  node alpha\n    amqzxma0.exe  pid 12  node alpha\n",
       "running", {{"amqzxma0.exe", 12}}},
      {"running on another node", "QM1  running elsewhere (0 processes)  node beta\n", "running elsewhere", {}},
      {"among others", "QM0  stopped (0 processes)\nQM1  partly running (1 processes)\n    amqzxma0.exe  pid 7\n"
       "QM2  running (1 processes)\n    amqzmuc0.exe  pid 9\n", "partly running", {{"amqzxma0.exe", 7}}},
      {"several agents: the first one stands for its program",
       "QM1  running (3 processes)\n    amqzlaa0.exe  pid 21\n    amqzlaa0.exe  pid 22\n    amqpcsea.exe  pending\n",
       "running", {{"amqzlaa0.exe", 21}}},
      {"a name that only begins like it", "QM10  running (1 processes)\n    amqzxma0.exe  pid 7\n", std::nullopt, {}},
      {"none", "No queue managers.\n", std::nullopt, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<harness::QueueManagerState> state = harness::ParseDspmq(row.report, "QM1");
    ASSERT_EQ(state.has_value(), row.state.has_value());
    if (!state) continue;
    EXPECT_EQ(state->state, *row.state);
    EXPECT_EQ(state->processes, row.processes);
  }
  // Every process of a program and what is still to come are kept apart.
  const std::optional<harness::QueueManagerState> agents = harness::ParseDspmq(rows[4].report, "QM1");
  ASSERT_TRUE(agents);
  EXPECT_EQ(agents->all, (std::vector<std::pair<std::string, pid_t>>{{"amqzlaa0.exe", 21}, {"amqzlaa0.exe", 22}}));
  EXPECT_EQ(agents->pending, std::vector<std::string>{"amqpcsea.exe"});
}

TEST(Dspmq, AsksARealInstallationForItsProcesses) {
  mqsim_test::Installation mq;
  ASSERT_EQ(mq.CreateQm("QM1").exit_code, 0);
  EXPECT_EQ(harness::AskDspmq(mq.home(), "QM1", mq.Env())->state, "stopped");
  ASSERT_EQ(mq.StartQm("QM1").exit_code, 0);
  const std::optional<harness::QueueManagerState> running = harness::AskDspmq(mq.home(), "QM1", mq.Env());
  ASSERT_TRUE(running);
  EXPECT_EQ(running->state, "running");
  ASSERT_EQ(running->processes.size(), mqsim_test::QmPrograms().size());
  for (const auto& [program, pid] : running->processes) {
    EXPECT_EQ(harness::ExePath(pid), mq.bin(program)) << program;
  }
  // Each runs its own program; none passes for another's.
  const std::map<std::string, harness::ProcessIdentity> identities =
      harness::IdentifyProcesses(mq.home(), running->processes);
  EXPECT_EQ(identities.size(), running->processes.size());
  std::map<std::string, pid_t> swapped = running->processes;
  std::swap(swapped["amqzxma0.exe"], swapped["amqzmuc0.exe"]);
  EXPECT_EQ(harness::IdentifyProcesses(mq.home(), swapped).size(), running->processes.size() - 2);
  EXPECT_FALSE(harness::AskDspmq(mq.home(), "QM9", mq.Env()));  // no such queue manager
  ASSERT_EQ(mq.StopQm("QM1").exit_code, 0);
  EXPECT_TRUE(mqsim_test::WaitFor([&] { return mq.Processes("QM1").empty(); }));
  for (const auto& [program, identity] : identities) EXPECT_FALSE(harness::Alive(identity)) << program;
  EXPECT_TRUE(harness::IdentifyProcesses(mq.home(), running->processes).empty());
}

}  // namespace
