// Job objects and suspended creation on real process trees: shells that start sleepers, which a
// job must end with them, and bystanders it must leave alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "procfs.h"
#include "winplat/testing.h"
#include "winplat/win32.h"

namespace {

// Generous bound for a step that takes milliseconds: only a broken platform uses it up.
constexpr DWORD kEndsWithinMs = 60000;

// Kills every process of the session that the shell `leader`, started at `leaderStart`, leads:
// the cleanup of a test, independent of the job objects under test. Linux keeps a session's
// number from being handed out while any process is in it, so whatever is in that session is the
// shell's; each signal goes through a pidfd, so that an id that came back meanwhile is never hit.
// Once the number names another process, the session has emptied and nothing of it is left.
void KillSession(pid_t leader, unsigned long long leaderStart) {
  if (leader <= 0) return;  // no shell started; session 0 holds the kernel's threads
  for (bool found = true; found;) {
    found = false;
    const std::optional<harness::ProcStat> head = harness::ReadProcStat(leader);
    if (head && head->start != leaderStart) return;
    for (pid_t pid : harness::AllPids()) {
      const auto inSession = [pid, leader] {
        const std::optional<harness::ProcStat> stat = harness::ReadProcStat(pid);
        return stat && stat->session == leader && stat->state != 'Z';
      };
      if (inSession() && harness::SignalIf(pid, inSession, SIGKILL)) found = true;
    }
    if (found) usleep(1000);
  }
}

// Children of this process that have ended and are not reaped.
int ZombieChildren() {
  int zombies = 0;
  for (pid_t pid : harness::AllPids()) {
    const std::optional<harness::ProcStat> stat = harness::ReadProcStat(pid);
    if (stat && stat->ppid == getpid() && stat->state == 'Z') ++zombies;
  }
  return zombies;
}

// A shell started through the platform, its output read line by line; every process it names
// is pinned by a handle and killed at the end of the test if still alive.
class Trees : public ::testing::Test {
 protected:
  struct Shell {
    PROCESS_INFORMATION pi{};
    HANDLE out = nullptr;
    unsigned long long start = 0;  // with the identifier, names the shell's process
  };
  void TearDown() override {
    for (HANDLE h : pinned_) {
      TerminateProcess(h, 1);
      CloseHandle(h);
    }
    for (Shell& s : shells_) {
      KillSession(static_cast<pid_t>(s.pi.dwProcessId), s.start);
      TerminateProcess(s.pi.hProcess, 1);
      WaitForSingleObject(s.pi.hProcess, kEndsWithinMs);
      CloseHandle(s.pi.hProcess);
      if (s.pi.hThread) CloseHandle(s.pi.hThread);
      CloseHandle(s.out);
    }
    winplat::testing::ClearFaults();
  }
  // Starts /bin/sh -c SCRIPT with its standard output in a pipe.
  Shell& Start(const std::string& script, DWORD flags = 0) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE write = nullptr;
    Shell shell;
    EXPECT_TRUE(CreatePipe(&shell.out, &write, &inherit, 4096));
    SetHandleInformation(shell.out, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = INVALID_HANDLE_VALUE;
    si.hStdOutput = write;
    si.hStdError = write;
    std::wstring line = L"/bin/sh -c \"" + std::wstring(script.begin(), script.end()) + L"\"";
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &shell.pi))
        << GetLastError();
    // Read before anything waits for the shell: until then it is an unreaped child, and its
    // identifier cannot be anyone else's.
    if (const auto stat = harness::ReadProcStat(static_cast<pid_t>(shell.pi.dwProcessId))) shell.start = stat->start;
    CloseHandle(write);
    shells_.push_back(shell);
    return shells_.back();
  }
  // The next line the shell prints.
  static std::string Line(const Shell& shell) {
    std::string text;
    char c;
    DWORD n = 0;
    while (ReadFile(shell.out, &c, 1, &n, nullptr) && n == 1 && c != '\n') text += c;
    return text;
  }
  // A handle to the process whose identifier the shell prints next; it pins that process.
  HANDLE Named(const Shell& shell) {
    const DWORD pid = static_cast<DWORD>(std::strtoul(Line(shell).c_str(), nullptr, 10));
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION, FALSE, pid);
    EXPECT_NE(h, nullptr) << pid;
    if (h) pinned_.push_back(h);
    return h;
  }
  static HANDLE KillingJob() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    EXPECT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
    return job;
  }

  std::deque<Shell> shells_;  // a deque keeps the references Start returns valid
  std::vector<HANDLE> pinned_;
};

