// The OCF resource agent: each action is one host process. Parameters come from OCF_RESKEY_*, the
// action's timeout is shared out as the agent's budgets, the agent's numbered messages go to
// standard error, and the entry points' outcomes become OCF exit codes with an exit reason.
#include "ocf.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "config.h"
#include "environment.h"
#include "invoker.h"
#include "kivoagfw_host.h"
#include "kivoapi_host.h"
#include "logsinks.h"
#include "typefile.h"

namespace kivoagent {

namespace {

namespace fs = std::filesystem;

const char kTypeName[] = "WebSphereMQ";

// The adapter's own parameters, beside the type's attributes.
const char kAgentParameter[] = "agent";
const char kPasswordFileParameter[] = "MQPasswordFile";

// The agent's severities of numbered messages, as it logs them.
const int kSeverityFailure = 1;
const int kSeverityWarning = 2;
// Messages that say the agent refused the attributes it was given: the umbrellas of a monitor and
// an online, and an argument list it could not parse.
const int kMonitorArgumentsInvalid = 20134;
const int kOnlineArgumentsInvalid = 20117;
const int kMonitorParseFailed = 20015;
// The reasons under those umbrellas: a value no node can use, or an installation this node lacks.
const int kAttributeRefused = 20072;
const int kHomeMissing = 20087;
const int kProgramMissing = 20099;
// The agent's message holding the start command's own output.
const int kStartCommandOutput = 20140;

// The log levels the agent knows; any other value is treated as the first.
const char kDefaultLogLevel[] = "INFO";
const char kTraceLogLevel[] = "TRACE";

// The process check traces every process it claims for the queue manager with this text (debug
// tag 19, always delivered to the framework's sinks). A monitor that answers offline although it
// claimed processes found the queue manager running in part (or not answering): leftovers hold
// its files on this node.
const char kClaimFunction[] = "ProcessCheck";
const char kClaimText[] = "ProcessCheck::Found matching WebsphereMQ process.";
const int kTraceTag = 19;
// The agent's module of helpers (files, processes, the clock) under its operations.
const char kHelperModule[] = "winutil";

// Between two looks at the process table after a kill.
const std::chrono::milliseconds kSettlePause(250);

// Clean reason for a queue manager that an offline call left running: straight to the kill.
const int kCleanAfterOffline = 1;

// Seconds for a timeout the type file does not give.
const int32_t kFallbackSeconds = 60;

struct Problem {
  int code;
  std::string text;
};

// Pacemaker's variables, as the caller gave them (the host's own environment is clean by then).
std::optional<std::string> Environment(const std::string& name) {
  const char* value = OcfVariable(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

// One line, as Pacemaker keeps an exit reason.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      c = ' ';
    }
  }
  while (!text.empty() && text.back() == ' ') {
    text.pop_back();
  }
  return text;
}

// The reason is escaped as the log escapes its fields: it may hold what a user gave (a path, a
// name), and the terminal or the cluster's tools that show it must not be driven by it.
int Fail(FILE* err, int code, const std::string& reason) {
  fprintf(err, "ocf-exit-reason:%s\n", EscapeControls(OneLine(reason)).c_str());
  fflush(err);
  return code;
}

std::string XmlEscape(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

int32_t TypeSeconds(const TypeDefinition& type, const std::string& timeout) {
  const TypeTimeout* entry = type.Timeout(timeout);
  return entry != nullptr && entry->defaultSeconds > 0 ? entry->defaultSeconds : kFallbackSeconds;
}

// ---- Budgets ----

// The agent's timeouts, in seconds, for one action.
using Budgets = std::map<std::string, int32_t>;

int32_t Seconds(int64_t milliseconds) {
  const int64_t seconds = milliseconds / 1000;
  return seconds < 1 ? 1 : (seconds > INT32_MAX ? INT32_MAX : static_cast<int32_t>(seconds));
}

// The action's timeout less the loading margin is shared between the entry points the action
// calls in proportion to the type's own timeouts: start between online and its confirming
// monitor, stop between offline and clean (the process checks between them take no budget of
// their own). Without a timeout every entry point gets the type's default.
// The action's timeout less the loading margin, in milliseconds; nothing when none is given.
// Any value is shared out without overflowing; one beyond 64 bits counts as the largest.
std::optional<int64_t> ActionBudgetMs() {
  const std::optional<std::string> given = Environment("OCF_RESKEY_CRM_meta_timeout");
  if (!given || given->empty()) {
    return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  long long timeoutMs = strtoll(given->c_str(), &end, 10);
  if (errno == ERANGE && timeoutMs == LLONG_MAX) {
    errno = 0;
  }
  if (errno != 0 || *end != '\0' || timeoutMs <= 0) {
    return std::nullopt;
  }
  return timeoutMs - std::min<int64_t>(kOcfLoadMarginMs, timeoutMs / 2);
}

// The moment an action's time is spent; the far future for a budget beyond the clock's range.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point begun, int64_t budgetMs) {
  const int64_t room =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - begun)
          .count();
  return budgetMs >= room ? std::chrono::steady_clock::time_point::max() : begun + std::chrono::milliseconds(budgetMs);
}

Budgets ShareTimeout(const TypeDefinition& type, const std::string& action) {
  Budgets budgets;
  for (const TypeTimeout& timeout : type.timeouts) {
    budgets[timeout.name] = TypeSeconds(type, timeout.name);
  }
  const std::optional<int64_t> budget = ActionBudgetMs();
  if (!budget) {
    return budgets;
  }
  const int64_t budgetMs = *budget;
  auto share = [&](const char* first, const char* second) {
    const int64_t a = TypeSeconds(type, first);
    const int64_t b = TypeSeconds(type, second);
    // budgetMs * a / (a + b), without the product: each timeout is below 2^31 seconds.
    const int64_t firstMs = budgetMs / (a + b) * a + budgetMs % (a + b) * a / (a + b);
    budgets[first] = Seconds(firstMs);
    budgets[second] = Seconds(budgetMs - firstMs);
  };
  if (action == "start") {
    share("OnlineTimeout", "MonitorTimeout");
  } else if (action == "stop") {
    share("OfflineTimeout", "CleanTimeout");
    budgets["MonitorTimeout"] = budgets["CleanTimeout"];
  } else {
    budgets["MonitorTimeout"] = Seconds(budgetMs);
  }
  return budgets;
}

// ---- Parameters ----

// The encoded password from a file that only root can have written and only its owner can read.
std::optional<Problem> ReadPasswordFile(const std::string& path, std::string* encoded) {
  const std::string refused = "MQPasswordFile " + path + " ";
  if (path.empty() || path[0] != '/') {
    return Problem{kOcfErrConfigured, refused + "is not an absolute path"};
  }
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return Problem{errno == ENOENT ? kOcfErrInstalled : kOcfErrConfigured,
                   refused + "cannot be opened: " + strerror(errno)};
  }
  struct stat status;
  std::optional<Problem> problem;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    problem = Problem{kOcfErrConfigured, refused + "is not a regular file"};
  } else if (status.st_uid != 0 || (status.st_mode & 077) != 0) {
    problem = Problem{kOcfErrConfigured, refused + "is refused: it must be owned by root and readable by its owner only"};
  } else {
    std::string text(4096, '\0');
    const ssize_t length = read(fd, text.data(), text.size());
    if (length < 0) {
      problem = Problem{kOcfErrConfigured, refused + "cannot be read: " + strerror(errno)};
    } else {
      text.resize(static_cast<size_t>(length));
      const size_t endOfLine = text.find_first_of("\r\n");
      *encoded = text.substr(0, endOfLine);
      std::fill(text.begin(), text.end(), '\0');
      if (encoded->empty()) {
        problem = Problem{kOcfErrConfigured, refused + "holds no encoded password on its first line"};
      }
    }
  }
  close(fd);
  return problem;
}

