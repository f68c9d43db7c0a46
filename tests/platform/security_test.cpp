// Tokens, privileges, SIDs and account look-up on this process and on real child processes,
// one of them running as another account (root only).
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "winplat/security.h"
#include "winplat/testing.h"
#include "winplat/win32.h"

namespace {

// Checks the Win32-style token, privilege, SID and account calls by working out each expected
// answer from Unix sources such as getuid, getgroups and getpwuid on the machine that runs the
// tests. Users appear as S-1-22-1-uid and groups as S-1-22-2-gid. TokenInfo does the two-step read
// on which TokenUserText and PrivilegeAttributes build, and SetPrivilege makes the changes that
// PrivilegeAttributes then reads back. Privilege state belongs to the process and not to a handle,
// so it carries over from one test to the next. The last error has to be read straight after the
// call under test, before another call can replace it.
constexpr uid_t kNobody = 65534;

// A /bin/sleep child, optionally dropped to another uid/gid before exec; killed and reaped on
// destruction.
class SleepChild {
 public:
  // An id of -1 means that the child keeps the parent's. The child leaves through _exit on
  // failure, so it never runs the parent's exit handlers or flushes its copied stdio buffers.
  explicit SleepChild(uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1)) {
    pid_ = fork();
    if (pid_ == 0) {
      // The groups must be changed before the uid: once setuid has given up root, setgroups and
      // setgid would be refused.
      if (gid != static_cast<gid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(gid) != 0)) _exit(126);
      if (uid != static_cast<uid_t>(-1) && setuid(uid) != 0) _exit(126);
      // The 30 seconds limit how long the child can linger if the test process dies before the
      // destructor runs.
      execl("/bin/sleep", "/bin/sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    EXPECT_GT(pid_, 0) << "fork failed";
    // The members stay valid for the destructor, which sees the -1 and does nothing.
    if (pid_ < 0) return;
    // Wait until the exec is done, so /proc shows the final credentials.
    std::string self = "/proc/" + std::to_string(pid_) + "/exe";
    // At most 500 tries with pauses of 2 ms, so about one second in all. Until the exec happens
    // the link still names the test binary.
    for (int i = 0; i < 500; ++i) {
      char buffer[256];
      ssize_t n = readlink(self.c_str(), buffer, sizeof buffer);
      // readlink writes no terminator, so the string is built from the returned length.
      if (n > 0 && std::string(buffer, static_cast<size_t>(n)).find("sleep") != std::string::npos) break;
      usleep(2000);
    }
  }
  ~SleepChild() {
    if (pid_ <= 0) return;  // never kill(-1): that would signal every process
    // The pid cannot be reused before waitpid has reaped the child, so the signal reaches the
    // right process.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  DWORD pid() const { return static_cast<DWORD>(pid_); }

 private:
  pid_t pid_;
};

// A failed conversion gives the error number in angle brackets, so a comparison with an expected
// SID fails and shows the reason in its message.
std::wstring SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"<" + std::to_wstring(GetLastError()) + L">";
  // Copied first, because the text lives in memory that the LocalFree below gives back.
  std::wstring result(text);
  EXPECT_EQ(LocalFree(text), nullptr);
  return result;
}

// For example, uid 1000 gives S-1-22-1-1000.
std::wstring UserSidText(uid_t uid) { return L"S-1-22-1-" + std::to_wstring(uid); }
std::wstring GroupSidText(gid_t gid) { return L"S-1-22-2-" + std::to_wstring(gid); }

// Reads one class of token information the way callers do: a sizing call, then the real one.
std::vector<BYTE> TokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS which) {
  DWORD needed = 0;
  // With no buffer the call has to fail, yet it must still store the size that the second call
  // depends on.
  EXPECT_FALSE(GetTokenInformation(token, which, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  std::vector<BYTE> buffer(needed);
  DWORD written = 0;
  EXPECT_TRUE(GetTokenInformation(token, which, buffer.data(), needed, &written)) << GetLastError();
  EXPECT_EQ(written, needed);
  // The structures in the buffer point to SIDs inside the same block. Returning the vector keeps
  // its storage, so those pointers hold, but callers must keep the vector alive while they use
  // them.
  return buffer;
}

std::wstring TokenUserText(HANDLE token) {
  auto buffer = TokenInfo(token, TokenUser);
  return SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// The attributes of a privilege in the token, or -1 when the token does not hold it.
long PrivilegeAttributes(HANDLE token, DWORD luid) {
  auto buffer = TokenInfo(token, TokenPrivileges);
  auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer.data());
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i)
    if (privileges->Privileges[i].Luid.LowPart == luid && privileges->Privileges[i].Luid.HighPart == 0)
      return static_cast<long>(privileges->Privileges[i].Attributes);
  // Kept apart from 0, which means held but disabled. A test for "held" is therefore a comparison
  // with 0 or more, not a test for non-zero.
  return -1;
}

// One AdjustTokenPrivileges request for one privilege, as the class library makes it.
BOOL SetPrivilege(HANDLE token, const wchar_t* name, bool enable, TOKEN_PRIVILEGES* previous = nullptr,
                  DWORD previousSize = 0, DWORD* returned = nullptr) {
  TOKEN_PRIVILEGES request{};
  request.PrivilegeCount = 1;
  // Done before the adjustment, so the last error seen by the caller is the one left by
  // AdjustTokenPrivileges.
  EXPECT_TRUE(LookupPrivilegeValueW(nullptr, name, &request.Privileges[0].Luid));
  // Attributes of 0 switch the privilege off but leave it in the token.
  request.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  // TRUE does not prove that the privilege changed: a token without it also gives TRUE, with
  // ERROR_NOT_ALL_ASSIGNED as the last error. Callers have to check both.
  return AdjustTokenPrivileges(token, FALSE, &request, previousSize, previous, returned);
}

// The caller owns the handle and closes it. A failure is recorded without ending the test, and the
// result is then null.
HANDLE OpenOwnToken(DWORD access) {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), access, &token)) << GetLastError();
  return token;
}

