// Processes, snapshots, modules and threads on real child processes: this test binary re-runs
// itself as the child ("--child sleep" waits to be killed, "--child exit N" exits with N).
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "under_wine.h"
#include "winplat/win32.h"
#ifdef _WIN32
#include <ntstatus.h>
#else
#include "winplat/testing.h"
#endif

namespace {

#ifdef _WIN32
// Windows children come from CreateProcessW; on Linux they are forked by the test itself, so the
// platform also meets processes that it did not start.
using Child = SelfChild;
DWORD ParentOfChildren() { return GetCurrentProcessId(); }
#else
DWORD ParentOfChildren() { return static_cast<DWORD>(getpid()); }

// A child running `exe --child ARGS...`, killed and reaped on destruction. Should this process
// die without unwinding (a sanitizer's report, a crash), the kernel kills the child as well, so
// that no sleeping child outlives the run holding the test runner's output pipe.
class Child {
 public:
  explicit Child(std::vector<std::string> args, const std::string& exe = SelfExe()) {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
      std::vector<char*> argv;
      std::string program = exe;
      argv.push_back(program.data());
      static std::string child = "--child";
      argv.push_back(child.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  DWORD pid() const { return static_cast<DWORD>(pid_); }
  // Waits until the child has become a zombie (it ended) without reaping it.
  void AwaitZombie() {
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  void Reap() {
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
  // Waits until the child runs its own program (after exec), so /proc shows its final image.
  void AwaitExec(const std::string& exe) {
    for (int i = 0; i < 2000; ++i) {
      char buffer[4096];
      std::string link = "/proc/" + std::to_string(pid_) + "/exe";
      ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
      if (n > 0 && std::string(buffer, static_cast<size_t>(n)) == exe) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

#endif

TEST(Process, BadIdentifiers) {
  for (DWORD pid : {0u, 0xFFFFFFFFu, 0x7FFFFFF0u, 0x40000000u, 4194304u + 17u}) {
    SetLastError(0);
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid), nullptr) << pid;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << pid;
  }
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeProcess(mutex, &code));  // a handle of another kind
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(TerminateProcess(mutex, 1));
  EXPECT_EQ(GetProcessId(mutex), 0u);
  CloseHandle(mutex);
  EXPECT_EQ(GetProcessId(GetCurrentProcess()), ParentOfChildren());
}

TEST(Process, TerminateGivesTheCodeAndSignalsWaiters) {
  Child child({"sleep"});
  HANDLE h = OpenProcess(PROCESS_ALL_ACCESS, FALSE, child.pid());
  ASSERT_NE(h, nullptr);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(TerminateProcess(h, 77));
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, 77u);
  // Microsoft (TerminateProcess, remarks): once the process has ended, a call through a handle
  // that is still open fails with ERROR_ACCESS_DENIED. Wine answers TRUE there.
  if (!UnderWine()) {
    EXPECT_FALSE(TerminateProcess(h, 1));  // it has ended
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  CloseHandle(h);
}

TEST(Process, OwnExitCodeIsReadFromTheEndedProcess) {
  Child child({"exit", "5"});
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, child.pid());
  ASSERT_NE(h, nullptr);
  child.AwaitZombie();
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, 5u);
  CloseHandle(h);
}

// On a stepping clock a process wait ends when the process does, at no platform time however
// long it really took, and a wait that runs out moves the clock by exactly its timeout.
TEST(Process, WaitsOnASteppingClock) {
#ifdef _WIN32
  GTEST_SKIP() << "it drives the Linux platform layer's stepping clock (winplat/testing.h)";
#else
  Child exits({"exit", "0"});
  Child sleeps({"sleep"});
  HANDLE ending = OpenProcess(SYNCHRONIZE, FALSE, exits.pid());
  HANDLE lasting = OpenProcess(SYNCHRONIZE, FALSE, sleeps.pid());
  ASSERT_NE(ending, nullptr);
  ASSERT_NE(lasting, nullptr);
  winplat::testing::StepClock();
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(WaitForSingleObject(ending, 600000), WAIT_OBJECT_0);
  EXPECT_EQ(GetTickCount64(), start);
  EXPECT_EQ(WaitForSingleObject(lasting, 30), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(GetTickCount64(), start + 30);
  winplat::testing::UnfreezeClock();
  CloseHandle(ending);
  CloseHandle(lasting);
#endif
}

TEST(Process, AccessIsPerHandle) {
  Child child({"sleep"});
  HANDLE query = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, child.pid());
  HANDLE all = OpenProcess(PROCESS_ALL_ACCESS, FALSE, child.pid());
  ASSERT_NE(query, nullptr);
  EXPECT_FALSE(TerminateProcess(query, 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(WaitForSingleObject(query, 0), WAIT_FAILED);  // no synchronize right
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HMODULE module;
  DWORD needed;
  EXPECT_FALSE(EnumProcessModules(query, &module, sizeof module, &needed));  // no memory-read right
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(TerminateProcess(all, 9));
  WaitForSingleObject(all, 10000);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(query, &code));  // one process object behind both handles
  EXPECT_EQ(code, 9u);
  CloseHandle(query);
  CloseHandle(all);
}

// A kept handle pins its process: once it ended, its identifier opens nothing, even when Linux
// has given the identifier to a new process.
TEST(Process, KeptHandlePinsTheIdentity) {
#ifdef _WIN32
  GTEST_SKIP() << "it steers Linux's next process identifier (/proc/sys/kernel/ns_last_pid)";
#else
  if (geteuid() != 0) GTEST_SKIP() << "steering the next pid through ns_last_pid needs root";
  Child first({"sleep"});
  HANDLE kept = OpenProcess(PROCESS_ALL_ACCESS, FALSE, first.pid());
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(TerminateProcess(kept, 3));
  WaitForSingleObject(kept, 10000);
  first.Reap();
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, first.pid()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  bool reused = false;
  for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
    std::ofstream("/proc/sys/kernel/ns_last_pid") << (first.pid() - 1);
    Child second({"sleep"});
    if (second.pid() != first.pid()) continue;  // another process took it first: try again
    reused = true;
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, second.pid()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    DWORD code = 0;
    GetExitCodeProcess(kept, &code);
    EXPECT_EQ(code, 3u);  // the kept handle still speaks of the first process
    CloseHandle(kept);
    kept = nullptr;
    HANDLE fresh = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, second.pid());
    EXPECT_NE(fresh, nullptr);  // with the pin gone, the identifier names the new process
    GetExitCodeProcess(fresh, &code);
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    CloseHandle(fresh);
  }
  if (kept) CloseHandle(kept);
  if (!reused) GTEST_SKIP() << "could not get the same pid again";
#endif
}

[[maybe_unused]] std::set<DWORD> SnapshotPids(HANDLE snapshot) {
  std::set<DWORD> pids;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry))
    pids.insert(entry.th32ProcessID);
  return pids;
}

