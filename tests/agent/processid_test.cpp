// Identification of a queue manager's processes: the matching rules over a table of command
// lines, and the process check and kill against real queue managers of mqsim installations.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "../platform/account.h"
#include "agent_support.h"
#include "mqsim_fixture.h"
#include "password.h"
#include "webspheremq.h"
#include "webspheremqlog.h"
#include "webspheremqutil.h"
#include "winplat/testing.h"

namespace {

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class TracedTest : public CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    g_KLibLogger.SetLogImpl(&g_WebsphereMQLog);
    g_KLibLogger.StartThreadLog();
  }
  void TearDown() override {
    winplat::testing::ClearFaults();
    g_KLibLogger.EndThreadLog();
    CaptureFixture::TearDown();
  }
};

using MatchingTest = TracedTest;

TEST_F(MatchingTest, CommandLinesOfOneQueueManager) {
  const std::wstring home = L"C:\\Program Files\\IBM\\WebSphere MQ";
  struct Row {
    std::wstring queueManager, program, commandLine;
    unsigned char matched;
    std::string lastTrace;  // the last trace of the call
  } rows[] = {
      {L"QM1", L"amqzxma0.exe", home + L"\\bin\\amqzxma0.exe -m QM1", 1,
       "MatchWebsphereMQProcess::Found Queue Manager [ QM1] string."},
      {L"QM1", L"amqzxma0.exe", L"\"" + home + L"\\bin\\amqzxma0.exe\" -m QM1", 1,
       "MatchWebsphereMQProcess::Found Queue Manager [ QM1] string."},
      {L"QM1", L"amqzxma0.exe", L"c:\\program files\\ibm\\websphere mq\\bin\\amqzxma0.exe -mQM1", 1,
       "MatchWebsphereMQProcess::Found Queue Manager [ -mQM1] string."},
      // Queue-manager names are case-sensitive: QM1 and qm1 are two queue managers.
      {L"QM1", L"amqzxma0.exe", L"c:\\program files\\ibm\\websphere mq\\bin\\amqzxma0.exe -mqm1", 0,
       "MatchWebsphereMQProcess::Found filter [amqzxma0.exe]."},
      {L"qm1", L"amqzxma0.exe", home + L"\\bin\\amqzxma0.exe -m QM1", 0,
       "MatchWebsphereMQProcess::Found filter [amqzxma0.exe]."},
      {L"qm1", L"amqzxma0.exe", home + L"\\bin\\amqzxma0.exe -m qm1", 1,
       "MatchWebsphereMQProcess::Found Queue Manager [ qm1] string."},
      // An installation directory is a directory: another one whose path merely begins with it
      // is not this installation, quoted or not.
      {L"QM1", L"amqzxma0.exe", home + L"2\\bin\\amqzxma0.exe -m QM1", 0, "MatchWebsphereMQProcess::Found <HOME>."},
      {L"QM1", L"amqzxma0.exe", L"\"" + home + L" 2\\bin\\amqzxma0.exe\" -m QM1", 0,
       "MatchWebsphereMQProcess::Found <HOME>."},
      {L"QM1", L"amqzxma0.exe", L"\"" + home + L"/bin/amqzxma0.exe\" -m QM1", 1,
       "MatchWebsphereMQProcess::Found Queue Manager [ QM1] string."},
      {L"QM1", L"amqzxma0.exe", home + L"\\bin\\amqzxma0.exe -m QM10", 0,
       "MatchWebsphereMQProcess::Queue Manager [ QM1] not at end of command line and not followed by space."},
      {L"QM1", L"amqzxma0.exe", home + L"\\bin\\amqzxma0.exe -m QM10 -x QM1", 0,
       "MatchWebsphereMQProcess::Queue Manager [ QM1] not at end of command line and not followed by space."},
      {L"QM1", L"amqzxma0.exe", home + L"\\bin\\AMQZXMA0.EXE -m QM1", 0,
       "MatchWebsphereMQProcess::Not found filter [amqzxma0.exe]."},
      {L"QM1", L"amqzxma0.exe", L"D:\\Other\\bin\\amqzxma0.exe -m QM1", 0,
       "MatchWebsphereMQProcess::Inside MatchWebsphereMQProcess()"},
      {L"QM1", L"amqzxma0.exe", L"run " + home + L"\\bin\\amqzxma0.exe -m QM1", 0,
       "MatchWebsphereMQProcess::Found <HOME>."},
      // The name MQ also stands inside Home (" MQ" in "WebSphere MQ"); it is looked for only
      // after the installation directory, so the queue manager is still found.
      {L"MQ", L"amqzxma0.exe", home + L"\\bin\\amqzxma0.exe -m MQ", 1,
       "MatchWebsphereMQProcess::Found Queue Manager [ MQ] string."},
      {L"MQ", L"amqzxma0.exe", home + L"\\bin\\amqzxma0.exe -m MQ2", 0,
       "MatchWebsphereMQProcess::Queue Manager [ MQ] not at end of command line and not followed by space."},
      {L"QM1", L"amqzxma0.exe", home + L"\\bin\\amqzxma0.exe", 0, "MatchWebsphereMQProcess::Found filter [amqzxma0.exe]."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.commandLine.begin(), row.commandLine.end()));
    CWebsphereMQAttrib attrib;
    attrib.Home = home;
    attrib.QueueManager = row.queueManager;
    sink->Clear();
    unsigned char matched = 7;
    EXPECT_EQ(MatchWebsphereMQProcess(row.commandLine.c_str(), attrib, row.program.c_str(), matched), 0);
    EXPECT_EQ(matched, row.matched);
    std::vector<std::string> traces = Texts(KIVOAG_TAG_TRACE);
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ(traces.back(), row.lastTrace);
  }
}

