// File attributes, directory search, and handles of files and directories with their final paths,
// against a real temporary directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "under_wine.h"
#include "winplat/win32.h"
#ifdef _WIN32
#include <filesystem>
#else
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace {

// Gives each test its own temporary directory with a bin subdirectory of three files, of 1, 2 and
// 0 bytes. Tests rely on these exact contents: the *.* search expects these names and no others,
// and the size test expects 2 bytes for endmqm.exe, so a file added here changes their results.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // The process id keeps runs at the same time apart. Since ids come back, a directory left by
    // an earlier run is removed before this one is made.
    dir_ = (std::filesystem::temp_directory_path() / ("winplat-files-" + std::to_string(GetCurrentProcessId()))).string();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "\\bin");
#else
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, and dir_ can
    // take it only after the call.
    char pattern[] = "/tmp/winplat-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    mkdir((dir_ + "/bin").c_str(), 0755);
#endif
    // Each stream is a temporary, flushed and closed at the end of its statement, so the sizes are
    // on disk before a test looks.
    std::ofstream(dir_ + "/bin/strmqm.exe") << "x";
    std::ofstream(dir_ + "/bin/endmqm.exe") << "xy";
    std::ofstream(dir_ + "/bin/readme") << "";
  }
#ifdef _WIN32
  void TearDown() override { std::filesystem::remove_all(dir_); }
#else
  // The path goes to the shell unquoted; that holds because mkdtemp's name contains no blanks or
  // shell characters.
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
#endif
  // Widens char by char without decoding, which is right for ASCII paths only.
  std::wstring W(const std::string& s) const { return std::wstring(s.begin(), s.end()); }
  std::string dir_;
};

