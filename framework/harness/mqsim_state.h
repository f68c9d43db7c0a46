// What mqsim says of a queue manager, asked through its own command (dspmq -m QM -x) rather
// than read from its files.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "procfs.h"

namespace harness {

struct QueueManagerState {
  std::string state;                       // "running", "stopped", "partly running", ...
  std::map<std::string, pid_t> processes;  // program name -> pid, the living ones on this node
  // Every living process in report order, several of one program among them (agents, channel pools).
  std::vector<std::pair<std::string, pid_t>> all;
  std::vector<std::string> pending;        // programs the execution controller is still to start
};

// Reads dspmq's report of one queue manager: a first line "QM  STATE (N processes)" and, with
// -x, a line "    PROGRAM  pid PID" per living process and "    PROGRAM  pending" per process
// still to come. Fields after these (a node, say) are ignored. Nothing when the report names no
// such queue manager. Of several processes of one program, `processes` holds the first.
std::optional<QueueManagerState> ParseDspmq(const std::string& report, const std::string& queueManager);

// Runs HOME/bin/dspmq.exe -m QM -x with the given environment entries and reads its report.
std::optional<QueueManagerState> AskDspmq(const std::string& home, const std::string& queueManager,
                                          const std::vector<std::string>& environment = {});

// The processes of a report as they stand now: each one that still runs its program from
// HOME/bin, by its identity (so that a later report can tell a process started afresh from the
// one before it even when the kernel gave it the same id). One that has ended is left out.
std::map<std::string, ProcessIdentity> IdentifyProcesses(const std::string& home,
                                                         const std::map<std::string, pid_t>& processes);

}  // namespace harness
