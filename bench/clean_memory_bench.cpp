// Peak memory of a clean whose graceful wait runs its back-to-back process checks for a whole
// allotment of about 60 s (scaled) over a process table grown by 2000 idle processes under Home.
// Needs root and the test account: KIVO_TEST_ACCOUNT_FILE, as tests/fixtures/test-account.sh writes it.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kivoagfw_host.h"
#include "kivoapi_host.h"
#include "mqsim_fixture.h"
#include "../tests/platform/account.h"
#include "agent_values.h"
#include "password.h"

namespace {

const int kTimeScale = 10;
const int kIdleProcesses = 2000;
// 60 s of graceful wait: the allotment keeps 15 s of the budget back.
const int kCleanTimeout = 75;

// Counts what reaches the framework without keeping it.
class CountingSink : public kivoagfw::Sink {
 public:
  void Write(const kivoagfw::LogRecord& record) override {
    ++records;
    if (record.text.rfind("Checking if process is stopped after graceful stop.", 0) == 0) ++passes;
    if (record.tag == KIVOAG_TAG_DUMP) ++dumpLines;
    // Failures are shown: a bench that did not run its wait measures nothing.
    if (record.kind == kivoagfw::RecordKind::Message && record.severity == 1)
      std::fprintf(stderr, "message %d: %s\n", record.messageId, record.text.c_str());
  }
  std::atomic<long> records{0}, passes{0}, dumpLines{0};
};

long PeakRssKb() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long CurrentRssKb() {
  std::string status = mqsim_test::ReadFile("/proc/self/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

}  // namespace

int main() {
  setenv("WINPLAT_TIME_SCALE", std::to_string(kTimeScale).c_str(), 1);
  const std::optional<TestAccount> testAccount = LoadTestAccount();
  if (!testAccount) {
    std::fprintf(stderr, "set KIVO_TEST_ACCOUNT_FILE (tests/fixtures/test-account.sh FILE, as root)\n");
    return 2;
  }
  const std::string user = testAccount->narrowUser, password = testAccount->narrowPassword;

  mqsim_test::Installation::Options options;
  options.time_scale = kTimeScale;
  mqsim_test::Installation mq(options);
  if (mq.CreateQm("QM1").exit_code != 0) return 1;
  // Idle processes that live under Home, so that every pass reads each one's command line.
  const std::string idle = mq.bin("idle.exe");
  if (std::system(("cp /bin/sleep '" + idle + "' && chown -R " + user + " '" + mq.home() + "'").c_str()) != 0)
    return 1;
  auto sink = std::make_shared<CountingSink>();
  kivoagfw::AddSink(sink);
  std::unique_ptr<kivoagfw::AgentLibrary> agent = StartedAgent(kCleanTimeout);
  if (!agent) return 1;
  const std::optional<std::vector<std::string>> listed = QueueManagerValues("TRACE", user, password, mq.home());
  if (!listed) return 1;
  const std::vector<std::string>& values = *listed;
  agent->Call(kivoagfw::EntryPoint::Online, "mq1", values);
  // Online is done once the core runs; the command server may come a little later.
  if (!mqsim_test::WaitFor([&] { return mq.Processes("QM1").size() == mqsim_test::QmPrograms().size(); })) {
    std::fprintf(stderr, "the queue manager did not start\n");
    return 1;
  }
  std::vector<pid_t> idlers;
  for (int i = 0; i < kIdleProcesses; ++i) {
    pid_t child = fork();
    if (child == 0) {
      execl(idle.c_str(), idle.c_str(), "100000", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (child > 0) idlers.push_back(child);
  }

  // The stop is ignored, so the graceful wait runs for its whole allotment.
  mq.WriteSettings("QM1", "ignore_stop = true\n");

  const long before = CurrentRssKb();
  sink->records = 0;
  const auto started = std::chrono::steady_clock::now();
  std::optional<int64_t> result = agent->Call(kivoagfw::EntryPoint::Clean, "mq1", values, 2);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long peak = PeakRssKb();

  for (pid_t pid : idlers) kill(pid, SIGKILL);
  for (pid_t pid : idlers) waitpid(pid, nullptr, 0);
  agent->Shutdown();
  kivoagfw::RemoveSink(sink);

  std::printf("processes under Home      %d idle + %zu queue manager\n", kIdleProcesses,
              mqsim_test::QmPrograms().size());
  std::printf("clean result              %lld\n", static_cast<long long>(result.value_or(-1)));
  std::printf("graceful wait             %.1f s real (x%d), %ld passes\n", seconds, kTimeScale, sink->passes.load());
  std::printf("records to the framework  %ld (dump lines %ld)\n", sink->records.load(), sink->dumpLines.load());
  std::printf("RSS before clean          %.1f MB\n", before / 1024.0);
  std::printf("peak RSS                  %.1f MB (target 64 MB or less)\n", peak / 1024.0);
  return peak <= 64 * 1024 ? 0 : 1;
}
