// The process check's cost against the size of the process table, side by side with `pgrep -f`
// finding the same queue manager's processes and with a floor program (a readdir of /proc plus
// one readlink of exe per process). Idle processes are started to grow the table.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mqsim_fixture.h"
#include "procfs.h"
#include "webspheremqlog.h"
#include "webspheremqutil.h"

namespace {

using Clock = std::chrono::steady_clock;

size_t CountProcesses() { return harness::AllPids().size(); }

// The floor: what any process-table walk that looks at executables must do.
size_t Floor(const std::string& home) {
  size_t under = 0;
  for (pid_t pid : harness::AllPids())
    if (harness::ExePath(pid).rfind(home, 0) == 0) ++under;
  return under;
}

int Pgrep(const std::string& pattern) {
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    execlp("pgrep", "pgrep", "-f", pattern.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WEXITSTATUS(status);
}

template <typename F>
double MedianMs(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

// Usage: bench_process_check [RUNS [DATA_FILE [SIZE...]]]; DATA_FILE (when not "-") receives one
// line "processes check_ms pgrep_ms floor_ms" per size, for plotting.
int main(int argc, char** argv) {
  std::vector<size_t> sizes = {200, 1000, 5000};
  int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  FILE* data = argc > 2 && std::string(argv[2]) != "-" ? std::fopen(argv[2], "w") : nullptr;
  if (argc > 3) {
    sizes.clear();
    for (int i = 3; i < argc; ++i) sizes.push_back(static_cast<size_t>(std::atol(argv[i])));
  }
  mqsim_test::Installation mq;
  if (mq.CreateQm("QM1").exit_code != 0 || mq.StartQm("QM1").exit_code != 0) {
    std::fprintf(stderr, "bench: could not start the queue manager\n");
    return 1;
  }
  std::wstring home(mq.home().begin(), mq.home().end());
  // Traces go to the thread's queue and the framework as in an entry point.
  g_KLibLogger.SetLogImpl(&g_WebsphereMQLog);
  g_KLibLogger.StartThreadLog();

  std::vector<pid_t> idle;
  std::printf("%8s %14s %12s %12s %10s %10s\n", "procs", "ProcessCheck", "pgrep -f", "floor", "vs pgrep", "vs floor");
  for (size_t target : sizes) {
    std::fflush(stdout);
    size_t have = CountProcesses();
    for (; have < target; ++have) {
      pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) pause();
      }
      idle.push_back(pid);
    }
    size_t procs = CountProcesses();
    CWebsphereMQAttrib attrib;
    attrib.Home = home;
    attrib.QueueManager = L"QM1";
    int state = 0;
    double check = MedianMs(runs, [&] {
      DWORD pid = 0;
      state = ProcessCheck(attrib, pid);
      g_KLibLogger.EndThreadLog();
    });
    std::fflush(stdout);
    double pgrep = MedianMs(runs, [&] { Pgrep(mq.home() + "/bin/.* -m QM1$"); });
    size_t under = 0;
    double floor = MedianMs(runs, [&] { under = Floor(mq.home()); });
    std::printf("%8zu %11.2f ms %9.2f ms %9.2f ms %9.2fx %9.2fx   (state %d, %zu under Home)\n", procs, check, pgrep,
                floor, check / pgrep, check / floor, state, under);
    std::fflush(stdout);
    if (data) std::fprintf(data, "%zu %.3f %.3f %.3f\n", procs, check, pgrep, floor);
  }
  if (data) std::fclose(data);
  for (pid_t pid : idle) kill(pid, SIGKILL);
  for (pid_t pid : idle) waitpid(pid, nullptr, 0);
  return 0;
}
