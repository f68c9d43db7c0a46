// Security identifiers of Linux accounts (S-1-22-1-uid users, S-1-22-2-gid groups): their
// checks, copies and text form, account look-up through the passwd and group databases, and the
// owner and group of process, token and file objects.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "errors.h"
#include "faults.h"
#include "paths.h"
#include "process.h"
#include "sid.h"
#include "token.h"
#include "utf8.h"
#include "winplat/handles.h"
#include "winplat/heap.h"
#include "winplat/security.h"
#include "winplat/text.h"

namespace winplat {

// Converts between Linux uids and gids, account names and 16-byte binary SIDs, and reports who
// owns a process, token or file. The exported calls validate their arguments, then rely on a few
// shared helpers: SidValid guards reads of a caller's SID, WriteAccountSid and ReadAccountSid are
// the two directions of the id mapping, and LocalHostName supplies the domain. Both object queries
// reduce their target to a uid and gid, which OwnerDescriptor packs into a single allocation. Name
// look-ups follow the two-call pattern, where a first call with short buffers learns the sizes
// needed.
std::wstring LocalHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return L"localhost";
  std::string host(name);
  size_t dot = host.find('.');
  if (dot != std::string::npos) host.resize(dot);
  return text::Widen(host);
}

// Host names compare without regard to case, and because LocalHostName cuts at the first dot, a
// fully qualified name of this machine does not match.
bool IsLocalSystem(LPCWSTR systemName) {
  if (!systemName || !*systemName) return true;
  if (systemName[0] == L'\\' && systemName[1] == L'\\') systemName += 2;
  return _wcsicmp(systemName, LocalHostName().c_str()) == 0 || _wcsicmp(systemName, L"localhost") == 0 ||
         std::wcscmp(systemName, L".") == 0;
}

// The caller must provide kAccountSidSize writable bytes. For uid 1000 the result is
// S-1-22-1-1000: an 8-byte header with count 2 and authority 22, then the values 1 and 1000.
void WriteAccountSid(void* at, DWORD kind, DWORD id) {
  auto* sid = static_cast<SID*>(at);
  sid->Revision = SID_REVISION;
  sid->SubAuthorityCount = 2;
  std::memset(sid->IdentifierAuthority.Value, 0, 6);
  sid->IdentifierAuthority.Value[5] = kUnixAuthority;
  DWORD sub[2] = {kind, id};
  std::memcpy(reinterpret_cast<BYTE*>(sid) + 8, sub, sizeof sub);  // SubAuthority[] is variable-length
}

// Reads the count without a null or revision check, so SidValid has to pass first. The outputs are
// written only on success; S-1-22-2-100 gives kind 2 and id 100, while S-1-22-3-100 is refused for
// its kind.
bool ReadAccountSid(PSID psid, DWORD* kind, DWORD* id) {
  const auto* sid = static_cast<const SID*>(psid);
  static const BYTE kUnix[6] = {0, 0, 0, 0, 0, kUnixAuthority};
  if (sid->SubAuthorityCount != 2 || std::memcmp(sid->IdentifierAuthority.Value, kUnix, 6) != 0) return false;
  DWORD sub[2];
  std::memcpy(sub, reinterpret_cast<const BYTE*>(sid) + 8, sizeof sub);
  if (sub[0] != kUserKind && sub[0] != kGroupKind) return false;
  *kind = sub[0];
  *id = sub[1];
  return true;
}

// Eight header bytes plus four per sub-authority, so an account SID gives 8 + 4 * 2 = 16. The
// pointer is dereferenced unchecked.
DWORD SidLength(PSID sid) { return 8 + 4 * static_cast<DWORD>(static_cast<const SID*>(sid)->SubAuthorityCount); }

