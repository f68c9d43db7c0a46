// The Win32 error a call reports for what Linux said: each errno gives the error its Windows twin
// reports, the same whichever call met it, tried on real files, programs and devices.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "winplat/win32.h"

namespace {

class Errors : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/winplat-errors-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  static std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

  // The last error of a call that must fail; 0 when it succeeded.
  static DWORD ErrorOf(const std::function<bool()>& call) {
    SetLastError(0);
    return call() ? 0 : GetLastError();
  }
  static bool Attributes(const std::string& path) {
    return GetFileAttributesW(W(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  static bool Open(const std::string& path) {
    HANDLE file = CreateFileW(W(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
  }
  static bool Start(const std::string& path) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring line = L"\"" + W(path) + L"\"";
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
  }
  std::string dir_;
};

TEST_F(Errors, EachErrnoGivesTheErrorWindowsReportsWhicheverCallMeetsIt) {
  // A name longer than a file system takes (ENAMETOOLONG), and a link that leads to itself
  // through another (ELOOP).
  const std::string tooLong = dir_ + "/" + std::string(300, 'n');
  const std::string loop = dir_ + "/loop";
  ASSERT_EQ(symlink((dir_ + "/loop2").c_str(), loop.c_str()), 0);
  ASSERT_EQ(symlink(loop.c_str(), (dir_ + "/loop2").c_str()), 0);
  // A program still open for writing cannot be started (ETXTBSY).
  const std::string program = dir_ + "/program";
  ASSERT_EQ(std::system(("cp /bin/true " + program).c_str()), 0);
  const int writing = open(program.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writing, 0);

  struct Row {
    const char* name;
    std::function<bool()> call;
    DWORD error;
  };
  const std::vector<Row> rows = {
      {"attributes of a name too long", [&] { return Attributes(tooLong); }, ERROR_FILENAME_EXCED_RANGE},
      {"opening a name too long", [&] { return Open(tooLong); }, ERROR_FILENAME_EXCED_RANGE},
      {"attributes through a looping link", [&] { return Attributes(loop); }, ERROR_CANT_RESOLVE_FILENAME},
      {"opening through a looping link", [&] { return Open(loop); }, ERROR_CANT_RESOLVE_FILENAME},
      {"starting a program open for writing", [&] { return Start(program); }, ERROR_SHARING_VIOLATION},
  };
  for (const Row& row : rows) EXPECT_EQ(ErrorOf(row.call), row.error) << row.name;
  close(writing);
  EXPECT_EQ(ErrorOf([&] { return Start(program); }), 0u) << "closed, the program starts";
}

TEST_F(Errors, WritesReportAFullDeviceAClosedReaderAndAHandleOfTheOtherDirection) {
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  DWORD n = 0;
  char byte = 'x';
  // The reading end is not open for writing: Windows refuses that access to the handle.
  EXPECT_EQ(ErrorOf([&] { return WriteFile(readEnd, &byte, 1, &n, nullptr) != FALSE; }),
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(readEnd);
  EXPECT_EQ(ErrorOf([&] { return WriteFile(writeEnd, &byte, 1, &n, nullptr) != FALSE; }),
            static_cast<DWORD>(ERROR_NO_DATA));
  CloseHandle(writeEnd);

  // Standard output on a device that is always full (ENOSPC), for this one write.
  const int saved = dup(1);
  ASSERT_GE(saved, 0);
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_EQ(dup2(full, 1), 1);
  const DWORD error = ErrorOf([&] { return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), &byte, 1, &n, nullptr) != FALSE; });
  dup2(saved, 1);
  close(saved);
  close(full);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_DISK_FULL));
}

}  // namespace
