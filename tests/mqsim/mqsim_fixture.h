// Test helper: a throwaway simulated MQ installation in a temporary directory, with helpers to run
// its programs as real processes; its destructor ends every process running from it.
//
// Needs MQSIM_BINARY (path of the built mqsim) as a compile definition; link the `mqsim_fixture`
// CMake target to get it. Header-only and free of any test framework, so every test area can use it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef MQSIM_BINARY
#error "MQSIM_BINARY must name the mqsim executable"
#endif

namespace mqsim_test {

using namespace std::chrono_literals;

// The queue-manager processes strmqm starts, in its order; the first six are the core.
inline const std::vector<std::string>& QmPrograms() {
  static const std::vector<std::string> kPrograms = {
      "amqzxma0.exe", "amqzmuc0.exe", "amqzmur0.exe", "amqrrmfa.exe",
      "amqzdmaa.exe", "runmqchi.exe", "amqpcsea.exe", "amqzlaa0.exe"};
  return kPrograms;
}

struct RunResult {
  int exit_code = -1;      // exit status, or 128+signal when the program was killed
  bool timed_out = false;  // the deadline struck and the program was killed
  std::string output;      // standard output and standard error, interleaved as written
  std::chrono::milliseconds elapsed{0};
};

// Reads a whole file; empty when it cannot be read. Plain reads, because a /proc file of a
// process that ends mid-read fails with ESRCH and must read as "gone".
inline std::string ReadFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// State and start time of a process from /proc/PID/stat; nullopt when it is gone.
struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  std::string comm;
  unsigned long long start = 0;
};
inline std::optional<ProcStat> ReadProcStat(pid_t pid) {
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat st;
  st.comm = text.substr(open + 1, close - open - 1);
  std::istringstream fields(text.substr(close + 1));
  std::string skip;
  fields >> st.state >> st.ppid;
  for (int i = 5; i < 22 && fields >> skip; ++i) {
  }
  fields >> st.start;
  return st;
}

// A living process (zombies count as gone: they run nothing).
inline bool Alive(pid_t pid) {
  auto st = ReadProcStat(pid);
  return st && st->state != 'Z' && st->state != 'X';
}

// /proc/PID/cmdline with its arguments joined by single blanks.
inline std::string CmdLine(pid_t pid) {
  std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  std::replace(raw.begin(), raw.end(), '\0', ' ');
  return raw;
}

inline std::string ExePath(pid_t pid) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : p.string();
}

// Polls `done` until it holds or `timeout` passes; the last answer is returned.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(10ms);
  }
}

