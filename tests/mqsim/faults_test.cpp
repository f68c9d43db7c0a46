// Tests of the fault settings (QMDIR/mqsim.toml) and the time scale: slow and partial starts,
// missing command server, ignored, slow and interrupted stops, failing and hanging pings,
// large output, forced exit codes, and malformed settings files.
#include <gtest/gtest.h>
#include <time.h>

#include <map>
#include <thread>

#include "mqsim_fixture.h"

namespace {

using mqsim_test::Contains;
using mqsim_test::Installation;
using mqsim_test::QmPrograms;
using mqsim_test::RunResult;
using namespace std::chrono_literals;

// Clock ticks since boot, the unit of the start time in /proc/PID/stat.
unsigned long long BootTicks() {
  struct timespec ts {};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  long hz = sysconf(_SC_CLK_TCK);
  return static_cast<unsigned long long>(ts.tv_sec) * hz +
         static_cast<unsigned long long>(ts.tv_nsec) / (1'000'000'000 / hz);
}

// A fresh installation with QM1 created and the given settings written.
struct Qm1 {
  explicit Qm1(const std::string& settings, Installation::Options options = {}) : inst(options) {
    RunResult r = inst.CreateQm("QM1");
    if (r.exit_code != 0) throw std::runtime_error(r.output);
    inst.WriteSettings("QM1", settings);
  }
  Installation inst;
};

TEST(MqsimStartDelay, ProcessesAppearOnlyAfterTheScaledDelay) {
  struct Case {
    std::string scale;
    long long delay_ms;
    long long real_ms;  // what the delay must at least last in real time
  };
  const std::vector<Case> cases = {
      {"10", 3000, 300}, {"abc", 300, 300}, {"0", 300, 300}, {"-4", 300, 300}, {"", 300, 300}};
  for (const auto& c : cases) {
    Qm1 q("start_delay_ms = " + std::to_string(c.delay_ms) + "\n", {.time_scale = 0});
    unsigned long long before = BootTicks();
    RunResult r = q.inst.Run("strmqm.exe", {"QM1"}, std::nullopt, 30s,
                             {"WINPLAT_TIME_SCALE=" + c.scale});
    ASSERT_EQ(r.exit_code, 0) << "scale '" << c.scale << "': " << r.output;
    EXPECT_GE(r.elapsed.count(), c.real_ms) << "scale '" << c.scale << "'";
    // The controller starts the channel initiator and the command server after strmqm returns.
    ASSERT_TRUE(mqsim_test::WaitUntilSettled(q.inst.home(), "QM1", {}));
    auto procs = q.inst.ProcessIds("QM1");
    ASSERT_EQ(procs.size(), QmPrograms().size());
    long long hz = sysconf(_SC_CLK_TCK);
    for (const auto& [program, id] : procs) {
      // One tick of slack for the rounding of both readings.
      long long ticks = static_cast<long long>(id.start) - static_cast<long long>(before) + 1;
      EXPECT_GE(ticks * 1000, c.real_ms * hz) << program << " appeared before the delay was over";
    }
  }
}

TEST(MqsimStartDelay, TimeScaleShortensEveryDelay) {
  // Two minutes of start delay and of linger: only a working scale lets these return within the
  // 30 s each run is given. At 50 they last 2.4 s each, and endmqm's slack beyond the linger
  // (a minute of platform time) stays 1.2 s of real time, which no busy machine uses up.
  Qm1 q("start_delay_ms = 120000\nstop_delay_ms = 120000\n", {.time_scale = 50});
  RunResult start = q.inst.StartQm("QM1");
  EXPECT_FALSE(start.timed_out);
  EXPECT_EQ(start.exit_code, 0) << start.output;
  RunResult stop = q.inst.StopQm("QM1", "-i");
  EXPECT_FALSE(stop.timed_out);
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  EXPECT_TRUE(q.inst.ProcessesFromHere().empty());
}

TEST(MqsimPartialStart, SkippedProgramsAndThePing) {
  struct Case {
    std::string skip;
    size_t running;
    int ping_code;
    std::string ping_text;
  };
  const std::vector<Case> cases = {
      {R"(["amqpcsea.exe"])", QmPrograms().size() - 1, 0, "answered the ping"},
      {R"(["amqzlaa0.exe", "amqpcsea.exe"])", QmPrograms().size() - 2, 0, "answered the ping"},
      {R"(["runmqchi.exe"])", QmPrograms().size() - 1, 10, "not running: runmqchi.exe"},
      {R"(["amqzmuc0.exe", "amqzdmaa.exe"])", QmPrograms().size() - 2, 10, "not running: amqzmuc0.exe, amqzdmaa.exe"},
      // Without the execution controller nobody starts the channel initiator and the command server.
      {R"(["amqzxma0.exe"])", QmPrograms().size() - 3, 20, "AMQ8146"},
  };
  for (const auto& c : cases) {
    Qm1 q("skip = " + c.skip + "\n");
    RunResult start = q.inst.StartQm("QM1");
    ASSERT_EQ(start.exit_code, 0) << c.skip << ": " << start.output;
    EXPECT_TRUE(mqsim_test::WaitFor([&] { return q.inst.Processes("QM1").size() == c.running; })) << c.skip;
    auto procs = q.inst.Processes("QM1");
    for (const auto& [program, pid] : procs) EXPECT_FALSE(Contains(c.skip, program)) << c.skip;
    RunResult ping = q.inst.Ping("QM1");
    EXPECT_EQ(ping.exit_code, c.ping_code) << c.skip << ": " << ping.output;
    EXPECT_TRUE(Contains(ping.output, c.ping_text)) << c.skip << ": " << ping.output;
  }
}

TEST(MqsimCommandServer, StartedOnItsOwnOrRefused) {
  Qm1 q("skip = [\"amqpcsea.exe\"]\n");
  EXPECT_EQ(q.inst.Run("strmqcsv.exe", {"QM1"}).exit_code, 20) << "not before the queue manager runs";
  ASSERT_EQ(q.inst.StartQm("QM1").exit_code, 0);
  ASSERT_EQ(q.inst.Processes("QM1").count("amqpcsea.exe"), 0u);

  q.inst.WriteSettings("QM1", "refuse_command_server = true\n");
  RunResult refused = q.inst.Run("strmqcsv.exe", {"QM1"});
  EXPECT_EQ(refused.exit_code, 20) << refused.output;
  EXPECT_EQ(q.inst.Processes("QM1").count("amqpcsea.exe"), 0u);

  q.inst.WriteSettings("QM1", "");
  RunResult started = q.inst.Run("strmqcsv.exe", {"QM1"});
  EXPECT_EQ(started.exit_code, 0) << started.output;
  auto procs = q.inst.Processes("QM1");
  ASSERT_EQ(procs.count("amqpcsea.exe"), 1u);
  EXPECT_EQ(mqsim_test::CmdLine(procs.at("amqpcsea.exe")), q.inst.bin("amqpcsea.exe") + " QM1");
  EXPECT_EQ(q.inst.Run("strmqcsv.exe", {"QM1"}).exit_code, 10) << "already running: unexpected results";
  EXPECT_EQ(q.inst.StopQm("QM1").exit_code, 0);
  EXPECT_TRUE(q.inst.ProcessesFromHere().empty());
}

TEST(MqsimStop, IgnoredStops) {
  struct Case {
    std::string settings;
    std::string mode;
    bool survives;
  };
  const std::vector<Case> cases = {
      {"ignore_immediate_stop = true\n", "-i", true},
      {"ignore_immediate_stop = true\n", "-c", true},
      {"ignore_immediate_stop = true\n", "-p", false},
      {"ignore_stop = true\n", "-i", true},
      {"ignore_stop = true\n", "-p", true},
  };
  for (const auto& c : cases) {
    Qm1 q(c.settings);
    ASSERT_EQ(q.inst.StartQm("QM1").exit_code, 0);
    auto before = q.inst.ProcessIds("QM1");
    ASSERT_EQ(before.size(), QmPrograms().size()) << c.settings << c.mode;
    RunResult stop = q.inst.StopQm("QM1", c.mode);
    EXPECT_EQ(stop.exit_code, 0) << c.settings << c.mode << ": " << stop.output;
    if (c.survives) {
      // Nothing was told to stop; give a wrongly told process time to go before looking.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(q.inst.ProcessIds("QM1"), before) << c.settings << c.mode;
      EXPECT_EQ(q.inst.Ping("QM1").exit_code, 0) << c.settings << c.mode;
    } else {
      EXPECT_TRUE(q.inst.ProcessesFromHere().empty()) << c.settings << c.mode;
    }
  }
}

TEST(MqsimStop, LingeringProcessesAreWaitedForOrKilled) {
  // Immediate: endmqm waits while the processes linger (2000 ms at scale 10), then they are gone.
  {
    Qm1 q("stop_delay_ms = 2000\n");
    ASSERT_EQ(q.inst.StartQm("QM1").exit_code, 0);
    RunResult stop = q.inst.StopQm("QM1", "-i");
    EXPECT_EQ(stop.exit_code, 0) << stop.output;
    EXPECT_GE(stop.elapsed.count(), 200);
    EXPECT_TRUE(q.inst.ProcessesFromHere().empty());
  }
  // Preemptive: processes that would linger for an hour are killed after a short grace.
  {
    Qm1 q("stop_delay_ms = 3600000\n");
    ASSERT_EQ(q.inst.StartQm("QM1").exit_code, 0);
    RunResult stop = q.inst.StopQm("QM1", "-p");
    EXPECT_FALSE(stop.timed_out);
    EXPECT_EQ(stop.exit_code, 0) << stop.output;
    EXPECT_TRUE(q.inst.Processes("QM1").empty());
    EXPECT_TRUE(q.inst.ProcessesFromHere().empty());
  }
}

TEST(MqsimStop, StopRequestOutlivesAKilledEndmqm) {
  // 2 s of lingering at scale 10: far more than the kill of endmqm and one look at the table take.
  Qm1 q("stop_delay_ms = 20000\n");
  ASSERT_EQ(q.inst.StartQm("QM1").exit_code, 0);

  // Run endmqm -i by hand so it can be killed as soon as it says every process was told.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::setenv("WINPLAT_TIME_SCALE", "10", 1);
    std::string path = q.inst.bin("endmqm.exe");
    ::execl(path.c_str(), path.c_str(), "-i", "QM1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while (!Contains(text, "ending.") && (n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, n);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(out[0]);
  ASSERT_TRUE(Contains(text, "ending.")) << text;

  EXPECT_FALSE(q.inst.Processes("QM1").empty()) << "they linger after the request";
  EXPECT_TRUE(mqsim_test::WaitFor([&] { return q.inst.ProcessesFromHere().empty(); }))
      << "the processes end on their own once told";
}

TEST(MqsimPing, FailingAndHangingPings) {
  Qm1 q("ping = \"fail\"\n");
  ASSERT_EQ(q.inst.StartQm("QM1").exit_code, 0);
  RunResult fail = q.inst.Ping("QM1");
  EXPECT_EQ(fail.exit_code, 10) << fail.output;
  EXPECT_TRUE(Contains(fail.output, "did not answer")) << fail.output;

  q.inst.WriteSettings("QM1", "ping = \"hang\"\n");
  RunResult hang = q.inst.Ping("QM1", 1s);
  EXPECT_TRUE(hang.timed_out) << hang.output;
  EXPECT_EQ(q.inst.ProcessesFromHere().size(), mqsim_test::DefaultProcessCount()) << "no runmqsc is left behind";

  q.inst.WriteSettings("QM1", "ping = \"ok\"\n");
  EXPECT_EQ(q.inst.Ping("QM1").exit_code, 0);
}

TEST(MqsimStartOutput, LargeOutputAndForcedExitCode) {
  Qm1 q("start_output_bytes = 200000\nexit_code = 3\n");
  RunResult r = q.inst.StartQm("QM1");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(q.inst.Processes("QM1").size(), QmPrograms().size()) << "processes start anyway";
  // The progress text sits between the first line and the closing line, exactly as long as asked.
  auto first = r.output.find('\n');
  auto last = r.output.find("WebSphere MQ queue manager 'QM1' started.");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(last, std::string::npos) << r.output.substr(0, 200);
  EXPECT_EQ(last - first - 1, 200000u);
}

TEST(MqsimSettings, MalformedFileIsRefusedAndChangesNothing) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"start_delay_ms = \n", "mqsim.toml:1:"},
      {"[unclosed\n", "not valid TOML"},
      {"colour = 1\n", "unknown setting 'colour'"},
      {"start_delay_ms = \"soon\"\n", "'start_delay_ms' must be an integer"},
      {"stop_delay_ms = -5\n", "'stop_delay_ms' must lie between"},
      {"start_output_bytes = 1e9\n", "'start_output_bytes' must be an integer"},
      {"exit_code = 300\n", "'exit_code' must lie between 0 and 255"},
      {"ignore_stop = 1\n", "'ignore_stop' must be true or false"},
      {"cross_node_lock = \"yes\"\n", "'cross_node_lock' must be true or false"},
      {"ping = \"maybe\"\n", "not \"maybe\""},
      {"skip = \"amqpcsea.exe\"\n", "'skip' must be an array"},
      {"skip = [\"notepad.exe\"]\n", "'notepad.exe', which is not a queue-manager program"},
      {"skip = [1]\n", "'skip' must hold only program names"},
      {"shape = \"odd\"\n", "'shape' must be one of \"realistic\", \"classic\""},
      {"agents = 0\n", "'agents' must lie between 1 and 16"},
      {"channel_pools = 17\n", "'channel_pools' must lie between 0 and 16"},
      {"end_with_controller = \"yes\"\n", "'end_with_controller' must be true or false"},
  };
  for (const auto& c : cases) {
    Qm1 q(c.text);
    RunResult r = q.inst.StartQm("QM1");
    EXPECT_EQ(r.exit_code, 2) << c.text << r.output;
    EXPECT_TRUE(Contains(r.output, "mqsim.toml")) << c.text << r.output;
    EXPECT_TRUE(Contains(r.output, c.message)) << c.text << r.output;
    EXPECT_TRUE(q.inst.ProcessesFromHere().empty()) << c.text;
  }

