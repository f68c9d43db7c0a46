// Job objects over sessions and process groups: a job remembers each assigned process and the
// session or group it leads, and ends them all with SIGKILL sent through verified pidfds.
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "errors.h"
#include "faults.h"
#include "jobs.h"
#include "objects.h"
#include "pidfd.h"
#include "proc_files.h"
#include "process.h"
#include "winplat/handles.h"
#include "winplat/jobs.h"
#include "winplat/process.h"

namespace winplat {
namespace {

// Processes that a job brings along with an assigned one.
enum class Scope { Process, Group, Session };

struct Member {
  std::shared_ptr<ProcessObject> process;
  Scope scope = Scope::Process;
  uint64_t leaderStart = 0;  // start time of the assigned process, which leads the group or session
};

bool InScope(const ProcStat& stat, const Member& member) {
  const pid_t id = member.process->pid();
  switch (member.scope) {
    case Scope::Session: return stat.session == id;
    case Scope::Group: return stat.pgrp == id;
    case Scope::Process: return false;
  }
  return false;
}

// Calls `visit` with each process of /proc but this one, with its stat line as read now.
void ForEachProcess(const std::function<void(pid_t, const ProcStat&)>& visit) {
  const pid_t self = getpid();
  for (pid_t pid : ListIds("/proc")) {
    ProcStat stat;
    if (pid != self && ReadProcStat(pid, &stat)) visit(pid, stat);
  }
}

// Sends SIGKILL to process `pid` when it is still the one that started at `startTime` and
// `inScope` still admits it once a pidfd pins it, so that an identifier reused meanwhile by an
// unrelated process is never signalled; true when the signal went.
bool KillPinned(pid_t pid, uint64_t startTime, const std::function<bool(const ProcStat&)>& inScope) {
  int fd = pidfd::Open(pid);
  if (fd < 0) return false;
  ProcStat again;
  const bool killed = ReadProcStat(pid, &again) && again.startTime == startTime && inScope(again) &&
                      pidfd::SendSignal(fd, SIGKILL) == 0;
  close(fd);
  return killed;
}

using Signalled = std::set<std::pair<pid_t, uint64_t>>;

// Kills every live process that `member`'s session or group holds now and `signalled` does not
// list yet; the number of those.
int SweepOnce(const Member& member, Signalled& signalled) {
  if (member.scope == Scope::Process) return 0;
  // The kernel keeps a session or group identifier out of reuse while any member lives, so the
  // processes holding it are the job's own, unless its leader is gone and another process took
  // the identifier for a new session: then the leader's start time differs.
  ProcStat leader;
  if (ReadProcStat(member.process->pid(), &leader) && leader.startTime != member.leaderStart) return 0;
  int killed = 0;
  auto inScope = [&](const ProcStat& stat) { return InScope(stat, member); };
  ForEachProcess([&](pid_t pid, const ProcStat& stat) {
    if (stat.state == 'Z' || !inScope(stat) || signalled.count({pid, stat.startTime})) return;
    if (KillPinned(pid, stat.startTime, inScope)) {
      signalled.insert({pid, stat.startTime});
      ++killed;
    }
  });
  return killed;
}

// Kills the living descendants of `root` that `signalled` does not list yet; the number of those.
int KillDescendantsOnce(pid_t root, Signalled& signalled) {
  // Parent to children, from one reading of the table. A zombie has handed its children on
  // already (to the subreaper), and runs nothing to kill.
  std::multimap<pid_t, std::pair<pid_t, uint64_t>> children;
  ForEachProcess([&](pid_t pid, const ProcStat& stat) {
    if (stat.state != 'Z') children.insert({stat.ppid, {pid, stat.startTime}});
  });
  std::vector<pid_t> parents = {root};
  int killed = 0;
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      const auto [pid, startTime] = it->second;
      parents.push_back(pid);
      if (signalled.count({pid, startTime})) continue;
      // Pinned, it is the process seen in the walk, which descended from `root` then; nothing
      // can take it out of the tree but its death, because `root` takes in every orphan.
      if (KillPinned(pid, startTime, [](const ProcStat&) { return true; })) {
        signalled.insert({pid, startTime});
        ++killed;
      }
    }
  }
  return killed;
}

class JobObject : public Object {
 public:
  JobObject() : Object(ObjectType::Job) {}
  ~JobObject() override {
    if (killOnClose_) Terminate(0);
  }
  const wchar_t* TypeName() const override { return L"Job"; }

