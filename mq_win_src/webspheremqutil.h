// Checks of a resource's attributes before an entry point acts on the queue manager, and the
// identification of the queue manager's processes: matching, the process check, the kill.
#pragma once

#include "webspheremqattrib.h"
#include "winplat/win32.h"

// 0 when the attributes suit the entry point ("online", "offline", "monitor" or "clean"), else 1
// after reporting every problem found. For online a ResLogLevel other than INFO or TRACE is also
// set back to INFO.
int ArgsValid(CWebsphereMQAttrib& attrib, const char* entryPoint);
// 0 when the command interpreter that the second-level monitor runs can be found below Home.
int ArgsValidSecondLevelMonitor(CWebsphereMQAttrib& attrib);

// 0 when the executable path lies under Home (compared in lower case), 1 otherwise.
int CheckBEAExeName(const wchar_t* path, const CWebsphereMQAttrib& attrib);
// Whether the command line is `programName` of this installation run for this queue manager:
// `matched` is 1 or 0. Returns 1 only when the working copy cannot be allocated, else 0.
int MatchWebsphereMQProcess(const wchar_t* commandLine, const CWebsphereMQAttrib& attrib, const wchar_t* programName,
                            unsigned char& matched);
// 110 when every core program of the queue manager runs, 105 when some do, 100 when none does,
// 99 when the check failed. `pid` receives the last matching process's identifier. Starts a
// missing command server when the resource asks for one.
int ProcessCheck(CWebsphereMQAttrib& attrib, DWORD& pid);
// Terminates every process of the queue manager, then waits 2000 ms: 0 when the walk ran to its
// end, 1 when the process table could not be walked.
int ProcessKill(CWebsphereMQAttrib& attrib);
