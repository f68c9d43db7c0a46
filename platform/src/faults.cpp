// Injected failures of named platform calls, armed by tests through winplat/testing.h.
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "faults.h"
#include "winplat/testing.h"

// A build without the test controls has no failures to arm.
#ifndef WINPLAT_NO_TEST_CONTROLS

namespace winplat::faults {
namespace {

// Keeps a table of failures by call name, which FailCall fills and Take consumes under one mutex.
// An atomic count of the entries lets Take return without locking while nothing is armed, so code
// that adds or removes entries must adjust the count as well.
struct Fault {
  DWORD error = 0;
  int remaining = 0;  // < 0: every call
};

std::mutex g_mutex;
// Never deleted, so calls made while static objects are being destroyed still find a table.
std::map<std::string, Fault>* g_faults = new std::map<std::string, Fault>;
std::atomic<int> g_armed{0};  // number of entries in g_faults: the common path reads only this

}  // namespace

bool Take(const char* name, DWORD* error) {
  if (g_armed.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_faults->find(name);
  if (it == g_faults->end()) return false;
  *error = it->second.error;
  // With 2 remaining, two calls fail and the second erases the entry; a negative count skips this
  // and stays armed.
  if (it->second.remaining > 0 && --it->second.remaining == 0) {
    g_faults->erase(it);
    g_armed.fetch_sub(1, std::memory_order_release);
  }
  return true;
}

}  // namespace winplat::faults

namespace winplat::testing {

using namespace winplat::faults;

void FailCall(const char* name, DWORD error, int times) {
  if (!name || times == 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto [it, inserted] = g_faults->insert_or_assign(name, Fault{error, times});
  (void)it;
  // Arming a name again replaces its entry, so the count rises only for a new name.
  if (inserted) g_armed.fetch_add(1, std::memory_order_release);
}

int PendingFailures(const char* name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_faults->find(name ? name : "");
  return it == g_faults->end() ? 0 : it->second.remaining;
}

void ClearFaults() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_faults->clear();
  g_armed.store(0, std::memory_order_release);
}

}  // namespace winplat::testing

#endif  // WINPLAT_NO_TEST_CONTROLS
