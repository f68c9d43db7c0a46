// Tests of one installation on storage that two nodes share: each node is a real pid namespace
// with its own /proc, so pids of one mean nothing on the other, as on two hosts.
#include <algorithm>
#include <iterator>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <toml++/toml.h>

#include "mqsim_fixture.h"
#include "process_ref.h"

namespace {

using mqsim_test::Contains;
using mqsim_test::Installation;
using mqsim_test::QmPrograms;
using mqsim_test::RunResult;
using namespace std::chrono_literals;

std::string HostName() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

// A node: `unshare --pid --fork --mount-proc` running `sleep` as the namespace's init; programs
// run in it through nsenter. Killing the init kills every process of the namespace, as a node
// that dies takes its processes with it. The destructor kills it on every path.
class Node {
 public:
  explicit Node(Installation& inst) : inst_(inst) {
    unshare_ = ::fork();
    if (unshare_ < 0) throw std::runtime_error("fork failed");
    if (unshare_ == 0) {
      // Should the test die, unshare dies with it and --kill-child takes the namespace along.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      const char* argv[] = {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                            "sleep",   "1000000", nullptr};
      ::execvp(argv[0], const_cast<char**>(argv));
      ::_exit(127);
    }
    // The namespace's init is unshare's child once it runs sleep in a pid namespace of its own.
    struct stat mine {};
    ::stat("/proc/self/ns/pid", &mine);
    bool found = mqsim_test::WaitFor([&] {
      for (pid_t pid : Installation::AllPids()) {
        // Pinned before it is looked at: the reference holds the init itself, never a process
        // that takes its id after it ends, and its reads are of that process.
        std::optional<harness::ProcessRef> init = harness::ProcessRef::Open(pid);
        if (!init) continue;
        auto st = init->Stat();
        struct stat ns {};
        if (!st || st->ppid != unshare_ || st->comm != "sleep") continue;
        if (::stat(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), &ns) != 0 || init->Ended()) continue;
        if (ns.st_ino == mine.st_ino) continue;
        init_ = std::move(init);
        name_ = HostName() + "/pid:" + std::to_string(ns.st_ino);
        return true;
      }
      return false;
    });
    if (!found) {
      Kill();
      throw std::runtime_error("the pid namespace did not come up (unshare failed?)");
    }
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() { Kill(); }

  // How mqsim names this node.
  const std::string& name() const { return name_; }

  RunResult Run(const std::string& program, const std::vector<std::string>& args,
                const std::optional<std::string>& input = std::nullopt) {
    // nsenter finds the namespace by the init's id: only while the init runs is that id its own.
    if (!init_ || init_->Ended())
      throw std::runtime_error("the node's pid namespace is gone; " + program + " not run");
    std::vector<std::string> all = {"--target", std::to_string(init_->pid()), "--pid", "--mount", "--",
                                    inst_.bin(program)};
    all.insert(all.end(), args.begin(), args.end());
    return mqsim_test::RunProgram("/usr/bin/nsenter", all, input, 30s, inst_.Env());
  }
  RunResult Ping(const std::string& qm) { return Run("runmqsc.exe", {qm}, "ping qmgr\nend\n"); }
  // strmqm on this node, then the wait until its execution controller has started what it starts
  // after strmqm returns (dspmq -x shows those as pending), so the whole run can be looked at.
  RunResult Start(const std::string& qm) {
    RunResult started = Run("strmqm.exe", {qm});
    mqsim_test::WaitFor([&] { return !Contains(Run("dspmq.exe", {"-m", qm, "-x"}).output, "  pending"); });
    return started;
  }

  // Kills the namespace and waits until it and unshare are gone.
  void Kill() {
    if (unshare_ <= 0) return;
    if (init_) {
      init_->Signal(SIGKILL);
      init_.reset();
    } else {
      ::kill(unshare_, SIGKILL);  // our own child, not reaped yet: the id is still its own
    }
    // unshare returns once its child, the init, has ended, which is after the kernel has
    // killed and reaped every other process of the namespace.
    while (::waitpid(unshare_, nullptr, 0) < 0 && errno == EINTR) {
    }
    unshare_ = 0;
  }

