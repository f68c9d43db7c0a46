// Access tokens over Linux credentials: the process's one primary token, tokens of other
// processes read from /proc, their information records and privileges.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "errors.h"
#include "faults.h"
#include "paths.h"
#include "proc_files.h"
#include "process.h"
#include "sid.h"
#include "token.h"
#include "winplat/handles.h"
#include "winplat/process.h"
#include "winplat/security.h"
#include "winplat/text.h"

namespace winplat {
namespace {

// Answers the Win32 token calls from Linux user and group ids and from privilege lists kept in
// memory. Opening a process's token finds or creates its TokenState and wraps it in a new
// TokenObject, so access rights belong to the handle while privileges are common to the handles on
// that state. GetTokenInformation builds its records in the caller's buffer through ReturnRecord.
// AdjustTokenPrivileges edits the list under the state's mutex and changes no Linux credential.
// The lookup calls translate between names and identifiers through kPrivileges.
struct PrivilegeName {
  DWORD luid;
  const wchar_t* name;
};

// The privileges this system knows, with the identifiers Windows gives them.
constexpr PrivilegeName kPrivileges[] = {
    {2, SE_CREATE_TOKEN_NAME},          {3, SE_ASSIGNPRIMARYTOKEN_NAME},
    {4, SE_LOCK_MEMORY_NAME},           {5, SE_INCREASE_QUOTA_NAME},
    {6, SE_MACHINE_ACCOUNT_NAME},       {7, SE_TCB_NAME},
    {8, SE_SECURITY_NAME},              {9, SE_TAKE_OWNERSHIP_NAME},
    {10, SE_LOAD_DRIVER_NAME},          {11, SE_SYSTEM_PROFILE_NAME},
    {12, SE_SYSTEMTIME_NAME},           {13, SE_PROF_SINGLE_PROCESS_NAME},
    {14, SE_INC_BASE_PRIORITY_NAME},    {15, SE_CREATE_PAGEFILE_NAME},
    {16, SE_CREATE_PERMANENT_NAME},     {17, SE_BACKUP_NAME},
    {18, SE_RESTORE_NAME},              {19, SE_SHUTDOWN_NAME},
    {20, SE_DEBUG_NAME},                {21, SE_AUDIT_NAME},
    {22, SE_SYSTEM_ENVIRONMENT_NAME},   {23, SE_CHANGE_NOTIFY_NAME},
    {24, SE_REMOTE_SHUTDOWN_NAME},      {25, SE_UNDOCK_NAME},
    {26, SE_SYNC_AGENT_NAME},           {27, SE_ENABLE_DELEGATION_NAME},
    {28, SE_MANAGE_VOLUME_NAME},        {29, SE_IMPERSONATE_NAME},
    {30, SE_CREATE_GLOBAL_NAME},        {31, SE_TRUSTED_CREDMAN_ACCESS_NAME},
    {32, SE_RELABEL_NAME},              {33, SE_INC_WORKING_SET_NAME},
    {34, SE_TIME_ZONE_NAME},            {35, SE_CREATE_SYMBOLIC_LINK_NAME},
    {36, L"SeDelegateSessionUserImpersonatePrivilege"},
};

// Both bits are set so that disabling the privilege later clears the first and still leaves a
// record that it was on by default.
constexpr DWORD kOnByDefault = SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT;

// What an elevated administrator holds: everything present, only the harmless ones enabled.
constexpr TokenPrivilege kAdministratorPrivileges[] = {
    {5, 0},  {8, 0},  {9, 0},  {10, 0}, {11, 0},           {12, 0},           {13, 0},
    {14, 0}, {15, 0}, {17, 0}, {18, 0}, {19, 0},           {20, 0},           {22, 0},
    {23, kOnByDefault},        {24, 0}, {25, 0},           {28, 0},           {29, kOnByDefault},
    {30, kOnByDefault},        {33, 0}, {34, 0},           {35, 0},           {36, 0},
};

// What a standard user holds.
constexpr TokenPrivilege kUserPrivileges[] = {
    {19, 0}, {23, kOnByDefault}, {25, 0}, {33, 0}, {34, 0},
};

// Null for an identifier outside the table, which LookupPrivilegeNameW turns into
// ERROR_NO_SUCH_PRIVILEGE.
const wchar_t* PrivilegeNameOf(DWORD luid) {
  for (const PrivilegeName& p : kPrivileges)
    if (p.luid == luid) return p.name;
  return nullptr;
}

TokenIdentity CurrentIdentity() {
  TokenIdentity identity;
  identity.uid = geteuid();
  identity.gid = getegid();
  // With a size of 0 getgroups just returns the count; the second call fills the list.
  int n = getgroups(0, nullptr);
  if (n > 0) {
    identity.groups.resize(static_cast<size_t>(n));
    n = getgroups(n, identity.groups.data());
    // The second result decides the final size. If that call fails, for instance because the set
    // grew in between, the list ends up empty and not full of zeros, which would read as root's
    // group.
    identity.groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return identity;
}

// The one primary token of this process: every OpenProcessToken of it shares this state, so an
// enabled privilege stays enabled.
std::shared_ptr<TokenState> CurrentProcessToken() {
  // Built once, on the first call, and C++ makes that initialization thread-safe. The identity is
  // therefore a snapshot: a later change of the effective ids does not show in the token.
  static std::shared_ptr<TokenState>* state = new std::shared_ptr<TokenState>(
      std::make_shared<TokenState>(CurrentIdentity()));
  return *state;
}

// Tokens of other processes, by identifier and start time, shared while any handle is open.
std::mutex g_tokensMutex;
std::map<std::pair<pid_t, uint64_t>, std::weak_ptr<TokenState>>* g_tokens =
    new std::map<std::pair<pid_t, uint64_t>, std::weak_ptr<TokenState>>;

std::shared_ptr<TokenState> TokenOfProcess(const ProcessObject& process, DWORD* error) {
  if (process.pid() == getpid()) return CurrentProcessToken();
  TokenIdentity identity;
  if (!IdentityOfProcess(process, &identity)) {
    *error = ERROR_ACCESS_DENIED;  // its credentials are gone with it
    return nullptr;
  }
  // Taken after the /proc reads, so file access does not hold up other callers; from here on the
  // search and the insertion are one step.
  std::lock_guard<std::mutex> lock(g_tokensMutex);
  // Each call that gets here drops the entries whose last token has gone, so the map does not grow
  // with every process ever opened. erase returns the next iterator, hence no increment in that
  // branch.
  for (auto it = g_tokens->begin(); it != g_tokens->end();) {
    if (it->second.expired())
      it = g_tokens->erase(it);
    else
      ++it;
  }
  // The start time is part of the key because identifiers are reused: a new process with an old
  // pid gets its own state and not its predecessor's privileges.
  auto key = std::make_pair(process.pid(), process.startTime());
  auto found = g_tokens->find(key);
  // A live state wins over the identity just read, so a privilege enabled through one handle is
  // also enabled for the next one opened.
  if (found != g_tokens->end())
    if (auto state = found->second.lock()) return state;
  auto state = std::make_shared<TokenState>(std::move(identity));
  (*g_tokens)[key] = state;
  return state;
}

// Groups as the token reports them: the primary group first, then the others once each.
std::vector<gid_t> TokenGroupList(const TokenIdentity& identity) {
  // With primary group 100 and supplementary groups 4, 100, 27, 4 the result is 100, 4, 27.
  std::vector<gid_t> list{identity.gid};
  for (gid_t g : identity.groups)
    if (std::find(list.begin(), list.end(), g) == list.end()) list.push_back(g);
  return list;
}

// Fills a caller's buffer with a record of `needed` bytes built by `fill`, with the sizing
// behaviour of GetTokenInformation.
template <typename Fill>
BOOL ReturnRecord(LPVOID buffer, DWORD length, PDWORD returnLength, DWORD needed, bool fixedSize, Fill fill) {
  *returnLength = needed;
  // The required size is already stored, so a caller can pass a null buffer first and allocate
  // what it is told. Records of fixed size fail with a different error from variable ones; a
  // buffer larger than needed is accepted for both.
  if (!buffer || length < needed) return Fail(fixedSize ? ERROR_BAD_LENGTH : ERROR_INSUFFICIENT_BUFFER);
  // Clears padding and the fields `fill` does not set, so no old buffer contents remain inside the
  // record.
  std::memset(buffer, 0, needed);
  fill(static_cast<BYTE*>(buffer));
  return TRUE;
}

}  // namespace

// The identity of a process object, read while it is still the process the object names.
bool IdentityOfProcess(const ProcessObject& process, TokenIdentity* identity) {
  // This process answers from its shared token, so the result matches what its token handles
  // report.
  if (process.pid() == getpid()) {
    *identity = CurrentProcessToken()->identity();
    return true;
  }
  ProcStatus status;
  if (!ReadProcStatus(process.pid(), &status)) return false;
  TokenIdentity result;
  result.uid = status.uid;
  result.gid = status.gid;
  result.groups = std::move(status.groups);
  // Checked after the status was read. If the pid passed to another process before or during that
  // read, the start time differs now and the foreign credentials are discarded; a check made
  // beforehand would miss that.
  auto start = ProcessStartTime(process.pid());
  if (!start || *start != process.startTime()) return false;  // the identifier now names another
  *identity = std::move(result);
  return true;
}

TokenState::TokenState(TokenIdentity identity) : identity_(std::move(identity)) {
  // The user id alone picks the list; group membership plays no part.
  if (identity_.uid == 0)
    privileges_.assign(std::begin(kAdministratorPrivileges), std::end(kAdministratorPrivileges));
  else
    privileges_.assign(std::begin(kUserPrivileges), std::end(kUserPrivileges));
}

DWORD MapTokenAccess(DWORD access) {
  // The generic bits are removed and replaced by token rights, while specific bits pass through:
  // GENERIC_READ | TOKEN_ADJUST_PRIVILEGES becomes TOKEN_READ | TOKEN_ADJUST_PRIVILEGES.
  DWORD mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (access & GENERIC_READ) mapped |= TOKEN_READ;
  if (access & GENERIC_WRITE) mapped |= TOKEN_WRITE;
  if (access & GENERIC_EXECUTE) mapped |= TOKEN_EXECUTE;
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) mapped |= TOKEN_ALL_ACCESS;
  return mapped;
}

HANDLE CreateTokenHandle(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, DWORD access) {
  TokenIdentity identity;
  identity.uid = uid;
  identity.gid = gid;
  identity.groups = groups;
  // The state is made directly and not entered in g_tokens, so adjusting this token leaves other
  // tokens of the same account alone.
  auto token = std::make_shared<TokenObject>(std::make_shared<TokenState>(std::move(identity)));
  return handles::Insert(token, 0, MapTokenAccess(access));
}

std::shared_ptr<TokenObject> TokenFromHandle(HANDLE handle, DWORD neededAccess, DWORD* error) {
  auto token = handles::LookupAs<TokenObject>(handle, ObjectType::Token);
  if (!token) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  // The type was checked first, so a handle of another kind gives ERROR_INVALID_HANDLE whatever
  // its rights are.
  if (neededAccess && !handles::HasAccess(handle, neededAccess)) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  return token;
}

// Asks for no particular right and hands the granted access to the caller to judge. *identity may
// already be written when the access lookup fails, so use it just when the result is true.
bool TokenIdentityFromHandle(HANDLE handle, TokenIdentity* identity, DWORD* access) {
  auto token = handles::LookupAs<TokenObject>(handle, ObjectType::Token);
  if (!token) return false;
  *identity = token->state()->identity();
  if (access && !handles::GetAccess(handle, access)) return false;
  return true;
}

}  // namespace winplat

