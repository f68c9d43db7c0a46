// Spawning, signalling and waiting for a child through its pidfd; the output pipe and the pidfd
// are polled together.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace harness {

namespace {

using Clock = std::chrono::steady_clock;

// The caller's environment with the entries given laid over it.
std::vector<std::string> Environment(const std::vector<std::string>& overrides) {
  std::map<std::string, std::string> entries;
  auto put = [&](const std::string& entry) {
    const size_t equals = entry.find('=');
    entries[entry.substr(0, equals)] = equals == std::string::npos ? "" : entry.substr(equals + 1);
  };
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) put(*entry);
  for (const std::string& entry : overrides) put(entry);
  std::vector<std::string> list;
  for (const auto& [name, value] : entries) list.push_back(name + "=" + value);
  return list;
}

}  // namespace

int ExitCodeOf(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

std::unique_ptr<Process> Process::Spawn(const SpawnOptions& options, std::string* error) {
  if (options.argv.empty()) {
    *error = "no program to start";
    return nullptr;
  }
  int output[2] = {-1, -1};
  int input[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {output[0], output[1], input[0], input[1]}) {
      if (fd >= 0) close(fd);
    }
  };
  if ((options.outputPath.empty() && pipe2(output, O_CLOEXEC) != 0) ||
      (options.input && pipe2(input, O_CLOEXEC) != 0)) {
    *error = std::string("pipe: ") + strerror(errno);
    closeAll();
    return nullptr;
  }
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> environment = Environment(options.environment);
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.outputPath.empty()) {
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, options.outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The child starts with no signal blocked and the default dispositions, whatever the caller
  // blocks or ignores (SIGPIPE, the signals its own loop takes through a signalfd).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    *error = "cannot start " + options.argv[0] + ": " + strerror(failed);
    closeAll();
    return nullptr;
  }
  std::unique_ptr<Process> process(new Process());
  process->pid_ = pid;
  process->ownGroup_ = options.ownGroup;
  // Not yet reaped, so the id is still this child's.
  process->process_ = ProcessRef::OfChild(pid);
  if (output[1] >= 0) close(output[1]);
  if (input[0] >= 0) close(input[0]);
  process->output_ = output[0];
  process->input_ = input[1];
  if (process->output_ >= 0) fcntl(process->output_, F_SETFL, O_NONBLOCK);
  if (process->input_ >= 0) fcntl(process->input_, F_SETFL, O_NONBLOCK);
  return process;
}

Process::~Process() {
  if (!exitCode_) {
    Signal(SIGKILL, ownGroup_);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  CloseInput();
  if (output_ >= 0) close(output_);
}

void Process::CloseInput() {
  if (input_ >= 0) {
    close(input_);
    input_ = -1;
  }
}

bool Process::Signal(int signal, bool group) {
  if (exitCode_ || !process_) {
    return false;
  }
  if (group && ownGroup_) {
    // The group's leader is not reaped yet, so its id still names this group.
    return kill(-pid_, signal) == 0;
  }
  return process_->Signal(signal);
}

std::optional<int> Process::ExitCode() {
  if (!exitCode_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exitCode_ = ExitCodeOf(status);
    }
  }
  return exitCode_;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!ExitCode()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      break;
    }
    const std::chrono::milliseconds slice(std::min<long long>(left, 1000));
    if (process_) {
      process_->WaitEnded(slice);
    } else {
      // No pidfd was to be had when it started: look again shortly.
      std::this_thread::sleep_for(std::min(slice, std::chrono::milliseconds(10)));
    }
  }
  return exitCode_;
}

bool Process::ReadOutput(std::string* text) {
  if (output_ < 0) {
    return false;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(output_, buffer, sizeof(buffer));
    if (got > 0) {
      text->append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;
    close(output_);
    output_ = -1;
    return false;
  }
}

RunResult Run(SpawnOptions options, std::chrono::milliseconds timeout) {
  RunResult result;
  const Clock::time_point started = Clock::now();
  // A program that ends before reading all its input must not end the caller with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  options.ownGroup = true;
  options.outputPath.clear();
  std::string error;
  std::unique_ptr<Process> process = Process::Spawn(options, &error);
  if (!process) {
    result.output = error + "\n";
    return result;
  }
  const std::string input = options.input.value_or("");
  size_t written = 0;
  if (input.empty()) process->CloseInput();
  const Clock::time_point deadline = started + timeout;
  // Until the output pipe ends: every holder of its write end (the program's children too) is gone.
  for (bool open = true; open;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timedOut = true;
      process->Signal(SIGKILL, true);
      break;
    }
    struct pollfd fds[2] = {{process->OutputFd(), POLLIN, 0}, {process->InputFd(), POLLOUT, 0}};
    const int count = poll(fds, process->InputFd() >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 200)));
    if (count < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) open = process->ReadOutput(&result.output);
    if (process->InputFd() >= 0 && fds[1].revents != 0) {
      const ssize_t put = write(process->InputFd(), input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      // A program that stops reading (or has ended) gets no more.
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) process->CloseInput();
    }
  }
  process->CloseInput();
  // A program that closed its output early still gets only the time that is left.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (!process->Wait(std::max(left, std::chrono::milliseconds(0)))) {
    result.timedOut = true;
    process->Signal(SIGKILL, true);
  }
  result.exitCode = process->Wait(std::chrono::hours(24)).value_or(-1);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  return result;
}

}  // namespace harness
