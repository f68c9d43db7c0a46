// Tests of the token objects: privileges switched on and off in the process token, privileges
// the token lacks, unknown names, token information, and tokens that cannot be opened.
#include "LibAccessToken.h"
#include "LibProcess.h"
#include "child.h"
#include "under_wine.h"

namespace {

using winplat::testing::FailCall;

// The attributes of a privilege in the process token, or -1 when the token does not hold it.
long PrivilegeAttributes(LPCWSTR name) {
  LUID luid;
  EXPECT_TRUE(LookupPrivilegeValueW(nullptr, name, &luid));
  KLibProcessToken token(GetCurrentProcess(), TOKEN_QUERY);
  PVOID information = nullptr;
  EXPECT_TRUE(token.GetInformation(TokenPrivileges, &information).Succeeded());
  long attributes = -1;
  const TOKEN_PRIVILEGES* privileges = static_cast<const TOKEN_PRIVILEGES*>(information);
  for (DWORD i = 0; privileges != nullptr && i < privileges->PrivilegeCount; ++i) {
    if (privileges->Privileges[i].Luid.LowPart == luid.LowPart &&
        privileges->Privileges[i].Luid.HighPart == luid.HighPart) {
      attributes = static_cast<long>(privileges->Privileges[i].Attributes);
    }
  }
  HeapFree(GetProcessHeap(), 0, information);
  return attributes;
}

using TokenTest = TraceTest;

TEST_F(TokenTest, EnableAndDisableAPrivilegeTheTokenHolds) {
  if (!RunsAsAdministrator()) {
    GTEST_SKIP() << "only the administrator's token holds SeDebugPrivilege";
  }
  ASSERT_EQ(PrivilegeAttributes(SE_DEBUG_NAME) & SE_PRIVILEGE_ENABLED, 0);
  ASSERT_TRUE(KLibProcess::EnablePrivilege(GetCurrentProcessId(), SE_DEBUG_NAME, true).Succeeded());
  EXPECT_NE(PrivilegeAttributes(SE_DEBUG_NAME) & SE_PRIVILEGE_ENABLED, 0);
  ASSERT_TRUE(KLibProcess::EnablePrivilege(GetCurrentProcessId(), SE_DEBUG_NAME, true).Succeeded());
  EXPECT_NE(PrivilegeAttributes(SE_DEBUG_NAME) & SE_PRIVILEGE_ENABLED, 0);

  KLibProcessToken token(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
  ASSERT_TRUE(token.IsValid());
  ASSERT_TRUE(token.EnablePrivilege(SE_DEBUG_NAME, false).Succeeded());
  EXPECT_EQ(PrivilegeAttributes(SE_DEBUG_NAME) & SE_PRIVILEGE_ENABLED, 0);
  EXPECT_TRUE(Traces().empty());
}

TEST_F(TokenTest, PrivilegeTheTokenLacksAndUnknownNames) {
  KLibProcessToken token(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
  ASSERT_TRUE(token.IsValid());
  ASSERT_EQ(PrivilegeAttributes(SE_CREATE_TOKEN_NAME), -1);
  EXPECT_TRUE(token.EnablePrivilege(SE_CREATE_TOKEN_NAME, true).Succeeded());
  EXPECT_EQ(PrivilegeAttributes(SE_CREATE_TOKEN_NAME), -1);  // still not held
  EXPECT_TRUE(Traces().empty());

  KLibResult unknown = token.EnablePrivilege(L"SeNoSuchPrivilege", true);
  EXPECT_EQ(unknown.GetKind(), 2);
  EXPECT_EQ(unknown.GetCode(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));

  // Without the right to adjust, the request itself fails.
  KLibProcessToken queryOnly(GetCurrentProcess(), TOKEN_QUERY);
  KLibResult denied = queryOnly.EnablePrivilege(SE_CHANGE_NOTIFY_NAME, false);
  EXPECT_EQ(denied.GetCode(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"(1313) LookupPrivilegeValue failed. privName = SeNoSuchPrivilege.",
                                                    "(5) AdjustTokenPrivileges failed. bEnable = 0"}));
  for (const kivoagfw::LogRecord& trace : Traces()) {
    EXPECT_EQ(trace.function, "KLibAccessToken::EnablePrivilege");
    EXPECT_EQ(trace.file, "LibAccessToken");
  }
}

TEST_F(TokenTest, InformationOfTheUserAndItsFailures) {
  KLibProcessToken token(GetCurrentProcess(), TOKEN_READ);
  ASSERT_TRUE(token.IsValid());
  PVOID information = nullptr;
  ASSERT_TRUE(token.GetInformation(TokenUser, &information).Succeeded());
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(static_cast<TOKEN_USER*>(information)->User.Sid, &text));
  EXPECT_EQ(std::wstring(text), OwnAccountSid());
  LocalFree(text);
  HeapFree(GetProcessHeap(), 0, information);

#ifndef _WIN32
  // The failures: a class that the Linux platform layer does not offer (Windows does) and
  // failures injected into it (winplat/testing.h); on Windows only the answer above is read.
  struct Case {
    const char* call;  // the failing call, or null for none
    DWORD error;
    TOKEN_INFORMATION_CLASS informationClass;
    std::string trace;
  };
  const Case cases[] = {
      {nullptr, 0, TokenSessionId, "(87) GetTokenInformation failed."},  // a class the system does not offer
      {"HeapAlloc", ERROR_NOT_ENOUGH_MEMORY, TokenUser, "(8) HeapAlloc failed. Size="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    sink->Clear();
    if (c.call != nullptr) {
      FailCall(c.call, c.error);
    }
    information = reinterpret_cast<PVOID>(0x1);
    EXPECT_EQ(token.GetInformation(c.informationClass, &information).GetKind(), 2);
    EXPECT_EQ(information, nullptr);
    auto traces = TraceTexts();
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].rfind(c.trace, 0), 0u) << traces[0];
    EXPECT_EQ(Traces()[0].function, "KLibAccessToken::GetInformation");
  }

