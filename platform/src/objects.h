// Internal: the kernel objects behind handles and the process-wide handle table that owns them.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "winplat/types.h"

namespace winplat {

enum class ObjectType { Mutex, Event, Find, Process, Thread, Token, Pipe, File, Snapshot, Profile, Job, Other };

// A kernel object. Handles keep it alive through shared ownership; the object dies with the last
// handle (and any internal reference such as the name table's weak one).
class Object {
 public:
  explicit Object(ObjectType type) : type_(type) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  ObjectType type() const { return type_; }
  // Full kernel name such as "\BaseNamedObjects\Name"; empty for an unnamed object.
  virtual std::wstring KernelName() const { return {}; }
  // Type name as the native layer reports it ("Mutant", "Event", ...).
  virtual const wchar_t* TypeName() const = 0;
  // Waitable objects answer WaitForSingleObject; others fail it with ERROR_INVALID_HANDLE.
  virtual bool Waitable() const { return false; }

 private:
  ObjectType type_;
};

using ObjectPtr = std::shared_ptr<Object>;

// The handle table: one per process, shared by every library that links winplat.
namespace handles {

constexpr DWORD kAllAccess = 0xFFFFFFFF;

// Enters `object` and returns its new handle (never null, never a pseudo handle). `access` is
// the access granted to this handle (each handle has its own, as on Windows).
HANDLE Insert(ObjectPtr object, DWORD flags = 0, DWORD access = kAllAccess);
// The object behind `handle`, or null (last error untouched) when the handle is not open.
ObjectPtr Lookup(HANDLE handle);
// Same, and only when the object has the given type.
template <typename T>
std::shared_ptr<T> LookupAs(HANDLE handle, ObjectType type) {
  ObjectPtr object = Lookup(handle);
  if (!object || object->type() != type) return nullptr;
  return std::static_pointer_cast<T>(object);
}
// Removes the handle; returns the object it held (null when the handle was not open).
ObjectPtr Remove(HANDLE handle);
bool GetFlags(HANDLE handle, DWORD* flags);
// The access granted to `handle`; false when it is not open. Pseudo handles have every right.
bool GetAccess(HANDLE handle, DWORD* access);
// True when `handle` grants at least one of the rights in `anyOf`.
bool HasAccess(HANDLE handle, DWORD anyOf);
bool SetFlags(HANDLE handle, DWORD mask, DWORD flags);
// Number of handles in the table that refer to `object`.
size_t CountFor(const Object* object);
size_t Count();

}  // namespace handles

// Pseudo handles of the calling process and thread.
inline HANDLE CurrentProcessPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
inline HANDLE CurrentThreadPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }

}  // namespace winplat
