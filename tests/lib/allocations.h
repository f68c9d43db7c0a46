// Counts the calling thread's heap allocations, for tests of code that must not allocate.
#pragma once

#include <cstddef>

// A sanitizer brings its own allocator, which the counting functions would go around; a Windows
// build has no C library allocator underneath to count on the way.
#if defined(_WIN32)
#define KIVO_ALLOCATIONS_COUNTED 0
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIVO_ALLOCATIONS_COUNTED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KIVO_ALLOCATIONS_COUNTED 0
#endif
#endif
#ifndef KIVO_ALLOCATIONS_COUNTED
#define KIVO_ALLOCATIONS_COUNTED 1
#endif

namespace testsupport {

// False in sanitizer and Windows builds, where nothing is counted.
constexpr bool kAllocationsCounted = KIVO_ALLOCATIONS_COUNTED != 0;

// Allocations (malloc, calloc, realloc, and so every operator new) made by this thread so far.
size_t ThreadAllocations();

}  // namespace testsupport
