// Shared pieces of the engine's tests: `kivoagent run` as a real child process with its config,
// JSON-lines log and state file in a temporary directory, and readers for what it writes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json.h"
#include "kivoagfw_host.h"
#include "logsinks.h"
#include "mqsim_fixture.h"
#include "mqsim_state.h"
#include "process.h"
#include "state_file.h"
#include "status.h"

namespace host_test {

using namespace std::chrono_literals;

// Platform time runs this much faster for the engine and the MQ programs it starts.
const int kTimeScale = 20;

// The environment of a host started by a test: the test's time scale, and the stepping clock, so
// that the host's budgets are used up by its waits alone and not by a logon or a fork on a busy
// machine (mqsim keeps real delays of the same scale).
inline std::vector<std::string> HostEnvironment(int scale = kTimeScale) {
  return {"WINPLAT_TIME_SCALE=" + std::to_string(scale), "WINPLAT_CLOCK=step"};
}

inline std::string ReadAll(const std::string& path) { return mqsim_test::ReadFile(path); }

// Starts `argv` with HostEnvironment(scale) over the test's environment, standard input from /dev/null
// and standard output and error into `outputPath`; null when it cannot be started.
inline std::unique_ptr<harness::Process> SpawnWithTimeScale(const std::vector<std::string>& argv,
                                                            const std::string& outputPath, int scale) {
  harness::SpawnOptions options;
  options.argv = argv;
  options.environment = HostEnvironment(scale);
  options.outputPath = outputPath;
  std::string error;
  return harness::Process::Spawn(options, &error);
}

// The queue manager's main process (its execution controller) by identity, when it runs: a
// main process started again is another one even when the kernel gave it the same id.
inline std::optional<harness::ProcessIdentity> MainProcess(mqsim_test::Installation& mq, const std::string& qm) {
  const std::map<std::string, harness::ProcessIdentity> running =
      harness::IdentifyProcesses(mq.home(), mq.Processes(qm));
  const auto main = running.find("amqzxma0.exe");
  if (main == running.end()) return std::nullopt;
  return main->second;
}

// One `kivoagent run` child: started with a config of the test's making, stopped (killed if it
// must be) when the object goes.
class EngineProcess {
 public:
  // A child still running when the object goes is killed and reaped by its Process.
  explicit EngineProcess(std::string directory) : directory_(std::move(directory)) {}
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
    process_ = SpawnWithTimeScale(argv, OutputPath(), kTimeScale);
    ASSERT_TRUE(process_);
  }

  void Signal(int signal) const { ASSERT_TRUE(process_->Signal(signal)); }

  // The exit code once the engine has ended within the timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) { return process_->Wait(timeout); }

  // What the engine last wrote to its state file.
  StateFile State() const { return StateFile(StatePath()); }

  // Every complete line of the log, read back into records. Only what was appended since the
  // last call is read and parsed: tests poll this while the log grows by every trace line.
  const std::vector<kivoagfw::LogRecord>& Records() const {
    const int fd = open(LogPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buffer[65536];
      ssize_t got;
      while ((got = pread(fd, buffer, sizeof(buffer), static_cast<off_t>(logOffset_))) > 0) {
        logPartial_.append(buffer, static_cast<size_t>(got));
        logOffset_ += static_cast<size_t>(got);
      }
      close(fd);
    }
    size_t start = 0;
    for (size_t end; (end = logPartial_.find('\n', start)) != std::string::npos; start = end + 1) {
      std::optional<kivoagfw::LogRecord> record = kivoagent::ParseJsonRecord(logPartial_.substr(start, end - start));
      if (record) records_.push_back(*record);
    }
    logPartial_.erase(0, start);
    return records_;
  }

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
  pid_t Pid() const { return process_->Pid(); }

 private:
  std::string directory_;
  std::unique_ptr<harness::Process> process_;
  mutable size_t logOffset_ = 0;
  mutable std::string logPartial_;
  mutable std::vector<kivoagfw::LogRecord> records_;
};

}  // namespace host_test
