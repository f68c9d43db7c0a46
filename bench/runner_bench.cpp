// The command runner's cost: /bin/true run through ACECreateProcess as another account (PAM
// logon, profile, environment, pipes, the child), side by side with `su ACCOUNT -c /bin/true`
// and a bare posix_spawn of /bin/true. Needs root and the test account's secret file
// (tests/fixtures/test-account.sh makes one).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "webspheremqlog.h"
#include "winutil.h"

extern char** environ;

namespace {

template <typename F>
double MedianMs(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

int Spawn(const std::vector<const char*>& argv) {
  pid_t pid;
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_runner SECRET_FILE [RUNS]\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  std::string user, password;
  if (!(in >> user >> password)) {
    std::fprintf(stderr, "bench_runner: no account in %s (run as root after tests/fixtures/test-account.sh)\n", argv[1]);
    return 2;
  }
  int runs = argc > 2 ? std::atoi(argv[2]) : 30;
  std::wstring wideUser(user.begin(), user.end()), widePassword(password.begin(), password.end());
  int failures = 0;
  double runner = MedianMs(runs, [&] {
    char* output = nullptr;
    DWORD size = 0, code = 0;
    bool timedOut = false;
    if (ACECreateProcess(L"/bin/true", nullptr, 0, &output, size, code, 10000, timedOut, L".", wideUser.c_str(),
                         widePassword.c_str()) != 0 || code != 0)
      ++failures;
    delete[] output;
  });
  // The logon alone: PAM checks the password against its stored hash, which is made slow on
  // purpose; su run by root skips that check.
  double logon = MedianMs(runs, [&] {
    HANDLE token = nullptr;
    if (!LogonUserW(wideUser.c_str(), L".", widePassword.c_str(), LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT,
                    &token))
      ++failures;
    CloseHandle(token);
  });
  double su = MedianMs(runs, [&] { failures += Spawn({"/bin/su", user.c_str(), "-c", "/bin/true"}) != 0; });
  double spawn = MedianMs(runs, [&] { failures += Spawn({"/bin/true"}) != 0; });
  std::printf("%-32s %10s %12s\n", "run /bin/true", "median", "vs su");
  std::printf("%-32s %7.2f ms %11.2fx\n", "ACECreateProcess (as account)", runner, runner / su);
  std::printf("%-32s %7.2f ms %11.2fx\n", "  of which LogonUserW (PAM)", logon, logon / su);
  std::printf("%-32s %7.2f ms %11.2fx\n", "  the rest of the run", runner - logon, (runner - logon) / su);
  std::printf("%-32s %7.2f ms %11.2fx\n", "su ACCOUNT -c /bin/true (root)", su, 1.0);
  std::printf("%-32s %7.2f ms %11.2fx\n", "posix_spawn /bin/true", spawn, spawn / su);
  if (failures) std::printf("%d runs failed\n", failures);
  return failures ? 1 : 0;
}
