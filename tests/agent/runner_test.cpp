// The command runner and the command-line query of the agent, with real PAM logons as the test
// account and real children: this binary re-runs itself as the child ("--child MODE ...").
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../platform/account.h"
#include "../platform/child_modes.h"
#include "../platform/child_process.h"
#include "agent_log_fixture.h"
#include "agent_support.h"
#include "procfs.h"
#include "webspheremqlog.h"
#include "wide.h"
#include "winutil.h"

namespace {

struct RunResult {
  int status = -1;
  bool timedOut = false;
  DWORD exitCode = 12345;
  DWORD outputSize = 12345;
  bool hasOutput = false;
  std::string output;
};

class RunnerTest : public AgentLogFixture {
 protected:
  void SetUp() override {
    AgentLogFixture::SetUp();
    account_ = LoadTestAccount();
    if (!account_) GTEST_SKIP() << "no test account (the suite does not run as root)";
    char pattern[] = "/tmp/agent-runner-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    chmod(dir_.c_str(), 0755);
    program_ = dir_ + "/child.exe";
    ASSERT_EQ(std::system(("cp '" + SelfExe() + "' '" + program_ + "' && chmod 755 '" + program_ + "'").c_str()), 0);
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    AgentLogFixture::TearDown();
  }
  RunResult Run(const std::wstring& arguments, const std::string* input = nullptr, int timeout = 20000,
                const std::wstring* password = nullptr, const std::wstring* program = nullptr, bool inJob = false) {
    RunResult r;
    char* output = nullptr;
    std::wstring line = (program ? *program : L"\"" + Wide(program_) + L"\"") + L" " + arguments;
    r.status = ACECreateProcess(line.c_str(), input ? input->data() : nullptr,
                                input ? static_cast<int>(input->size()) : 0, &output, r.outputSize, r.exitCode,
                                timeout, r.timedOut, L".", account_->user.c_str(),
                                password ? password->c_str() : account_->password.c_str(), inJob);
    if (output) {
      r.hasOutput = true;
      r.output = output;
      delete[] output;
    }
    return r;
  }
  std::optional<TestAccount> account_;
  std::string dir_, program_;
};

TEST_F(RunnerTest, ExitCodeAndOutput) {
  RunResult r = Run(L"--child say hello 5");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 5u);
  EXPECT_EQ(r.output, "hello");
  EXPECT_EQ(r.outputSize, 5u);
  EXPECT_TRUE(sink->Messages().empty());
  EXPECT_TRUE(HasTrace("LogonUser Succeed from ACECreateProcess."));
  EXPECT_TRUE(HasTrace("ACECreateProcess::Exiting ACECreateProcess with return code [0]."));

  RunResult empty = Run(L"--child say \"\"");
  EXPECT_EQ(empty.status, 0);
  EXPECT_TRUE(empty.hasOutput);
  EXPECT_EQ(empty.output, "");
  EXPECT_EQ(empty.outputSize, 0u);
}

TEST_F(RunnerTest, StreamsAndArguments) {
  std::string input = "ping qmgr\nend\n";
  EXPECT_EQ(Run(L"--child cat", &input).output, input + "<EOF after 14>");
  EXPECT_EQ(Run(L"--child cat").output, "<EOF after 0>");  // no input text: end of input at once
  EXPECT_EQ(Run(L"--child both").output, "out1\nerr1\nout2\n");
  EXPECT_EQ(Run(L"--child args a;b | c $(id) \"d e\" 'f'").output, "[a;b][|][c][$(id)][d e]['f']");
}

TEST_F(RunnerTest, ChildRunsAsTheAccount) {
  const std::string expected = IdsOfAccount(account_->narrowUser);
  ASSERT_NE(expected, "") << "no passwd entry for the test account";
  EXPECT_EQ(Run(L"--child ids").output, expected);
}

TEST_F(RunnerTest, TimeoutKillsTheChild) {
  // 3 s, of which the logon before the child takes what a real logon takes on a busy machine.
  RunResult r = Run(L"--child sleep", nullptr, 3000);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(MessageIds(), std::vector<int>({20183, 20186}));
  EXPECT_EQ(sink->Messages()[1].severity, 4);
}

