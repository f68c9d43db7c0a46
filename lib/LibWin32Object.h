// Roots of the class library: the status record that every operation returns, the base object,
// the owner of one Windows handle, and the assertion that stops the process on a broken precondition.
#pragma once

#include "winplat/win32.h"

#include <string>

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

// Root of the class tree. Objects of the tree own what they hold and are never copied.
class KLibObject {
 public:
  KLibObject() = default;
  KLibObject(const KLibObject&) = delete;
  KLibObject& operator=(const KLibObject&) = delete;
  virtual ~KLibObject();

  // Whether the object holds a live resource.
  virtual bool IsValid() const = 0;
  // Releases what the object holds; the root holds nothing.
  virtual KLibResult Close();
};

// Owner of one Windows handle: closing or destroying the object closes the handle.
class KLibWin32Object : public KLibObject {
 public:
  KLibWin32Object();
  // Takes ownership of a handle, which must be neither null nor INVALID_HANDLE_VALUE.
  explicit KLibWin32Object(HANDLE ownedHandle);
  ~KLibWin32Object() override;

  bool IsValid() const override;
  // Closes the handle; succeeds even when CloseHandle fails (that failure is traced).
  KLibResult Close() override;
  virtual HANDLE GetHandle() const;
  // Closes the current handle and takes ownership of the new one, unchecked.
  virtual KLibResult Attach(HANDLE newHandle);
  // Gives the handle back to the caller without closing it.
  virtual HANDLE Detach();

  // The kernel object's full name, such as \BaseNamedObjects\Name; empty for an unnamed object.
  KLibResult GetName(std::wstring& objectName) const;
  // The first component below \BaseNamedObjects of the object's name.
  KLibResult GetNameRelativeToBaseNamedObjects(std::wstring& objectName) const;
  // The rule behind GetNameRelativeToBaseNamedObjects applied to a full name: pieces between
  // backslashes (empty ones skipped), the first must be "BaseNamedObjects", the second is the result.
  static KLibResult RelativeToBaseNamedObjects(const std::wstring& fullName, std::wstring& objectName);

 protected:
  HANDLE handle;
};
