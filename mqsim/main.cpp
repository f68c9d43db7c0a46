// mqsim: a simulated MQ installation. One binary, copied under every program name into DIR/bin;
// the name it runs under (from /proc/self/exe) chooses what it does.
//
// Programs
//   mqsim install DIR        create or update DIR/bin (copies of this binary) and DIR/qmgrs
//   crtmqm.exe QM            create a queue manager (state in DIR/qmgrs/QM/)
//   dltmqm.exe QM            delete a stopped queue manager
//   strmqm.exe QM            start the queue-manager processes; returns once those it starts run
//   endmqm.exe -c|-i|-p QM   stop them: -c/-i tell them and wait; -p also kills any that linger
//   runmqsc.exe QM           commands on standard input ("ping qmgr", "display qmgr", "end")
//   strmqcsv.exe QM          start the command server of a running queue manager
//   dspmq.exe [-m QM] [-x]   list queue managers and their states (-x: their processes); each line
//                            is "QM  STATE (N processes)  node NODE", NODE "-" when none runs it
//   amqzxma0.exe -m QM ...   the queue-manager processes themselves (daemons)
// Every queue-manager command also takes "-m QM" in place of the last argument.
//
// Shared storage: one installation may be seen by several nodes (hosts, or pid namespaces of one
// host), each with its own pids. A node is named "HOST/pid:INODE" (host name, inode of
// /proc/self/ns/pid). A running queue manager holds an exclusive lock on DIR/qmgrs/QM/active for as
// long as any process strmqm started runs (they share one open file description; the kernel drops
// the lock when the last of them dies, so a node that dies takes its lock with it), and
// DIR/qmgrs/QM/owner names the node that took it. Every record names the node that wrote it, and a
// program reads, signals or removes only its own node's records. Once the running node is gone,
// strmqm on another starts over the records it left (each new record replaces one).
//
// Two nodes at once: versions 6.0 and 7.0 take no lock that keeps a second node from starting a
// queue manager whose data lies on shared storage, and such a double start corrupts the data; the
// multi-instance lock came with 7.0.1. So by default (cross_node_lock = false) strmqm on a node
// while another node runs the queue manager succeeds: it starts a second set of processes here,
// holding no lock, whose records replace the other node's; the processes there run on, unaware
// (nothing documented makes them notice: the harder case for the agent). endmqm, strmqcsv and
// runmqsc there see only this node's records. Each such start appends a [[double_start]] table
// to DIR/qmgrs/QM/double-starts.toml, which the real product does not write: `when` (UTC),
// `queue_manager`, `running_on` (the node that ran it), `running` (its processes as it recorded
// them, "PROGRAM PID STARTTIME" in its own pid numbering), `started_on` (this node) and `started`
// (the processes started here). With cross_node_lock = true (the 7.0.1 behaviour), strmqm, endmqm,
// dltmqm, strmqcsv and runmqsc on a node that does not run a queue manager another node runs
// refuse with exit code 12 and change nothing, and so does a queue-manager process started there;
// dspmq says "running elsewhere" and names the node.
//
// Queue-manager processes (plan.cpp; mqsim/README.md names the documentation behind each): the
// core amqzxma0 (execution controller), amqzmuc0, amqzmur0, amqrrmfa, amqzdmaa and runmqchi
// ("ping qmgr" succeeds only while all six run), and amqzfuma, amqzmgr0, several amqzlaa0, amqrmppa
// channel pools, a runmqlsr listener and the amqpcsea command server, with the command lines a real
// run shows ("-mQM", "-x", "-u USER", "-fip0", "runmqchi -m QM -q SYSTEM.CHANNEL.INITQ -r",
// "amqpcsea QM"). strmqm starts them all but the channel initiator and the command server, which
// the execution controller starts a little later; dspmq -x lists those as pending until then.
// Instance 1 of a program records "PID STARTTIME" and, on a second line, its node in
// DIR/qmgrs/QM/procs/NAME.pid, instance N in NAME.N.pid; a record counts only on that node and
// while /proc/PID/stat shows a living process with that start time, so a reused pid is never taken
// for it, and every signal goes through a pidfd opened before that check. endmqm asks a process to
// stop with SIGUSR1 (it lingers for stop_delay_ms, then exits); SIGTERM and SIGINT end it at once.
// A process whose record disappears ends itself within half a second (a record another node's
// start wrote over its own leaves it running). No process ends because another died: a killed
// execution controller leaves the rest of its run, and strmqm refuses (24) until they are gone.
//
// Settings: DIR/qmgrs/QM/mqsim.toml, optional, read by every program at its start (the processes
// read stop_delay_ms when told to stop, the controller the shape of the run when it starts).
// Unknown keys and wrong types are errors.
//   start_delay_ms = 0          strmqm waits this long before starting the processes
//   skip = ["amqpcsea.exe"]     processes the run leaves out
//   ignore_immediate_stop = false   endmqm -c/-i returns 0 without stopping anything
//   ignore_stop = false         no endmqm stops anything (each returns 0)
//   stop_delay_ms = 0           processes linger this long after a stop request
//   ping = "ok"                 "ok" | "fail" (ping fails) | "hang" (ping blocks for an hour)
//   start_output_bytes = 0      strmqm prints this many bytes of progress text
//   exit_code = N               strmqm exits with N (0-255); the processes are still started
//   refuse_command_server = false   strmqcsv fails with code 20 without starting anything
//   log_unavailable = false     strmqm refuses with 23 (AMQ7017)
//   shape = "realistic"         "classic": the older eight programs, each "-m QM", all started by
//                               strmqm before it returns (the keys below then do nothing)
//   agents = 3                  amqzlaa0 processes (1-16)
//   channel_pools = 1           amqrmppa processes (0-16)
//   listener = true             a runmqlsr started with the queue manager
//   extra_arguments = true      false: every command line is "PROGRAM -m QM"
//   command_server_delay_ms = 1000     the controller starts amqpcsea this long after its start
//   channel_initiator_delay_ms = 500   and runmqchi (0: strmqm starts either itself)
//   end_with_controller = false true: the older kindness, runmqchi ends within half a second of
//                               the controller's death and strmqm waits up to 3 s for it
//   cross_node_lock = false     true: refuse (code 12) while another node runs it (7.0.1 and later)
// Every delay is divided by WINPLAT_TIME_SCALE (a positive integer; absent or invalid means 1).
//
// Exit codes (the documented ones per command, mqsim/README.md)
//   0   success
//   1   usage: unknown program name, bad option, missing or invalid queue-manager name (mqsim's own)
//   2   the settings file is malformed; the message names file, line and fault (mqsim's own)
//   5   strmqm, dltmqm: the queue manager is running (AMQ8043); a process: already running
//   8   crtmqm: the queue manager already exists
//   9   another program held the queue manager's lock for too long (mqsim's own)
//   10  runmqsc: at least one command failed; strmqcsv: the command server already runs
//   12  with cross_node_lock: the queue manager is running elsewhere, on another node (strmqm, endmqm, dltmqm,
//       strmqcsv, runmqsc, a queue-manager process); nothing was changed (mqsim's own)
//   16  the queue manager does not exist (AMQ8118); runmqsc and strmqcsv give 20 instead
//   20  runmqsc, strmqcsv: an error, the queue manager not available (AMQ8146) among them
//   23  strmqm: log not available (AMQ7017)
//   24  strmqm, dltmqm: a process of the previous run still lives (AMQ8041, naming each)
//   40  endmqm: the queue manager is not available (AMQ8146): not running, or its execution
//       controller is gone
//   49  strmqm: the queue manager is stopping
//   71  unexpected error: a system failure (cannot fork, write state, copy a program ...), or
//       endmqm's processes did not end in time
//   N   strmqm with exit_code = N
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common.h"
#include "programs.h"

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mqsim;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // The file we run from names the program; argv[0] may be anything a launcher chose.
  auto exe = SelfExe();
  std::string program = Lower(exe ? std::filesystem::path(*exe).filename().string() : "");
  if (program.empty()) {
    Complain("mqsim", "cannot read /proc/self/exe to learn which program to be");
    return kExitSystem;
  }

  if (program == "mqsim") {
    if (!args.empty() && args[0] == "install") return RunInstall({args.begin() + 1, args.end()});
    Complain("mqsim", "usage: mqsim install DIR");
    return kExitUsage;
  }

  bool qm_process = IsQmProgram(program);
  bool command = std::find(kCommandPrograms.begin(), kCommandPrograms.end(), program) !=
                 kCommandPrograms.end();
  if (!qm_process && !command) {
    Complain(program, "unknown program name '" + program + "' (not one of the installed programs)");
    return kExitUsage;
  }

  // A reader that goes away must not kill a command half-way through its work.
  ::signal(SIGPIPE, SIG_IGN);

  Installation inst;
  std::string error;
  if (!FindInstallation(inst, error)) {
    Complain(program, error);
    return kExitUsage;
  }
  if (qm_process) {
    Args parsed;
    if (!parsed.ParseProcess(args, error)) {
      Complain(program, error);
      return kExitUsage;
    }
    return RunQmProcess(inst, program, parsed);
  }
  return RunCommand(inst, program, args);
}
