// Identification of a queue manager's processes: the matching rules over a table of command
// lines, and the process check and kill against real queue managers of mqsim installations.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "../platform/account.h"
#include "agent_log_fixture.h"
#include "mqsim_fixture.h"
#include "password.h"
#include "webspheremq.h"
#include "webspheremqlog.h"
#include "webspheremqstate.h"
#include "webspheremqutil.h"
#include "wide.h"
#include "winplat/testing.h"

namespace {

using TracedTest = AgentLogFixture;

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
  // The processes of a queue manager of the first installation by identity: one killed and
  // started again is another process, even with the same id.
  std::map<std::string, harness::ProcessIdentity> Identities(const std::string& qm) {
    return harness::IdentifyProcesses(mq_.home(), mq_.Processes(qm));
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

  ASSERT_TRUE(harness::SignalIfRunning(running.at("runmqchi.exe"), mq_.bin("runmqchi.exe"), SIGKILL));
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
  // Every process of the run is among the programs the kill looks for.
  const size_t victims = mq_.AllProcesses("QM1").size();
  ASSERT_EQ(victims, mqsim_test::DefaultProcessCount());
  const std::map<std::string, harness::ProcessIdentity> bystanders = Identities("QM10");
  ASSERT_EQ(bystanders.size(), mqsim_test::QmPrograms().size());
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
  // Exactly the victim that could not be terminated survives.
  EXPECT_TRUE(mqsim_test::WaitFor([&] { return mq_.AllProcesses("QM1").size() == 1; }));
  EXPECT_EQ(Identities("QM10"), bystanders);
  // The survivor goes on the next kill; with nothing left, a kill still waits and succeeds.
  EXPECT_EQ(ProcessKill(attrib), 0);
  EXPECT_TRUE(mqsim_test::WaitFor([&] { return mq_.Processes("QM1").empty(); }));
  sink->Clear();
  EXPECT_EQ(ProcessKill(attrib), 0);
  EXPECT_TRUE(sink->Messages().empty());
  EXPECT_EQ(Identities("QM10"), bystanders);
}

TEST_F(ProcessTableTest, CommandLinesThatCannotBeReadLeaveTheStateUndetermined) {
  ASSERT_EQ(mq_.StartQm("QM1").exit_code, 0);
  const std::map<std::string, harness::ProcessIdentity> running = Identities("QM1");
  ASSERT_EQ(running.size(), mqsim_test::QmPrograms().size());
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
  // Every process of the run is one the kill ends, and not one could be read.
  EXPECT_EQ(unreadable("it is not counted as ended\\.").size(), mq_.AllProcesses("QM1").size());
  EXPECT_EQ(CountId(20110), 0u);
  EXPECT_EQ(Identities("QM1"), running);

  // One query fails: every other victim still goes, the one that could not be read is spared.
  winplat::testing::ClearFaults();
  winplat::testing::FailCall("IEnumWbemClassObject::Next", ERROR_TOO_MANY_OPEN_FILES, 1);
  sink->Clear();
  EXPECT_EQ(ProcessKill(attrib), 1);
  const std::vector<long long> spared = unreadable("it is not counted as ended\\.");
  ASSERT_EQ(spared.size(), 1u);
  EXPECT_GE(CountId(20110), 1u);
  const auto isSpared = [&](const auto& entry) { return entry.second.pid == static_cast<pid_t>(spared[0]); };
  const auto sparedProcess = std::find_if(running.begin(), running.end(), isSpared);
  ASSERT_NE(sparedProcess, running.end()) << "pid " << spared[0] << " is not one of the queue manager's";
  EXPECT_TRUE(mqsim_test::Alive(sparedProcess->second)) << sparedProcess->first;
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
  const std::map<std::string, harness::ProcessIdentity> running = Identities("QM1");
  ASSERT_EQ(running.count("amqzxma0.exe"), 1u);
  const std::string controller = std::to_string(running.at("amqzxma0.exe").pid);
  const std::string commandLineUnread =
      "ProcessCheck::Command line for process with pid [" + controller + "] could not be read; the state is undetermined.";
  const std::string exeNameUnread = "ProcessCheck::ExeName for process with pid [" + controller +
                                    "] could not be read for want of resources; the state is undetermined.";
  struct Row {
    const char* name;
    bool kill;
    bool kept;  // whether the table's reading keeps the pidfds it read the images through
    std::string at;  // the trace before which the descriptors run out
    std::string why;  // the trace that tells why the state is undetermined
    std::string not_why;  // a trace that must not be there (empty: none)
  } rows[] = {
      {"check, before a command line", false, true, "ProcessCheck::Getting command line for process with pid [" + controller,
       commandLineUnread, ""},
      {"check, before an executable path, no pidfd kept", false, false,
       "ProcessCheck::Getting ExeName for process with pid [" + controller, exeNameUnread, ""},
      // The reading lends the pidfd it read the image through: the path needs no descriptor, and
      // the process's account, which does, is what cannot be read.
      {"check, before an executable path, the reading's pidfd lent", false, true,
       "ProcessCheck::Getting ExeName for process with pid [" + controller,
       "ProcessCheck::The account of process with pid [" + controller + "] could not be read; the state is undetermined.",
       exeNameUnread},
      {"kill, before a command line", true, true, "ProcessKill::Getting command line for process with pid [" + controller,
       "ProcessKill::Command line for process with pid [" + controller +
           "] could not be read; it is not counted as ended.", ""},
  };
  // One whole check first: the undefined-behaviour sanitizer's dynamic type checks write an object
  // of a type they have not seen yet into a pipe of their own, which needs a free descriptor.
  {
    CWebsphereMQAttrib attrib;
    Fill(attrib);
    DWORD pid = 0;
    ASSERT_EQ(ProcessCheck(attrib, pid), MQ_STATE_ONLINE);
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sink->Clear();
    winplat::testing::KeepSnapshotPidfds(row.kept);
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
    winplat::testing::KeepSnapshotPidfds(true);
    EXPECT_EQ(result, row.kill ? 1 : MQ_STATE_UNKNOWN);
    EXPECT_TRUE(HasTrace(row.why)) << row.why;
    if (!row.not_why.empty()) {
      EXPECT_FALSE(HasTrace(row.not_why)) << row.not_why;
    }
    // The execution controller was never taken for ended: it runs.
    EXPECT_TRUE(mqsim_test::Alive(running.at("amqzxma0.exe"))) << running.at("amqzxma0.exe");
  }
}

TEST_F(ProcessTableTest, ProcessThatEndsDuringTheWalkIsPassedOver) {
  ASSERT_EQ(mq_.StartQm("QM1").exit_code, 0);
  const std::map<std::string, harness::ProcessIdentity> running = Identities("QM1");
  ASSERT_EQ(running.count("runmqchi.exe"), 1u);
  const harness::ProcessIdentity initiator = running.at("runmqchi.exe");
  // A handle kept to the channel initiator, as on Windows, keeps its id naming it after it has
  // ended: the agent's OpenProcess of that id then fails even if the kernel has handed the id to
  // a new process meanwhile, instead of opening that one.
  HANDLE kept = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(initiator.pid));
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(mqsim_test::Alive(initiator));  // the handle holds the initiator, not a newer process
  // The channel initiator ends, and is gone for good (reaped), just before its command line is read.
  auto hook = std::make_shared<TraceHook>(
      "ProcessCheck::Getting command line for process with pid [" + std::to_string(initiator.pid) + "].",
      [&](const std::string&) {
        EXPECT_TRUE(TerminateProcess(kept, 9));
        EXPECT_TRUE(mqsim_test::WaitFor([&] {
          mq_.Reap();
          return !mqsim_test::ReadProcStat(initiator);
        }));
      });
  kivoagfw::AddSink(hook);
  const int state = Check();
  kivoagfw::RemoveSink(hook);
  CloseHandle(kept);
  EXPECT_EQ(state, MQ_STATE_PARTIAL);
  EXPECT_TRUE(HasTrace("OpenProcess failed for process [" + std::to_string(initiator.pid) + "] \n"));
}