 private:
  Installation& inst_;
  pid_t unshare_ = 0;
  std::optional<harness::ProcessRef> init_;  // the namespace's init, pinned
  std::string name_;
};

// What another node must leave untouched: the processes running from the installation (pid and
// start time, as the test's own namespace sees them) and every record of the queue manager.
struct Snapshot {
  std::map<pid_t, unsigned long long> processes;
  std::map<std::string, std::string> records;
  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(Installation& inst, const std::string& qm) {
  Snapshot s;
  for (const auto& id : inst.ProcessIdsFromHere()) s.processes[id.pid] = id.start;
  std::error_code ec;
  for (const auto& dir : {inst.qm_dir(qm), inst.qm_dir(qm) + "/procs"})
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.is_regular_file()) s.records[e.path().string()] = mqsim_test::ReadFile(e.path());
  return s;
}

std::string Describe(const Snapshot& s) {
  std::string out = std::to_string(s.processes.size()) + " processes;";
  for (const auto& [path, text] : s.records) out += " " + path + "=" + text;
  return out;
}

// The process of the queue manager from the test's namespace, by executable.
std::optional<mqsim_test::ProcessId> ProcessOf(Installation& inst, const std::string& program) {
  for (pid_t pid : inst.ProcessesFromHere())
    if (auto id = mqsim_test::IdentifyRunning(pid, inst.bin(program), "")) return id;
  return std::nullopt;
}

class MqsimNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "pid namespaces (unshare --pid) need root; skipped";
  }
};

// The cross-node lock of 7.0.1 and later, which these tests turn on; 6.0 and 7.0 have none.
constexpr const char* kCrossNodeLock = "cross_node_lock = true\n";

