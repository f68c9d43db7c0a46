// Counts the calling thread's heap allocations, for tests of code that must not allocate.
#pragma once

#include <cstddef>

namespace testsupport {

// Allocations (malloc, calloc, realloc, and so every operator new) made by this thread so far.
size_t ThreadAllocations();

}  // namespace testsupport