TEST(TokenTest, CurrentProcessTokenNamesItsAccountAndGroups) {
  HANDLE token = OpenOwnToken(TOKEN_READ);
  EXPECT_EQ(TokenUserText(token), UserSidText(getuid()));

  auto owner = TokenInfo(token, TokenOwner);
  EXPECT_EQ(SidText(reinterpret_cast<TOKEN_OWNER*>(owner.data())->Owner), UserSidText(getuid()));
  auto primary = TokenInfo(token, TokenPrimaryGroup);
  EXPECT_EQ(SidText(reinterpret_cast<TOKEN_PRIMARY_GROUP*>(primary.data())->PrimaryGroup), GroupSidText(getgid()));

  // The primary group first, then every supplementary group.
  auto groupsBuffer = TokenInfo(token, TokenGroups);
  auto* groups = reinterpret_cast<TOKEN_GROUPS*>(groupsBuffer.data());
  // Fatal if it fails, because the next check reads entry 0.
  ASSERT_GE(groups->GroupCount, 1u);
  EXPECT_EQ(SidText(groups->Groups[0].Sid), GroupSidText(getgid()));
  std::vector<std::wstring> listed;
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    listed.push_back(SidText(groups->Groups[i].Sid));
    EXPECT_TRUE(groups->Groups[i].Attributes & SE_GROUP_ENABLED);
  }
  // getgroups with a size of 0 only returns the count, which sizes the vector for the second call.
  std::vector<gid_t> supplementary(static_cast<size_t>(getgroups(0, nullptr)));
  getgroups(static_cast<int>(supplementary.size()), supplementary.data());
  for (gid_t g : supplementary)
    EXPECT_NE(std::find(listed.begin(), listed.end(), GroupSidText(g)), listed.end()) << g;

  // A buffer one byte short fails and still reports the size.
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  std::vector<BYTE> small(needed - 1);
  DWORD reported = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, small.data(), needed - 1, &reported));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(reported, needed);

  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size));
  // Elevation follows the effective uid, while the user SID above is compared with the real uid.
  EXPECT_EQ(elevation.TokenIsElevated, geteuid() == 0 ? 1u : 0u);
  // An information class that is not supported gives an invalid parameter error, not a size.
  EXPECT_FALSE(GetTokenInformation(token, TokenSessionId, &size, sizeof size, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(CloseHandle(token));
}

TEST(TokenTest, SidCopiesCompareAndMeasure) {
  HANDLE token = OpenOwnToken(TOKEN_QUERY);
  auto buffer = TokenInfo(token, TokenUser);
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  ASSERT_TRUE(IsValidSid(sid));
  // The header takes 8 bytes and each sub-authority 4, so S-1-22-1-uid needs 8 + 2 * 4 = 16.
  DWORD length = GetLengthSid(sid);
  EXPECT_EQ(length, 16u);  // revision, count, authority and two sub-authorities

  std::vector<BYTE> copy(length);
  // A destination of 15 bytes is one too small for this SID.
  EXPECT_FALSE(CopySid(length - 1, copy.data(), sid));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_TRUE(CopySid(length, copy.data(), sid));
  EXPECT_TRUE(EqualSid(copy.data(), sid));
  EXPECT_EQ(SidText(copy.data()), UserSidText(getuid()));

  // Bytes 8 to 11 hold the first sub-authority and the uid starts at 12. Flipping the lowest bit
  // turns uid 1000 into 1001, which is still a valid SID.
  copy[12] ^= 1;  // the low byte of the uid: another account
  EXPECT_FALSE(EqualSid(copy.data(), sid));
  // Only revision 1 is valid, so from here on the copy is malformed and not merely different.
  reinterpret_cast<SID*>(copy.data())->Revision = 2;
  EXPECT_FALSE(IsValidSid(copy.data()));
  // The destination has room for the full length, so the failure can only come from the malformed
  // source.
  EXPECT_FALSE(CopySid(length, buffer.data(), copy.data()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
  EXPECT_FALSE(IsValidSid(nullptr));
  EXPECT_EQ(GetLengthSid(nullptr), 0u);
  CloseHandle(token);
}

TEST(PrivilegeTest, NamesMapToTheirIdentifiersBothWays) {
  struct Case {
    const wchar_t* name;
    DWORD luid;
  };
  // The lower-case entry shares its identifier with the regular spelling, which shows that the
  // look-up ignores case.
  const Case cases[] = {{SE_DEBUG_NAME, 20},          {L"sedebugprivilege", 20},   {SE_CHANGE_NOTIFY_NAME, 23},
                        {SE_SHUTDOWN_NAME, 19},       {SE_CREATE_TOKEN_NAME, 2},   {SE_TCB_NAME, 7},
                        {SE_IMPERSONATE_NAME, 29},    {SE_CREATE_SYMBOLIC_LINK_NAME, 35}};
  for (const Case& c : cases) {
    // Starts with values that no case expects, so the checks below prove that both halves were
    // written.
    LUID luid{99, 99};
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, c.name, &luid)) << c.name;
    EXPECT_EQ(luid.LowPart, c.luid) << c.name;
    EXPECT_EQ(luid.HighPart, 0) << c.name;

    wchar_t name[64];
    DWORD length = 0;
    EXPECT_FALSE(LookupPrivilegeNameW(nullptr, &luid, nullptr, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // The sizing call counts the terminator and the successful call further down does not:
    // SeDebugPrivilege gives 17 here and 16 there.
    EXPECT_EQ(length, std::wcslen(c.name) + 1) << c.name;
    length = 64;
    ASSERT_TRUE(LookupPrivilegeNameW(L"", &luid, name, &length));
    // Compared without case, since the name comes back in its regular spelling even for the
    // lower-case entry.
    EXPECT_EQ(_wcsicmp(name, c.name), 0) << name;
    EXPECT_EQ(length, std::wcslen(c.name));
  }

  // The name has to match in full: a trailing space or a missing prefix and suffix is enough to
  // make it unknown.
  for (const wchar_t* unknown : {L"SeNoSuchPrivilege", L"", L"SeDebugPrivilege ", L"Debug"}) {
    LUID luid{};
    // Cleared in each round, so an error left by the round before cannot satisfy the check.
    SetLastError(0);
    EXPECT_FALSE(LookupPrivilegeValueW(nullptr, unknown, &luid)) << unknown;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE)) << unknown;
  }
  LUID luid{};
  // Privileges of another host cannot be looked up. The test asks only for some error, not for a
  // particular one.
  EXPECT_FALSE(LookupPrivilegeValueW(L"\\\\some-other-host", SE_DEBUG_NAME, &luid));
  EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  luid = {1, 0};
  DWORD length = 64;
  wchar_t name[64];
  EXPECT_FALSE(LookupPrivilegeNameW(nullptr, &luid, name, &length));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));
}

