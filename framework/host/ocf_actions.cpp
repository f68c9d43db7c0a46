// The actions that call the agent. Each follows what the agent's calls report: a monitor's answer
// of offline means "not running" only when the agent's process check said it found nothing, and
// a stop succeeds only on that evidence.
#include "ocf_actions.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "agent_words.h"
#include "logsinks.h"
#include "ocf.h"
#include "ocf_counter.h"
#include "ocf_exit.h"
#include "winplat/win32.h"

namespace kivoagent::ocf {

namespace words = agent_words;
using Processes = words::AgentReport::Processes;

namespace {

// Between two looks at the process table after a kill, in milliseconds.
const int64_t kSettlePauseMs = 250;
// Kept from a start for its confirming monitor when that only looks at the process table.
const int64_t kLookAllowanceMs = 1000;

// The exit code when the agent refused the call's attributes: 6 for a value that no node can use
// (or an argument list it could not parse), 5 for an installation this node lacks; nothing when
// it took them.
std::optional<int> RefusalCode(const words::AgentReport& report) {
  switch (report.Refused()) {
    case words::AgentReport::Refusal::kNone:
      return std::nullopt;
    case words::AgentReport::Refusal::kInstallation:
      return kOcfErrInstalled;
    case words::AgentReport::Refusal::kValues:
      break;
  }
  return kOcfErrConfigured;
}

// What validate-all refuses, in the order start meets the same refusals: what this node lacks (5):
// Home and its MQ programs, the account; then values the agent refuses (6, or 5 for a missing
// installation it notices itself).
std::optional<Problem> CheckConfiguration(Agent& agent, const Parameters& parameters) {
  if (std::optional<Problem> problem = CheckNode(parameters)) {
    return problem;
  }
  const CallRecord look = agent.Call(kivoagfw::EntryPoint::Monitor, words::ProcessCheckOnly());
  if (std::optional<int> code = RefusalCode(look.report)) {
    return Problem{*code, look.report.Failure()};
  }
  return std::nullopt;
}

}  // namespace

// A monitor's whole budget is its own; its ping and monitor program end the agent's reserve
// before the budget does.
int Monitor(Agent& agent, const Parameters& parameters, const ActionTime& time, FILE* err) {
  if (time.Shared()) {
    agent.Budget(words::kMonitorTimeout, LentSeconds(time.LeftMs()));
  }
  const std::string interval = Environment("OCF_RESKEY_CRM_meta_interval").value_or("0");
  const bool probe = interval.empty() || interval == "0";
  const bool deep = atoi(Environment("OCF_CHECK_LEVEL").value_or("0").c_str()) >= 10;
  const bool counting = !deep && atoi(parameters.values.at(words::kSecondLevelMonitor).c_str()) > 0;
  const std::string& qm = parameters.values.at(words::kQueueManager);

  // A deep monitor pings whatever the resource's own rhythm says, and leaves its counter alone.
  std::map<std::string, std::string> replaced;
  if (deep) {
    replaced.emplace(words::kSecondLevelMonitor, "1");
  } else if (counting) {
    RestoreCounter(parameters.instance, err);
  }
  const CallRecord outcome = agent.Call(kivoagfw::EntryPoint::Monitor, replaced);
  if (counting) {
    SaveCounter(parameters.instance, err);
  }
  if (std::optional<int> code = RefusalCode(outcome.report)) {
    return Fail(err, *code, outcome.report.Failure());
  }

  if (outcome.result == kStateOnline) {
    return kOcfSuccess;
  }
  if (outcome.result == kStateOffline) {
    switch (outcome.report.Seen()) {
      case Processes::kNone:
        // Not running is the expected answer of a probe; of a recurring monitor it is a failure.
        return probe ? kOcfNotRunning : Fail(err, kOcfNotRunning, "queue manager " + qm + " is not running");
      case Processes::kSome: {
        // Leftovers here hold the queue manager's files: a probe must not let it start elsewhere.
        std::string reason = "queue manager " + qm + " is not healthy but has processes on this node";
        const std::string explanation = outcome.report.Explanation();
        if (!explanation.empty()) {
          reason += ": " + explanation;
        }
        return Fail(err, probe ? kOcfErrGeneric : kOcfNotRunning, reason);
      }
      case Processes::kUndetermined:
      case Processes::kUnrecognised:
        break;
    }
    // Offline without the process check's own word that it found nothing proves nothing: "not
    // running" would let the cluster start the queue manager on another node while leftovers here
    // may still hold its files.
    return Fail(err, kOcfErrGeneric, "the agent answered offline for queue manager " + qm +
                                         " but its process check left no result that kivoagent recognises");
  }
  const std::string explanation = outcome.report.Explanation();
  return Fail(err, kOcfErrGeneric,
              explanation.empty() ? "the state of queue manager " + qm + " could not be determined" : explanation);
}

// An op timeout is shared so: the confirming monitor is kept what it needs, which is a look at the
// process table (kLookAllowanceMs) unless it also pings or runs the monitor program, and then its
// part of the budget in proportion to the type's timeouts; online gets the rest. The ping, when
// one is configured, is the confirming monitor's: online's own wait for it may sleep past its
// budget, a monitor's never does. Each entry point's budget is set from the time actually left
// when it is called, so the monitor has whatever online did not use.
int Start(Agent& agent, const TypeDefinition& type, const Parameters& parameters, const ActionTime& time,
          FILE* err) {
  // The checks of validate-all, in its order, without a look of their own at the process table:
  // online refuses the same values before it does anything, and a look is time a small start
  // timeout does not have.
  if (std::optional<Problem> problem = CheckNode(parameters)) {
    return Fail(err, problem->code, problem->text);
  }
  const bool ping = atoi(parameters.values.at(words::kSecondLevelMonitor).c_str()) > 0;
  if (time.Shared()) {
    const bool deeper = ping || !parameters.values.at(words::kMonitorProgram).empty();
    const int64_t share = ShareMs(type, time.BudgetMs(), words::kMonitorTimeout, words::kOnlineTimeout);
    agent.Budget(words::kOnlineTimeout, LentSeconds(time.LeftMs() - (deeper ? share : std::min(share, kLookAllowanceMs))));
  }
  const CallRecord online = agent.Call(kivoagfw::EntryPoint::Online, {{words::kSecondLevelMonitor, "0"}});
  if (std::optional<int> code = RefusalCode(online.report)) {
    return Fail(err, *code, online.report.Failure());
  }
  if (time.Shared()) {
    agent.Budget(words::kMonitorTimeout, LentSeconds(time.LeftMs()));
  }
  const CallRecord monitor = agent.Call(kivoagfw::EntryPoint::Monitor, {{words::kSecondLevelMonitor, ping ? "1" : "0"}});
  if (monitor.result == kStateOnline) {
    return kOcfSuccess;
  }
  std::string reason = online.report.Failure();
  if (reason.empty()) {
    reason = monitor.report.Explanation();
  }
  if (reason.empty()) {
    reason = "queue manager " + parameters.values.at(words::kQueueManager) + " is not running after its start";
  }
  // What the start command said comes first: it tells why (another node runs it, say), and the
  // cluster may keep only the beginning of a long reason.
  std::string said = OneLine(online.report.StartCommandOutput());
  if (!said.empty()) {
    reason = said + "; " + reason;
  }
  return Fail(err, kOcfErrGeneric, reason);
}

// A stop succeeds whenever nothing of the queue manager runs here, whatever else of the resource
// is unusable, and fails only when its processes are left. An op timeout is shared so: the kill is
// kept its part in proportion to the type's timeouts, at least the kill's own wait and three looks
// at the process table but never more than half (nothing when half cannot hold the kill's wait),
// and offline, the graceful end, gets the rest.
// Nothing is begun that cannot end before the time is spent: the kill only when what is left
// covers its wait and the looks it takes (each as long as the last look took), another look only
// when it fits.
int Stop(Agent& agent, const TypeDefinition& type, const Parameters& parameters, const ActionTime& time,
         FILE* err) {
  const std::string& qm = parameters.values.at(words::kQueueManager);
  if (time.Shared()) {
    const int64_t half = time.BudgetMs() / 2;
    const int64_t killShare =
        half < words::kKillWaitMs ? 0
                           : std::min(std::max(ShareMs(type, time.BudgetMs(), words::kCleanTimeout, words::kOfflineTimeout),
                                               words::kKillWaitMs + 3 * kLookAllowanceMs),
                                      half);
    agent.Budget(words::kOfflineTimeout, LentSeconds(time.LeftMs() - killShare));
  }
  const CallRecord offline = agent.Call(kivoagfw::EntryPoint::Offline);
  const CallRecord before = LookAtProcesses(agent, type, parameters);
  if (before.Down()) {
    return kOcfSuccess;
  }
  // The look passes as given only Home, the account (both given here, and a monitor asks no more
  // of them) and the name: a look the agent refuses names a queue manager MQ would refuse, which
  // can have no processes.
  if (before.report.MonitorRefusedItsArguments()) {
    fprintf(err, "kivoagent: stop of %s, a name MQ refuses: nothing of it can run here\n", EscapeControls(qm).c_str());
    return kOcfSuccess;
  }
  // The clean looks once and the kill walks the table once before its wait; one more look tells.
  const int64_t lookMs = std::max<int64_t>(before.elapsedMs, 0);
  if (!time.Fits(words::kKillWaitMs + 3 * lookMs)) {
    return Fail(err, kOcfErrGeneric, "queue manager " + qm + " still runs and no time is left to kill it");
  }
  const CallRecord clean = agent.Call(kivoagfw::EntryPoint::Clean, {}, words::kCleanAfterOffline);
  // Killed processes take a moment to leave the process table (and a queue manager's own helpers
  // end once its main process is gone): look again while the stop's time allows.
  CallRecord after = before;
  while (time.Fits(lookMs)) {
    after = LookAtProcesses(agent, type, parameters);
    if (after.Down()) {
      return kOcfSuccess;
    }
    if (!time.Fits(kSettlePauseMs + lookMs)) {
      break;
    }
    Sleep(static_cast<DWORD>(kSettlePauseMs));
  }
  std::string reason = clean.report.Failure();
  if (reason.empty()) {
    reason = after.report.Explanation();
  }
  if (reason.empty()) {
    reason = offline.report.Failure();
  }
  if (reason.empty() && after.report.Seen() != Processes::kSome && after.result == kStateOffline) {
    reason = "the agent answered offline for queue manager " + qm +
             " but its process check left no result that kivoagent recognises";
  }
  if (reason.empty()) {
    reason = "queue manager " + qm + " still has processes after the kill";
  }
  return Fail(err, kOcfErrGeneric, reason);
}

int Validate(Agent& agent, const Parameters& parameters, FILE* err) {
  if (std::optional<Problem> problem = CheckConfiguration(agent, parameters)) {
    return Fail(err, problem->code, problem->text);
  }
  return kOcfSuccess;
}

}  // namespace kivoagent::ocf
