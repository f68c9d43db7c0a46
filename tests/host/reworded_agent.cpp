// Another agent library for the WebSphereMQ type, as `agent` may name one: its monitor answers
// offline and traces the end of its process check in words of its own, so a test sees what the
// OCF adapter makes of an offline answer it cannot back with the process check's own account.
#include "kivoagfw.h"

namespace {

int Monitor(const char*, KivoAgArgList) {
  KivoAgResLogMsg2(KIVOAG_TAG_TRACE, "ProcessCheck", "otheragent", 1, 0,
                   L"ProcessCheck::Leaving the process check with state [100].");
  return 0;  // offline
}

unsigned int Online(const char*, KivoAgArgList) { return 1; }
unsigned int Offline(const char*, KivoAgArgList) { return 1; }
unsigned int Clean(const char*, int, KivoAgArgList) { return 1; }
void Shutdown() {}

}  // namespace

extern "C" __attribute__((visibility("default"))) void KivoAgStartup() {
  static const KivoAgEPStruct table = {nullptr, nullptr, nullptr, Monitor, Online, Offline,
                                       nullptr, nullptr, Clean,   Shutdown};
  KivoAgRegisterEPStruct(1, &table);
}
