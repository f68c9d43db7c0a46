// Tests of the status record, the handle owner (close, attach, detach, names) and waiting.
#include "LibMutex.h"
#include "LibSyncObject.h"
#include "LibWin32Object.h"
#include "support.h"

namespace {

using winplat::testing::FailCall;
using winplat::testing::OpenHandleCount;
using winplat::testing::PendingFailures;

// A waitable object with nothing to give back, as a process or a thread object is.
class WaitableHandle : public KLibSyncObject {
 public:
  KLibResult Release() override {
    KLibResult result;
    // A fresh record reads as failed, so this call is what lets the empty Release report success.
    result.SetSuccess();
    return result;
  }
};

// An unsignalled event: a real handle that nothing else touches.
HANDLE NewEvent() {
  // Manual reset and initially unsignalled: a zero wait times out until SetEvent, and the event
  // then stays signalled however many waits succeed. The caller owns the handle and must close it
  // or give it to an owner object.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_NE(event, nullptr);
  return event;
}

// A value that no handle of the table has.
HANDLE BogusHandle() {
  // An object that holds this value has to be detached before it goes out of scope, or its
  // destructor would hand the value to CloseHandle.
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFF0F0));
}

TEST(KLibResultTest, FreshRecordReadsAsFailedWithCodeZero) {
  KLibResult result;
  EXPECT_TRUE(result.Failed());
  EXPECT_FALSE(result.Succeeded());
  // The kind carries the verdict here: the record counts as failed although its code is 0, so a
  // code of 0 alone does not mean success.
  EXPECT_EQ(result.GetKind(), -1);
  EXPECT_EQ(result.GetCode(), 0u);
}

TEST(KLibResultTest, SetAndSetSuccess) {
  struct Case {
    LONG kind;
    DWORD code;
    bool succeeded;
  };
  const Case cases[] = {{2, 5, false}, {1, 87, false}, {33, 5023, false}, {2, 258, false}, {0, 0, true}};
  for (const Case& c : cases) {
    KLibResult result;
    // The last three arguments are arbitrary and are not read back; the test checks what Set does
    // with the kind and the code.
    result.Set(c.kind, c.code, 7, 8, 9);
    EXPECT_EQ(result.GetKind(), c.kind);
    EXPECT_EQ(result.GetCode(), c.code);
    EXPECT_EQ(result.Succeeded(), c.succeeded);
    EXPECT_EQ(result.Failed(), !c.succeeded);

    // Success has to wipe the earlier failure: after {1, 87} the code must read 0, not 87.
    result.SetSuccess();
    EXPECT_TRUE(result.Succeeded());
    EXPECT_EQ(result.GetCode(), 0u);

    KLibResult copy = result;  // a plain value, copied whole
    EXPECT_TRUE(copy.Succeeded());
  }
}

using Win32ObjectTest = TraceTest;

TEST_F(Win32ObjectTest, ValidityOfHandleValues) {
  KLibWin32Object empty;
  EXPECT_FALSE(empty.IsValid());
  EXPECT_EQ(empty.GetHandle(), nullptr);

  KLibWin32Object minusOne;
  // The value goes in through Attach because the constructor asserts on INVALID_HANDLE_VALUE,
  // while Attach accepts it and leaves the object invalid.
  minusOne.Attach(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(minusOne.IsValid());

  KLibWin32Object owner(NewEvent());
  EXPECT_TRUE(owner.IsValid());
}

TEST_F(Win32ObjectTest, CloseAndDestructionCloseTheHandle) {
  SKIP_WITHOUT_HANDLE_COUNT();
  const size_t before = OpenHandleCount();
  HANDLE first = NewEvent();
  HANDLE second = NewEvent();
  {
    KLibWin32Object closed(first);
    KLibWin32Object destroyed(second);
    EXPECT_EQ(OpenHandleCount(), before + 2);

    EXPECT_TRUE(closed.Close().Succeeded());
    EXPECT_FALSE(closed.IsValid());
    EXPECT_EQ(closed.GetHandle(), nullptr);
    EXPECT_EQ(OpenHandleCount(), before + 1);
    EXPECT_TRUE(closed.Close().Succeeded());  // nothing left to close
  }
  EXPECT_EQ(OpenHandleCount(), before);
  EXPECT_TRUE(Traces().empty());
}

TEST_F(Win32ObjectTest, CloseOfMinusOneCallsNothing) {
  SKIP_WITHOUT_PLATFORM_CONTROLS();
  KLibWin32Object object;
  object.Attach(INVALID_HANDLE_VALUE);
  FailCall("CloseHandle", ERROR_INVALID_HANDLE);

  EXPECT_TRUE(object.Close().Succeeded());
  EXPECT_EQ(object.GetHandle(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(PendingFailures("CloseHandle"), 1);  // CloseHandle was never called
  EXPECT_TRUE(Traces().empty());
}

TEST_F(Win32ObjectTest, CloseSucceedsWhenCloseHandleFails) {
  SKIP_WITHOUT_PLATFORM_CONTROLS();
  HANDLE event = NewEvent();
  KLibWin32Object object(event);
  FailCall("CloseHandle", ERROR_INVALID_HANDLE);

  KLibResult result = object.Close();
  EXPECT_TRUE(result.Succeeded());
  EXPECT_FALSE(object.IsValid());
  EXPECT_EQ(object.GetHandle(), nullptr);

  auto traces = Traces();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].text, "Failed to close handle. Error=6.");
  EXPECT_EQ(traces[0].function, "KLibWin32Object::Close");
  EXPECT_EQ(traces[0].file, "LibWin32Object");
  EXPECT_EQ(traces[0].flags, 0u);

  // The injected failure left the handle open; the object no longer claims it.
  EXPECT_TRUE(CloseHandle(event));
}

TEST_F(Win32ObjectTest, AttachClosesThePreviousHandle) {
  SKIP_WITHOUT_HANDLE_COUNT();
  const size_t before = OpenHandleCount();
  HANDLE first = NewEvent();
  HANDLE second = NewEvent();
  KLibWin32Object object(first);

  EXPECT_TRUE(object.Attach(second).Succeeded());
  EXPECT_EQ(object.GetHandle(), second);
  EXPECT_EQ(OpenHandleCount(), before + 1);
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_FAILED);  // the first handle is gone

  EXPECT_TRUE(object.Attach(nullptr).Succeeded());
  EXPECT_FALSE(object.IsValid());
  EXPECT_EQ(OpenHandleCount(), before);
}

