// The subcommands of the host program: one entry-point call, and the encoding of a password.
#include "commands.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "config.h"
#include "invoker.h"
#include "kivoagfw_host.h"
#include "kivoapi_host.h"
#include "logsinks.h"
#include "password.h"

namespace kivoagent {

namespace {

// Removes the sink again however the call ends.
class SinkScope {
 public:
  // The member keeps a reference of its own, so the destructor removes the very sink that was
  // added here.
  explicit SinkScope(std::shared_ptr<kivoagfw::Sink> sink) : sink_(std::move(sink)) { kivoagfw::AddSink(sink_); }
  ~SinkScope() { kivoagfw::RemoveSink(sink_); }
  SinkScope(const SinkScope&) = delete;
  SinkScope& operator=(const SinkScope&) = delete;

 private:
  std::shared_ptr<kivoagfw::Sink> sink_;
};

}  // namespace

// Returns whether any byte was read, not whether the line has text: a lone line feed gives true
// with an empty line, and a last line without a line feed is accepted too.
bool ReadSecretLine(FILE* in, FILE* err, std::string* line, bool* tooLong) {
  const int fd = fileno(in);
  // A stream without a descriptor has fileno -1 and is read like a pipe, without prompt or echo
  // changes.
  const bool terminal = fd >= 0 && isatty(fd);
  struct termios saved;
  if (terminal) {
    fputs("Password: ", err);
    fflush(err);
    if (tcgetattr(fd, &saved) == 0) {
      struct termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // TCSAFLUSH also discards input not yet read, so characters typed before the echo went off
      // do not become part of the password.
      tcsetattr(fd, TCSAFLUSH, &quiet);
    }
  }
  line->clear();
  bool any = false;
  bool ended = false;
  size_t read = 0;
  int character;
  // The count is tested before fgetc, so no byte past the limit is taken from the stream.
  while (read < kSecretLineLimit && (character = fgetc(in)) != EOF) {
    any = true;
    ++read;
    if (character == '\n') {
      ended = true;
      break;
    }
    line->push_back(static_cast<char>(character));
  }
  // With the limit of 2048, 2047 characters and a line feed still pass, since the line feed is
  // byte 2048 and sets ended; 2048 bytes without one are too long.
  const bool overlong = !ended && read == kSecretLineLimit;
  if (terminal) {
    tcsetattr(fd, TCSAFLUSH, &saved);
    // The user's own line feed was not echoed, so the cursor is moved on here.
    fputs("\n", err);
  }
  if (tooLong != nullptr) {
    *tooLong = overlong;
  }
  if (overlong) {
    // Overwritten first, because clear only sets the length to 0 and leaves the characters in the
    // buffer.
    std::fill(line->begin(), line->end(), '\0');
    line->clear();
    return false;
  }
  // A line ending in CR LF gives the same password as one ending in LF.
  if (!line->empty() && line->back() == '\r') {
    line->pop_back();
  }
  return any;
}

// The exit code says whether the entry point could be run, not how it went: kExitRan is returned
// whatever the result, which the caller reads from the "result:" line on out.
int RunCall(const CallOptions& options, FILE* out, FILE* err) {
  std::optional<kivoagfw::EntryPoint> entryPoint = kivoagfw::ParseEntryPoint(options.entryPoint);
  // Shutdown is a name the parser knows, but it is refused here, since the call below is followed
  // by the agent's shutdown in any case.
  if (!entryPoint || *entryPoint == kivoagfw::EntryPoint::Shutdown) {
    fprintf(err, "kivoagent: unknown entry point \"%s\"; use online, offline, monitor or clean\n",
            EscapeControls(options.entryPoint).c_str());
    return kExitConfig;
  }
  LogFormat format;
  if (options.logFormat == "text") {
    format = LogFormat::Text;
  } else if (options.logFormat == "json") {
    format = LogFormat::Json;
  } else {
    fprintf(err, "kivoagent: unknown log format \"%s\"; use text or json\n", EscapeControls(options.logFormat).c_str());
    return kExitConfig;
  }

  Config config;
  std::string error;
  const LoadResult loaded = LoadConfig(options.configPath, options.programPath, &config, &error);
  if (loaded != LoadResult::Loaded) {
    fprintf(err, "kivoagent: %s\n", EscapeControls(error).c_str());
    // A configured agent that is missing gives 3 and a wrong configuration 2, so a script can tell
    // them apart.
    return loaded == LoadResult::AgentMissing ? kExitAgent : kExitConfig;
  }
  auto resource = config.resources.find(options.resource);
  if (resource == config.resources.end()) {
    fprintf(err, "kivoagent: %s: unknown resource \"%s\"\n", EscapeControls(options.configPath).c_str(),
            EscapeControls(options.resource).c_str());
    return kExitConfig;
  }
  // at cannot throw here: LoadConfig refuses a resource whose type has no [types] section.
  const ResourceType& type = config.types.at(resource->second.type);

  FILE* logStream = err;
  // Tells the sink whether the stream was opened here; err belongs to the caller.
  bool ownsStream = false;
  if (!options.logPath.empty()) {
    logStream = OpenLogFile(options.logPath, &error);
    if (logStream == nullptr) {
      fprintf(err, "kivoagent: %s\n", EscapeControls(error).c_str());
      return kExitConfig;
    }
    ownsStream = true;
  }
  for (const std::string& warning : config.warnings) {
    fprintf(err, "kivoagent: warning: %s\n", EscapeControls(warning).c_str());
  }
  // Declared before the agent, so it is in place while the agent starts and, as locals are
  // destroyed in reverse order, is removed only after the agent is gone.
  SinkScope sink(std::make_shared<StreamSink>(logStream, ownsStream, format, options.debug));

  std::unique_ptr<AgentInvoker> agent = AgentInvoker::Start(type, {*entryPoint}, &error);
  if (!agent) {
    fprintf(err, "kivoagent: %s\n", EscapeControls(error).c_str());
    return kExitAgent;
  }
  // A single call knows nothing of the resource's history: its states are passed as 0.
  const CallOutcome outcome = agent->Call(*entryPoint, resource->second, HostValues(), options.reason);
  agent->Shutdown();

  // Only a monitor call returns a state; for the other entry points the bare number is all there
  // is to print.
  if (*entryPoint == kivoagfw::EntryPoint::Monitor) {
    fprintf(out, "state: %s\n", StateWord(outcome.result));
  }
  fprintf(out, "result: %lld\n", static_cast<long long>(outcome.result));
  fflush(out);
  return kExitRan;
}

int RunTypes(const TypesOptions& options, FILE* out, FILE* err) {
  namespace fs = std::filesystem;
  std::vector<TypeDefinition> types;
  std::string error;
  if (!options.configPath.empty()) {
    Config config;
    const LoadResult loaded = LoadConfig(options.configPath, options.programPath, &config, &error);
    if (loaded != LoadResult::Loaded) {
      fprintf(err, "kivoagent: %s\n", EscapeControls(error).c_str());
      return loaded == LoadResult::AgentMissing ? kExitAgent : kExitConfig;
    }
    // The map is ordered by name, and so is the output.
    for (const auto& [name, type] : config.types) {
      types.push_back(*type.definition);
    }
  } else {
    // The agents the host finds by itself (beside it, and installed in the private library directory), each with the
    // type file beside the real library.
    const fs::path directory = fs::path(options.programPath).parent_path();
    // Shared by both places, so a type file reached from each of them, through a link or because
    // they are one directory, is listed once.
    std::set<std::string> seen;
    for (const fs::path& place : {directory, fs::path(InstalledLibraryDirectory(options.programPath))}) {
      std::error_code failed;
      std::vector<std::string> files;
      // With the error code a directory that does not exist gives an empty loop instead of an
      // exception.
      for (const fs::directory_entry& entry : fs::directory_iterator(place, failed)) {
        const std::string name = entry.path().filename().string();
        // "lib" and ".so" take 6 characters, so a longer name leaves at least one for the type:
        // "libdemo.so" has 10, and substr(3, 4) gives "demo", hence "demo.type.toml".
        if (name.size() <= 6 || name.rfind("lib", 0) != 0 || name.compare(name.size() - 3, 3, ".so") != 0) {
          continue;
        }
        std::error_code missing;
        // canonical follows links to the real library, whose directory holds the type file. A
        // dangling link sets the error code, which the next test checks first.
        const fs::path typeFile = fs::canonical(entry.path(), missing).parent_path() /
                                  (name.substr(3, name.size() - 6) + ".type.toml");
        if (!missing && fs::exists(typeFile, missing) && seen.insert(fs::canonical(typeFile).string()).second) {
          files.push_back(typeFile.string());
        }
      }
      // Directory order is arbitrary. Sorting within each place keeps the types beside the program
      // ahead of the installed ones.
      std::sort(files.begin(), files.end());
      for (const std::string& file : files) {
        TypeDefinition type;
        // Nothing has been printed yet, so one bad type file ends the command without half a
        // listing.
        if (!ReadTypeFile(file, &type, &error)) {
          fprintf(err, "kivoagent: %s\n", EscapeControls(error).c_str());
          return kExitAgent;
        }
        types.push_back(type);
      }
    }
    if (types.empty()) {
      fprintf(err, "kivoagent: no agent with a type file beside %s or in %s\n", directory.c_str(),
              InstalledLibraryDirectory(options.programPath).c_str());
      return kExitAgent;
    }
  }
  for (size_t i = 0; i < types.size(); ++i) {
    const std::string text = options.manual ? ManualAttributeTable(types[i]) : DescribeType(types[i], options.withLongTexts);
    // Descriptions are parted by a blank line, with none before the first; manual tables follow
    // each other directly.
    fprintf(out, "%s%s", i == 0 || options.manual ? "" : "\n", text.c_str());
  }
  fflush(out);
  return kExitRan;
}

// Only the encoded password goes to out; the prompt and the errors go to err, so out can be
// redirected to a file.
int RunEncodePassword(FILE* in, FILE* out, FILE* err) {
  std::string password;
  bool tooLong = false;
  if (!ReadSecretLine(in, err, &password, &tooLong)) {
    if (tooLong) {
      fprintf(err, "kivoagent: the input holds no line within %zu bytes: a password is one short line\n",
              kSecretLineLimit);
    } else {
      fprintf(err, "kivoagent: no password given on standard input\n");
    }
    return kExitConfig;
  }
  // An empty line gets this far, as ReadSecretLine counts it as read; this check decides on it. An
  // empty answer means that the password can be encoded.
  const std::string problem = CheckClearPassword(password);
  if (!problem.empty()) {
    fprintf(err, "kivoagent: cannot encode: %s\n", EscapeControls(problem).c_str());
    return kExitConfig;
  }
  fprintf(out, "%s\n", EncodePassword(password).c_str());
  fflush(out);
  return kExitRan;
}

}  // namespace kivoagent