struct Parameters {
  std::string instance;                       // the resource's name for the agent
  std::string agentPath;                      // the agent library
  std::map<std::string, std::string> values;  // every attribute of the type, as text
};

// The agent library named by the parameter "agent", or the one beside the program.
std::optional<Problem> FindAgent(const std::string& programPath, std::string* agentPath) {
  const std::optional<std::string> given = Environment(std::string("OCF_RESKEY_") + kAgentParameter);
  if (given && !given->empty()) {
    if ((*given)[0] != '/') {
      return Problem{kOcfErrConfigured, "agent " + *given + " is not an absolute path"};
    }
    *agentPath = *given;
    // The library runs as root inside every action: only one that root alone can change is loaded.
    struct stat status;
    if (stat(agentPath->c_str(), &status) == 0 && (status.st_uid != 0 || (status.st_mode & 022) != 0)) {
      return Problem{kOcfErrConfigured, "agent " + *agentPath + " is refused: it must be owned by root and "
                                        "writable by its owner only"};
    }
  } else {
    *agentPath = DefaultAgentPath(kTypeName, programPath);
  }
  std::error_code error;
  if (!fs::is_regular_file(*agentPath, error)) {
    return Problem{kOcfErrInstalled, "agent library " + *agentPath + " is missing"};
  }
  return std::nullopt;
}