TEST(PrivilegeTest, DebugPrivilegeEnablesAndDisablesForTheWholeProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "root's token is the one that holds SeDebugPrivilege";
  HANDLE first = OpenOwnToken(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
  // This handle may only query, so what it shows later must have been changed through the first
  // one.
  HANDLE second = OpenOwnToken(TOKEN_QUERY);
  ASSERT_GE(PrivilegeAttributes(first, 20), 0) << "root holds SeDebugPrivilege";
  EXPECT_EQ(PrivilegeAttributes(first, 23), static_cast<long>(SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT));

  // Disable first, so the test does not depend on what ran before it in this process.
  ASSERT_TRUE(SetPrivilege(first, SE_DEBUG_NAME, false));
  EXPECT_EQ(PrivilegeAttributes(second, 20), 0);

  TOKEN_PRIVILEGES previous{};
  DWORD returned = 0;
  ASSERT_TRUE(SetPrivilege(first, SE_DEBUG_NAME, true, &previous, sizeof previous, &returned));
  // The return value alone would also be TRUE if the privilege had not been assigned.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(previous.PrivilegeCount, 1u);  // it changed, and it was disabled before
  EXPECT_EQ(previous.Privileges[0].Luid.LowPart, 20u);
  EXPECT_EQ(previous.Privileges[0].Attributes, 0u);
  // Every handle to the process's token sees it, also one opened afterwards.
  EXPECT_EQ(PrivilegeAttributes(second, 20), static_cast<long>(SE_PRIVILEGE_ENABLED));
  HANDLE third = OpenOwnToken(TOKEN_QUERY);
  EXPECT_EQ(PrivilegeAttributes(third, 20), static_cast<long>(SE_PRIVILEGE_ENABLED));

  // Enabling again succeeds and changes nothing, so the previous state is empty.
  ASSERT_TRUE(SetPrivilege(first, SE_DEBUG_NAME, true, &previous, sizeof previous, &returned));
  // The previous state lists only privileges whose attributes really changed, so a caller that
  // restores from it undoes nothing it did not do.
  EXPECT_EQ(previous.PrivilegeCount, 0u);

  ASSERT_TRUE(SetPrivilege(first, SE_DEBUG_NAME, false));
  EXPECT_EQ(PrivilegeAttributes(third, 20), 0);

  // Too small a previous-state buffer fails and leaves the token as it was.
  returned = 0;
  // A DWORD has room for the count but not for an entry. The required size is reported, and the
  // check on the third handle shows that the enabling did not happen.
  EXPECT_FALSE(SetPrivilege(first, SE_DEBUG_NAME, true, &previous, sizeof(DWORD), &returned));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(returned, sizeof(TOKEN_PRIVILEGES));
  EXPECT_EQ(PrivilegeAttributes(third, 20), 0);
  for (HANDLE h : {first, second, third}) CloseHandle(h);
}

TEST(PrivilegeTest, PrivilegeTheTokenLacksSucceedsWithNotAllAssigned) {
  HANDLE token = OpenOwnToken(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
  // SeCreateTokenPrivilege is held by no account here; SeChangeNotifyPrivilege by every one.
  const wchar_t* lacking = geteuid() == 0 ? SE_CREATE_TOKEN_NAME : SE_DEBUG_NAME;
  LUID lackingLuid{};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, lacking, &lackingLuid));
  ASSERT_EQ(PrivilegeAttributes(token, lackingLuid.LowPart), -1);

  // A marker value, to prove that the call sets the last error even when it returns TRUE.
  SetLastError(12345);
  EXPECT_TRUE(SetPrivilege(token, lacking, true));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
  EXPECT_EQ(PrivilegeAttributes(token, lackingLuid.LowPart), -1);

  // A request naming one held and one lacking privilege changes the held one and reports 1300.
  struct {
    // Same layout as TOKEN_PRIVILEGES, which declares room for a single entry, so that two can be
    // passed through the cast below.
    DWORD count;
    LUID_AND_ATTRIBUTES entries[2];
  } request{2, {{{23, 0}, 0}, {lackingLuid, SE_PRIVILEGE_ENABLED}}};
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(&request), 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
  // The request cleared the enabled bit of identifier 23, while the enabled-by-default bit is not
  // affected by an adjustment.
  EXPECT_EQ(PrivilegeAttributes(token, 23), static_cast<long>(SE_PRIVILEGE_ENABLED_BY_DEFAULT));
  // Puts the privilege back on. The state is shared by the whole process, and the debug privilege
  // test expects to find it enabled.
  EXPECT_TRUE(SetPrivilege(token, SE_CHANGE_NOTIFY_NAME, true));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(PrivilegeAttributes(token, 23), static_cast<long>(SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT));
  CloseHandle(token);
}

