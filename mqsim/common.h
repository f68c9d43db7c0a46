// Shared pieces of the simulated MQ installation: exit codes, program tables, installation paths,
// the scaled clock, the node a program runs on, process identity records (pid files checked against
// /proc) and the locks of a queue manager.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process_ref.h"
#include "procfs.h"

namespace mqsim {

// Exit codes of every program; the table with their meaning heads main.cpp. The documented ones
// follow the MQ command reference (mqsim/README.md names each); the rest are mqsim's own.
enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 1,            // mqsim's own
  kExitBadSettings = 2,      // mqsim's own
  kExitQmRunning = 5,        // strmqm, dltmqm: running (AMQ8043); a process: already running
  kExitQmExists = 8,         // crtmqm: already exists
  kExitBusy = 9,             // mqsim's own: another program held the queue manager's lock
  kExitCommandFailed = 10,   // runmqsc: a command failed; strmqcsv: unexpected results
  kExitOtherNode = 12,       // mqsim's own: running elsewhere, on another node
  kExitNoSuchQm = 16,        // does not exist (AMQ8118)
  kExitError = 20,           // runmqsc, strmqcsv: an error, not available among them (AMQ8146)
  kExitLogUnavailable = 23,  // strmqm: log not available (AMQ7017)
  kExitLeftovers = 24,       // strmqm: a process of the previous run is still attached (AMQ8041)
  kExitNotAvailable = 40,    // endmqm: not available (AMQ8146)
  kExitStopping = 49,        // strmqm: the queue manager is stopping
  kExitSystem = 71,          // unexpected error (cannot fork, write state, copy a program ...)
  kExitStopTimedOut = 71,    // endmqm: unexpected error, its processes did not end in time
};

// Every queue-manager program a run may have (plan.cpp says which a run has, and in what order).
inline constexpr std::array<std::string_view, 12> kQmPrograms = {
    "amqzxma0.exe", "amqzfuma.exe", "amqzmgr0.exe", "amqzmuc0.exe", "amqzmur0.exe", "amqrrmfa.exe",
    "amqzdmaa.exe", "amqzlaa0.exe", "amqrmppa.exe", "runmqlsr.exe", "runmqchi.exe", "amqpcsea.exe"};

// The core processes: a queue manager answers a ping only while all of them run. The command
// server, the agents, the channel pools and the listener are not core: a monitor restarts the
// command server on its own, so its absence must not look like a dead queue manager.
inline constexpr std::array<std::string_view, 6> kCorePrograms = {
    "amqzxma0.exe", "amqzmuc0.exe", "amqzmur0.exe",
    "amqrrmfa.exe", "amqzdmaa.exe", "runmqchi.exe"};

inline constexpr std::string_view kController = "amqzxma0.exe";
inline constexpr std::string_view kCommandServer = "amqpcsea.exe";

// The command programs people and the cluster agent run.
inline constexpr std::array<std::string_view, 7> kCommandPrograms = {
    "crtmqm.exe", "dltmqm.exe", "strmqm.exe", "endmqm.exe",
    "runmqsc.exe", "strmqcsv.exe", "dspmq.exe"};

bool IsQmProgram(std::string_view name);
bool IsCoreProgram(std::string_view name);

// The record name of one instance of a program ("amqzlaa0.exe" for the first, "amqzlaa0.exe.2"
// for the second ...) and back; ProgramOfRecord is empty for a name of no queue-manager program.
std::string RecordName(std::string_view program, int instance);
std::string ProgramOfRecord(std::string_view record);

// Prints "<program>: <text>" on standard error.
void Complain(std::string_view program, std::string_view text);

// Paths of one installation: ROOT/bin holds the programs, ROOT/qmgrs/QM the state of each queue manager.
struct Installation {
  std::string root;

  std::string Bin() const { return root + "/bin"; }
  std::string Program(std::string_view name) const { return Bin() + "/" + std::string(name); }
  std::string Qmgrs() const { return root + "/qmgrs"; }
  std::string QmDir(std::string_view qm) const { return Qmgrs() + "/" + std::string(qm); }
  std::string ProcDir(std::string_view qm) const { return QmDir(qm) + "/procs"; }
  // The record of one process; `record` is a program name or a RecordName.
  std::string PidFile(std::string_view qm, std::string_view record) const {
    return ProcDir(qm) + "/" + std::string(record) + ".pid";
  }
  // Written by endmqm once it has told the processes to stop; a start finds the queue manager
  // stopping while it lies there and a process of the run still lives.
  std::string EndingFile(std::string_view qm) const { return QmDir(qm) + "/ending"; }
  // How the last run ended, as dspmq shows it ("Ended immediately" ...), written by endmqm.
  std::string EndedFile(std::string_view qm) const { return QmDir(qm) + "/ended"; }
  // The records of the processes the execution controller is still to start, one a line; only
  // meaningful while the controller lives. dspmq -x shows them, so that a caller can tell a run
  // that has brought up everything from one still coming up.
  std::string PendingFile(std::string_view qm) const { return QmDir(qm) + "/pending"; }
  std::string SettingsFile(std::string_view qm) const { return QmDir(qm) + "/mqsim.toml"; }
  std::string LockFile(std::string_view qm) const { return QmDir(qm) + "/lock"; }
  std::string RunLockFile(std::string_view qm) const { return QmDir(qm) + "/active"; }
  std::string OwnerFile(std::string_view qm) const { return QmDir(qm) + "/owner"; }
  // Where strmqm writes down each start made while another node ran the queue manager.
  std::string DoubleStartFile(std::string_view qm) const { return QmDir(qm) + "/double-starts.toml"; }
  bool QmExists(std::string_view qm) const;
};

