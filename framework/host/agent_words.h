// Everything the host knows of the WebSphereMQ agent: the names of its type and of the attributes
// the host reads or sets, the rules of its own that the host plans around, and the words it logs
// that the host reads back. Nothing else in the host spells them: when the agent changes one, this
// is the one place to follow it, and AgentReport answers "not recognised" rather than guess.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kivoagfw_host.h"

namespace kivoagent::agent_words {

// The resource type, as its type file and the configuration name it.
const char kTypeName[] = "WebSphereMQ";

// Attributes that the host reads or replaces.
const char kQueueManager[] = "QueueManager";
const char kHome[] = "Home";
const char kMQVer[] = "MQVer";
const char kMQDomain[] = "MQDomain";
const char kMQUser[] = "MQUser";
const char kCommandServer[] = "CommandServer";
const char kSecondLevelMonitor[] = "SecondLevelMonitor";
const char kMonitorProgram[] = "MonitorProgram";
const char kResLogLevel[] = "ResLogLevel";
// Kept by the host and passed to every call: the last state seen and what the host is doing.
const char kState[] = "State";
const char kIState[] = "IState";

// The type's timeouts, which the agent reads through the cluster API as its budgets.
const char kOnlineTimeout[] = "OnlineTimeout";
const char kOfflineTimeout[] = "OfflineTimeout";
const char kMonitorTimeout[] = "MonitorTimeout";
const char kCleanTimeout[] = "CleanTimeout";

// The log levels the agent knows; it treats any other value as the first.
const char kDefaultLogLevel[] = "INFO";
const char kTraceLogLevel[] = "TRACE";

// The MQ programs under Home/bin that the agent runs: always, with a ping (SecondLevelMonitor),
// and with a command server to restart (CommandServer).
const std::vector<std::string>& AlwaysRunPrograms();
const char kPingProgram[] = "runmqsc.exe";
const char kCommandServerProgram[] = "strmqcsv.exe";

// Values the agent accepts for what its process check does not read (the version, a local
// domain), and the account whose processes count whatever the account is.
const char kNeutralVersion[] = "7.0";
const char kLocalDomain[] = ".";
const char kAnyAccount[] = "root";

// The agent keeps this much of every budget back from the MQ commands it runs (its cleanup
// reserve); its kill waits this long for its victims to go.
const int64_t kAgentReserveMs = 5000;
const int64_t kKillWaitMs = 2000;
// The clean reason that sends the agent straight to the kill: offline left the queue manager up.
const int kCleanAfterOffline = 1;

// Replaced values that make a monitor only look at the process table: no ping, no monitor
// program and no restart of the command server, so that it changes nothing.
const std::map<std::string, std::string>& ProcessCheckOnly();

// What one entry-point call of the agent logged, read for what the host decides on: why it
// failed, whether it refused its attributes, and what its process check saw.
class AgentReport {
 public:
  explicit AgentReport(std::vector<kivoagfw::LogRecord> records = {}) : records_(std::move(records)) {}

  // The first failure message (empty when none). The operations' own messages explain more than
  // those of the helpers below them (a failed file lookup under a missing Home), so the first of
  // those is preferred.
  std::string Failure() const;
  // The first failure message, else the first warning.
  std::string Explanation() const;
  // What the start command printed, as the agent reported it; empty when it did not.
  std::string StartCommandOutput() const;

  // How the agent refused the call's attributes, when it did: values that no node can use (or an
  // argument list it could not parse), or an installation that this node lacks.
  enum class Refusal { kNone, kValues, kInstallation };
  Refusal Refused() const;
  // Whether the monitor entry point itself refused its arguments (before any process check).
  bool MonitorRefusedItsArguments() const;

  // What the process checks of the call found, from their own exit traces and the state code
  // each gave: nothing of the queue manager, some or all of its processes, a check that could not
  // tell, or no exit trace this host recognises (another agent, or one that reworded it).
  enum class Processes { kNone, kSome, kUndetermined, kUnrecognised };
  Processes Seen() const;

 private:
  std::string FirstMessage(int severity) const;
  bool Logged(int messageId) const;
  bool LoggedBy(int messageId, const char* function) const;

  std::vector<kivoagfw::LogRecord> records_;
};

}  // namespace kivoagent::agent_words