TEST_F(Files, AttributesWithEitherSeparator) {
  EXPECT_EQ(GetFileAttributesW(W(dir_ + "\\bin").c_str()) & FILE_ATTRIBUTE_DIRECTORY,
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  DWORD file = GetFileAttributesW(W(dir_ + "\\bin\\strmqm.exe").c_str());
  // Must come before the mask below: INVALID_FILE_ATTRIBUTES has all bits set, and the later
  // comparisons with file would also hold if every call failed alike.
  ASSERT_NE(file, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(file & FILE_ATTRIBUTE_DIRECTORY, 0u);
  // Trailing blanks and periods of the last component are dropped, as Windows does.
  EXPECT_EQ(GetFileAttributesW(W(dir_ + "\\bin\\strmqm.exe ").c_str()), file);
  EXPECT_EQ(GetFileAttributesW(W(dir_ + "\\bin\\strmqm.exe. .").c_str()), file);

  // Only a missing last component gives ERROR_FILE_NOT_FOUND. A missing directory before it, a
  // file used as a directory (strmqm.exe/x) and an empty name give ERROR_PATH_NOT_FOUND.
  struct Row {
    std::string path;
    DWORD error;
  } rows[] = {
      {dir_ + "/bin/nothere.exe", ERROR_FILE_NOT_FOUND},
      {dir_ + "/nodir/strmqm.exe", ERROR_PATH_NOT_FOUND},
      {dir_ + "/bin/strmqm.exe/x", ERROR_PATH_NOT_FOUND},
      {"", ERROR_PATH_NOT_FOUND},
  };
  for (const Row& row : rows) {
    // Three rows in turn expect the same code, so without the reset a stale one could pass for the
    // next row's.
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(W(row.path).c_str()), INVALID_FILE_ATTRIBUTES) << row.path;
    EXPECT_EQ(GetLastError(), row.error) << row.path;
  }
  EXPECT_EQ(GetFileAttributesW(nullptr), INVALID_FILE_ATTRIBUTES);
  // The documentation names no error for a null name; ours is ERROR_INVALID_PARAMETER, Wine's
  // ERROR_PATH_NOT_FOUND.
  if (!UnderWine()) {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

// Collects the names a pattern matches, in a set because the order of a search is not fixed. The
// error is stored on both ways out: that of FindFirstFileW if nothing matched, else that of the
// FindNextFileW call that ended the loop.
std::set<std::wstring> FindAll(const std::wstring& pattern, DWORD* error) {
  std::set<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return names;
  }
  // FindFirstFileW has already filled in the first match, so it is stored before the search moves
  // on.
  do names.insert(data.cFileName);
  while (FindNextFileW(find, &data));
  *error = GetLastError();
  // Comes after the error is saved, since closing is a call that may change the last error.
  EXPECT_TRUE(FindClose(find));
  return names;
}

TEST_F(Files, SearchMatchesWildcardsInTheLastComponent) {
  // The *.* row also matches readme, which has no period, and the entries . and .. of the
  // directory. In str?qm.exe the ? stands for the m, so endmqm.exe stays out.
  struct Row {
    std::string pattern;
    std::set<std::wstring> names;
    DWORD error;  // after the last name, or of FindFirstFileW when nothing is found
  } rows[] = {
      {"\\bin\\*.exe", {L"endmqm.exe", L"strmqm.exe"}, ERROR_NO_MORE_FILES},
      {"/bin/str?qm.exe", {L"strmqm.exe"}, ERROR_NO_MORE_FILES},
      {"/bin/strmqm.exe", {L"strmqm.exe"}, ERROR_NO_MORE_FILES},
      {"/bin/*.*", {L".", L"..", L"endmqm.exe", L"readme", L"strmqm.exe"}, ERROR_NO_MORE_FILES},
      {"/bin/*.dll", {}, ERROR_FILE_NOT_FOUND},
      {"/bin\\", {}, ERROR_FILE_NOT_FOUND},  // a trailing separator finds nothing
      {"/bin/", {}, ERROR_FILE_NOT_FOUND},
      {"/none/*", {}, ERROR_PATH_NOT_FOUND},
  };
  for (const Row& row : rows) {
    DWORD error = 0;
    EXPECT_EQ(FindAll(W(dir_ + row.pattern), &error), row.names) << row.pattern;
    EXPECT_EQ(error, row.error) << row.pattern;
  }
}

TEST_F(Files, SearchReportsSizeAndKind) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(W(dir_ + "/bin/endmqm.exe").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // SetUp wrote "xy" to this file.
  EXPECT_EQ(data.nFileSizeLow, 2u);
  EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  // The refused call must also leave the search open, or the FindClose after it would fail.
  EXPECT_FALSE(CloseHandle(find));  // a search is ended with FindClose
  EXPECT_TRUE(FindClose(find));
#ifndef _WIN32
  // A search handle is not to be used after FindClose (Windows leaves what happens open; Wine
  // succeeds again); ours fails.
  EXPECT_FALSE(FindClose(find));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
#endif
  EXPECT_EQ(FindFirstFileW(nullptr, &data), INVALID_HANDLE_VALUE);
  if (!UnderWine()) {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));  // as above
  }
}

