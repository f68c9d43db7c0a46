// The OCF actions that call the agent: start, stop, monitor and validate-all (reload-agent is a
// validation), each turning the entry points' outcomes into an OCF exit code and exit reason.
#pragma once

#include <cstdio>

#include "ocf_agent.h"
#include "ocf_budget.h"
#include "ocf_parameters.h"
#include "typefile.h"

namespace kivoagent::ocf {

int Start(Agent& agent, const TypeDefinition& type, const Parameters& parameters, const ActionTime& time, FILE* err);
int Stop(Agent& agent, const TypeDefinition& type, const Parameters& parameters, const ActionTime& time, FILE* err);
int Monitor(Agent& agent, const Parameters& parameters, const ActionTime& time, FILE* err);
int Validate(Agent& agent, const Parameters& parameters, FILE* err);

}  // namespace kivoagent::ocf
