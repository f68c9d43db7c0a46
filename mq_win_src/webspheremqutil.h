// Checks of a resource's attributes before an entry point acts on the queue manager, the
// identification of the queue manager's processes (matching, the process check, the kill), and the
// deeper monitors: the ping through the command interpreter and the user's monitor program.
#pragma once

#include <string>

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

// ---- Commands as the resource's account ----

// What one run of a command through the command runner gave back.
struct CommandOutcome {
  CommandOutcome() : status(1), exitCode(0), timedOut(false), hasOutput(false) {}
  int status;          // 0 when the command ran and was waited for, 1 when it could not be run
  DWORD exitCode;      // 0 when nothing ran
  bool timedOut;       // the allotment struck and the command was killed
  bool hasOutput;      // output was captured
  std::wstring output; // what it printed, from the ANSI code page
};
// The account's clear password for the runner, decoded from the stored MQPassword. Whether the
// decoding worked is not tested: a text that cannot be decoded is handed on and the logon decides.
void DecodeAccountPassword(const CWebsphereMQAttrib& attrib, std::wstring& password);
// Overwrites a clear password before its memory goes.
void WipePassword(std::wstring& password);
// Runs the command line as MQUser in MQDomain with the clear password, `input` (when not null) on
// its standard input and `timeout` milliseconds to finish; `inJob` as for ACECreateProcess.
void RunAsAccount(const CWebsphereMQAttrib& attrib, const std::wstring& commandLine, const char* input,
                  int inputLength, int timeout, const std::wstring& password, CommandOutcome& outcome,
                  bool inJob = false);

// ---- Deeper monitors ----

// Pings the queue manager through its command interpreter within `allotment` milliseconds: 110
// when it answers, 100 when it does not, 99 when the ping could not be made or timed out.
int SecondLevelMonitor(CWebsphereMQAttrib& attrib, int allotment);
// Runs the user's MonitorProgram command line within `allotment` milliseconds: its exit code, or
// 99 when it could not be run or timed out.
int MonitorProgram(CWebsphereMQAttrib& attrib, int allotment);
