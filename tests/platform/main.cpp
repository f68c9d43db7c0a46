// Test entry of the platform tests. The binary also serves as the child of its own tests: with
// "--child-sleep MS [BUSY]" it first runs BUSY real milliseconds without a platform call, then
// sleeps MS platform milliseconds, and prints the real milliseconds and the ticks that passed;
// with "--child-poll MS" it walks the process table until MS platform milliseconds have passed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "winplat/win32.h"
#ifndef _WIN32
#include <unistd.h>
#endif

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--child-sleep") == 0) {
    auto start = std::chrono::steady_clock::now();
    ULONGLONG before = GetTickCount64();
    // The work is timed from the first reading of the platform clock, which may itself take a
    // while on a loaded machine: all of it lies between the two readings.
    const auto busyUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(argc == 4 ? std::atoi(argv[3]) : 0);
    while (std::chrono::steady_clock::now() < busyUntil) {
    }
    Sleep(static_cast<DWORD>(std::atoi(argv[2])));
    ULONGLONG ticks = GetTickCount64() - before;
    auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("%lld %llu\n", static_cast<long long>(real.count()), static_cast<unsigned long long>(ticks));
    return 0;
  }
  // "--child-poll MS": walks the process table, without waiting, until MS platform milliseconds
  // have passed, and prints how many walks that took.
  if (argc == 3 && std::strcmp(argv[1], "--child-poll") == 0) {
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(std::atoll(argv[2]));
    unsigned long long walks = 0;
    while (GetTickCount64() < until) {
      HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
      if (snapshot == INVALID_HANDLE_VALUE) return 2;
      CloseHandle(snapshot);
      ++walks;
    }
    std::printf("%llu\n", walks);
    return 0;
  }
  // Children of the process tests: "--child sleep" waits to be killed, "--child exit N" exits.
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
    if (std::strcmp(argv[2], "exit") == 0 && argc == 4) return std::atoi(argv[3]);
#ifdef _WIN32
    for (;;) Sleep(INFINITE);
#else
    for (;;) pause();
#endif
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
