// `kivoagent demo`: the whole lifecycle of one queue manager under the engine, in a fresh
// directory: a simulated installation, a dedicated account, a configuration, and `kivoagent run`
// as a real child process that the demo drives with real signals and a real process kill. It
// prints the engine's log as it goes, checks every step and ends with a one-line summary.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "commands.h"
#include "config.h"
#include "json.h"
#include "logsinks.h"
#include "mqsim_state.h"
#include "password.h"
#include "process.h"
#include "procfs.h"
#include "status.h"

namespace kivoagent {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Platform time runs this many times faster for the engine, the agent and the MQ programs.
const int kTimeScale = 20;
const char kQueueManager[] = "QM1";
const char kResource[] = "mq1";
const char kAccountMarker[] = "kivoagent demo account";

std::atomic<int> g_interrupted{0};

void OnInterrupt(int signal) { g_interrupted = signal; }

std::string ReadWhole(const std::string& path) { return harness::ReadFile(path); }

// A helper program run to completion, its standard input fed from text and its output kept.
struct ToolResult {
  int status = -1;  // exit code, 128 + signal, or -1 when it could not be started
  std::string output;
};

ToolResult RunTool(const std::vector<std::string>& argv, const std::string& input = "",
                   const std::vector<std::string>& extraEnvironment = {}) {
  harness::SpawnOptions options;
  options.argv = argv;
  options.environment = extraEnvironment;
  if (!input.empty()) {
    options.input = input;
  }
  // The account tools and mqsim's setup end within seconds; the limit only keeps a stuck one
  // from holding the demo forever.
  const harness::RunResult run = harness::Run(options, std::chrono::minutes(2));
  ToolResult result;
  result.status = run.timedOut ? -1 : run.exitCode;
  result.output = run.output;
  return result;
}

// Finds a program in the usual system directories, for the account tools.
std::string SystemProgram(const std::string& name) {
  for (const char* directory : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    const std::string path = std::string(directory) + name;
    if (access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return name;
}

// mqsim installed (beside the program or in its private library directory) or built beside it.
std::string FindMqsim(const std::string& programPath) {
  const fs::path directory = fs::path(programPath).parent_path();
  for (const fs::path& candidate : {directory / "mqsim", fs::path(InstalledLibraryDirectory(programPath)) / "mqsim",
                                    directory / ".." / ".." / "mqsim" / "mqsim"}) {
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate.lexically_normal().string();
    }
  }
  return std::string();
}

// Random letters and digits from the kernel's generator.
std::string RandomText(size_t length) {
  static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string text;
  while (text.size() < length) {
    unsigned char byte;
    if (getrandom(&byte, 1, 0) != 1) {
      continue;
    }
    const unsigned size = sizeof(kAlphabet) - 1;
    if (byte < 256 / size * size) {  // bytes past the last whole multiple would favour the first letters
      text.push_back(kAlphabet[byte % size]);
    }
  }
  return text;
}

std::string Hex(size_t digits) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  while (text.size() < digits) {
    unsigned char byte;
    if (getrandom(&byte, 1, 0) == 1) {
      text.push_back(kHex[byte & 0xF]);
    }
  }
  return text;
}

std::string TomlString(const std::string& text) {
  std::string quoted = "\"";
  for (char character : text) {
    if (character == '"' || character == '\\') {
      quoted += '\\';
    }
    quoted += character;
  }
  return quoted + "\"";
}

class Demo {
 public:
  Demo(const DemoOptions& options, FILE* out, FILE* err) : options_(options), out_(out), err_(err) {}
  int Run();

 private:
  bool Prepare(std::string* why);
  bool CreateAccount(std::string* why);
  bool OwnInstallation(std::string* why);
  std::string ConfigText(int secondLevelMonitor, int monitorTimeout) const;
  bool StartEngine(std::string* why);
  bool Steps(std::string* why);
  void CleanUp();

