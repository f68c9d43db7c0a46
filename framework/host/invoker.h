// The one way the host loads an agent and calls its entry points, shared by `run`, `call` and
// `ocf`: the agent is loaded and started once per process, every call gets its argument list
// from the type file and the resource's values, and its budget from the type's timeouts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "kivoagfw_host.h"

namespace kivoagent {

// The framework's resource states, as the monitor entry point returns them.
const int64_t kStateOffline = 0;
const int64_t kStateOnline = 1;
const int64_t kStateUnknown = 2;

// "online", "offline" or "unknown": what a monitor result says of the resource.
const char* StateWord(int64_t state);

// The values of the attributes the host keeps (State and IState), as text.
struct HostValues {
  std::string state = "0";
  std::string internalState = "0";
};

struct CallOutcome {
  bool called = false;     // false: the agent registered no such entry point
  int64_t result = 0;      // the entry point's return value (monitor: a state above)
  uint64_t elapsedMs = 0;  // on the platform's clock
};

class AgentInvoker {
 public:
  // Sets the type's timeouts in the cluster's view (the agent reads them during start-up), loads
  // the type's agent and calls KivoAgStartup. Null, with the reason in *error, when the agent
  // cannot be loaded, an agent was already started in this process (the agent sets process-wide
  // security during start-up, which cannot be set twice), or the agent registered none of the
  // entry points in `needed`; an agent that was started is shut down again then. The library is
  // opened once by the rule of OpenTrusted (safe_open.h), checked on that descriptor and loaded
  // from it; a caller that opened it so already passes its descriptor (kept open: the caller's).
  static std::unique_ptr<AgentInvoker> Start(const ResourceType& type,
                                             const std::vector<kivoagfw::EntryPoint>& needed,
                                             std::string* error, int libraryFd = -1);
  ~AgentInvoker();
  AgentInvoker(const AgentInvoker&) = delete;
  AgentInvoker& operator=(const AgentInvoker&) = delete;

  const std::string& AgentPath() const;
  const std::string& TypeName() const { return type_; }
  const TypeDefinition& Definition() const { return *definition_; }
  bool Has(kivoagfw::EntryPoint entryPoint) const;

  // Sets a type's timeouts as the cluster would; a changed value reaches the agent through its
  // change callbacks, on this thread. Returns the changes as "OnlineTimeout 300 -> 200".
  std::vector<std::string> SetTimeouts(const ResourceType& type);
  // The budget of an entry point, from the type's timeout as the cluster holds it; 0 when none.
  int64_t BudgetMs(kivoagfw::EntryPoint entryPoint) const;

  // The argument list of a resource in the type's order: configured values, the defaults of the
  // rest, and the host's own values for the attributes it keeps.
  static std::vector<std::string> Arguments(const TypeDefinition& type, const Resource& resource,
                                            const HostValues& host);

  // Calls an entry point for a resource on the calling thread. The clean reason goes to clean only.
  CallOutcome Call(kivoagfw::EntryPoint entryPoint, const Resource& resource, const HostValues& host,
                   int cleanReason = 0);

  // Calls the agent's shutdown entry point, once; later calls do nothing.
  void Shutdown();

 private:
  AgentInvoker() = default;

  std::string type_;
  std::shared_ptr<const TypeDefinition> definition_;
  std::unique_ptr<kivoagfw::AgentLibrary> agent_;
  bool shutDown_ = false;
};

}  // namespace kivoagent