// ---- Who may make the queue manager look running or stopped ----

using namespace std::chrono_literals;

// The identity of a process: its id and start time, so that a reused id is never taken for it.
using Identity = harness::ProcessIdentity;
std::vector<Identity> IdentitiesOf(const std::map<std::string, pid_t>& processes) {
  std::vector<Identity> identities;
  for (const auto& [program, pid] : processes)
    if (std::optional<Identity> identity = harness::Identify(pid)) identities.push_back(*identity);
  return identities;
}
bool StillThere(const Identity& identity) { return harness::Alive(identity); }
size_t CountStillThere(const std::vector<Identity>& identities) {
  size_t count = 0;
  for (const Identity& identity : identities) count += StillThere(identity);
  return count;
}

// Every program name the check counts, after the queue manager's, as a user may pass them.
std::vector<std::string> EveryProgramFor(const std::string& qm) {
  return {"-m", qm, "amqzmuc0.exe", "amqzmur0.exe", "amqrrmfa.exe", "amqzdmaa.exe", "runmqchi.exe", "amqpcsea.exe"};
}

// Processes that only look like a queue manager's: a program that waits, copied into the
// installation as amqzxma0.exe (root's, mode 0755, as MQ installs its programs, so any local user
// can run it), started with the arguments its user chooses, as the test account or as root.
class LookAlikeTest : public TracedTest {
 protected:
  void SetUp() override {
    TracedTest::SetUp();
    account_ = LoadTestAccount();
    if (!account_) GTEST_SKIP() << "no test account (the suite does not run as root)";
    passwd* entry = getpwnam(account_->narrowUser.c_str());
    ASSERT_NE(entry, nullptr);
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    for (const char* qm : {"QM1", "QM2"}) ASSERT_EQ(mq_.CreateQm(qm).exit_code, 0);
    ASSERT_EQ(chmod(mq_.home().c_str(), 0755), 0);
    std::filesystem::create_directory(mq_.home() + "/fake");
    fake_ = mq_.home() + "/fake/amqzxma0.exe";
    std::filesystem::copy_file(HOLD_STILL_BINARY, fake_);
    ASSERT_EQ(chmod(fake_.c_str(), 0755), 0);
  }
  void TearDown() override {
    winplat::testing::UnfreezeClock();
    lookAlikes_.clear();
    TracedTest::TearDown();
  }

