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
#include <vector>

#include "config.h"
#include "environment.h"
#include "invoker.h"
#include "kivoagfw_host.h"
#include "kivoapi_host.h"
#include "logsinks.h"
#include "safe_open.h"
#include "status.h"
#include "typefile.h"
#include "winplat/win32.h"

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
// The entry points that log those two refusals.
const char kMonitorFunction[] = "Monitor";
const char kOnlineFunction[] = "Online";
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

// Between two looks at the process table after a kill, in milliseconds.
const int64_t kSettlePauseMs = 250;

// What the agent keeps back, by its own rules, from every budget for the commands it runs (its
// cleanup reserve): an entry point that may use some milliseconds of the action's time is given
// that much more, for the agent to keep back. It spends none of it: a command's allotment ends
// that long before the budget does, and its waits end sooner still.
const int64_t kAgentReserveMs = 5000;
// The agent's kill waits this long for its victims to go, whatever they are.
const int64_t kKillWaitMs = 2000;
// Kept from a start for its confirming monitor when that only looks at the process table.
const int64_t kLookAllowanceMs = 1000;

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

// The timeout that lets an entry point use `milliseconds` of the action's time and no more: the
// agent's reserve on top (rounded down to whole seconds, as the agent counts).
int32_t LentSeconds(int64_t milliseconds) {
  const int64_t usable = std::max<int64_t>(milliseconds, 0);
  return Seconds(usable > INT64_MAX - kAgentReserveMs ? INT64_MAX : usable + kAgentReserveMs);
}

// The part `first` of `budgetMs` shared between two type timeouts in proportion to their
// defaults, without the product: each timeout is below 2^31 seconds.
int64_t ShareMs(const TypeDefinition& type, int64_t budgetMs, const char* first, const char* second) {
  const int64_t a = TypeSeconds(type, first);
  const int64_t b = TypeSeconds(type, second);
  return budgetMs / (a + b) * a + budgetMs % (a + b) * a / (a + b);
}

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
  return timeoutMs - std::min<int64_t>(kOcfLoadMarginMs, timeoutMs / kOcfLoadMarginShare);
}

// The time of one action on the platform's clock, the one the agent measures its budgets with
// (on a stepping clock only waits move it, and the adapter's own waits are the platform's too).
class ActionTime {
 public:
  // `budgetMs`: the agent's part of the op timeout, none without one; `fallbackMs`: how long the
  // adapter's own waits may go on without a timeout.
  ActionTime(std::optional<int64_t> budgetMs, int64_t fallbackMs)
      : begun_(GetTickCount64()), budgetMs_(budgetMs), limitMs_(budgetMs.value_or(fallbackMs)) {}

  // Whether an op timeout is shared out; without one every entry point has the type's timeouts.
  bool Shared() const { return budgetMs_.has_value(); }
  int64_t BudgetMs() const { return budgetMs_.value_or(limitMs_); }
  uint64_t SpentMs() const { return GetTickCount64() - begun_; }
  // What is left until the action's time is spent; negative once it is.
  int64_t LeftMs() const { return limitMs_ - static_cast<int64_t>(SpentMs()); }
  // Whether something that takes `milliseconds` ends before the action's time is spent.
  bool Fits(int64_t milliseconds) const { return milliseconds <= LeftMs(); }

 private:
  uint64_t begun_;
  std::optional<int64_t> budgetMs_;
  int64_t limitMs_;
};

// The budgets the agent starts with: the type's timeouts, or for an op timeout each entry point
// the whole of it (the actions set each call's own budget before the call).
Budgets InitialBudgets(const TypeDefinition& type, const ActionTime& time) {
  Budgets budgets;
  for (const TypeTimeout& timeout : type.timeouts) {
    budgets[timeout.name] = time.Shared() ? LentSeconds(time.BudgetMs()) : TypeSeconds(type, timeout.name);
  }
  return budgets;
}

// ---- Parameters ----

// The encoded password from a file that only root can have written and only its owner can read.
const char kPasswordFileRule[] = "it must be owned by root and readable by its owner only";

