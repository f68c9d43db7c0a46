// Internal: the SIDs of Linux accounts and the name of the local system, shared by the token and
// the SID services.
#pragma once

#include <string>

#include "winplat/security.h"

namespace winplat {

// Linux accounts live under the authority 22: S-1-22-1-uid for users, S-1-22-2-gid for groups.
constexpr BYTE kUnixAuthority = 22;
constexpr DWORD kUserKind = 1;
constexpr DWORD kGroupKind = 2;
constexpr DWORD kAccountSidSize = 8 + 2 * sizeof(DWORD);
// What a call naming another system fails with (RPC_S_SERVER_UNAVAILABLE).
constexpr DWORD kServerUnavailable = 1722;

// Writes the account SID of `kind` (kUserKind or kGroupKind) and `id` at `at` (kAccountSidSize bytes).
void WriteAccountSid(void* at, DWORD kind, DWORD id);
// The kind (user or group) and id of an account SID; false for any other SID.
bool ReadAccountSid(PSID psid, DWORD* kind, DWORD* id);
DWORD SidLength(PSID sid);
bool SidValid(PSID psid);
// The short local host name, which names the local "domain" of every account.
std::wstring LocalHostName();
// Null, empty and the local host (also as "\\host") name this system.
bool IsLocalSystem(LPCWSTR systemName);

}  // namespace winplat