TEST_F(MatchingTest, ExecutablesUnderHome) {
  CWebsphereMQAttrib attrib;
  attrib.Home = L"C:\\Program Files\\IBM\\WebSphere MQ";
  EXPECT_EQ(CheckBEAExeName(L"C:\\Program Files\\IBM\\WebSphere MQ\\bin\\amqzmuc0.exe", attrib), 0);
  // The file system tells case apart: another spelling is another directory.
  EXPECT_EQ(CheckBEAExeName(L"C:\\PROGRAM FILES\\IBM\\WEBSPHERE MQ\\bin\\amqzmuc0.exe", attrib), 1);
  EXPECT_EQ(CheckBEAExeName(L"D:\\MQ\\bin\\amqzmuc0.exe", attrib), 1);
  EXPECT_EQ(CheckBEAExeName(L"X:\\C:\\Program Files\\IBM\\WebSphere MQ\\bin\\a.exe", attrib), 1);
  // Home claims a program only when a path separator follows it.
  EXPECT_EQ(CheckBEAExeName(L"C:\\Program Files\\IBM\\WebSphere MQ2\\bin\\amqzmuc0.exe", attrib), 1);
  EXPECT_EQ(CheckBEAExeName(L"C:\\Program Files\\IBM\\WebSphere MQ/bin/amqzmuc0.exe", attrib), 0);
  EXPECT_EQ(CheckBEAExeName(L"C:\\Program Files\\IBM\\WebSphere MQ", attrib), 1);
  attrib.Home = L"/x/mq/";  // a Home that ends in a separator is already a whole directory
  EXPECT_EQ(CheckBEAExeName(L"/x/mq/bin/amqzmuc0.exe", attrib), 0);
  attrib.Home = L"/x/mq";
  EXPECT_EQ(CheckBEAExeName(L"/x/mq2/bin/amqzmuc0.exe", attrib), 1);
  EXPECT_EQ(CheckBEAExeName(L"/x/MQ/bin/amqzmuc0.exe", attrib), 1);
  attrib.Home = L"";
  EXPECT_EQ(CheckBEAExeName(L"D:\\MQ\\bin\\amqzmuc0.exe", attrib), 0);
  EXPECT_TRUE(sink->Records().empty());  // the path check neither traces nor logs
}