// The entry of `pid` in a snapshot, if it has one.
[[maybe_unused]] std::optional<PROCESSENTRY32W> SnapshotEntry(HANDLE snapshot, DWORD pid) {
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry))
    if (entry.th32ProcessID == pid) return entry;
  return std::nullopt;
}

TEST(Snapshot, FrozenWalkStartingWithTheIdleProcess) {
#ifdef _WIN32
  GTEST_SKIP() << "it reads Linux's /proc and freezes the platform clock (winplat/testing.h)";
#else
  HANDLE before = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(before, INVALID_HANDLE_VALUE);
  Child child({"sleep"});
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  ASSERT_TRUE(Process32FirstW(before, &entry));
  EXPECT_EQ(entry.th32ProcessID, 0u);
  std::set<DWORD> old = SnapshotPids(before);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(old.count(GetCurrentProcessId()));
  // The child's identifier may have belonged to a process that was alive at the snapshot and
  // ended since; that entry is that process's, never our child's (we had no child then).
  if (std::optional<PROCESSENTRY32W> reused = SnapshotEntry(before, child.pid())) {
    EXPECT_NE(reused->th32ParentProcessID, GetCurrentProcessId()) << "the snapshot shows a child started after it";
  }
  HANDLE after = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  EXPECT_TRUE(SnapshotPids(after).count(child.pid()));
  EXPECT_EQ(SnapshotPids(before), old);  // the first snapshot stays as it was

  // Our own entry names our parent and threads.
  for (BOOL ok = Process32FirstW(after, &entry); ok; ok = Process32NextW(after, &entry))
    if (entry.th32ProcessID == GetCurrentProcessId()) break;
  EXPECT_EQ(entry.th32ParentProcessID, static_cast<DWORD>(getppid()));
  EXPECT_GE(entry.cntThreads, 1u);

  entry.dwSize = 12;
  EXPECT_FALSE(Process32FirstW(after, &entry));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  entry.dwSize = sizeof entry;
  EXPECT_FALSE(Process32FirstW(mutex, &entry));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  THREADENTRY32 thread;
  thread.dwSize = sizeof thread;
  EXPECT_FALSE(Thread32First(after, &thread));  // no threads were asked for
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  CloseHandle(mutex);
  CloseHandle(before);
  CloseHandle(after);
#endif
}