std::optional<Problem> LoadType(const std::string& agentPath, TypeDefinition* type) {
  std::string error;
  if (!ReadTypeFile(TypeFileBeside(agentPath, kTypeName), type, &error)) {
    return Problem{kOcfErrInstalled, error};
  }
  return std::nullopt;
}

// Every attribute from OCF_RESKEY_<name> or its default. With `lenient` (stop), values that
// cannot be used fall back to their defaults instead of failing, so that a stop still takes down
// what runs; otherwise the first problem is returned.
std::optional<Problem> ReadParameters(const TypeDefinition& type, bool lenient, Parameters* parameters) {
  parameters->instance = Environment("OCF_RESOURCE_INSTANCE").value_or(kTypeName);
  const std::optional<std::string> passwordFile = Environment(std::string("OCF_RESKEY_") + kPasswordFileParameter);
  for (const TypeAttribute& attribute : type.attributes) {
    std::string value = attribute.defaultValue;
    if (!attribute.host) {
      const std::optional<std::string> given = Environment("OCF_RESKEY_" + attribute.name);
      if (given) {
        value = *given;
      }
      if (attribute.secret && passwordFile && !passwordFile->empty()) {
        if (given && !given->empty()) {
          if (!lenient) {
            return Problem{kOcfErrConfigured, "give " + attribute.name + " or " + kPasswordFileParameter + ", not both"};
          }
        } else {
          std::optional<Problem> problem = ReadPasswordFile(*passwordFile, &value);
          if (problem && !lenient) {
            return problem;
          }
        }
      }
      // A configuration without it can work on no node.
      if (attribute.required && value.empty() && !lenient) {
        return Problem{kOcfErrConfigured, "parameter " + attribute.name + " is required"};
      }
      const std::string wrong = CheckAttributeValue(attribute, value);
      if (!wrong.empty()) {
        if (!lenient) {
          return Problem{kOcfErrConfigured, "parameter " + attribute.name + ": " + wrong};
        }
        value = attribute.defaultValue;
      }
    }
    parameters->values[attribute.name] = value;
  }
  return std::nullopt;
}

// Home holds the MQ programs the agent runs for this resource.
std::optional<Problem> CheckHome(const Parameters& parameters) {
  const std::string& home = parameters.values.at("Home");
  std::error_code error;
  if (!fs::is_directory(home, error)) {
    return Problem{kOcfErrInstalled, "Home " + home + " is not a directory"};
  }
  std::vector<std::string> programs = {"strmqm.exe", "endmqm.exe"};
  if (atoi(parameters.values.at("SecondLevelMonitor").c_str()) > 0) {
    programs.push_back("runmqsc.exe");
  }
  if (atoi(parameters.values.at("CommandServer").c_str()) > 0) {
    programs.push_back("strmqcsv.exe");
  }
  for (const std::string& program : programs) {
    const std::string path = home + "/bin/" + program;
    if (!fs::is_regular_file(path, error) || access(path.c_str(), X_OK) != 0) {
      return Problem{kOcfErrInstalled, "Home " + home + " does not hold the MQ program " + path};
    }
  }
  return std::nullopt;
}

