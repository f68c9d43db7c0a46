// Tests of the thread object: threads started through the runtime, threads opened by
// identifier, the owning process with and without a snapshot, attaching, and the token call.
#include <atomic>

#include "LibThread.h"
#include "child.h"

namespace {

using winplat::testing::FailCall;
using winplat::testing::PendingFailures;

// Shared by a test and the thread it starts. The event is manual-reset and starts unsignalled, so
// once set it stays set and lets through even a thread that reaches the wait late. A tid of 0
// means the thread has not run yet. The gate must outlive the thread's wait, because the
// destructor closes the event.
struct Gate {
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> tid{0};
  ~Gate() { CloseHandle(release); }
};

// Publishes its identifier before it blocks, so a test that sees a nonzero tid knows the thread is
// running and stays alive until the event is set. The 17 comes back as the thread's exit code.
unsigned STDMETHODCALLTYPE WaitForGate(void* argument) {
  Gate* gate = static_cast<Gate*>(argument);
  gate->tid.store(GetCurrentThreadId());
  WaitForSingleObject(gate->release, INFINITE);
  return 17;
}

using ThreadTest = TraceTest;

TEST_F(ThreadTest, CreatedThreadIsAliveUntilItReturns) {
  Gate gate;
  KLibThread thread;
  ASSERT_TRUE(KLibThread::Create(nullptr, 0, WaitForGate, &gate, 0, thread).Succeeded());
  ASSERT_TRUE(thread.IsValid());
  // No thread has the identifier 0, so the loop ends only once the thread has stored its own;
  // comparing earlier could read the initial 0.
  while (gate.tid.load() == 0) {
    Sleep(1);
  }
  EXPECT_EQ(thread.GetTid(), gate.tid.load());

  // Known from the start: no snapshot is taken.
  if (kCanInjectFaults) FailCall("CreateToolhelp32Snapshot", ERROR_NOT_ENOUGH_MEMORY);
  DWORD pid = 0;
  ASSERT_TRUE(thread.GetProcessId(pid).Succeeded());
  EXPECT_EQ(pid, GetCurrentProcessId());
  // The injected failure is still pending, which proves that GetProcessId never asked for a
  // snapshot.
  if (kCanInjectFaults) {
    EXPECT_EQ(PendingFailures("CreateToolhelp32Snapshot"), 1);
  }
  // Disarms the unused failure so that no later snapshot call can run into it.
  winplat::testing::ClearFaults();

  bool alive = false;
  ASSERT_TRUE(thread.IsAlive(alive).Succeeded());
  EXPECT_TRUE(alive);
  // A zero timeout polls: the running thread gives WAIT_TIMEOUT (258), and this leaves the trace
  // line expected at the end of the test.
  EXPECT_EQ(thread.Wait(0).GetCode(), static_cast<DWORD>(WAIT_TIMEOUT));

  SetEvent(gate.release);
  EXPECT_TRUE(thread.Wait(10000).Succeeded());
  ASSERT_TRUE(thread.IsAlive(alive).Succeeded());
  EXPECT_FALSE(alive);
  DWORD code = 0;
  // The object still holds its handle after the thread has ended, so the exit code remains
  // readable.
  ASSERT_TRUE(GetExitCodeThread(thread.GetHandle(), &code));
  EXPECT_EQ(code, 17u);

  // A start that fails leaves the out object as it was.
  if (!kCanInjectFaults) {
    EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"(258) Wait operation has failed."}));
    return;
  }
  FailCall("_beginthreadex", ERROR_NOT_ENOUGH_MEMORY);
  HANDLE held = thread.GetHandle();
  EXPECT_EQ(KLibThread::Create(nullptr, 0, WaitForGate, &gate, 0, thread).GetCode(),
            static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(thread.GetHandle(), held);
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"(258) Wait operation has failed.", "(8) _beginthreadex failed."}));
}