  // Starts a look-alike and waits until it runs the copy; its identity is returned.
  Identity LookAlike(const std::vector<std::string>& args, bool asRoot = false) {
    harness::SpawnOptions options;
    if (!asRoot)
      options.argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                      "--clear-groups"};
    options.argv.push_back(fake_);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    std::string error;
    std::unique_ptr<harness::Process> process = harness::Process::Spawn(options, &error);
    EXPECT_NE(process, nullptr) << error;
    if (!process) return {0, 0};
    const pid_t pid = process->Pid();
    EXPECT_TRUE(mqsim_test::WaitFor([&] { return mqsim_test::ExePath(pid) == fake_; }));
    lookAlikes_.push_back(std::move(process));
    return {pid, mqsim_test::ReadProcStat(pid)->start};
  }
  std::string OtherOwnerTrace(const char* walk, const Identity& lookAlike) {
    return std::string(walk) + "::Process with pid [" + std::to_string(lookAlike.pid) + "] runs as [";
  }
  bool HasTraceStarting(const std::string& prefix) {
    for (const std::string& text : Texts(KIVOAG_TAG_TRACE))
      if (text.rfind(prefix, 0) == 0) return true;
    return false;
  }

  void Fill(CWebsphereMQAttrib& attrib, const std::string& qm, const std::string& home = "") {
    attrib.Home = Wide(home.empty() ? mq_.home() : home);
    attrib.QueueManager = Wide(qm);
  }
  int Check(const std::string& qm, const std::string& home = "") {
    CWebsphereMQAttrib attrib;
    Fill(attrib, qm, home);
    DWORD pid = 0;
    return ProcessCheck(attrib, pid);
  }
  int Kill(const std::string& qm, const std::string& home = "") {
    CWebsphereMQAttrib attrib;
    Fill(attrib, qm, home);
    return ProcessKill(attrib);
  }

  std::optional<TestAccount> account_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string fake_;
  mqsim_test::Installation mq_;
  std::vector<std::unique_ptr<harness::Process>> lookAlikes_;  // ended before the installation goes
};