// The account the MQ programs run as exists on this node: the logon looks the account up in the
// password database by its name alone (a local domain) or as user@domain, so with neither entry
// it cannot succeed here.
std::optional<Problem> CheckAccount(const Parameters& parameters) {
  const std::string& user = parameters.values.at("MQUser");
  const std::string& domain = parameters.values.at("MQDomain");
  for (const std::string& name : {user, user + "@" + domain}) {
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> storage(16384);
    if (getpwnam_r(name.c_str(), &entry, storage.data(), storage.size(), &found) == 0 && found != nullptr) {
      return std::nullopt;
    }
  }
  return Problem{kOcfErrInstalled, "MQUser " + user + " is not an account of this node"};
}

// ---- The agent ----

// What one entry-point call gave and what the agent logged during it.
struct CallRecord {
  int64_t result = -1;
  std::vector<kivoagfw::LogRecord> records;

  // The first numbered message of a severity, empty when none. The operations' own messages
  // explain more than those of the helpers below them (a failed file lookup under a missing
  // Home), so the first of those is preferred.
  std::string FirstMessage(int severity) const {
    std::string helper;
    for (const kivoagfw::LogRecord& record : records) {
      if (record.kind != kivoagfw::RecordKind::Message || record.severity != severity) {
        continue;
      }
      if (record.file != kHelperModule) {
        return record.text;
      }
      if (helper.empty()) {
        helper = record.text;
      }
    }
    return helper;
  }
  // The first failure message, else the first warning.
  std::string Explanation() const {
    const std::string failure = FirstMessage(kSeverityFailure);
    return failure.empty() ? FirstMessage(kSeverityWarning) : failure;
  }
  bool Logged(int messageId) const { return !Message(messageId).empty(); }
  // The text of the first numbered message with this id, empty when none.
  std::string Message(int messageId) const {
    for (const kivoagfw::LogRecord& record : records) {
      if (record.kind == kivoagfw::RecordKind::Message && record.messageId == messageId) {
        return record.text;
      }
    }
    return std::string();
  }
  // The exit code when the agent refused the call's attributes: 6 for a value that no node can
  // use (or an argument list it could not parse), 5 for an installation this node lacks; nothing
  // when it took them.
  std::optional<int> Refusal() const {
    if (Logged(kMonitorParseFailed)) {
      return kOcfErrConfigured;
    }
    if (!Logged(kMonitorArgumentsInvalid) && !Logged(kOnlineArgumentsInvalid)) {
      return std::nullopt;
    }
    if (Logged(kAttributeRefused)) {
      return kOcfErrConfigured;
    }
    return Logged(kHomeMissing) || Logged(kProgramMissing) ? kOcfErrInstalled : kOcfErrConfigured;
  }
  // Whether the process check claimed any process of the queue manager.
  bool ClaimedProcesses() const {
    for (const kivoagfw::LogRecord& record : records) {
      if (record.kind == kivoagfw::RecordKind::Debug && record.tag == kTraceTag && record.function == kClaimFunction &&
          record.text.rfind(kClaimText, 0) == 0) {
        return true;
      }
    }
    return false;
  }
  // Nothing of the queue manager runs here.
  bool Down() const { return result == kStateOffline && !ClaimedProcesses(); }
};

