// What a reload changes, worked out from the running configuration and the new one alone: the
// engine applies the plan, and tests check it without an engine.
#pragma once

#include <string>
#include <vector>

#include "config.h"

namespace kivoagent {

struct ResourcePlan {
  enum class Kind { Removed, Added, Kept };
  Kind kind = Kind::Kept;
  std::string name;
  // Kept: what differs, from the next call on ("MQUser \"a\" -> \"b\"", a secret by its name
  // alone, "AutoStart false", "RestartLimit 1 -> 2"); empty when nothing does.
  std::vector<std::string> changes;
};

struct ReloadPlan {
  // "WebSphereMQ MonitorTimeout 60 -> 45", for the types in both configurations.
  std::vector<std::string> timeoutChanges;
  // "WebSphereMQ MonitorInterval 10, OfflineMonitorInterval 30" when either interval changed.
  std::vector<std::string> intervalChanges;
  // Types whose agent path changed: the running agent stays until the host is restarted.
  std::vector<std::string> agentPathChanges;
  // The removed resources first, then the next configuration's resources, each in name order.
  std::vector<ResourcePlan> resources;
};

ReloadPlan PlanReload(const Config& previous, const Config& next);

}  // namespace kivoagent
