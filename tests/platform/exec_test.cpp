// Process creation, pipes, logon and system messages with real children: this binary re-runs
// itself as the child ("--child MODE ...") and reports what it sees on its standard output.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "account.h"
#include "child_modes.h"
#include "child_process.h"
#include "process_ref.h"
#include "procfs.h"
#include "utf8_wide.h"
#include "winplat/testing.h"
#include "winplat/win32.h"

namespace {

// A copy of this binary in a directory every account may enter, named as the test wants.
class Programs : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place, hence the writable array, and creates the directory with
  // mode 0700. The chmod opens it to the other accounts that later run the program in it.
  void SetUp() override {
    char pattern[] = "/tmp/winplat-exec-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    chmod(dir_.c_str(), 0755);
    program_ = Place("child.exe");
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  // Copies the running test binary to a path below dir_, creating the parent directory first. The
  // single quotes let the shell take names with blanks, such as "with space/tool.exe", but a name
  // holding a single quote would break the command.
  std::string Place(const std::string& relative) {
    std::string path = dir_ + "/" + relative;
    std::string parent = path.substr(0, path.find_last_of('/'));
    std::system(("mkdir -p '" + parent + "' && cp '" + SelfExe() + "' '" + path + "' && chmod 755 '" + parent +
                 "' '" + path + "'")
                    .c_str());
    return path;
  }

  // Outcome of one Start call. When started is FALSE, exitCode stays 0 and output stays empty, so
  // a test expecting exit code 0 must look at started too.
  struct Run {
    BOOL started = FALSE;
    DWORD error = 0;
    DWORD exitCode = 0;
    std::string output;
  };
  // Runs a command line with stdout and stderr in one pipe and `input` (if any) on stdin.
  Run Start(const std::wstring& commandLine, const std::string* input = nullptr, HANDLE token = nullptr,
            LPCWSTR directory = nullptr, LPVOID environment = nullptr, DWORD flags = 0) {
    Run run;
    // Both ends of each pipe are created inheritable, and the parent's ends are then taken out of
    // inheritance. If the child held a copy of inWrite, its standard input would never reach end
    // of file, even after the parent closed its own copy.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead, outWrite, inRead = INVALID_HANDLE_VALUE, inWrite = INVALID_HANDLE_VALUE;
    EXPECT_TRUE(CreatePipe(&outRead, &outWrite, &inherit, 50000));
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    if (input) {
      EXPECT_TRUE(CreatePipe(&inRead, &inWrite, &inherit, 50000));
      SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
      DWORD written = 0;
      // The whole input is written before the child exists, so it has to fit into the 50000 bytes
      // of the pipe; a larger one would wait for a reader that has not been started.
      EXPECT_TRUE(WriteFile(inWrite, input->data(), static_cast<DWORD>(input->size()), &written, nullptr));
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead;
    si.hStdOutput = outWrite;
    si.hStdError = outWrite;
    PROCESS_INFORMATION pi{};
    // The process creation calls take a writable command line, so they get a copy and the caller's
    // string stays untouched.
    std::wstring line = commandLine;
    run.started = token ? CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, TRUE, flags,
                                               environment, directory, &si, &pi)
                        : CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, environment,
                                         directory, &si, &pi);
    // Saved before the CloseHandle calls below, which may change the thread's last error.
    run.error = run.started ? 0 : GetLastError();
    if (input) {
      // Closing the write end is what lets the child see end of file once it has read the input.
      CloseHandle(inWrite);
      CloseHandle(inRead);
    }
    // The parent's copy of the write end has to go before the read loop. While it is open the pipe
    // still has a writer, and the last ReadFile would wait forever instead of failing with
    // ERROR_BROKEN_PIPE.
    CloseHandle(outWrite);
    if (run.started) {
      char buffer[4096];
      DWORD n = 0;
      while (ReadFile(outRead, buffer, sizeof buffer, &n, nullptr) && n > 0) run.output.append(buffer, n);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
      // The wait comes after the output is drained: a child with more output than the pipe holds
      // blocks in its write and would not exit while the parent only waited.
      EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
      GetExitCodeProcess(pi.hProcess, &run.exitCode);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
    CloseHandle(outRead);
    return run;
  }
  std::wstring Quoted() const { return L"\"" + Wide(program_) + L"\""; }

  std::string dir_, program_;
};

TEST_F(Programs, ArgumentsFollowTheWindowsRulesAndNeverMeetAShell) {
  struct Row {
    std::wstring args;
    std::string expected;
  } rows[] = {
      {L"a b  c", "[a][b][c]"},
      {L"\"a b\" c", "[a b][c]"},
      {L"a\\\\b \\\"q\\\"", "[a\\\\b][\"q\"]"},
      {L"\"x\\\\\" y", "[x\\][y]"},
      {L"\"say \"\"hi\"\"\"", "[say \"hi\"]"},
      {L"; ls | cat $(id) `id` > /tmp/x &", "[;][ls][|][cat][$(id)][`id`][>][/tmp/x][&]"},
      {L"'single quoted'", "['single][quoted']"},
  };
  for (const Row& row : rows) {
    Run run = Start(Quoted() + L" --child args " + row.args);
    ASSERT_TRUE(run.started) << run.error;
    EXPECT_EQ(run.output, row.expected);
  }
}

TEST_F(Programs, ProgramLookupAsWindowsDoesIt) {
  std::string spaced = Place("with space/tool.exe");
  // Unquoted: the shortest blank-separated prefix that names a file.
  Run run = Start(Wide(spaced) + L" --child args x");
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.output, "[x]");
  // ".exe" is appended to a name without an extension; backslashes separate.
  std::string backslashed = dir_ + "\\child";
  run = Start(Wide(backslashed) + L" --child args y");
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.output, "[y]");
  // Programs without an extension (as on Linux) are found as they are, along PATH.
  run = Start(L"true");
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 0u);

  struct Row {
    std::wstring line;
    DWORD error;
  } failures[] = {
      {Wide(dir_) + L"/missing.exe arg", ERROR_FILE_NOT_FOUND},
      {Wide(dir_) + L"/nodir/missing.exe", ERROR_PATH_NOT_FOUND},
      {L"\"" + Wide(dir_) + L"/with space\" x", ERROR_FILE_NOT_FOUND},  // a directory is no program
      {L"   ", ERROR_INVALID_PARAMETER},
  };
  for (const Row& row : failures) {
    Run failed = Start(row.line);
    EXPECT_FALSE(failed.started);
    EXPECT_EQ(failed.error, row.error);
  }
}

