// Soak run of `kivoagent run`: many resources on simulated queue managers, monitored on their own
// threads while random faults strike them, then checks that the engine's descriptors, threads and
// memory stayed flat, that no zombie was left and that every fault was cleaned and handled.
//
// Usage (root, after `bash tests/fixtures/test-account.sh FILE`, with KIVO_TEST_ACCOUNT_FILE=FILE):
//   bench_soak [--resources N] [--minutes M] [--scale S] [--seed X] [--keep DIR]
// M minutes of platform time (WINPLAT_TIME_SCALE=S) of faults; exits 1 when a check fails.
// bench/soak.sh prepares the account, builds and runs it.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/platform/account.h"
#include "json.h"
#include "kivoagfw_host.h"
#include "logsinks.h"
#include "mqsim_fixture.h"
#include "password.h"
#include "process.h"
#include "status.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  int resources = 50;
  double minutes = 10;
  int scale = 20;
  unsigned seed = 0;
  std::string keep;
};

// Resources whose restart limit is this low end faulted at their second fault: the "reported" path.
const int kLowLimitEvery = 10;
const int kLowLimit = 1;
const int kHighLimit = 100000;

enum class FaultKind { KillMain, KillOther, HungStop, FailingPing, HangingPing };
const char* KindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::KillMain:
      return "kill amqzxma0";
    case FaultKind::KillOther:
      return "kill a core process";
    case FaultKind::HungStop:
      return "hung stop + kill";
    case FaultKind::FailingPing:
      return "failing ping";
    case FaultKind::HangingPing:
      return "hanging ping";
  }
  return "?";
}

// One fault in flight: cleared once the engine has counted it and handled it.
struct Injection {
  std::string resource;
  std::string qm;
  FaultKind kind;
  int64_t faultsBefore = 0;
  Clock::time_point at;
  bool settingsWritten = false;
  bool seen = false;  // the engine has noticed it: a fault counted, or for a hung ping an unknown state
};

// What /proc says of the engine at one moment.
struct Sample {
  int fds = 0;
  int threads = 0;
  long rssKb = 0;
  int zombieChildren = 0;
};