TEST_F(Win32ObjectTest, DetachHandsTheHandleBackOnce) {
  SKIP_WITHOUT_HANDLE_COUNT();
  const size_t before = OpenHandleCount();
  HANDLE event = NewEvent();
  {
    KLibWin32Object object(event);
    EXPECT_EQ(object.Detach(), event);
    EXPECT_EQ(object.Detach(), nullptr);
    EXPECT_FALSE(object.IsValid());
  }
  EXPECT_EQ(OpenHandleCount(), before + 1);  // neither Detach nor the destructor closed it
  EXPECT_TRUE(CloseHandle(event));
}

using SyncObjectTest = TraceTest;

TEST_F(SyncObjectTest, WaitZeroOnAMutexOwnedElsewhereTimesOut) {
  KLibMutex mutex(FALSE, nullptr, nullptr, nullptr);
  ASSERT_TRUE(mutex.IsValid());
  // Another thread has to own the mutex: Windows mutexes are recursive, so a wait by the owning
  // thread would succeed at once. The check of WaitResult makes sure the ownership is in place
  // before the wait under test.
  OwnerThread owner(mutex.GetHandle());
  ASSERT_EQ(owner.WaitResult(), WAIT_OBJECT_0);

  KLibResult result = mutex.Wait(0);
  // A timeout comes back as a failure of kind 2, just like a wait that could not be made. Callers
  // tell them apart by the code, 258 being WAIT_TIMEOUT.
  EXPECT_EQ(result.GetKind(), 2);
  EXPECT_EQ(result.GetCode(), 258u);

  auto traces = Traces();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].text, "(258) Wait operation has failed.");
  EXPECT_EQ(traces[0].function, "KLibSyncObject::Wait");
  EXPECT_EQ(traces[0].file, "LibSyncObject");
}

TEST_F(SyncObjectTest, AbandonedMutexCountsAsAcquired) {
  KLibMutex mutex(FALSE, nullptr, nullptr, nullptr);
  ASSERT_TRUE(mutex.IsValid());
  {
    OwnerThread owner(mutex.GetHandle());
    ASSERT_EQ(owner.WaitResult(), WAIT_OBJECT_0);
    owner.Finish(false);  // the thread ends while it owns the mutex
  }

  // An abandoned mutex is reported as plain success with no trace, so a caller of Wait cannot
  // learn from it that the previous owner ended without releasing.
  EXPECT_TRUE(mutex.Wait(1000).Succeeded());
  EXPECT_TRUE(Traces().empty());
  // Only the owning thread may release a mutex, so this success confirms that the wait really took
  // ownership.
  EXPECT_TRUE(mutex.Release().Succeeded());  // this thread owns it now
}

TEST_F(SyncObjectTest, WaitOnAnUnsignalledEventAndABadHandle) {
  WaitableHandle event;
  event.Attach(NewEvent());
  KLibResult timeout = event.Wait(0);
  EXPECT_EQ(timeout.GetKind(), 2);
  EXPECT_EQ(timeout.GetCode(), 258u);
  ASSERT_TRUE(SetEvent(event.GetHandle()));
  EXPECT_TRUE(event.Wait(0).Succeeded());

  WaitableHandle bogus;
  bogus.Attach(BogusHandle());
  // Here the code is the system's last error, 6, rather than the value returned by the wait.
  KLibResult failed = bogus.Wait(0);
  EXPECT_EQ(failed.GetKind(), 2);
  EXPECT_EQ(failed.GetCode(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  bogus.Detach();

  // Three waits were made on the event and the bogus handle, but the successful one after SetEvent
  // leaves no entry.
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"(258) Wait operation has failed.",
                                                    "(6) Wait operation has failed."}));
}

