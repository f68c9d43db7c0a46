// Memory and monitor latency of `kivoagent run` over many monitor calls: N resources on one
// simulated installation (or spread over K), each monitored at a short interval (ping on every monitor),
// the engine's resident size read from /proc as the calls add up, and each monitor's duration read
// from its log line. Exits 1 when the resident size grew by more than the allowance between the
// warm-up mark and the last call.
//
// Usage (root, after `bash tests/fixtures/test-account.sh FILE`, with KIVO_TEST_ACCOUNT_FILE=FILE):
//   bench_engine_memory [--resources N] [--calls C] [--warmup W] [--ping-every P] [--scale S]
//                       [--interval I] [--allow-kb K] [--installations K]
// I is the MonitorInterval in platform seconds (default 1: each resource is monitored back to
// back); a larger one lets the monitors of all resources start together and then rest. With K
// installations resource i uses installation i mod K, so that each process check sees only its
// own installation's queue managers under Home.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json.h"
#include "logsinks.h"
#include "mqsim_fixture.h"
#include "password.h"
#include "process.h"
#include "status.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  int resources = 10;
  long calls = 20000;
  long warmup = 1000;
  int pingEvery = 1;
  int scale = 20;
  int interval = 1;  // MonitorInterval, platform seconds
  long allowKb = 2048;
  int installations = 1;
};

long StatusField(pid_t pid, const char* field) {
  const std::string status = mqsim_test::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find(field);
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(field));
}

