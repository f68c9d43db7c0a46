// The status record and the assertion of the class library.
#include "LibResult.h"

namespace {

// The file name without its directories, so that the assertion line stays short.
const char* BaseName(const char* path) {
  if (path == nullptr) {
    return "";
  }
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') {
      base = p + 1;
    }
  }
  return base;
}

}  // namespace

void KLibAssertionFailed(const char* file, int line) {
  fprintf(stderr, "ASSERTION FAILED: file: %s line %d\n", BaseName(file), line);
  fflush(stderr);
  abort();
}

KLibResult::KLibResult()
    : kind(KLIB_KIND_NOT_SET), code(0), detailC(0), detailA(0), detailB(0), reserved1(0), reserved2(0) {}

void KLibResult::Set(LONG newKind, DWORD newCode, DWORD newDetailA, DWORD newDetailB, DWORD newDetailC) {
  kind = newKind;
  code = newCode;
  detailC = newDetailC;
  detailA = newDetailA;
  detailB = newDetailB;
  reserved1 = 0;
  reserved2 = 0;
}

void KLibResult::SetSuccess() {
  kind = KLIB_KIND_SUCCESS;
  code = 0;
}
