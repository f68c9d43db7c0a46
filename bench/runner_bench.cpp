// The command runner's cost: /bin/true run through ACECreateProcess as another account (PAM
// logon, profile, environment, pipes, the child), side by side with `su ACCOUNT -c /bin/true`
// and a bare posix_spawn of /bin/true; and the logon against the password hash it cannot avoid
// (crypt of the account's shadow entry). Needs root and the test account's secret file
// (tests/fixtures/test-account.sh makes one).
#include <crypt.h>
#include <fcntl.h>
#include <security/pam_appl.h>
#include <shadow.h>
#include <cstring>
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

// Answers PAM's password prompt with the password given as the conversation's data.
int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!out) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i)
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) out[i].resp = strdup(static_cast<const char*>(data));
  *responses = out;
  return PAM_SUCCESS;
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
  // The password hash alone, as pam_unix computes it: the same work every logon has to do.
  struct spwd entry;
  struct spwd* found = nullptr;
  std::vector<char> storage(16384);
  if (getspnam_r(user.c_str(), &entry, storage.data(), storage.size(), &found) != 0 || !found) {
    std::fprintf(stderr, "bench_runner: no shadow entry for %s\n", user.c_str());
    return 2;
  }
  const std::string stored = found->sp_pwdp;
  double hash = MedianMs(runs, [&] {
    crypt_data data{};
    const char* computed = crypt_r(password.c_str(), stored.c_str(), &data);
    if (!computed || stored != computed) ++failures;
  });
  // The authentication a logon cannot avoid: pam_authenticate and pam_acct_mgmt of the service
  // LogonUserW uses, on a transaction this process started beforehand (libpam and the modules
  // loaded), in this process. What LogonUserW takes beyond it is starting the helper, loading
  // PAM and the hand-overs.
  const char* serviceName = std::getenv("WINPLAT_PAM_SERVICE");
  const std::string service = serviceName && *serviceName ? serviceName : "kivoagent";
  std::vector<double> authentications;
  for (int i = 0; i < runs; ++i) {
    pam_conv conversation{Converse, const_cast<char*>(password.c_str())};
    pam_handle_t* pam = nullptr;
    if (pam_start(service.c_str(), user.c_str(), &conversation, &pam) != PAM_SUCCESS) {
      ++failures;
      continue;
    }
    auto start = std::chrono::steady_clock::now();
    int rc = pam_authenticate(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(pam, PAM_SILENT);
    authentications.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    pam_end(pam, rc);
    if (rc != PAM_SUCCESS) ++failures;
  }
  std::sort(authentications.begin(), authentications.end());
  const double authentication = authentications.empty() ? 0 : authentications[authentications.size() / 2];
  double su = MedianMs(runs, [&] { failures += Spawn({"/bin/su", user.c_str(), "-c", "/bin/true"}) != 0; });
  double spawn = MedianMs(runs, [&] { failures += Spawn({"/bin/true"}) != 0; });
  std::printf("%-32s %10s %12s\n", "run /bin/true", "median", "vs su");
  std::printf("%-32s %7.2f ms %11.2fx\n", "ACECreateProcess (as account)", runner, runner / su);
  std::printf("%-32s %7.2f ms %11.2fx\n", "  of which LogonUserW (PAM)", logon, logon / su);
  std::printf("%-32s %7.2f ms %11.2fx\n", "  the rest of the run", runner - logon, (runner - logon) / su);
  std::printf("%-32s %7.2f ms %11.2fx\n", "one crypt of the stored hash", hash, hash / su);
  std::printf("%-32s %7.2f ms %11.2fx\n", "PAM authentication in-process", authentication, authentication / su);
  std::printf("%-32s %7.2f ms %11.2fx\n", "LogonUserW beyond it", logon - authentication, (logon - authentication) / su);
  std::printf("%-32s %7.2f ms %11.2fx\n", "su ACCOUNT -c /bin/true (root)", su, 1.0);
  std::printf("%-32s %7.2f ms %11.2fx\n", "posix_spawn /bin/true", spawn, spawn / su);
  if (failures) std::printf("%d runs failed\n", failures);
  return failures ? 1 : 0;
}
