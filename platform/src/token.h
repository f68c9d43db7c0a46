// Internal: access-token objects (an account's uid, gids and privileges) and the calls through
// which logon and process creation as another account make and read them.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <vector>

#include "objects.h"
#include "winplat/security.h"

namespace winplat {

// The account a token stands for.
struct TokenIdentity {
  uid_t uid = 0;
  gid_t gid = 0;                // primary group
  std::vector<gid_t> groups;    // supplementary groups, as initgroups would set them
};

struct TokenPrivilege {
  DWORD luid;        // the privilege's identifier (LowPart; HighPart is always 0)
  DWORD attributes;  // SE_PRIVILEGE_* bits
};

// The state that all handles to one token share: the identity is fixed at creation, the
// privileges change through AdjustTokenPrivileges.
class TokenState {
 public:
  explicit TokenState(TokenIdentity identity);
  const TokenIdentity& identity() const { return identity_; }
  std::mutex& mutex() const { return mutex_; }
  // Guarded by mutex().
  std::vector<TokenPrivilege>& privileges() { return privileges_; }
  const std::vector<TokenPrivilege>& privileges() const { return privileges_; }

 private:
  TokenIdentity identity_;
  mutable std::mutex mutex_;
  std::vector<TokenPrivilege> privileges_;
};

class TokenObject : public Object {
 public:
  explicit TokenObject(std::shared_ptr<TokenState> state)
      : Object(ObjectType::Token), state_(std::move(state)) {}
  const wchar_t* TypeName() const override { return L"Token"; }
  const std::shared_ptr<TokenState>& state() const { return state_; }

 private:
  std::shared_ptr<TokenState> state_;
};

// A new token for the account (its own privilege state: root holds the administrator
// privileges, SeDebugPrivilege among them, disabled; other accounts the standard user's), entered
// in the handle table with `access` (generic rights mapped). For LogonUserW.
HANDLE CreateTokenHandle(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                         DWORD access = TOKEN_ALL_ACCESS);

// The token behind a handle. With `neededAccess` the handle must grant one of those rights.
// Null with *error ERROR_INVALID_HANDLE (no token handle) or ERROR_ACCESS_DENIED.
std::shared_ptr<TokenObject> TokenFromHandle(HANDLE handle, DWORD neededAccess, DWORD* error);

// The account of a token handle and the access the handle grants; false (last error untouched)
// when the handle is no token. For process creation as another account.
bool TokenIdentityFromHandle(HANDLE handle, TokenIdentity* identity, DWORD* access = nullptr);

// The generic rights of `access` mapped to the token's specific rights.
DWORD MapTokenAccess(DWORD access);

class ProcessObject;
// The account of a process object, read while it is still the process the object names; false
// when it is gone or its identifier names another process now.
bool IdentityOfProcess(const ProcessObject& process, TokenIdentity* identity);

}  // namespace winplat
