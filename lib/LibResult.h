// The status record that every operation of the class library returns, and the assertion that
// stops the process on a broken precondition.
#pragma once

#include "winplat/win32.h"

// Writes "ASSERTION FAILED: file: <file> line <line>" to standard error and stops the process.
[[noreturn]] void KLibAssertionFailed(const char* file, int line);

// Checks a precondition; a violated one is a programming error and ends the process in order.
// A text may be joined to the condition with && to name the check in the source.
#define KLIB_ASSERT(condition)                      \
  do {                                              \
    if (!(condition)) {                             \
      KLibAssertionFailed(__FILE__, __LINE__);      \
    }                                               \
  } while (0)

// Facilities of KLibResult::kind.
enum KLibResultKind : LONG {
  KLIB_KIND_NOT_SET = -1,
  KLIB_KIND_SUCCESS = 0,
  KLIB_KIND_AGENT = 1,        // the agent framework or the agent's own checks
  KLIB_KIND_WIN32 = 2,        // a Win32 error code
  KLIB_KIND_CLUSTER_API = 33  // the cluster API's last-error record
};

// Outcome of an operation, returned by value: seven 32-bit words, copied whole.
class KLibResult {
 public:
  KLibResult();

  // Stores kind and code; the detail values go to words 4, 5 and 3; words 6 and 7 are cleared.
  void Set(LONG newKind, DWORD newCode, DWORD detailA = 0, DWORD detailB = 0, DWORD detailC = 0);
  // Success with code 0; the detail words are left as they are.
  void SetSuccess();

  LONG GetKind() const { return kind; }
  DWORD GetCode() const { return code; }
  bool Succeeded() const { return kind == KLIB_KIND_SUCCESS; }
  // Also true for a record that was never set.
  bool Failed() const { return kind != KLIB_KIND_SUCCESS; }

 private:
  LONG kind;
  DWORD code;
  DWORD detailC;
  DWORD detailA;
  DWORD detailB;
  DWORD reserved1;
  DWORD reserved2;
};

static_assert(sizeof(KLibResult) == 7 * 4, "KLibResult is seven 32-bit words");
