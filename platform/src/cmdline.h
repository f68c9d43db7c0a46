// Internal: Windows command lines for process creation: finding the program the way Windows does
// and splitting the arguments by the Windows rules.
#pragma once

#include <string>
#include <vector>

#include "winplat/types.h"

namespace winplat::cmdline {

// Splits a command line into arguments by the rules of the Windows C runtime: blanks and tabs
// separate, double quotes group, 2n backslashes before a quote give n and toggle quoting, 2n+1
// give n and a literal quote, "" inside quotes is a literal quote; other backslashes are literal.
// The first argument (the program) is taken whole between quotes, or up to the first blank.
std::vector<std::wstring> Split(const std::wstring& commandLine);

// The program a command line names and the arguments that follow it. With no application name
// the program is the quoted first token, or the shortest blank-separated prefix that names a file.
struct Resolved {
  std::string program;            // native path of the executable
  std::vector<std::string> args;  // argv, with argv[0] the program path
};
// Returns ERROR_SUCCESS or the Win32 error (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
// ERROR_INVALID_PARAMETER for an empty command line).
DWORD Resolve(LPCWSTR applicationName, LPCWSTR commandLine, const std::string& workingDirectory,
              Resolved* resolved);

// The command line of a process for people and WMI: its arguments joined by single blanks, each
// argument that holds a blank (or is empty) in double quotes.
std::string Join(const std::vector<std::string>& args);

}  // namespace winplat::cmdline
