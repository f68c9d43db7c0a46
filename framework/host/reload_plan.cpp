// Comparing two configurations: attributes by the type file (defaults filled in, secrets never
// shown), then the engine's own keys.
#include "reload_plan.h"

namespace kivoagent {

// Compares a previous configuration with the next one and returns the differences as a plan;
// neither input is modified and nothing is applied here. Types come first, giving timeout,
// interval and agent path changes for those present in both configurations. Resources follow,
// matched by name: removals are listed ahead of the added and kept ones, which share one pass over
// the next configuration.
ReloadPlan PlanReload(const Config& previous, const Config& next) {
  ReloadPlan plan;
  for (const auto& [typeName, type] : next.types) {
    auto old = previous.types.find(typeName);
    if (old == previous.types.end()) {
      continue;  // a type new to the host gets its timeouts when its agent starts
    }
    // Only timeouts set in the next configuration are visited, so one that was merely dropped adds
    // no entry.
    for (const auto& [attribute, seconds] : type.timeouts) {
      auto was = old->second.timeouts.find(attribute);
      if (was != old->second.timeouts.end() && was->second == seconds) {
        continue;
      }
      plan.timeoutChanges.push_back(typeName + " " + attribute + " " +
                                    (was == old->second.timeouts.end() ? "unset" : std::to_string(was->second)) +
                                    " -> " + std::to_string(seconds));
    }
    // A change to either interval reports the new values of both.
    if (old->second.monitorInterval != type.monitorInterval ||
        old->second.offlineMonitorInterval != type.offlineMonitorInterval) {
      plan.intervalChanges.push_back(typeName + " MonitorInterval " + std::to_string(type.monitorInterval) +
                                     ", OfflineMonitorInterval " + std::to_string(type.offlineMonitorInterval));
    }
    if (old->second.agentPath != type.agentPath) {
      plan.agentPathChanges.push_back(typeName);
    }
  }

  // Needs its own pass, because the loop over the next configuration never meets a name that is
  // gone.
  for (const auto& [name, resource] : previous.resources) {
    if (next.resources.count(name) == 0) {
      plan.resources.push_back({ResourcePlan::Kind::Removed, name, {}});
    }
  }
  for (const auto& [name, resource] : next.resources) {
    auto old = previous.resources.find(name);
    if (old == previous.resources.end()) {
      plan.resources.push_back({ResourcePlan::Kind::Added, name, {}});
      continue;
    }
    ResourcePlan kept{ResourcePlan::Kind::Kept, name, {}};
    // The next type definition supplies defaults for both sides: with a default of "5", going from
    // unset to an explicit "5" is no change. The at() call throws if the resource's type is
    // missing from next.types.
    for (const TypeAttribute& attribute : next.types.at(resource.type).definition->attributes) {
      auto before = old->second.values.find(attribute.name);
      auto after = resource.values.find(attribute.name);
      const std::string was = before == old->second.values.end() ? attribute.defaultValue : before->second;
      const std::string now = after == resource.values.end() ? attribute.defaultValue : after->second;
      if (was == now) {
        continue;
      }
      // A secret is named, never shown, in either form.
      kept.changes.push_back(attribute.secret ? attribute.name
                                              : attribute.name + " \"" + was + "\" -> \"" + now + "\"");
    }
    if (old->second.autoStart != resource.autoStart) {
      kept.changes.push_back(std::string("AutoStart ") + (resource.autoStart ? "true" : "false"));
    }
    if (old->second.restartLimit != resource.restartLimit) {
      kept.changes.push_back("RestartLimit " + std::to_string(old->second.restartLimit) + " -> " +
                             std::to_string(resource.restartLimit));
    }
    // Added even when nothing differs, so an empty change list marks a resource with no difference
    // found.
    plan.resources.push_back(kept);
  }
  return plan;
}

}  // namespace kivoagent
