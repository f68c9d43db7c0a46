// A library of another user that poses as an agent: it says so on standard error the moment it is
// loaded, so a test sees at once whether the host ever ran it.
#include <unistd.h>

namespace {

__attribute__((constructor)) void SayLoaded() {
  static const char kText[] = "the user's library ran inside the host\n";
  if (write(2, kText, sizeof(kText) - 1) < 0) {
    // Nothing to do: the test then sees no line and fails on what the host did instead.
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void KivoAgStartup() {}
