// The entry of the process tests: either the test run, or one of the child modes that the
// tests start as real processes of their own.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#else
#include <grp.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "child.h"

int ChildMain(int argc, char** argv) {
#ifdef _WIN32
  // The output is bytes, as on Linux: no conversion of line ends by the C runtime.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::string mode = argc > 2 ? argv[2] : "";
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 60000));
  } else if (mode == "exit") {
    return argc > 3 ? std::atoi(argv[3]) : 0;
  } else if (mode == "print") {
    // N bytes of 'x' on standard output.
    long count = argc > 3 ? std::atol(argv[3]) : 0;
    std::string block(4096, 'x');
    while (count > 0) {
      size_t now = static_cast<size_t>(std::min<long>(count, 4096));
      fwrite(block.data(), 1, now, stdout);
      count -= static_cast<long>(now);
    }
  } else if (mode == "args") {
    for (int i = 3; i < argc; ++i) {
      std::printf("[%s]", argv[i]);
    }
  } else if (mode == "both") {
    std::fputs("out1\n", stdout);
    std::fflush(stdout);
    std::fputs("err1\n", stderr);
    std::fflush(stderr);
    std::fputs("out2\n", stdout);
  } else if (mode == "late-exit") {
    // The output ends well before the process does.
    std::fputs("done", stdout);
    std::fflush(stdout);
    fclose(stdout);
    fclose(stderr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return argc > 3 ? std::atoi(argv[3]) : 0;
  } else if (mode == "ids") {
#ifndef _WIN32
    std::printf("uid=%u", getuid());
#endif
  } else if (mode == "cwd") {
    char buffer[4096];
#ifdef _WIN32
    std::printf("%s", _getcwd(buffer, sizeof buffer) != nullptr ? buffer : "?");
#else
    std::printf("%s", getcwd(buffer, sizeof buffer) != nullptr ? buffer : "?");
#endif
  } else if (mode == "env") {
    const char* value = std::getenv(argc > 3 ? argv[3] : "");
    std::printf("%s", value != nullptr ? value : "(unset)");
  }
  std::fflush(stdout);
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
    return ChildMain(argc, argv);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