// Bounding the count also bounds SidLength, which the copy, comparison and text routines depend
// on.
bool SidValid(PSID psid) {
  if (!psid) return false;
  const auto* sid = static_cast<const SID*>(psid);
  return sid->Revision == SID_REVISION && sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

namespace {

// One self-relative descriptor holding the owner and group asked for; the out pointers point into it.
DWORD OwnerDescriptor(uid_t uid, gid_t gid, SECURITY_INFORMATION securityInfo, PSID* owner, PSID* group,
                      PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* securityDescriptor) {
  bool wantOwner = (securityInfo & OWNER_SECURITY_INFORMATION) != 0;
  bool wantGroup = (securityInfo & GROUP_SECURITY_INFORMATION) != 0;
  const DWORD head = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
  // With both parts requested and a 20-byte header, the owner sits at 20, the group at 36 and the
  // block is 52 bytes long.
  DWORD size = head + (wantOwner ? kAccountSidSize : 0) + (wantGroup ? kAccountSidSize : 0);
  // LPTR zeroes the block, so the offsets of parts that are not filled in stay 0, which in a
  // self-relative descriptor means absent.
  auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, size));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  auto* descriptor = reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(block);
  descriptor->Revision = SECURITY_DESCRIPTOR_REVISION;
  descriptor->Control = SE_SELF_RELATIVE;
  DWORD at = head;
  if (wantOwner) {
    descriptor->Owner = at;
    WriteAccountSid(block + at, kUserKind, uid);
    at += kAccountSidSize;
  }
  if (wantGroup) {
    descriptor->Group = at;
    WriteAccountSid(block + at, kGroupKind, gid);
  }
  if (owner) *owner = wantOwner ? block + descriptor->Owner : nullptr;
  if (group) *group = wantGroup ? block + descriptor->Group : nullptr;
  if (dacl) *dacl = nullptr;
  if (sacl) *sacl = nullptr;
  // The caller takes over the block and frees it with LocalFree, which also ends the life of the
  // owner and group pointers. Without a descriptor pointer nobody could free it, so it is released
  // here; both callers refuse that case when another out pointer is given, so no pointer into
  // freed memory is handed out.
  if (securityDescriptor)
    *securityDescriptor = block;
  else
    LocalFree(block);
  return ERROR_SUCCESS;
}

// The uid of a user, or the gid of a group, by its name in the account databases (getpwnam_r and
// getgrnam_r with a buffer grown until the entry fits); false when neither knows the name.
bool AccountByName(const std::string& name, DWORD* kind, DWORD* id) {
  std::vector<char> buffer(1024);
  // Users are tried before groups, so a name present in both databases resolves to the user.
  for (DWORD wanted : {kUserKind, kGroupKind}) {
    for (;;) {
      int rc;
      bool found = false;
      if (wanted == kUserKind) {
        passwd entry{}, *result = nullptr;
        rc = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
        // A return of 0 with a null result means no such entry, so both have to be tested.
        if (rc == 0 && result) {
          found = true;
          *id = result->pw_uid;
        }
      } else {
        group entry{}, *result = nullptr;
        rc = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
        if (rc == 0 && result) {
          found = true;
          *id = result->gr_gid;
        }
      }
      // Doubling runs from 1024 bytes up to 1 MiB. An entry that still does not fit there counts
      // as not found, which keeps the loop finite.
      if (rc == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      if (found) {
        *kind = wanted;
        return true;
      }
      break;
    }
  }
  return false;
}

}  // namespace

}  // namespace winplat

using namespace winplat;