  // Every program that reads the settings refuses them; fixing the file makes everything work.
  Qm1 q("");
  ASSERT_EQ(q.inst.StartQm("QM1").exit_code, 0);
  q.inst.WriteSettings("QM1", "ping = [\n");
  EXPECT_EQ(q.inst.Ping("QM1").exit_code, 2);
  EXPECT_EQ(q.inst.StopQm("QM1").exit_code, 2);
  EXPECT_EQ(q.inst.Run("strmqcsv.exe", {"QM1"}).exit_code, 2);
  EXPECT_EQ(q.inst.Processes("QM1").size(), QmPrograms().size());
  std::filesystem::remove(q.inst.qm_dir("QM1") + "/mqsim.toml");
  std::filesystem::create_directory(q.inst.qm_dir("QM1") + "/mqsim.toml");
  RunResult dir = q.inst.Ping("QM1");
  EXPECT_EQ(dir.exit_code, 2);
  EXPECT_TRUE(Contains(dir.output, "not a regular file")) << dir.output;
  std::filesystem::remove(q.inst.qm_dir("QM1") + "/mqsim.toml");
  EXPECT_EQ(q.inst.Ping("QM1").exit_code, 0);
  EXPECT_EQ(q.inst.StopQm("QM1").exit_code, 0);
  EXPECT_TRUE(q.inst.ProcessesFromHere().empty());
}