using namespace winplat;

extern "C" {

BOOL WINAPI OpenProcessToken(HANDLE processHandle, DWORD desiredAccess, PHANDLE tokenHandle) {
  WINPLAT_INJECT("OpenProcessToken", FALSE);
  if (!tokenHandle) return Fail(ERROR_NOACCESS);
  DWORD error = 0;
  auto process =
      ProcessFromHandle(processHandle, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION, &error);
  if (!process) return Fail(error);
  // On failure TokenOfProcess has put the reason in `error`. On success the state may be shared
  // with earlier handles, while the access requested here applies to the new handle alone.
  auto state = TokenOfProcess(*process, &error);
  if (!state) return Fail(error);
  *tokenHandle = handles::Insert(std::make_shared<TokenObject>(state), 0, MapTokenAccess(desiredAccess));
  return TRUE;
}

BOOL WINAPI OpenThreadToken(HANDLE threadHandle, DWORD desiredAccess, BOOL openAsSelf, PHANDLE tokenHandle) {
  WINPLAT_INJECT("OpenThreadToken", FALSE);
  if (!tokenHandle) return Fail(ERROR_NOACCESS);
  // A bad handle is told apart from a valid thread without a token. The lookup goes by object type
  // through the base class, since the thread class is local to its own source file.
  if (threadHandle != CurrentThreadPseudoHandle() && !handles::LookupAs<Object>(threadHandle, ObjectType::Thread))
    return Fail(ERROR_INVALID_HANDLE);
  return Fail(ERROR_NO_TOKEN);  // no thread impersonates, so none has a token of its own
}

BOOL WINAPI GetTokenInformation(HANDLE tokenHandle, TOKEN_INFORMATION_CLASS informationClass,
                                LPVOID information, DWORD informationLength, PDWORD returnLength) {
  WINPLAT_INJECT("GetTokenInformation", FALSE);
  DWORD error = 0;
  auto token = TokenFromHandle(tokenHandle, TOKEN_QUERY, &error);
  if (!token) return Fail(error);
  // ReturnRecord writes through this pointer unconditionally, so it has to be checked before any
  // class is handled.
  if (!returnLength) return Fail(ERROR_NOACCESS);
  const TokenState& state = *token->state();
  const TokenIdentity& identity = state.identity();

  switch (informationClass) {
    case TokenUser:
      return ReturnRecord(information, informationLength, returnLength, sizeof(TOKEN_USER) + kAccountSidSize,
                          false, [&](BYTE* out) {
                            auto* record = reinterpret_cast<TOKEN_USER*>(out);
                            // The SID follows the structure in the same buffer and the pointer
                            // leads to it, so the record needs no separate release, but a byte
                            // copy elsewhere would still point into this buffer.
                            record->User.Sid = out + sizeof(TOKEN_USER);
                            WriteAccountSid(record->User.Sid, kUserKind, identity.uid);
                          });
    case TokenOwner:
    case TokenPrimaryGroup: {
      // Both records consist of a single SID pointer, so one layout serves them and just the kind
      // and id of the SID differ.
      bool owner = informationClass == TokenOwner;
      return ReturnRecord(information, informationLength, returnLength, sizeof(PSID) + kAccountSidSize, false,
                          [&](BYTE* out) {
                            PSID sid = out + sizeof(PSID);
                            *reinterpret_cast<PSID*>(out) = sid;
                            WriteAccountSid(sid, owner ? kUserKind : kGroupKind, owner ? identity.uid : identity.gid);
                          });
    }
    case TokenGroups: {
      std::vector<gid_t> groups = TokenGroupList(identity);
      DWORD count = static_cast<DWORD>(groups.size());
      // Counted from the offset of Groups because the structure already declares array space of
      // its own. In a 64-bit layout with an 8-byte offset and 16-byte entries, three groups give a
      // head of 56 bytes, and the SIDs start there.
      DWORD head = static_cast<DWORD>(offsetof(TOKEN_GROUPS, Groups) + count * sizeof(SID_AND_ATTRIBUTES));
      return ReturnRecord(information, informationLength, returnLength, head + count * kAccountSidSize, false,
                          [&](BYTE* out) {
                            auto* record = reinterpret_cast<TOKEN_GROUPS*>(out);
                            record->GroupCount = count;
                            for (DWORD i = 0; i < count; ++i) {
                              SID_AND_ATTRIBUTES* entry = &record->Groups[i];
                              // Entry i uses the i-th slot behind the array. `count` sized both
                              // areas, so the last SID ends exactly at the record's end.
                              entry->Sid = out + head + i * kAccountSidSize;
                              entry->Attributes = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
                              WriteAccountSid(entry->Sid, kGroupKind, groups[i]);
                            }
                          });
    }
    case TokenPrivileges: {
      // Held until the record is written, so the count, the size and the entries agree even if
      // another handle is adjusting the same state.
      std::lock_guard<std::mutex> lock(state.mutex());
      const auto& privileges = state.privileges();
      DWORD count = static_cast<DWORD>(privileges.size());
      // With a 4-byte count and 12-byte entries, the five privileges of a standard user need 4 + 5
      // * 12 = 64 bytes.
      DWORD needed = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) + count * sizeof(LUID_AND_ATTRIBUTES));
      return ReturnRecord(information, informationLength, returnLength, needed, false, [&](BYTE* out) {
        auto* record = reinterpret_cast<TOKEN_PRIVILEGES*>(out);
        record->PrivilegeCount = count;
        for (DWORD i = 0; i < count; ++i) {
          record->Privileges[i].Luid.LowPart = privileges[i].luid;
          record->Privileges[i].Luid.HighPart = 0;
          record->Privileges[i].Attributes = privileges[i].attributes;
        }
      });
    }
    case TokenType:
      return ReturnRecord(information, informationLength, returnLength, sizeof(TOKEN_TYPE), true,
                          [](BYTE* out) { *reinterpret_cast<TOKEN_TYPE*>(out) = TokenPrimary; });
    case TokenElevation:
      return ReturnRecord(information, informationLength, returnLength, sizeof(TOKEN_ELEVATION), true,
                          [&](BYTE* out) {
                            // Depends on the user id alone, so disabling or removing privileges
                            // does not change it.
                            reinterpret_cast<TOKEN_ELEVATION*>(out)->TokenIsElevated = identity.uid == 0 ? 1 : 0;
                          });
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
}