#ifndef _WIN32
// The snapshot lists the identifiers first and reads each one's stat line after. A listed
// process that ends in between and whose identifier goes to a new process at once must not
// bring the newcomer into the snapshot: it started after the snapshot began.
std::unique_ptr<Child> listedVictim;
std::unique_ptr<Child> newcomer;

void ReuseTheVictimsId() {
  const DWORD victim = listedVictim->pid();
  listedVictim.reset();  // killed and reaped: its identifier is free
  // Start times count in 10 ms ticks: the newcomer starts two ticks after the snapshot began at
  // the least, however fast or slow the machine is.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream("/proc/sys/kernel/ns_last_pid") << (victim - 1);
  newcomer = std::make_unique<Child>(std::vector<std::string>{"sleep"});
}

#endif
TEST(Snapshot, LeavesOutAProcessThatTookAListedIdentifier) {
#ifdef _WIN32
  GTEST_SKIP() << "it hooks the Linux platform layer's walk of /proc (winplat/testing.h)";
#else
  if (geteuid() != 0) GTEST_SKIP() << "needs root to choose the next process identifier";
  for (int attempt = 0; attempt < 20; ++attempt) {
    listedVictim = std::make_unique<Child>(std::vector<std::string>{"sleep"});
    const DWORD victim = listedVictim->pid();
    winplat::testing::OnSnapshotListed(ReuseTheVictimsId);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    winplat::testing::OnSnapshotListed(nullptr);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    const bool reused = newcomer && newcomer->pid() == victim;
    if (reused) {
      EXPECT_FALSE(SnapshotEntry(snapshot, victim).has_value())
          << "the process that took identifier " << victim << " after the listing is in the snapshot";
      EXPECT_TRUE(SnapshotEntry(snapshot, GetCurrentProcessId()).has_value());
    }
    CloseHandle(snapshot);
    newcomer.reset();
    if (reused) return;  // another process took the identifier first: try again
  }
  GTEST_SKIP() << "could not hand a listed identifier to a new process";
#endif
}

#ifndef _WIN32
// Every descriptor this process may open taken, until destruction gives them back and restores
// the limit, however the test is left.
class DescriptorsExhausted {
 public:
  explicit DescriptorsExhausted(size_t headroom) {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe < 0) return;
    close(probe);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(probe) + headroom;  // keeps the exhaustion quick to reach
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    lowered_ = true;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  }
  ~DescriptorsExhausted() { Release(); }
  bool ok() const { return lowered_; }
  void Release() {
    for (int fd : held_) close(fd);
    held_.clear();
    if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
    lowered_ = false;
  }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  std::vector<int> held_;
};

}  // namespace

// Present only when the undefined-behaviour sanitizer's dynamic type checks are linked in.
extern "C" __attribute__((weak)) uintptr_t __ubsan_vptr_type_cache[];

namespace {

#endif
// Out of descriptors, the process table cannot be read whole: the snapshot and the opening of
// a live process fail with that cause instead of leaving processes out.
TEST(Snapshot, DescriptorExhaustionFailsInsteadOfHidingProcesses) {
#ifdef _WIN32
  GTEST_SKIP() << "it exhausts Linux file descriptors, which the Linux walk of /proc needs";
#else
  // That sanitizer checks a dynamic type it has not seen before by writing the object into a
  // pipe of its own; with no descriptor left it cannot, and reports every such object as
  // invalid, whatever the code under test does.
  if (__ubsan_vptr_type_cache != nullptr)
    GTEST_SKIP() << "the dynamic type checks of the sanitizer need free descriptors themselves";
  Child child({"sleep"});
  DescriptorsExhausted exhausted(64);
  ASSERT_TRUE(exhausted.ok());
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  const DWORD snapshotError = GetLastError();
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, child.pid());
  const DWORD openError = GetLastError();
  exhausted.Release();
  EXPECT_EQ(snapshot, INVALID_HANDLE_VALUE);
  EXPECT_EQ(snapshotError, static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
  EXPECT_EQ(process, nullptr);
  EXPECT_EQ(openError, static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));

  snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry))
    found = found || entry.th32ProcessID == child.pid();
  EXPECT_TRUE(found);
  CloseHandle(snapshot);
