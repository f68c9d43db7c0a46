// The root object of the class library, which holds nothing.
#include "LibObject.h"

KLibObject::~KLibObject() = default;

KLibResult KLibObject::Close() {
  KLibResult result;
  result.SetSuccess();
  return result;
}
