// Parsing dspmq's report (tolerant of fields it may gain), asking a real dspmq, and pinning the
// processes it names by their identities.
#include "mqsim_state.h"

#include <sstream>

#include "process.h"

namespace harness {

std::optional<QueueManagerState> ParseDspmq(const std::string& report, const std::string& queueManager) {
  std::istringstream lines(report);
  std::string line;
  std::optional<QueueManagerState> found;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string first;
    // A blank line yields no word and is dropped here, so line[0] below has a character to look
    // at.
    if (!(fields >> first)) continue;
    // Tested on the raw line, since >> skips the leading spaces that set a program's line apart
    // from a queue manager's.
    const bool indented = line[0] == ' ';
    if (!indented) {
      if (found) break;  // the next queue manager's report
      if (first != queueManager) continue;
      // The state is every word up to the parenthesis with the process count.
      found = QueueManagerState();
      std::string word;
      // For "QM1  partly running (3 processes)" the loop joins two words into "partly running" and
      // stops at "(3".
      while (fields >> word && word[0] != '(') {
        found->state += (found->state.empty() ? "" : " ") + word;
      }
      continue;
    }
    if (!found) continue;
    std::string word;
    // Looks for the first keyword and passes over words it doesn't know. A "pid" without a number
    // after it puts the stream in a failed state, which ends the loop, and the line adds nothing.
    while (fields >> word) {
      long long pid = 0;
      if (word == "pending") {
        found->pending.push_back(first);
        break;
      }
      if (word == "pid" && fields >> pid && pid > 0) {
        found->processes.emplace(first, static_cast<pid_t>(pid));
        found->all.emplace_back(first, static_cast<pid_t>(pid));
        break;
      }
    }
  }
  return found;
}

std::optional<QueueManagerState> AskDspmq(const std::string& home, const std::string& queueManager,
                                          const std::vector<std::string>& environment) {
  SpawnOptions options;
  options.argv = {home + "/bin/dspmq.exe", "-m", queueManager, "-x"};
  options.environment = environment;
  const RunResult result = Run(options, std::chrono::seconds(30));
  // Run gives -1 for a program that didn't start and 137 for one killed by SIGKILL, so these end
  // here as well as dspmq's own failures.
  if (result.exitCode != 0) return std::nullopt;
  return ParseDspmq(result.output, queueManager);
}

std::map<std::string, ProcessIdentity> IdentifyProcesses(const std::string& home,
                                                         const std::map<std::string, pid_t>& processes) {
  std::map<std::string, ProcessIdentity> identities;
  for (const auto& [program, pid] : processes) {
    const std::optional<ProcessIdentity> process = Identify(pid, home + "/bin/" + program);
    if (process) identities[program] = *process;
  }
  return identities;
}

}  // namespace harness
