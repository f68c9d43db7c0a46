// Tests of starting processes: in this account with the out objects filled, with the output
// collected into a fixed buffer, and as the test account through a real logon, with the
// output collected whole.
#ifndef _WIN32
#include <pwd.h>
#endif

#include "LibProcess.h"
#include "account.h"
#include "child.h"
#include "child_modes.h"
#include "under_wine.h"

namespace {

// The path is quoted because a blank in it would otherwise end the program name early.
// SelfLine(L"exit 3") gives the quoted path followed by --child exit 3, so the started process is
// this same binary acting as a child.
std::wstring SelfLine(const std::wstring& arguments) {
  return L"\"" + Wide(SelfExe()) + L"\" --child " + arguments;
}

using CreateTest = TraceTest;

// A program in a directory that does not exist: ERROR_PATH_NOT_FOUND, as every path call of
// Windows answers for a missing directory. Wine's search for the program answers
// ERROR_FILE_NOT_FOUND there, so under Wine the rows expect that.
DWORD MissingDirectoryError() {
  // Decided at run time, since one Windows build can run on either system. The result is 2 under
  // Wine and 3 elsewhere, and the tests put the same number into the trace texts they expect.
  return UnderWine() ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND) : static_cast<DWORD>(ERROR_PATH_NOT_FOUND);
}