TEST_F(Programs, ExecFailuresComeBackAsWindowsErrors) {
  std::string text = dir_ + "/notes.exe";
  std::ofstream(text) << "just text\n";
  // Without any execute bit the kernel refuses the file even to root, which gives the access
  // error. With the bits set, the same text fails later, because it has neither an executable
  // header nor a "#!" line.
  chmod(text.c_str(), 0644);
  EXPECT_EQ(Start(Wide(text)).error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  chmod(text.c_str(), 0755);
  EXPECT_EQ(Start(Wide(text)).error, static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
}

TEST_F(Programs, StandardStreams) {
  std::string input = "line one\nline two";
  Run fed = Start(Quoted() + L" --child cat", &input);
  // The child counts 17 bytes: 8 for "line one", 1 for the newline and 8 for "line two".
  EXPECT_EQ(fed.output, input + "<EOF after 17>");
  Run none = Start(Quoted() + L" --child cat");  // an invalid standard input reads as end of input
  EXPECT_EQ(none.output, "<EOF after 0>");
  Run both = Start(Quoted() + L" --child both");
  // Both streams share one pipe, so the output also shows the order in which the child wrote to
  // them.
  EXPECT_EQ(both.output, "out1\nerr1\nout2\n");
  Run code = Start(Quoted() + L" --child exit 5");
  EXPECT_EQ(code.exitCode, 5u);
}

TEST_F(Programs, DirectoryAndEnvironment) {
  Run cwd = Start(Quoted() + L" --child cwd", nullptr, nullptr, Wide(dir_).c_str());
  EXPECT_EQ(cwd.output, dir_);
  // This command line has no --child, so a child that did start would run the test suite itself;
  // the bad directory has to stop it before that.
  EXPECT_EQ(Start(Quoted(), nullptr, nullptr, L"/no/such/dir").error, static_cast<DWORD>(ERROR_DIRECTORY));
  // Each entry ends with a NUL and an empty entry ends the block. The second entry has a name that
  // begins with "=", the form Windows uses for the current directory of a drive, and must not
  // disturb the first. The wide character U+00E9 is expected in the child as the two UTF-8 bytes
  // c3 a9.
  const wchar_t block[] = L"KIVO_X=wide \x00e9\0=C:=C:\\\0\0";
  Run env = Start(Quoted() + L" --child env KIVO_X", nullptr, nullptr, nullptr, const_cast<wchar_t*>(block),
                  CREATE_UNICODE_ENVIRONMENT);
  EXPECT_EQ(env.output, "wide \xc3\xa9");
}

TEST(Pipes, SizesEndsAndErrors) {
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 50000));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(w, "hello", 5, &n, nullptr));
  // For a pipe the size is the number of bytes waiting to be read, and asking does not consume
  // them: the ReadFile below still gets all 5.
  EXPECT_EQ(GetFileSize(r, nullptr), 5u);
  char buffer[16];
  ASSERT_TRUE(ReadFile(r, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(n, 5u);
  // A pipe of 50000 bytes takes 50000 bytes without a reader.
  std::string big(50000, 'x');
  // Writer and reader are the same thread here, so a pipe with less room would block this call for
  // good.
  ASSERT_TRUE(WriteFile(w, big.data(), 50000, &n, nullptr));
  EXPECT_EQ(GetFileSize(r, nullptr), 50000u);
  // Closed before draining, so that the loop ends with an error after the last byte instead of
  // waiting. Data already in the pipe survives the close: 3125 reads of 16 bytes bring back all
  // 50000.
  CloseHandle(w);
  std::string all;
  while (ReadFile(r, buffer, sizeof buffer, &n, nullptr)) all.append(buffer, n);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(all.size(), 50000u);
  CloseHandle(r);

  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  CloseHandle(r);
  EXPECT_FALSE(WriteFile(w, "x", 1, &n, nullptr));  // no reader: an error, not a signal
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
  EXPECT_FALSE(ReadFile(w, buffer, 1, &n, nullptr));  // the write end cannot be read
  CloseHandle(w);
  // A valid handle of the wrong kind: reading or sizing it must fail like a bad handle.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  EXPECT_FALSE(ReadFile(mutex, buffer, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GetFileSize(mutex, nullptr), INVALID_FILE_SIZE);
  CloseHandle(mutex);
  EXPECT_FALSE(CreatePipe(nullptr, &w, nullptr, 0));
}

TEST(Messages, SystemTexts) {
  LPWSTR text = nullptr;
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
  // hence the cast. The function stores its own allocation there, and the caller releases it with
  // LocalFree.
  DWORD length = FormatMessageW(flags, nullptr, ERROR_FILE_NOT_FOUND, 0x400, reinterpret_cast<LPWSTR>(&text), 0,
                                nullptr);
  ASSERT_GT(length, 2u);
  EXPECT_EQ(std::wstring(text).substr(length - 2), L"\r\n");
  LocalFree(text);
  EXPECT_EQ(FormatMessageW(flags, nullptr, 0xBADC0DE, 0x400, reinterpret_cast<LPWSTR>(&text), 0, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  // Without the allocate flag the text must fit the caller's buffer. Four characters are too few
  // for this message, so the call returns 0 rather than a shortened text.
  wchar_t small[4];
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, small, 4, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

// Logon through PAM and children running as the test account.
class AsAccount : public Programs {
 protected:
  // The skip returns before Programs::SetUp, so dir_ is still empty when the inherited TearDown
  // runs, and its rm -rf '' removes nothing.
  void SetUp() override {
    account_ = LoadTestAccount();
    if (!account_) GTEST_SKIP() << "no test account (the suite does not run as root)";
    Programs::SetUp();
  }
  std::optional<TestAccount> account_;
};

TEST_F(AsAccount, LogonAndRunAsTheAccount) {
  HANDLE token = nullptr;
  ASSERT_TRUE(LogonUserW(account_->user.c_str(), L".", account_->password.c_str(), LOGON32_LOGON_INTERACTIVE,
                         LOGON32_PROVIDER_DEFAULT, &token))
      << GetLastError();
  PROFILEINFOW profile{};
  profile.dwSize = sizeof profile;
  profile.lpUserName = const_cast<LPWSTR>(account_->user.c_str());
  ASSERT_TRUE(LoadUserProfileW(token, &profile));
  LPVOID environment = nullptr;
  ASSERT_TRUE(CreateEnvironmentBlock(&environment, token, TRUE));

  Run ids = Start(Quoted() + L" --child ids", nullptr, token, nullptr, environment, CREATE_UNICODE_ENVIRONMENT);
  ASSERT_TRUE(ids.started) << ids.error;
  struct passwd* pw = getpwnam(account_->narrowUser.c_str());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(ids.output, IdsOfAccount(account_->narrowUser));

  Run home = Start(Quoted() + L" --child env HOME", nullptr, token, nullptr, environment, CREATE_UNICODE_ENVIRONMENT);
  EXPECT_EQ(home.output, pw->pw_dir);

  DestroyEnvironmentBlock(environment);
  EXPECT_TRUE(UnloadUserProfile(token, profile.hProfile));
  CloseHandle(token);
}

TEST_F(AsAccount, WrongPasswordsAndUnknownAccountsFailAlike) {
  struct Row {
    std::wstring user, domain, password;
  } rows[] = {
      {account_->user, L".", account_->password + L"x"},
      {L"kivo-no-such-user", L".", L"whatever"},
      {account_->user, L"OTHERDOMAIN", account_->password},  // another domain is another account
  };
  for (const Row& row : rows) {
    // Starts as a non-null value, so the check below proves that a failed logon writes a null
    // token rather than leaving the variable alone.
    HANDLE token = reinterpret_cast<HANDLE>(1);
    EXPECT_FALSE(LogonUserW(row.user.c_str(), row.domain.c_str(), row.password.c_str(), LOGON32_LOGON_INTERACTIVE,
                            LOGON32_PROVIDER_DEFAULT, &token));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOGON_FAILURE));
    EXPECT_EQ(token, nullptr);
  }
}

// Logons from several threads at once (each runs its PAM transaction in a helper process of its
// own): every one gets its own verdict, and none leaves a descriptor or a child behind beyond
// the few helpers kept ready for the next logons.
TEST_F(AsAccount, LogonsOfManyThreadsAtOnceEachGetTheirOwnVerdict) {
  auto descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  auto children = [] {
    std::vector<pid_t> pids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream list(task.path() / "children");
      for (pid_t pid; list >> pid;) pids.push_back(pid);
    }
    return pids;
  };
  winplat::testing::EndReadyLogonHelpers();
  const auto before = descriptors();
  std::atomic<int> wrongVerdicts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        const bool right = (t + i) % 2 == 0;
        const std::wstring password = right ? account_->password : account_->password + L"!";
        HANDLE token = nullptr;
        const BOOL ok = LogonUserW(account_->user.c_str(), L".", password.c_str(), LOGON32_LOGON_INTERACTIVE,
                                   LOGON32_PROVIDER_DEFAULT, &token);
        const DWORD error = GetLastError();
        if (right != static_cast<bool>(ok) || (!ok && error != static_cast<DWORD>(ERROR_LOGON_FAILURE))) ++wrongVerdicts;
        if (ok) CloseHandle(token);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrongVerdicts.load(), 0);
  // The ready helpers are idle children that read nothing yet: a few, however many logons ran.
  const std::vector<pid_t> ready = children();
  EXPECT_GE(ready.size(), 1u);
  EXPECT_LE(ready.size(), 4u);
  for (pid_t pid : ready) {
    std::optional<harness::ProcStat> stat = harness::ReadProcStat(pid);
    EXPECT_TRUE(stat && stat->comm == "winplat-logon") << "child " << pid;
  }
  winplat::testing::EndReadyLogonHelpers();
  EXPECT_EQ(descriptors(), before);
  EXPECT_EQ(children(), std::vector<pid_t>{});
}

