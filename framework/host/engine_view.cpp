// Rendering the engine's snapshot; nothing here reads a clock or takes a lock.
#include "engine_view.h"

#include <cstdio>

#include "json.h"

namespace kivoagent {

// Tick compares this text with the last one it wrote and leaves the state file alone when they
// match. The snapshot's time therefore goes in only as a running call's elapsedMs: with no call in
// progress, the passing of time alone does not cause a rewrite.
std::string RenderStateJson(const EngineSnapshot& snapshot) {
  std::string json = "{\"pid\":" + std::to_string(snapshot.pid);
  json += ",\"config\":" + JsonQuote(snapshot.configPath);
  json += ",\"reloads\":" + std::to_string(snapshot.reloads);
  json += ",\"failedReloads\":" + std::to_string(snapshot.failedReloads);
  json += std::string(",\"shuttingDown\":") + (snapshot.shuttingDown ? "true" : "false");
  json += ",\"resources\":[";
  bool first = true;
  for (const EngineSnapshot::Entry& entry : snapshot.resources) {
    const ResourceStatus& run = entry.status;
    json += first ? "{" : ",{";
    first = false;
    json += "\"name\":" + JsonQuote(run.name);
    json += ",\"state\":" + JsonQuote(PhaseName(run.phase));
    json += std::string(",\"removed\":") + (entry.removed ? "true" : "false");
    json += ",\"monitors\":" + std::to_string(run.monitors);
    json += ",\"faults\":" + std::to_string(run.faults);
    json += ",\"restarts\":" + std::to_string(run.restarts);
    json += ",\"restartLimit\":" + std::to_string(run.restartLimit);
    // An empty call name means that the resource is between calls. A null here lets a reader tell
    // that from a call that has run for 0 ms.
    if (run.call.empty()) {
      json += ",\"call\":null";
    } else {
      json += ",\"call\":{\"entryPoint\":" + JsonQuote(run.call) +
              ",\"elapsedMs\":" + std::to_string(snapshot.nowMs - run.callStartMs) +
              ",\"budgetMs\":" + std::to_string(run.callBudgetMs) + "}";
    }
    json += ",\"trace\":" + JsonQuote(run.lastTrace);
    json += ",\"lastCall\":" + JsonQuote(run.lastCall);
    json += ",\"lastResult\":" + std::to_string(run.lastResult) + "}";
  }
  return json + "]}\n";
}

std::vector<std::string> RenderStatusLines(const EngineSnapshot& snapshot) {
  std::vector<std::string> lines;
  for (const EngineSnapshot::Entry& entry : snapshot.resources) {
    const ResourceStatus& run = entry.status;
    char head[160];
    // The widths are minimums that line up the columns: a name of 15 characters is printed whole
    // and pushes its phase to the right. Only the buffer cuts, after 159 characters, and what is
    // appended to the string below has no such limit.
    snprintf(head, sizeof(head), "%-12s %-9s", run.name.c_str(), PhaseName(run.phase));
    std::string line = head;
    if (run.call.empty()) {
      // With 2 restarts used of a limit of 3, the line ends in "restarts 2/3".
      line += " monitors " + std::to_string(run.monitors) + ", faults " + std::to_string(run.faults) +
              ", restarts " + std::to_string(run.restarts) + "/" + std::to_string(run.restartLimit);
    } else {
      line += " " + run.call + " " + Seconds(snapshot.nowMs - run.callStartMs) + "/" +
              Seconds(static_cast<uint64_t>(run.callBudgetMs)) + "  " + run.lastTrace;
    }
    lines.push_back(line);
  }
  return lines;
}

std::string RenderWaiting(const EngineSnapshot& snapshot) {
  std::vector<std::string> waits;
  // The removed ones first: they were asked to stop before the shutdown began.
  for (bool removed : {true, false}) {
    for (const EngineSnapshot::Entry& entry : snapshot.resources) {
      const ResourceStatus& run = entry.status;
      // A finished run stays in the engine's list until the process ends, so it has to be skipped
      // here or it would be reported as still waited for.
      if (entry.finished || entry.removed != removed) {
        continue;
      }
      if (run.call.empty()) {
        waits.push_back(run.name + " (" + PhaseName(run.phase) + ", between calls)");
      } else {
        waits.push_back(run.name + " (" + run.call + " call, " + Seconds(snapshot.nowMs - run.callStartMs) + " of " +
                        Seconds(static_cast<uint64_t>(run.callBudgetMs)) + ")");
      }
    }
  }
  std::string text;
  for (size_t i = 0; i < waits.size(); ++i) {
    text += (i == 0 ? "" : ", ") + waits[i];
  }
  // With each resource finished, only the agent's shutdown is left, which Run starts after joining
  // their threads.
  return waits.empty() ? "the agent's shutdown" : text;
}

}  // namespace kivoagent