// CPU time the process's threads have used (user and system), from /proc/PID/stat; -1 when gone.
double CpuSeconds(pid_t pid) {
  const std::string stat = mqsim_test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3 of the line, utime 14 and stime 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Monitors made so far, summed over the resources of the state file.
long Monitors(const std::string& statePath) {
  std::optional<kivoagent::JsonValue> state = kivoagent::ParseJson(mqsim_test::ReadFile(statePath));
  if (!state || !state->Get("resources")) return -1;
  long total = 0;
  for (const kivoagent::JsonValue& resource : state->Get("resources")->items) total += resource.Integer("monitors", 0);
  return total;
}

long OnlineCount(const std::string& statePath) {
  std::optional<kivoagent::JsonValue> state = kivoagent::ParseJson(mqsim_test::ReadFile(statePath));
  if (!state || !state->Get("resources")) return 0;
  long online = 0;
  for (const kivoagent::JsonValue& resource : state->Get("resources")->items)
    online += resource.String("state") == "online" ? 1 : 0;
  return online;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const long value = std::atol(argv[i + 1]);
    if (name == "--resources")
      options.resources = static_cast<int>(value);
    else if (name == "--calls")
      options.calls = value;
    else if (name == "--warmup")
      options.warmup = value;
    else if (name == "--ping-every")
      options.pingEvery = static_cast<int>(value);
    else if (name == "--scale")
      options.scale = static_cast<int>(value);
    else if (name == "--installations")
      options.installations = static_cast<int>(std::max(1L, value));
    else if (name == "--interval")
      options.interval = static_cast<int>(value);
    else if (name == "--allow-kb")
      options.allowKb = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  const char* accountFile = std::getenv("KIVO_TEST_ACCOUNT_FILE");
  std::string user, password;
  if (accountFile == nullptr || !(std::istringstream(mqsim_test::ReadFile(accountFile)) >> user >> password)) {
    std::fprintf(stderr, "set KIVO_TEST_ACCOUNT_FILE (tests/fixtures/test-account.sh FILE, as root)\n");
    return 2;
  }

  mqsim_test::Installation::Options mqOptions;
  mqOptions.time_scale = options.scale;
  std::vector<std::unique_ptr<mqsim_test::Installation>> installations;
  for (int k = 0; k < std::min(options.installations, options.resources); ++k)
    installations.push_back(std::make_unique<mqsim_test::Installation>(mqOptions));
  auto homeOf = [&](int resource) -> mqsim_test::Installation& {
    return *installations[static_cast<size_t>(resource) % installations.size()];
  };
  for (int i = 1; i <= options.resources; ++i)
    if (homeOf(i).CreateQm("QM" + std::to_string(i)).exit_code != 0) return 1;
  for (auto& mq : installations)
    if (std::system(("chown -R " + user + " '" + mq->home() + "' && chmod 755 '" + mq->home() + "'").c_str()) != 0)
      return 1;
  char pattern[] = "/tmp/kivoagent-memory-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  std::string config = "[types.WebSphereMQ]\nOnlineTimeout = 600\nOfflineTimeout = 600\nCleanTimeout = 600\n";
  config += "MonitorTimeout = 600\nMonitorInterval = " + std::to_string(options.interval) +
            "\nOfflineMonitorInterval = 1\n";
  for (int i = 1; i <= options.resources; ++i) {
    config += "\n[resources.mq" + std::to_string(i) + "]\ntype = \"WebSphereMQ\"\nQueueManager = \"QM" +
              std::to_string(i) + "\"\nCommandServer = 1\nMQDomain = \".\"\nMQUser = \"" + user +
              "\"\nMQPassword = \"" + kivoagent::EncodePassword(password) + "\"\nMQVer = \"7.0\"\nHome = \"" +
              homeOf(i).home() + "\"\nSecondLevelMonitor = " + std::to_string(options.pingEvery) +
              "\nResLogLevel = \"INFO\"\nRestartLimit = 1000\n";
  }
  std::string error;
  if (!kivoagent::ReplaceFile(dir + "/agent.toml", config, 0600, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  const std::string statePath = dir + "/state.json", logPath = dir + "/agent.log";
  harness::SpawnOptions spawn;
  spawn.argv = {KIVOAGENT_PATH, "run",  "--config", dir + "/agent.toml", "--log",     logPath,
                "--log-format", "json", "--state",  statePath,           "--run-dir", dir};
  spawn.environment = {"WINPLAT_TIME_SCALE=" + std::to_string(options.scale)};
  spawn.outputPath = dir + "/engine.out";
  std::unique_ptr<harness::Process> process = harness::Process::Spawn(spawn, &error);
  if (!process) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const pid_t engine = process->Pid();

  // Monitors are counted once every resource is online: the start-up calls are not the steady state.
  const auto started = Clock::now();
  while (OnlineCount(statePath) < options.resources) {
    if (Clock::now() - started > 300s || process->ExitCode()) {
      std::fprintf(stderr, "the resources did not come online\n%s", mqsim_test::ReadFile(dir + "/engine.out").c_str());
      return 1;  // a still running engine is killed and reaped with its Process
    }
    std::this_thread::sleep_for(100ms);
  }
  const long base = Monitors(statePath);
  const double cpuAtBase = CpuSeconds(engine);
  // A single reading catches whatever the calls in flight hold at that moment (each call's trace
  // queue, bounded, lives until the call ends, and a loaded machine makes calls long), so the
  // verdict compares floors: the lowest reading of the tenth after the warm-up mark with the
  // lowest of the last tenth.
  long atWarmup = -1, peak = 0, last = 0, calls = 0;
  long warmupFloor = -1, endFloor = -1;
  const long window = std::max(1L, options.calls / 10);
  std::vector<std::pair<long, long>> samples;  // calls, RSS in KiB
  const auto measuring = Clock::now();
  long nextSample = 0;
  while (calls < options.calls) {
    std::this_thread::sleep_for(200ms);
    const long monitors = Monitors(statePath);
    if (monitors < 0) continue;
    calls = monitors - base;
    last = StatusField(engine, "VmRSS:");
    peak = std::max(peak, last);
    if (atWarmup < 0 && calls >= options.warmup) atWarmup = last;
    if (calls >= options.warmup && calls < options.warmup + window)
      warmupFloor = warmupFloor < 0 ? last : std::min(warmupFloor, last);
    if (calls >= options.calls - window) endFloor = endFloor < 0 ? last : std::min(endFloor, last);
    if (process->ExitCode()) {
      std::fprintf(stderr, "the engine ended early\n%s", mqsim_test::ReadFile(dir + "/engine.out").c_str());
      return 1;
    }
    if (calls >= nextSample) {
      samples.emplace_back(calls, last);
      nextSample += options.calls / 10;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - measuring).count();
  const long threads = StatusField(engine, "Threads:");
  const double cpu = CpuSeconds(engine) - cpuAtBase;
  process->Signal(SIGTERM);
  const std::optional<int> exitCode = process->Wait(120s);

  // Each monitor's duration as the engine logged it ("monitor: online (1.2 s)", platform time).
  std::vector<double> latencies;
  std::istringstream lines(mqsim_test::ReadFile(logPath));
  std::string line;
  long skipped = 0;
  while (std::getline(lines, line)) {
    std::optional<kivoagfw::LogRecord> record = kivoagent::ParseJsonRecord(line);
    if (!record || record->text.rfind("monitor: ", 0) != 0) continue;
    const size_t open = record->text.rfind('(');
    if (open == std::string::npos) continue;
    if (skipped++ < base + options.resources) continue;  // start-up and first round
    latencies.push_back(std::atof(record->text.c_str() + open + 1) * 1000.0 / options.scale);
  }

  std::printf("resources                    %d (ping every %d monitor(s)), time scale %d\n", options.resources,
              options.pingEvery, options.scale);
  std::printf("monitor calls measured       %ld in %.0f s real (%.0f a second)\n", calls, seconds, calls / seconds);
  std::printf("RSS by calls                ");
  for (const auto& [at, kb] : samples) std::printf(" %ld:%.1f", at, kb / 1024.0);
  std::printf(" MiB\n");
  std::printf("RSS at call %ld             %.1f MiB\n", options.warmup, atWarmup / 1024.0);
  std::printf("RSS at the last call         %.1f MiB (peak %.1f MiB), %ld threads\n", last / 1024.0, peak / 1024.0,
              threads);
  std::printf("floor after warm-up, at end  %.1f MiB, %.1f MiB (calls %ld-%ld and the last %ld)\n",
              warmupFloor / 1024.0, endFloor / 1024.0, options.warmup, options.warmup + window, window);
  std::printf("growth after warm-up         %+.2f MiB by the floors, %+.2f MiB by the single readings (allowed %.2f MiB)\n",
              (endFloor - warmupFloor) / 1024.0, (last - atWarmup) / 1024.0, options.allowKb / 1024.0);
  std::printf("monitor latency (real)       median %.1f ms, p90 %.1f ms, max %.1f ms over %zu monitors\n",
              Percentile(latencies, 0.5), Percentile(latencies, 0.9), Percentile(latencies, 1.0), latencies.size());
  std::printf("engine CPU per monitor call  %.1f ms (its own threads, user and system, over the calls measured)\n",
              calls > 0 ? cpu * 1000.0 / static_cast<double>(calls) : 0.0);
  std::printf("engine exit                  %d\n", exitCode.value_or(-1));
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return endFloor - warmupFloor <= options.allowKb ? 0 : 1;
}