// The agent loaded for one action through the host's one invoker: the action's budgets as the
// type's timeouts before start-up, its numbered messages and dumps to standard error in the text
// log format, and each call's records captured to decide the outcome.
class Agent {
 public:
  Agent(const TypeDefinition& type, const Parameters& parameters, FILE* err)
      : type_(type), parameters_(parameters), capture_(std::make_shared<kivoagfw::CaptureSink>()),
        stream_(std::make_shared<StreamSink>(err, false, LogFormat::Text, false)) {
    kivoagfw::AddSink(capture_);
    kivoagfw::AddSink(stream_);
  }
  ~Agent() {
    if (invoker_) {
      invoker_->Shutdown();
    }
    kivoagfw::RemoveSink(capture_);
    kivoagfw::RemoveSink(stream_);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  std::optional<Problem> Load(const Budgets& budgets) {
    ResourceType resourceType;
    resourceType.name = type_.name;
    resourceType.agentPath = parameters_.agentPath;
    resourceType.definition = std::make_shared<const TypeDefinition>(type_);
    resourceType.timeouts = budgets;
    std::string error;
    invoker_ = AgentInvoker::Start(resourceType,
                                   {kivoagfw::EntryPoint::Monitor, kivoagfw::EntryPoint::Online,
                                    kivoagfw::EntryPoint::Offline, kivoagfw::EntryPoint::Clean},
                                   &error);
    if (!invoker_) {
      return Problem{kOcfErrInstalled, error};
    }
    return std::nullopt;
  }

  // Calls an entry point with the resource's values, some of them replaced for this call.
  CallRecord Call(kivoagfw::EntryPoint entryPoint, const std::map<std::string, std::string>& replaced = {},
                  int reason = 0) {
    Resource resource;
    resource.name = parameters_.instance;
    resource.type = type_.name;
    resource.values = parameters_.values;
    for (const auto& [name, value] : replaced) {
      resource.values[name] = value;
    }
    capture_->Clear();
    CallRecord outcome;
    const CallOutcome called = invoker_->Call(entryPoint, resource, HostValues(), reason);
    outcome.result = called.called ? called.result : -1;
    outcome.records = capture_->Records();
    capture_->Clear();
    return outcome;
  }

 private:
  const TypeDefinition& type_;
  const Parameters& parameters_;
  std::shared_ptr<kivoagfw::CaptureSink> capture_;
  std::shared_ptr<StreamSink> stream_;
  std::unique_ptr<AgentInvoker> invoker_;
};

// A monitor that only looks at the process table: no ping, no monitor program and no restart of
// the command server, so that it changes nothing (validation, and the checks of a stop).
const std::map<std::string, std::string> kProcessCheckOnly = {
    {"SecondLevelMonitor", "0"}, {"MonitorProgram", ""}, {"CommandServer", "0"}};

// The look of a stop at the process table: a monitor that only looks (kProcessCheckOnly), given
// valid neutral values for what the process check does not read (the version, the domain, the
// password, and the account when none is given: root, whose processes count whatever the
// account), so that a stop learns whether anything of the queue manager runs however unusable
// those attributes are. A given account is kept: it may decide whose processes count.
CallRecord LookAtProcesses(Agent& agent, const TypeDefinition& type, const Parameters& parameters) {
  std::map<std::string, std::string> replaced = kProcessCheckOnly;
  replaced["MQVer"] = "7.0";
  replaced["MQDomain"] = ".";
  if (parameters.values.at("MQUser").empty()) {
    replaced["MQUser"] = "root";
  }
  for (const TypeAttribute& attribute : type.attributes) {
    if (attribute.secret) {
      replaced[attribute.name] = "";
    }
  }
  return agent.Call(kivoagfw::EntryPoint::Monitor, replaced);
}

// What start and validate-all both refuse, so that they agree: values the agent refuses (6), then
// what this node lacks (5): Home and its MQ programs, the account.
std::optional<Problem> CheckConfiguration(Agent& agent, const Parameters& parameters) {
  const CallRecord look = agent.Call(kivoagfw::EntryPoint::Monitor, kProcessCheckOnly);
  if (std::optional<int> code = look.Refusal()) {
    return Problem{*code, look.FirstMessage(kSeverityFailure)};
  }
  if (std::optional<Problem> problem = CheckHome(parameters)) {
    return problem;
  }
  return CheckAccount(parameters);
}

// ---- The every-N-th-monitor counter ----

// The counter's file of a resource instance under HA_RSCTMP; the instance name is escaped so that
// it stays one file name whatever it holds.
std::string CounterPath(const std::string& instance) {
  std::string directory = Environment("HA_RSCTMP").value_or("");
  if (directory.empty()) {
    directory = kOcfDefaultStateDirectory;
  }
  std::string name = "kivo-WebSphereMQ-";
  for (unsigned char c : instance) {
    if (isalnum(c) || c == '-' || c == '_' || c == ':' || c == '.') {
      name += static_cast<char>(c);
    } else {
      char escaped[4];
      snprintf(escaped, sizeof(escaped), "%%%02X", c);
      name += escaped;
    }
  }
  return directory + "/" + name + ".monitor-count";
}

// Hands the stored count to the agent's cookie store, where its monitor keeps the counter.
void RestoreCounter(const std::string& instance) {
  const int fd = open(CounterPath(instance).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  char text[32] = {};
  const ssize_t length = read(fd, text, sizeof(text) - 1);
  close(fd);
  char* end = nullptr;
  const long count = length > 0 ? strtol(text, &end, 10) : -1;
  if (length <= 0 || count < 0 || count > INT_MAX || (*end != '\n' && *end != '\0')) {
    return;
  }
  KivoAgSetCookie(instance.c_str(), new int(static_cast<int>(count)));
}

// Keeps the agent's counter for the next monitor, which is another process; no counter, no file.
void SaveCounter(const std::string& instance, FILE* err) {
  const std::string path = CounterPath(instance);
  const int* counter = static_cast<const int*>(kivoagfw::Cookie(instance));
  if (counter == nullptr) {
    unlink(path.c_str());
    return;
  }
  std::error_code ignored;
  fs::create_directories(fs::path(path).parent_path(), ignored);
  const std::string temporary = path + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  const std::string text = std::to_string(*counter) + "\n";
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
    fprintf(err, "kivoagent: cannot keep the monitor counter in %s: %s\n", path.c_str(), strerror(errno));
    if (fd >= 0) {
      unlink(temporary.c_str());
    }
  }
}

// ---- Actions ----

int Monitor(Agent& agent, const Parameters& parameters, FILE* err) {
  const std::string interval = Environment("OCF_RESKEY_CRM_meta_interval").value_or("0");
  const bool probe = interval.empty() || interval == "0";
  const bool deep = atoi(Environment("OCF_CHECK_LEVEL").value_or("0").c_str()) >= 10;
  const bool counting = !deep && atoi(parameters.values.at("SecondLevelMonitor").c_str()) > 0;
  const std::string& qm = parameters.values.at("QueueManager");

  // A deep monitor pings whatever the resource's own rhythm says, and leaves its counter alone.
  std::map<std::string, std::string> replaced;
  if (deep) {
    replaced["SecondLevelMonitor"] = "1";
  } else if (counting) {
    RestoreCounter(parameters.instance);
  }
  const CallRecord outcome = agent.Call(kivoagfw::EntryPoint::Monitor, replaced);
  if (counting) {
    SaveCounter(parameters.instance, err);
  }
  if (std::optional<int> code = outcome.Refusal()) {
    return Fail(err, *code, outcome.FirstMessage(kSeverityFailure));
  }

  if (outcome.result == kStateOnline) {
    return kOcfSuccess;
  }
  if (outcome.result == kStateOffline) {
    if (!outcome.ClaimedProcesses()) {
      // Not running is the expected answer of a probe; of a recurring monitor it is a failure.
      return probe ? kOcfNotRunning : Fail(err, kOcfNotRunning, "queue manager " + qm + " is not running");
    }
    // Leftovers here hold the queue manager's files: a probe must not let it start elsewhere.
    std::string reason = "queue manager " + qm + " is not healthy but has processes on this node";
    const std::string explanation = outcome.Explanation();
    if (!explanation.empty()) {
      reason += ": " + explanation;
    }
    return Fail(err, probe ? kOcfErrGeneric : kOcfNotRunning, reason);
  }
  const std::string explanation = outcome.Explanation();
  return Fail(err, kOcfErrGeneric,
              explanation.empty() ? "the state of queue manager " + qm + " could not be determined" : explanation);
}

int Start(Agent& agent, const Parameters& parameters, FILE* err) {
  if (std::optional<Problem> problem = CheckConfiguration(agent, parameters)) {
    return Fail(err, problem->code, problem->text);
  }
  const CallRecord online = agent.Call(kivoagfw::EntryPoint::Online);
  // Online has waited for the ping when one is configured: the confirming monitor skips it.
  const CallRecord monitor = agent.Call(kivoagfw::EntryPoint::Monitor, {{"SecondLevelMonitor", "0"}});
  if (monitor.result == kStateOnline) {
    return kOcfSuccess;
  }
  std::string reason = online.FirstMessage(kSeverityFailure);
  if (reason.empty()) {
    reason = monitor.Explanation();
  }
  if (reason.empty()) {
    reason = "queue manager " + parameters.values.at("QueueManager") + " is not running after its start";
  }
  // What the start command said comes first: it tells why (another node runs it, say), and the
  // cluster may keep only the beginning of a long reason.
  std::string said = OneLine(online.Message(kStartCommandOutput));
  if (!said.empty()) {
    reason = said + "; " + reason;
  }
  return Fail(err, kOcfErrGeneric, reason);
}

// A stop succeeds whenever nothing of the queue manager runs here, whatever else of the resource
// is unusable, and fails only when its processes are left.
int Stop(Agent& agent, const TypeDefinition& type, const Parameters& parameters,
         std::chrono::steady_clock::time_point deadline, FILE* err) {
  const std::string& qm = parameters.values.at("QueueManager");
  const CallRecord offline = agent.Call(kivoagfw::EntryPoint::Offline);
  const CallRecord before = LookAtProcesses(agent, type, parameters);
  if (before.Down()) {
    return kOcfSuccess;
  }
  // The look passes as given only Home, the account (both given here, and a monitor asks no more
  // of them) and the name: a look the agent refuses names a queue manager MQ would refuse, which
  // can have no processes.
  if (before.Logged(kMonitorArgumentsInvalid)) {
    fprintf(err, "kivoagent: stop of %s, a name MQ refuses: nothing of it can run here\n", EscapeControls(qm).c_str());
    return kOcfSuccess;
  }
  const CallRecord clean = agent.Call(kivoagfw::EntryPoint::Clean, {}, kCleanAfterOffline);
  // Killed processes take a moment to leave the process table (and a queue manager's own helpers
  // end once its main process is gone): look again until the stop's time is spent.
  CallRecord after = LookAtProcesses(agent, type, parameters);
  while (!after.Down() && std::chrono::steady_clock::now() + kSettlePause < deadline) {
    std::this_thread::sleep_for(kSettlePause);
    after = LookAtProcesses(agent, type, parameters);
  }
  if (after.Down()) {
    return kOcfSuccess;
  }
  std::string reason = clean.FirstMessage(kSeverityFailure);
  if (reason.empty()) {
    reason = after.Explanation();
  }
  if (reason.empty()) {
    reason = offline.FirstMessage(kSeverityFailure);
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

// ---- meta-data ----

std::string MetaData(const TypeDefinition& type) {
  auto seconds = [&](std::initializer_list<const char*> timeouts) {
    int64_t total = (kOcfLoadMarginMs + 999) / 1000;
    for (const char* timeout : timeouts) {
      total += TypeSeconds(type, timeout);
    }
    return std::to_string(total) + "s";
  };
  std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE resource-agent SYSTEM \"ra-api-1.dtd\">\n";
  xml += "<resource-agent name=\"" + XmlEscape(type.name) + "\" version=\"" + XmlEscape(type.version) + "\">\n";
  xml += "<version>1.0</version>\n";
  xml += "<longdesc lang=\"en\">\n" + XmlEscape(type.longText) + "\n</longdesc>\n";
  xml += "<shortdesc lang=\"en\">" + XmlEscape(type.shortText) + "</shortdesc>\n";
  xml += "<parameters>\n";
  auto parameter = [&](const std::string& name, bool required, bool unique, const std::string& longText,
                       const std::string& shortText, const char* kind, const std::string& fallback) {
    xml += "<parameter name=\"" + XmlEscape(name) + "\" required=\"" + (required ? "1" : "0") + "\" unique=\"" +
           (unique ? "1" : "0") + "\">\n";
    xml += "<longdesc lang=\"en\">\n" + XmlEscape(longText) + "\n</longdesc>\n";
    xml += "<shortdesc lang=\"en\">" + XmlEscape(shortText) + "</shortdesc>\n";
    xml += std::string("<content type=\"") + kind + "\"";
    if (!fallback.empty()) {
      xml += " default=\"" + XmlEscape(fallback) + "\"";
    }
    xml += " />\n</parameter>\n";
  };
  for (const TypeAttribute& attribute : type.attributes) {
    if (attribute.host) {
      continue;
    }
    parameter(attribute.name, attribute.required, attribute.unique, attribute.longText, attribute.shortText,
              attribute.integer ? "integer" : "string", attribute.defaultValue);
  }
  parameter(kPasswordFileParameter, false, false,
            "A file holding the encoded password (as for MQPassword) on its first line, used when MQPassword is "
            "empty. It is refused unless it is a regular file owned by root and not readable by group or others.",
            "File holding the encoded password of the MQ account", "string", "");
  parameter(kAgentParameter, false, false,
            "The agent library that does the work, with its type file beside it; empty: the one installed with "
            "kivoagent. An absolute path; the library must be owned by root and writable by root only.",
            "Path of the agent library", "string", "");
  xml += "</parameters>\n<actions>\n";
  xml += "<action name=\"start\" timeout=\"" + seconds({"OnlineTimeout", "MonitorTimeout"}) + "\" />\n";
  xml += "<action name=\"stop\" timeout=\"" + seconds({"OfflineTimeout", "CleanTimeout"}) + "\" />\n";
  xml += "<action name=\"monitor\" timeout=\"" + seconds({"MonitorTimeout"}) + "\" interval=\"" +
         std::to_string(kDefaultMonitorInterval) + "s\" depth=\"0\" />\n";
  xml += "<action name=\"monitor\" timeout=\"" + seconds({"MonitorTimeout"}) + "\" interval=\"" +
         std::to_string(kDefaultOfflineMonitorInterval) + "s\" depth=\"10\" />\n";
  xml += "<action name=\"validate-all\" timeout=\"" + seconds({"MonitorTimeout"}) + "\" />\n";
  xml += "<action name=\"meta-data\" timeout=\"5s\" />\n";
  xml += "<action name=\"usage\" timeout=\"5s\" />\n";
  xml += "</actions>\n</resource-agent>\n";
  return xml;
}

const char kUsage[] =
    "usage: WebSphereMQ {start|stop|monitor|validate-all|meta-data|usage}\n"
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
                     action == "meta-data";
  if (!known) {
    fprintf(err, "kivoagent: action \"%s\" is not supported\n", EscapeControls(action).c_str());
    return kOcfErrUnimplemented;
  }

  const bool stop = action == "stop";
  Parameters parameters;
  if (std::optional<Problem> problem = FindAgent(programPath, &parameters.agentPath)) {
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
  std::string& logLevel = parameters.values["ResLogLevel"];
  if (logLevel != kDefaultLogLevel && logLevel != kTraceLogLevel) {
    fprintf(err, "kivoagent: ResLogLevel \"%s\" is neither %s nor %s: treated as %s\n",
            EscapeControls(logLevel).c_str(), kDefaultLogLevel, kTraceLogLevel, kDefaultLogLevel);
    logLevel = kDefaultLogLevel;
  }
  // Nothing can run under a resource without its queue manager or installation.
  if (stop && (parameters.values.at("QueueManager").empty() || parameters.values.at("Home").empty())) {
    fprintf(err, "kivoagent: stop without QueueManager or Home: nothing of it can run here\n");
    return kOcfSuccess;
  }

  const auto deadline = DeadlineAfter(std::chrono::steady_clock::now(),
                                      ActionBudgetMs().value_or(1000LL * (TypeSeconds(type, "OfflineTimeout") +
                                                                          TypeSeconds(type, "CleanTimeout"))));
  Agent agent(type, parameters, err);
  if (std::optional<Problem> problem = agent.Load(ShareTimeout(type, action))) {
    return Fail(err, problem->code, problem->text);
  }
  if (action == "start") {
    return Start(agent, parameters, err);
  }
  if (stop) {
    return Stop(agent, type, parameters, deadline, err);
  }
  if (action == "monitor") {
    return Monitor(agent, parameters, err);
  }
  return Validate(agent, parameters, err);
}

}  // namespace kivoagent