TEST_F(Files, FinalPathOfADirectoryInAnySpelling) {
#ifdef _WIN32
  GTEST_SKIP() << "it opens a symbolic link and a FIFO and expects native Linux paths back; Windows reports \\\\?\\ paths";
#else
  ASSERT_EQ(symlink((dir_ + "/bin").c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/bin/fifo").c_str(), 0600), 0);
  // Expected paths begin with dir_ as spelt, so they hold only while no part of dir_ is itself a
  // link. The backslash row goes into bin, back up and through the link, and so ends at bin again.
  struct Row {
    const char* name;
    std::string path;
    std::string final;  // empty: the open fails
    DWORD error;
  } rows[] = {
      {"as it stands", dir_ + "/bin", dir_ + "/bin", 0},
      {"through a link", dir_ + "/link", dir_ + "/bin", 0},
      {"a doubled separator", dir_ + "//bin", dir_ + "/bin", 0},
      {"a . component", dir_ + "/./bin/", dir_ + "/bin", 0},
      {"a .. component, backslashes", dir_ + "\\bin\\..\\link", dir_ + "/bin", 0},
      {"a file", dir_ + "/bin/strmqm.exe", dir_ + "/bin/strmqm.exe", 0},
      {"a FIFO, which never blocks the open", dir_ + "/bin/fifo", dir_ + "/bin/fifo", 0},
      {"another case is another name", dir_ + "/BIN", "", ERROR_FILE_NOT_FOUND},
      {"a missing directory on the way", dir_ + "/none/bin", "", ERROR_PATH_NOT_FOUND},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The backup flag lets one call open directories and files alike. Nothing ever writes to the
    // FIFO, so an ordinary blocking open for reading would hang here.
    HANDLE file = CreateFileW(W(row.path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (row.final.empty()) {
      EXPECT_EQ(file, INVALID_HANDLE_VALUE);
      // Read before any other platform call can replace it; there is no handle to close on this
      // path.
      EXPECT_EQ(GetLastError(), row.error);
      continue;
    }
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Too small a buffer gives the size needed with the terminator and writes nothing.
    wchar_t small[4] = {L'?', L'?', L'?', L'?'};
    // For /tmp/winplat-files-XXXXXX/bin, 29 characters long, this returns 30, while the successful
    // call below returns 29, without the terminator.
    EXPECT_EQ(GetFinalPathNameByHandleW(file, small, 4, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS), row.final.size() + 1);
    EXPECT_EQ(small[0], L'?');
    wchar_t path[MAX_PATH];
    EXPECT_EQ(GetFinalPathNameByHandleW(file, path, MAX_PATH, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS),
              row.final.size());
    EXPECT_EQ(std::wstring(path), W(row.final));
    // Asking for the NT volume form fails even though the handle is good and the buffer large
    // enough.
    EXPECT_EQ(GetFinalPathNameByHandleW(file, path, MAX_PATH, VOLUME_NAME_NT), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_TRUE(CloseHandle(file));
  }
#endif
}

TEST_F(Files, OpeningIsForAttributesOnlyAndDirectoriesNeedBackupSemantics) {
  const std::wstring bin = W(dir_ + "/bin");
  // The directory exists and only its attributes are asked for; the missing backup flag alone
  // causes the refusal.
  EXPECT_EQ(CreateFileW(bin.c_str(), FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
#ifndef _WIN32
  // The platform opens files for their attributes only; Windows would give a reading handle, and
  // cannot remove a directory while a handle to it is open.
  EXPECT_EQ(CreateFileW(bin.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  // A directory removed after it was opened has no final path left.
  ASSERT_EQ(mkdir((dir_ + "/gone").c_str(), 0755), 0);
  HANDLE gone = CreateFileW(W(dir_ + "/gone").c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(gone, INVALID_HANDLE_VALUE);
  // Linux removes the name while the handle is open, so the handle stays valid but no longer has a
  // path to report.
  ASSERT_EQ(rmdir((dir_ + "/gone").c_str()), 0);
  wchar_t path[MAX_PATH];
  // Flags of 0 mean the same as FILE_NAME_NORMALIZED | VOLUME_NAME_DOS, both of which are zero.
  EXPECT_EQ(GetFinalPathNameByHandleW(gone, path, MAX_PATH, 0), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  CloseHandle(gone);
#endif
}

TEST_F(Files, OwnerOfAFileByName) {
#ifdef _WIN32
  GTEST_SKIP() << "it gives the file to a Linux account (chown) and expects its S-1-22 identifier";
#else
  const std::string file = dir_ + "/bin/strmqm.exe";
  // Giving a file away needs root's rights on Linux; without them the test stops here. Owner and
  // group get different numbers, so swapping them would show.
  ASSERT_EQ(chown(file.c_str(), 65534, 0), 0);  // nobody's, in root's group
  PSID owner = nullptr;
  PSID group = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // owner and group point into the descriptor, so it is freed only after both are converted. Each
  // converted text is an allocation of its own, freed before text is reused.
  ASSERT_EQ(GetNamedSecurityInfoW(W(file).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                                  &owner, &group, nullptr, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(owner, &text));
  // User ids follow S-1-22-1 and group ids S-1-22-2, so user 65534 and group 0 give the two
  // strings expected here.
  EXPECT_EQ(std::wstring(text), L"S-1-22-1-65534");
  LocalFree(text);
  ASSERT_TRUE(ConvertSidToStringSidW(group, &text));
  EXPECT_EQ(std::wstring(text), L"S-1-22-2-0");
  LocalFree(text);
  LocalFree(descriptor);
  // This function returns its error code directly, so the last error is not consulted.
  EXPECT_EQ(GetNamedSecurityInfoW(W(dir_ + "/none").c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                  nullptr, nullptr, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
#endif
}

}  // namespace
