// Root of the class tree of the class library.
#pragma once

#include "LibResult.h"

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