// One pair of objects goes through three calls: a success that fills them, then two failures that
// must leave them as they were. Without the earlier success, the failures could not show that
// nothing is overwritten.
TEST_F(CreateTest, CreateFillsTheOutObjectsOnlyOnSuccess) {
  STARTUPINFOW startupInfo;
  memset(&startupInfo, 0, sizeof(startupInfo));
  // CreateProcess reads the structure's size from cb. The zeroed rest asks for no special window,
  // desktop or standard handles.
  startupInfo.cb = sizeof(startupInfo);
  KLibProcess process;
  KLibThread thread;
  ASSERT_TRUE(KLibProcess::Create(nullptr, SelfLine(L"exit 3").c_str(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                  &startupInfo, process, thread)
                  .Succeeded());
  ASSERT_TRUE(process.IsValid());
  ASSERT_TRUE(thread.IsValid());
  EXPECT_EQ(GetProcessId(process.GetHandle()), process.GetPid());
  EXPECT_EQ(thread.GetTid(), GetThreadId(thread.GetHandle()));
#ifndef _WIN32
  // With snapshots failing, the parent and owner lookups below can succeed only from what the
  // objects kept at creation.
  winplat::testing::FailCall("CreateToolhelp32Snapshot", ERROR_NOT_ENOUGH_MEMORY, -1);  // all known already
#endif
  DWORD parent = 0;
  ASSERT_TRUE(process.GetParentPid(parent).Succeeded());
  EXPECT_EQ(parent, GetCurrentProcessId());
  DWORD owner = 0;
  ASSERT_TRUE(thread.GetProcessId(owner).Succeeded());
  EXPECT_EQ(owner, process.GetPid());
  // The lookups are expected never to reach the injected failure, so it may still be pending and
  // has to be removed before the calls that follow.
  winplat::testing::ClearFaults();
  // The exit code is final only once the process has ended; read earlier, it would be STILL_ACTIVE
  // (259).
  ASSERT_TRUE(process.Wait(10000).Succeeded());
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(process.GetHandle(), &code));
  EXPECT_EQ(code, 3u);

  // A missing program: the objects still hold the earlier child.
  HANDLE held = process.GetHandle();
  // Handle and identifier are copied first, because the same two objects are passed to the failing
  // calls below and there would be nothing left to compare with.
  const DWORD heldPid = process.GetPid();
  const std::wstring missing = L"/no/such/dir/missing.exe --child exit 0";
  KLibResult result = KLibProcess::Create(nullptr, missing.c_str(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                          &startupInfo, process, thread);
  EXPECT_EQ(result.GetKind(), 2);
  EXPECT_EQ(result.GetCode(), MissingDirectoryError());
  EXPECT_EQ(process.GetHandle(), held);
  EXPECT_EQ(process.GetPid(), heldPid);
  // Here the directory exists and just the file is missing, so the answer is ERROR_FILE_NOT_FOUND
  // with or without Wine.
  const std::wstring absent = Wide(SelfExe()) + L".absent";
  result = KLibProcess::Create(nullptr, absent.c_str(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startupInfo,
                               process, thread);
  EXPECT_EQ(result.GetCode(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The list is compared whole, so it also proves that the successful creation and the lookups
  // traced nothing.
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"(" + std::to_string(MissingDirectoryError()) + ") CreateProcess failed. CmdLine=" + NarrowText(missing.c_str()),
                                                    "(2) CreateProcess failed. CmdLine=" + NarrowText(absent.c_str())}));
  EXPECT_EQ(Traces()[0].function, "KLibProcess::Create");
}

// The collector keeps at most length - 2 bytes of output and leaves the rest of the buffer zero.
// Cutting output short is still a success, and the child's exit code is reported as usual.
TEST_F(CreateTest, OutputIntoAFixedBuffer) {
  struct Case {
    std::wstring arguments;
    // Size of the buffer in bytes, including the two that stay zero: 1000 leaves room for 998
    // characters, and 3 for a single one.
    DWORD length;
    std::string expected;  // what the buffer holds before its zero bytes
    DWORD exitCode;
  };
  // The first row shows that no shell reads the line: the separator, the pipe sign and $(id)
  // arrive as plain arguments. In the 300000 row the child must still finish with 0, although just
  // 98 of its bytes are kept.
  const Case cases[] = {
      {L"args hello \"two words\" ; | $(id) 'q'", 1000, "[hello][two words][;][|][$(id)]['q']", 0},
      {L"print 5000", 1000, std::string(998, 'x'), 0},
      {L"print 10", 3, "x", 0},
      {L"exit 5", 64, "", 5},
      {L"both", 64, "out1\nerr1\nout2\n", 0},
      {L"print 300000", 100, std::string(98, 'x'), 0},  // far more than a pipe holds
      {L"late-exit 7", 64, "done", 7},                    // the exit code is the final one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(NarrowText(c.arguments.c_str()));
    // The filler makes untouched bytes visible: a collector that wrote its text without clearing
    // the rest would leave # signs behind.
    std::vector<char> buffer(c.length, '#');
    // No row expects this value, so an exit code that was never stored is noticed.
    DWORD exitCode = 12345;
    KLibResult result = KLibProcess::CreateAndGetOutput(SelfLine(c.arguments).c_str(), nullptr, buffer.data(),
                                                        c.length, &exitCode);
    ASSERT_TRUE(result.Succeeded()) << result.GetCode();
    EXPECT_EQ(std::string(buffer.data(), c.expected.size()), c.expected);
    // Checks the whole remainder, not just one terminator. For "print 10" with length 3, that is
    // one x followed by two zero bytes.
    EXPECT_EQ(std::string(buffer.begin() + static_cast<long>(c.expected.size()), buffer.end()),
              std::string(c.length - c.expected.size(), '\0'));
    EXPECT_EQ(exitCode, c.exitCode);
  }
  EXPECT_TRUE(Traces().empty());

  // The working directory reaches the child; no exit code is asked for.
  ScratchDir dir;
  std::vector<char> buffer(256);
  ASSERT_TRUE(KLibProcess::CreateAndGetOutput(SelfLine(L"cwd").c_str(), Wide(dir.Path()).c_str(), buffer.data(),
                                              256, nullptr)
                  .Succeeded());
  EXPECT_EQ(std::string(buffer.data()), dir.Path());

  // A program that cannot be started: its own trace, then the collector's.
  KLibResult missing = KLibProcess::CreateAndGetOutput(L"/no/such/program.exe", nullptr, buffer.data(), 256, nullptr);
  EXPECT_EQ(missing.GetCode(), MissingDirectoryError());
  // The number is 3 or 2 depending on the platform, so the expected traces are built from it.
  const std::string code = "(" + std::to_string(MissingDirectoryError()) + ") ";
#ifdef _WIN32
  // The failure of the output pipe is injected into the Linux platform layer (winplat/testing.h).
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{code + "CreateProcess failed. CmdLine=/no/such/program.exe",
                                                    code + "Failed to create process."}));