TEST(TokenTest, HandleAccessIsChecked) {
  HANDLE queryOnly = OpenOwnToken(TOKEN_QUERY);
  EXPECT_FALSE(SetPrivilege(queryOnly, SE_CHANGE_NOTIFY_NAME, true));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // The opposite case: this handle may adjust but not read, so every call that would give back
  // token contents is refused.
  HANDLE adjustOnly = OpenOwnToken(TOKEN_ADJUST_PRIVILEGES);
  DWORD needed = 0;
  EXPECT_FALSE(GetTokenInformation(adjustOnly, TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  TOKEN_PRIVILEGES previous{};
  DWORD returned = 0;
  EXPECT_FALSE(SetPrivilege(adjustOnly, SE_CHANGE_NOTIFY_NAME, true, &previous, sizeof previous, &returned));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "the previous state needs TOKEN_QUERY";

  // MAXIMUM_ALLOWED has to grant both rights, since the handle is used to adjust and then to
  // query.
  HANDLE all = OpenOwnToken(MAXIMUM_ALLOWED);
  EXPECT_TRUE(SetPrivilege(all, SE_CHANGE_NOTIFY_NAME, true));
  EXPECT_EQ(TokenUserText(all), UserSidText(getuid()));

  // A process handle without query rights cannot open the token.
  SleepChild child;
  // SYNCHRONIZE is enough to open the process, so the refusal below comes from the rights of this
  // handle and not from the process.
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, child.pid());
  ASSERT_NE(process, nullptr) << GetLastError();
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenProcessToken(process, TOKEN_QUERY, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  for (HANDLE h : {queryOnly, adjustOnly, all, process}) CloseHandle(h);
}

TEST(TokenTest, WrongOrBadHandlesGiveInvalidHandle) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE token = OpenOwnToken(TOKEN_ALL_ACCESS);
  // Opened while the other two handles are still open, so the closed value cannot equal either of
  // them.
  HANDLE closed = OpenOwnToken(TOKEN_ALL_ACCESS);
  CloseHandle(closed);
  // Covers a live handle of the wrong kind, the pseudo handle of the process, null, a value that
  // was never handed out and a closed handle.
  const HANDLE notTokens[] = {event, GetCurrentProcess(), nullptr, reinterpret_cast<HANDLE>(0x7777770), closed};
  for (HANDLE h : notTokens) {
    DWORD needed = 0;
    EXPECT_FALSE(GetTokenInformation(h, TokenUser, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << h;
    // The name look-up inside SetPrivilege succeeds first, so the invalid handle error comes from
    // the adjustment itself.
    EXPECT_FALSE(SetPrivilege(h, SE_DEBUG_NAME, true));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << h;
  }
  HANDLE out = nullptr;
  for (HANDLE h : {event, token, static_cast<HANDLE>(nullptr)}) {
    EXPECT_FALSE(OpenProcessToken(h, TOKEN_QUERY, &out));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << h;
    EXPECT_FALSE(OpenThreadToken(h, TOKEN_QUERY, TRUE, &out));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << h;
    // Returns its error directly instead of through GetLastError. A token is a kernel object with
    // an owner, so it passes here although it is neither a process nor a thread.
    EXPECT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                              nullptr),
              static_cast<DWORD>(h == token ? ERROR_SUCCESS : ERROR_INVALID_HANDLE))
        << h;
  }
  // Null out-pointers are errors, not crashes.
  EXPECT_FALSE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, nullptr));
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, nullptr));
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(token);
  CloseHandle(event);
}

