// What the engine shows of itself, rendered from a snapshot: the state file's JSON, the live
// status lines of a terminal, and what a shutdown is still waiting for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "resource_machine.h"

namespace kivoagent {

struct EngineSnapshot {
  int pid = 0;
  std::string configPath;
  int reloads = 0;
  int failedReloads = 0;
  bool shuttingDown = false;
  uint64_t nowMs = 0;  // the platform's tick count when the snapshot was taken
  struct Entry {
    ResourceStatus status;
    bool removed = false;   // taken out by a reload, going offline
    bool finished = false;  // its thread has ended
  };
  std::vector<Entry> resources;  // the configured ones in name order, then the removed ones
};

std::string RenderStateJson(const EngineSnapshot& snapshot);
std::vector<std::string> RenderStatusLines(const EngineSnapshot& snapshot);
// "mq1 (monitor call, 1.0 s of 60.0 s), mq2 (online, between calls)", or "the agent's shutdown"
// once every resource's thread has ended.
std::string RenderWaiting(const EngineSnapshot& snapshot);

}  // namespace kivoagent