TEST_F(MqsimNodes, AnotherNodeIsToldWhereItRunsAndChangesNothing) {
  Installation inst;
  Node node1(inst);
  Node node2(inst);
  ASSERT_NE(node1.name(), node2.name());
  ASSERT_EQ(node1.Run("crtmqm.exe", {"QM1"}).exit_code, 0);
  inst.WriteSettings("QM1", kCrossNodeLock);
  RunResult started = node1.Start("QM1");
  ASSERT_EQ(started.exit_code, 0) << started.output;
  ASSERT_EQ(inst.ProcessesFromHere().size(), mqsim_test::DefaultProcessCount());
  const Snapshot before = Take(inst, "QM1");

  const std::string elsewhere = "is running elsewhere, on node " + node1.name();
  const std::string listed = "QM1  running elsewhere (0 processes)  node " + node1.name();
  struct Row {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    int code;
    std::string text;
    std::optional<std::string> input = std::nullopt;
  };
  const Row rows[] = {
      {"second start refused", "strmqm.exe", {"QM1"}, 12, elsewhere},
      {"immediate stop refused", "endmqm.exe", {"-i", "QM1"}, 12, elsewhere},
      {"preemptive stop refused", "endmqm.exe", {"-p", "QM1"}, 12, elsewhere},
      {"controlled stop refused", "endmqm.exe", {"-c", "QM1"}, 12, elsewhere},
      {"delete refused", "dltmqm.exe", {"QM1"}, 12, elsewhere},
      {"command server start refused", "strmqcsv.exe", {"QM1"}, 12, elsewhere},
      {"ping refused", "runmqsc.exe", {"QM1"}, 12, elsewhere, "ping qmgr\nend\n"},
      {"list names the node", "dspmq.exe", {}, 0, listed},
      {"one queue manager with processes", "dspmq.exe", {"-m", "QM1", "-x"}, 0, listed},
  };
  for (const auto& row : rows) {
    RunResult r = node2.Run(row.program, row.args, row.input);
    EXPECT_EQ(r.exit_code, row.code) << row.name << ": " << r.output;
    EXPECT_TRUE(Contains(r.output, row.text)) << row.name << ": " << r.output;
    EXPECT_FALSE(Contains(r.output, "pid ")) << row.name << ": another node's pids shown: " << r.output;
    Snapshot after = Take(inst, "QM1");
    EXPECT_EQ(after, before) << row.name << ": changed the running copy\nbefore: " << Describe(before)
                             << "\nafter:  " << Describe(after);
  }

  // The node that runs it sees it as before, named as its own.
  RunResult list = node1.Run("dspmq.exe", {});
  const std::string all = std::to_string(mqsim_test::DefaultProcessCount()) + " processes";
  EXPECT_TRUE(Contains(list.output, "QM1  running (" + all + ")  node " + node1.name())) << list.output;
  RunResult ping = node1.Ping("QM1");
  EXPECT_EQ(ping.exit_code, 0) << ping.output;
  RunResult stopped = node1.Run("endmqm.exe", {"-i", "QM1"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
  EXPECT_TRUE(mqsim_test::WaitFor([&] { return inst.ProcessesFromHere().empty(); }));
  // Stopped everywhere: the other node may start it now.
  RunResult moved = node2.Start("QM1");
  EXPECT_EQ(moved.exit_code, 0) << moved.output;
  EXPECT_TRUE(Contains(node2.Run("dspmq.exe", {}).output, "QM1  running (" + all + ")  node " + node2.name()));
  EXPECT_EQ(node2.Run("endmqm.exe", {"-i", "QM1"}).exit_code, 0);
}

TEST_F(MqsimNodes, TheLockLastsWhileAnyProcessRunsAndDiesWithTheNode) {
  Installation inst;
  Node node1(inst);
  Node node2(inst);
  ASSERT_EQ(node1.Run("crtmqm.exe", {"QM1"}).exit_code, 0);
  inst.WriteSettings("QM1", kCrossNodeLock);
  ASSERT_EQ(node1.Start("QM1").exit_code, 0);

  // The main process killed alone: the processes it leaves still hold the lock.
  const auto controller = ProcessOf(inst, "amqzxma0.exe");
  ASSERT_TRUE(controller);
  ASSERT_TRUE(mqsim_test::Signal(*controller, SIGKILL));
  ASSERT_TRUE(mqsim_test::WaitFor([&] { return !mqsim_test::Runs(*controller); }));
  ASSERT_FALSE(inst.ProcessesFromHere().empty());
  RunResult refused = node2.Run("strmqm.exe", {"QM1"});
  EXPECT_EQ(refused.exit_code, 12) << refused.output;
  EXPECT_TRUE(Contains(refused.output, "running elsewhere, on node " + node1.name())) << refused.output;

  // The node dies with all its processes; what it wrote stays on the shared storage.
  node1.Kill();
  ASSERT_TRUE(inst.ProcessesFromHere().empty());
  RunResult idle = node2.Run("dspmq.exe", {"-m", "QM1"});
  EXPECT_TRUE(Contains(idle.output, "QM1  stopped (0 processes)  node -")) << idle.output;
  EXPECT_EQ(node2.Run("endmqm.exe", {"-i", "QM1"}).exit_code, 40) << "nothing runs, on any node";

  RunResult started = node2.Start("QM1");
  ASSERT_EQ(started.exit_code, 0) << started.output;
  EXPECT_EQ(inst.ProcessesFromHere().size(), mqsim_test::DefaultProcessCount());
  RunResult list = node2.Run("dspmq.exe", {"-m", "QM1", "-x"});
  EXPECT_TRUE(Contains(list.output, "QM1  running (" + std::to_string(mqsim_test::DefaultProcessCount()) +
                                        " processes)  node " + node2.name()))
      << list.output;
  for (const auto& program : QmPrograms()) {
    std::string record = mqsim_test::ReadFile(inst.qm_dir("QM1") + "/procs/" + program + ".pid");
    EXPECT_TRUE(Contains(record, "\n" + node2.name() + "\n")) << program << ": " << record;
  }
  RunResult ping = node2.Ping("QM1");
  EXPECT_EQ(ping.exit_code, 0) << ping.output;
  RunResult stopped = node2.Run("endmqm.exe", {"-i", "QM1"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
  EXPECT_TRUE(mqsim_test::WaitFor([&] { return inst.ProcessesFromHere().empty(); }));
}

// The queue manager's process records, "PROGRAM PID STARTTIME" as a double-start record lists
// them, each in the pid numbering of the node that wrote it; only records naming `node`.
std::set<std::string> RecordsOf(Installation& inst, const std::string& qm, const std::string& node) {
  std::set<std::string> listed;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(inst.qm_dir(qm) + "/procs", ec)) {
    // NAME.exe.pid for a program's first instance, NAME.exe.N.pid for the others.
    const std::string file = entry.path().filename().string();
    const size_t exe = file.find(".exe.");
    if (exe == std::string::npos || file.size() < 4 || file.compare(file.size() - 4, 4, ".pid") != 0) continue;
    std::istringstream in(mqsim_test::ReadFile(entry.path().string()));
    std::string pid, start, by;
    if (in >> pid >> start >> by && by == node) listed.insert(file.substr(0, exe + 4) + " " + pid + " " + start);
  }
  return listed;
}

std::set<std::string> Strings(const toml::node_view<toml::node>& list) {
  std::set<std::string> out;
  if (const toml::array* items = list.as_array())
    for (const toml::node& item : *items)
      if (auto text = item.value_exact<std::string>()) out.insert(*text);
  return out;
}

// Seconds since the epoch of a TOML date-time with its offset (UTC here).
std::optional<double> EpochOf(const toml::node_view<toml::node>& value) {
  auto when = value.value_exact<toml::date_time>();
  if (!when || !when->offset) return std::nullopt;
  struct tm t {};
  t.tm_year = when->date.year - 1900;
  t.tm_mon = when->date.month - 1;
  t.tm_mday = when->date.day;
  t.tm_hour = when->time.hour;
  t.tm_min = when->time.minute;
  t.tm_sec = when->time.second;
  return static_cast<double>(::timegm(&t)) + when->time.nanosecond / 1e9 - when->offset->minutes * 60.0;
}

double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Without the cross-node lock (the default, as on 6.0 and 7.0) nothing stops a second node: its
// start succeeds beside the running queue manager, the first node's processes run on unaware, and
// each such start is written down, naming both nodes and both sets of processes.
TEST_F(MqsimNodes, WithoutTheCrossNodeLockASecondNodeStartsItToo) {
  Installation inst;
  Node node1(inst);
  Node node2(inst);
  ASSERT_EQ(node1.Run("crtmqm.exe", {"QM1"}).exit_code, 0);
  ASSERT_EQ(node1.Start("QM1").exit_code, 0);
  const std::string recordFile = inst.qm_dir("QM1") + "/double-starts.toml";
  ASSERT_FALSE(std::filesystem::exists(recordFile)) << "a start on one node is no double start";
  const std::set<std::string> first = RecordsOf(inst, "QM1", node1.name());
  ASSERT_EQ(first.size(), mqsim_test::DefaultProcessCount());
  const auto firstProcesses = inst.ProcessIdsFromHere();
  ASSERT_EQ(firstProcesses.size(), mqsim_test::DefaultProcessCount());

  // The other node's queries know nothing of the run: no lock tells them.
  RunResult listed = node2.Run("dspmq.exe", {"-m", "QM1"});
  EXPECT_TRUE(Contains(listed.output, "QM1  stopped (0 processes)  node -")) << listed.output;
  RunResult notHere = node2.Run("endmqm.exe", {"-i", "QM1"});
  EXPECT_EQ(notHere.exit_code, 40) << notHere.output;  // AMQ8146: not available here

  const double before = WallNow();
  RunResult second = node2.Start("QM1");
  const double after = WallNow();
  ASSERT_EQ(second.exit_code, 0) << second.output;
  EXPECT_EQ(inst.ProcessesFromHere().size(), 2 * mqsim_test::DefaultProcessCount()) << "both sets run";
  const std::set<std::string> again = RecordsOf(inst, "QM1", node2.name());
  EXPECT_EQ(again.size(), mqsim_test::DefaultProcessCount());

  // The record: valid TOML, one table naming both nodes and both sets of processes.
  toml::table record;
  try {
    record = toml::parse_file(recordFile);
  } catch (const toml::parse_error& e) {
    FAIL() << recordFile << ": " << e.description() << "\n" << mqsim_test::ReadFile(recordFile);
  }
  toml::array* starts = record["double_start"].as_array();
  ASSERT_TRUE(starts && starts->size() == 1) << mqsim_test::ReadFile(recordFile);
  auto entry = toml::node_view<toml::node>(starts->get(0));
  EXPECT_EQ(entry["queue_manager"].value_or(std::string()), "QM1");
  EXPECT_EQ(entry["running_on"].value_or(std::string()), node1.name());
  EXPECT_EQ(entry["started_on"].value_or(std::string()), node2.name());
  EXPECT_EQ(Strings(entry["running"]), first);
  // strmqm writes the record once its own starts are done: the programs the execution controller
  // starts a little later (the channel initiator, the command server) are not in it yet.
  const std::set<std::string> started = Strings(entry["started"]);
  std::set<std::string> late;
  std::set_difference(again.begin(), again.end(), started.begin(), started.end(),
                      std::inserter(late, late.begin()));
  EXPECT_TRUE(std::includes(again.begin(), again.end(), started.begin(), started.end()));
  for (const auto& process : late)
    EXPECT_TRUE(process.rfind("runmqchi.exe ", 0) == 0 || process.rfind("amqpcsea.exe ", 0) == 0) << process;
  auto when = EpochOf(entry["when"]);
  ASSERT_TRUE(when) << mqsim_test::ReadFile(recordFile);
  // Whole seconds of slack for the clock's rounding, none for a wrong time zone or date.
  EXPECT_GE(*when, before - 1);
  EXPECT_LE(*when, after + 1);

  // The first node's processes outlive their records' replacement (each checks its record twice
  // a second; a slow machine can only make this wait see fewer checks, never fail it) and the
  // second node's stop, which ends its own processes only.
  std::this_thread::sleep_for(2s);
  RunResult ping = node2.Ping("QM1");
  EXPECT_EQ(ping.exit_code, 0) << ping.output;
  RunResult stopped = node2.Run("endmqm.exe", {"-i", "QM1"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
  EXPECT_TRUE(mqsim_test::WaitFor([&] { return inst.ProcessesFromHere().size() == mqsim_test::DefaultProcessCount(); }));
  std::this_thread::sleep_for(1s);
  for (const auto& id : firstProcesses)
    EXPECT_TRUE(mqsim_test::Runs(id)) << "process " << id.pid << " of the first node ended";

  // Each double start adds its own table; none is overwritten.
  ASSERT_EQ(node2.Start("QM1").exit_code, 0);
  record = toml::parse_file(recordFile);
  starts = record["double_start"].as_array();
  ASSERT_TRUE(starts && starts->size() == 2) << mqsim_test::ReadFile(recordFile);
  EXPECT_EQ(toml::node_view<toml::node>(starts->get(1))["started_on"].value_or(std::string()), node2.name());
}

}  // namespace
