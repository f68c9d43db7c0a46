// The shape of a run (which processes, which command lines, started by whom and when) and the
// start of one of its processes. Sources are named in mqsim/README.md, "Processes of a run".
#include "plan.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace mqsim {

namespace {

// The older eight programs, in the order the older strmqm started them.
constexpr std::string_view kClassicPrograms[] = {
    "amqzxma0.exe", "amqzmuc0.exe", "amqzmur0.exe", "amqrrmfa.exe",
    "amqzdmaa.exe", "runmqchi.exe", "amqpcsea.exe", "amqzlaa0.exe"};

// The account the queue manager runs as, for the "-u USER" some of its processes carry.
std::string RunningUser() {
  struct passwd* entry = ::getpwuid(::geteuid());
  return entry && entry->pw_name && *entry->pw_name ? entry->pw_name : "mqm";
}

}  // namespace

std::vector<Launch> RunPlan(const Settings& settings, std::string_view qm_view) {
  const std::string qm(qm_view);
  std::vector<Launch> plan;
  if (settings.shape == Shape::kClassic) {
    for (auto program : kClassicPrograms) plan.push_back({std::string(program), 1, {"-m", qm}, 0});
  } else {
    const bool extra = settings.extra_arguments;
    auto plain = std::vector<std::string>{"-m", qm};
    // The command lines a running queue manager shows, after the documented list of its processes:
    // "-m QM" or "-mQM", "-x", "-u USER", "-fip0", the channel initiator's
    // "-q SYSTEM.CHANNEL.INITQ -r", "amqpcsea QM".
    plan.push_back({"amqzxma0.exe", 1, extra ? std::vector<std::string>{"-m", qm, "-x"} : plain, 0});
    plan.push_back({"amqzfuma.exe", 1, plain, 0});
    plan.push_back({"amqzmgr0.exe", 1, plain, 0});
    plan.push_back(
        {"amqzmuc0.exe", 1, extra ? std::vector<std::string>{"-m", qm, "-u", RunningUser()} : plain, 0});
    plan.push_back({"amqzmur0.exe", 1, plain, 0});
    plan.push_back({"amqrrmfa.exe", 1,
                    extra ? std::vector<std::string>{"-m", qm, "-t2332800", "-s2592000", "-p2592000",
                                                     "-g5184000", "-c3600"}
                          : plain,
                    0});
    plan.push_back({"amqzdmaa.exe", 1, extra ? std::vector<std::string>{"-m" + qm} : plain, 0});
    for (int i = 1; i <= settings.agents; ++i)
      plan.push_back({"amqzlaa0.exe", i, extra ? std::vector<std::string>{"-m" + qm, "-fip0"} : plain, 0});
    for (int i = 1; i <= settings.channel_pools; ++i) plan.push_back({"amqrmppa.exe", i, plain, 0});
    if (settings.listener)
      plan.push_back({"runmqlsr.exe", 1,
                      extra ? std::vector<std::string>{"-r", "-m", qm, "-t", "TCP", "-p", "1414"} : plain, 0});
    // Started by the queue manager itself, possibly after strmqm has returned (the strmqm command reference).
    plan.push_back({"runmqchi.exe", 1,
                    extra ? std::vector<std::string>{"-m", qm, "-q", "SYSTEM.CHANNEL.INITQ", "-r"} : plain,
                    settings.channel_initiator_delay_ms});
    plan.push_back(CommandServerLaunch(settings, qm));
  }
  plan.erase(std::remove_if(plan.begin(), plan.end(),
                            [&](const Launch& l) {
                              return std::find(settings.skip.begin(), settings.skip.end(), l.program) !=
                                     settings.skip.end();
                            }),
             plan.end());
  return plan;
}

Launch CommandServerLaunch(const Settings& settings, std::string_view qm) {
  if (settings.shape == Shape::kClassic) return {"amqpcsea.exe", 1, {"-m", std::string(qm)}, 0};
  std::vector<std::string> args = settings.extra_arguments ? std::vector<std::string>{std::string(qm)}
                                                           : std::vector<std::string>{"-m", std::string(qm)};
  return {"amqpcsea.exe", 1, args, settings.command_server_delay_ms};
}

void RecordPending(const Installation& inst, std::string_view qm, const std::vector<Launch>& plan) {
  std::string text;
  for (const auto& launch : plan)
    if (launch.delay_ms > 0) text += RecordName(launch.program, launch.instance) + "\n";
  if (text.empty()) {
    ::unlink(inst.PendingFile(qm).c_str());
  } else {
    WriteRecord(inst.PendingFile(qm), text);
  }
}

bool Spawn(const Installation& inst, const Launch& launch, std::string& error, int run_lock) {
  std::string path = inst.Program(launch.program);
  std::vector<std::string> args = {path};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The instance travels in the environment, beside everything the starter had.
  std::string instance = std::string(kInstanceVariable) + "=" + std::to_string(launch.instance);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    if (std::string_view(*e).rfind(std::string(kInstanceVariable) + "=", 0) != 0) envp.push_back(*e);
  envp.push_back(instance.data());
  envp.push_back(nullptr);

  pid_t child = ::fork();
  if (child < 0) {
    error = std::string("cannot fork: ") + std::strerror(errno);
    return false;
  }
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    if (run_lock >= 0) {
      bool placed = run_lock == kInheritedRunLockFd
                        ? ::fcntl(run_lock, F_SETFD, 0) == 0
                        : ::dup2(run_lock, kInheritedRunLockFd) == kInheritedRunLockFd;
      if (!placed) ::_exit(127);
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  error = RecordName(launch.program, launch.instance) + " did not start (" +
          (WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "cannot run " + path
                                                           : "status " + std::to_string(status)) +
          ")";
  return false;
}

}  // namespace mqsim
