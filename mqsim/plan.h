// The processes one run of a queue manager consists of, with their command lines and who starts
// them when: the one place that knows the shape of a run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "settings.h"

namespace mqsim {

// One process of a run. Instance 1 of a program records itself in procs/NAME.pid, instance N in
// procs/NAME.N.pid, so that several agents or channel pools can run side by side.
struct Launch {
  std::string program;            // "amqzlaa0.exe"
  int instance = 1;
  std::vector<std::string> args;  // after the program path
  long long delay_ms = 0;         // 0: strmqm starts it; else the controller, this long after its own start
};

// The processes of a run as the settings shape it, in start order, less the skipped ones.
std::vector<Launch> RunPlan(const Settings& settings, std::string_view qm);

// The launch of the command server alone, as strmqcsv starts it.
Launch CommandServerLaunch(const Settings& settings, std::string_view qm);

// The environment entry that tells a started process its instance number; a command line of a
// real run shows no such number, so it does not travel there.
inline constexpr std::string_view kInstanceVariable = "MQSIM_INSTANCE";

// Records the launches still due (those of `plan` with a delay) in the queue manager's pending
// file, or removes the file when none is.
void RecordPending(const Installation& inst, std::string_view qm, const std::vector<Launch>& plan);

// Starts one process of the run and waits until it has recorded itself. A `run_lock` descriptor
// is handed to it as kInheritedRunLockFd, so that it shares the running queue manager's lock.
bool Spawn(const Installation& inst, const Launch& launch, std::string& error, int run_lock = -1);

}  // namespace mqsim