// A logon that fails because the process has run out of descriptors says so, instead of
// blaming the password; with descriptors back, the same logon succeeds.
TEST_F(AsAccount, ALogonWithoutDescriptorsReportsTheExhaustion) {
  HANDLE token = nullptr;
  ASSERT_TRUE(LogonUserW(account_->user.c_str(), L".", account_->password.c_str(), LOGON32_LOGON_INTERACTIVE,
                         LOGON32_PROVIDER_DEFAULT, &token));  // PAM's modules are loaded from here on
  CloseHandle(token);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // open returns the lowest free descriptor, so the probe shows where free numbers begin. The
  // limit is set 64 above it, and the loop below then takes every number still free under it.
  int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe) + 64;  // keeps the exhaustion quick to reach
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  // The right and the wrong password must give the same error, because neither logon gets far
  // enough to judge the password.
  for (const std::wstring& password : {account_->password, account_->password + L"x"}) {
    token = reinterpret_cast<HANDLE>(1);
    EXPECT_FALSE(LogonUserW(account_->user.c_str(), L".", password.c_str(), LOGON32_LOGON_INTERACTIVE,
                            LOGON32_PROVIDER_DEFAULT, &token));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
    EXPECT_EQ(token, nullptr);
  }
  // The descriptors are released and the limit restored before the last logon, which shows that
  // the failure left no lasting effect.
  for (int fd : held) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(LogonUserW(account_->user.c_str(), L".", account_->password.c_str(), LOGON32_LOGON_INTERACTIVE,
                         LOGON32_PROVIDER_DEFAULT, &token));
  CloseHandle(token);
}

