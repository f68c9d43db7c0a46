// Shared pieces of the engine's tests: `kivoagent run` as a real child process with its config,
// JSON-lines log and state file in a temporary directory, and readers for what it writes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json.h"
#include "kivoagfw_host.h"
#include "logsinks.h"
#include "mqsim_fixture.h"
#include "status.h"

extern char** environ;

namespace host_test {

using namespace std::chrono_literals;

// Platform time runs this much faster for the engine and the MQ programs it starts.
const int kTimeScale = 20;

inline std::string ReadAll(const std::string& path) { return mqsim_test::ReadFile(path); }

// Starts `argv` with the test's time scale in its environment, standard input from /dev/null
// and standard output and error into `outputPath`. Everything is prepared before the process is
// made (posix_spawn): the test process has threads, and a child of a threaded process may not
// allocate before it runs its program.
inline pid_t SpawnWithTimeScale(const std::vector<std::string>& argv, const std::string& outputPath, int scale) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::string(*e).rfind("WINPLAT_TIME_SCALE=", 0) != 0) env.emplace_back(*e);
  env.push_back("WINPLAT_TIME_SCALE=" + std::to_string(scale));
  std::vector<char*> envp, args;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = argv;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// One `kivoagent run` child: started with a config of the test's making, stopped (killed if it
// must be) when the object goes.
class EngineProcess {
 public:
  explicit EngineProcess(std::string directory) : directory_(std::move(directory)) {}
  ~EngineProcess() {
    if (pid_ > 0 && !exitCode_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  std::string ConfigPath() const { return directory_ + "/agent.toml"; }
  std::string LogPath() const { return directory_ + "/agent.log.jsonl"; }
  std::string StatePath() const { return directory_ + "/state.json"; }
  std::string OutputPath() const { return directory_ + "/engine.out"; }

  // Replaces the config whole, mode 0600 as a file holding an encoded password should be.
  void WriteConfig(const std::string& text) const {
    std::string error;
    ASSERT_TRUE(kivoagent::ReplaceFile(ConfigPath(), text, 0600, &error)) << error;
  }

  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {KIVOAGENT_PATH, "run", "--config", ConfigPath(), "--log", LogPath(),
                                     "--log-format", "json", "--debug", "--state", StatePath(),
                                     "--run-dir",    directory_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = SpawnWithTimeScale(argv, OutputPath(), kTimeScale);
    ASSERT_GE(pid_, 0);
  }

  void Signal(int signal) const { ASSERT_EQ(kill(pid_, signal), 0); }

  // The exit code once the engine has ended within the timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    mqsim_test::WaitFor(
        [&] {
          int status = 0;
          if (!exitCode_ && waitpid(pid_, &status, WNOHANG) == pid_)
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return exitCode_.has_value();
        },
        timeout);
    return exitCode_;
  }

  // The state file's entry for a resource, if the file names it.
  std::optional<kivoagent::JsonValue> Resource(const std::string& name) const {
    std::optional<kivoagent::JsonValue> state = kivoagent::ParseJson(ReadAll(StatePath()));
    if (!state || !state->Get("resources")) return std::nullopt;
    for (const kivoagent::JsonValue& resource : state->Get("resources")->items)
      if (resource.String("name") == name) return resource;
    return std::nullopt;
  }
  std::string Phase(const std::string& name) const {
    auto resource = Resource(name);
    return resource ? resource->String("state") : "";
  }
  int64_t Count(const std::string& name, const std::string& field) const {
    auto resource = Resource(name);
    return resource ? resource->Integer(field, -1) : -1;
  }
  int64_t Top(const std::string& field) const {
    std::optional<kivoagent::JsonValue> state = kivoagent::ParseJson(ReadAll(StatePath()));
    return state ? state->Integer(field, -1) : -1;
  }

  // Every complete line of the log, read back into records. Lines once parsed are kept, so a
  // test that polls a log of many thousand traces parses each line once, not on every look.
  const std::vector<kivoagfw::LogRecord>& Records() const {
    const std::string text = ReadAll(LogPath());
    if (text.size() < log_.bytes) log_ = {};  // the file was replaced: read it afresh
    for (size_t end; (end = text.find('\n', log_.bytes)) != std::string::npos; log_.bytes = end + 1) {
      std::optional<kivoagfw::LogRecord> record = kivoagent::ParseJsonRecord(text.substr(log_.bytes, end - log_.bytes));
      if (record) log_.records.push_back(*record);
    }
    return log_.records;
  }

 private:
  struct ParsedLog {
    std::vector<kivoagfw::LogRecord> records;
    size_t bytes = 0;  // of the file, up to the end of the last line parsed
  };
  mutable ParsedLog log_;

 public:
  // Index of the first record from `from` on for the resource whose text starts with `text`.
  std::optional<size_t> Find(const std::string& resource, const std::string& text, size_t from = 0) const {
    const std::vector<kivoagfw::LogRecord>& records = Records();
    for (size_t i = from; i < records.size(); ++i)
      if (records[i].resource == resource && records[i].text.rfind(text, 0) == 0) return i;
    return std::nullopt;
  }
  size_t CountTexts(const std::string& resource, const std::string& text) const {
    size_t count = 0;
    for (const kivoagfw::LogRecord& record : Records())
      count += record.resource == resource && record.text.rfind(text, 0) == 0 ? 1 : 0;
    return count;
  }

  std::string Output() const { return ReadAll(OutputPath()); }
  pid_t Pid() const { return pid_; }

 private:
  std::string directory_;
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
};

}  // namespace host_test