TEST(TokenTest, ThreadsHaveNoTokenOfTheirOwn) {
  HANDLE token = reinterpret_cast<HANDLE>(1);
  // Tried with the pseudo handle here and with a real handle below, and with both values of the
  // open-as-self flag. Callers commonly take ERROR_NO_TOKEN as the sign to use the process token
  // instead.
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
  HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, GetCurrentThreadId());
  ASSERT_NE(thread, nullptr) << GetLastError();
  EXPECT_FALSE(OpenThreadToken(thread, TOKEN_QUERY, FALSE, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
  CloseHandle(thread);
}

TEST(AccountTest, SidsLookUpToAccountNamesOfThisHost) {
  char host[256] = {};
  // The last byte stays zero, because a name that is cut short may come back without a terminator.
  gethostname(host, sizeof host - 1);
  std::string shortHost(host);
  // Keeps the part before the first dot: "alpha.example" becomes "alpha". Without a dot, find
  // gives npos and the whole name stays.
  shortHost = shortHost.substr(0, shortHost.find('.'));
  std::wstring domainExpected(shortHost.begin(), shortHost.end());

  HANDLE token = OpenOwnToken(TOKEN_QUERY);
  auto userBuffer = TokenInfo(token, TokenUser);
  auto groupBuffer = TokenInfo(token, TokenPrimaryGroup);
  // The token can be closed already, since both buffers are copies. The buffers themselves must
  // outlive the cases, whose SIDs point into them.
  CloseHandle(token);
  struct Case {
    PSID sid;
    std::string expected;
    SID_NAME_USE use;
  };
  const Case cases[] = {
      {reinterpret_cast<TOKEN_USER*>(userBuffer.data())->User.Sid, getpwuid(getuid())->pw_name, SidTypeUser},
      {reinterpret_cast<TOKEN_PRIMARY_GROUP*>(groupBuffer.data())->PrimaryGroup, getgrgid(getgid())->gr_name,
       SidTypeGroup},
  };
  for (const Case& c : cases) {
    DWORD nameLength = 0, domainLength = 0;
    SID_NAME_USE use = SidTypeUnknown;
    // One sizing call reports both lengths, each with its terminator.
    EXPECT_FALSE(LookupAccountSidW(nullptr, c.sid, nullptr, &nameLength, nullptr, &domainLength, &use));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(nameLength, c.expected.size() + 1);
    EXPECT_EQ(domainLength, domainExpected.size() + 1);
    std::wstring name(nameLength, L'?'), domain(domainLength, L'?');
    ASSERT_TRUE(LookupAccountSidW(nullptr, c.sid, name.data(), &nameLength, domain.data(), &domainLength, &use));
    // Compared through c_str because the string still includes the terminator. For "root" the
    // buffer has 5 characters, while nameLength is 4 after the call.
    EXPECT_EQ(name.c_str(), std::wstring(c.expected.begin(), c.expected.end()));
    EXPECT_EQ(nameLength, c.expected.size());
    EXPECT_EQ(domain.c_str(), domainExpected);
    EXPECT_EQ(use, c.use);
  }

  // SIDs that name no account: an unused uid, a well-known SID of another authority.
  BYTE unused[16] = {1, 2, 0, 0, 0, 0, 0, 22};
  DWORD sub[2] = {1, 3999999999u};
  // Sub-authorities are stored as DWORDs behind the 8-byte header, so copying them keeps the
  // machine's byte order. The result is S-1-22-1-3999999999.
  std::memcpy(unused + 8, sub, sizeof sub);
  BYTE localSystem[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  for (BYTE* sid : {unused, localSystem}) {
    wchar_t name[64], domain[64];
    // There is room enough for a name and a domain, so the failure is about the mapping and not
    // about a size.
    DWORD nameLength = 64, domainLength = 64;
    SID_NAME_USE use;
    EXPECT_FALSE(LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED)) << SidText(sid);
  }
  // Converting to text needs no account, so a well-formed SID that maps to nothing still has its
  // string form.
  EXPECT_EQ(SidText(localSystem), L"S-1-5-18");
}

TEST(AccountTest, SecurityInfoOfAProcessGivesItsOwnerAndGroup) {
  PSID owner = nullptr, group = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT,
                            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, &owner, &group, nullptr, nullptr,
                            &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  // Both SIDs point into the descriptor, so they have to be read before it is freed.
  EXPECT_EQ(SidText(owner), UserSidText(getuid()));
  EXPECT_EQ(SidText(group), GroupSidText(getgid()));
  EXPECT_EQ(LocalFree(descriptor), nullptr);

  SleepChild child;
  HANDLE full = OpenProcess(PROCESS_QUERY_INFORMATION | READ_CONTROL, FALSE, child.pid());
  // Lacks READ_CONTROL, the right needed to read the owner or group; the query right alone is
  // refused below.
  HANDLE queryOnly = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, child.pid());
  ASSERT_NE(full, nullptr);
  ASSERT_NE(queryOnly, nullptr);
  ASSERT_EQ(GetSecurityInfo(full, SE_KERNEL_OBJECT, GROUP_SECURITY_INFORMATION, nullptr, &group, nullptr, nullptr,
                            &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(SidText(group), GroupSidText(getgid()));
  LocalFree(descriptor);
  EXPECT_EQ(GetSecurityInfo(queryOnly, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                            nullptr, &descriptor),
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The object type has to fit the handle: a process is not a file object.
  EXPECT_EQ(GetSecurityInfo(full, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                            &descriptor),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  PACL dacl = nullptr;
  // Only owner and group can be read; asking for the access list is reported as not supported.
  EXPECT_EQ(GetSecurityInfo(full, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor),
            static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  CloseHandle(full);
  CloseHandle(queryOnly);

  // LocalFree refuses memory it did not hand out (here memory with room before it, as any
  // block of another allocator has).
  alignas(16) BYTE foreign[64] = {};
  // LocalFree returns null on success and the pointer it was given on failure.
  EXPECT_EQ(LocalFree(foreign + 32), static_cast<HLOCAL>(foreign + 32));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  HLOCAL block = LocalAlloc(LPTR, 8);
  ASSERT_NE(block, nullptr);
  // Index 7 is the last of the 8 bytes requested.
  EXPECT_EQ(static_cast<BYTE*>(block)[7], 0) << "LPTR zeroes the block";
  EXPECT_EQ(LocalFree(block), nullptr);
}

TEST(AccountTest, ProcessOfAnotherAccountHasThatAccountsToken) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a child as another account needs root";
  ASSERT_NE(getpwuid(kNobody), nullptr) << "the nobody account is missing";
  SleepChild child(kNobody, kNobody);
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | READ_CONTROL, FALSE, child.pid());
  ASSERT_NE(process, nullptr) << GetLastError();

  HANDLE first = nullptr, second = nullptr;
  ASSERT_TRUE(OpenProcessToken(process, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &first));
  // A second handle to the same token, used only to watch changes made through the first.
  ASSERT_TRUE(OpenProcessToken(process, TOKEN_QUERY, &second));
  EXPECT_EQ(TokenUserText(first), UserSidText(kNobody));
  auto buffer = TokenInfo(first, TokenGroups);
  EXPECT_EQ(SidText(reinterpret_cast<TOKEN_GROUPS*>(buffer.data())->Groups[0].Sid), GroupSidText(kNobody));

  // A standard account: no debug privilege, the shutdown privilege present and off.
  EXPECT_EQ(PrivilegeAttributes(first, 20), -1);
  EXPECT_TRUE(SetPrivilege(first, SE_DEBUG_NAME, true));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
  // Here 0 means held but off, unlike the -1 for the debug privilege above.
  EXPECT_EQ(PrivilegeAttributes(first, 19), 0);
  EXPECT_TRUE(SetPrivilege(first, SE_SHUTDOWN_NAME, true));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(PrivilegeAttributes(second, 19), static_cast<long>(SE_PRIVILEGE_ENABLED)) << "one token per process";

  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(process, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                            nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  wchar_t name[64], domain[256];
  DWORD nameLength = 64, domainLength = 256;
  SID_NAME_USE use;
  // The owner SID lies inside the descriptor, which is therefore freed only after this look-up.
  ASSERT_TRUE(LookupAccountSidW(nullptr, owner, name, &nameLength, domain, &domainLength, &use));
  EXPECT_STREQ(name, L"nobody");
  LocalFree(descriptor);
  for (HANDLE h : {first, second, process}) CloseHandle(h);
}

TEST(TokenTest, InjectedFailuresReachTheCaller) {
  winplat::testing::FailCall("OpenProcessToken", ERROR_ACCESS_DENIED);
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The same call now works: an injected failure is used up by the first call it hits.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));

  winplat::testing::FailCall("LookupPrivilegeValueW", ERROR_NO_SUCH_PRIVILEGE);
  LUID luid{};
  EXPECT_FALSE(LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &luid));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));

  winplat::testing::FailCall("AdjustTokenPrivileges", ERROR_INVALID_PARAMETER);
  // The look-up inside SetPrivilege goes through, because its injected failure was spent above, so
  // this error belongs to the adjustment.
  EXPECT_FALSE(SetPrivilege(token, SE_CHANGE_NOTIFY_NAME, true));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  winplat::testing::FailCall("GetSecurityInfo", ERROR_ACCESS_DENIED);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(GetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                            nullptr, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Leaves no injected failure behind for the tests that follow.
  winplat::testing::ClearFaults();
  CloseHandle(token);
}