// A sleeper and the sleeper of a nested shell both belong to the assigned shell's job.
const char kTree[] = "sleep 1003 & echo $!; sh -c 'sleep 1004 & echo $!; wait' & wait";

TEST_F(Trees, TerminatingTheJobEndsEveryDescendantAndNothingElse) {
  Shell& bystander = Start("sleep 1005 & echo $!; wait");
  HANDLE outsider = Named(bystander);
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  Shell& shell = Start(kTree, CREATE_SUSPENDED);
  ASSERT_TRUE(AssignProcessToJobObject(job, shell.pi.hProcess)) << GetLastError();
  ASSERT_EQ(ResumeThread(shell.pi.hThread), 1u);
  HANDLE sleeper = Named(shell), nested = Named(shell);

  ASSERT_TRUE(TerminateJobObject(job, 7));
  EXPECT_EQ(WaitForSingleObject(shell.pi.hProcess, kEndsWithinMs), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(sleeper, kEndsWithinMs), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(nested, kEndsWithinMs), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(shell.pi.hProcess, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(WaitForSingleObject(outsider, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(bystander.pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(job);
}

TEST_F(Trees, KillOnCloseEndsTheJobWithItsLastHandleOnly) {
  HANDLE job = KillingJob();
  Shell& shell = Start(kTree, CREATE_SUSPENDED);
  ASSERT_TRUE(AssignProcessToJobObject(job, shell.pi.hProcess));
  ResumeThread(shell.pi.hThread);
  HANDLE sleeper = Named(shell), nested = Named(shell);
  HANDLE second = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), job, GetCurrentProcess(), &second, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  CloseHandle(job);
  EXPECT_EQ(WaitForSingleObject(sleeper, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(second);
  EXPECT_EQ(WaitForSingleObject(shell.pi.hProcess, kEndsWithinMs), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(sleeper, kEndsWithinMs), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(nested, kEndsWithinMs), WAIT_OBJECT_0);
}

TEST_F(Trees, WithoutKillOnCloseClosingTheJobLeavesItsProcesses) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  Shell& shell = Start(kTree, CREATE_SUSPENDED);
  ASSERT_TRUE(AssignProcessToJobObject(job, shell.pi.hProcess));
  ResumeThread(shell.pi.hThread);
  HANDLE sleeper = Named(shell);
  CloseHandle(job);
  EXPECT_EQ(WaitForSingleObject(sleeper, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(shell.pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(Trees, ASuspendedChildRunsItsProgramOnlyAfterResume) {
  Shell& shell = Start("echo ran", CREATE_SUSPENDED);
  // Created and set up, but waiting in the platform's waiting room: the program has not run.
  const std::string waiting = harness::ExePath(static_cast<pid_t>(shell.pi.dwProcessId));
  EXPECT_EQ(waiting.substr(waiting.rfind('/') + 1), "winplat-resume") << waiting;
  EXPECT_EQ(WaitForSingleObject(shell.pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(ResumeThread(shell.pi.hThread), 1u);
  EXPECT_EQ(ResumeThread(shell.pi.hThread), 0u);
  EXPECT_EQ(Line(shell), "ran");
  EXPECT_EQ(WaitForSingleObject(shell.pi.hProcess, kEndsWithinMs), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(shell.pi.hProcess, &code);
  EXPECT_EQ(code, 0u);

  // Closing the thread handle of a suspended child ends it without running the program.
  Shell& never = Start("echo ran", CREATE_SUSPENDED);
  CloseHandle(never.pi.hThread);
  never.pi.hThread = nullptr;
  EXPECT_EQ(WaitForSingleObject(never.pi.hProcess, kEndsWithinMs), WAIT_OBJECT_0);
  GetExitCodeProcess(never.pi.hProcess, &code);
  EXPECT_EQ(code, 127u);
  EXPECT_EQ(Line(never), "");
}

TEST_F(Trees, AFailedPidfdAfterTheForkFailsTheCreationAndLeavesNoZombie) {
  winplat::testing::FailCall("pidfd_open", ERROR_TOO_MANY_OPEN_FILES);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring line = L"/bin/sh -c \"exit 0\"";
  EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
  EXPECT_EQ(winplat::testing::PendingFailures("pidfd_open"), 0);
  EXPECT_EQ(ZombieChildren(), 0);
}

TEST_F(Trees, RefusedArguments) {
  JOBOBJECT_BASIC_LIMIT_INFORMATION basic{};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION extended{};
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  Shell& shell = Start("sleep 1006");
  HANDLE noQuota = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, shell.pi.dwProcessId);
  pinned_.push_back(noQuota);
  HANDLE ended = nullptr;
  {
    Shell& done = Start("exit 3");
    WaitForSingleObject(done.pi.hProcess, kEndsWithinMs);
    ended = done.pi.hProcess;
  }
  struct Row {
    const char* name;
    BOOL (*call)(HANDLE job, void* context);
    void* context;
    DWORD error;
  };
  struct Context {
    JOBOBJECT_BASIC_LIMIT_INFORMATION* basic;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION* extended;
    HANDLE noQuota, ended, process;
  } context{&basic, &extended, noQuota, ended, shell.pi.hProcess};
  const Row rows[] = {
      {"kill on close needs the extended class",
       [](HANDLE j, void* c) {
         auto* b = static_cast<Context*>(c)->basic;
         b->LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
         return SetInformationJobObject(j, JobObjectBasicLimitInformation, b, sizeof *b);
       },
       &context, ERROR_INVALID_PARAMETER},
      {"a length that is not the structure's",
       [](HANDLE j, void* c) {
         auto* e = static_cast<Context*>(c)->extended;
         return SetInformationJobObject(j, JobObjectExtendedLimitInformation, e, sizeof *e - 1);
       },
       &context, ERROR_BAD_LENGTH},
      {"a limit that is not provided",
       [](HANDLE j, void* c) {
         auto* e = static_cast<Context*>(c)->extended;
         e->BasicLimitInformation.LimitFlags = 0x00000008;  // JOB_OBJECT_LIMIT_ACTIVE_PROCESS
         return SetInformationJobObject(j, JobObjectExtendedLimitInformation, e, sizeof *e);
       },
       &context, ERROR_CALL_NOT_IMPLEMENTED},
      {"a class that is not provided",
       [](HANDLE j, void* c) {
         auto* e = static_cast<Context*>(c)->extended;
         return SetInformationJobObject(j, JobObjectBasicUIRestrictions, e, sizeof *e);
       },
       &context, ERROR_CALL_NOT_IMPLEMENTED},
      {"a process handle without PROCESS_SET_QUOTA",
       [](HANDLE j, void* c) { return AssignProcessToJobObject(j, static_cast<Context*>(c)->noQuota); }, &context,
       ERROR_ACCESS_DENIED},
      {"a process that has ended",
       [](HANDLE j, void* c) { return AssignProcessToJobObject(j, static_cast<Context*>(c)->ended); }, &context,
       ERROR_ACCESS_DENIED},
      {"a handle that is no job",
       [](HANDLE, void* c) {
         auto* x = static_cast<Context*>(c);
         return AssignProcessToJobObject(x->process, x->process);
       },
       &context, ERROR_INVALID_HANDLE},
      {"a named job", [](HANDLE, void*) { return CreateJobObjectW(nullptr, L"Name") ? TRUE : FALSE; }, nullptr,
       ERROR_CALL_NOT_IMPLEMENTED},
  };
  for (const Row& row : rows) {
    SetLastError(0);
    EXPECT_FALSE(row.call(job, row.context)) << row.name;
    EXPECT_EQ(GetLastError(), row.error) << row.name;
  }
  CloseHandle(job);
}

}  // namespace
