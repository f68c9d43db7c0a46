// Tests of the simulated installation's programs and processes: install, the queue-manager life
// cycle, what the processes look like from /proc, bad input, and that nothing outlives its test.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <thread>

#include "mqsim_fixture.h"

namespace {

using mqsim_test::Contains;
using mqsim_test::Installation;
using mqsim_test::QmPrograms;
using mqsim_test::RunResult;
using namespace std::chrono_literals;

// A reinstall over a live installation is the second half of this test: the same process
// identities must be reported before and after it, so replacing the program files may neither stop
// nor restart anything.
TEST(MqsimInstall, CopiesEveryProgramAndKeepsQueueManagersOnReinstall) {
  Installation inst;
  struct stat original {};
  ASSERT_EQ(::stat(MQSIM_BINARY, &original), 0);
  // QmPrograms() holds the programs that run as processes of a queue manager. The control commands
  // below are added by hand, so this list is used only for the file checks and not for process
  // counts.
  std::vector<std::string> programs = QmPrograms();
  for (const char* p : {"crtmqm.exe", "dltmqm.exe", "strmqm.exe", "endmqm.exe", "runmqsc.exe",
                        "strmqcsv.exe", "dspmq.exe"})
    programs.push_back(p);
  for (const auto& p : programs) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link would show up as one and fail S_ISREG. A
    // hard link would pass that check, which is why the inode is compared with the original's as
    // well.
    ASSERT_EQ(::lstat(inst.bin(p).c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << p << " must be a copy, not a link";
    EXPECT_NE(st.st_mode & S_IXUSR, 0u) << p;
    EXPECT_NE(st.st_ino, original.st_ino) << p;
    EXPECT_EQ(st.st_size, original.st_size) << p;
  }

  ASSERT_EQ(inst.CreateQm("QM1").exit_code, 0);
  ASSERT_EQ(inst.StartQm("QM1").exit_code, 0);
  // The map has one entry per program, so its size is compared with QmPrograms(). AllProcesses
  // counts each process and is compared with DefaultProcessCount(), which is larger because
  // amqzlaa0.exe runs three times.
  auto before = inst.ProcessIds("QM1");
  ASSERT_EQ(before.size(), QmPrograms().size());
  RunResult again = mqsim_test::RunProgram(MQSIM_BINARY, {"install", inst.home()});
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_EQ(inst.ProcessIds("QM1"), before) << "reinstalling must not disturb a running queue manager";
  RunResult list = inst.Run("dspmq.exe", {});
  EXPECT_TRUE(Contains(list.output, "QM1  running")) << list.output;
  EXPECT_EQ(inst.StopQm("QM1").exit_code, 0);
}

TEST(MqsimLifecycle, StartPingStopAndRestart) {
  Installation inst;
  RunResult created = inst.CreateQm("QM1");
  ASSERT_EQ(created.exit_code, 0) << created.output;
  RunResult started = inst.StartQm("QM1");
  ASSERT_EQ(started.exit_code, 0) << started.output;

  const auto reported = inst.AllProcesses("QM1");
  ASSERT_EQ(reported.size(), mqsim_test::DefaultProcessCount()) << started.output;
  // The command lines a running queue manager shows, as the MQ documentation lists them.
  const struct passwd* user = ::getpwuid(::geteuid());
  ASSERT_NE(user, nullptr);
  // The spelling matters, because the whole command line is compared: some programs take "-m QM1",
  // others "-mQM1", and amqpcsea.exe the bare name. The -u value is the name of the effective user
  // running the test, so it is looked up and not written out.
  const std::map<std::string, std::string> arguments = {
      {"amqzxma0.exe", "-m QM1 -x"},
      {"amqzfuma.exe", "-m QM1"},
      {"amqzmgr0.exe", "-m QM1"},
      {"amqzmuc0.exe", "-m QM1 -u " + std::string(user->pw_name)},
      {"amqzmur0.exe", "-m QM1"},
      {"amqrrmfa.exe", "-m QM1 -t2332800 -s2592000 -p2592000 -g5184000 -c3600"},
      {"amqzdmaa.exe", "-mQM1"},
      {"amqzlaa0.exe", "-mQM1 -fip0"},
      {"amqrmppa.exe", "-m QM1"},
      {"runmqlsr.exe", "-r -m QM1 -t TCP -p 1414"},
      {"runmqchi.exe", "-m QM1 -q SYSTEM.CHANNEL.INITQ -r"},
      {"amqpcsea.exe", "QM1"},
  };
  std::map<std::string, size_t> counts;
  for (const auto& [program, pid] : reported) {
    ++counts[program];
    // What the agent's process check looks for.
    EXPECT_EQ(mqsim_test::ExePath(pid), inst.bin(program));
    // Stops with the program's name if the table has no row for it; without this check, at() below
    // would throw instead. A program added to the simulation therefore needs a row in the table.
    ASSERT_EQ(arguments.count(program), 1u) << program;
    EXPECT_EQ(mqsim_test::CmdLine(pid), inst.bin(program) + " " + arguments.at(program));
    // A detached daemon: a session of its own, nothing inherited but /dev/null and the running
    // queue manager's lock file, which every process strmqm starts holds.
    EXPECT_EQ(::getsid(pid), pid) << program;
    // Collects every open descriptor with its target. Comparing the whole map, and not just
    // looking up the expected four, makes a descriptor leaked from the test or from strmqm fail
    // the test too.
    std::map<int, std::string> fds;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
      fds[std::stoi(fd.path().filename().string())] = std::filesystem::read_symlink(fd.path()).string();
    std::map<int, std::string> expected = {
        {0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}, {3, inst.qm_dir("QM1") + "/active"}};
    EXPECT_EQ(fds, expected) << program;
  }
  // Together with the row check in the loop this shows that each program is present. The three
  // amqzlaa0.exe processes count as one key here and are checked separately on the next line.
  EXPECT_EQ(counts.size(), QmPrograms().size());
  EXPECT_EQ(counts["amqzlaa0.exe"], 3u);
  const auto procs = inst.ProcessIds("QM1");
  ASSERT_EQ(procs.size(), QmPrograms().size());

  RunResult ping = inst.Ping("QM1");
  EXPECT_EQ(ping.exit_code, 0) << ping.output;
  EXPECT_TRUE(Contains(ping.output, "answered")) << ping.output;

  EXPECT_TRUE(Contains(started.output, "WebSphere MQ queue manager 'QM1' starting.")) << started.output;
  EXPECT_TRUE(Contains(started.output, "WebSphere MQ queue manager 'QM1' started.")) << started.output;
  // Starting a running queue manager gives 5, and the identities taken before the attempt must
  // still match afterwards, so the refusal has to come before anything is started or replaced.
  RunResult twice = inst.StartQm("QM1");
  EXPECT_EQ(twice.exit_code, 5) << twice.output;
  EXPECT_TRUE(Contains(twice.output, "AMQ8043: WebSphere MQ queue manager 'QM1' running.")) << twice.output;
  EXPECT_EQ(inst.ProcessIds("QM1"), procs) << "a refused start must not disturb the running one";

  RunResult stopped = inst.StopQm("QM1", "-i");
  EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
  EXPECT_TRUE(inst.Processes("QM1").empty());
  // Processes("QM1") asks about one queue manager, while this asks about the whole installation,
  // so a process left over under another command line would be noticed as well.
  EXPECT_TRUE(inst.ProcessesFromHere().empty());
  for (const auto& [program, id] : procs) EXPECT_FALSE(mqsim_test::Runs(id)) << program;

  EXPECT_TRUE(Contains(stopped.output, "WebSphere MQ queue manager 'QM1' ended.")) << stopped.output;
  // The same stopped state has a different exit code per command: endmqm gives 40 and the ping
  // through runmqsc gives 20. Both carry AMQ8146.
  RunResult not_running = inst.StopQm("QM1", "-i");
  EXPECT_EQ(not_running.exit_code, 40) << not_running.output;
  EXPECT_TRUE(Contains(not_running.output, "AMQ8146: WebSphere MQ queue manager not available.")) << not_running.output;
  RunResult no_ping = inst.Ping("QM1");
  EXPECT_EQ(no_ping.exit_code, 20);
  EXPECT_TRUE(Contains(no_ping.output, "AMQ8146")) << no_ping.output;

  // Restart, named by -m this time, and a preemptive stop.
  RunResult restarted = inst.Run("strmqm.exe", {"-m", "QM1"});
  EXPECT_EQ(restarted.exit_code, 0) << restarted.output;
  ASSERT_TRUE(mqsim_test::WaitFor([&] { return inst.Settled("QM1"); }));
  EXPECT_EQ(inst.Processes("QM1").size(), QmPrograms().size());
  EXPECT_EQ(inst.Run("runmqsc.exe", {"-m", "QM1"}, std::string("ping qmgr\n")).exit_code, 0);
  EXPECT_EQ(inst.StopQm("QM1", "-p").exit_code, 0);
  EXPECT_TRUE(inst.ProcessesFromHere().empty());
}

TEST(MqsimLifecycle, KilledProcessLeavesTheOthersRunning) {
  Installation inst;
  ASSERT_EQ(inst.CreateQm("QM1").exit_code, 0);
  ASSERT_EQ(inst.StartQm("QM1").exit_code, 0);
  auto procs = inst.ProcessIds("QM1");
  ASSERT_EQ(procs.size(), QmPrograms().size());
  ASSERT_TRUE(mqsim_test::Signal(procs.at("amqzmur0.exe"), SIGKILL));
  // One process is killed, so one fewer than the full count must remain. amqzmur0.exe is a core
  // program: its loss turns the ping into 10, whereas losing an amqzlaa0.exe leaves it at 0.
  const size_t others = mqsim_test::DefaultProcessCount() - 1;
  ASSERT_TRUE(mqsim_test::WaitFor([&] { return inst.AllProcesses("QM1").size() == others; }));
  // The wait above returns as soon as the count first reaches the expected value. The pause gives
  // a wrongly chained exit time to happen, so that the second count would catch it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(inst.AllProcesses("QM1").size(), others) << "the others must go on running";

  RunResult ping = inst.Ping("QM1");
  // Three ping results are told apart in these tests: 0 when the core processes run, 10 when one
  // of them is missing, and 20 when the queue manager is not available.
  EXPECT_EQ(ping.exit_code, 10) << ping.output;
  EXPECT_TRUE(Contains(ping.output, "amqzmur0.exe")) << ping.output;
  EXPECT_TRUE(Contains(inst.Run("dspmq.exe", {"-m", "QM1"}).output, "partly running"));
  // The execution controller runs: to strmqm the queue manager is running.
  RunResult start = inst.StartQm("QM1");
  EXPECT_EQ(start.exit_code, 5) << start.output;
  EXPECT_TRUE(Contains(start.output, "AMQ8043")) << start.output;

  // The stop ends the survivors; the killed one's record is stale and does not block a restart.
  EXPECT_EQ(inst.StopQm("QM1", "-i").exit_code, 0);
  EXPECT_TRUE(inst.ProcessesFromHere().empty());
  EXPECT_EQ(inst.StartQm("QM1").exit_code, 0);
  EXPECT_EQ(inst.Processes("QM1").size(), QmPrograms().size());
}

// A killed execution controller leaves every other process of its run: nothing documented ends
// them. strmqm refuses at once with 24 (AMQ8041, naming each survivor), endmqm finds no queue
// manager to end (40), and once the survivors are killed a start succeeds.
TEST(MqsimLifecycle, KilledControllerLeavesItsRunAndAStartIsRefusedAtOnce) {
  Installation inst;
  ASSERT_EQ(inst.CreateQm("QM1").exit_code, 0);
  ASSERT_EQ(inst.StartQm("QM1").exit_code, 0);
  auto procs = inst.ProcessIds("QM1");
  ASSERT_EQ(procs.size(), QmPrograms().size());
  ASSERT_TRUE(mqsim_test::Signal(procs.at("amqzxma0.exe"), SIGKILL));
  // A signal is delivered asynchronously, so the test waits until the controller is really gone
  // before it starts measuring how long the others outlive it.
  ASSERT_TRUE(mqsim_test::WaitFor([&] { return !mqsim_test::Runs(procs.at("amqzxma0.exe")); }));
  // Well past the older half-second in which the channel initiator ended itself.
  std::this_thread::sleep_for(1500ms);
  // This snapshot keeps every survivor with its pid, including all three amqzlaa0.exe processes;
  // procs has only one entry per program. The message check and the kill loop below both need the
  // full list.
  const auto left = inst.AllProcesses("QM1");
  EXPECT_EQ(left.size(), mqsim_test::DefaultProcessCount() - 1);
  for (const auto& [program, id] : procs)
    if (program != "amqzxma0.exe") {
      EXPECT_TRUE(mqsim_test::Runs(id)) << program;
    }

  RunResult start = inst.Run("strmqm.exe", {"QM1"});
  EXPECT_EQ(start.exit_code, 24) << start.output;
  EXPECT_TRUE(Contains(start.output, "AMQ8041: The queue manager cannot be restarted or deleted because processes, "
                                     "that were previously connected, are still running."))
      << start.output;
  for (const auto& [program, pid] : left)
    EXPECT_TRUE(Contains(start.output, "Process " + std::to_string(pid) + " (" + program + ") is still running."))
        << start.output;
  // Deleting is refused with the same 24 as starting while survivors exist. With a live controller
  // dltmqm gives 5 instead, as DeleteOnlyAStoppedQueueManager checks.
  RunResult deleted = inst.Run("dltmqm.exe", {"QM1"});
  EXPECT_EQ(deleted.exit_code, 24) << deleted.output;
  RunResult stop = inst.StopQm("QM1", "-p");
  EXPECT_EQ(stop.exit_code, 40) << stop.output;
  EXPECT_EQ(inst.AllProcesses("QM1").size(), left.size()) << "endmqm ends no survivor of a dead controller";

  // The channel initiator alone: it does not end itself, and the start is refused for it too
  // (where the older kindness would have waited for it to end and then started).
  for (const auto& [program, pid] : left) {
    if (program == "runmqchi.exe") continue;
    // The snapshot holds bare pids, while Signal takes a ProcessId. The identity is established
    // again from the pid and the program path, and the test stops if that process can no longer be
    // identified.
    const std::optional<mqsim_test::ProcessId> id = mqsim_test::IdentifyRunning(pid, inst.bin(program), "");
    ASSERT_TRUE(id && mqsim_test::Signal(*id, SIGKILL)) << program;
  }
  ASSERT_TRUE(mqsim_test::WaitFor([&] { return inst.AllProcesses("QM1").size() == 1; }));
  RunResult alone = inst.Run("strmqm.exe", {"QM1"});
  EXPECT_EQ(alone.exit_code, 24) << alone.output;
  EXPECT_TRUE(Contains(alone.output, "(runmqchi.exe) is still running.")) << alone.output;
  EXPECT_TRUE(mqsim_test::Runs(procs.at("runmqchi.exe")));

  // Removes the last survivor, the channel initiator. After that nothing stands in the way, and
  // the same start that gave 24 must now give 0 with a full set of processes.
  inst.KillEverything();
  RunResult restart = inst.StartQm("QM1");
  EXPECT_EQ(restart.exit_code, 0) << restart.output;
  EXPECT_EQ(inst.AllProcesses("QM1").size(), mqsim_test::DefaultProcessCount());
}

// With end_with_controller, the older kindness: the channel initiator ends within half a second of
// the controller's end, and a start right after a kill waits for it to let go of the running lock.
TEST(MqsimLifecycle, EndWithControllerKeepsTheSelfEndingChannelInitiator) {
  Installation inst;
  ASSERT_EQ(inst.CreateQm("QM1").exit_code, 0);
  inst.WriteSettings("QM1", "end_with_controller = true\n");
  ASSERT_EQ(inst.StartQm("QM1").exit_code, 0);
  for (const auto& id : inst.ProcessIdsFromHere()) {
    const std::string line = mqsim_test::CmdLine(id.pid);
    // rfind with position 0 can match only at the very beginning, so this is a prefix test: it
    // gives 0 for a command line that starts with the runmqchi.exe path and npos for any other.
    // Everything but the channel initiator is killed.
    if (line.rfind(inst.bin("runmqchi.exe"), 0) != 0) {
      ASSERT_TRUE(mqsim_test::Signal(id, SIGKILL)) << line;
    }
  }
  // At most one process, not exactly one: the channel initiator may still be alive or may already
  // have ended by itself when the count is taken. Both are valid starting points for the start
  // that follows.
  ASSERT_TRUE(mqsim_test::WaitFor([&] {
    inst.Reap();
    return inst.Processes("QM1").size() <= 1;
  }));
  RunResult start = inst.StartQm("QM1");
  EXPECT_EQ(start.exit_code, 0) << start.output;
  EXPECT_EQ(inst.Processes("QM1").size(), QmPrograms().size());
  EXPECT_EQ(inst.StopQm("QM1", "-i").exit_code, 0);
}

TEST(MqsimLifecycle, SigtermEndsOneProcessAndItForgetsItself) {
  Installation inst;
  ASSERT_EQ(inst.CreateQm("QM1").exit_code, 0);
  ASSERT_EQ(inst.StartQm("QM1").exit_code, 0);
  auto procs = inst.ProcessIds("QM1");
  ASSERT_EQ(procs.count("amqzlaa0.exe"), 1u);
  // Three processes run this program and the map offers one of them. Its full identity is kept so
  // that the later check is about this process and not about its two siblings.
  const mqsim_test::ProcessId victim = procs.at("amqzlaa0.exe");
  ASSERT_TRUE(mqsim_test::Signal(victim, SIGTERM));
  ASSERT_TRUE(mqsim_test::WaitFor([&] { return !mqsim_test::Runs(victim); }));
  // An orderly end on SIGTERM removes the process's own record. A process ended by SIGKILL cannot
  // do that, which is why the tests that kill find stale records left behind.
  EXPECT_FALSE(std::filesystem::exists(inst.qm_dir("QM1") + "/procs/amqzlaa0.exe.pid"));
  EXPECT_EQ(inst.AllProcesses("QM1").size(), mqsim_test::DefaultProcessCount() - 1);
  EXPECT_EQ(inst.Ping("QM1").exit_code, 0) << "amqzlaa0.exe is not a core process";
}

TEST(MqsimLifecycle, TwoQueueManagersOfOneInstallationAreKeptApart) {
  Installation inst;
  // One name is a prefix of the other on purpose. A search for "-m QM1" as plain text would also
  // hit the command lines of QM10, and stopping QM1 would then take the wrong processes with it.
  for (const char* qm : {"QM1", "QM10"}) {
    ASSERT_EQ(inst.CreateQm(qm).exit_code, 0);
    ASSERT_EQ(inst.StartQm(qm).exit_code, 0);
  }
  auto qm1 = inst.Processes("QM1");
  // Identified by QM10's command line: each of these is a process of QM10.
  auto qm10 = inst.ProcessIds("QM10");
  ASSERT_EQ(qm1.size(), QmPrograms().size());
  ASSERT_EQ(qm10.size(), QmPrograms().size());
  for (const auto& [program, id] : qm10) EXPECT_NE(qm1.at(program), id.pid);

  EXPECT_EQ(inst.StopQm("QM1").exit_code, 0);
  EXPECT_TRUE(inst.Processes("QM1").empty());
  // The identities, not just the number, must be unchanged: a QM10 that had been stopped and
  // started again would have the same count but other processes.
  EXPECT_EQ(inst.ProcessIds("QM10"), qm10);
  EXPECT_EQ(inst.Ping("QM1").exit_code, 20);
  EXPECT_EQ(inst.Ping("QM10").exit_code, 0);
  RunResult list = inst.Run("dspmq.exe", {});
  // The two spaces after the name keep the checks apart, since "QM10  running" does not contain
  // "QM1  ".
  EXPECT_TRUE(Contains(list.output, "QM1  stopped")) << list.output;
  EXPECT_TRUE(Contains(list.output, "QM10  running")) << list.output;
}

TEST(MqsimLifecycle, DeleteOnlyAStoppedQueueManager) {
  Installation inst;
  ASSERT_EQ(inst.CreateQm("QM1").exit_code, 0);
  ASSERT_EQ(inst.StartQm("QM1").exit_code, 0);
  // Two refusals are kept distinct by exit code: 5 here because the queue manager runs, and 16
  // further down because it no longer exists. The refused delete must leave all processes in
  // place.
  RunResult refused = inst.Run("dltmqm.exe", {"QM1"});
  EXPECT_EQ(refused.exit_code, 5) << refused.output;
  EXPECT_EQ(inst.Processes("QM1").size(), QmPrograms().size());
  ASSERT_EQ(inst.StopQm("QM1").exit_code, 0);
  EXPECT_EQ(inst.Run("dltmqm.exe", {"QM1"}).exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(inst.qm_dir("QM1")));
  EXPECT_EQ(inst.StartQm("QM1").exit_code, 16);
  // The name must be free again after the delete, with no leftovers that make crtmqm answer
  // "already exists" or block the start.
  EXPECT_EQ(inst.CreateQm("QM1").exit_code, 0);
  EXPECT_EQ(inst.StartQm("QM1").exit_code, 0);
}

TEST(MqsimBadInput, ClearMessageAndExitCode) {
  Installation inst;
  // QM1 is created but never started, and the table relies on both facts: crtmqm QM1 gives 8
  // because it exists, while endmqm, strmqcsv and runmqsc on it report AMQ8146 because it does not
  // run.
  ASSERT_EQ(inst.CreateQm("QM1").exit_code, 0);
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // Malformed invocations give 1 whatever the program, and an unknown queue manager gives 16 or 20
  // depending on the command. The name of 49 characters is the shortest one over the limit of 48.
  // Messages are matched as substrings, so a row may quote just the telling part.
  const std::vector<Case> cases = {
      {"strmqm.exe", {"NOPE"}, 16, "AMQ8118: WebSphere MQ queue manager 'NOPE' does not exist."},
      {"endmqm.exe", {"-i", "NOPE"}, 16, "AMQ8118"},
      {"runmqsc.exe", {"NOPE"}, 20, "AMQ8118"},
      {"strmqcsv.exe", {"NOPE"}, 20, "AMQ8118"},
      {"dltmqm.exe", {"NOPE"}, 16, "does not exist"},
      {"dspmq.exe", {"-m", "NOPE"}, 16, "does not exist"},
      {"strmqm.exe", {}, 1, "usage"},
      {"strmqm.exe", {"QM1", "QM2"}, 1, "too many arguments"},
      {"strmqm.exe", {"../QM1"}, 1, "must not start with '.'"},
      {"crtmqm.exe", {"a/b"}, 1, "character other than"},
      {"crtmqm.exe", {".hidden"}, 1, "must not start with '.'"},
      {"crtmqm.exe", {""}, 1, "empty"},
      {"crtmqm.exe", {std::string(49, 'Q')}, 1, "longer than 48"},
      {"crtmqm.exe", {"QM1"}, 8, "already exists"},
      {"endmqm.exe", {"-x", "QM1"}, 1, "unknown option '-x'"},
      {"endmqm.exe", {"-i", "-p", "QM1"}, 1, "choose one"},
      {"endmqm.exe", {"-m"}, 1, "-m needs"},
      {"endmqm.exe", {"-i", "QM1"}, 40, "AMQ8146: WebSphere MQ queue manager not available."},
      {"strmqcsv.exe", {"QM1"}, 20, "AMQ8146: WebSphere MQ queue manager not available."},
      {"runmqsc.exe", {"QM1"}, 20, "AMQ8146: WebSphere MQ queue manager not available."},
      {"amqzxma0.exe", {"-m"}, 1, "-m needs a value"},
      {"runmqchi.exe", {"-m", "QM1", "-q"}, 1, "-q needs a value"},
      {"amqzxma0.exe", {}, 1, "usage"},
  };
  for (const auto& c : cases) {
    RunResult r = inst.Run(c.program, c.args);
    std::string what = c.program + " with " + std::to_string(c.args.size()) + " arguments";
    EXPECT_FALSE(r.timed_out) << what;
    EXPECT_EQ(r.exit_code, c.code) << what << ": " << r.output;
    EXPECT_TRUE(Contains(r.output, c.message)) << what << ": " << r.output;
  }
  // The table also runs amqzxma0.exe and runmqchi.exe directly, so this makes sure that a rejected
  // command line leaves no daemon behind.
  EXPECT_TRUE(inst.ProcessesFromHere().empty());

  // Program names and places the binary does not know.
  std::filesystem::copy_file(MQSIM_BINARY, inst.bin("notepad.exe"));
  RunResult unknown = mqsim_test::RunProgram(inst.bin("notepad.exe"), {"QM1"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_TRUE(Contains(unknown.output, "unknown program name 'notepad.exe'")) << unknown.output;
  // The opposite case: a known name in the wrong place. The copy lies in the installation's home
  // directory and not in bin, and is turned away for that before QM1 matters.
  std::filesystem::copy_file(MQSIM_BINARY, inst.home() + "/strmqm.exe");
  RunResult outside = mqsim_test::RunProgram(inst.home() + "/strmqm.exe", {"QM1"});
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_TRUE(Contains(outside.output, "bin directory")) << outside.output;
  // Under its own name the binary accepts only install with a directory. No arguments, a missing
  // directory and an unknown word must all end in the same usage text and exit code 1.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"install"}, {"frobnicate"}}) {
    RunResult r = mqsim_test::RunProgram(MQSIM_BINARY, args);
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_TRUE(Contains(r.output, "usage: mqsim install DIR")) << r.output;
  }
}

TEST(MqsimRunmqsc, ReadsCommandsUntilEndOrEndOfInput) {
  Installation inst;
  ASSERT_EQ(inst.CreateQm("QM1").exit_code, 0);
  ASSERT_EQ(inst.StartQm("QM1").exit_code, 0);
  struct Case {
    // No value and an empty string are separate cases: the first gives the program no input at
    // all, the second gives it input with nothing in it. Both must read 0 commands and succeed.
    std::optional<std::string> input;
    int code;
    std::string expect;
  };
  // The end command counts as read and stops the reading, so "end\nbogus\n" gives 1 read and 0
  // failed. A failed command does not stop it: "ping qmgr\nbogus\nping qmgr\n" gives 3 read, 1
  // failed and exit code 10. The other rows cover case, CRLF, extra blanks, a comment line and a
  // last line without a newline.
  const std::vector<Case> cases = {
      {"ping qmgr \nend \n", 0, "answered the ping"},
      {"PING QMGR\r\nEND\r\n", 0, "answered the ping"},
      {"ping qmgr", 0, "answered the ping"},
      {"\n* a comment\n   ping \t qmgr  \n", 0, "answered the ping"},
      {"display qmgr\n", 0, "Queue manager name: QM1"},
      {"end\nbogus\n", 0, "1 commands read; 0 failed"},
      {"bogus\nend\n", 10, "Unknown command: bogus"},
      {"ping qmgr\nbogus\nping qmgr\n", 10, "3 commands read; 1 failed"},
      {"", 0, "0 commands read"},
      {std::nullopt, 0, "0 commands read"},
  };
  // All rows use the same running queue manager. The first one sends end and the second still
  // expects an answer, so end may finish only the runmqsc session.
  for (const auto& c : cases) {
    RunResult r = inst.Run("runmqsc.exe", {"QM1"}, c.input);
    std::string what = c.input ? "input '" + *c.input + "'" : "no input";
    EXPECT_EQ(r.exit_code, c.code) << what << ": " << r.output;
    EXPECT_TRUE(Contains(r.output, c.expect)) << what << ": " << r.output;
  }
}

// A process that does nothing until it is killed, reaped when the test ends.
class Stranger {
 public:
  // The child must never return from the constructor, or it would go on running the tests as a
  // second copy of the program. pause() returns after a handled signal, hence the endless loop
  // around it.
  Stranger() : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  // The object owns its child. With a copy, two destructors would kill and reap the same pid, and
  // by the second time that id could belong to another process.
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;
  ~Stranger() {
    // Skips the cleanup when fork failed. With a pid of -1, kill would signal every process the
    // user is allowed to signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);  // our own child, not reaped yet: the id is still its own
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

TEST(MqsimIdentity, RecordNamingAnUnrelatedProcessIsNeverTrusted) {
  Installation inst;
  ASSERT_EQ(inst.CreateQm("QM1").exit_code, 0);
  // A killed queue manager leaves its records behind.
  ASSERT_EQ(inst.StartQm("QM1").exit_code, 0);
  const auto killed = inst.ProcessIdsFromHere();
  ASSERT_EQ(killed.size(), mqsim_test::DefaultProcessCount());
  for (const auto& id : killed) ASSERT_TRUE(mqsim_test::Signal(id, SIGKILL)) << id.pid;
  // Reap() is called on every round so that killed processes which are children of the test do not
  // linger as zombies while it waits for them to disappear.
  ASSERT_TRUE(mqsim_test::WaitFor([&] {
    inst.Reap();
    return std::none_of(killed.begin(), killed.end(), [](const auto& p) { return mqsim_test::Runs(p); });
  }));
  struct Record {
    std::string path;
    unsigned long long start = 0;
    std::string node;
  };
  std::vector<Record> records;
  unsigned long long latest = 0;
  for (const auto& program : QmPrograms()) {
    Record r;
    r.path = inst.qm_dir("QM1") + "/procs/" + program + ".pid";
    // A record is read as three fields separated by white space: pid, start time and node. The old
    // pid is read only to get past it, and the other two are kept for the forged record.
    std::istringstream text(mqsim_test::ReadFile(r.path));
    long long pid = 0;
    ASSERT_TRUE(text >> pid >> r.start >> r.node) << program << " left no record";
    // The newest start time among the records is the bar the stranger has to clear, so that its
    // start time differs from that of every record.
    latest = std::max(latest, r.start);
    records.push_back(r);
  }
  // Their pids handed out again, all to one living process. As any process that takes over an
  // id, it started after the one recorded there had ended: a clock tick later at least.
  std::optional<Stranger> stranger;
  // Start times are counted in clock ticks, so a child forked at once may share the tick of the
  // newest record. If latest is 5000 and the child started at 5000, the next round replaces it:
  // emplace() destroys the old Stranger, which kills and reaps it, and forks another. A child with
  // 5001 is accepted.
  ASSERT_TRUE(mqsim_test::WaitFor([&] {
    stranger.emplace();
    auto st = mqsim_test::ReadProcStat(stranger->pid());
    return st && st->start > latest;
  }));
  // Each record keeps its node and the start time of the process it was written for, and names
  // the stranger's pid. One is garbage.
  for (const Record& r : records) {
    // Truncating leaves only the forged content. The pid now names a living process while the
    // start time does not match it, so only a check of more than the pid can tell that the record
    // is stale.
    std::ofstream out(r.path, std::ios::trunc);
    if (r.path.ends_with("/amqzmuc0.exe.pid"))
      out << "not a record\n";
    else
      out << stranger->pid() << " " << r.start << "\n" << r.node << "\n";
  }

  RunResult listed = inst.Run("dspmq.exe", {"-m", "QM1", "-x"});
  EXPECT_TRUE(Contains(listed.output, "QM1  stopped (0 processes)")) << listed.output;
  EXPECT_EQ(inst.Ping("QM1").exit_code, 20) << "a stale record does not make it answer";
  EXPECT_EQ(inst.StopQm("QM1", "-p").exit_code, 40) << "a stale record does not make it running";
  // Each process's own "already running" check passes over its stale record too.
  RunResult start = inst.StartQm("QM1");
  EXPECT_EQ(start.exit_code, 0) << start.output;
  auto started = inst.ProcessIds("QM1");
  EXPECT_EQ(started.size(), QmPrograms().size());
  // The new processes must be real ones. If a stale record had been taken at its word, the
  // stranger's pid could turn up here as a process of the queue manager.
  for (const auto& [program, id] : started) EXPECT_NE(id.pid, stranger->pid()) << program;
  EXPECT_EQ(inst.StopQm("QM1", "-p").exit_code, 0);
  // With WNOHANG, waitpid gives 0 while the child exists and has not ended. Had the preemptive
  // stop or any earlier command killed it, the call would return its pid.
  EXPECT_EQ(::waitpid(stranger->pid(), nullptr, WNOHANG), 0) << "the unrelated process was signalled";
}

TEST(MqsimIdentity, ProcessesEndWhenTheirStateDisappears) {
  Installation inst;
  ASSERT_EQ(inst.CreateQm("QM1").exit_code, 0);
  ASSERT_EQ(inst.StartQm("QM1").exit_code, 0);
  ASSERT_FALSE(inst.ProcessesFromHere().empty());
  // No stop command and no signal is sent. The processes have to notice for themselves that the
  // queue manager's directory is gone, and end.
  std::filesystem::remove_all(inst.qm_dir("QM1"));
  EXPECT_TRUE(mqsim_test::WaitFor([&] { return inst.ProcessesFromHere().empty(); }));
}

TEST(MqsimIdentity, ConcurrentStartsStartOneQueueManager) {
  Installation inst;
  ASSERT_EQ(inst.CreateQm("QM1").exit_code, 0);
  inst.WriteSettings("QM1", "start_delay_ms = 2000\n");  // keeps the first start busy for a while
  RunResult a, b;
  // Each thread writes its own result, and the join comes before either is read, so no lock is
  // needed.
  std::thread other([&] { a = inst.StartQm("QM1"); });
  b = inst.StartQm("QM1");
  other.join();
  std::vector<int> codes = {a.exit_code, b.exit_code};
  // Either start may win, so the codes are sorted before comparing: 5 and 0 becomes 0 and 5. Two
  // successes or two refusals would both fail.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 5})) << a.output << "\n" << b.output;
  // Counts the whole installation, so extra processes from the losing start would be seen even
  // though its exit code was right.
  EXPECT_EQ(inst.ProcessesFromHere().size(), mqsim_test::DefaultProcessCount());
}

TEST(MqsimFixture, TeardownLeavesNothingRunning) {
  // Both variables are declared outside the inner block because they are needed after the
  // Installation in it has been destroyed. Its destructor is what this test examines.
  std::vector<mqsim_test::ProcessId> ids;
  std::string home;
  {
    Installation inst;
    home = inst.home();
    ASSERT_EQ(inst.CreateQm("QM1").exit_code, 0);
    inst.WriteSettings("QM1", "ignore_stop = true\n");
    ASSERT_EQ(inst.StartQm("QM1").exit_code, 0);
    // The stop reports success although the processes ignore it, so the count below is needed to
    // prove that teardown really has running processes to deal with.
    ASSERT_EQ(inst.StopQm("QM1", "-p").exit_code, 0);  // ignored: everything keeps running
    ids = inst.ProcessIdsFromHere();
    ASSERT_EQ(ids.size(), mqsim_test::DefaultProcessCount());
  }
  for (const auto& id : ids) EXPECT_FALSE(mqsim_test::Runs(id)) << id.pid;
  EXPECT_FALSE(std::filesystem::exists(home));
}

// dspmq's documented line for each state a queue manager can be in, before mqsim's own line; and
// a controlled end, which returns at once.
TEST(MqsimDspmq, StatusAsDocumented) {
  Installation inst;
  ASSERT_EQ(inst.CreateQm("QM1").exit_code, 0);
  // Returns the text between the parentheses after STATUS, as in "Running". "QMNAME(QM1)" is 11
  // characters long, so 49 spaces bring STATUS to column 60, and a line with other padding is not
  // found. In that case the whole output is returned, which then shows up in the failed
  // comparison.
  auto status = [&] {
    const std::string out = inst.Run("dspmq.exe", {"-m", "QM1"}).output;
    const std::string head = "QMNAME(QM1)" + std::string(60 - 11, ' ') + "STATUS(";
    auto at = out.find(head);
    if (at == std::string::npos) return "no documented line in: " + out;
    auto end = out.find(')', at + head.size());
    return out.substr(at + head.size(), end - at - head.size());
  };
  // A queue manager that was created but never started has the same status as one that ended
  // through a controlled stop.
  EXPECT_EQ(status(), "Ended normally") << "never started";
  ASSERT_EQ(inst.StartQm("QM1").exit_code, 0);
  EXPECT_EQ(status(), "Running");
  ASSERT_EQ(inst.StopQm("QM1", "-i").exit_code, 0);
  EXPECT_EQ(status(), "Ended immediately");
  ASSERT_EQ(inst.StartQm("QM1").exit_code, 0);
  ASSERT_EQ(inst.StopQm("QM1", "-p").exit_code, 0);
  EXPECT_EQ(status(), "Ended preemptively");
  ASSERT_EQ(inst.StartQm("QM1").exit_code, 0);
  const auto controller = inst.ProcessIds("QM1").at("amqzxma0.exe");
  ASSERT_TRUE(mqsim_test::Signal(controller, SIGKILL));
  ASSERT_TRUE(mqsim_test::WaitFor([&] { return !mqsim_test::Runs(controller); }));
  // The status follows the controller and not the number of processes: it is the same here with
  // survivors and below, once they have been killed as well.
  EXPECT_EQ(status(), "Ended unexpectedly") << "the rest of the run still lives";
  inst.KillEverything();
  EXPECT_EQ(status(), "Ended unexpectedly");

  // -c returns once every process is told; they linger (2 s here), the queue manager quiescing.
  inst.WriteSettings("QM1", "stop_delay_ms = 20000\n");
  ASSERT_EQ(inst.StartQm("QM1").exit_code, 0);
  RunResult controlled = inst.StopQm("QM1", "-c");
  EXPECT_EQ(controlled.exit_code, 0) << controlled.output;
  // The "ended." message would claim that the stop is complete. A controlled stop returns earlier,
  // so success is reported without it.
  EXPECT_FALSE(Contains(controlled.output, "ended.")) << controlled.output;
  EXPECT_EQ(status(), "Quiescing");
  // A start during quiescing has its own exit code, 49, apart from 5 for a running queue manager
  // and 24 for survivors of a dead controller.
  EXPECT_EQ(inst.Run("strmqm.exe", {"QM1"}).exit_code, 49);
  EXPECT_TRUE(mqsim_test::WaitFor([&] { return inst.ProcessesFromHere().empty(); }));
  // Once the last process has gone the status moves on from "Quiescing" by itself, and the earlier
  // "Ended unexpectedly" must not come back.
  EXPECT_EQ(status(), "Ended normally");
}

}  // namespace