#endif
}

// A table large enough to be read on several threads comes back whole: every child of this
// process, once, with its parent.
TEST(Snapshot, ALargeTableIsReadWhole) {
#ifdef _WIN32
  GTEST_SKIP() << "it forks a large table of Linux processes";
#else
  std::vector<std::unique_ptr<Child>> children;
  std::set<DWORD> expected;
  for (int i = 0; i < 1200; ++i) {
    children.push_back(std::make_unique<Child>(std::vector<std::string>{"sleep"}));
    expected.insert(children.back()->pid());
  }
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::multiset<DWORD> seen;
  size_t total = 0;
  // This program's own name is longer than the 15 characters a stat line keeps: a large table,
  // read on several threads, still names it whole, and every child by its own name (this
  // program's until its exec of sleep).
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  const std::string selfName = std::strrchr(self, '/') + 1;
  ASSERT_GT(selfName.size(), 15u);
  std::wstring selfSeen;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    ++total;
    if (expected.count(entry.th32ProcessID)) {
      seen.insert(entry.th32ProcessID);
      EXPECT_EQ(entry.th32ParentProcessID, GetCurrentProcessId());
      const std::wstring name = entry.szExeFile;
      EXPECT_TRUE(name == L"sleep" || name == std::wstring(selfName.begin(), selfName.end())) << name;
    }
    if (entry.th32ProcessID == GetCurrentProcessId()) selfSeen = entry.szExeFile;
  }
  CloseHandle(snapshot);
  EXPECT_GT(total, expected.size());
  EXPECT_EQ(seen, std::multiset<DWORD>(expected.begin(), expected.end()));
  EXPECT_EQ(selfSeen, std::wstring(selfName.begin(), selfName.end()));
#endif
}

TEST(Snapshot, ThreadsOfThisProcess) {
  std::atomic<bool> stop{false};
  std::atomic<DWORD> workerTid{0};
  std::thread worker([&] {
    workerTid = GetCurrentThreadId();
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!workerTid) std::this_thread::yield();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  std::set<DWORD> ours;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL ok = Thread32First(snapshot, &entry); ok; ok = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ours.insert(entry.th32ThreadID);
  EXPECT_TRUE(ours.count(GetCurrentThreadId()));
  EXPECT_TRUE(ours.count(workerTid.load()));
  stop = true;
  worker.join();
  CloseHandle(snapshot);
}

#ifndef _WIN32
// Requests that come while a reading of the table is under way share the next reading, which
// begins after all of them: a process started after the first reading's listing, before the
// later requests, is in every later caller's table and not in the first one's. The first reading
// itself, from its listing hook, starts that process and then the later requests, and lets the
// reading go on only once all of them wait.
constexpr size_t kLateRequests = 3;
std::atomic<int> readingsListed{0};
std::unique_ptr<Child> startedDuringTheReading;
std::vector<std::thread> lateRequesters;
HANDLE lateSnapshots[kLateRequests];

void StartLateRequests() {
  if (readingsListed.fetch_add(1) != 0) return;  // only the first reading is overlapped
  startedDuringTheReading = std::make_unique<Child>(std::vector<std::string>{"sleep"});
  for (size_t i = 0; i < kLateRequests; ++i)
    lateRequesters.emplace_back([i] { lateSnapshots[i] = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0); });
  // A bound far beyond any real delay, only so that a broken wait fails instead of hanging.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (winplat::testing::SnapshotWaiters() < kLateRequests && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::yield();
}

