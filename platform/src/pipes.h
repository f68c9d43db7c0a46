// Internal: file-descriptor objects behind pipe and standard handles.
#pragma once

#include "objects.h"

namespace winplat {

// One end of a pipe, or a standard stream: the object owns its descriptor unless `owned` is false.
class FdObject : public Object {
 public:
  FdObject(ObjectType type, int fd, bool owned) : Object(type), fd_(fd), owned_(owned) {}
  ~FdObject() override;
  const wchar_t* TypeName() const override { return L"File"; }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

// The descriptor behind a pipe or file handle, or -1 (last error set) for any other handle.
int FdFromHandle(HANDLE handle);

}  // namespace winplat
