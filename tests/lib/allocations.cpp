// The test program's allocation functions: the C library's own, counted per thread on the way.
#include "allocations.h"

#include <cstdlib>

#if KIVO_ALLOCATIONS_COUNTED

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
}

namespace {

// Initial-exec: reading it never allocates, so the allocation functions may use it.
__attribute__((tls_model("initial-exec"))) thread_local size_t t_allocations = 0;

}  // namespace

extern "C" void* malloc(size_t size) {
  ++t_allocations;
  return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) {
  ++t_allocations;
  return __libc_calloc(count, size);
}

extern "C" void* realloc(void* block, size_t size) {
  ++t_allocations;
  return __libc_realloc(block, size);
}

namespace testsupport {

size_t ThreadAllocations() { return t_allocations; }

}  // namespace testsupport

#else

namespace testsupport {

size_t ThreadAllocations() { return 0; }

}  // namespace testsupport

#endif