TEST(RelativeNameTest, SplitsBelowBaseNamedObjects) {
  struct Case {
    const wchar_t* fullName;
    bool succeeds;
    const wchar_t* relative;
  };
  // The name is split at backslashes and the first non-empty piece must be exactly
  // BaseNamedObjects; the result is the single piece after it. "\BaseNamedObjects\Global\Name"
  // therefore gives "Global", not "Global\Name", and a session path fails because its first piece
  // is "Sessions". An empty name, as an unnamed object has, succeeds with an empty result, but a
  // prefix with nothing after it fails.
  const Case cases[] = {
      {L"\\BaseNamedObjects\\Name", true, L"Name"},
      {L"\\BaseNamedObjects\\Global\\Name", true, L"Global"},
      {L"\\\\BaseNamedObjects\\\\Name\\", true, L"Name"},  // empty pieces are skipped
      {L"BaseNamedObjects\\Name", true, L"Name"},
      {L"", true, L""},
      {L"\\Sessions\\1\\BaseNamedObjects\\Name", false, L""},
      {L"\\BaseNamedObjects", false, L""},
      {L"\\BaseNamedObjects\\", false, L""},
      {L"\\basenamedobjects\\Name", false, L""},  // case matters
      {L"\\", false, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.fullName));
    // The old content shows that the output is overwritten in each case, including failures, which
    // must leave it empty.
    std::wstring relative = L"stale";
    KLibResult result = KLibWin32Object::RelativeToBaseNamedObjects(c.fullName, relative);
    EXPECT_EQ(result.Succeeded(), c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(result.GetKind(), 2);
      EXPECT_EQ(result.GetCode(), 87u);
    }
    EXPECT_EQ(relative, c.relative);
  }
}

using ObjectNameTest = TraceTest;

TEST_F(ObjectNameTest, NamesOfNamedAndUnnamedMutexes) {
  const std::wstring plain = UniqueName(L"KLibName");
  const std::wstring global = L"Global\\" + UniqueName(L"KLibName");
  // A name without prefix lives in the session's directory: \\BaseNamedObjects only in session 0,
  // where the agent runs as a service. Elsewhere the relative name is refused (RelativeNameTest),
  // so the plain row reads only the full name there.
  const bool sessionZero = SessionObjectDirectory() == L"\\BaseNamedObjects";
  struct Case {
    const wchar_t* created;
    std::wstring full;
    std::wstring relative;
    bool readRelative;
  };
  const Case cases[] = {
      {plain.c_str(), SessionObjectDirectory() + L"\\" + plain, plain, sessionZero},
      // "Global\\" is the prefix of \\BaseNamedObjects itself, not a part of the name.
      {global.c_str(), L"\\BaseNamedObjects\\" + global.substr(7), global.substr(7), true},
      {nullptr, L"", L"", true},
  };
  std::vector<std::string> traces;
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.full));
    KLibWin32Object object(CreateMutexW(nullptr, FALSE, c.created));
    std::wstring full = L"stale";
    ASSERT_TRUE(object.GetName(full).Succeeded());
    EXPECT_EQ(full, c.full);
    if (!c.readRelative) continue;
    std::wstring relative = L"stale";
    ASSERT_TRUE(object.GetNameRelativeToBaseNamedObjects(relative).Succeeded());
    EXPECT_EQ(relative, c.relative);
    traces.push_back("Object name is " + Narrow(c.full));
  }
  EXPECT_EQ(TraceTexts(), traces);
}

TEST_F(ObjectNameTest, FailedQueryLeavesAChainOfTraces) {
  WaitableHandle bogus;
  bogus.Attach(BogusHandle());
  std::wstring relative = L"stale";
  KLibResult result = bogus.GetNameRelativeToBaseNamedObjects(relative);
  // Detached before the checks, so that an ASSERT returning early cannot leave the bogus value to
  // the destructor.
  bogus.Detach();

  EXPECT_EQ(result.GetKind(), 2);
  EXPECT_EQ(result.GetCode(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(relative.empty());
  auto traces = Traces();
  // Each layer adds its own entry while the same kind and code travel up, so the innermost call
  // comes first and the public method last.
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_EQ(traces[0].function, "KLibNtDll::GetObjectInformation");
  EXPECT_EQ(traces[0].text, "(6) QueryInfoObject failed.");
  EXPECT_EQ(traces[1].function, "KLibWin32Object::GetName");
  EXPECT_EQ(traces[1].text, "(6) GetObjectInformation failed.");
  EXPECT_EQ(traces[2].function, "KLibWin32Object::GetNameRelativeToBaseNamedObjects");
  EXPECT_EQ(traces[2].text, "(6) GetName failed.");
}

}  // namespace