TEST(Snapshot, RequestsDuringAReadingShareTheNextOne) {
  readingsListed = 0;
  winplat::testing::OnSnapshotListed(StartLateRequests);
  HANDLE first = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  for (std::thread& requester : lateRequesters) requester.join();
  lateRequesters.clear();
  winplat::testing::OnSnapshotListed(nullptr);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(startedDuringTheReading);
  const DWORD late = startedDuringTheReading->pid();

  EXPECT_EQ(readingsListed.load(), 2) << "the late requests did not share one reading";
  std::optional<PROCESSENTRY32W> inFirst = SnapshotEntry(first, late);
  EXPECT_FALSE(inFirst && inFirst->th32ParentProcessID == GetCurrentProcessId())
      << "the first table shows a process started after its listing";
  std::set<HANDLE> distinct;
  for (HANDLE snapshot : lateSnapshots) {
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    distinct.insert(snapshot);
    std::optional<PROCESSENTRY32W> entry = SnapshotEntry(snapshot, late);
    ASSERT_TRUE(entry.has_value()) << "a table older than its request: process " << late << " is missing";
    EXPECT_EQ(entry->th32ParentProcessID, GetCurrentProcessId());
  }
  EXPECT_EQ(distinct.size(), kLateRequests) << "each caller gets a handle of its own";

  // Each handle walks on its own, and outlives the others.
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  ASSERT_TRUE(Process32FirstW(lateSnapshots[0], &entry));
  ASSERT_TRUE(Process32NextW(lateSnapshots[0], &entry));
  const DWORD secondOfFirst = entry.th32ProcessID;
  ASSERT_TRUE(Process32FirstW(lateSnapshots[1], &entry));
  EXPECT_EQ(entry.th32ProcessID, 0u);
  CloseHandle(lateSnapshots[1]);
  CloseHandle(first);
  ASSERT_TRUE(Process32FirstW(lateSnapshots[2], &entry));
  ASSERT_TRUE(Process32NextW(lateSnapshots[2], &entry));
  EXPECT_EQ(entry.th32ProcessID, secondOfFirst);  // the same table
  EXPECT_EQ(SnapshotPids(lateSnapshots[0]), SnapshotPids(lateSnapshots[2]));
  CloseHandle(lateSnapshots[0]);
  CloseHandle(lateSnapshots[2]);
  startedDuringTheReading.reset();
}

// A request that finds no reading under way reads at once; requests one after another each read
// the table again, so each sees the processes started before it.
TEST(Snapshot, RequestsOneAfterAnotherEachReadTheTable) {
  readingsListed = 0;
  winplat::testing::OnSnapshotListed([] { readingsListed.fetch_add(1); });
  HANDLE first = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  Child child({"sleep"});
  HANDLE second = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  winplat::testing::OnSnapshotListed(nullptr);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(readingsListed.load(), 2);
  std::optional<PROCESSENTRY32W> entry = SnapshotEntry(second, child.pid());
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->th32ParentProcessID, GetCurrentProcessId());
  CloseHandle(first);
  CloseHandle(second);
}

#endif

[[maybe_unused]] std::wstring ModulePath(HANDLE process, DWORD capacity, DWORD* returned) {
  std::wstring buffer(capacity, L'\0');
  *returned = GetModuleFileNameExW(process, nullptr, buffer.data(), capacity);
  return std::wstring(buffer.c_str());
}

TEST(Modules, ExecutablePathIncludingOneOfExactlyTheBufferSize) {
#ifdef _WIN32
  GTEST_SKIP() << "it copies this program to a Linux path of 1024 characters";
#else
  // A copy of this binary at a path of exactly 1024 characters.
  char base[] = "/tmp/winplat-deep-XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  std::string dir = base;
  while (dir.size() < 1024 - 20) {
    dir += "/" + std::string(std::min<size_t>(100, 1024 - 20 - dir.size()), 'd');
    mkdir(dir.c_str(), 0755);
  }
  std::string exe = dir + "/";
  exe += std::string(1024 - exe.size(), 'x');
  ASSERT_EQ(exe.size(), 1024u);
  ASSERT_EQ(std::system(("cp " + SelfExe() + " " + exe).c_str()), 0);
  {
    Child child({"sleep"}, exe);
    child.AwaitExec(exe);
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, child.pid());
    ASSERT_NE(h, nullptr);
    HMODULE module = nullptr;
    DWORD needed = 0;
    ASSERT_TRUE(EnumProcessModules(h, &module, sizeof module, &needed));
    EXPECT_EQ(needed, sizeof(HMODULE));
    DWORD returned = 0;
    std::wstring cut = ModulePath(h, 1024, &returned);
    EXPECT_EQ(returned, 1024u);  // the whole buffer: the name may have been cut
    EXPECT_EQ(cut.size(), 1023u);
    std::wstring whole = ModulePath(h, 2048, &returned);
    EXPECT_EQ(returned, 1024u);
    EXPECT_EQ(whole, std::wstring(exe.begin(), exe.end()));
    CloseHandle(h);
  }
  std::system(("rm -rf " + std::string(base)).c_str());
#endif
}

TEST(Modules, KernelThreadsAndEndedProcessesHaveNone) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux kernel threads have no executable; Windows has no such processes";
#else
  if (geteuid() != 0) GTEST_SKIP() << "opening kernel threads needs root";
  HANDLE kthreadd = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, 2);
  ASSERT_NE(kthreadd, nullptr);
  HMODULE module;
  DWORD needed;
  EXPECT_FALSE(EnumProcessModules(kthreadd, &module, sizeof module, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PARTIAL_COPY));
  CloseHandle(kthreadd);