#else
  // The pipe is made before the child, so this failure adds one trace of its own and no "Failed to
  // create process." after it.
  winplat::testing::FailCall("CreatePipe", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(KLibProcess::CreateAndGetOutput(SelfLine(L"exit 0").c_str(), nullptr, buffer.data(), 256, nullptr).GetCode(),
            static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  // Traces add up within a test: the first two come from the missing program above, the third from
  // the pipe.
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{code + "CreateProcess failed. CmdLine=/no/such/program.exe",
                                                    code + "Failed to create process.", "(8) CreatePipe failed."}));
  EXPECT_EQ(Traces()[2].function, "KLibProcess::CreateAndGetOutput");
#endif
}

// Logons and children as the test account that the ctest fixture prepares.
class AsAccountTest : public TraceTest {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "it logs on as a second local account, which the Linux fixture makes and Wine has none of";
#else
    account = LoadTestAccount();
    // Skipping here also keeps the test bodies from running, which is why they use the account
    // without checking it.
    if (!account) {
      GTEST_SKIP() << "no test account (the suite does not run as root)";
    }
    TraceTest::SetUp();
    ids = IdsOfAccount(account->narrowUser);
    // An empty text would turn the "ids" row into a check that the child prints nothing.
    ASSERT_NE(ids, "") << "no passwd entry for the test account";
#endif
    // The account must be able to run the test binary.
    program = dir.PlaceChild("child.exe");
  }

  // Like SelfLine, but it names the copy in the scratch directory, which the test account may read
  // and run.
  std::wstring Line(const std::wstring& arguments) const { return L"\"" + Wide(program) + L"\" --child " + arguments; }

  // No trace may carry the password.
  void ExpectPasswordNeverTraced() const {
    // The password must not be empty: an empty text is found at position 0 of any trace and would
    // fail the check.
    const std::string password(account->password.begin(), account->password.end());
    for (const std::string& text : TraceTexts()) {
      EXPECT_EQ(text.find(password), std::string::npos) << text;
    }
  }

  std::optional<TestAccount> account;
  std::string ids;  // what the "ids" child prints when it runs as the account
  ScratchDir dir;
  std::string program;
};

TEST_F(AsAccountTest, CreateAsUserRunsAsTheAccount) {
  STARTUPINFOW startupInfo;
  memset(&startupInfo, 0, sizeof(startupInfo));
  startupInfo.cb = sizeof(startupInfo);
  KLibProcess process;
  KLibThread thread;
  // The domain "." stands for the local machine's own accounts. The child sleeps for a minute so
  // that it is still alive when its user is looked up.
  ASSERT_TRUE(KLibProcess::CreateAsUser(L".", account->user.c_str(), account->password.c_str(), nullptr,
                                        Line(L"sleep 60000").c_str(), nullptr, nullptr, FALSE, 0, nullptr,
                                        &startupInfo, process, thread)
                  .Succeeded());
  LPWSTR domain = nullptr;
  LPWSTR user = nullptr;
  ASSERT_TRUE(process.GetUserNameW(&domain, &user).Succeeded());
  EXPECT_EQ(std::wstring(user), account->user);
  // Both strings come from the process heap and belong to the caller.
  HeapFree(GetProcessHeap(), 0, domain);
  HeapFree(GetProcessHeap(), 0, user);
  EXPECT_EQ(thread.GetTid(), GetThreadId(thread.GetHandle()));
  TerminateProcess(process.GetHandle(), 1);
  EXPECT_TRUE(process.Wait(10000).Succeeded());
  EXPECT_TRUE(Traces().empty());
}