  // A sizing answer that is too small makes the second call fail: its buffer is freed again
  // (the sanitizer builds would report it otherwise) and the caller gets none.
  sink->Clear();
  FailCall("GetTokenInformation", ERROR_INSUFFICIENT_BUFFER);
  information = reinterpret_cast<PVOID>(0x1);
  EXPECT_EQ(token.GetInformation(TokenUser, &information).GetCode(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(information, nullptr);
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"(122) GetTokenInformation failed."}));
#endif
}

TEST_F(TokenTest, OpenFailuresLeaveTheObjectEmpty) {
  Child child(L"sleep 60000");
  ASSERT_TRUE(child.Started());
  KLibProcess terminateOnly(child.Pid(), FALSE, PROCESS_TERMINATE);
  ASSERT_TRUE(terminateOnly.IsValid());

  // Microsoft (OpenProcessToken): the process handle needs PROCESS_QUERY_LIMITED_INFORMATION
  // access. Wine opens the token through a handle without it, so there these rows are left out.
  std::vector<std::string> expected;
  if (!UnderWine()) {
    KLibProcessToken token(GetCurrentProcess(), TOKEN_QUERY);
    ASSERT_TRUE(token.IsValid());
    KLibResult result = token.Open(terminateOnly.GetHandle(), TOKEN_QUERY);  // the earlier token is closed first
    EXPECT_EQ(result.GetKind(), 2);
    EXPECT_EQ(result.GetCode(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(token.IsValid());

    KLibProcessToken viaProcess;
    EXPECT_EQ(terminateOnly.GetToken(TOKEN_QUERY, viaProcess).GetCode(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    expected = {"(5) OpenProcessToken failed.", "(5) OpenProcessToken failed."};
  }

  // No thread impersonates, so no thread has a token of its own.
  KLibThreadToken threadToken(GetCurrentThread(), TOKEN_QUERY, TRUE);
  EXPECT_FALSE(threadToken.IsValid());
  EXPECT_EQ(threadToken.Open(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFF0F0)), TOKEN_QUERY, FALSE).GetCode(),
            static_cast<DWORD>(ERROR_INVALID_HANDLE));

  expected.push_back("(1008) OpenThreadToken failed.");
  expected.push_back("(6) OpenThreadToken failed.");
  EXPECT_EQ(TraceTexts(), expected);
  ASSERT_EQ(Traces().size(), expected.size());
  EXPECT_EQ(Traces()[expected.size() - 2].function, "KLibThreadToken::Open");
}

}  // namespace