extern "C" {

BOOL WINAPI IsValidSid(PSID sid) {
  if (!SidValid(sid)) return Fail(ERROR_INVALID_SID);
  return TRUE;
}

DWORD WINAPI GetLengthSid(PSID sid) {
  // Zero can signal failure because a SID takes at least its 8 header bytes.
  if (!sid) return Fail(ERROR_INVALID_SID, 0);
  return SidLength(sid);
}

BOOL WINAPI CopySid(DWORD destinationLength, PSID destination, PSID source) {
  WINPLAT_INJECT("CopySid", FALSE);
  if (!SidValid(source)) return Fail(ERROR_INVALID_SID);
  DWORD length = SidLength(source);
  if (destinationLength < length) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (!destination) return Fail(ERROR_INVALID_PARAMETER);
  // memmove keeps the copy correct when source and destination overlap.
  std::memmove(destination, source, length);
  return TRUE;
}

BOOL WINAPI EqualSid(PSID sid1, PSID sid2) {
  if (!SidValid(sid1) || !SidValid(sid2)) return Fail(ERROR_INVALID_SID);
  // FALSE has two meanings here, so the last error is cleared: a caller seeing ERROR_SUCCESS knows
  // the SIDs differ, and ERROR_INVALID_SID means one was malformed.
  SetLastError(ERROR_SUCCESS);
  DWORD length = SidLength(sid1);
  return length == SidLength(sid2) && std::memcmp(sid1, sid2, length) == 0 ? TRUE : FALSE;
}

BOOL WINAPI ConvertSidToStringSidW(PSID sid, LPWSTR* stringSid) {
  WINPLAT_INJECT("ConvertSidToStringSidW", FALSE);
  if (!stringSid) return Fail(ERROR_INVALID_PARAMETER);
  if (!SidValid(sid)) return Fail(ERROR_INVALID_SID);
  const auto* s = static_cast<const SID*>(sid);
  const BYTE* a = s->IdentifierAuthority.Value;
  char text[256];
  int n;
  // An authority that fits in 32 bits prints in decimal, as 22 does; a larger one prints as twelve
  // hex digits.
  if (a[0] == 0 && a[1] == 0) {
    unsigned long value = (unsigned long)a[2] << 24 | (unsigned long)a[3] << 16 | (unsigned long)a[4] << 8 | a[5];
    n = std::snprintf(text, sizeof text, "S-%u-%lu", s->Revision, value);
  } else {
    n = std::snprintf(text, sizeof text, "S-%u-0x%02X%02X%02X%02X%02X%02X", s->Revision, a[0], a[1], a[2], a[3],
                      a[4], a[5]);
  }
  // The 256-byte text buffer suffices because SidValid caps the count at 15, and each part adds at
  // most 11 characters, a dash and ten digits.
  for (BYTE i = 0; i < s->SubAuthorityCount; ++i) {
    DWORD sub;
    std::memcpy(&sub, reinterpret_cast<const BYTE*>(s) + 8 + 4 * i, sizeof sub);
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "-%u", sub);
  }
  auto* out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (static_cast<size_t>(n) + 1) * sizeof(wchar_t)));
  if (!out) return FALSE;
  // Runs through index n to copy the terminator too. The text is pure ASCII, so widening each char
  // is exact. The caller frees the string with LocalFree.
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
      // The entry's strings live in the buffer, so the name is copied out before the buffer goes
      // away.
      if (rc == 0 && found) account = found->pw_name;
    } else {
      group entry{}, *found = nullptr;
      rc = getgrgid_r(static_cast<gid_t>(id), &entry, buffer.data(), buffer.size(), &found);
      if (rc == 0 && found) account = found->gr_name;
    }
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    break;
  }
  // An id without an entry and a failed database read both end here, since each leaves the name
  // empty.
  if (account.empty()) return Fail(ERROR_NONE_MAPPED);

  std::wstring wideName = text::Widen(account);
  std::wstring domain = LocalHostName();
  DWORD needName = static_cast<DWORD>(wideName.size()) + 1;
  DWORD needDomain = static_cast<DWORD>(domain.size()) + 1;
  // A null buffer counts as length 0, and the needed size is at least 1, so the copies below are
  // never reached with a null pointer.
  DWORD haveName = name ? *nameLength : 0;
  DWORD haveDomain = referencedDomainName ? *domainLength : 0;
  // Both sizes are reported even if only one buffer is short, so a single retry is enough. They
  // include the terminator here but exclude it on success: for "alice", 6 and then 5.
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
  // Asking for an access list is refused outright, so OwnerDescriptor can set the dacl and sacl
  // outputs to null.
  if (securityInfo & ~static_cast<DWORD>(OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION))
    return ERROR_NOT_SUPPORTED;

  TokenIdentity identity;
  // The handle is tried as a process first, then as a token; either way it must carry READ_CONTROL
  // before the identity is read.
  if (auto process = ProcessFromHandle(handle)) {
    if (!handles::HasAccess(handle, READ_CONTROL)) return ERROR_ACCESS_DENIED;
    if (!IdentityOfProcess(*process, &identity)) return ERROR_ACCESS_DENIED;
  } else if (auto token = handles::LookupAs<TokenObject>(handle, ObjectType::Token)) {
    if (!handles::HasAccess(handle, READ_CONTROL)) return ERROR_ACCESS_DENIED;
    identity = token->state()->identity();
  } else {
    return ERROR_INVALID_HANDLE;
  }
  if (!securityDescriptor && (owner || group || dacl || sacl)) return ERROR_INVALID_PARAMETER;
  return OwnerDescriptor(identity.uid, identity.gid, securityInfo, owner, group, dacl, sacl, securityDescriptor);
}