#endif
}

#ifndef _WIN32
// The path a module query gives for a process of its own handle: the text, or the error.
struct ModuleAnswer {
  std::wstring path;
  DWORD error = ERROR_SUCCESS;
};
ModuleAnswer QueryModule(DWORD pid) {
  ModuleAnswer answer;
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!h) {
    answer.error = GetLastError();
    return answer;
  }
  HMODULE module = nullptr;
  DWORD needed = 0;
  if (!EnumProcessModules(h, &module, sizeof module, &needed)) {
    answer.error = GetLastError();
  } else {
    DWORD returned = 0;
    answer.path = ModulePath(h, 4096, &returned);
    if (returned == 0) answer.error = GetLastError();
  }
  CloseHandle(h);
  return answer;
}

// While a snapshot is held, the module query answers from its reading for each process that
// reading saw (the same identifier and the same process), without reading the exe link itself:
// a kernel thread's lack of an image included. A process the reading did not see, or any once no
// snapshot is held, is read as before.
TEST(Modules, AHeldSnapshotAnswersForTheProcessesItSaw) {
  const std::string self = SelfExe();
  const std::wstring selfWide(self.begin(), self.end());
  Child seen({"sleep"});
  seen.AwaitExec(self);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  Child unseen({"sleep"});
  unseen.AwaitExec(self);

  struct Case {
    const char* name;
    DWORD pid;
    ModuleAnswer expected;
    uint64_t ownReads;  // exe links the query reads itself
  };
  std::vector<Case> cases = {
      {"a child the snapshot saw", seen.pid(), {selfWide, ERROR_SUCCESS}, 0},
      {"this process", GetCurrentProcessId(), {selfWide, ERROR_SUCCESS}, 0},
      {"a child started after the snapshot", unseen.pid(), {selfWide, ERROR_SUCCESS}, 1},
  };
  if (geteuid() == 0) cases.push_back({"a kernel thread", 2, {L"", ERROR_PARTIAL_COPY}, 0});
  for (const Case& c : cases) {
    const uint64_t before = winplat::testing::ExeLinkReads();
    ModuleAnswer answer = QueryModule(c.pid);
    EXPECT_EQ(answer.path, c.expected.path) << c.name;
    EXPECT_EQ(answer.error, c.expected.error) << c.name;
    EXPECT_EQ(winplat::testing::ExeLinkReads() - before, c.ownReads) << c.name;
  }
  CloseHandle(snapshot);
  const uint64_t before = winplat::testing::ExeLinkReads();
  EXPECT_EQ(QueryModule(seen.pid()).path, selfWide) << "no snapshot held";
  EXPECT_EQ(winplat::testing::ExeLinkReads() - before, 1u) << "no snapshot held";
}

// Callers on several threads that take snapshots and ask for the images of their processes, over
// and over, each time get a table with every child in it and each child's own program, whether
// the reading and the images were their own or shared with another caller's.
TEST(Modules, OverlappingCallersGetWholeTablesAndTheRightImages) {
  const std::string self = SelfExe();
  const std::wstring selfWide(self.begin(), self.end());
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < 40; ++i) {
    children.push_back(std::make_unique<Child>(std::vector<std::string>{"sleep"}));
    children.back()->AwaitExec(self);
  }
  std::atomic<int> missing{0}, wrong{0}, failed{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 15; ++round) {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE) {
          ++failed;
          continue;
        }
        std::set<DWORD> pids = SnapshotPids(snapshot);
        for (const auto& child : children) {
          if (!pids.count(child->pid())) ++missing;
          if (QueryModule(child->pid()).path != selfWide) ++wrong;
        }
        CloseHandle(snapshot);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

