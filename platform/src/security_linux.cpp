// Access tokens over Linux credentials: the process's one primary token, tokens of other
// processes read from /proc, privileges, SIDs for uids and gids, account look-up through the
// passwd and group databases, and the owner and group of process objects.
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

#include "faults.h"
#include "paths.h"
#include "proc_files.h"
#include "process.h"
#include "token.h"
#include "winplat/handles.h"
#include "winplat/process.h"
#include "winplat/security.h"
#include "winplat/text.h"

namespace winplat {
namespace {

// Answers Windows token, privilege, SID and ownership queries from Linux uids and gids. A handle
// is resolved to a process or token object, its identity comes from this process's stored
// credentials or from /proc, and the result is written as SIDs that carry the uid or gid itself,
// so no mapping table is needed. Token handles of one process share a TokenState, whose privilege
// list is read and changed under the state's mutex. Adjusting privileges edits that list and asks
// nothing of the kernel. String SIDs and security descriptors are handed out in LocalAlloc blocks,
// which the caller gives back through LocalFree.
constexpr DWORD kServerUnavailable = 1722;  // RPC_S_SERVER_UNAVAILABLE: a remote system was named

// Linux accounts live under the authority 22: S-1-22-1-uid for users, S-1-22-2-gid for groups.
constexpr BYTE kUnixAuthority = 22;
constexpr DWORD kUserKind = 1;
constexpr DWORD kGroupKind = 2;
// Eight bytes of revision, count and authority, then two sub-authorities of 4 bytes: 16 in total.
// This must agree with SidLength for a count of 2 (8 + 4 * 2), because the record builders below
// lay SIDs out at this stride.
constexpr DWORD kAccountSidSize = 8 + 2 * sizeof(DWORD);

// One row of the privilege table. The luid is the low half of the Windows LUID; the high half is
// zero throughout this code, and look-ups by LUID refuse a non-zero one.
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

// AdjustTokenPrivileges toggles just the ENABLED bit, so the by-default mark outlasts a disable
// and the entry still tells how the privilege started.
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

// Returns a pointer into static storage, so callers need not copy or free it. An identifier
// outside the table, such as 1 or 37, gives null.
const wchar_t* PrivilegeNameOf(DWORD luid) {
  for (const PrivilegeName& p : kPrivileges)
    if (p.luid == luid) return p.name;
  return nullptr;
}

// The short local host name, which names the local "domain" of every account.
std::wstring LocalHostName() {
  char name[256] = {};
  // One byte less than the zero-filled array is offered, so the name is terminated even if the
  // call cuts it without writing a terminator.
  if (gethostname(name, sizeof name - 1) != 0) return L"localhost";
  std::string host(name);
  // Keeps what stands before the first dot: "alpha.lab" becomes "alpha", and a name without a dot
  // stays whole.
  size_t dot = host.find('.');
  if (dot != std::string::npos) host.resize(dot);
  return paths::Widen(host);
}

// Null, empty and the local host (also as "\\host") name this system.
bool IsLocalSystem(LPCWSTR systemName) {
  if (!systemName || !*systemName) return true;
  // The prefix is skipped before the comparisons, so "\\ALPHA" matches host "alpha". A name that
  // still has its domain part does not match, because LocalHostName is cut at the first dot.
  if (systemName[0] == L'\\' && systemName[1] == L'\\') systemName += 2;
  return _wcsicmp(systemName, LocalHostName().c_str()) == 0 || _wcsicmp(systemName, L"localhost") == 0 ||
         std::wcscmp(systemName, L".") == 0;
}

// Writes kAccountSidSize bytes at `at`, which the caller must have reserved. User 1000 becomes
// S-1-22-1-1000, and group 1000 becomes S-1-22-2-1000, so equal numbers of the two kinds stay
// distinct.
void WriteAccountSid(void* at, DWORD kind, DWORD id) {
  auto* sid = static_cast<SID*>(at);
  sid->Revision = SID_REVISION;
  sid->SubAuthorityCount = 2;
  std::memset(sid->IdentifierAuthority.Value, 0, 6);
  // The authority is a 48-bit big-endian number, so a small value goes in the last byte. The
  // sub-authorities below are in host byte order instead.
  sid->IdentifierAuthority.Value[5] = kUnixAuthority;
  DWORD sub[2] = {kind, id};
  std::memcpy(reinterpret_cast<BYTE*>(sid) + 8, sub, sizeof sub);  // SubAuthority[] is variable-length
}

// The kind (user or group) and id of an account SID; false for any other SID.
bool ReadAccountSid(PSID psid, DWORD* kind, DWORD* id) {
  const auto* sid = static_cast<const SID*>(psid);
  static const BYTE kUnix[6] = {0, 0, 0, 0, 0, kUnixAuthority};
  // The count is tested before the sub-authorities are copied, so a shorter SID is not read past
  // its end. The revision is not looked at here: LookupAccountSidW has run SidValid by then.
  if (sid->SubAuthorityCount != 2 || std::memcmp(sid->IdentifierAuthority.Value, kUnix, 6) != 0) return false;
  DWORD sub[2];
  std::memcpy(sub, reinterpret_cast<const BYTE*>(sid) + 8, sizeof sub);
  // The outputs are written after this last test, so a refused SID leaves the caller's values
  // unchanged.
  if (sub[0] != kUserKind && sub[0] != kGroupKind) return false;
  *kind = sub[0];
  *id = sub[1];
  return true;
}

// Derived from the count byte alone: a count of 2 gives 16 bytes. The pointer must not be null,
// and the count is not bounded here; CopySid and EqualSid call SidValid first for that.
DWORD SidLength(PSID sid) { return 8 + 4 * static_cast<DWORD>(static_cast<const SID*>(sid)->SubAuthorityCount); }

// Checks the revision and the count, not what the sub-authorities mean. The bound on the count
// also limits how much CopySid copies and how long the text of ConvertSidToStringSidW can grow.
bool SidValid(PSID psid) {
  if (!psid) return false;
  const auto* sid = static_cast<const SID*>(psid);
  return sid->Revision == SID_REVISION && sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}


// Takes the effective ids, since those decide access, and matches what ReadProcStatus extracts for
// other processes.
TokenIdentity CurrentIdentity() {
  TokenIdentity identity;
  identity.uid = geteuid();
  identity.gid = getegid();
  int n = getgroups(0, nullptr);
  if (n > 0) {
    identity.groups.resize(static_cast<size_t>(n));
    // The first call gave the count and this one fills the list. If the set shrank in between, the
    // list is cut to what was returned; if the call fails, for instance because the set grew, the
    // list ends up empty.
    n = getgroups(n, identity.groups.data());
    identity.groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return identity;
}

// The one primary token of this process: every OpenProcessToken of it shares this state, so an
// enabled privilege stays enabled.
std::shared_ptr<TokenState> CurrentProcessToken() {
  // Built on first use, with the initialisation serialised by the language, and not destroyed at
  // exit, so late callers still find it. The identity is the one of that first call: a later
  // change of the effective uid does not show in this token.
  static std::shared_ptr<TokenState>* state = new std::shared_ptr<TokenState>(
      std::make_shared<TokenState>(CurrentIdentity()));
  return *state;
}

// Tokens of other processes, by identifier and start time, shared while any handle is open.
std::mutex g_tokensMutex;
// Weak references let a state die with its last token. The start time in the key separates
// processes that reuse an identifier: 4711 started at tick 900 and 4711 started at tick 5000 are
// two entries.
std::map<std::pair<pid_t, uint64_t>, std::weak_ptr<TokenState>>* g_tokens =
    new std::map<std::pair<pid_t, uint64_t>, std::weak_ptr<TokenState>>;

// The identity of a process object, read while it is still the process the object names.
bool IdentityOfProcess(const ProcessObject& process, TokenIdentity* identity) {
  // The own process is answered from the shared token, so its owner and its token agree even if
  // the credentials have changed since.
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
  // The start time must be read after the status. If it still matches, the identifier had not been
  // passed on by then, so the status read earlier belonged to the same process. In the reverse
  // order the process could be replaced between the two reads.
  auto start = ProcessStartTime(process.pid());
  if (!start || *start != process.startTime()) return false;  // the identifier now names another
  *identity = std::move(result);
  return true;
}

// Reads the identity on each call, but a state that is still shared wins over the fresh reading.
// The token therefore keeps the identity and the privilege changes it had when first opened, until
// its last holder lets go.
std::shared_ptr<TokenState> TokenOfProcess(const ProcessObject& process, DWORD* error) {
  if (process.pid() == getpid()) return CurrentProcessToken();
  TokenIdentity identity;
  if (!IdentityOfProcess(process, &identity)) {
    *error = ERROR_ACCESS_DENIED;  // its credentials are gone with it
    return nullptr;
  }
  // Taken after the /proc reads, so that slow file access does not hold up other threads opening
  // tokens.
  std::lock_guard<std::mutex> lock(g_tokensMutex);
  for (auto it = g_tokens->begin(); it != g_tokens->end();) {
    // Sweeping on each call that gets this far keeps the map from growing with every process ever
    // looked at.
    if (it->second.expired())
      it = g_tokens->erase(it);
    else
      ++it;
  }
  auto key = std::make_pair(process.pid(), process.startTime());
  auto found = g_tokens->find(key);
  // The last holder may have let go since the sweep, so lock() can still yield null here; a new
  // state then replaces the dead entry.
  if (found != g_tokens->end())
    if (auto state = found->second.lock()) return state;
  auto state = std::make_shared<TokenState>(std::move(identity));
  (*g_tokens)[key] = state;
  return state;
}

// Groups as the token reports them: the primary group first, then the others once each.
std::vector<gid_t> TokenGroupList(const TokenIdentity& identity) {
  // Order is kept and repeats are dropped: gid 100 with groups 4, 100, 27, 4 gives 100, 4, 27.
  std::vector<gid_t> list{identity.gid};
  for (gid_t g : identity.groups)
    if (std::find(list.begin(), list.end(), g) == list.end()) list.push_back(g);
  return list;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Fills a caller's buffer with a record of `needed` bytes built by `fill`, with the sizing
// behaviour of GetTokenInformation.
template <typename Fill>
BOOL ReturnRecord(LPVOID buffer, DWORD length, PDWORD returnLength, DWORD needed, bool fixedSize, Fill fill) {
  *returnLength = needed;
  // The needed length is already stored at this point, so a first call with a null buffer fails
  // but still tells the caller how much to allocate. Fixed-size classes report a bad length,
  // variable ones an insufficient buffer.
  if (!buffer || length < needed) return Fail(fixedSize ? ERROR_BAD_LENGTH : ERROR_INSUFFICIENT_BUFFER);
  // Clearing first gives padding and fields that `fill` does not set, such as the attributes of
  // TOKEN_USER, a value of zero. `fill` runs only with `needed` bytes available, so the builders
  // do no bounds checks of their own.
  std::memset(buffer, 0, needed);
  fill(static_cast<BYTE*>(buffer));
  return TRUE;
}

// Local memory blocks carry a header so LocalFree can refuse what is not one of them.
constexpr uint64_t kLocalMagic = 0x4c4f43414c4d454dull;
constexpr uint64_t kLocalFreed = 0x4c4f43414c465245ull;
// Two 8-byte fields make 16 bytes, and the alignment is 16 too, so the address just after the
// header is aligned as well as the block itself.
struct alignas(16) LocalHeader {
  uint64_t magic;
  uint64_t size;
};

}  // namespace

// The uid alone picks the privilege set; group membership plays no part. The table is copied, so
// enabling or removing a privilege in one state leaves later states with the defaults. The test
// uses identity_ because the parameter has been moved from.
TokenState::TokenState(TokenIdentity identity) : identity_(std::move(identity)) {
  if (identity_.uid == 0)
    privileges_.assign(std::begin(kAdministratorPrivileges), std::end(kAdministratorPrivileges));
  else
    privileges_.assign(std::begin(kUserPrivileges), std::end(kUserPrivileges));
}

// Generic bits are replaced by token rights before a handle is made, because later checks ask for
// specific rights such as TOKEN_QUERY. MAXIMUM_ALLOWED counts as full access. GENERIC_READ with
// TOKEN_ADJUST_PRIVILEGES becomes TOKEN_READ with TOKEN_ADJUST_PRIVILEGES; 0 stays 0.
DWORD MapTokenAccess(DWORD access) {
  DWORD mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (access & GENERIC_READ) mapped |= TOKEN_READ;
  if (access & GENERIC_WRITE) mapped |= TOKEN_WRITE;
  if (access & GENERIC_EXECUTE) mapped |= TOKEN_EXECUTE;
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) mapped |= TOKEN_ALL_ACCESS;
  return mapped;
}

// The state is new and not entered in g_tokens, so its privileges start from the defaults for
// `uid` and are not shared with a token of a running process under the same account.
HANDLE CreateTokenHandle(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, DWORD access) {
  TokenIdentity identity;
  identity.uid = uid;
  identity.gid = gid;
  identity.groups = groups;
  auto token = std::make_shared<TokenObject>(std::make_shared<TokenState>(std::move(identity)));
  return handles::Insert(token, 0, MapTokenAccess(access));
}

// A `neededAccess` of 0 skips the rights check. *error is written on failure only, so callers must
// look at the result first. The returned reference keeps the token alive even if the handle is
// closed meanwhile.
std::shared_ptr<TokenObject> TokenFromHandle(HANDLE handle, DWORD neededAccess, DWORD* error) {
  auto token = handles::LookupAs<TokenObject>(handle, ObjectType::Token);
  if (!token) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (neededAccess && !handles::HasAccess(handle, neededAccess)) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  return token;
}

// Demands no particular right; a caller that cares passes `access` and judges for itself. When
// fetching the rights fails, *identity has already been overwritten, so it is meaningful only with
// a true result.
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

HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) {
  WINPLAT_INJECT("LocalAlloc", nullptr);
  // The cap keeps the addition of the header size from wrapping: a request near the top of SIZE_T
  // would otherwise become a tiny allocation.
  if (bytes > (SIZE_T(1) << 40)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  void* block = (flags & LMEM_ZEROINIT) ? std::calloc(1, sizeof(LocalHeader) + bytes)
                                        : std::malloc(sizeof(LocalHeader) + bytes);
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* header = static_cast<LocalHeader*>(block);
  header->magic = kLocalMagic;
  header->size = bytes;
  // The caller gets the address after the header. A request for 0 bytes therefore still yields a
  // distinct non-null pointer that LocalFree accepts.
  return header + 1;
}

HLOCAL WINAPI LocalFree(HLOCAL memory) {
  if (!memory) return nullptr;
  auto* header = static_cast<LocalHeader*>(memory) - 1;
  // Alignment is tested first, so a misaligned pointer is refused without its header being read.
  // Returning the pointer itself is how failure is reported; null means success.
  if (reinterpret_cast<uintptr_t>(memory) % alignof(LocalHeader) != 0 || header->magic != kLocalMagic) {
    SetLastError(ERROR_INVALID_HANDLE);
    return memory;
  }
  header->magic = kLocalFreed;
  std::free(header);
  return nullptr;
}

// Either query right on the process is enough. The new handle has its own access rights but shares
// the state, so a privilege enabled through one handle shows through the others.
BOOL WINAPI OpenProcessToken(HANDLE processHandle, DWORD desiredAccess, PHANDLE tokenHandle) {
  WINPLAT_INJECT("OpenProcessToken", FALSE);
  if (!tokenHandle) return Fail(ERROR_NOACCESS);
  DWORD error = 0;
  auto process =
      ProcessFromHandle(processHandle, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION, &error);
  if (!process) return Fail(error);
  auto state = TokenOfProcess(*process, &error);
  if (!state) return Fail(error);
  *tokenHandle = handles::Insert(std::make_shared<TokenObject>(state), 0, MapTokenAccess(desiredAccess));
  return TRUE;
}

BOOL WINAPI OpenThreadToken(HANDLE threadHandle, DWORD desiredAccess, BOOL openAsSelf, PHANDLE tokenHandle) {
  WINPLAT_INJECT("OpenThreadToken", FALSE);
  if (!tokenHandle) return Fail(ERROR_NOACCESS);
  // The handle is checked before the fixed answer, so a caller can tell a bad handle from a thread
  // without a token. On ERROR_NO_TOKEN callers customarily go on to OpenProcessToken.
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
  if (!returnLength) return Fail(ERROR_NOACCESS);
  // These references stay valid because `token` holds the object until the function returns, even
  // if another thread closes the handle.
  const TokenState& state = *token->state();
  const TokenIdentity& identity = state.identity();

  switch (informationClass) {
    case TokenUser:
      return ReturnRecord(information, informationLength, returnLength, sizeof(TOKEN_USER) + kAccountSidSize,
                          false, [&](BYTE* out) {
                            auto* record = reinterpret_cast<TOKEN_USER*>(out);
                            // The SID sits in the same buffer right behind the record, and the
                            // record holds its absolute address. A caller that copies the bytes
                            // elsewhere must adjust the pointer.
                            record->User.Sid = out + sizeof(TOKEN_USER);
                            WriteAccountSid(record->User.Sid, kUserKind, identity.uid);
                          });
    case TokenOwner:
    case TokenPrimaryGroup: {
      bool owner = informationClass == TokenOwner;
      // Both classes have the same layout, one pointer followed by its SID, so they differ just in
      // the kind and id written: 8 + 16 = 24 bytes with 64-bit pointers.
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
      // The SIDs start after the last array entry. With 64-bit pointers and 3 groups, head is 8 +
      // 3 * 16 = 56, the whole record takes 56 + 3 * 16 = 104 bytes, and the third SID starts at
      // 56 + 32 = 88.
      DWORD head = static_cast<DWORD>(offsetof(TOKEN_GROUPS, Groups) + count * sizeof(SID_AND_ATTRIBUTES));
      return ReturnRecord(information, informationLength, returnLength, head + count * kAccountSidSize, false,
                          [&](BYTE* out) {
                            auto* record = reinterpret_cast<TOKEN_GROUPS*>(out);
                            record->GroupCount = count;
                            for (DWORD i = 0; i < count; ++i) {
                              SID_AND_ATTRIBUTES* entry = &record->Groups[i];
                              entry->Sid = out + head + i * kAccountSidSize;
                              entry->Attributes = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
                              WriteAccountSid(entry->Sid, kGroupKind, groups[i]);
                            }
                          });
    }
    case TokenPrivileges: {
      // Held until the record is filled, since AdjustTokenPrivileges on another thread may erase
      // entries between the count and the copy.
      std::lock_guard<std::mutex> lock(state.mutex());
      const auto& privileges = state.privileges();
      DWORD count = static_cast<DWORD>(privileges.size());
      // With 12-byte entries after a 4-byte count, the 5 privileges of a standard user need 4 + 5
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
  // well as the right to adjust.
  if (previousState && !handles::HasAccess(tokenHandle, TOKEN_QUERY)) return Fail(ERROR_ACCESS_DENIED);
  if (!disableAllPrivileges && !newState) return Fail(ERROR_INVALID_PARAMETER);
  if (previousState && !returnLength) return Fail(ERROR_INVALID_PARAMETER);

  TokenState& state = *token->state();
  std::lock_guard<std::mutex> lock(state.mutex());
  std::vector<TokenPrivilege>& current = state.privileges();

  // Work on a copy, so that a previous-state buffer that is too small leaves the token as it was.
  std::vector<TokenPrivilege> next = current;
  bool notAll = false;
  if (disableAllPrivileges) {
    // Entries and their other attribute bits stay, so a privilege can be enabled again later.
    // newState is ignored in this branch and may be null.
    for (TokenPrivilege& p : next) p.attributes &= ~static_cast<DWORD>(SE_PRIVILEGE_ENABLED);
  } else {
    for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
      const LUID_AND_ATTRIBUTES& request = newState->Privileges[i];
      // The search runs over the working copy, so requests act in order: a privilege removed by
      // one entry is no longer found by a later entry for the same LUID.
      auto held = std::find_if(next.begin(), next.end(), [&](const TokenPrivilege& p) {
        return request.Luid.HighPart == 0 && p.luid == request.Luid.LowPart;
      });
      // A privilege the token lacks does not stop the remaining requests. Nothing here adds an
      // entry, so a removal lasts as long as the state.
      if (held == next.end()) {
        notAll = true;
        continue;
      }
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
  // Compares whole attributes, so a request without effect is left out. If 19 and 23 are both
  // enabled but 23 already was, only {19, 0} is listed, and passing that list back as newState
  // disables 19 again.
  for (const TokenPrivilege& before : current) {
    auto after = std::find_if(next.begin(), next.end(), [&](const TokenPrivilege& p) { return p.luid == before.luid; });
    if (after == next.end() || after->attributes != before.attributes) changed.push_back(before);
  }
  if (previousState) {
    // With no change the record is still the count of zero, so a caller's buffer must hold at
    // least a DWORD.
    DWORD needed = static_cast<DWORD>(
        std::max(sizeof(DWORD), offsetof(TOKEN_PRIVILEGES, Privileges) + changed.size() * sizeof(LUID_AND_ATTRIBUTES)));
    *returnLength = needed;
    if (bufferLength < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    previousState->PrivilegeCount = static_cast<DWORD>(changed.size());
    for (size_t i = 0; i < changed.size(); ++i) {
      previousState->Privileges[i].Luid.LowPart = changed[i].luid;
      previousState->Privileges[i].Luid.HighPart = 0;
      previousState->Privileges[i].Attributes = changed[i].attributes;
    }
  }
  current = std::move(next);
  // The call succeeds even when some privileges were missing, so callers must read the last error
  // after TRUE to learn whether all of them were applied.
  SetLastError(notAll ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid) {
  WINPLAT_INJECT("LookupPrivilegeValueW", FALSE);
  if (!name || !luid) return Fail(ERROR_INVALID_PARAMETER);
  if (!IsLocalSystem(systemName)) return Fail(kServerUnavailable);
  // Searches the table of known names, not a token, and ignores case: "sedebugprivilege" gives 20
  // whether or not the caller holds it.
  for (const PrivilegeName& p : kPrivileges) {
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
  const wchar_t* text = luid->HighPart == 0 ? PrivilegeNameOf(luid->LowPart) : nullptr;
  if (!text) return Fail(ERROR_NO_SUCH_PRIVILEGE);
  DWORD length = static_cast<DWORD>(std::wcslen(text));
  // The length counts the terminator on input and on this failure, but not on success.
  // "SeDebugPrivilege" has 16 characters: a capacity of 16 fails and reports 17, while 17 succeeds
  // and reports 16.
  if (!name || *nameLength <= length) {
    *nameLength = length + 1;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::wmemcpy(name, text, length + 1);
  *nameLength = length;
  return TRUE;
}

BOOL WINAPI IsValidSid(PSID sid) {
  if (!SidValid(sid)) return Fail(ERROR_INVALID_SID);
  return TRUE;
}

DWORD WINAPI GetLengthSid(PSID sid) {
  if (!sid) {
    SetLastError(ERROR_INVALID_SID);
    return 0;
  }
  return SidLength(sid);
}

BOOL WINAPI CopySid(DWORD destinationLength, PSID destination, PSID source) {
  WINPLAT_INJECT("CopySid", FALSE);
  if (!SidValid(source)) return Fail(ERROR_INVALID_SID);
  DWORD length = SidLength(source);
  // The size is judged before the destination, so a null destination with length 0 reports an
  // insufficient buffer rather than an invalid parameter.
  if (destinationLength < length) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (!destination) return Fail(ERROR_INVALID_PARAMETER);
  std::memmove(destination, source, length);
  return TRUE;
}

BOOL WINAPI EqualSid(PSID sid1, PSID sid2) {
  if (!SidValid(sid1) || !SidValid(sid2)) return Fail(ERROR_INVALID_SID);
  // FALSE has two meanings here. Clearing the last error lets the caller tell two differing SIDs
  // from an invalid one.
  SetLastError(ERROR_SUCCESS);
  DWORD length = SidLength(sid1);
  // Equal lengths are required before the comparison, so memcmp does not run past the shorter SID.
  return length == SidLength(sid2) && std::memcmp(sid1, sid2, length) == 0 ? TRUE : FALSE;
}

BOOL WINAPI ConvertSidToStringSidW(PSID sid, LPWSTR* stringSid) {
  WINPLAT_INJECT("ConvertSidToStringSidW", FALSE);
  if (!stringSid) return Fail(ERROR_INVALID_PARAMETER);
  if (!SidValid(sid)) return Fail(ERROR_INVALID_SID);
  const auto* s = static_cast<const SID*>(sid);
  const BYTE* a = s->IdentifierAuthority.Value;
  // Room for the longest valid SID: at most 18 characters up to the authority, then 15
  // sub-authorities of at most 11 characters with their dash, 183 in all plus the terminator.
  char text[256];
  int n;
  // An authority that fits in 32 bits is printed in decimal, so 22 gives "S-1-22"; a larger one is
  // printed as all 12 hexadecimal digits.
  if (a[0] == 0 && a[1] == 0) {
    unsigned long value = (unsigned long)a[2] << 24 | (unsigned long)a[3] << 16 | (unsigned long)a[4] << 8 | a[5];
    n = std::snprintf(text, sizeof text, "S-%u-%lu", s->Revision, value);
  } else {
    n = std::snprintf(text, sizeof text, "S-%u-0x%02X%02X%02X%02X%02X%02X", s->Revision, a[0], a[1], a[2], a[3],
                      a[4], a[5]);
  }
  for (BYTE i = 0; i < s->SubAuthorityCount; ++i) {
    DWORD sub;
    std::memcpy(&sub, reinterpret_cast<const BYTE*>(s) + 8 + 4 * i, sizeof sub);
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "-%u", sub);
  }
  auto* out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (static_cast<size_t>(n) + 1) * sizeof(wchar_t)));
  if (!out) return FALSE;
  // The text is plain ASCII, so widening each character is enough; running to i == n copies the
  // terminator too.
  for (int i = 0; i <= n; ++i) out[i] = static_cast<wchar_t>(text[i]);
  *stringSid = out;
  return TRUE;
}

BOOL WINAPI LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD nameLength,
                             LPWSTR referencedDomainName, LPDWORD domainLength, PSID_NAME_USE use) {
  WINPLAT_INJECT("LookupAccountSidW", FALSE);
  if (!nameLength || !domainLength) return Fail(ERROR_INVALID_PARAMETER);
  if (!SidValid(sid)) return Fail(ERROR_INVALID_SID);
  if (!IsLocalSystem(systemName)) return Fail(kServerUnavailable);
  DWORD kind = 0, id = 0;
  if (!ReadAccountSid(sid, &kind, &id)) return Fail(ERROR_NONE_MAPPED);

  // The account databases: getpwuid_r/getgrgid_r with a buffer grown until the entry fits.
  std::string account;
  std::vector<char> buffer(1024);
  for (;;) {
    int rc;
    if (kind == kUserKind) {
      passwd entry{}, *found = nullptr;
      rc = getpwuid_r(static_cast<uid_t>(id), &entry, buffer.data(), buffer.size(), &found);
      // The name points into `buffer`, so it is copied before the buffer can be resized or go
      // away.
      if (rc == 0 && found) account = found->pw_name;
    } else {
      group entry{}, *found = nullptr;
      rc = getgrgid_r(static_cast<gid_t>(id), &entry, buffer.data(), buffer.size(), &found);
      if (rc == 0 && found) account = found->gr_name;
    }
    // Doubling from 1024 bytes ends at 1 MiB after ten steps. An entry that still does not fit, an
    // unknown id and a failed look-up all leave `account` empty and are reported as not mapped.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    break;
  }
  if (account.empty()) return Fail(ERROR_NONE_MAPPED);

  std::wstring wideName = paths::Widen(account);
  std::wstring domain = LocalHostName();
  DWORD needName = static_cast<DWORD>(wideName.size()) + 1;
  DWORD needDomain = static_cast<DWORD>(domain.size()) + 1;
  // A null buffer counts as capacity 0, so it always takes the sizing path and the copies below
  // see no null pointer. Both lengths are reported even if just one buffer was too small.
  DWORD haveName = name ? *nameLength : 0;
  DWORD haveDomain = referencedDomainName ? *domainLength : 0;
  if (haveName < needName || haveDomain < needDomain) {
    *nameLength = needName;
    *domainLength = needDomain;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::wmemcpy(name, wideName.c_str(), needName);
  std::wmemcpy(referencedDomainName, domain.c_str(), needDomain);
  *nameLength = needName - 1;
  *domainLength = needDomain - 1;
  if (use) *use = kind == kUserKind ? SidTypeUser : SidTypeGroup;
  return TRUE;
}

DWORD WINAPI GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                             PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                             PSECURITY_DESCRIPTOR* securityDescriptor) {
  WINPLAT_INJECT("GetSecurityInfo", GetLastError());
  if (objectType != SE_KERNEL_OBJECT) return ERROR_INVALID_PARAMETER;
  // Access lists are not offered: asking for one is refused outright instead of being answered
  // with an empty result. Errors are returned as the function's value.
  if (securityInfo & ~static_cast<DWORD>(OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION))
    return ERROR_NOT_SUPPORTED;

  TokenIdentity identity;
  if (auto process = ProcessFromHandle(handle)) {
    if (!handles::HasAccess(handle, READ_CONTROL)) return ERROR_ACCESS_DENIED;
    if (!IdentityOfProcess(*process, &identity)) return ERROR_ACCESS_DENIED;
  } else if (auto token = handles::LookupAs<TokenObject>(handle, ObjectType::Token)) {
    if (!handles::HasAccess(handle, READ_CONTROL)) return ERROR_ACCESS_DENIED;
    identity = token->state()->identity();
  } else {
    return ERROR_INVALID_HANDLE;
  }
  bool wantOwner = (securityInfo & OWNER_SECURITY_INFORMATION) != 0;
  bool wantGroup = (securityInfo & GROUP_SECURITY_INFORMATION) != 0;
  // The out pointers refer into the descriptor block, which is freed below when the caller does
  // not take it; they would then dangle, so the combination is refused.
  if (!securityDescriptor && (owner || group || dacl || sacl)) return ERROR_INVALID_PARAMETER;

  // One self-relative descriptor holds both SIDs; the out pointers point into it.
  const DWORD head = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
  DWORD size = head + (wantOwner ? kAccountSidSize : 0) + (wantGroup ? kAccountSidSize : 0);
  // LPTR zeroes the block, and an offset of 0 marks a part as absent. With a 20-byte head and both
  // SIDs the size is 52, the owner at 20 and the group at 36; a group alone sits at 20.
  auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, size));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  auto* descriptor = reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(block);
  descriptor->Revision = SECURITY_DESCRIPTOR_REVISION;
  descriptor->Control = SE_SELF_RELATIVE;
  DWORD at = head;
  if (wantOwner) {
    descriptor->Owner = at;
    WriteAccountSid(block + at, kUserKind, identity.uid);
    at += kAccountSidSize;
  }
  if (wantGroup) {
    descriptor->Group = at;
    WriteAccountSid(block + at, kGroupKind, identity.gid);
  }
  if (owner) *owner = wantOwner ? block + descriptor->Owner : nullptr;
  if (group) *group = wantGroup ? block + descriptor->Group : nullptr;
  if (dacl) *dacl = nullptr;
  if (sacl) *sacl = nullptr;
  // The caller frees this one block and not the owner or group pointers. Without a taker the block
  // is released at once, and the call has served just to check the handle and its rights.
  if (securityDescriptor)
    *securityDescriptor = block;
  else
    LocalFree(block);
  return ERROR_SUCCESS;
}

}  // extern "C"
