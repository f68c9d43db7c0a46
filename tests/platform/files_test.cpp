// File attributes and directory search against a real temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "winplat/win32.h"

namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/winplat-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    mkdir((dir_ + "/bin").c_str(), 0755);
    std::ofstream(dir_ + "/bin/strmqm.exe") << "x";
    std::ofstream(dir_ + "/bin/endmqm.exe") << "xy";
    std::ofstream(dir_ + "/bin/readme") << "";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::wstring W(const std::string& s) const { return std::wstring(s.begin(), s.end()); }
  std::string dir_;
};

TEST_F(Files, AttributesWithEitherSeparator) {
  EXPECT_EQ(GetFileAttributesW(W(dir_ + "\\bin").c_str()) & FILE_ATTRIBUTE_DIRECTORY,
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  DWORD file = GetFileAttributesW(W(dir_ + "\\bin\\strmqm.exe").c_str());
  ASSERT_NE(file, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(file & FILE_ATTRIBUTE_DIRECTORY, 0u);
  // Trailing blanks and periods of the last component are dropped, as Windows does.
  EXPECT_EQ(GetFileAttributesW(W(dir_ + "\\bin\\strmqm.exe ").c_str()), file);
  EXPECT_EQ(GetFileAttributesW(W(dir_ + "\\bin\\strmqm.exe. .").c_str()), file);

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
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(W(row.path).c_str()), INVALID_FILE_ATTRIBUTES) << row.path;
    EXPECT_EQ(GetLastError(), row.error) << row.path;
  }
  EXPECT_EQ(GetFileAttributesW(nullptr), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

std::set<std::wstring> FindAll(const std::wstring& pattern, DWORD* error) {
  std::set<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return names;
  }
  do names.insert(data.cFileName);
  while (FindNextFileW(find, &data));
  *error = GetLastError();
  EXPECT_TRUE(FindClose(find));
  return names;
}

TEST_F(Files, SearchMatchesWildcardsInTheLastComponent) {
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
  EXPECT_EQ(data.nFileSizeLow, 2u);
  EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_FALSE(CloseHandle(find));  // a search is ended with FindClose
  EXPECT_TRUE(FindClose(find));
  EXPECT_FALSE(FindClose(find));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(FindFirstFileW(nullptr, &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
