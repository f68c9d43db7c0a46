// Violated preconditions of the class library: one assertion line on standard error, then the
// process stops without returning to the caller.
#include <functional>

#include "LibMutex.h"
#include "LibNtDll.h"
#include "LibSingleLock.h"
#include "LibWin32Object.h"
#include "support.h"

namespace {

// One violation: what labels a failing case, file is the source expected in the assertion line,
// and run does the violating work.
struct DeathCase {
  const char* what;
  const char* file;
  std::function<void()> run;
};

TEST(PreconditionDeathTest, AssertionLineThenAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const DeathCase cases[] = {
      {"handle owner from a null handle", "LibWin32Object.cpp", [] { KLibWin32Object object(nullptr); }},
      {"handle owner from INVALID_HANDLE_VALUE", "LibWin32Object.cpp",
       [] { KLibWin32Object object(INVALID_HANDLE_VALUE); }},
      {"GetName of an empty object", "LibWin32Object.cpp",
       [] {
         KLibWin32Object object;
         std::wstring name;
         object.GetName(name);
       }},
      {"Release of an empty mutex", "LibMutex.cpp", [] { KLibMutex().Release(); }},
      {"name of an empty mutex", "LibMutex.cpp", [] { KLibMutex().GetMutexName(); }},
      {"lock over nothing", "LibSingleLock.cpp", [] { KLibSingleLock lock(nullptr, FALSE); }},
      {"lock over an empty mutex", "LibSingleLock.cpp",
       [] {
         KLibMutex mutex;
         KLibSingleLock lock(&mutex, FALSE);
       }},
      {"lock taken twice", "LibSingleLock.cpp",
       [] {
         KLibMutex mutex(FALSE, nullptr, nullptr, nullptr);
         KLibSingleLock lock(&mutex, TRUE);
         lock.Wait(0);
       }},
      {"object information of an unknown class", "LibNtDll.cpp",
       [] {
         KLibMutex mutex(FALSE, nullptr, nullptr, nullptr);
         PVOID buffer = nullptr;
         KLibNtDll().GetObjectInformation(mutex.GetHandle(), 5, &buffer);
       }},
  };
  for (const DeathCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string expected = AssertionLinePattern(c.file);
    EXPECT_DEATH(c.run(), expected);
  }
}

}  // namespace
