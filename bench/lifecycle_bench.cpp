// Online and offline through the agent against the MQ commands they wrap, run directly: the
// Online entry point against strmqm run as the MQ account, the Offline entry point against
// endmqm -i, alternated on one queue manager over a process table grown to a given size.
// Needs root and the test account: KIVO_TEST_ACCOUNT_FILE, as tests/fixtures/test-account.sh writes it.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kivoagfw_host.h"
#include "kivoapi_host.h"
#include "mqsim_fixture.h"
#include "../tests/platform/account.h"
#include "agent_values.h"
#include "password.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

size_t ProcessCount() { return harness::AllPids().size(); }

// Runs `program args` as the account, as an operator's shell would (its groups, its uid, the
// installation's time scale), and waits for it; its exit code, or -1.
int RunAs(const struct passwd& account, const std::string& program, const std::vector<std::string>& args, int scale) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (initgroups(account.pw_name, account.pw_gid) != 0 || setgid(account.pw_gid) != 0 ||
        setuid(account.pw_uid) != 0)
      _exit(126);
    const std::string scaleVar = "WINPLAT_TIME_SCALE=" + std::to_string(scale);
    const std::string home = std::string("HOME=") + account.pw_dir;
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    char* envp[] = {const_cast<char*>(scaleVar.c_str()), const_cast<char*>(home.c_str()),
                    const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    execve(program.c_str(), argv.data(), envp);
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  const size_t processes = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 300;
  const int scale = argc > 3 ? std::atoi(argv[3]) : 20;
  setenv("WINPLAT_TIME_SCALE", std::to_string(scale).c_str(), 1);
  const std::optional<TestAccount> testAccount = LoadTestAccount();
  if (!testAccount) {
    std::fprintf(stderr, "set KIVO_TEST_ACCOUNT_FILE (tests/fixtures/test-account.sh FILE, as root)\n");
    return 2;
  }
  const std::string user = testAccount->narrowUser, password = testAccount->narrowPassword;
  struct passwd* found = getpwnam(user.c_str());
  if (found == nullptr) return 2;
  const struct passwd account = *found;
  const std::string name = account.pw_name, dir = account.pw_dir;

  mqsim_test::Installation::Options options;
  options.time_scale = scale;
  mqsim_test::Installation mq(options);
  if (mq.CreateQm("QM1").exit_code != 0) return 1;
  // Like for like: strmqm starts the channel initiator and the command server itself, so a start
  // run directly has the whole run up when it returns, as the Online entry point waits for it to be.
  // (By default the controller starts them a little later, which the agent's start, as described,
  // meets with its wait between looks: that wait is the queue manager's, not the agent's cost.)
  mq.WriteSettings("QM1", "command_server_delay_ms = 0\nchannel_initiator_delay_ms = 0\n");
  if (std::system(("chown -R " + user + " '" + mq.home() + "'").c_str()) != 0) return 1;

  // Idle processes outside the installation, until the table holds the size asked for.
  std::vector<pid_t> idlers;
  while (ProcessCount() < processes) {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
      // It ends with the bench, whichever way the bench ends.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
      execl("/bin/sleep", "sleep", "100000", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (child < 0) break;
    idlers.push_back(child);
  }

  std::unique_ptr<kivoagfw::AgentLibrary> agent = StartedAgent(60);
  if (!agent) return 1;
  const std::optional<std::vector<std::string>> listed = QueueManagerValues("INFO", user, password, mq.home());
  if (!listed) return 1;
  const std::vector<std::string>& values = *listed;
  const size_t programs = mqsim_test::QmPrograms().size();
  std::vector<double> online, offline, strmqm, endmqm;
  int failures = 0;
  auto timed = [](auto&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  for (int i = 0; i < runs; ++i) {
    online.push_back(timed([&] { agent->Call(kivoagfw::EntryPoint::Online, "mq1", values); }));
    failures += mq.Processes("QM1").size() != programs;
    offline.push_back(timed([&] { agent->Call(kivoagfw::EntryPoint::Offline, "mq1", values); }));
    mq.Reap();
    failures += !mq.Processes("QM1").empty();
    strmqm.push_back(timed([&] { failures += RunAs(account, mq.bin("strmqm.exe"), {"QM1"}, scale) != 0; }));
    failures += mq.Processes("QM1").size() != programs;
    endmqm.push_back(timed([&] { failures += RunAs(account, mq.bin("endmqm.exe"), {"-i", "QM1"}, scale) != 0; }));
    mq.Reap();
    // endmqm returns once the stop is asked for; the next start waits for the processes to go.
    for (int wait = 0; wait < 500 && !mq.Processes("QM1").empty(); ++wait) usleep(10000);
  }
  const size_t table = ProcessCount();
  for (pid_t pid : idlers) kill(pid, SIGKILL);
  for (pid_t pid : idlers) waitpid(pid, nullptr, 0);
  agent->Shutdown();

  const double on = Median(online), off = Median(offline), start = Median(strmqm), stop = Median(endmqm);
  std::printf("processes in the table   %zu (time scale %d, %d runs)\n", table, scale, runs);
  std::printf("Online entry point       %8.1f ms   strmqm as the account   %8.1f ms   %.2fx (target 2x)\n", on,
              start, on / start);
  std::printf("Offline entry point      %8.1f ms   endmqm -i as the account %7.1f ms   %.2fx (target 4x)\n", off,
              stop, off / stop);
  if (failures) std::printf("%d steps failed\n", failures);
  return failures ? 1 : 0;
}
