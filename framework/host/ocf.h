// `kivoagent ocf ACTION`: the host as the OCF resource agent ocf:kivo:WebSphereMQ, one process per
// action, with the exit codes of the OCF standard.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kivoagent {

// The OCF exit codes this agent gives.
const int kOcfSuccess = 0;
const int kOcfErrGeneric = 1;
const int kOcfErrArgs = 2;
const int kOcfErrUnimplemented = 3;
const int kOcfErrInstalled = 5;
const int kOcfErrConfigured = 6;
const int kOcfNotRunning = 7;

// Kept back from every action's timeout (OCF_RESKEY_CRM_meta_timeout) for starting the host,
// loading the agent and the host's own checks; the rest is the agent's budget. An action whose
// timeout is shorter than kOcfLoadMarginShare margins keeps that share of it back instead (a tenth
// of a 5 s timeout is half a second: many times what the host takes to start).
const int64_t kOcfLoadMarginMs = 2000;
const int64_t kOcfLoadMarginShare = 10;

// Where the every-N-th-monitor counters live between actions unless HA_RSCTMP says otherwise.
const char kOcfDefaultStateDirectory[] = "/run/resource-agents";

// Runs one action with the parameters of the environment (OCF_RESKEY_*); programPath is the
// running program, beside which the agent and its type file are found by default.
int RunOcf(const std::string& action, const std::string& programPath, FILE* out, FILE* err);

}  // namespace kivoagent
