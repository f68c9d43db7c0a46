// The parameters of an OCF action: every attribute of the type from OCF_RESKEY_<name> (the
// password from a root-only file when one is named), the agent library, and the checks of what
// this node must hold for the resource.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "ocf_exit.h"
#include "typefile.h"

namespace kivoagent::ocf {

// The adapter's own parameters, beside the type's attributes.
const char kAgentParameter[] = "agent";
const char kPasswordFileParameter[] = "MQPasswordFile";

// One of Pacemaker's variables (OCF_*, HA_*) as the caller gave them; the host's own environment
// is clean by then.
std::optional<std::string> Environment(const std::string& name);

struct Parameters {
  std::string instance;                       // the resource's name for the agent
  std::string agentPath;                      // the agent library
  int agentFd = -1;                           // the agent library, open and checked
  std::map<std::string, std::string> values;  // every attribute of the type, as text
};

// The agent library named by the parameter "agent", or the one beside the program, opened once
// and checked on its descriptor (*agentFd), from which it is loaded later.
std::optional<Problem> FindAgent(const std::string& programPath, std::string* agentPath, int* agentFd);

// The type file beside the agent library.
std::optional<Problem> LoadType(const std::string& agentPath, TypeDefinition* type);

// Every attribute from OCF_RESKEY_<name> or its default. With `lenient` (stop), values that
// cannot be used fall back to their defaults instead of failing, so that a stop still takes down
// what runs; otherwise the first problem is returned.
std::optional<Problem> ReadParameters(const TypeDefinition& type, bool lenient, Parameters* parameters);

// What the host itself can tell of a configuration without the agent: the installation (Home
// and the MQ programs the resource needs) and the account on this node.
std::optional<Problem> CheckNode(const Parameters& parameters);

}  // namespace kivoagent::ocf
