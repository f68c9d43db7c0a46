// Tests of the process-table walks: the whole table to its end, rewinding, the snapshot frozen
// at the open, and the walk filtered by image path with its skipped system identifiers.
#include <algorithm>
#include <cctype>

#include "LibProcessList.h"
#include "child.h"
#include "under_wine.h"

namespace {

// Every identifier the walk yields, and the failure that ended it.
// A plain walk's failed step leaves 0xFFFFFFFF; a filtered one leaves the identifier as it was.
std::vector<DWORD> Walk(KLibProcessList& list, KLibResult* end = nullptr, bool filtered = false) {
  std::vector<DWORD> pids;
  DWORD pid = 0;
  KLibResult step = list.GetFirst(pid);
  while (step.Succeeded()) {
    pids.push_back(pid);
    step = list.GetNext(pid);
  }
  if (!filtered) {
    EXPECT_EQ(pid, 0xFFFFFFFFu);
  } else if (!pids.empty()) {
    EXPECT_EQ(pid, pids.back());
  }
  if (end != nullptr) {
    *end = step;
  }
  return pids;
}

bool Contains(const std::vector<DWORD>& pids, DWORD pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// The image name of the list's entry for `pid`; empty when the list has none.
std::wstring EntryName(KLibProcessList& list, DWORD pid) {
  DWORD at = 0;
  for (KLibResult step = list.GetFirst(at); step.Succeeded(); step = list.GetNext(at)) {
    WCHAR name[MAX_PATH];
    if (at == pid && list.GetEntryExeName(name).Succeeded()) {
      return name;
    }
  }
  return L"";
}

using ProcessListTest = TraceTest;

TEST_F(ProcessListTest, WalkToTheEndThenRewind) {
  Child child(L"sleep 60000");
  ASSERT_TRUE(child.Started());
  KLibProcessList list(true);
  ASSERT_TRUE(list.IsValid());

  KLibResult end;
  std::vector<DWORD> first = Walk(list, &end);
  EXPECT_EQ(end.GetKind(), 2);
  EXPECT_EQ(end.GetCode(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  ASSERT_FALSE(first.empty());
  // The idle pseudo-process comes first, as on Windows; Wine's table has no such entry.
  if (!UnderWine()) {
    EXPECT_EQ(first[0], 0u);
  }
  EXPECT_TRUE(Contains(first, GetCurrentProcessId()));
  EXPECT_TRUE(Contains(first, child.Pid()));
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"(18) Process32Next failed."}));
  EXPECT_EQ(Traces()[0].function, "KLibProcessList::GetNext");
  EXPECT_EQ(Traces()[0].file, "LibProcessList");

  // The same snapshot again from its start, even after its end was reached.
  EXPECT_EQ(Walk(list), first);

  // The entry's image name is the one the snapshot recorded for the child.
  DWORD pid = 0;
  KLibResult step = list.GetFirst(pid);
  while (step.Succeeded() && pid != child.Pid()) {
    step = list.GetNext(pid);
  }
  ASSERT_TRUE(step.Succeeded());
  WCHAR name[MAX_PATH];
  ASSERT_TRUE(list.GetEntryExeName(name).Succeeded());
  // The executable's file name, whole (Linux's stat line keeps only 15 characters of it).
  std::string exe = SelfExe();
  EXPECT_EQ(std::wstring(name), Wide(exe.substr(exe.find_last_of("/\\") + 1)));

  EXPECT_TRUE(list.Close().Succeeded());
  EXPECT_FALSE(list.IsValid());
  EXPECT_TRUE(list.Close().Succeeded());
}

TEST_F(ProcessListTest, TheSnapshotIsFrozenAtTheOpen) {
  // The child started after the open runs under a name of its own: the snapshot may hold an
  // entry for its identifier, left by a process that had the number before, but never the child.
  ScratchDir dir;
  const std::string program = dir.PlaceChild("later" + std::to_string(GetCurrentProcessId()) + ".exe");
  const std::wstring name = Wide(program.substr(program.find_last_of("/\\") + 1));
  KLibProcessList list(false);
  EXPECT_FALSE(list.IsValid());
  ASSERT_TRUE(list.Open().Succeeded());
  std::unique_ptr<Child> later(new Child(program, L"sleep 60000"));
  ASSERT_TRUE(later->Started());
  const DWORD laterPid = later->Pid();
  EXPECT_NE(EntryName(list, laterPid), name);

  // A new open drops the old snapshot and sees the child.
  const size_t handles = winplat::testing::OpenHandleCount();
  ASSERT_TRUE(list.Open().Succeeded());
  if (HandleCountKnown()) {
    EXPECT_EQ(winplat::testing::OpenHandleCount(), handles);
  }
  EXPECT_EQ(EntryName(list, laterPid), name);

  // A process that ends after the open is still walked.
  later.reset();
  EXPECT_EQ(EntryName(list, laterPid), name);

  // A snapshot that cannot be taken leaves the list closed.
  if (!kCanInjectFaults) return;
  winplat::testing::FailCall("CreateToolhelp32Snapshot", ERROR_NOT_ENOUGH_MEMORY);
  KLibResult failed = list.Open();
  EXPECT_EQ(failed.GetCode(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_FALSE(list.IsValid());
  EXPECT_EQ(TraceTexts().back(), "(8) CreateToolhelp32SnapShot failed.");
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

TEST_F(ProcessListTest, FilteredWalkYieldsOnlyTheExactImagePath) {
  ScratchDir dir;
  ASSERT_FALSE(dir.Path().empty());
  std::string app = dir.PlaceChild("Tools/App.exe");
  Child first(app, L"sleep 60000");
  Child second(app, L"sleep 60000");
  Child suffix(dir.PlaceChild("Tools/MyApp.exe"), L"sleep 60000");
  Child elsewhere(dir.PlaceChild("Other/App.exe"), L"sleep 60000");
  Child prefix(dir.PlaceChild("Tools/App.exe.bak"), L"sleep 60000");
  ASSERT_TRUE(first.Started() && second.Started() && suffix.Started() && elsewhere.Started() && prefix.Started());

  // The directory part in another case still matches: the comparison ignores case.
#ifdef _WIN32
  std::string asked = Upper(dir.Path()) + "\\tools\\app.EXE";
#else
  std::string asked = Upper(dir.Path()) + "/tools/app.EXE";
#endif
  KLibMultInstProcessList list(Wide(asked).c_str(), true);
  ASSERT_TRUE(list.IsValid());
  KLibResult end;
  std::vector<DWORD> found = Walk(list, &end, true);
  std::sort(found.begin(), found.end());
  std::vector<DWORD> expected = {first.Pid(), second.Pid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  EXPECT_EQ(end.GetCode(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
}

TEST_F(ProcessListTest, FilteredWalkSkipsTheSystemIdentifiersAndReportsUnreadablePaths) {
  SKIP_WITHOUT_PLATFORM_CONTROLS();
  struct Case {
    DWORD major;
    DWORD minor;
    DWORD system;
    DWORD other;  // the identifier that counts as System on the other versions
  };
  const Case cases[] = {{10, 0, 4, 8}, {5, 1, 4, 8}, {5, 0, 8, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system);
    sink->Clear();
    winplat::testing::SetOsVersion(c.major, c.minor, 1);
    KLibMultInstProcessList list(L"/no/such/program.exe", true);
    DWORD pid = 99;
    KLibResult result = list.GetFirst(pid);
    EXPECT_EQ(result.GetCode(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_EQ(pid, 0u);

    auto asked = [&](DWORD id) {
      const std::string mark = "pid = " + std::to_string(id);
      for (const std::string& text : TraceTexts()) {
        if (text.size() >= mark.size() && text.compare(text.size() - mark.size(), mark.size(), mark) == 0) {
          return true;
        }
      }
      return false;
    };
    EXPECT_FALSE(asked(0));
    EXPECT_FALSE(asked(c.system));
    if (IsKernelThread(c.other)) {
      EXPECT_TRUE(asked(c.other));  // an unreadable path is reported and skipped
    }
    // Each skipped process: the failed read's own entry, then the walk's.
    auto traces = Traces();
    ASSERT_GE(traces.size(), 2u);
    EXPECT_EQ(traces.back().text, "(18) Process32Next failed.");
    for (size_t i = 0; i + 1 < traces.size(); ++i) {
      if (traces[i].function == "KLibMultInstProcessList::_CheckPid") {
        ASSERT_GT(i, 0u);
        EXPECT_NE(traces[i - 1].function, "KLibMultInstProcessList::_CheckPid");
      }
    }
  }
  winplat::testing::ResetOsVersion();
}

}  // namespace