std::optional<Problem> ReadPasswordFile(const std::string& path, std::string* encoded) {
  const std::string refused = "MQPasswordFile " + path + " ";
  if (path.empty() || path[0] != '/') {
    return Problem{kOcfErrConfigured, refused + "is not an absolute path"};
  }
  // Never waited on (a FIFO), never read through a link, never from a place another user controls.
  TrustedOpen how;
  how.flags = O_RDONLY;
  const TrustedFile opened = OpenTrusted(path, how);
  if (opened.refusal == TrustedRefusal::CannotOpen) {
    return Problem{opened.error == ENOENT ? kOcfErrInstalled : kOcfErrConfigured, refused + opened.why};
  }
  if (opened.refusal == TrustedRefusal::NotRegular) {
    return Problem{kOcfErrConfigured, refused + "is not a regular file"};
  }
  if (opened.refusal == TrustedRefusal::Untrusted) {
    return Problem{kOcfErrConfigured, refused + "is refused: " +
                                          (opened.itself ? std::string(kPasswordFileRule) : "it " + opened.why)};
  }
  const int fd = opened.fd;
  struct stat status;
  std::optional<Problem> problem;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    problem = Problem{kOcfErrConfigured, refused + "is not a regular file"};
  } else if (status.st_uid != 0 || (status.st_mode & 077) != 0) {
    problem = Problem{kOcfErrConfigured, refused + "is refused: " + kPasswordFileRule};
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
  int agentFd = -1;                           // the agent library, open and checked
  std::map<std::string, std::string> values;  // every attribute of the type, as text
};

