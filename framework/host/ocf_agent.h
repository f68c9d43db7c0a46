// The agent as one OCF action uses it: loaded once through the host's invoker with the action's
// budgets, called with the resource's parameters (some replaced for a call), each call's records
// kept for the action to read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent_words.h"
#include "invoker.h"
#include "kivoagfw_host.h"
#include "logsinks.h"
#include "ocf_budget.h"
#include "ocf_exit.h"
#include "ocf_parameters.h"
#include "typefile.h"

namespace kivoagent::ocf {

// What one entry-point call gave and what the agent logged during it.
struct CallRecord {
  int64_t result = -1;
  int64_t elapsedMs = 0;  // on the platform's clock
  agent_words::AgentReport report;

  // Nothing of the queue manager runs here: the call answered offline and its process check said
  // it found nothing. Without that evidence something may still run.
  bool Down() const {
    return result == kStateOffline && report.Seen() == agent_words::AgentReport::Processes::kNone;
  }
};

// The agent loaded for one action through the host's one invoker: the action's budgets as the
// type's timeouts before start-up, its numbered messages and dumps to standard error in the text
// log format, and each call's records captured to decide the outcome.
class Agent {
 public:
  Agent(const TypeDefinition& type, const Parameters& parameters, FILE* err);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  std::optional<Problem> Load(const Budgets& budgets);

  // Sets one of the type's timeouts for the calls that follow, as the cluster would change it.
  void Budget(const char* timeout, int32_t seconds);

  // Calls an entry point with the resource's values, some of them replaced for this call.
  CallRecord Call(kivoagfw::EntryPoint entryPoint, const std::map<std::string, std::string>& replaced = {},
                  int reason = 0);

 private:
  const TypeDefinition& type_;
  const Parameters& parameters_;
  std::shared_ptr<kivoagfw::CaptureSink> capture_;
  std::shared_ptr<StreamSink> stream_;
  std::unique_ptr<AgentInvoker> invoker_;
};

// The look of a stop at the process table: a monitor that only looks, given valid neutral values
// for what the process check does not read (the version, the domain, the password, and the
// account when none is given: one whose processes count whatever the account), so that a stop
// learns whether anything of the queue manager runs however unusable those attributes are. A
// given account is kept: it may decide whose processes count.
CallRecord LookAtProcesses(Agent& agent, const TypeDefinition& type, const Parameters& parameters);

}  // namespace kivoagent::ocf