// Runs a program as a child with optional standard input, collecting its combined output while it
// runs (so a talkative program never blocks), and kills its process group at the deadline.
// No input means standard input is /dev/null. `env` entries ("NAME=value") are added.
inline RunResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                            const std::optional<std::string>& input = std::nullopt,
                            std::chrono::milliseconds timeout = 30s,
                            const std::vector<std::string>& env = {}) {
  RunResult result;
  auto started = std::chrono::steady_clock::now();
  // A program that exits before reading all its input must not kill the test with SIGPIPE;
  // the child gets the default disposition back before exec.
  ::signal(SIGPIPE, SIG_IGN);
  int out[2];
  int in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (input && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  std::vector<std::string> argv_s = {path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> envmap;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    envmap[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  for (const auto& kv : env) {
    auto eq = kv.find('=');
    envmap[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  std::vector<std::string> env_s;
  for (auto& [k, v] : envmap) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    int stdin_fd = input ? in[0] : ::open("/dev/null", O_RDONLY);
    ::dup2(stdin_fd, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(child, child);
  ::close(out[1]);
  if (input) {
    ::close(in[0]);
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  size_t written = 0;
  if (input && input->empty()) {
    ::close(in[1]);
    in[1] = -1;
  }
  auto deadline = started + timeout;
  bool eof = false;
  while (!eof) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(-child, SIGKILL);
      break;
    }
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    int n = ::poll(fds, in[1] >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      char buf[65536];
      ssize_t got = ::read(out[0], buf, sizeof buf);
      if (got > 0) result.output.append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR) eof = true;
    }
    if (in[1] >= 0 && fds[1].revents) {
      ssize_t put = ::write(in[1], input->data() + written, input->size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      if (put < 0 && errno != EAGAIN && errno != EINTR) written = input->size();
      if (written >= input->size()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
  }
  ::close(out[0]);
  if (in[1] >= 0) ::close(in[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return result;
}

// A temporary installation made by `mqsim install`.
class Installation {
 public:
  struct Options {
    // WINPLAT_TIME_SCALE given to every program run through this object; 0 passes the test
    // process's own environment unchanged.
    int time_scale = 10;
    // Make the test process the reaper of the daemons it starts (they detach and would otherwise
    // become zombies of an init that may not reap). Only zombies of queue-manager programs are
    // reaped, never other children of the test process.
    bool reap_daemons = true;
  };

  Installation() : Installation(Options{}) {}
  explicit Installation(Options options) : options_(options) {
    if (options_.reap_daemons) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/mqsim-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed: " + pattern);
    home_ = std::filesystem::canonical(pattern).string();
    RunResult r = RunProgram(MQSIM_BINARY, {"install", home_}, std::nullopt, 60s);
    if (r.exit_code != 0) {
      std::filesystem::remove_all(home_);
      throw std::runtime_error("mqsim install failed: " + r.output);
    }
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  ~Installation() {
    KillEverything();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // Canonical path of the installation, as /proc/PID/exe of its processes shows it.
  const std::string& home() const { return home_; }
  std::string bin(const std::string& program) const { return home_ + "/bin/" + program; }
  std::string qm_dir(const std::string& qm) const { return home_ + "/qmgrs/" + qm; }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    if (options_.time_scale > 0)
      extra.insert(extra.begin(), "WINPLAT_TIME_SCALE=" + std::to_string(options_.time_scale));
    return extra;
  }

  // Runs DIR/bin/PROGRAM with the installation's time scale (entries of `env` override it).
  RunResult Run(const std::string& program, const std::vector<std::string>& args,
                const std::optional<std::string>& input = std::nullopt,
                std::chrono::milliseconds timeout = 30s,
                const std::vector<std::string>& env = {}) {
    RunResult r = RunProgram(bin(program), args, input, timeout, Env(env));
    Reap();
    return r;
  }

  RunResult CreateQm(const std::string& qm) { return Run("crtmqm.exe", {qm}); }
  RunResult StartQm(const std::string& qm) { return Run("strmqm.exe", {qm}); }
  RunResult StopQm(const std::string& qm, const std::string& mode = "-i") {
    return Run("endmqm.exe", {mode, qm});
  }
  RunResult Ping(const std::string& qm, std::chrono::milliseconds timeout = 30s) {
    return Run("runmqsc.exe", {qm}, std::string("ping qmgr \nend \n"), timeout);
  }

  // Writes QMDIR/mqsim.toml (the queue manager must exist).
  void WriteSettings(const std::string& qm, const std::string& toml) const {
    std::ofstream(qm_dir(qm) + "/mqsim.toml", std::ios::trunc) << toml;
  }

  // The living processes of a queue manager by program name, from their records, each checked
  // against /proc (pid and start time) so a stale record never counts.
  std::map<std::string, pid_t> Processes(const std::string& qm) {
    Reap();
    std::map<std::string, pid_t> live;
    for (const auto& program : QmPrograms()) {
      std::istringstream rec(ReadFile(qm_dir(qm) + "/procs/" + program + ".pid"));
      long long pid = 0;
      unsigned long long start = 0;
      if (!(rec >> pid >> start)) continue;
      auto st = ReadProcStat(static_cast<pid_t>(pid));
      if (st && st->state != 'Z' && st->state != 'X' && st->start == start)
        live[program] = static_cast<pid_t>(pid);
    }
    return live;
  }

  // Every living process whose executable lies in this installation's bin directory.
  std::vector<pid_t> ProcessesFromHere() {
    Reap();
    std::vector<pid_t> found;
    std::string prefix = home_ + "/bin/";
    for (pid_t pid : AllPids())
      if (ExePath(pid).rfind(prefix, 0) == 0 && Alive(pid)) found.push_back(pid);
    return found;
  }

  // Kills every process running from this installation and waits until none is left.
  void KillEverything() {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto pids = ProcessesFromHere();
      if (pids.empty() || std::chrono::steady_clock::now() >= deadline) break;
      for (pid_t pid : pids) {
        // Through a pidfd, and only after checking the executable again once the pid is pinned.
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) continue;
        if (ExePath(pid).rfind(home_ + "/bin/", 0) == 0)
          ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        ::close(fd);
      }
      std::this_thread::sleep_for(10ms);
    }
    Reap();
  }

  // Reaps zombie queue-manager processes that were handed to the test process as their reaper.
  void Reap() const {
    if (!options_.reap_daemons) return;
    pid_t self = ::getpid();
    for (pid_t pid : AllPids()) {
      auto st = ReadProcStat(pid);
      if (!st || st->state != 'Z' || st->ppid != self) continue;
      if (std::find(QmPrograms().begin(), QmPrograms().end(), st->comm) == QmPrograms().end())
        continue;
      ::waitpid(pid, nullptr, WNOHANG);
    }
  }

  static std::vector<pid_t> AllPids() {
    std::vector<pid_t> pids;
    DIR* dir = ::opendir("/proc");
    if (!dir) return pids;
    while (struct dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      long v = std::strtol(e->d_name, &end, 10);
      if (end && *end == '\0' && v > 0) pids.push_back(static_cast<pid_t>(v));
    }
    ::closedir(dir);
    return pids;
  }

 private:
  Options options_;
  std::string home_;
};

}  // namespace mqsim_test
