// The resource type's timeouts as the agent knows them, read by the operations and stored by
// start-up and the cluster's change callbacks.
#include "webspheremqstate.h"

#include <atomic>

namespace {
std::atomic<int> g_OnlineTimeout(300);
std::atomic<int> g_OfflineTimeout(300);
std::atomic<int> g_MonitorTimeout(60);
std::atomic<int> g_CleanTimeout(120);
}  // namespace

int GetOnlineTimeout() {
  return g_OnlineTimeout.load();
}
int GetOfflineTimeout() {
  return g_OfflineTimeout.load();
}
int GetMonitorTimeout() {
  return g_MonitorTimeout.load();
}
int GetCleanTimeout() {
  return g_CleanTimeout.load();
}

void SetOnlineTimeout(int seconds) {
  g_OnlineTimeout.store(seconds);
}
void SetOfflineTimeout(int seconds) {
  g_OfflineTimeout.store(seconds);
}
void SetMonitorTimeout(int seconds) {
  g_MonitorTimeout.store(seconds);
}
void SetCleanTimeout(int seconds) {
  g_CleanTimeout.store(seconds);
}