BOOL WINAPI AdjustTokenPrivileges(HANDLE tokenHandle, BOOL disableAllPrivileges, PTOKEN_PRIVILEGES newState,
                                  DWORD bufferLength, PTOKEN_PRIVILEGES previousState, PDWORD returnLength) {
  WINPLAT_INJECT("AdjustTokenPrivileges", FALSE);
  DWORD error = 0;
  auto token = TokenFromHandle(tokenHandle, TOKEN_ADJUST_PRIVILEGES, &error);
  if (!token) return Fail(error);
  // The previous state reveals what the token holds, so asking for it takes the query right as
  // well as the adjust right.
  if (previousState && !handles::HasAccess(tokenHandle, TOKEN_QUERY)) return Fail(ERROR_ACCESS_DENIED);
  if (!disableAllPrivileges && !newState) return Fail(ERROR_INVALID_PARAMETER);
  if (previousState && !returnLength) return Fail(ERROR_INVALID_PARAMETER);

  TokenState& state = *token->state();
  // Held to the end, so that reading, comparing and replacing the list is one step for all handles
  // that share the state.
  std::lock_guard<std::mutex> lock(state.mutex());
  std::vector<TokenPrivilege>& current = state.privileges();

  // Work on a copy, so that a previous-state buffer that is too small leaves the token as it was.
  std::vector<TokenPrivilege> next = current;
  bool notAll = false;
  if (disableAllPrivileges) {
    // Just the enabled bit goes; the enabled-by-default bit stays. newState is not read in this
    // branch.
    for (TokenPrivilege& p : next) p.attributes &= ~static_cast<DWORD>(SE_PRIVILEGE_ENABLED);
  } else {
    for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
      const LUID_AND_ATTRIBUTES& request = newState->Privileges[i];
      auto held = std::find_if(next.begin(), next.end(), [&](const TokenPrivilege& p) {
        return request.Luid.HighPart == 0 && p.luid == request.Luid.LowPart;
      });
      // A privilege the token does not hold cannot be added. It is noted and skipped, and the
      // remaining requests still apply.
      if (held == next.end()) {
        notAll = true;
        continue;
      }
      // Removal is tested first, so it wins when both bits are given. It lasts for this state: a
      // later request for the privilege finds nothing and counts as not assigned.
      if (request.Attributes & SE_PRIVILEGE_REMOVED)
        next.erase(held);
      else if (request.Attributes & SE_PRIVILEGE_ENABLED)
        held->attributes |= SE_PRIVILEGE_ENABLED;
      else
        held->attributes &= ~static_cast<DWORD>(SE_PRIVILEGE_ENABLED);
    }
  }

  // The previous state lists the privileges whose state changed, with their former attributes.
  std::vector<TokenPrivilege> changed;
  // A removed privilege counts as changed too. Enabling 19 from attributes 0 lists {19, 0}, and
  // passing that record back as newState disables it again; a removed one cannot be restored that
  // way.
  for (const TokenPrivilege& before : current) {
    auto after = std::find_if(next.begin(), next.end(), [&](const TokenPrivilege& p) { return p.luid == before.luid; });
    if (after == next.end() || after->attributes != before.attributes) changed.push_back(before);
  }
  if (previousState) {
    DWORD needed = static_cast<DWORD>(
        std::max(sizeof(DWORD), offsetof(TOKEN_PRIVILEGES, Privileges) + changed.size() * sizeof(LUID_AND_ATTRIBUTES)));
    *returnLength = needed;
    // The needed size is already stored, and `current` has not been touched yet.
    if (bufferLength < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    previousState->PrivilegeCount = static_cast<DWORD>(changed.size());
    for (size_t i = 0; i < changed.size(); ++i) {
      previousState->Privileges[i].Luid.LowPart = changed[i].luid;
      previousState->Privileges[i].Luid.HighPart = 0;
      previousState->Privileges[i].Attributes = changed[i].attributes;
    }
  }
  current = std::move(next);
  // Partial success still returns TRUE, so the last error is the one sign of it and must be set to
  // ERROR_SUCCESS explicitly when everything was applied.
  SetLastError(notAll ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid) {
  WINPLAT_INJECT("LookupPrivilegeValueW", FALSE);
  if (!name || !luid) return Fail(ERROR_INVALID_PARAMETER);
  if (!IsLocalSystem(systemName)) return Fail(kServerUnavailable);
  for (const PrivilegeName& p : kPrivileges) {
    // The comparison ignores case, so "sedebugprivilege" finds identifier 20.
    if (_wcsicmp(p.name, name) == 0) {
      luid->LowPart = p.luid;
      luid->HighPart = 0;
      return TRUE;
    }
  }
  return Fail(ERROR_NO_SUCH_PRIVILEGE);
}

BOOL WINAPI LookupPrivilegeNameW(LPCWSTR systemName, PLUID luid, LPWSTR name, LPDWORD nameLength) {
  WINPLAT_INJECT("LookupPrivilegeNameW", FALSE);
  if (!luid || !nameLength) return Fail(ERROR_INVALID_PARAMETER);
  if (!IsLocalSystem(systemName)) return Fail(kServerUnavailable);
  // The table's identifiers fit in the low part, so a nonzero high part matches nothing.
  const wchar_t* text = luid->HighPart == 0 ? PrivilegeNameOf(luid->LowPart) : nullptr;
  if (!text) return Fail(ERROR_NO_SUCH_PRIVILEGE);
  DWORD length = static_cast<DWORD>(std::wcslen(text));
  // `length` excludes the terminator. For the 16 characters of SeDebugPrivilege a size of 16 fails
  // and reports 17; a size of 17 succeeds and reports 16.
  if (!name || *nameLength <= length) {
    *nameLength = length + 1;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::wmemcpy(name, text, length + 1);
  *nameLength = length;
  return TRUE;
}

}  // extern "C"