// Without root, a token of another account cannot start a process.
TEST_F(AsAccount, AnotherAccountNeedsRoot) {
  HANDLE rootToken = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &rootToken));
  struct passwd* pw = getpwnam(account_->narrowUser.c_str());
  ASSERT_NE(pw, nullptr);
  // Only a forked copy gives up root, so the test process keeps its rights for the tests that
  // follow. The token and the account entry are fetched before the fork, while the process is
  // still root.
  pid_t pid = fork();
  if (pid == 0) {
    // The group is changed first, since after setuid the process no longer has the right to do it.
    // Exit code 2 means the switch failed, 1 an unexpected result and 0 the expected error; _exit
    // keeps the copy from running the test program's exit handlers.
    if (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(2);
    std::wstring line = Quoted() + L" --child exit 0";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessAsUserW(rootToken, nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &si, &pi);
    _exit(!ok && GetLastError() == ERROR_PRIVILEGE_NOT_HELD ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  CloseHandle(rootToken);
}

// A PAM stack that never answers: the logon's thread waits until CancelSynchronousIo ends the
// wait; then LogonUserW fails with ERROR_OPERATION_ABORTED and the helper is gone together with
// everything the stack started, even a program that left the helper's session and was orphaned.
class HangingLogon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a PAM service file needs root";
    char pattern[] = "/tmp/winplat-hanging-logon-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const harness::ProcessRef& process : pinned_) process.Signal(SIGKILL);  // only when the test failed
    if (!service_.empty()) std::remove(("/etc/pam.d/" + service_).c_str());
    unsetenv("WINPLAT_PAM_SERVICE");
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // A PAM service of this test alone whose authentication runs `command` through pam_exec.
  void UseService(const std::string& name, const std::string& command) {
    service_ = "winplat-test-" + name + "-" + std::to_string(getpid());
    std::ofstream("/etc/pam.d/" + service_) << "auth required pam_exec.so " << command
                                            << "\naccount required pam_permit.so\n";
    setenv("WINPLAT_PAM_SERVICE", service_.c_str(), 1);
  }

  // The logon helper of this process that has `count` living descendants, and those descendants;
  // empty when that never comes (after some 3000 looks: nothing of the result is timed). The
  // helpers kept ready for later logons have none.
  std::vector<pid_t> HelperTree(size_t count) {
    for (int round = 0; round < 3000; ++round) {
      std::multimap<pid_t, pid_t> children;
      std::vector<pid_t> helpers;
      for (pid_t pid : harness::AllPids()) {
        std::optional<harness::ProcStat> stat = harness::ReadProcStat(pid);
        if (!stat || stat->state == 'Z') continue;
        children.insert({stat->ppid, pid});
        if (stat->ppid == getpid() && stat->comm == "winplat-logon") helpers.push_back(pid);
      }
      for (pid_t helper : helpers) {
        std::vector<pid_t> tree = {helper};
        for (size_t i = 0; i < tree.size(); ++i) {
          auto [first, last] = children.equal_range(tree[i]);
          for (auto it = first; it != last; ++it) tree.push_back(it->second);
        }
        if (tree.size() == count + 1) return tree;
      }
      usleep(20000);
    }
    return {};
  }
  // Each process pinned while it is still the one that was found.
  void Pin(const std::vector<pid_t>& tree) {
    for (pid_t pid : tree) {
      std::optional<harness::ProcessRef> process = harness::ProcessRef::Open(pid);
      ASSERT_TRUE(process) << pid;
      pinned_.push_back(std::move(*process));
    }
  }

  std::string dir_, service_;
  std::vector<harness::ProcessRef> pinned_;
};

// ok starts as TRUE, so a call that never ran cannot pass for the expected failure.
struct LogonCall {
  BOOL ok = TRUE;
  DWORD error = 0;
  HANDLE token = nullptr;
};

// Thread body for the hanging logon. The last error is per thread and has to be copied into the
// shared LogonCall here; the test reads it only after the thread has ended.
DWORD WINAPI LogOnAsNobody(LPVOID parameter) {
  auto* call = static_cast<LogonCall*>(parameter);
  call->ok = LogonUserW(L"nobody", L".", L"whatever", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT,
                        &call->token);
  call->error = GetLastError();
  return 0;
}

TEST_F(HangingLogon, CancelSynchronousIoEndsTheLogonAndEverythingItStarted) {
  const std::string script = dir_ + "/detach.sh";
  std::ofstream(script) << "#!/bin/sh\n(setsid /bin/sleep 1000 &)\nexec /bin/sleep 1000\n";
  ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  struct Row {
    const char* name;
    std::string command;
    size_t descendants;  // what the stack has started once it hangs
  } rows[] = {
      {"sleep", "/bin/sleep 1000", 1},
      // The second sleep leaves the session, and its parent ends: it is an orphan at once.
      {"orphan", script, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UseService(row.name, row.command);
    LogonCall call;
    HANDLE thread = CreateThread(nullptr, 0, LogOnAsNobody, &call, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    const std::vector<pid_t> tree = HelperTree(row.descendants);
    EXPECT_EQ(tree.size(), row.descendants + 1) << "the stack never hung as set up";
    Pin(tree);
    EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // Cancelled even when the set-up failed: the thread's call lives on this stack.
    EXPECT_TRUE(CancelSynchronousIo(thread)) << GetLastError();
    ASSERT_EQ(WaitForSingleObject(thread, 60000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_FALSE(call.ok);
    EXPECT_EQ(call.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(call.token, nullptr);
    for (const harness::ProcessRef& process : pinned_)
      EXPECT_TRUE(process.WaitEnded(std::chrono::seconds(30))) << "process " << process.identity() << " is still there";
    // The thread waits in nothing any more.
    EXPECT_FALSE(CancelSynchronousIo(thread));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    CloseHandle(thread);
    pinned_.clear();
    std::remove(("/etc/pam.d/" + service_).c_str());
    service_.clear();
  }
}

// A logon helper started ahead of need has loaded PAM for the service it expects; the logon that
// takes it still follows the service's configuration as it is when the logon comes.
class ReadyLogonHelper : public HangingLogon {
 protected:
  // Writes the service file, with its auth stack made of `module` (pam_permit or pam_deny).
  void WriteService(const std::string& module) {
    service_ = "winplat-test-ready-" + std::to_string(getpid());
    std::ofstream("/etc/pam.d/" + service_) << "auth required " << module << "\naccount required pam_permit.so\n";
  }
  // True once a ready helper of this process has the module loaded (after some 3000 looks).
  bool HelperLoaded(const std::string& module) {
    for (int round = 0; round < 3000; ++round) {
      for (pid_t pid : harness::AllPids()) {
        std::optional<harness::ProcStat> stat = harness::ReadProcStat(pid);
        if (!stat || stat->ppid != getpid() || stat->comm != "winplat-logon") continue;
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        for (std::string line; std::getline(maps, line);)
          if (line.find("/" + module) != std::string::npos) return true;
      }
      usleep(20000);
    }
    return false;
  }
  static BOOL LogOn(DWORD* error) {
    HANDLE token = nullptr;
    const BOOL ok = LogonUserW(L"nobody", L".", L"whatever", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token);
    *error = GetLastError();
    if (ok) CloseHandle(token);
    return ok;
  }
};

TEST_F(ReadyLogonHelper, ALogonFollowsTheConfigurationAsItIsWhenItComes) {
  struct Step {
    const char* name;
    const char* module;  // the service's auth module from this step on
    bool permitted;
  } steps[] = {
      {"permitting", "pam_permit.so", true},
      {"denying, after the helper loaded the permitting stack", "pam_deny.so", false},
      {"permitting again", "pam_permit.so", true},
  };
  winplat::testing::EndReadyLogonHelpers();
  const char* loaded = nullptr;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The helper this logon takes was started by the one before and has read the stack before.
    if (loaded) {
      ASSERT_TRUE(HelperLoaded(loaded)) << "no ready helper loaded " << loaded;
    }
    WriteService(step.module);
    setenv("WINPLAT_PAM_SERVICE", service_.c_str(), 1);
    DWORD error = 0;
    EXPECT_EQ(LogOn(&error), step.permitted ? TRUE : FALSE);
    if (!step.permitted) {
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_LOGON_FAILURE));
    }
    loaded = step.module;
  }
  // A helper that expected another service starts the transaction for the one asked for.
  unsetenv("WINPLAT_PAM_SERVICE");
  ASSERT_TRUE(HelperLoaded("pam_permit.so"));
  setenv("WINPLAT_PAM_SERVICE", (service_ + "-none").c_str(), 1);  // no file: /etc/pam.d/other
  DWORD error = 0;
  EXPECT_FALSE(LogOn(&error));  // "nobody" has no password that the system stack accepts
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_LOGON_FAILURE));
  winplat::testing::EndReadyLogonHelpers();
}

}  // namespace

int main(int argc, char** argv) { return RunTestsOrChild(argc, argv); }
