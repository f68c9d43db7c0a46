// The logon helper processes: each started with posix_spawn for one PAM transaction, and a few
// started ahead of need, whose start, dynamic linking and PAM loading happen while nobody waits.
#include "logon_helpers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "paths.h"
#include "pidfd.h"
#include "winplat/testing.h"

namespace winplat::logon {
namespace {

// Helpers kept ready: enough for a few logons of different threads at once; each is an idle
// process holding three descriptors here.
constexpr size_t kSpareHelpers = 4;

const std::string& HelperPath() {
  static const std::string path = paths::HelperBesideLibrary("winplat-logon");
  return path;
}

// A helper started ahead of need, with what it was started under: one started before this
// process changed its credentials is of no use.
struct Spare {
  Helper helper;
  uid_t euid;
  gid_t egid;
};

// The ready helpers. A child of fork() inherits the list but not the processes: `owner` tells.
struct SparePool {
  std::mutex mutex;
  std::vector<Spare> spares;
  pid_t owner = 0;
};

SparePool& Pool() {
  static auto* pool = new SparePool;  // never destroyed: logons may run while globals go
  return *pool;
}

void CloseAll(const Helper& helper) {
  if (helper.request >= 0) close(helper.request);
  if (helper.answer >= 0) close(helper.answer);
  if (helper.pidfd >= 0) close(helper.pidfd);
}

// Ends an unused helper: without a request it reads the end of its input and exits.
void Retire(const Helper& helper) {
  CloseAll(helper);
  while (waitpid(helper.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Starts a helper; `service` (may be empty) is the PAM service it loads before its request comes.
int Start(const std::string& service, Helper* helper) {
  const std::string& path = HelperPath();
  if (path.empty()) return ENOENT;
  int request[2], answer[2];
  if (pipe2(request, O_CLOEXEC) != 0) return errno;
  if (pipe2(answer, O_CLOEXEC) != 0) {
    const int error = errno;
    close(request[0]);
    close(request[1]);
    return error;
  }
  // Everything the child needs is made here: posix_spawn runs the program without allocating in
  // between, as a child of this threaded process must.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, request[0], 0);
  posix_spawn_file_actions_adddup2(&actions, answer[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>("winplat-logon"), const_cast<char*>(service.c_str()), nullptr};
  char* envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(request[0]);
  close(answer[1]);
  if (spawned != 0) {
    close(request[1]);
    close(answer[0]);
    return spawned;
  }
  // The helper is a child not reaped yet, so its identifier is its own until it is waited for:
  // the pidfd taken now names it.
  helper->pid = pid;
  helper->pidfd = pidfd::Open(pid);
  helper->request = request[1];
  helper->answer = answer[0];
  return 0;
}

// Makes the pool this process's own (called with its mutex held): one inherited through fork()
// lists the parent's processes, of which only the descriptors are ours.
void ForgetInherited(SparePool& pool) {
  if (pool.owner == getpid()) return;
  for (const Spare& spare : pool.spares) CloseAll(spare.helper);
  pool.spares.clear();
  pool.owner = getpid();
}

// Takes the longest-ready usable helper out of the pool (the one likeliest to have PAM loaded);
// those found ended or started under other credentials are retired on the way.
bool TakeSpare(Helper* helper) {
  SparePool& pool = Pool();
  std::vector<Helper> unusable;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    ForgetInherited(pool);
    while (!pool.spares.empty() && !found) {
      const Spare spare = pool.spares.front();
      pool.spares.erase(pool.spares.begin());
      if (spare.helper.pidfd < 0 || pidfd::Ended(spare.helper.pidfd) || spare.euid != geteuid() ||
          spare.egid != getegid()) {
        unusable.push_back(spare.helper);
        continue;
      }
      *helper = spare.helper;
      found = true;
    }
  }
  for (const Helper& gone : unusable) Retire(gone);
  return found;
}

}  // namespace

int TakeHelper(const std::string& service, Helper* helper) {
  if (TakeSpare(helper)) return 0;
  return Start(service, helper);
}

void StartSpareHelpers(const std::string& service) {
  // One more each call, while fewer are ready than wanted: a logon starts the helper that
  // replaces the one it took, and logons that come together fill the pool together.
  SparePool& pool = Pool();
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.owner == getpid() && pool.spares.size() >= kSpareHelpers) return;
  }
  Helper helper;
  if (Start(service, &helper) != 0) return;
  const Spare spare{helper, geteuid(), getegid()};
  std::lock_guard<std::mutex> lock(pool.mutex);
  ForgetInherited(pool);
  pool.spares.push_back(spare);
}

void EndSpareHelpers() {
  std::vector<Spare> spares;
  {
    SparePool& pool = Pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.owner == getpid()) spares.swap(pool.spares);
  }
  for (const Spare& spare : spares) Retire(spare.helper);
}

}  // namespace winplat::logon

namespace winplat::testing {

void EndReadyLogonHelpers() { logon::EndSpareHelpers(); }

}  // namespace winplat::testing