// A process whose image the held snapshot read ends, and its identifier goes to a process of
// another program: the query names the newcomer's program, never the one the snapshot read.
TEST(Modules, AnIdentifierThatCameBackIsNotAnsweredFromTheSnapshot) {
  if (geteuid() != 0) GTEST_SKIP() << "steering the next pid through ns_last_pid needs root";
  char base[] = "/tmp/winplat-other-XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  const std::string other = std::string(base) + "/other-program";
  ASSERT_EQ(std::system(("cp " + SelfExe() + " " + other).c_str()), 0);
  const std::string self = SelfExe();
  bool reused = false;
  for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
    auto victim = std::make_unique<Child>(std::vector<std::string>{"sleep"}, other);
    victim->AwaitExec(other);
    const DWORD pid = victim->pid();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SnapshotEntry(snapshot, pid).has_value());
    // The snapshot's threads read images while the caller walks; a query waits for the one it
    // asks for, so once this one is answered the snapshot holds the victim's image.
    EXPECT_EQ(QueryModule(pid).path, std::wstring(other.begin(), other.end()));
    victim.reset();  // killed and reaped: its identifier is free
    std::ofstream("/proc/sys/kernel/ns_last_pid") << (pid - 1);
    Child newcomer({"sleep"});
    if (newcomer.pid() == pid) {
      reused = true;
      newcomer.AwaitExec(self);
      const uint64_t before = winplat::testing::ExeLinkReads();
      ModuleAnswer answer = QueryModule(pid);
      EXPECT_EQ(answer.error, static_cast<DWORD>(ERROR_SUCCESS));
      EXPECT_EQ(answer.path, std::wstring(self.begin(), self.end()));
      EXPECT_EQ(winplat::testing::ExeLinkReads() - before, 1u);
    }
    CloseHandle(snapshot);
  }
  std::system(("rm -rf " + std::string(base)).c_str());
  if (!reused) GTEST_SKIP() << "could not hand the identifier to a new process";
}
// Descriptors this process holds open now.
size_t OpenDescriptors() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// A held snapshot lends OpenProcess the pidfd its reading read a process's image through: with no
// descriptor left, a process the reading saw is still opened, queried, terminated and waited for
// through it, while with the reading keeping none the open fails for want of descriptors. The
// reading closes what it kept when its last snapshot is closed, and never keeps more than a
// quarter of the descriptors the process may open.
TEST(Modules, AHeldSnapshotLendsThePidfdsItReadTheImagesThrough) {
  if (__ubsan_vptr_type_cache != nullptr)
    GTEST_SKIP() << "the dynamic type checks of the sanitizer need free descriptors themselves";
  const std::string self = SelfExe();
  const std::wstring selfWide(self.begin(), self.end());
  struct Row {
    const char* name;
    bool kept;
    DWORD openError;  // of OpenProcess with no descriptor left
  } rows[] = {
      {"the reading keeps its pidfds", true, ERROR_SUCCESS},
      {"the reading keeps none", false, ERROR_TOO_MANY_OPEN_FILES},
  };
  // What the platform keeps open for good is opened first: its /proc directory, at the first
  // reading, and the pidfd of this process's own object.
  CloseHandle(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  QueryModule(GetCurrentProcessId());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Child child({"sleep"});
    child.AwaitExec(self);
    const size_t before = OpenDescriptors();
    winplat::testing::KeepSnapshotPidfds(row.kept);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    winplat::testing::KeepSnapshotPidfds(true);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    ASSERT_EQ(QueryModule(child.pid()).path, selfWide);  // its image read, and the pidfd given back
    // Every image read, so that no image thread frees a descriptor of its own once they are taken.
    for (DWORD pid : SnapshotPids(snapshot)) QueryModule(pid);
    HANDLE process = nullptr;
    DWORD openError = ERROR_SUCCESS;
    ModuleAnswer answer;
    {
      DescriptorsExhausted exhausted(0);
      ASSERT_TRUE(exhausted.ok());
      process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                            child.pid());
      if (!process) openError = GetLastError();
      if (process) {
        HMODULE module = nullptr;
        DWORD needed = 0;
        EXPECT_TRUE(EnumProcessModules(process, &module, sizeof module, &needed));
        DWORD returned = 0;
        answer.path = ModulePath(process, 4096, &returned);
        EXPECT_TRUE(TerminateProcess(process, 7));
        EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
      }
    }
    EXPECT_EQ(openError, row.openError);
    if (process) {
      EXPECT_EQ(answer.path, selfWide);
      siginfo_t info{};
      EXPECT_EQ(waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
      EXPECT_EQ(info.si_status, SIGKILL) << "the child was not the process terminated";
      CloseHandle(process);
    }
    CloseHandle(snapshot);
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= before; }))
        << OpenDescriptors() << " descriptors open, " << before << " before the snapshot";
  }

  // A table of more processes than the share allows keeps only the share.
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < 40; ++i) children.push_back(std::make_unique<Child>(std::vector<std::string>{"sleep"}));
  for (auto& child : children) child->AwaitExec(self);
  const size_t before = OpenDescriptors();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = before + 40;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  for (auto& child : children) EXPECT_EQ(QueryModule(child->pid()).path, selfWide);
  for (DWORD pid : SnapshotPids(snapshot)) QueryModule(pid);  // every image read: no pidfd is still in use
  const size_t held = OpenDescriptors();
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_LE(held, before + lowered.rlim_cur / 4 + 1) << "the reading kept more than its share";
  EXPECT_GT(held, before) << "the reading kept nothing";
  CloseHandle(snapshot);
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= before; }));
}
#endif  // the platform's own shared readings and image paths: Linux only