  void Add(Member member) {
    std::lock_guard<std::mutex> lock(mutex_);
    members_.push_back(std::move(member));
  }
  void SetKillOnClose(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    killOnClose_ = on;
  }
  void Terminate(DWORD code) {
    std::vector<Member> members;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      members = members_;
    }
    // The assigned processes first, so that they report `code`; then their sessions and groups
    // until a sweep finds no new one (a killed process starts no more, so the sweeps end).
    for (const Member& m : members)
      if (!m.process->Ended()) m.process->Terminate(code);
    Signalled signalled;
    for (const Member& m : members)
      while (SweepOnce(m, signalled) > 0) {
      }
  }

 private:
  std::mutex mutex_;
  std::vector<Member> members_;
  bool killOnClose_ = false;
};

std::shared_ptr<JobObject> JobFromHandle(HANDLE handle, DWORD neededAccess, DWORD* error) {
  auto job = handles::LookupAs<JobObject>(handle, ObjectType::Job);
  if (!job) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (!handles::HasAccess(handle, neededAccess)) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  return job;
}

}  // namespace

void KillDescendants(pid_t root) {
  Signalled signalled;
  while (KillDescendantsOnce(root, signalled) > 0) {
  }
}

}  // namespace winplat

using namespace winplat;

extern "C" {

HANDLE WINAPI CreateJobObjectW(LPSECURITY_ATTRIBUTES jobAttributes, LPCWSTR name) {
  WINPLAT_INJECT("CreateJobObjectW", nullptr);
  if (name && *name) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);  // named jobs are not provided
    return nullptr;
  }
  const DWORD flags = jobAttributes && jobAttributes->bInheritHandle ? HANDLE_FLAG_INHERIT : 0;
  return handles::Insert(std::make_shared<JobObject>(), flags, JOB_OBJECT_ALL_ACCESS);
}

BOOL WINAPI AssignProcessToJobObject(HANDLE job, HANDLE process) {
  WINPLAT_INJECT("AssignProcessToJobObject", FALSE);
  DWORD error = 0;
  auto target = JobFromHandle(job, JOB_OBJECT_ASSIGN_PROCESS, &error);
  if (!target) return Fail(error);
  auto object = ProcessFromHandle(process, PROCESS_SET_QUOTA, &error);
  if (!object) return Fail(error);
  DWORD access = 0;
  if (process != CurrentProcessPseudoHandle() &&
      (!handles::GetAccess(process, &access) || !(access & PROCESS_TERMINATE)))
    return Fail(ERROR_ACCESS_DENIED);
  ProcStat stat;
  if (object->Ended() || !ReadProcStat(object->pid(), &stat) || object->Ended())
    return Fail(ERROR_ACCESS_DENIED);  // Windows refuses a process that has ended
  Member member;
  member.process = object;
  member.leaderStart = stat.startTime;
  if (object->pid() != getpid()) {
    if (stat.session == object->pid())
      member.scope = Scope::Session;
    else if (stat.pgrp == object->pid())
      member.scope = Scope::Group;
  }
  target->Add(std::move(member));
  return TRUE;
}

BOOL WINAPI TerminateJobObject(HANDLE job, UINT exitCode) {
  WINPLAT_INJECT("TerminateJobObject", FALSE);
  DWORD error = 0;
  auto target = JobFromHandle(job, JOB_OBJECT_TERMINATE, &error);
  if (!target) return Fail(error);
  target->Terminate(exitCode);
  return TRUE;
}

BOOL WINAPI SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS informationClass, LPVOID information,
                                    DWORD informationLength) {
  WINPLAT_INJECT("SetInformationJobObject", FALSE);
  DWORD error = 0;
  auto target = JobFromHandle(job, JOB_OBJECT_SET_ATTRIBUTES, &error);
  if (!target) return Fail(error);
  if (!information) return Fail(ERROR_NOACCESS);
  DWORD flags = 0;
  switch (informationClass) {
    case JobObjectBasicLimitInformation:
      if (informationLength != sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION)) return Fail(ERROR_BAD_LENGTH);
      flags = static_cast<JOBOBJECT_BASIC_LIMIT_INFORMATION*>(information)->LimitFlags;
      if (flags & ~static_cast<DWORD>(JOB_OBJECT_BASIC_LIMIT_VALID_FLAGS)) return Fail(ERROR_INVALID_PARAMETER);
      break;
    case JobObjectExtendedLimitInformation:
      if (informationLength != sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) return Fail(ERROR_BAD_LENGTH);
      flags = static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(information)->BasicLimitInformation.LimitFlags;
      if (flags & ~static_cast<DWORD>(JOB_OBJECT_LIMIT_VALID_FLAGS)) return Fail(ERROR_INVALID_PARAMETER);
      break;
    default: return Fail(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (flags & ~static_cast<DWORD>(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE))
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);  // no other limit is provided
  target->SetKillOnClose((flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0);
  return TRUE;
}

}  // extern "C"
