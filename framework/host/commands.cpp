// The subcommands of the host program: one entry-point call, and the encoding of a password.
#include "commands.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "config.h"
#include "kivoagfw_host.h"
#include "kivoapi_host.h"
#include "logsinks.h"
#include "password.h"

namespace kivoagent {

namespace {

// A resource state of the framework in words.
const char* StateName(int64_t state) {
  switch (state) {
    case 1:
      return "online";
    case 0:
      return "offline";
    default:
      return "unknown";
  }
}

// Removes the sink again however the call ends.
class SinkScope {
 public:
  explicit SinkScope(std::shared_ptr<kivoagfw::Sink> sink) : sink_(std::move(sink)) { kivoagfw::AddSink(sink_); }
  ~SinkScope() { kivoagfw::RemoveSink(sink_); }
  SinkScope(const SinkScope&) = delete;
  SinkScope& operator=(const SinkScope&) = delete;

 private:
  std::shared_ptr<kivoagfw::Sink> sink_;
};

}  // namespace

bool ReadSecretLine(FILE* in, FILE* err, std::string* line) {
  const int fd = fileno(in);
  const bool terminal = fd >= 0 && isatty(fd);
  struct termios saved;
  if (terminal) {
    fputs("Password: ", err);
    fflush(err);
    if (tcgetattr(fd, &saved) == 0) {
      struct termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(fd, TCSAFLUSH, &quiet);
    }
  }
  line->clear();
  bool any = false;
  int character;
  while ((character = fgetc(in)) != EOF) {
    any = true;
    if (character == '\n') {
      break;
    }
    line->push_back(static_cast<char>(character));
  }
  if (terminal) {
    tcsetattr(fd, TCSAFLUSH, &saved);
    fputs("\n", err);
  }
  if (!line->empty() && line->back() == '\r') {
    line->pop_back();
  }
  return any;
}

int RunCall(const CallOptions& options, FILE* out, FILE* err) {
  std::optional<kivoagfw::EntryPoint> entryPoint = kivoagfw::ParseEntryPoint(options.entryPoint);
  if (!entryPoint || *entryPoint == kivoagfw::EntryPoint::Shutdown) {
    fprintf(err, "kivoagent: unknown entry point \"%s\"; use online, offline, monitor or clean\n",
            options.entryPoint.c_str());
    return kExitConfig;
  }
  LogFormat format;
  if (options.logFormat == "text") {
    format = LogFormat::Text;
  } else if (options.logFormat == "json") {
    format = LogFormat::Json;
  } else {
    fprintf(err, "kivoagent: unknown log format \"%s\"; use text or json\n", options.logFormat.c_str());
    return kExitConfig;
  }

  Config config;
  std::string error;
  if (!LoadConfig(options.configPath, &config, &error)) {
    fprintf(err, "kivoagent: %s\n", error.c_str());
    return kExitConfig;
  }
  auto resource = config.resources.find(options.resource);
  if (resource == config.resources.end()) {
    fprintf(err, "kivoagent: %s: unknown resource \"%s\"\n", options.configPath.c_str(), options.resource.c_str());
    return kExitConfig;
  }
  const ResourceType& type = config.types.at(resource->second.type);

  FILE* logStream = err;
  bool ownsStream = false;
  if (!options.logPath.empty()) {
    logStream = OpenLogFile(options.logPath, &error);
    if (logStream == nullptr) {
      fprintf(err, "kivoagent: %s\n", error.c_str());
      return kExitConfig;
    }
    ownsStream = true;
  }
  SinkScope sink(std::make_shared<StreamSink>(logStream, ownsStream, format, options.debug));

  // The cluster's view of the resource type, before the agent reads it.
  for (const auto& [attribute, seconds] : type.timeouts) {
    kivoapi::SetTypeAttribute(type.name, attribute, seconds);
  }

  const std::string agentPath = AgentPath(config, type, options.programPath);
  std::unique_ptr<kivoagfw::AgentLibrary> agent = kivoagfw::AgentLibrary::Load(agentPath, &error);
  if (!agent) {
    fprintf(err, "kivoagent: %s\n", error.c_str());
    return kExitAgent;
  }
  agent->Startup();
  if (!agent->Has(*entryPoint)) {
    fprintf(err, "kivoagent: agent %s registered no %s entry point\n", agentPath.c_str(), options.entryPoint.c_str());
    agent->Shutdown();
    return kExitAgent;
  }

  // A single call knows nothing of the resource's history: its states are passed as 0.
  const std::vector<std::string> values = ArgumentValues(resource->second, "0", "0");
  std::optional<int64_t> result = agent->Call(*entryPoint, resource->second.name, values, options.reason);
  agent->Shutdown();

  if (*entryPoint == kivoagfw::EntryPoint::Monitor) {
    fprintf(out, "state: %s\n", StateName(*result));
  }
  fprintf(out, "result: %lld\n", static_cast<long long>(*result));
  fflush(out);
  return kExitRan;
}

int RunEncodePassword(FILE* in, FILE* out, FILE* err) {
  std::string password;
  if (!ReadSecretLine(in, err, &password)) {
    fprintf(err, "kivoagent: no password given on standard input\n");
    return kExitConfig;
  }
  const std::string problem = CheckClearPassword(password);
  if (!problem.empty()) {
    fprintf(err, "kivoagent: cannot encode: %s\n", problem.c_str());
    return kExitConfig;
  }
  fprintf(out, "%s\n", EncodePassword(password).c_str());
  fflush(out);
  return kExitRan;
}

}  // namespace kivoagent