DWORD WINAPI GetNamedSecurityInfoW(LPCWSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                                   PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                                   PSECURITY_DESCRIPTOR* securityDescriptor) {
  WINPLAT_INJECT("GetNamedSecurityInfoW", GetLastError());
  if (!objectName || objectType != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  if (securityInfo & ~static_cast<DWORD>(OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION))
    return ERROR_NOT_SUPPORTED;
  if (!securityDescriptor && (owner || group || dacl || sacl)) return ERROR_INVALID_PARAMETER;
  const std::string native = paths::NativeFile(objectName);
  if (native.empty()) return ERROR_PATH_NOT_FOUND;
  struct stat st;
  // stat follows symbolic links, so the owner reported for a link is that of its target.
  if (stat(native.c_str(), &st) != 0) return paths::ErrorFromErrno(errno, native);
  return OwnerDescriptor(st.st_uid, st.st_gid, securityInfo, owner, group, dacl, sacl, securityDescriptor);
}

BOOL WINAPI LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidSize,
                               LPWSTR referencedDomainName, LPDWORD domainSize, PSID_NAME_USE use) {
  WINPLAT_INJECT("LookupAccountNameW", FALSE);
  if (!accountName || !sidSize || !domainSize) return Fail(ERROR_INVALID_PARAMETER);
  if (!IsLocalSystem(systemName)) return Fail(kServerUnavailable);
  std::wstring name(accountName);
  const size_t separator = name.find(L'\\');
  if (separator != std::wstring::npos) {
    const std::wstring domain = name.substr(0, separator);
    name = name.substr(separator + 1);
    // A foreign domain is folded into the name looked up: "CORP\alice" becomes "alice@CORP", while
    // a local or empty domain leaves plain "alice".
    if (!domain.empty() && !IsLocalSystem(domain.c_str())) name += L"@" + domain;
  }
  DWORD kind = 0, id = 0;
  if (name.empty() || !AccountByName(text::Narrow(name.c_str(), name.size()), &kind, &id))
    return Fail(ERROR_NONE_MAPPED);
  const std::wstring domain = LocalHostName();
  const DWORD needDomain = static_cast<DWORD>(domain.size()) + 1;
  const DWORD haveSid = sid ? *sidSize : 0;
  const DWORD haveDomain = referencedDomainName ? *domainSize : 0;
  // Nothing is written to the SID or domain buffer until both are large enough; as in
  // LookupAccountSidW, null buffers fall into this branch.
  if (haveSid < kAccountSidSize || haveDomain < needDomain) {
    *sidSize = kAccountSidSize;
    *domainSize = needDomain;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  WriteAccountSid(sid, kind, id);
  std::wmemcpy(referencedDomainName, domain.c_str(), needDomain);
  *sidSize = kAccountSidSize;
  *domainSize = needDomain - 1;
  if (use) *use = kind == kUserKind ? SidTypeUser : SidTypeGroup;
  return TRUE;
}

}  // extern "C"