// In a job, whatever the child started ends with it, at the deadline or when it ended first; a
// command run outside one (the start command) may leave processes running on purpose.
TEST_F(RunnerTest, AJobEndsEverythingTheChildStarted) {
  const std::wstring shell = L"/bin/sh";
  struct Row {
    const char* name;
    const wchar_t* script;
    int timeout;
    bool inJob, timedOut, sleeperLeft;
  } rows[] = {
      {"timed out in a job", L"-c \"sleep 1003 & echo $!; wait; exit 110\"", 3000, true, true, false},
      {"ended in a job", L"-c \"sleep 1003 & echo $!\"", 20000, true, false, false},
      {"ended outside a job", L"-c \"sleep 1003 & echo $!\"", 20000, false, false, true},
  };
  // The shell is a child of this process; as the subreaper, this process inherits the sleeper
  // when the shell ends, and the sleeper's id stays its own until it is reaped here, so what
  // becomes of it is told by its wait status and never by whatever process has its id later.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunResult r = Run(row.script, nullptr, row.timeout, nullptr, &shell, row.inJob);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.timedOut, row.timedOut);
    const pid_t sleeper = static_cast<pid_t>(std::atoi(r.output.c_str()));
    ASSERT_GT(sleeper, 0) << r.output;
    if (row.sleeperLeft) {
      // The shell has ended (the run saw it end), so the sleeper is this process's child now.
      EXPECT_TRUE(harness::RunningChild(sleeper)) << sleeper;
      if (harness::RunningChild(sleeper)) kill(sleeper, SIGKILL);  // not reaped: the id is still its own
    }
    // A killed sleeper is reaped here once it has ended: a generous bound.
    const std::optional<int> status = harness::ReapDescendant(sleeper, std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the sleeper " << sleeper << " was left running";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// More output than the pipe holds no longer blocks the child: it runs to its end and the first
// 50000 bytes come back.
TEST_F(RunnerTest, LargeOutputIsDrainedWhileTheChildRuns) {
  RunResult r = Run(L"--child flood", nullptr, 20000);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(r.outputSize, 50000u);
  EXPECT_EQ(r.output, std::string(50000, 'y'));
}

TEST_F(RunnerTest, InputLongerThanThePipeIsRefused) {
  std::string input(50001, 'x');
  RunResult r = Run(L"--child cat", &input);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(MessageIds(), std::vector<int>({20180}));
  EXPECT_EQ(MessageTexts()[0], "WriteFile to stdin failed with Win32 error [87].");
}

TEST_F(RunnerTest, FailuresBeforeTheChild) {
  std::wstring wrong = account_->password + L"x";
  RunResult r = Run(L"--child say x", nullptr, 20000, &wrong);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.exitCode, 12345u);  // untouched
  EXPECT_FALSE(r.hasOutput);
  EXPECT_TRUE(sink->Messages().empty());  // a failed logon is traced, not logged
  EXPECT_TRUE(HasTrace("LogonUser failed for User=[" + account_->narrowUser +
                       "], Domain=[.] with Win32 error [1326]. "));
  EXPECT_TRUE(HasTrace("ACECreateProcess::Exiting ACECreateProcess with return code [1]."));
  // A password that reaches the logon never reaches a log line.
  for (const auto& record : sink->Records())
    EXPECT_EQ(record.text.find(account_->narrowUser + "x"), std::string::npos);

  sink->Clear();
  std::wstring missing = Wide(dir_ + "\\bin\\strmqm.exe");
  r = Run(L"QM1", nullptr, 20000, nullptr, &missing);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(MessageIds(), std::vector<int>({20197, 20181}));
  EXPECT_EQ(MessageTexts()[1], "CreateProcess() failed with Win32 error [3].");
}

// The command line of another process through WMI.
class CmdLineTest : public AgentLogFixture {
 protected:
  // A child that runs until killed, visible in /proc with its final command line.
  pid_t StartSleeper(const std::vector<std::string>& extra) {
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<std::string> args = {SelfExe(), "--child", "sleep"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // Not reaped before the test ends it, so the id is this child's throughout.
    for (int i = 0; i < 400 && harness::CmdLine(pid).find("--child") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pid;
  }
};

TEST_F(CmdLineTest, ArgumentsOfARunningProcess) {
  pid_t pid = StartSleeper({"-m", "QM1", "two words"});
  LPWSTR text = nullptr;
  KLibResult r = GetCmdLine(static_cast<DWORD>(pid), &text);
  EXPECT_TRUE(r.Succeeded());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::wstring(text), Wide(SelfExe()) + L" --child sleep -m QM1 \"two words\"");
  HeapFree(GetProcessHeap(), 0, text);
  EXPECT_TRUE(HasTrace("Connected to ROOT\\CIMV2 WMI namespace."));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST_F(CmdLineTest, EmptyCommandLinesAndEndedProcesses) {
  pid_t pid = StartSleeper({});
  HANDLE kept = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid));
  ASSERT_NE(kept, nullptr);
  kill(pid, SIGKILL);
  siginfo_t info;
  waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  // A zombie has no command line: success and an empty text.
  LPWSTR text = nullptr;
  EXPECT_TRUE(GetCmdLine(kept, static_cast<DWORD>(pid), &text).Succeeded());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::wstring(text), L"");
  HeapFree(GetProcessHeap(), 0, text);
  // Once it is gone, the query delivers nothing.
  waitpid(pid, nullptr, 0);
  text = nullptr;
  KLibResult gone = GetCmdLine(kept, static_cast<DWORD>(pid), &text);
  EXPECT_EQ(gone.GetKind(), 2);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(MessageTexts(), std::vector<std::string>({" pEnumerator->Next failed."}));

  // Opened by its id once it is gone: refused. The kept handle keeps the id naming the ended
  // child, as on Windows, so the open fails even if a new process has been given the id.
  sink->Clear();
  KLibResult unopened = GetCmdLine(static_cast<DWORD>(pid), &text);
  EXPECT_EQ(unopened.GetKind(), 1);
  EXPECT_EQ(unopened.GetCode(), 1u);
  EXPECT_TRUE(HasTrace("OpenProcess failed for process [" + std::to_string(pid) + "] \n"));
  EXPECT_TRUE(sink->Messages().empty());
  CloseHandle(kept);
}

TEST_F(CmdLineTest, SingleThreadedApartmentIsLeftAlone) {
  std::thread([&] {
    g_KLibLogger.StartThreadLog();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    LPWSTR text = nullptr;
    KLibResult r = GetCmdLine(static_cast<DWORD>(getpid()), &text);
    EXPECT_TRUE(r.Succeeded());
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);  // still single-threaded
    CoUninitialize();
    CoUninitialize();
    g_KLibLogger.EndThreadLog();
  }).join();
  EXPECT_EQ(MessageIds(), std::vector<int>({20117}));
  EXPECT_EQ(MessageTexts()[0], "Failed to initialize COM library for Monitor Entry Point.");
}

}  // namespace

int main(int argc, char** argv) { return RunTestsOrChild(argc, argv); }