// The agent library named by the parameter "agent", or the one beside the program, opened once
// and checked on its descriptor (*agentFd), from which it is loaded later.
std::optional<Problem> FindAgent(const std::string& programPath, std::string* agentPath, int* agentFd) {
  const std::optional<std::string> given = Environment(std::string("OCF_RESKEY_") + kAgentParameter);
  if (given && !given->empty()) {
    if ((*given)[0] != '/') {
      return Problem{kOcfErrConfigured, "agent " + *given + " is not an absolute path"};
    }
    *agentPath = *given;
  } else {
    *agentPath = DefaultAgentPath(kTypeName, programPath);
  }
  // The library runs as root inside every action: only one that root alone can have chosen and
  // changed is loaded, and it is the file checked here.
  TrustedOpen how;
  how.flags = O_RDONLY;
  how.followLinks = true;
  const TrustedFile library = OpenTrusted(*agentPath, how);
  if (library.refusal == TrustedRefusal::Untrusted) {
    return Problem{kOcfErrConfigured, "agent " + *agentPath + " is refused: it must be owned by root and "
                                      "writable by its owner only"};
  }
  if (library.fd < 0) {
    return Problem{kOcfErrInstalled, "agent library " + *agentPath + " is missing"};
  }
  *agentFd = library.fd;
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
  int64_t elapsedMs = 0;  // on the platform's clock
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
  // Whether a numbered message with this id came from this function of the agent.
  bool LoggedBy(int messageId, const char* function) const {
    for (const kivoagfw::LogRecord& record : records) {
      if (record.kind == kivoagfw::RecordKind::Message && record.messageId == messageId && record.function == function) {
        return true;
      }
    }
    return false;
  }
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
    // The entry point's own refusal: its id alone is not enough, since the agent's command-line
    // reader logs its failures (a process that ended during the query) under Online's id too.
    if (!LoggedBy(kMonitorArgumentsInvalid, kMonitorFunction) && !LoggedBy(kOnlineArgumentsInvalid, kOnlineFunction)) {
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
                                   &error, parameters_.agentFd);
    if (!invoker_) {
      return Problem{kOcfErrInstalled, error};
    }
    return std::nullopt;
  }

  // Sets one of the type's timeouts for the calls that follow, as the cluster would change it.
  void Budget(const char* timeout, int32_t seconds) {
    ResourceType resourceType;
    resourceType.name = type_.name;
    resourceType.timeouts[timeout] = seconds;
    invoker_->SetTimeouts(resourceType);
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
    outcome.elapsedMs = static_cast<int64_t>(called.elapsedMs);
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
// What the host itself can tell of a configuration without the agent: the installation and the
// account on this node. Start asks these before online, whose own refusal of the values follows.
std::optional<Problem> CheckNode(const Parameters& parameters) {
  if (std::optional<Problem> problem = CheckHome(parameters)) {
    return problem;
  }
  return CheckAccount(parameters);
}

std::optional<Problem> CheckConfiguration(Agent& agent, const Parameters& parameters) {
  if (std::optional<Problem> problem = CheckNode(parameters)) {
    return problem;
  }
  const CallRecord look = agent.Call(kivoagfw::EntryPoint::Monitor, kProcessCheckOnly);
  if (std::optional<int> code = look.Refusal()) {
    return Problem{*code, look.FirstMessage(kSeverityFailure)};
  }
  return std::nullopt;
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

// Hands the stored count to the agent's cookie store, where its monitor keeps the counter. A
// counter that cannot be trusted (a FIFO, another user's file) is said and not used: the count
// starts again.
void RestoreCounter(const std::string& instance, FILE* err) {
  const std::string path = CounterPath(instance);
  TrustedOpen how;
  how.flags = O_RDONLY;
  const TrustedFile opened = OpenTrusted(path, how);
  if (opened.fd < 0) {
    if (opened.refusal != TrustedRefusal::CannotOpen || opened.error != ENOENT) {
      fprintf(err, "kivoagent: the monitor counter %s %s; the count starts again\n", path.c_str(), opened.why.c_str());
    }
    return;
  }
  const int fd = opened.fd;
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
// The directory is made private when missing and must be root's; the file is replaced under a
// fresh name, so nothing planted at the counter's name or beside it is ever opened.
void SaveCounter(const std::string& instance, FILE* err) {
  const std::string path = CounterPath(instance);
  const std::string directory = fs::path(path).parent_path().string();
  const std::string wrong = PreparePrivateDirectory(directory);
  if (!wrong.empty()) {
    fprintf(err, "kivoagent: cannot keep the monitor counter in %s: its directory %s %s\n", path.c_str(),
            directory.c_str(), wrong.c_str());
    return;
  }
  const int* counter = static_cast<const int*>(kivoagfw::Cookie(instance));
  if (counter == nullptr) {
    unlink(path.c_str());
    return;
  }
  std::string error;
  if (!ReplaceFile(path, std::to_string(*counter) + "\n", 0644, &error)) {
    fprintf(err, "kivoagent: cannot keep the monitor counter in %s: %s\n", path.c_str(), error.c_str());
  }
}

// ---- Actions ----

// A monitor's whole budget is its own; its ping and monitor program end the agent's reserve
// before the budget does.
int Monitor(Agent& agent, const Parameters& parameters, const ActionTime& time, FILE* err) {
  if (time.Shared()) {
    agent.Budget("MonitorTimeout", LentSeconds(time.LeftMs()));
  }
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
    RestoreCounter(parameters.instance, err);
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
  const bool ping = atoi(parameters.values.at("SecondLevelMonitor").c_str()) > 0;
  if (time.Shared()) {
    const bool deeper = ping || !parameters.values.at("MonitorProgram").empty();
    const int64_t share = ShareMs(type, time.BudgetMs(), "MonitorTimeout", "OnlineTimeout");
    agent.Budget("OnlineTimeout", LentSeconds(time.LeftMs() - (deeper ? share : std::min(share, kLookAllowanceMs))));
  }
  const CallRecord online = agent.Call(kivoagfw::EntryPoint::Online, {{"SecondLevelMonitor", "0"}});
  if (std::optional<int> code = online.Refusal()) {
    return Fail(err, *code, online.FirstMessage(kSeverityFailure));
  }
  if (time.Shared()) {
    agent.Budget("MonitorTimeout", LentSeconds(time.LeftMs()));
  }
  const CallRecord monitor = agent.Call(kivoagfw::EntryPoint::Monitor, {{"SecondLevelMonitor", ping ? "1" : "0"}});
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
// is unusable, and fails only when its processes are left. An op timeout is shared so: the kill is
// kept its part in proportion to the type's timeouts, at least the kill's own wait and three looks
// at the process table but never more than half (nothing when half cannot hold the kill's wait),
// and offline, the graceful end, gets the rest.
// Nothing is begun that cannot end before the time is spent: the kill only when what is left
// covers its wait and the looks it takes (each as long as the last look took), another look only
// when it fits.
int Stop(Agent& agent, const TypeDefinition& type, const Parameters& parameters, const ActionTime& time,
         FILE* err) {
  const std::string& qm = parameters.values.at("QueueManager");
  if (time.Shared()) {
    const int64_t half = time.BudgetMs() / 2;
    const int64_t killShare =
        half < kKillWaitMs ? 0
                           : std::min(std::max(ShareMs(type, time.BudgetMs(), "CleanTimeout", "OfflineTimeout"),
                                               kKillWaitMs + 3 * kLookAllowanceMs),
                                      half);
    agent.Budget("OfflineTimeout", LentSeconds(time.LeftMs() - killShare));
  }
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
  // The clean looks once and the kill walks the table once before its wait; one more look tells.
  const int64_t lookMs = std::max<int64_t>(before.elapsedMs, 0);
  if (!time.Fits(kKillWaitMs + 3 * lookMs)) {
    return Fail(err, kOcfErrGeneric, "queue manager " + qm + " still runs and no time is left to kill it");
  }
  const CallRecord clean = agent.Call(kivoagfw::EntryPoint::Clean, {}, kCleanAfterOffline);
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

// The OCF 1.1 resource-agent format as a DTD, carried in the meta-data itself: validating tools
// (ocf-tester runs xmllint --valid) check it against this instead of the OCF 1.0 DTD, which knows
// neither reloadable parameters, unique groups, value lists nor reload-agent.
const char kResourceAgentDtd[] =
    "<!DOCTYPE resource-agent [\n"
    "<!ELEMENT resource-agent (version,longdesc,shortdesc,parameters,actions)>\n"
    "<!ATTLIST resource-agent name CDATA #REQUIRED version CDATA #IMPLIED>\n"
    "<!ELEMENT version (#PCDATA)>\n"
    "<!ELEMENT longdesc (#PCDATA)>\n"
    "<!ATTLIST longdesc lang NMTOKEN #IMPLIED>\n"
    "<!ELEMENT shortdesc (#PCDATA)>\n"
    "<!ATTLIST shortdesc lang NMTOKEN #IMPLIED>\n"
    "<!ELEMENT parameters (parameter*)>\n"
    "<!ELEMENT parameter (longdesc,shortdesc,content)>\n"
    "<!ATTLIST parameter name CDATA #REQUIRED required (0|1) #IMPLIED unique (0|1) #IMPLIED\n"
    "  unique-group CDATA #IMPLIED reloadable (0|1) #IMPLIED>\n"
    "<!ELEMENT content (option*)>\n"
    "<!ATTLIST content type (string|integer|boolean|select) #REQUIRED default CDATA #IMPLIED>\n"
    "<!ELEMENT option EMPTY>\n"
    "<!ATTLIST option value CDATA #REQUIRED>\n"
    "<!ELEMENT actions (action+)>\n"
    "<!ELEMENT action EMPTY>\n"
    "<!ATTLIST action\n"
    "  name (start|stop|monitor|promote|demote|notify|reload|reload-agent|migrate_to|migrate_from|\n"
    "        meta-data|validate-all) #REQUIRED\n"
    "  timeout CDATA #REQUIRED interval CDATA #IMPLIED depth CDATA #IMPLIED start-delay CDATA #IMPLIED\n"
    "  role CDATA #IMPLIED>\n"
    "]>\n";

// The adapter's own parameters: each action reads them afresh too. Another password file or
// another agent library changes nothing of the running queue manager, so both are reloadable.
struct AdapterParameter {
  const char* name;
  const char* shortText;
  const char* longText;
};
const AdapterParameter kAdapterParameters[] = {
    {kPasswordFileParameter, "File holding the encoded password of the MQ account",
     "A file holding the encoded password (as for MQPassword) on its first line, used when MQPassword is "
     "empty. It is refused unless it is a regular file owned by root and not readable by group or others."},
    {kAgentParameter, "Path of the agent library",
     "The agent library that does the work, with its type file beside it; empty: the one installed with "
     "kivoagent. An absolute path; the library must be owned by root and writable by root only."},
};

std::string MetaData(const TypeDefinition& type) {
  auto advised = [&](const char* action) {
    const auto found = type.advisedTimeouts.find(action);
    return std::to_string(found != type.advisedTimeouts.end() ? found->second : kFallbackSeconds) + "s";
  };
  std::string xml = "<?xml version=\"1.0\"?>\n";
  xml += kResourceAgentDtd;
  xml += "<resource-agent name=\"" + XmlEscape(type.name) + "\" version=\"" + XmlEscape(type.version) + "\">\n";
  xml += "<version>1.1</version>\n";
  xml += "<longdesc lang=\"en\">\n" + XmlEscape(type.longText) + "\n</longdesc>\n";
  xml += "<shortdesc lang=\"en\">" + XmlEscape(type.shortText) + "</shortdesc>\n";
  xml += "<parameters>\n";
  auto parameter = [&](const TypeAttribute& attribute) {
    xml += "<parameter name=\"" + XmlEscape(attribute.name) + "\" required=\"" + (attribute.required ? "1" : "0") +
           "\"";
    if (attribute.unique) {
      xml += " unique=\"1\"";
    }
    if (!attribute.uniqueGroup.empty()) {
      xml += " unique-group=\"" + XmlEscape(attribute.uniqueGroup) + "\"";
    }
    if (attribute.reloadable) {
      xml += " reloadable=\"1\"";
    }
    xml += ">\n";
    xml += "<longdesc lang=\"en\">\n" + XmlEscape(attribute.longText) + "\n</longdesc>\n";
    xml += "<shortdesc lang=\"en\">" + XmlEscape(attribute.shortText) + "</shortdesc>\n";
    const char* kind = !attribute.options.empty() ? "select" : (attribute.integer ? "integer" : "string");
    xml += std::string("<content type=\"") + kind + "\"";
    if (!attribute.defaultValue.empty()) {
      xml += " default=\"" + XmlEscape(attribute.defaultValue) + "\"";
    }
    if (attribute.options.empty()) {
      xml += " />\n";
    } else {
      xml += ">\n";
      for (const std::string& option : attribute.options) {
        xml += "<option value=\"" + XmlEscape(option) + "\" />\n";
      }
      xml += "</content>\n";
    }
    xml += "</parameter>\n";
  };
  for (const TypeAttribute& attribute : type.attributes) {
    if (!attribute.host) {
      parameter(attribute);
    }
  }
  for (const AdapterParameter& adapter : kAdapterParameters) {
    TypeAttribute attribute;
    attribute.name = adapter.name;
    attribute.shortText = adapter.shortText;
    attribute.longText = adapter.longText;
    attribute.reloadable = true;
    parameter(attribute);
  }
  xml += "</parameters>\n<actions>\n";
  xml += "<action name=\"start\" timeout=\"" + advised("start") + "\" />\n";
  xml += "<action name=\"stop\" timeout=\"" + advised("stop") + "\" />\n";
  xml += "<action name=\"monitor\" timeout=\"" + advised("monitor") + "\" interval=\"" +
         std::to_string(kDefaultMonitorInterval) + "s\" depth=\"0\" />\n";
  xml += "<action name=\"monitor\" timeout=\"" + advised("monitor") + "\" interval=\"" +
         std::to_string(kDefaultOfflineMonitorInterval) + "s\" depth=\"10\" />\n";
  // Both run one look at the process table, as a monitor does.
  xml += "<action name=\"validate-all\" timeout=\"" + advised("monitor") + "\" />\n";
  xml += "<action name=\"reload-agent\" timeout=\"" + advised("monitor") + "\" />\n";
  xml += "<action name=\"meta-data\" timeout=\"5s\" />\n";
  xml += "</actions>\n</resource-agent>\n";
  return xml;
}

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

  // Without a timeout a stop's looks after the kill go on as long as the type gives its two steps.
  const ActionTime time(ActionBudgetMs(),
                        1000LL * (TypeSeconds(type, "OfflineTimeout") + TypeSeconds(type, "CleanTimeout")));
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
  if (parameters.values.at("ResLogLevel") == "TRACE") {
    fprintf(err, "kivoagent: %s took %llu ms", action.c_str(), static_cast<unsigned long long>(time.SpentMs()));
    if (time.Shared()) {
      fprintf(err, " of the %lld ms its timeout leaves the agent", static_cast<long long>(time.BudgetMs()));
    }
    fprintf(err, "\n");
  }
  return code;
}

}  // namespace kivoagent
