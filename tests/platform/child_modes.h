// The child side of the test programs that re-run themselves as their own children
// ("--child MODE ..."): one set of modes, and the entry that either runs one or runs the tests.
#pragma once

#include <gtest/gtest.h>
#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#else
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Does what the mode (argv[2]) says and answers the exit code:
//   args A...        prints each argument as "[A]"
//   both             "out1\n" on stdout, "err1\n" on stderr, "out2\n" on stdout, in that order
//   cat              copies stdin to stdout, then "<EOF after N>" for its N bytes
//   cwd              the working directory
//   env NAME         the variable's value, or "(unset)"
//   exit [N]         exits with N (0)
//   flood            200000 bytes of 'y' on stdout
//   ids              "uid=U gid=G groups=A,B,..." (Linux; nothing on Windows)
//   late-exit [N]    "done", closes its output, exits with N 300 ms later
//   print N          N bytes of 'x' on stdout
//   say TEXT [N]     TEXT on stdout, exits with N (0)
//   sleep [MS]       sleeps MS milliseconds, or until killed when no number follows
inline int RunChildMode(int argc, char** argv) {
#ifdef _WIN32
  // The output is bytes, as on Linux: no conversion of line ends by the C runtime.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::string mode = argc > 2 ? argv[2] : "";
  const char* first = argc > 3 ? argv[3] : nullptr;
  const int code = first != nullptr ? std::atoi(first) : 0;
  if (mode == "args") {
    for (int i = 3; i < argc; ++i) std::printf("[%s]", argv[i]);
  } else if (mode == "both") {
    std::fputs("out1\n", stdout);
    std::fflush(stdout);
    std::fputs("err1\n", stderr);
    std::fflush(stderr);
    std::fputs("out2\n", stdout);
  } else if (mode == "cat") {
    int c;
    size_t count = 0;
    while ((c = std::getchar()) != EOF) {
      std::putchar(c);
      ++count;
    }
    std::printf("<EOF after %zu>", count);
  } else if (mode == "cwd") {
    char buffer[4096];
#ifdef _WIN32
    std::printf("%s", _getcwd(buffer, sizeof buffer) != nullptr ? buffer : "?");
#else
    std::printf("%s", getcwd(buffer, sizeof buffer) != nullptr ? buffer : "?");
#endif
  } else if (mode == "env") {
    const char* value = std::getenv(first != nullptr ? first : "");
    std::printf("%s", value != nullptr ? value : "(unset)");
  } else if (mode == "exit") {
    return code;
  } else if (mode == "flood") {
    const std::string line(1000, 'y');
    for (int i = 0; i < 200; ++i) std::fwrite(line.data(), 1, line.size(), stdout);
  } else if (mode == "ids") {
#ifndef _WIN32
    gid_t groups[256];
    const int n = getgroups(256, groups);
    std::sort(groups, groups + (n > 0 ? n : 0));
    std::printf("uid=%u gid=%u groups=", getuid(), getgid());
    for (int i = 0; i < n; ++i) std::printf("%s%u", i ? "," : "", groups[i]);
#endif
  } else if (mode == "late-exit") {
    // The output ends well before the process does.
    std::fputs("done", stdout);
    std::fflush(stdout);
    fclose(stdout);
    fclose(stderr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return code;
  } else if (mode == "print") {
    long count = first != nullptr ? std::atol(first) : 0;
    const std::string block(4096, 'x');
    while (count > 0) {
      const size_t now = static_cast<size_t>(std::min<long>(count, 4096));
      std::fwrite(block.data(), 1, now, stdout);
      count -= static_cast<long>(now);
    }
  } else if (mode == "say") {
    std::fputs(first != nullptr ? first : "", stdout);
    return argc > 4 ? std::atoi(argv[4]) : 0;
  } else if (mode == "sleep") {
    if (first != nullptr && std::isdigit(static_cast<unsigned char>(first[0]))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(first)));
    } else {
      // Until killed: the words after the mode are only there to be read from its command line.
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }
  std::fflush(stdout);
  return 0;
}

#ifndef _WIN32
// What "ids" prints for a child that runs as the account `user`: its uid, its primary group and
// every group it is a member of, sorted. Empty when there is no such account.
inline std::string IdsOfAccount(const std::string& user) {
  struct passwd* pw = getpwnam(user.c_str());
  if (pw == nullptr) return "";
  int count = 64;
  std::vector<gid_t> groups(64);
  getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count);
  groups.resize(static_cast<size_t>(count > 0 ? count : 0));
  std::sort(groups.begin(), groups.end());
  std::string ids = "uid=" + std::to_string(pw->pw_uid) + " gid=" + std::to_string(pw->pw_gid) + " groups=";
  for (size_t i = 0; i < groups.size(); ++i) ids += (i ? "," : "") + std::to_string(groups[i]);
  return ids;
}
#endif

// The whole of main(): a child mode when the first argument is "--child", else the tests.
inline int RunTestsOrChild(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) return RunChildMode(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