  // Waits for the condition while printing the engine's log; false on timeout, interruption
  // or an engine that ended unasked.
  bool WaitFor(const std::function<bool()>& condition, int seconds, const std::string& what, std::string* why,
               bool engineMayEnd = false);
  void Pump();
  void ReapOrphans();
  std::optional<JsonValue> ResourceState();
  void Step(const std::string& text);
  void KillInstallationProcesses();

  DemoOptions options_;
  FILE* out_;
  FILE* err_;
  std::string directory_;
  std::string home_;  // the simulated installation
  std::string configPath_, logPath_, statePath_;
  std::string user_;
  std::string password_;  // clear text: handed to chpasswd and the encoder, never printed
  std::string encoded_;   // encoded once, so that a reload changes only what the demo means to
  bool accountCreated_ = false;
  bool root_ = false;
  std::unique_ptr<harness::Process> engine_;
  int engineStatus_ = -1;
  bool engineOutputOpen_ = false;
  std::string engineLine_;
  size_t logOffset_ = 0;
  std::string logPartial_;
  std::vector<kivoagfw::LogRecord> records_;
  Clock::time_point begun_ = Clock::now();
  int step_ = 0;
  // What the summary reports.
  double onlineSeconds_ = 0;
  int monitorsSeen_ = 0;
};

void Demo::Step(const std::string& text) {
  ++step_;
  fprintf(out_, "demo: step %d: %s\n", step_, text.c_str());
  fflush(out_);
}

void Demo::ReapOrphans() {
  // The queue manager's daemons detach and end up as this process's children; only their
  // zombies are reaped, so the engine's status is never taken.
  // Once the engine has been reaped its id may come back as one of theirs.
  const pid_t engine = engine_ && engineStatus_ < 0 ? engine_->Pid() : -1;
  harness::ReapZombieChildren([engine](pid_t pid, const harness::ProcStat&) { return pid != engine; });
}

void Demo::Pump() {
  // The engine's own output (its errors and its answer to a second signal), line by line.
  if (engineOutputOpen_) {
    engineOutputOpen_ = engine_->ReadOutput(&engineLine_);
    size_t end;
    while ((end = engineLine_.find('\n')) != std::string::npos) {
      fprintf(out_, "engine: %s\n", engineLine_.substr(0, end).c_str());
      engineLine_.erase(0, end + 1);
    }
  }
  // The engine's log, as text; its trace lines are read for the checks but not shown.
  const int fd = open(logPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (lseek(fd, static_cast<off_t>(logOffset_), SEEK_SET) >= 0) {
      char buffer[65536];
      ssize_t got;
      while ((got = read(fd, buffer, sizeof(buffer))) > 0) {
        logPartial_.append(buffer, static_cast<size_t>(got));
        logOffset_ += static_cast<size_t>(got);
      }
    }
    close(fd);
  }
  // Lines are taken from a moving start and the buffer is cut once at the end: a clean that
  // polls the process table for its whole allotment writes hundreds of megabytes of trace, and
  // cutting the buffer's front line by line would copy all of it once per line.
  size_t start = 0;
  size_t end;
  while ((end = logPartial_.find('\n', start)) != std::string::npos) {
    const std::string line = logPartial_.substr(start, end - start);
    start = end + 1;
    std::optional<kivoagfw::LogRecord> record = ParseJsonRecord(line);
    if (!record) {
      fprintf(out_, "demo: unreadable log line: %s\n", line.c_str());
      continue;
    }
    if (!(record->kind == kivoagfw::RecordKind::Debug && record->tag == KIVOAG_TAG_TRACE)) {
      fprintf(out_, "%s\n", FormatText(*record).c_str());
    }
    records_.push_back(*record);
  }
  logPartial_.erase(0, start);
  fflush(out_);
  if (engine_ && engineStatus_ < 0) {
    engineStatus_ = engine_->ExitCode().value_or(-1);
  }
  ReapOrphans();
}

std::optional<JsonValue> Demo::ResourceState() {
  std::optional<JsonValue> state = ParseJson(ReadWhole(statePath_));
  if (!state) {
    return std::nullopt;
  }
  const JsonValue* resources = state->Get("resources");
  if (resources == nullptr) {
    return std::nullopt;
  }
  for (const JsonValue& resource : resources->items) {
    if (resource.String("name") == kResource) {
      return resource;
    }
  }
  return std::nullopt;
}

bool Demo::WaitFor(const std::function<bool()>& condition, int seconds, const std::string& what, std::string* why,
                   bool engineMayEnd) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    Pump();
    if (condition()) {
      return true;
    }
    if (g_interrupted != 0) {
      *why = "interrupted while waiting for " + what;
      return false;
    }
    if (engineStatus_ >= 0 && !engineMayEnd) {
      *why = "the engine ended with status " + std::to_string(engineStatus_) + " while waiting for " + what;
      return false;
    }
    if (Clock::now() >= deadline) {
      *why = "no " + what + " within " + std::to_string(seconds) + " s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool Demo::CreateAccount(std::string* why) {
  if (!root_) {
    // Without root the MQ programs can run only as you: the agent logs on with your password.
    struct passwd* self = getpwuid(getuid());
    if (self == nullptr) {
      *why = "cannot find the account of user id " + std::to_string(getuid());
      return false;
    }
    user_ = self->pw_name;
    fprintf(err_, "demo: not running as root: the MQ programs will run as you (%s).\n", user_.c_str());
    if (!ReadSecretLine(stdin, err_, &password_) || password_.empty()) {
      *why = "no password given; run the demo as root, or type your own password when asked";
      return false;
    }
    return true;
  }
  user_ = "kivodemo" + Hex(6);
  password_ = RandomText(20);
  ToolResult made = RunTool({SystemProgram("useradd"), "--create-home", "--shell", "/bin/sh", "--comment",
                             kAccountMarker, user_});
  if (made.status != 0) {
    *why = "useradd " + user_ + " failed: " + made.output;
    return false;
  }
  accountCreated_ = true;
  // The password travels on standard input, never on a command line that others can read.
  ToolResult set = RunTool({SystemProgram("chpasswd")}, user_ + ":" + password_ + "\n");
  if (set.status != 0) {
    *why = "chpasswd for " + user_ + " failed: " + set.output;
    return false;
  }
  fprintf(out_, "demo: created the local account %s with a random password\n", user_.c_str());
  return true;
}

bool Demo::OwnInstallation(std::string* why) {
  // The MQ programs run as the account and write the queue manager's state.
  struct passwd* account = getpwnam(user_.c_str());
  if (account == nullptr) {
    *why = "account " + user_ + " not found after creating it";
    return false;
  }
  std::error_code error;
  std::vector<fs::path> paths = {home_};
  for (fs::recursive_directory_iterator it(home_, error), end; !error && it != end; it.increment(error)) {
    paths.push_back(it->path());
  }
  if (error) {
    *why = "cannot walk " + home_ + ": " + error.message();
    return false;
  }
  for (const fs::path& path : paths) {
    if (lchown(path.c_str(), account->pw_uid, account->pw_gid) != 0) {
      *why = "cannot hand " + path.string() + " to " + user_ + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}

std::string Demo::ConfigText(int secondLevelMonitor, int monitorTimeout) const {
  std::string text = "# Written by kivoagent demo; holds an encoded password, so it is readable by its owner only.\n";
  text += "[types.WebSphereMQ]\n";
  text += "OnlineTimeout = 120\nOfflineTimeout = 120\n";
  text += "MonitorTimeout = " + std::to_string(monitorTimeout) + "\n";
  text += "CleanTimeout = 120\nMonitorInterval = 20\nOfflineMonitorInterval = 60\n\n";
  text += std::string("[resources.") + kResource + "]\n";
  text += "type = \"WebSphereMQ\"\n";
  text += "ResLogLevel = \"INFO\"\n";
  text += std::string("QueueManager = \"") + kQueueManager + "\"\n";
  text += "CommandServer = 1\n";
  text += "MQDomain = \".\"\n";
  text += "MQUser = " + TomlString(user_) + "\n";
  text += "MQPassword = " + TomlString(encoded_) + "\n";
  text += "MQVer = \"7.0\"\n";
  text += "Home = " + TomlString(home_) + "\n";
  text += "SecondLevelMonitor = " + std::to_string(secondLevelMonitor) + "\n";
  text += "RestartLimit = 1\n";
  return text;
}

bool Demo::Prepare(std::string* why) {
  if (!options_.keepDirectory.empty()) {
    // Only a directory the demo makes itself: one that stands already may be another user's, who
    // could then change the configuration (and the agent it names) that the engine runs as root.
    if (mkdir(options_.keepDirectory.c_str(), 0700) != 0) {
      *why = "--keep needs a new directory, which the demo creates: " + options_.keepDirectory + ": " +
             strerror(errno);
      return false;
    }
    directory_ = fs::canonical(options_.keepDirectory).string();
  } else {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kivoagent-demo-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      *why = "cannot create a temporary directory: " + std::string(strerror(errno));
      return false;
    }
    directory_ = fs::canonical(pattern).string();
  }
  // The account must reach the installation inside.
  chmod(directory_.c_str(), 0755);
  home_ = directory_ + "/mq";
  configPath_ = directory_ + "/agent.toml";
  logPath_ = directory_ + "/agent.log.jsonl";
  statePath_ = directory_ + "/state.json";
  fprintf(out_, "demo: working in %s\n", directory_.c_str());

  const std::string mqsim = FindMqsim(options_.programPath);
  if (mqsim.empty()) {
    *why = "mqsim is not beside " + options_.programPath + "; build or install it with kivoagent";
    return false;
  }
  Step("install the simulated MQ installation in " + home_ + " and create queue manager " + kQueueManager);
  ToolResult installed = RunTool({mqsim, "install", home_});
  if (installed.status != 0) {
    *why = "mqsim install failed: " + installed.output;
    return false;
  }
  ToolResult created = RunTool({home_ + "/bin/crtmqm.exe", kQueueManager});
  if (created.status != 0) {
    *why = std::string("crtmqm.exe ") + kQueueManager + " failed: " + created.output;
    return false;
  }
  if (!CreateAccount(why)) {
    return false;
  }
  if (root_ && !OwnInstallation(why)) {
    return false;
  }
  const std::string problem = CheckClearPassword(password_);
  if (!problem.empty()) {
    *why = "the password cannot be encoded: " + problem;
    return false;
  }
  encoded_ = EncodePassword(password_);
  std::string error;
  if (!ReplaceFile(configPath_, ConfigText(0, 60), 0600, &error)) {
    *why = error;
    return false;
  }
  fprintf(out_, "demo: wrote %s (mode 0600, MQPassword encoded)\n", configPath_.c_str());
  return true;
}

bool Demo::StartEngine(std::string* why) {
  harness::SpawnOptions options;
  options.argv = {options_.programPath, "run", "--config", configPath_, "--log", logPath_,
                  "--log-format", "json", "--debug", "--state", statePath_, "--run-dir", directory_};
  // Set before the engine starts, so its platform clock reads it at first use.
  options.environment = {"WINPLAT_TIME_SCALE=" + std::to_string(kTimeScale)};
  engine_ = harness::Process::Spawn(options, why);
  if (!engine_) {
    return false;
  }
  engineOutputOpen_ = true;
  fprintf(out_, "demo: started kivoagent run (pid %d) with WINPLAT_TIME_SCALE=%d\n", static_cast<int>(engine_->Pid()),
          kTimeScale);
  return true;
}

// The queue manager's main process as mqsim's dspmq reports it, by identity (a main process
// started again is another one even when the kernel gives it the same id); nothing when it is
// not running.
std::optional<harness::ProcessIdentity> MainProcess(const std::string& home) {
  std::optional<harness::QueueManagerState> state =
      harness::AskDspmq(home, kQueueManager, {"WINPLAT_TIME_SCALE=" + std::to_string(kTimeScale)});
  if (!state) {
    return std::nullopt;
  }
  const std::map<std::string, harness::ProcessIdentity> running = harness::IdentifyProcesses(home, state->processes);
  auto main = running.find("amqzxma0.exe");
  if (main == running.end()) {
    return std::nullopt;
  }
  return main->second;
}

bool Demo::Steps(std::string* why) {
  auto field = [this](const char* name) -> int64_t {
    std::optional<JsonValue> state = ResourceState();
    return state ? state->Integer(name, -1) : -1;
  };
  auto phase = [this]() {
    std::optional<JsonValue> state = ResourceState();
    return state ? state->String("state") : std::string();
  };

  Step("start the engine: probe, online, confirm");
  const Clock::time_point started = Clock::now();
  if (!StartEngine(why) || !WaitFor([&] { return phase() == "online"; }, 60, "online state", why)) {
    return false;
  }
  onlineSeconds_ = std::chrono::duration<double>(Clock::now() - started).count();

  Step("a few monitors while online");
  const int64_t before = field("monitors");
  if (!WaitFor([&] { return field("monitors") >= before + 3 && phase() == "online"; }, 30, "three more monitors",
               why)) {
    return false;
  }

  const std::optional<harness::ProcessIdentity> victim = MainProcess(home_);
  if (!victim) {
    *why = "the queue manager's main process is not running";
    return false;
  }
  Step("kill the queue manager's main process amqzxma0.exe (pid " + std::to_string(victim->pid) +
       "): fault, clean, restart");
  if (!harness::Signal(*victim, SIGKILL)) {
    *why = "could not kill pid " + std::to_string(victim->pid);
    return false;
  }
  if (!WaitFor(
          [&] {
            const std::optional<harness::ProcessIdentity> now = MainProcess(home_);
            return field("faults") == 1 && field("restarts") == 1 && phase() == "online" && now && *now != *victim;
          },
          60, "fault, clean and restart", why)) {
    return false;
  }

  Step("reload: SecondLevelMonitor 0 -> 1 and MonitorTimeout 60 -> 45 (SIGHUP)");
  std::string error;
  if (!ReplaceFile(configPath_, ConfigText(1, 45), 0600, &error)) {
    *why = error;
    return false;
  }
  const size_t mark = records_.size();
  engine_->Signal(SIGHUP);
  // The agent shows both changes in a monitor's trace; the monitor must still find it online.
  auto reloadSeen = [&] {
    bool timeout = false;
    bool ping = false;
    for (size_t i = mark; i < records_.size(); ++i) {
      const kivoagfw::LogRecord& record = records_[i];
      if (record.resource != kResource) {
        continue;
      }
      timeout = timeout || record.text == "Monitor::Obtained MonitorTimeout value of [45000] ms.";
      ping = ping || record.text == "Monitor::Performing SecondLevelMonitor check.";
      if (timeout && ping && record.messageId == 0 && record.kind == kivoagfw::RecordKind::Message &&
          record.text.rfind("monitor: online", 0) == 0) {
        return true;
      }
    }
    return false;
  };
  if (!WaitFor(reloadSeen, 30, "a monitor with the reloaded values that finds the queue manager online", why)) {
    return false;
  }
  monitorsSeen_ = static_cast<int>(field("monitors"));

  Step("shut down (SIGTERM): offline, then the agent's shutdown");
  engine_->Signal(SIGTERM);
  if (!WaitFor([&] { return engineStatus_ >= 0; }, 90, "the engine's exit", why, true)) {
    return false;
  }
  if (engineStatus_ != 0) {
    *why = "the engine exited with status " + std::to_string(engineStatus_);
    return false;
  }
  if (phase() != "stopped") {
    *why = "the resource ended " + phase() + ", not stopped";
    return false;
  }
  bool tookOffline = false;
  for (const kivoagfw::LogRecord& record : records_) {
    tookOffline = tookOffline || (record.resource == kResource && record.text == "taken offline");
  }
  if (!tookOffline) {
    *why = "the log does not show the resource taken offline";
    return false;
  }
  // Leftover processes end within half a second of the queue manager's main process.
  const std::string prefix = home_ + "/bin/";
  auto noneLeft = [&] {
    for (pid_t pid : harness::AllPids()) {
      if (harness::ExePath(pid).rfind(prefix, 0) == 0 && harness::Alive(pid)) {
        return false;
      }
    }
    return true;
  };
  if (!WaitFor(noneLeft, 10, "the queue manager's processes to end", why, true)) {
    return false;
  }
  // The clear password must not have reached the log in any form the agent or host writes.
  if (ReadWhole(logPath_).find(password_) != std::string::npos) {
    *why = "the log holds the account's clear password";
    return false;
  }
  return true;
}

void Demo::KillInstallationProcesses() {
  if (!home_.empty()) {
    harness::KillEverythingUnder(home_ + "/bin/", 10000, [this] { ReapOrphans(); });
  }
}

void Demo::CleanUp() {
  if (engine_ && engineStatus_ < 0) {
    // A demo that stopped early still lets the engine take the queue manager offline.
    engine_->Signal(SIGTERM);
    std::string ignored;
    g_interrupted = 0;
    if (!WaitFor([&] { return engineStatus_ >= 0; }, 30, "the engine's exit", &ignored, true)) {
      engine_.reset();  // killed and reaped
      engineStatus_ = 128 + SIGKILL;
    }
  }
  engineOutputOpen_ = false;
  KillInstallationProcesses();
  if (accountCreated_ && options_.keepDirectory.empty()) {
    ToolResult removed = RunTool({SystemProgram("userdel"), "--remove", user_});
    if (removed.status != 0) {
      fprintf(err_, "demo: userdel %s failed: %s", user_.c_str(), removed.output.c_str());
    }
  } else if (accountCreated_) {
    fprintf(out_, "demo: kept the account %s (remove it with: userdel --remove %s)\n", user_.c_str(), user_.c_str());
  }
  if (!directory_.empty() && options_.keepDirectory.empty()) {
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  } else if (!directory_.empty()) {
    fprintf(out_, "demo: kept %s\n", directory_.c_str());
  }
  // The clear password is no longer needed.
  std::fill(password_.begin(), password_.end(), '\0');
}

int Demo::Run() {
  root_ = geteuid() == 0;
  // The queue manager's daemons detach; as their reaper the demo reaps their zombies itself
  // (and only theirs), so that no zombie outlives the run.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  struct sigaction interrupt = {};
  interrupt.sa_handler = OnInterrupt;
  sigaction(SIGINT, &interrupt, nullptr);
  sigaction(SIGTERM, &interrupt, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string why;
  const bool passed = Prepare(&why) && Steps(&why);
  Pump();
  CleanUp();
  const double seconds = std::chrono::duration<double>(Clock::now() - begun_).count();
  char summary[512];
  if (passed) {
    snprintf(summary, sizeof(summary),
             "demo: PASSED in %.1f s: %s online after %.1f s (real time), %d monitors, 1 fault (main process killed) cleaned and "
             "restarted, reload applied (SecondLevelMonitor 0->1, MonitorTimeout 60->45), offline at SIGTERM, "
             "engine exit 0",
             seconds, kQueueManager, onlineSeconds_, monitorsSeen_);
  } else {
    snprintf(summary, sizeof(summary), "demo: FAILED at step %d after %.1f s: %s", step_, seconds, why.c_str());
  }
  fprintf(out_, "%s\n", summary);
  fflush(out_);
  return passed ? kExitRan : 1;
}

}  // namespace

int RunDemo(const DemoOptions& options, FILE* out, FILE* err) {
  Demo demo(options, out, err);
  return demo.Run();
}

}  // namespace kivoagent