std::optional<Sample> Measure(pid_t pid) {
  Sample s;
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(base + "/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++s.fds;
  if (ec) return std::nullopt;
  std::istringstream status(mqsim_test::ReadFile(base + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::atol(line.c_str() + 6);
  }
  for (pid_t other : mqsim_test::Installation::AllPids()) {
    auto st = mqsim_test::ReadProcStat(other);
    if (st && st->ppid == pid && st->state == 'Z') ++s.zombieChildren;
  }
  return s;
}

// Counts the zombies anywhere on the machine whose parent is `parent`.
int ZombiesOf(pid_t parent) {
  int count = 0;
  for (pid_t other : mqsim_test::Installation::AllPids()) {
    auto st = mqsim_test::ReadProcStat(other);
    if (st && st->state == 'Z' && st->ppid == parent) ++count;
  }
  return count;
}

class Soak {
 public:
  explicit Soak(Options options) : options_(options), random_(options.seed) {}
  int Run();

 private:
  bool Setup();
  void StartEngine();
  std::optional<kivoagent::JsonValue> State() const {
    return kivoagent::ParseJson(mqsim_test::ReadFile(dir_ + "/state.json"));
  }
  std::map<std::string, kivoagent::JsonValue> Resources() const;
  bool AllOnline(std::chrono::milliseconds timeout);
  std::vector<Sample> Quiet(const char* name, std::chrono::milliseconds length);
  void Inject(const std::string& resource, const kivoagent::JsonValue& entry);
  void Settle(const std::map<std::string, kivoagent::JsonValue>& resources);
  bool Check(bool ok, const std::string& what);
  std::string Name(int i) const { return "mq" + std::to_string(i + 1); }
  std::string Qm(int i) const { return "QM" + std::to_string(i + 1); }
  int RestartLimit(int i) const { return i % kLowLimitEvery == kLowLimitEvery - 1 ? kLowLimit : kHighLimit; }
  bool Pinged(int i) const { return i % 2 == 0; }

  Options options_;
  std::mt19937 random_;
  std::optional<TestAccount> account_;
  std::unique_ptr<mqsim_test::Installation> mq_;
  std::string dir_;
  std::unique_ptr<harness::Process> engine_;
  pid_t enginePid_ = -1;  // read only while engine_ holds the engine unreaped, so the id is its own
  std::map<std::string, Injection> active_;
  std::map<std::string, int> injected_;  // faults injected per resource (hung pings are not faults)
  std::map<FaultKind, int> byKind_;
  int handled_ = 0;
  int failures_ = 0;
  std::vector<std::string> problems_;
};

bool Soak::Check(bool ok, const std::string& what) {
  printf("  [%s] %s\n", ok ? " ok " : "FAIL", what.c_str());
  if (!ok) ++failures_;
  return ok;
}

bool Soak::Setup() {
  account_ = LoadTestAccount();
  if (!account_) {
    fprintf(stderr, "soak: no test account; run as root with KIVO_TEST_ACCOUNT_FILE set (see bench/soak.sh)\n");
    return false;
  }
  mqsim_test::Installation::Options mqOptions;
  mqOptions.time_scale = options_.scale;
  mq_ = std::make_unique<mqsim_test::Installation>(mqOptions);
  for (int i = 0; i < options_.resources; ++i) {
    mqsim_test::RunResult r = mq_->CreateQm(Qm(i));
    if (r.exit_code != 0) {
      fprintf(stderr, "soak: crtmqm %s: %s\n", Qm(i).c_str(), r.output.c_str());
      return false;
    }
  }
  const std::string chown =
      "chown -R " + account_->narrowUser + " '" + mq_->home() + "' && chmod 755 '" + mq_->home() + "'";
  if (std::system(chown.c_str()) != 0) return false;

  if (options_.keep.empty()) {
    char pattern[] = "/tmp/kivoagent-soak-XXXXXX";
    if (!mkdtemp(pattern)) return false;
    dir_ = pattern;
  } else {
    dir_ = options_.keep;
    std::filesystem::create_directories(dir_);
  }
  const std::string encoded =
      kivoagent::EncodePassword(std::string(account_->password.begin(), account_->password.end()));
  std::string text = "[types.WebSphereMQ]\nOnlineTimeout = 120\nOfflineTimeout = 120\nCleanTimeout = 120\n";
  text += "MonitorTimeout = 120\nMonitorInterval = 60\nOfflineMonitorInterval = 120\n";
  for (int i = 0; i < options_.resources; ++i) {
    text += "\n[resources." + Name(i) + "]\ntype = \"WebSphereMQ\"\n";
    text += "QueueManager = \"" + Qm(i) + "\"\nCommandServer = 1\nMQDomain = \".\"\n";
    text += "MQUser = \"" + account_->narrowUser + "\"\nMQPassword = \"" + encoded + "\"\n";
    text += "MQVer = \"7.0\"\nHome = \"" + mq_->home() + "\"\n";
    text += std::string("SecondLevelMonitor = ") + (Pinged(i) ? "3" : "0") + "\n";
    text += "RestartLimit = " + std::to_string(RestartLimit(i)) + "\n";
  }
  std::string error;
  return kivoagent::ReplaceFile(dir_ + "/agent.toml", text, 0600, &error);
}

void Soak::StartEngine() {
  std::vector<std::string> argv = {KIVOAGENT_PATH,           "run",  "--config", dir_ + "/agent.toml", "--log",
                                   dir_ + "/agent.log.jsonl", "--log-format", "json", "--state", dir_ + "/state.json",
                                   "--run-dir", dir_};
  harness::SpawnOptions spawn;
  spawn.argv = argv;
  spawn.environment = {"WINPLAT_TIME_SCALE=" + std::to_string(options_.scale)};
  spawn.outputPath = dir_ + "/engine.out";
  std::string error;
  engine_ = harness::Process::Spawn(spawn, &error);
  if (!engine_) {
    fprintf(stderr, "soak: %s\n", error.c_str());
    return;
  }
  enginePid_ = engine_->Pid();
}

std::map<std::string, kivoagent::JsonValue> Soak::Resources() const {
  std::map<std::string, kivoagent::JsonValue> found;
  std::optional<kivoagent::JsonValue> state = State();
  if (state && state->Get("resources"))
    for (const kivoagent::JsonValue& entry : state->Get("resources")->items) found[entry.String("name")] = entry;
  return found;
}

bool Soak::AllOnline(std::chrono::milliseconds timeout) {
  return mqsim_test::WaitFor(
      [&] {
        auto resources = Resources();
        if (static_cast<int>(resources.size()) != options_.resources) return false;
        for (const auto& [name, entry] : resources) {
          const std::string phase = entry.String("state");
          if (phase != "online" && phase != "faulted") return false;
        }
        return true;
      },
      timeout);
}

// Samples the engine with nothing injected for a while: every resource online and monitored.
std::vector<Sample> Soak::Quiet(const char* name, std::chrono::milliseconds length) {
  std::vector<Sample> samples;
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    mq_->Reap();
    if (auto s = Measure(enginePid_)) samples.push_back(*s);
    std::this_thread::sleep_for(100ms);
  }
  if (!samples.empty()) {
    auto minFds = std::min_element(samples.begin(), samples.end(), [](auto& a, auto& b) { return a.fds < b.fds; })->fds;
    auto minThreads =
        std::min_element(samples.begin(), samples.end(), [](auto& a, auto& b) { return a.threads < b.threads; })->threads;
    long maxRss = std::max_element(samples.begin(), samples.end(), [](auto& a, auto& b) { return a.rssKb < b.rssKb; })->rssKb;
    printf("soak: quiet window %-6s %3zu samples: fds %d..%d, threads %d..%d, RSS max %.1f MiB\n", name, samples.size(),
           minFds,
           std::max_element(samples.begin(), samples.end(), [](auto& a, auto& b) { return a.fds < b.fds; })->fds,
           minThreads,
           std::max_element(samples.begin(), samples.end(), [](auto& a, auto& b) { return a.threads < b.threads; })
               ->threads,
           maxRss / 1024.0);
  }
  return samples;
}

void Soak::Inject(const std::string& resource, const kivoagent::JsonValue& entry) {
  const int index = std::stoi(resource.substr(2)) - 1;
  std::vector<FaultKind> kinds = {FaultKind::KillMain, FaultKind::KillOther, FaultKind::HungStop};
  if (Pinged(index)) {
    kinds.push_back(FaultKind::FailingPing);
    kinds.push_back(FaultKind::HangingPing);
  }
  Injection injection;
  injection.resource = resource;
  injection.qm = Qm(index);
  injection.kind = kinds[std::uniform_int_distribution<size_t>(0, kinds.size() - 1)(random_)];
  injection.faultsBefore = entry.Integer("faults", 0);
  injection.at = Clock::now();
  // Each named by its id and start time, so the kill reaches that process and never one that
  // took over its id (another queue manager's, after a restart).
  const std::map<std::string, mqsim_test::ProcessId> processes = mq_->ProcessIds(injection.qm);
  auto kill = [&](const std::string& program) {
    auto found = processes.find(program);
    if (found != processes.end()) mqsim_test::Signal(found->second, SIGKILL);
  };
  switch (injection.kind) {
    case FaultKind::KillMain:
      kill("amqzxma0.exe");
      break;
    case FaultKind::KillOther: {
      static const char* const core[] = {"amqzmuc0.exe", "amqzmur0.exe", "amqrrmfa.exe", "amqzdmaa.exe", "runmqchi.exe"};
      kill(core[std::uniform_int_distribution<int>(0, 4)(random_)]);
      break;
    }
    case FaultKind::HungStop:
      // The clean's graceful stop asks, and nothing ends: it must fall back to killing.
      mq_->WriteSettings(injection.qm, "ignore_stop = true\n");
      injection.settingsWritten = true;
      kill("amqzmur0.exe");
      break;
    case FaultKind::FailingPing:
      mq_->WriteSettings(injection.qm, "ping = \"fail\"\n");
      injection.settingsWritten = true;
      break;
    case FaultKind::HangingPing:
      mq_->WriteSettings(injection.qm, "ping = \"hang\"\n");
      injection.settingsWritten = true;
      break;
  }
  if (injection.kind != FaultKind::HangingPing) ++injected_[resource];
  ++byKind_[injection.kind];
  active_[resource] = injection;
}

// Lifts faults the engine has seen (the restart must not meet them again) and retires the handled ones.
void Soak::Settle(const std::map<std::string, kivoagent::JsonValue>& resources) {
  for (auto it = active_.begin(); it != active_.end();) {
    Injection& injection = it->second;
    auto found = resources.find(injection.resource);
    if (found == resources.end()) {
      ++it;
      continue;
    }
    const kivoagent::JsonValue& entry = found->second;
    const std::string phase = entry.String("state");
    // A ping that hangs is killed at its allotment and leaves the state unknown, which the engine
    // reports and monitors again: not a fault. Every other kind must be counted as a fault.
    if (injection.kind == FaultKind::HangingPing) {
      injection.seen = injection.seen || phase == "unknown";
    } else {
      injection.seen = injection.seen || entry.Integer("faults", 0) > injection.faultsBefore;
    }
    if (injection.seen && injection.settingsWritten) {
      std::filesystem::remove(mq_->qm_dir(injection.qm) + "/mqsim.toml");
      injection.settingsWritten = false;
    }
    if (injection.seen && (phase == "online" || phase == "faulted")) {
      ++handled_;
      it = active_.erase(it);
      continue;
    }
    // Ten minutes of platform time is far beyond any budget: the engine has lost the fault.
    if (Clock::now() - injection.at > std::chrono::milliseconds(600000 / options_.scale)) {
      problems_.push_back(injection.resource + ": " + KindName(injection.kind) + " not handled (state " + phase +
                          ", faults " + std::to_string(entry.Integer("faults", 0)) + ")");
      it = active_.erase(it);
      continue;
    }
    ++it;
  }
}

int Soak::Run() {
  if (!Setup()) return 1;
  prctl(PR_SET_CHILD_SUBREAPER, 1);  // the daemons' zombies come to us, not to an init that may not reap
  printf("soak: %d resources, %.1f min of platform time at scale %d (%.0f s real), seed %u, in %s\n",
         options_.resources, options_.minutes, options_.scale, options_.minutes * 60 / options_.scale, options_.seed,
         dir_.c_str());
  StartEngine();
  if (!Check(AllOnline(std::chrono::milliseconds(300000 / options_.scale + 30000)), "every resource came online")) {
    engine_.reset();  // killed and reaped
    return 1;
  }
  const std::chrono::milliseconds quiet(std::max(3000, 60000 / options_.scale));
  std::vector<Sample> before = Quiet("start", quiet);

  // Faults at random, at most one in flight per resource, spread over the whole period in two
  // halves with a quiet window between: growth from start to middle may be warm-up, growth from
  // middle to end is a leak.
  const auto half = std::chrono::milliseconds(static_cast<int64_t>(options_.minutes * 60000 / options_.scale / 2));
  // About one fault every 6 s of platform time, the same rate whatever the scale.
  const auto gap = std::chrono::milliseconds(std::max(1, 6000 / options_.scale));
  std::vector<Sample> middle, during;
  int peakZombies = 0;
  for (int round = 0; round < 2; ++round) {
    const auto end = Clock::now() + half;
    auto next = Clock::now();
    while (Clock::now() < end) {
      mq_->Reap();
      if (auto s = Measure(enginePid_)) {
        during.push_back(*s);
        peakZombies = std::max(peakZombies, s->zombieChildren);
      }
      auto resources = Resources();
      Settle(resources);
      if (Clock::now() >= next) {
        std::vector<std::string> candidates;
        for (const auto& [name, entry] : resources)
          if (entry.String("state") == "online" && entry.Get("call") && entry.Get("call")->IsNull() &&
              !active_.count(name))
            candidates.push_back(name);
        if (!candidates.empty()) {
          const std::string& chosen = candidates[std::uniform_int_distribution<size_t>(0, candidates.size() - 1)(random_)];
          Inject(chosen, resources.at(chosen));
        }
        next += gap;
      }
      std::this_thread::sleep_for(20ms);
    }
    // Let the faults in flight finish before the quiet window.
    mqsim_test::WaitFor(
        [&] {
          mq_->Reap();
          Settle(Resources());
          return active_.empty();
        },
        std::chrono::milliseconds(600000 / options_.scale + 5000));
    if (round == 0) {
      AllOnline(60s);
      middle = Quiet("middle", quiet);
    }
  }
  AllOnline(60s);
  std::vector<Sample> after = Quiet("end", quiet);
  const auto resources = Resources();

  // Every injected fault was counted and ended online again, or faulted and reported.
  printf("soak: %d faults injected (", handled_ + static_cast<int>(problems_.size()));
  bool first = true;
  for (const auto& [kind, count] : byKind_) {
    printf("%s%s %d", first ? "" : ", ", KindName(kind), count);
    first = false;
  }
  printf(")\n");
  Check(problems_.empty() && active_.empty(), "every injected fault was seen, cleaned and handled (" +
                                                   std::to_string(handled_) + " handled)");
  for (const std::string& problem : problems_) printf("         %s\n", problem.c_str());

  // The log agrees with the counters: each fault has its clean, and then a restart or a report.
  std::map<std::string, int> faultLines, cleanLines, restartLines, faultedLines;
  int agentFailures = 0;
  {
    std::istringstream lines(mqsim_test::ReadFile(dir_ + "/agent.log.jsonl"));
    std::string line;
    std::map<std::string, bool> cleaning;
    while (std::getline(lines, line)) {
      std::optional<kivoagfw::LogRecord> record = kivoagent::ParseJsonRecord(line);
      if (!record || record->resource.empty()) continue;
      const std::string& text = record->text;
      if (record->file == "kivoagent") {
        if (text.rfind("fault: ", 0) == 0) {
          ++faultLines[record->resource];
          cleaning[record->resource] = true;
        } else if (text.rfind("clean returned", 0) == 0 && cleaning[record->resource]) {
          ++cleanLines[record->resource];
          cleaning[record->resource] = false;
        } else if (text.rfind("restart ", 0) == 0) {
          ++restartLines[record->resource];
        } else if (text.rfind("faulted: ", 0) == 0) {
          ++faultedLines[record->resource];
        }
      } else if (record->kind == kivoagfw::RecordKind::Message && record->severity == KIVOAG_SEV_FAILURE) {
        ++agentFailures;
      }
    }
  }
  int totalFaults = 0, totalRestarts = 0, faulted = 0, spontaneous = 0;
  std::vector<std::string> mismatches;
  for (int i = 0; i < options_.resources; ++i) {
    const std::string name = Name(i);
    auto found = resources.find(name);
    if (found == resources.end()) {
      mismatches.push_back(name + " missing from the state file");
      continue;
    }
    const int64_t faults = found->second.Integer("faults", -1);
    const int64_t restarts = found->second.Integer("restarts", -1);
    totalFaults += static_cast<int>(faults);
    totalRestarts += static_cast<int>(restarts);
    faulted += found->second.String("state") == "faulted" ? 1 : 0;
    if (faults > 0 && injected_[name] == 0) ++spontaneous;
    if (faults != faultLines[name] || faults != cleanLines[name] ||
        faults != restartLines[name] + faultedLines[name] || restarts != restartLines[name] ||
        (found->second.String("state") == "faulted") != (faultedLines[name] == 1) || faults < injected_[name])
      mismatches.push_back(name + ": faults " + std::to_string(faults) + " (log " + std::to_string(faultLines[name]) +
                           ", cleans " + std::to_string(cleanLines[name]) + "), restarts " + std::to_string(restarts) +
                           " (log " + std::to_string(restartLines[name]) + "), faulted reports " +
                           std::to_string(faultedLines[name]) + ", injected " + std::to_string(injected_[name]));
  }
  printf("soak: engine counted %d faults, %d restarts, %d resources faulted past their limit, %d agent failure messages\n",
         totalFaults, totalRestarts, faulted, agentFailures);
  Check(mismatches.empty(), "each fault in the log has its clean and then a restart or a faulted report");
  for (const std::string& mismatch : mismatches) printf("         %s\n", mismatch.c_str());
  Check(spontaneous == 0, "no fault on a resource that was never hit (" + std::to_string(spontaneous) + ")");

  // Flat: the quiet windows have the same load, so their floors must match.
  auto minOf = [](const std::vector<Sample>& v, int Sample::*field) {
    int m = INT32_MAX;
    for (const Sample& s : v) m = std::min(m, s.*field);
    return v.empty() ? -1 : m;
  };
  auto maxRss = [](const std::vector<Sample>& v) {
    long m = 0;
    for (const Sample& s : v) m = std::max(m, s.rssKb);
    return m;
  };
  const int fds0 = minOf(before, &Sample::fds), fds1 = minOf(middle, &Sample::fds), fds2 = minOf(after, &Sample::fds);
  const int th0 = minOf(before, &Sample::threads), th1 = minOf(middle, &Sample::threads),
            th2 = minOf(after, &Sample::threads);
  const long rss0 = maxRss(before), rss1 = maxRss(middle), rss2 = maxRss(after);
  printf("soak: descriptors %d -> %d -> %d, threads %d -> %d -> %d, RSS %.1f -> %.1f -> %.1f MiB (start -> middle -> end)\n",
         fds0, fds1, fds2, th0, th1, th2, rss0 / 1024.0, rss1 / 1024.0, rss2 / 1024.0);
  Check(fds0 > 0 && fds2 <= fds0 && fds2 <= fds1, "open descriptors flat");
  Check(th0 > 0 && th2 <= th0 && th2 <= th1, "threads flat");
  // Memory may settle in the first half (allocator arenas of fifty threads); the second half may
  // not add more than a little.
  const long slack = std::max<long>(2048, rss1 / 20);
  Check(rss0 > 0 && rss2 <= rss1 + slack, "RSS flat from middle to end (slack " + std::to_string(slack) + " KiB)");
  Check(peakZombies <= 2 && minOf(after, &Sample::zombieChildren) == 0,
        "no zombie child of the engine stays (peak seen " + std::to_string(peakZombies) + ", transient)");

  // Shutdown: every resource offline, the engine ends by itself with 0, nothing left behind.
  engine_->Signal(SIGTERM);
  bool exited = mqsim_test::WaitFor(
      [&] {
        mq_->Reap();
        return engine_->ExitCode().has_value();
      },
      std::chrono::milliseconds(300000 / options_.scale + 60000));
  const int code = exited ? *engine_->ExitCode() : -1;
  engine_.reset();  // killed and reaped if it still runs
  Check(exited && code == 0,
        "the engine shut down by itself with exit code 0 (" +
            std::string(!exited     ? "still running"
                        : code > 128 ? std::string("signal ") + strsignal(code - 128)
                                     : "code " + std::to_string(code)) +
            ")");
  const std::string output = mqsim_test::ReadFile(dir_ + "/engine.out");
  Check(output.find("Sanitizer") == std::string::npos && output.find("terminate called") == std::string::npos,
        "nothing crashed (engine output clean)");
  bool allGone = mqsim_test::WaitFor([&] { return mq_->ProcessesFromHere().empty(); }, 20s);
  Check(allGone, "no queue-manager process left after shutdown");
  mq_->Reap();
  std::this_thread::sleep_for(200ms);
  mq_->Reap();
  // The engine is reaped by now and its id may belong to anyone: what it left unreaped came to
  // this process, the subreaper, when it ended.
  Check(ZombiesOf(getpid()) == 0, "no zombie left");

  if (options_.keep.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  } else {
    printf("soak: kept %s\n", dir_.c_str());
  }
  printf("soak: %s\n", failures_ == 0 ? "PASSED" : ("FAILED (" + std::to_string(failures_) + " checks)").c_str());
  return failures_ == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.seed = static_cast<unsigned>(std::random_device{}());
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--resources") options.resources = std::max(1, std::atoi(value));
    else if (key == "--minutes") options.minutes = std::max(0.5, std::atof(value));
    else if (key == "--scale") options.scale = std::max(1, std::atoi(value));
    else if (key == "--seed") options.seed = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    else if (key == "--keep") options.keep = value;
    else {
      fprintf(stderr, "usage: bench_soak [--resources N] [--minutes M] [--scale S] [--seed X] [--keep DIR]\n");
      return 2;
    }
  }
  if (argc % 2 == 0) {
    fprintf(stderr, "usage: bench_soak [--resources N] [--minutes M] [--scale S] [--seed X] [--keep DIR]\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Soak soak(options);
  return soak.Run();
}
