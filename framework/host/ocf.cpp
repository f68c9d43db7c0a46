// `kivoagent ocf ACTION`: each action is one host process. The action's parameters and the type
// are read, its timeout is shared out as the agent's budgets, the agent is loaded once, and the
// action's outcome becomes an OCF exit code with an exit reason.
#include "ocf.h"

#include <unistd.h>

#include <optional>
#include <string>

#include "agent_words.h"
#include "logsinks.h"
#include "ocf_actions.h"
#include "ocf_agent.h"
#include "ocf_budget.h"
#include "ocf_exit.h"
#include "ocf_metadata.h"
#include "ocf_parameters.h"
#include "typefile.h"

namespace kivoagent {

namespace {

using namespace ocf;
namespace words = agent_words;

const char kUsage[] =
    "usage: WebSphereMQ {start|stop|monitor|validate-all|reload-agent|meta-data|usage}\n"
    "The OCF resource agent ocf:kivo:WebSphereMQ for one MQ queue manager; parameters come from\n"
    "OCF_RESKEY_<name> (\"WebSphereMQ meta-data\" lists them).\n";

}  // namespace

int RunOcf(const std::string& action, const std::string& programPath, FILE* out, FILE* err) {
  if (action == "usage") {
    fputs(kUsage, out);
    return kOcfSuccess;
  }
  if (action.empty()) {
    fputs(kUsage, err);
    return kOcfErrArgs;
  }
  const bool known = action == "start" || action == "stop" || action == "monitor" || action == "validate-all" ||
                     action == "reload-agent" || action == "meta-data";
  if (!known) {
    fprintf(err, "kivoagent: action \"%s\" is not supported\n", EscapeControls(action).c_str());
    return kOcfErrUnimplemented;
  }

  const bool stop = action == "stop";
  Parameters parameters;
  struct CloseAtEnd {
    int& fd;
    ~CloseAtEnd() {
      if (fd >= 0) close(fd);
    }
  } closeAgent{parameters.agentFd};
  if (std::optional<Problem> problem = FindAgent(programPath, &parameters.agentPath, &parameters.agentFd)) {
    // Without the agent nothing of the resource can have been started on this node.
    if (stop && problem->code == kOcfErrInstalled) {
      fprintf(err, "kivoagent: stop: %s: nothing of it can run here\n", EscapeControls(problem->text).c_str());
      return kOcfSuccess;
    }
    return Fail(err, problem->code, problem->text);
  }
  TypeDefinition type;
  if (std::optional<Problem> problem = LoadType(parameters.agentPath, &type)) {
    return Fail(err, problem->code, problem->text);
  }
  if (action == "meta-data") {
    fputs(MetaData(type).c_str(), out);
    fflush(out);
    return kOcfSuccess;
  }

  if (std::optional<Problem> problem = ReadParameters(type, stop, &parameters)) {
    return Fail(err, problem->code, problem->text);
  }
  // As the type describes it: another log level is reported and treated as INFO (the agent's
  // online would refuse it).
  std::string& logLevel = parameters.values[words::kResLogLevel];
  if (logLevel != words::kDefaultLogLevel && logLevel != words::kTraceLogLevel) {
    fprintf(err, "kivoagent: ResLogLevel \"%s\" is neither %s nor %s: treated as %s\n",
            EscapeControls(logLevel).c_str(), words::kDefaultLogLevel, words::kTraceLogLevel, words::kDefaultLogLevel);
    logLevel = words::kDefaultLogLevel;
  }
  // Nothing can run under a resource without its queue manager or installation.
  if (stop && (parameters.values.at(words::kQueueManager).empty() || parameters.values.at(words::kHome).empty())) {
    fprintf(err, "kivoagent: stop without QueueManager or Home: nothing of it can run here\n");
    return kOcfSuccess;
  }

  // Without a timeout a stop's looks after the kill go on as long as the type gives its two steps.
  const ActionTime time(ActionBudgetMs(),
                        1000LL * (TypeSeconds(type, words::kOfflineTimeout) + TypeSeconds(type, words::kCleanTimeout)));
  int code = kOcfSuccess;
  {
    Agent agent(type, parameters, err);
    if (std::optional<Problem> problem = agent.Load(InitialBudgets(type, time))) {
      return Fail(err, problem->code, problem->text);
    }
    if (action == "start") {
      code = Start(agent, type, parameters, time, err);
    } else if (stop) {
      code = Stop(agent, type, parameters, time, err);
    } else if (action == "monitor") {
      code = Monitor(agent, parameters, time, err);
    } else {
      // Every action reads its parameters afresh: reloading the agent's configuration is checking it.
      code = Validate(agent, parameters, err);
    }
  }
  // How much of the platform's time the action took, against what it was given, for whoever
  // tunes the op timeouts (and for the tests, whose verdicts cannot hang on the machine's speed).
  if (parameters.values.at(words::kResLogLevel) == words::kTraceLogLevel) {
    fprintf(err, "kivoagent: %s took %llu ms", action.c_str(), static_cast<unsigned long long>(time.SpentMs()));
    if (time.Shared()) {
      fprintf(err, " of the %lld ms its timeout leaves the agent", static_cast<long long>(time.BudgetMs()));
    }
    fprintf(err, "\n");
  }
  return code;
}

}  // namespace kivoagent