// Any local user could run the installation's programs with every program name in the arguments:
// one such process set every bit of the found-set, so a stopped queue manager looked running and
// one whose processes were all killed kept looking running. A process now counts only as the
// program its own image is, and only when it runs as an account that may run the queue manager.
TEST_F(LookAlikeTest, ProcessesThatOnlyLookLikeTheQueueManagers) {
  struct Row {
    const char* name;
    const char* qm;
    bool startAndKillTheRealOne;  // the queue manager runs, then all its processes are killed
    bool asRoot;
    int state;           // what the check answers (every one of these answered 110 before)
    bool killEndsIt;     // whether the kill ends the look-alike
  } rows[] = {
      {"a user's look-alike of a stopped queue manager", "QM2", false, false, MQ_STATE_OFFLINE, false},
      {"a user's look-alike beside a killed queue manager", "QM1", true, false, MQ_STATE_OFFLINE, false},
      {"root's process naming every program counts as its own program only", "QM2", false, true,
       MQ_STATE_PARTIAL, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Identity> real;
    if (row.startAndKillTheRealOne) {
      ASSERT_EQ(mq_.StartQm(row.qm).exit_code, 0);
      real = IdentitiesOf(mq_.Processes(row.qm));
    }
    const Identity lookAlike = LookAlike(EveryProgramFor(row.qm), row.asRoot);
    for (const Identity& process : real) harness::Signal(process, SIGKILL);
    ASSERT_TRUE(mqsim_test::WaitFor([&] { return CountStillThere(real) == 0; }));
    sink->Clear();
    EXPECT_EQ(Check(row.qm), row.state);
    // The user's process is passed over before its command line is read, and the trace says whose it is.
    EXPECT_EQ(HasTrace("ProcessCheck::Getting command line for process with pid [" + std::to_string(lookAlike.pid) +
                       "]."),
              row.asRoot);
    EXPECT_EQ(HasTraceStarting(OtherOwnerTrace("ProcessCheck", lookAlike)), !row.asRoot);
    if (!row.asRoot) {
      bool named = false;
      for (const std::string& text : Texts(KIVOAG_TAG_TRACE))
        named = named || (text.rfind(OtherOwnerTrace("ProcessCheck", lookAlike), 0) == 0 &&
                          text.find("\\" + account_->narrowUser + "]") != std::string::npos);
      EXPECT_TRUE(named) << "the trace names the account";
    }
    sink->Clear();
    Kill(row.qm);
    EXPECT_EQ(mqsim_test::WaitFor([&] { return !StillThere(lookAlike); }, row.killEndsIt ? 20s : 1s),
              row.killEndsIt);
    EXPECT_EQ(HasTraceStarting(OtherOwnerTrace("ProcessKill", lookAlike)), !row.asRoot);
    lookAlikes_.clear();
    mq_.KillEverything();
  }
}

// Installations at two paths that differ only in case are two installations: the check and the
// kill of one never claimed the other's queue manager before only because case was ignored.
TEST_F(LookAlikeTest, InstallationsWhosePathsDifferInCase) {
  const std::string base = mq_.home() + "/case";
  std::filesystem::create_directory(base);
  const std::string lower = base + "/mq";
  const std::string upper = base + "/MQ";
  const std::vector<std::string> env = mq_.Env();
  for (const std::string& dir : {lower, upper}) {
    ASSERT_EQ(mqsim_test::RunProgram(MQSIM_BINARY, {"install", dir}).exit_code, 0);
    ASSERT_EQ(mqsim_test::RunProgram(dir + "/bin/crtmqm.exe", {"QM1"}, std::nullopt, 30s, env).exit_code, 0);
  }
  auto processes = [&](const std::string& dir) {
    std::optional<harness::QueueManagerState> state = harness::AskDspmq(dir, "QM1", env);
    return state ? state->processes : std::map<std::string, pid_t>();
  };
  struct Row {
    const char* name;
    std::string running, asked;
  } rows[] = {
      {"QM1 of /x/MQ runs, the resource's Home is /x/mq", upper, lower},
      {"QM1 of /x/mq runs, the resource's Home is /x/MQ", lower, upper},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(mqsim_test::RunProgram(row.running + "/bin/strmqm.exe", {"QM1"}, std::nullopt, 30s, env).exit_code, 0);
    ASSERT_TRUE(mqsim_test::WaitUntilSettled(row.running, "QM1", env));
    const std::vector<Identity> running = IdentitiesOf(processes(row.running));
    ASSERT_FALSE(running.empty());
    EXPECT_EQ(Check("QM1", row.asked), MQ_STATE_OFFLINE);   // was 110
    EXPECT_EQ(Check("QM1", row.running), MQ_STATE_ONLINE);
    EXPECT_EQ(Kill("QM1", row.asked), 0);
    EXPECT_EQ(CountStillThere(running), running.size());  // the other installation's were killed before
    harness::KillEverythingUnder(row.running + "/bin/", 20000, [this] { mq_.Reap(); });
  }
}

// Home given through a link or in another spelling names the same directory: the check saw none
// of the running queue manager's processes (a stop said "already not running" with all of them up)
// and the kill ended none.
TEST_F(LookAlikeTest, HomeInAnySpellingIsTheDirectoryItNames) {
  ASSERT_EQ(mq_.StartQm("QM1").exit_code, 0);
  const std::string link = mq_.home() + "-link";
  std::filesystem::create_directory_symlink(mq_.home(), link);
  const std::string parent = mq_.home().substr(0, mq_.home().rfind('/'));
  const std::string leaf = mq_.home().substr(mq_.home().rfind('/') + 1);
  struct Row {
    const char* name;
    std::string home;
  } rows[] = {
      {"a symbolic link", link},
      {"a doubled separator", parent + "//" + leaf},
      {"a . component", parent + "/./" + leaf},
      {"a trailing separator through the link", link + "/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sink->Clear();
    EXPECT_EQ(Check("QM1", row.home), MQ_STATE_ONLINE);  // was 100
    EXPECT_TRUE(HasTrace("ProcessCheck::HOME [" + row.home + "] is the directory [" + mq_.home() + "]."));
  }
  const std::vector<Identity> running = IdentitiesOf(mq_.Processes("QM1"));
  EXPECT_EQ(Kill("QM1", link), 0);
  // Every program the kill ends is gone; the channel initiator follows its controller.
  EXPECT_TRUE(mqsim_test::WaitFor([&] { return CountStillThere(running) == 0; }));
  std::filesystem::remove(link);
  // A Home that names nothing finds nothing, as before.
  EXPECT_EQ(Check("QM1", mq_.home() + "/missing"), MQ_STATE_OFFLINE);
}

// Many processes of another user running the installation's program with huge command lines: the
// walk read every one of those command lines (monitor 19 s, start 72 s). They are now passed over
// before their command lines are read.
TEST_F(LookAlikeTest, OtherUsersProcessesAreSkippedBeforeTheirCommandLines) {
  ASSERT_EQ(mq_.StartQm("QM1").exit_code, 0);
  std::vector<std::string> huge = EveryProgramFor("QM1");
  for (int i = 0; i < 4; ++i) huge.push_back(std::string(120000, 'x'));  // within the default argument limit
  std::vector<Identity> lookAlikes;
  for (int i = 0; i < 150; ++i) lookAlikes.push_back(LookAlike(huge));
  sink->Clear();
  EXPECT_EQ(Check("QM1"), MQ_STATE_ONLINE);
  for (const Identity& lookAlike : lookAlikes) {
    EXPECT_FALSE(HasTrace("ProcessCheck::Getting command line for process with pid [" + std::to_string(lookAlike.pid) +
                          "]."));
    EXPECT_TRUE(HasTraceStarting(OtherOwnerTrace("ProcessCheck", lookAlike)));
  }
}

// The walk ends at the call's deadline and answers undetermined, never offline: the clock is
// moved past the deadline while the walk looks at the queue manager's first process.
TEST_F(LookAlikeTest, TheWalkEndsAtTheCallsDeadline) {
  ASSERT_EQ(mq_.StartQm("QM1").exit_code, 0);
  winplat::testing::StepClock();  // no time passes but what the hooks add and the waits take
  auto late = std::make_shared<TraceHook>("ProcessCheck::Checking ExeName [" + mq_.home() + "/bin/",
                                          [](const std::string&) { winplat::testing::AdvanceClock(120000); });
  auto lateKill = std::make_shared<TraceHook>("ProcessKill::Checking ExeName [" + mq_.home() + "/bin/",
                                              [](const std::string&) { winplat::testing::AdvanceClock(120000); });
  kivoagfw::AddSink(late);
  kivoagfw::AddSink(lateKill);
  const char* ranOut = "ProcessCheck::The time of the call ran out during the walk of the process table; the state "
                       "is undetermined.";

  CWebsphereMQAttrib attrib;
  Fill(attrib, "QM1");
  attrib.Deadline = GetTickCount64() + 60000;
  DWORD pid = 0;
  EXPECT_EQ(ProcessCheck(attrib, pid), MQ_STATE_UNKNOWN);
  EXPECT_TRUE(HasTrace(ranOut));

  // The monitor sets the deadline from its own timeout.
  SetMonitorTimeout(60);
  CWebsphereMQAttrib monitored;
  Fill(monitored, "QM1");
  monitored.MQDomain = L".";
  monitored.MQUser = L"mqm";
  monitored.MQVer = L"7.0";
  monitored.SecondLevelMonitor = 0;
  sink->Clear();
  EXPECT_EQ(Monitor(monitored), MQ_STATE_UNKNOWN);  // was 110
  EXPECT_TRUE(HasTrace(ranOut));

  // The kill ends what it found before the deadline and does not report everything ended.
  sink->Clear();
  attrib.Deadline = GetTickCount64() + 60000;
  EXPECT_EQ(ProcessKill(attrib), 1);

  EXPECT_TRUE(HasTrace("ProcessKill::The time of the call ran out during the walk of the process table; not "
                       "everything is known to have ended."));
  kivoagfw::RemoveSink(late);
  kivoagfw::RemoveSink(lateKill);
}

}  // namespace
