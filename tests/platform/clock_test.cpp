// The platform clock: wall time in Windows units, monotonic ticks, and WINPLAT_TIME_SCALE and
// WINPLAT_CLOCK seen by a child process (this test binary re-run with --child-sleep).
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "winplat/win32.h"
#ifndef _WIN32
#include "winplat/testing.h"
#endif

namespace {

TEST(Clock, SystemTimeIsWindowsFileTime) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  uint64_t value = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  uint64_t unixSeconds = (value - 116444736000000000ull) / 10000000ull;
  EXPECT_NEAR(static_cast<double>(unixSeconds), static_cast<double>(std::time(nullptr)), 5.0);
  SYSTEMTIME st;
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
  EXPECT_GE(st.wYear, 2024);
  FILETIME epoch{0xD53E8000u, 0x019DB1DEu};  // 1970-01-01 00:00:00
  ASSERT_TRUE(FileTimeToSystemTime(&epoch, &st));
  EXPECT_EQ(st.wYear, 1970);
  EXPECT_EQ(st.wMonth, 1);
  EXPECT_EQ(st.wDay, 1);
  EXPECT_EQ(st.wDayOfWeek, 4);
#ifndef _WIN32
  // Windows requires the time to convert (Wine faults on a null one); ours fails.
  EXPECT_FALSE(FileTimeToSystemTime(nullptr, &st));
#endif
}

TEST(Clock, TicksAreMonotonicAndFreezable) {
  ULONGLONG a = GetTickCount64();
  Sleep(10);
  ULONGLONG b = GetTickCount64();
#ifdef _WIN32
  // Windows's tick count moves in steps of the system timer (10 to 16 ms), so a 10 ms sleep may
  // show as one step less.
  EXPECT_GE(b, a);
#else
  EXPECT_GE(b, a + 10);
#endif
#ifndef _WIN32
  winplat::testing::FreezeClock();
  ULONGLONG frozen = GetTickCount64();
  FILETIME f1, f2;
  GetSystemTimeAsFileTime(&f1);
  winplat::testing::AdvanceClock(60000);
  EXPECT_EQ(GetTickCount64(), frozen + 60000);
  GetSystemTimeAsFileTime(&f2);
  uint64_t v1 = (static_cast<uint64_t>(f1.dwHighDateTime) << 32) | f1.dwLowDateTime;
  uint64_t v2 = (static_cast<uint64_t>(f2.dwHighDateTime) << 32) | f2.dwLowDateTime;
  EXPECT_EQ(v2 - v1, 60000ull * 10000ull);  // the wall clock moves with the platform clock
  winplat::testing::UnfreezeClock();
  EXPECT_GE(GetTickCount64(), frozen + 60000);  // never backwards after thawing
#endif
}

#ifndef _WIN32
std::string RunChild(const char* scale, int sleepMs, int busyMs = 0, const char* clock = "") {
  std::string command = std::string("WINPLAT_CLOCK=") + clock + " WINPLAT_TIME_SCALE=" + scale + " /proc/" +
                        std::to_string(getpid()) + "/exe --child-sleep " + std::to_string(sleepMs) + " " +
                        std::to_string(busyMs);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  char line[128] = {};
  std::string out = fgets(line, sizeof line, pipe) ? line : "";
  pclose(pipe);
  return out;
}
#endif

TEST(Clock, TimeScaleSpeedsUpSleepsAndTicks) {
#ifdef _WIN32
  GTEST_SKIP() << "the time scale and the stepping clock are the Linux platform layer's (WINPLAT_TIME_SCALE, WINPLAT_CLOCK, winplat/testing.h)";
#else
  long long realMs = -1;
  unsigned long long ticks = 0;
  ASSERT_EQ(std::sscanf(RunChild("100", 20000).c_str(), "%lld %llu", &realMs, &ticks), 2);
  EXPECT_GE(ticks, 20000u);      // the child's clock saw the whole sleep
  EXPECT_LT(realMs, 20000 / 4);  // and it did not take the unscaled time (200 ms expected)
  // A value that is no positive number leaves time unscaled.
  ASSERT_EQ(std::sscanf(RunChild("abc", 100).c_str(), "%lld %llu", &realMs, &ticks), 2);
  EXPECT_GE(realMs, 95);
#endif
}

// A child started with WINPLAT_CLOCK=step spends no platform time running: after 300 ms of real
// work and a 20 s sleep its clock has moved by the sleep alone. On the running clock the work
// alone is 30 s of platform time at this scale.
TEST(Clock, SteppingClockFromTheEnvironment) {
#ifdef _WIN32
  GTEST_SKIP() << "the time scale and the stepping clock are the Linux platform layer's (WINPLAT_TIME_SCALE, WINPLAT_CLOCK, winplat/testing.h)";
#else
  struct Row {
    const char* name;
    const char* clock;
    bool stepping;
  };
  for (const Row& row : {Row{"step", "step", true}, Row{"empty", "", false}, Row{"other", "run", false}}) {
    SCOPED_TRACE(row.name);
    long long realMs = -1;
    unsigned long long ticks = 0;
    ASSERT_EQ(std::sscanf(RunChild("100", 20000, 300, row.clock).c_str(), "%lld %llu", &realMs, &ticks), 2);
    EXPECT_GE(realMs, 300 + 200);  // the work, then the sleep's real share
    if (row.stepping) {
      EXPECT_EQ(ticks, 20000u);
    } else {
      EXPECT_GE(ticks, 20000u + 300u * 100u);
    }
  }
#endif
}

// A program on the stepping clock that walks the process table until a deadline, without
// waiting (as a clean's graceful wait does), still reaches it: each walk costs one second of
// platform time there, whatever the walk really takes. A test that steps the clock itself is
// not charged: it moves the clock as it chooses.
TEST(Clock, SteppingClockChargesEachWalkOfTheProcessTable) {
#ifdef _WIN32
  GTEST_SKIP() << "the time scale and the stepping clock are the Linux platform layer's (WINPLAT_TIME_SCALE, WINPLAT_CLOCK, winplat/testing.h)";
#else
  const std::string command = "WINPLAT_CLOCK=step WINPLAT_TIME_SCALE=20 /proc/" + std::to_string(getpid()) +
                              "/exe --child-poll 5000";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[64] = {};
  const std::string out = fgets(line, sizeof line, pipe) ? line : "";
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(out, "5\n");

  winplat::testing::StepClock();
  const ULONGLONG before = GetTickCount64();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  CloseHandle(snapshot);
  EXPECT_EQ(GetTickCount64(), before);
  winplat::testing::UnfreezeClock();
#endif
}

}  // namespace