// The lambda returns false when the ended thread's identifier already belongs to another process,
// and true otherwise. It uses EXPECT with explicit returns, since a fatal ASSERT returns no value
// and would not compile in a lambda returning bool.
TEST_F(ThreadTest, OpenedThreadWalksTheSnapshotOnEveryCall) {
  UntilTheIdentifierStaysFree([&] {
    // Drops the lines of an earlier round, as the trace list is compared as a whole below.
    sink->Clear();
    Gate gate;
    KLibThread started;
    EXPECT_TRUE(KLibThread::Create(nullptr, 0, WaitForGate, &gate, 0, started).Succeeded());
    // Without a started thread nobody would set the tid, and the loop below would never end.
    if (!started.IsValid()) {
      return true;
    }
    while (gate.tid.load() == 0) {
      Sleep(1);
    }

    KLibThread opened(THREAD_QUERY_INFORMATION | SYNCHRONIZE, FALSE, gate.tid.load());
    EXPECT_TRUE(opened.IsValid());
    EXPECT_EQ(opened.GetTid(), gate.tid.load());
    DWORD pid = 0;
    EXPECT_TRUE(opened.GetProcessId(pid).Succeeded());
    EXPECT_EQ(pid, GetCurrentProcessId());
    const std::string tid = std::to_string(gate.tid.load());
    std::vector<std::string> expected;
    if (kCanInjectFaults) {
      FailCall("CreateToolhelp32Snapshot", ERROR_NOT_ENOUGH_MEMORY);  // not kept: asked again
      EXPECT_EQ(opened.GetProcessId(pid).GetCode(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
      // A failed lookup overwrites the process identifier found before with -1, that is
      // 0xFFFFFFFF.
      EXPECT_EQ(pid, static_cast<DWORD>(-1));
      expected.push_back("(8) CreateToolhelp32Snapshot failed. Tid=" + tid);
    }

    // Once the thread has ended, the snapshot no longer knows it. Found in another process, the
    // identifier went to a new process's thread at once.
    SetEvent(gate.release);
    EXPECT_TRUE(started.Wait(10000).Succeeded());
    const KLibResult ended = opened.GetProcessId(pid);
    // Success with the test's own process is not excused here: it falls through and fails the next
    // expectation.
    if (ended.Succeeded() && pid != GetCurrentProcessId()) {
      return false;
    }
    EXPECT_EQ(ended.GetCode(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    expected.push_back("Cannot find the process for tid=" + tid);
    EXPECT_EQ(TraceTexts(), expected);
    return true;
  });

  // The main thread of a child belongs to the child.
  sink->Clear();
  Child child(L"sleep 60000");
  ASSERT_TRUE(child.Started());
  KLibThread childThread(THREAD_QUERY_INFORMATION, FALSE, child.Tid());
  ASSERT_TRUE(childThread.IsValid());
  DWORD pid = 0;
  ASSERT_TRUE(childThread.GetProcessId(pid).Succeeded());
  EXPECT_EQ(pid, child.Pid());
  EXPECT_TRUE(Traces().empty());
}

TEST_F(ThreadTest, OpenOfAnUnknownThread) {
  std::vector<DWORD> tids = {0, 0x7FFFFFF0};
  // A result of 0 means there is no such identifier, and the loop then covers just the two fixed
  // ones.
  if (const DWORD free = IdentifierNeverGivenOut()) {
    tids.push_back(free);  // a plausible identifier, of no thread
  }
  for (DWORD tid : tids) {
    SCOPED_TRACE(tid);
    sink->Clear();
    KLibThread thread;
    KLibResult result = thread.Open(THREAD_QUERY_INFORMATION, FALSE, tid);
    EXPECT_EQ(result.GetKind(), 2);
    EXPECT_EQ(result.GetCode(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(thread.IsValid());
    // The trace prints the identifier as a signed int, so 0x7FFFFFF0 appears as 2147483632;
    // Access=64 is THREAD_QUERY_INFORMATION (0x40) in decimal.
    EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"(87) OpenThread failed. Tid=" + std::to_string(static_cast<int>(tid)) +
                                                      ", Access=64"}));
  }
}

TEST_F(ThreadTest, AttachReadsTheIdentifiersFirst) {
  Child child(L"sleep 60000");
  ASSERT_TRUE(child.Started());
  KLibThread thread;
  HANDLE opened = OpenThread(THREAD_QUERY_INFORMATION, FALSE, child.Tid());
  ASSERT_NE(opened, nullptr);
  ASSERT_TRUE(thread.Attach(opened).Succeeded());
  EXPECT_EQ(thread.GetHandle(), opened);
  EXPECT_EQ(thread.GetTid(), child.Tid());
  // With the snapshot set to fail, GetProcessId can succeed only from what Attach read through the
  // handle.
  if (kCanInjectFaults) FailCall("CreateToolhelp32Snapshot", ERROR_NOT_ENOUGH_MEMORY);
  DWORD pid = 0;
  ASSERT_TRUE(thread.GetProcessId(pid).Succeeded());
  EXPECT_EQ(pid, child.Pid());
  winplat::testing::ClearFaults();

  // A handle that is no thread: the object keeps what it held, the caller keeps its handle.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  KLibResult result = thread.Attach(event);
  EXPECT_EQ(result.GetCode(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(thread.GetHandle(), opened);
  EXPECT_EQ(thread.GetTid(), child.Tid());
  // Setting the event works only if the failed Attach left the caller's handle open.
  EXPECT_TRUE(SetEvent(event));
  CloseHandle(event);

  EXPECT_EQ(thread.Detach(), opened);
  EXPECT_FALSE(thread.IsValid());
  // Detach gave up ownership without closing, so the caller closes the handle here, and success
  // shows it was still open.
  EXPECT_TRUE(CloseHandle(opened));
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"(6) QueryInfoThread failed.", "(6) GetThreadInformation failed."}));
  EXPECT_EQ(Traces()[1].function, "KLibThread::Attach");
}

TEST_F(ThreadTest, TokenOfTheCallingThreadAndExitCodeFailures) {
  KLibThread thread(THREAD_QUERY_INFORMATION, FALSE, GetCurrentThreadId());
  ASSERT_TRUE(thread.IsValid());
  KLibThreadToken token;
  // The test thread does not impersonate, so it has no token of its own and the call ends with
  // ERROR_NO_TOKEN (1008).
  EXPECT_EQ(thread.GetToken(TOKEN_QUERY, TRUE, token).GetCode(), static_cast<DWORD>(ERROR_NO_TOKEN));
  EXPECT_FALSE(token.IsValid());

  // SYNCHRONIZE alone allows waiting but not reading the exit code, which IsAlive needs, so the
  // object is valid and yet the query is denied.
  KLibThread noQuery(SYNCHRONIZE, FALSE, GetCurrentThreadId());
  ASSERT_TRUE(noQuery.IsValid());
  bool alive = false;
  EXPECT_EQ(noQuery.IsAlive(alive).GetCode(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"(1008) OpenThreadToken failed.",
                                                    "(5) GetExitCodeThread failed. tid=" +
                                                        std::to_string(GetCurrentThreadId())}));
}

}  // namespace