// The record names in a queue manager's procs directory, the programs in kQmPrograms order and
// each program's instances in number order.
std::vector<std::string> RecordNames(const Installation& inst, std::string_view qm);

// The running binary's own path, from /proc/self/exe.
std::optional<std::string> SelfExe();

// Finds the installation the running program belongs to: the directory above the `bin` that holds it.
bool FindInstallation(Installation& out, std::string& error);

// Queue-manager names: 1 to 48 of A-Z a-z 0-9 . _ %, not starting with '.', so a name can never
// climb out of the qmgrs directory nor collide with the hidden work directories beside it.
bool ValidQmName(std::string_view name, std::string& why);

// ---- time -------------------------------------------------------------------------------------

// WINPLAT_TIME_SCALE as a positive integer; absent or invalid means 1.
long long TimeScale();
// A delay of `ms` simulated milliseconds in real time.
std::chrono::microseconds Scaled(long long ms);
// Sleeps for a real duration, resuming after signal interruptions.
void SleepFor(std::chrono::microseconds d);

// ---- nodes ----------------------------------------------------------------------------------------

// The node this program runs on, as "HOST/pid:INODE": its host name and the inode of its pid
// namespace. One installation may lie on storage that several nodes share; a pid means something
// only on the node that recorded it, so every record names its node and is read only there.
const std::string& ThisNode();
// A name part no other process on any node uses, now or later (pid, start time and node), for
// temporary files and directories.
std::string UniqueTag();

// ---- process identity ---------------------------------------------------------------------------

// A process as recorded in a pid file: its pid and its start time (clock ticks after boot). The
// pair names one process for ever, even after the pid is reused: the harness's identity type,
// whose readers of /proc (harness::ReadFile, harness::Alive) mqsim uses.
using ProcIdentity = harness::ProcessIdentity;

// This very program.
std::optional<ProcIdentity> SelfIdentity();

// A pid file holds "PID STARTTIME" and, on a line of its own, the node that wrote it (so readers
// of the first line alone keep working).
struct PidRecord {
  ProcIdentity id;
  std::string node;
};
// The record as written, whichever node wrote it: for telling another node's record from none,
// and for reports. Its pid means something only on its node.
std::optional<PidRecord> ReadPidRecord(const std::string& path);
// Only a record this node wrote is returned: a record of another node (or one naming no node) is
// never read as a process here, signalled or removed.
std::optional<ProcIdentity> ReadPidFile(const std::string& path);
// Writes the record, naming this node, through a temporary file and a rename, so readers never see
// half a record and a record another node left behind is replaced whole.
bool WritePidFile(const std::string& path, const ProcIdentity& id);

// Waits until every process has exited or the deadline passes; true when all have exited.
// The processes are pinned by pidfds (harness::ProcessRef), so a signal never reaches a process
// that merely inherited a recorded pid.
bool WaitAllExited(const std::vector<harness::ProcessRef*>& procs,
                   std::chrono::steady_clock::time_point deadline);

// One recorded queue-manager process.
struct QmProcess {
  std::string program;
  std::string record;  // RecordName of its instance
  ProcIdentity id;
};

// The processes of a queue manager whose pid files name a living process, by record name.
std::vector<QmProcess> LiveProcesses(const Installation& inst, std::string_view qm);
// Removes this node's pid files that name no living process. Callers hold the queue manager's
// lock, so no process is writing its record at the same time.
void RemoveStalePidFiles(const Installation& inst, std::string_view qm);

// ---- locking --------------------------------------------------------------------------------------

// Exclusive lock of one queue manager's state, held by the programs that change it while they run.
class QmLock {
 public:
  QmLock() = default;
  QmLock(const QmLock&) = delete;
  QmLock& operator=(const QmLock&) = delete;
  ~QmLock();
  // Waits up to `wait` real time; false with a reason when the lock cannot be had.
  bool Acquire(const std::string& path, std::chrono::microseconds wait, std::string& error);

 private:
  int fd_ = -1;
};

// The lock of a running queue manager: an exclusive open-file-description lock on QMDIR/active.
// strmqm takes it and hands the one description to every process it starts (as descriptor
// kInheritedRunLockFd), so it is held for as long as any of them runs, the main process among
// them, and the kernel releases it when the last holder dies, on whichever node that was. Once it
// holds it, strmqm records its node in QMDIR/owner, so others can say where it runs.
inline constexpr int kInheritedRunLockFd = 3;

class RunLock {
 public:
  RunLock() = default;
  RunLock(RunLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();

  // The node holding the lock ("unknown" when its owner record cannot be read); nullopt when the
  // lock is free. Only tests the lock, so it disturbs neither a holder nor a taker.
  static std::optional<std::string> Holder(const Installation& inst, std::string_view qm);
  // Takes the lock and records this node as its owner; false with a reason when it is held.
  bool Take(const Installation& inst, std::string_view qm, std::string& error);
  // Adopts descriptor `fd` when it is the queue manager's lock file and holds (or can take) its
  // lock; the descriptor is left alone otherwise.
  bool Adopt(int fd, const Installation& inst, std::string_view qm);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Writes a small record through a temporary file and a rename, so readers never see half of it.
bool WriteRecord(const std::string& path, const std::string& text);

// Writes all of `data` to a descriptor; false when the descriptor refuses it (closed reader, ...).
bool WriteAll(int fd, std::string_view data);

}  // namespace mqsim
