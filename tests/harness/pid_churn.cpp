// Process-id churn for the stress run: starts and reaps short-lived processes as fast as it can,
// so that the kernel's process ids wrap around pid_max again and again while the suites run.
// Until SIGINT or SIGTERM (or its parent's end); then prints how many processes it made and how
// often the ids it was given wrapped. Several threads each start one child at a time, since a
// process start costs a few hundred microseconds of kernel work on a virtual machine.
// Usage: pid_churn [THREADS [SECONDS]]   (default 4 threads, until stopped)
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace {

volatile sig_atomic_t stopping = 0;

void Stop(int) { stopping = 1; }

double Seconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

long PidMax() {
  long value = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> value;
  return value;
}

}  // namespace

// What one churning thread saw.
struct Tally {
  unsigned long long made = 0;
  unsigned long long wraps = 0;
  pid_t last = 0;  // kept in memory, which a vfork child leaves as it was
};

void Churn(double start, double limit, Tally* tally) {
  while (!stopping && (limit <= 0 || Seconds() - start < limit)) {
    // The child shares our memory until it exits, so each one costs no copy of this process.
    const pid_t pid = vfork();
    if (pid == 0) _exit(0);
    if (pid < 0) {
      if (errno == EAGAIN) {  // the table is full for a moment: let the suites have it
        usleep(1000);
        continue;
      }
      std::perror("pid_churn: vfork");
      stopping = 1;
      return;
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ++tally->made;
    // Ids are handed out in rising order: one lower than the last means the counter went round.
    if (pid < tally->last) ++tally->wraps;
    tally->last = pid;
  }
}

int main(int argc, char** argv) {
  const int threads = std::clamp(argc > 1 ? std::atoi(argv[1]) : 4, 1, 64);
  const double limit = argc > 2 ? std::atof(argv[2]) : 0.0;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  struct sigaction action {};
  action.sa_handler = Stop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  const double start = Seconds();
  std::vector<Tally> tallies(static_cast<size_t>(threads));
  std::vector<std::thread> churners;
  for (Tally& tally : tallies) churners.emplace_back(Churn, start, limit, &tally);
  for (std::thread& churner : churners) churner.join();
  unsigned long long made = 0, wraps = 0;
  for (const Tally& tally : tallies) {
    made += tally.made;
    wraps = std::max(wraps, tally.wraps);  // each thread sees every wrap its own children span
  }
  const double elapsed = Seconds() - start;
  std::printf("pid churn: %llu processes in %.0f s (%.0f/s), ids wrapped %llu times (pid_max %ld)\n", made, elapsed,
              elapsed > 0 ? static_cast<double>(made) / elapsed : 0.0, wraps, PidMax());
  return stopping == 1 && made == 0 ? 1 : 0;
}