TEST(TokenTest, AccountNamesGiveTheirSids) {
  struct Row {
    const char* name;
    std::wstring account;
    const wchar_t* sid;  // null: not mapped
    SID_NAME_USE use;
  } rows[] = {
      {"a user", L"root", L"S-1-22-1-0", SidTypeUser},
      {"a local domain", L".\\root", L"S-1-22-1-0", SidTypeUser},
      {"a group", L"nogroup", L"S-1-22-2-65534", SidTypeGroup},
      {"an unknown name", L"no-such-account-here", nullptr, SidTypeUser},
      {"another domain", L"ELSEWHERE\\root", nullptr, SidTypeUser},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DWORD sidSize = 0;
    DWORD domainSize = 0;
    SID_NAME_USE use = SidTypeUnknown;
    // This sizing call already separates the rows: a known name fails for lack of a buffer, an
    // unknown one because nothing maps to it.
    EXPECT_FALSE(LookupAccountNameW(nullptr, row.account.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use));
    if (row.sid == nullptr) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
      // A name that is not mapped has no SID to fetch, so the expected use in its row is not
      // checked.
      continue;
    }
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> sid(sidSize);
    std::vector<wchar_t> domain(domainSize);
    ASSERT_TRUE(LookupAccountNameW(nullptr, row.account.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use));
    EXPECT_EQ(sidSize, GetLengthSid(sid.data()));
    // After success the length leaves out the terminator, although the size used for the vector
    // included it.
    EXPECT_EQ(domainSize, wcslen(domain.data()));
    EXPECT_EQ(use, row.use);
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(sid.data(), &text));
    EXPECT_EQ(std::wstring(text), row.sid);
    LocalFree(text);
  }
}

}  // namespace