TEST(Native, BasicInformationOfProcessesAndThreads) {
  Child child({"sleep"});
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, child.pid());
  PROCESS_BASIC_INFORMATION info{};
  ULONG length = 0;
  ASSERT_EQ(NtQueryInformationProcess(h, ProcessBasicInformation, &info, sizeof info, &length), STATUS_SUCCESS);
  EXPECT_EQ(info.UniqueProcessId, child.pid());
#ifdef _WIN32
  // The parent's slot, which mingw-w64's headers name; Microsoft's call it Reserved3.
  EXPECT_EQ(static_cast<uintptr_t>(info.InheritedFromUniqueProcessId), static_cast<uintptr_t>(ParentOfChildren()));
#else
  EXPECT_EQ(reinterpret_cast<uintptr_t>(info.Reserved3), static_cast<uintptr_t>(ParentOfChildren()));
#endif
  EXPECT_EQ(NtQueryInformationProcess(h, ProcessBasicInformation, &info, 4, &length), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(NtQueryInformationProcess(reinterpret_cast<HANDLE>(4000000), ProcessBasicInformation, &info,
                                      sizeof info, &length),
            STATUS_INVALID_HANDLE);
  CloseHandle(h);
  BYTE thread[64] = {};
  ASSERT_EQ(NtQueryInformationThread(GetCurrentThread(), ThreadBasicInformation, thread, sizeof thread, &length),
            STATUS_SUCCESS);
  CLIENT_ID client;
  std::memcpy(&client, thread + length - sizeof(ULONG_PTR) - 2 * sizeof(LONG) - sizeof client, sizeof client);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(client.UniqueThread), GetCurrentThreadId());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(client.UniqueProcess), GetCurrentProcessId());
}

DWORD WINAPI ReturnParameter(LPVOID parameter) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(parameter)); }

TEST(Threads, CreateWaitAndExitCode) {
  DWORD tid = 0;
  HANDLE thread = CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<LPVOID>(42), CREATE_SUSPENDED, &tid);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(GetThreadId(thread), tid);
  EXPECT_EQ(GetProcessIdOfThread(thread), GetCurrentProcessId());
  EXPECT_EQ(WaitForSingleObject(thread, 50), static_cast<DWORD>(WAIT_TIMEOUT));  // still suspended
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(ResumeThread(thread), 1u);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(thread);
#ifndef _WIN32
  // No start address: the platform refuses the thread. Windows documents no such case and starts
  // a thread that faults at address 0 and ends the whole process, so the row is the platform's own.
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
#endif
  EXPECT_EQ(OpenThread(THREAD_ALL_ACCESS, FALSE, 0), nullptr);
}

TEST(Threads, OpenByIdentifierWatchesAThreadItDidNotStart) {
  std::atomic<bool> stop{false};
  std::atomic<DWORD> tid{0};
  std::thread worker([&] {
    tid = GetCurrentThreadId();
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!tid) std::this_thread::yield();
  HANDLE opened = OpenThread(THREAD_QUERY_INFORMATION | SYNCHRONIZE, FALSE, tid);
  ASSERT_NE(opened, nullptr);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(opened, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(GetProcessIdOfThread(opened), GetCurrentProcessId());
  stop = true;
  worker.join();
  EXPECT_EQ(WaitForSingleObject(opened, 10000), WAIT_OBJECT_0);
  CloseHandle(opened);
}

unsigned STDMETHODCALLTYPE CrtRoutine(void* parameter) { return *static_cast<unsigned*>(parameter) + 1; }

TEST(Threads, RuntimeThreadStart) {
  unsigned value = 6, tid = 0;
  auto handle = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, CrtRoutine, &value, 0, &tid));
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(tid, 0u);
  WaitForSingleObject(handle, INFINITE);
  DWORD code = 0;
  GetExitCodeThread(handle, &code);
  EXPECT_EQ(code, 7u);
  CloseHandle(handle);
}

}  // namespace