TEST_F(MatchingTest, NoWorkingCopyIsAFailure) {
  CWebsphereMQAttrib attrib;
  attrib.Home = L"/opt/mqm";
  attrib.QueueManager = L"QM1";
  winplat::testing::FailCall("HeapAlloc", ERROR_NOT_ENOUGH_MEMORY, 1);
  unsigned char matched = 1;
  EXPECT_EQ(MatchWebsphereMQProcess(L"/opt/mqm/bin/amqzxma0.exe -m QM1", attrib, L"amqzxma0.exe", matched), 1);
  EXPECT_EQ(matched, 0);
  EXPECT_EQ(MessageIds(), std::vector<int>({20104}));
}

// Queue managers QM1 and QM10 of one installation and QM1 of a second one, all real processes.
class ProcessTableTest : public TracedTest {
 protected:
  void SetUp() override {
    TracedTest::SetUp();
    for (const char* qm : {"QM1", "QM10"}) ASSERT_EQ(mq_.CreateQm(qm).exit_code, 0);
    ASSERT_EQ(other_.CreateQm("QM1").exit_code, 0);
  }
  void Fill(CWebsphereMQAttrib& attrib, int commandServer = 0) {
    attrib.Home = Wide(mq_.home());
    attrib.QueueManager = L"QM1";
    attrib.CommandServer = commandServer;
  }
  int Check(int commandServer = 0) {
    CWebsphereMQAttrib attrib;
    Fill(attrib, commandServer);
    DWORD pid = 0;
    return ProcessCheck(attrib, pid);
  }
  mqsim_test::Installation mq_, other_;
};

TEST_F(ProcessTableTest, StatesOfTheQueueManager) {
  EXPECT_EQ(Check(), MQ_STATE_OFFLINE);
  ASSERT_EQ(other_.StartQm("QM1").exit_code, 0);  // same programs, another installation
  ASSERT_EQ(mq_.StartQm("QM10").exit_code, 0);    // same installation, another queue manager
  sink->Clear();
  DWORD pid = 0;
  CWebsphereMQAttrib attrib;
  Fill(attrib);
  EXPECT_EQ(ProcessCheck(attrib, pid), MQ_STATE_OFFLINE);
  EXPECT_EQ(pid, 0u);
  EXPECT_TRUE(HasTrace("ProcessCheck::Exiting ProcessCheck() with return code [100]."));
  // The other installation's processes never have their command lines read.
  for (const auto& [program, otherPid] : other_.Processes("QM1"))
    EXPECT_FALSE(HasTrace("ProcessCheck::Getting command line for process with pid [" + std::to_string(otherPid) + "]."));

  ASSERT_EQ(mq_.StartQm("QM1").exit_code, 0);
  sink->Clear();
  EXPECT_EQ(ProcessCheck(attrib, pid), MQ_STATE_ONLINE);
  EXPECT_TRUE(sink->Messages().empty());  // the command server runs: nothing to start
  std::map<std::string, pid_t> running = mq_.Processes("QM1");
  bool pidIsOurs = false;
  for (const auto& [program, qmPid] : running) pidIsOurs = pidIsOurs || static_cast<DWORD>(qmPid) == pid;
  EXPECT_TRUE(pidIsOurs);

  ASSERT_EQ(kill(running.at("runmqchi.exe"), SIGKILL), 0);
  ASSERT_TRUE(mqsim_test::WaitFor([&] { return mq_.Processes("QM1").count("runmqchi.exe") == 0; }));
  EXPECT_EQ(Check(), MQ_STATE_PARTIAL);  // found-set 189: not the core set
}

TEST_F(ProcessTableTest, MissingCommandServer) {
  mq_.WriteSettings("QM1", "skip = [\"amqpcsea.exe\"]\n");
  ASSERT_EQ(mq_.StartQm("QM1").exit_code, 0);
  EXPECT_EQ(Check(0), MQ_STATE_ONLINE);
  EXPECT_TRUE(sink->Messages().empty());
  EXPECT_TRUE(HasTrace("ProcessCheck::Command server is running for queue manager [QM1]."));
}