// The settings that shape a run: which processes, how many, with which command lines.
TEST(MqsimRunShape, SettingsChooseTheProcessesAndTheirCommandLines) {
  const std::map<std::string, size_t> realistic = {
      {"amqzxma0.exe", 1}, {"amqzfuma.exe", 1}, {"amqzmgr0.exe", 1}, {"amqzmuc0.exe", 1},
      {"amqzmur0.exe", 1}, {"amqrrmfa.exe", 1}, {"amqzdmaa.exe", 1}, {"amqzlaa0.exe", 3},
      {"amqrmppa.exe", 1}, {"runmqlsr.exe", 1}, {"runmqchi.exe", 1}, {"amqpcsea.exe", 1}};
  std::map<std::string, size_t> classic;
  for (const auto& program : mqsim_test::ClassicPrograms()) classic[program] = 1;
  std::map<std::string, size_t> few = realistic;
  few["amqzlaa0.exe"] = 5;
  few.erase("amqrmppa.exe");
  few.erase("runmqlsr.exe");
  struct Case {
    const char* name;
    std::string settings;
    std::map<std::string, size_t> counts;
    bool plain;  // every command line is "PROGRAM -m QM1"
  };
  const std::vector<Case> cases = {
      {"the default: a realistic run", "", realistic, false},
      {"the older eight programs", "shape = \"classic\"\n", classic, true},
      {"no extra arguments", "extra_arguments = false\n", realistic, true},
      {"five agents, no channel pool, no listener", "agents = 5\nchannel_pools = 0\nlistener = false\n", few, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Qm1 q(c.settings);
    RunResult start = q.inst.StartQm("QM1");
    ASSERT_EQ(start.exit_code, 0) << start.output;
    std::map<std::string, size_t> counts;
    for (const auto& [program, pid] : q.inst.AllProcesses("QM1")) {
      ++counts[program];
      const std::string line = mqsim_test::CmdLine(pid);
      if (c.plain) {
        EXPECT_EQ(line, q.inst.bin(program) + " -m QM1");
      } else if (program == "amqzlaa0.exe") {
        EXPECT_EQ(line, q.inst.bin(program) + " -mQM1 -fip0");
      }
    }
    EXPECT_EQ(counts, c.counts);
    EXPECT_EQ(q.inst.Ping("QM1").exit_code, 0);
    EXPECT_EQ(q.inst.StopQm("QM1", "-i").exit_code, 0);
    EXPECT_TRUE(q.inst.ProcessesFromHere().empty());
  }
}

// The command server and the channel initiator come from the execution controller after strmqm
// has returned; dspmq -x lists them as pending until then, and a queue manager told to end, or
// whose controller is gone, starts nothing more.
TEST(MqsimRunShape, LateStartsComeFromTheController) {
  Qm1 q("command_server_delay_ms = 3600000\nchannel_initiator_delay_ms = 2000\n");
  RunResult start = q.inst.Run("strmqm.exe", {"QM1"});
  ASSERT_EQ(start.exit_code, 0) << start.output;
  RunResult listed = q.inst.Run("dspmq.exe", {"-m", "QM1", "-x"});
  EXPECT_TRUE(Contains(listed.output, "    amqpcsea.exe  pending")) << listed.output;
  // 2000 ms at scale 10 is a fifth of a second: the channel initiator comes, the command server not.
  EXPECT_TRUE(mqsim_test::WaitFor([&] { return q.inst.Processes("QM1").count("runmqchi.exe") == 1; }));
  EXPECT_EQ(q.inst.Ping("QM1").exit_code, 0) << "the command server is not needed for a ping";
  EXPECT_EQ(q.inst.Processes("QM1").count("amqpcsea.exe"), 0u);
  EXPECT_FALSE(q.inst.Settled("QM1"));
  // strmqcsv may start it before its time; the controller's later start then finds it running.
  RunResult server = q.inst.Run("strmqcsv.exe", {"QM1"});
  EXPECT_EQ(server.exit_code, 0) << server.output;
  EXPECT_EQ(q.inst.Processes("QM1").count("amqpcsea.exe"), 1u);

  // Ended: nothing is pending any more.
  EXPECT_EQ(q.inst.StopQm("QM1", "-i").exit_code, 0);
  EXPECT_TRUE(q.inst.ProcessesFromHere().empty());
  EXPECT_TRUE(q.inst.Settled("QM1"));

  // A killed controller starts nothing, and its pending starts are no longer shown.
  ASSERT_EQ(q.inst.Run("strmqm.exe", {"QM1"}).exit_code, 0);
  const auto controller = q.inst.ProcessIds("QM1").at("amqzxma0.exe");
  ASSERT_TRUE(mqsim_test::Signal(controller, SIGKILL));
  ASSERT_TRUE(mqsim_test::WaitFor([&] { return !mqsim_test::Runs(controller); }));
  EXPECT_TRUE(q.inst.Settled("QM1"));
  EXPECT_EQ(q.inst.Processes("QM1").count("amqpcsea.exe"), 0u);
  q.inst.KillEverything();
}

// strmqm's documented refusals beyond a running queue manager and leftovers: 49 while it stops,
// 23 without its log.
TEST(MqsimRunShape, StoppingAndMissingLogRefuseAStart) {
  Qm1 q("stop_delay_ms = 3600000\n");
  ASSERT_EQ(q.inst.StartQm("QM1").exit_code, 0);
  // An immediate stop that lingers: endmqm is given a second and then killed, the processes
  // have been told and go on lingering.
  RunResult ending = q.inst.Run("endmqm.exe", {"-i", "QM1"}, std::nullopt, 1s);
  EXPECT_TRUE(ending.timed_out) << ending.output;
  ASSERT_TRUE(Contains(ending.output, "WebSphere MQ queue manager 'QM1' ending.")) << ending.output;
  RunResult start = q.inst.Run("strmqm.exe", {"QM1"});
  EXPECT_EQ(start.exit_code, 49) << start.output;
  EXPECT_TRUE(Contains(start.output, "is stopping")) << start.output;
  EXPECT_EQ(q.inst.StopQm("QM1", "-p").exit_code, 0);
  EXPECT_TRUE(q.inst.ProcessesFromHere().empty());

  q.inst.WriteSettings("QM1", "log_unavailable = true\n");
  RunResult nolog = q.inst.Run("strmqm.exe", {"QM1"});
  EXPECT_EQ(nolog.exit_code, 23) << nolog.output;
  EXPECT_TRUE(Contains(nolog.output, "AMQ7017: Log not available.")) << nolog.output;
  EXPECT_TRUE(q.inst.ProcessesFromHere().empty());
  q.inst.WriteSettings("QM1", "");
  EXPECT_EQ(q.inst.StartQm("QM1").exit_code, 0) << "the refusals leave nothing behind";
  EXPECT_EQ(q.inst.StopQm("QM1", "-i").exit_code, 0);
}

}  // namespace