TEST_F(AsAccountTest, WrongPasswordFailsAtTheLogon) {
  // The wrong password contains the right one, so the search for the password at the end catches a
  // trace of either.
  const std::wstring wrong = account->password + L"x";
  STARTUPINFOW startupInfo;
  memset(&startupInfo, 0, sizeof(startupInfo));
  startupInfo.cb = sizeof(startupInfo);
  // Taken before the failing logon and compared after it, so a handle left open on the error path
  // shows up.
  const size_t handles = winplat::testing::OpenHandleCount();
  KLibProcess process;
  KLibThread thread;
  KLibResult result = KLibProcess::CreateAsUser(L".", account->user.c_str(), wrong.c_str(), nullptr,
                                                Line(L"exit 0").c_str(), nullptr, nullptr, FALSE, 0, nullptr,
                                                &startupInfo, process, thread);
  EXPECT_EQ(result.GetKind(), 2);
  EXPECT_EQ(result.GetCode(), static_cast<DWORD>(ERROR_LOGON_FAILURE));
  EXPECT_FALSE(process.IsValid());
  EXPECT_EQ(winplat::testing::OpenHandleCount(), handles);

  // A pointer that is not null and must never be used: the failing call has to reset it to null,
  // or a caller would go on to read or free it.
  LPWSTR output = reinterpret_cast<LPWSTR>(0x1);
  DWORD length = 99;
  result = KLibProcess::CreateAsUserAndGetOutput(L".", account->user.c_str(), wrong.c_str(), Line(L"ids").c_str(),
                                                 nullptr, &output, &length, nullptr, 0, 0);
  EXPECT_EQ(result.GetCode(), static_cast<DWORD>(ERROR_LOGON_FAILURE));
  EXPECT_EQ(output, nullptr);

  const std::string traced = "(1326) LogonUser failed. User=" + account->narrowUser + ", Dom=.";
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{traced, traced}));
  // Both entry points trace the same text for a failed logon, so the recorded function is what
  // tells them apart.
  EXPECT_EQ(Traces()[0].function, "KLibProcess::CreateAsUser");
  EXPECT_EQ(Traces()[1].function, "KLibProcess::CreateAsUserAndGetOutput");
  ExpectPasswordNeverTraced();
}

TEST_F(AsAccountTest, OutputAsTheAccountIsCollectedWhole) {
  struct Case {
    std::wstring arguments;
    std::wstring expected;
    DWORD exitCode;
  };
  const Case cases[] = {
      {L"ids", Wide(ids), 0},
      {L"exit 9", L"", 9},
      {L"both", L"out1\nerr1\nout2\n", 0},
      {L"args ; \"a b\" $(id)", L"[;][a b][$(id)]", 0},
      {L"print 200000", std::wstring(200000, L'x'), 0},  // more than the pipe holds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(NarrowText(c.arguments.c_str()));
    LPWSTR output = nullptr;
    DWORD length = 0;
    DWORD exitCode = 12345;
    ASSERT_TRUE(KLibProcess::CreateAsUserAndGetOutput(L".", account->user.c_str(), account->password.c_str(),
                                                      Line(c.arguments).c_str(), nullptr, &output, &length, &exitCode,
                                                      0, 0)
                    .Succeeded());
    // A child that prints nothing, as in the "exit 9" row, still yields a buffer, holding an empty
    // string.
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(std::wstring(output), c.expected);
    // The length counts bytes, without the terminator: the 15 characters of "both" give 15 times
    // the size of a WCHAR.
    EXPECT_EQ(length, c.expected.size() * sizeof(WCHAR));
    EXPECT_EQ(exitCode, c.exitCode);
    // The caller owns the output and frees it with VirtualFree, where MEM_RELEASE demands a size
    // of 0.
    EXPECT_TRUE(VirtualFree(output, 0, MEM_RELEASE));
  }

  // The account's own environment, on top of this process's.
  LPWSTR output = nullptr;
  DWORD length = 0;
  ASSERT_TRUE(KLibProcess::CreateAsUserAndGetOutput(L".", account->user.c_str(), account->password.c_str(),
                                                    Line(L"env USER").c_str(), nullptr, &output, &length, nullptr, 0, 0)
                  .Succeeded());
  EXPECT_EQ(std::wstring(output), account->user);
  VirtualFree(output, 0, MEM_RELEASE);

  // A program that cannot be started.
  output = reinterpret_cast<LPWSTR>(0x1);
  KLibResult missing = KLibProcess::CreateAsUserAndGetOutput(L".", account->user.c_str(), account->password.c_str(),
                                                             L"/no/such/program.exe", nullptr, &output, &length,
                                                             nullptr, 0, 0);
  // The logon succeeds here and the start fails, so the code differs from that of a wrong
  // password. The Wine exception is not needed, as this fixture skips on Windows builds.
  EXPECT_EQ(missing.GetCode(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(output, nullptr);
  // A single trace, where CreateAndGetOutput leaves two for the same failure. It also shows that
  // the successful calls before it traced nothing.
  EXPECT_EQ(TraceTexts(),
            (std::vector<std::string>{"(3) CreateProcessAsUser failed. CmdLine = /no/such/program.exe. "}));
  ExpectPasswordNeverTraced();
}

}  // namespace