TEST_F(ProcessTableTest, CommandServerIsRestartedAsTheAccount) {
  std::optional<TestAccount> account = LoadTestAccount();
  if (!account) GTEST_SKIP() << "no test account (the suite does not run as root)";
  mq_.WriteSettings("QM1", "skip = [\"amqpcsea.exe\"]\n");
  ASSERT_EQ(mq_.StartQm("QM1").exit_code, 0);
  mq_.WriteSettings("QM1", "");
  // The account owns the installation and its state, as an MQ administrator account would.
  ASSERT_EQ(std::system(("chown -R " + account->narrowUser + " '" + mq_.home() + "' && chmod 755 '" + mq_.home() +
                         "'")
                            .c_str()),
            0);
  CWebsphereMQAttrib attrib;
  Fill(attrib, 1);
  attrib.MQUser = account->user;
  attrib.MQDomain = L".";
  attrib.MQPasswordA = kivoagent::EncodePassword(std::string(account->password.begin(), account->password.end()));
  DWORD pid = 0;
  EXPECT_EQ(ProcessCheck(attrib, pid), MQ_STATE_ONLINE);
  ASSERT_EQ(MessageIds(), std::vector<int>({20123}));
  EXPECT_EQ(sink->Messages()[0].severity, 2);
  EXPECT_EQ(MessageTexts()[0], "Command server not running for [QM1], attempting to restart it.");
  EXPECT_TRUE(mqsim_test::WaitFor([&] { return mq_.Processes("QM1").count("amqpcsea.exe") == 1; }));
  for (const auto& record : sink->Records())
    EXPECT_EQ(record.text.find(std::string(account->password.begin(), account->password.end())), std::string::npos);
}

