// Loading and calling the agent for one OCF action, with its records captured per call.
#include "ocf_agent.h"

#include "ocf.h"

namespace kivoagent::ocf {

namespace words = agent_words;

// Only references to type and parameters are kept, so both must outlive the agent. The stream sink
// does not own err, which stays open for the lines the action writes itself.
Agent::Agent(const TypeDefinition& type, const Parameters& parameters, FILE* err)
    : type_(type), parameters_(parameters), capture_(std::make_shared<kivoagfw::CaptureSink>()),
      stream_(std::make_shared<StreamSink>(err, false, LogFormat::Text, false)) {
  kivoagfw::AddSink(capture_);
  kivoagfw::AddSink(stream_);
}

// The invoker is null when Load failed or never ran. It is shut down while both sinks are still
// registered, so records logged during the shutdown still reach err.
Agent::~Agent() {
  if (invoker_) {
    invoker_->Shutdown();
  }
  kivoagfw::RemoveSink(capture_);
  kivoagfw::RemoveSink(stream_);
}

// Must succeed before Budget or Call, which use the invoker without checking it.
std::optional<Problem> Agent::Load(const Budgets& budgets) {
  ResourceType resourceType;
  resourceType.name = type_.name;
  resourceType.agentPath = parameters_.agentPath;
  resourceType.definition = std::make_shared<const TypeDefinition>(type_);
  resourceType.timeouts = budgets;
  std::string error;
  invoker_ = AgentInvoker::Start(resourceType,
                                 {kivoagfw::EntryPoint::Monitor, kivoagfw::EntryPoint::Online,
                                  kivoagfw::EntryPoint::Offline, kivoagfw::EntryPoint::Clean},
                                 &error, parameters_.agentFd);
  if (!invoker_) {
    return Problem{kOcfErrInstalled, error};
  }
  return std::nullopt;
}

void Agent::Budget(const char* timeout, int32_t seconds) {
  ResourceType resourceType;
  resourceType.name = type_.name;
  resourceType.timeouts[timeout] = seconds;
  invoker_->SetTimeouts(resourceType);
}

CallRecord Agent::Call(kivoagfw::EntryPoint entryPoint, const std::map<std::string, std::string>& replaced,
                       int reason) {
  Resource resource;
  resource.name = parameters_.instance;
  resource.type = type_.name;
  resource.values = parameters_.values;
  // The changes go into this call's own copy of the values: Start can pass kSecondLevelMonitor as
  // "0" to online and "1" to the monitor after it.
  for (const auto& [name, value] : replaced) {
    resource.values[name] = value;
  }
  // Drops records left from loading or between calls, which would otherwise count in this call's
  // report.
  capture_->Clear();
  CallRecord outcome;
  const CallOutcome called = invoker_->Call(entryPoint, resource, HostValues(), reason);
  // A call that was not made gives -1, whatever result holds.
  outcome.result = called.called ? called.result : -1;
  outcome.elapsedMs = static_cast<int64_t>(called.elapsedMs);
  outcome.report = words::AgentReport(capture_->Records());
  capture_->Clear();
  return outcome;
}

CallRecord LookAtProcesses(Agent& agent, const TypeDefinition& type, const Parameters& parameters) {
  std::map<std::string, std::string> replaced = words::ProcessCheckOnly();
  replaced[words::kMQVer] = words::kNeutralVersion;
  replaced[words::kMQDomain] = words::kLocalDomain;
  // at() throws on a missing key, so the account needs an entry even when it is empty.
  if (parameters.values.at(words::kMQUser).empty()) {
    replaced[words::kMQUser] = words::kAnyAccount;
  }
  for (const TypeAttribute& attribute : type.attributes) {
    if (attribute.secret) {
      replaced[attribute.name] = "";
    }
  }
  // Stop takes this call's elapsedMs as the price of a look: after 400 ms it kills only if
  // kKillWaitMs plus 1200 ms still fits.
  return agent.Call(kivoagfw::EntryPoint::Monitor, replaced);
}

}  // namespace kivoagent::ocf