TEST_F(ProcessTableTest, ProcessTableThatCannotBeOpened) {
  winplat::testing::FailCall("CreateToolhelp32Snapshot", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(Check(), MQ_STATE_UNKNOWN);
  EXPECT_EQ(MessageIds(), std::vector<int>({20101}));
  EXPECT_EQ(MessageTexts()[0], "KLibProcessList::Open Fails with error code [8]");
  EXPECT_TRUE(HasTrace("ProcessCheck::Exiting ProcessCheck() with return code [99]."));
  winplat::testing::FailCall("CreateToolhelp32Snapshot", ERROR_NOT_ENOUGH_MEMORY);
  CWebsphereMQAttrib attrib;
  Fill(attrib);
  EXPECT_EQ(ProcessKill(attrib), 1);
}

TEST_F(ProcessTableTest, KillEndsOnlyTheQueueManagersProcesses) {
  ASSERT_EQ(mq_.StartQm("QM1").exit_code, 0);
  ASSERT_EQ(mq_.StartQm("QM10").exit_code, 0);
  // The channel initiator is not among the programs the kill looks for.
  const size_t victims = mq_.Processes("QM1").size() - 1;
  const std::map<std::string, pid_t> bystanders = mq_.Processes("QM10");
  // The first victim cannot be terminated; the others still are.
  winplat::testing::FailCall("TerminateProcess", ERROR_ACCESS_DENIED, 1);
  winplat::testing::ResetSleepCounters();
  CWebsphereMQAttrib attrib;
  Fill(attrib);
  EXPECT_EQ(ProcessKill(attrib), 0);
  EXPECT_EQ(winplat::testing::SleptMilliseconds(), 2000u);
  EXPECT_EQ(CountId(20109), 1u);
  EXPECT_EQ(CountId(20110), victims - 1);
  size_t going = 0;
  for (const std::string& line : Texts(KIVOAG_TAG_TRACE))
    going += line.rfind("ProcessKill::Going to terminate WebsphereMQ process which has the pid [", 0) == 0;
  EXPECT_EQ(going, victims);
  // Exactly the victim that could not be terminated survives (with the channel initiator, when
  // that victim is the execution controller).
  EXPECT_TRUE(mqsim_test::WaitFor([&] {
    std::map<std::string, pid_t> left = mq_.Processes("QM1");
    return left.size() - left.count("runmqchi.exe") == 1 && (left.count("runmqchi.exe") == left.count("amqzxma0.exe"));
  }));
  EXPECT_EQ(mq_.Processes("QM10"), bystanders);
  // The survivor goes on the next kill; with nothing left, a kill still waits and succeeds.
  EXPECT_EQ(ProcessKill(attrib), 0);
  EXPECT_TRUE(mqsim_test::WaitFor([&] { return mq_.Processes("QM1").empty(); }));
  sink->Clear();
  EXPECT_EQ(ProcessKill(attrib), 0);
  EXPECT_TRUE(sink->Messages().empty());
  EXPECT_EQ(mq_.Processes("QM10"), bystanders);
}

TEST_F(ProcessTableTest, CommandLinesThatCannotBeReadLeaveTheStateUndetermined) {
  ASSERT_EQ(mq_.StartQm("QM1").exit_code, 0);
  const std::map<std::string, pid_t> running = mq_.Processes("QM1");
  CWebsphereMQAttrib attrib;
  Fill(attrib);
  auto unreadable = [this](const std::string& ending) {
    std::vector<long long> pids;
    const std::regex line(R"(Process(?:Check|Kill)::Command line for process with pid \[(\d+)\] could not be read; )" +
                          ending);
    for (const std::string& text : Texts(KIVOAG_TAG_TRACE)) {
      std::smatch match;
      if (std::regex_match(text, match, line)) pids.push_back(std::stoll(match[1].str()));
    }
    return pids;
  };

  // Every command-line query fails, as it does when the agent has run out of descriptors: the
  // queue manager's processes run, so offline cannot be told.
  winplat::testing::FailCall("IEnumWbemClassObject::Next", ERROR_TOO_MANY_OPEN_FILES, -1);
  DWORD pid = 0;
  EXPECT_EQ(ProcessCheck(attrib, pid), MQ_STATE_UNKNOWN);
  EXPECT_EQ(unreadable("the state is undetermined\\.").size(), 1u);  // the first one decides
  EXPECT_TRUE(HasTrace("ProcessCheck::Exiting ProcessCheck() with return code [99]."));

  // The kill ends nothing it cannot tell apart, and does not report the queue manager ended.
  sink->Clear();
  EXPECT_EQ(ProcessKill(attrib), 1);
  // Only the programs the kill ends have their command lines read: the channel initiator is none.
  EXPECT_EQ(unreadable("it is not counted as ended\\.").size(), running.size() - running.count("runmqchi.exe"));
  EXPECT_EQ(CountId(20110), 0u);
  EXPECT_EQ(mq_.Processes("QM1"), running);

  // One query fails: every other victim still goes, the one that could not be read is spared.
  winplat::testing::ClearFaults();
  winplat::testing::FailCall("IEnumWbemClassObject::Next", ERROR_TOO_MANY_OPEN_FILES, 1);
  sink->Clear();
  EXPECT_EQ(ProcessKill(attrib), 1);
  const std::vector<long long> spared = unreadable("it is not counted as ended\\.");
  ASSERT_EQ(spared.size(), 1u);
  EXPECT_GE(CountId(20110), 1u);
  EXPECT_TRUE(mqsim_test::Alive(static_cast<pid_t>(spared[0])));
  EXPECT_TRUE(HasTrace("Exiting ProcessKill() with return code [1]."));

  // With every command line readable again, the kill ends the rest and reports it.
  EXPECT_EQ(ProcessKill(attrib), 0);
  EXPECT_TRUE(mqsim_test::WaitFor([&] { return mq_.Processes("QM1").empty(); }));
}

// Takes every free descriptor of the test process (under a soft limit lowered for the purpose), as
// an agent that has run out of them, until Release.
class DescriptorExhaustion {
 public:
  ~DescriptorExhaustion() { Release(); }
  void Take() {
    if (taken_) return;
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    if (lowered.rlim_cur > 4096) lowered.rlim_cur = 4096;
    setrlimit(RLIMIT_NOFILE, &lowered);
    fds_.reserve(4096);
    for (;;) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
    taken_ = true;
  }
  void Release() {
    if (!taken_) return;
    for (int fd : fds_) close(fd);
    fds_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
    taken_ = false;
  }

 private:
  bool taken_ = false;
  rlimit saved_{};
  std::vector<int> fds_;
};

TEST_F(ProcessTableTest, DescriptorsRunOutDuringTheWalk) {
  ASSERT_EQ(mq_.StartQm("QM1").exit_code, 0);
  const std::map<std::string, pid_t> running = mq_.Processes("QM1");
  const std::string controller = std::to_string(running.at("amqzxma0.exe"));
  struct Row {
    const char* name;
    bool kill;
    std::string at;  // the trace before which the descriptors run out
    std::string why;  // the trace that tells why the state is undetermined
  } rows[] = {
      {"check, before a command line", false, "ProcessCheck::Getting command line for process with pid [" + controller,
       "ProcessCheck::Command line for process with pid [" + controller +
           "] could not be read; the state is undetermined."},
      {"check, before an executable path", false, "ProcessCheck::Getting ExeName for process with pid [" + controller,
       "ProcessCheck::ExeName for process with pid [" + controller +
           "] could not be read for want of resources; the state is undetermined."},
      {"kill, before a command line", true, "ProcessKill::Getting command line for process with pid [" + controller,
       "ProcessKill::Command line for process with pid [" + controller +
           "] could not be read; it is not counted as ended."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sink->Clear();
    DescriptorExhaustion exhaustion;
    auto take = std::make_shared<TraceHook>(row.at, [&](const std::string&) { exhaustion.Take(); });
    auto release = std::make_shared<TraceHook>(row.kill ? "Exiting ProcessKill()" : "ProcessCheck::Exiting",
                                               [&](const std::string&) { exhaustion.Release(); });
    kivoagfw::AddSink(take);
    kivoagfw::AddSink(release);
    CWebsphereMQAttrib attrib;
    Fill(attrib);
    DWORD pid = 0;
    const int result = row.kill ? ProcessKill(attrib) : ProcessCheck(attrib, pid);
    kivoagfw::RemoveSink(take);
    kivoagfw::RemoveSink(release);
    exhaustion.Release();
    EXPECT_EQ(result, row.kill ? 1 : MQ_STATE_UNKNOWN);
    EXPECT_TRUE(HasTrace(row.why)) << row.why;
    // The execution controller was never taken for ended: it runs.
    EXPECT_TRUE(mqsim_test::Alive(running.at("amqzxma0.exe")));
  }
}

TEST_F(ProcessTableTest, ProcessThatEndsDuringTheWalkIsPassedOver) {
  ASSERT_EQ(mq_.StartQm("QM1").exit_code, 0);
  const pid_t initiator = mq_.Processes("QM1").at("runmqchi.exe");
  // The channel initiator ends, and is gone for good, just before its command line is read.
  auto hook = std::make_shared<TraceHook>(
      "ProcessCheck::Getting command line for process with pid [" + std::to_string(initiator) + "].",
      [&](const std::string&) {
        kill(initiator, SIGKILL);
        EXPECT_TRUE(mqsim_test::WaitFor([&] {
          mq_.Reap();
          return !mqsim_test::ReadProcStat(initiator);
        }));
      });
  kivoagfw::AddSink(hook);
  const int state = Check();
  kivoagfw::RemoveSink(hook);
  EXPECT_EQ(state, MQ_STATE_PARTIAL);
  EXPECT_TRUE(HasTrace("OpenProcess failed for process [" + std::to_string(initiator) + "] \n"));
}

}  // namespace
