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

// 0 when the executable path lies under Home: it begins with Home, compared exactly (the file
// system tells /x/mq from /x/MQ), and a path separator follows Home (or ends it), so /x/mq never
// claims /x/mq2/...; 1 otherwise.
int CheckBEAExeName(const wchar_t* path, const CWebsphereMQAttrib& attrib);
// Whether the command line is `programName` of this installation run for this queue manager:
// `matched` is 1 or 0. Home is compared in lower case and must be followed by a path separator;
// the queue manager's name with its case, as a whole word after Home. Returns 1 only when the
// working copy cannot be allocated, else 0.
int MatchWebsphereMQProcess(const wchar_t* commandLine, const CWebsphereMQAttrib& attrib, const wchar_t* programName,
                            unsigned char& matched);
// 110 when every core program of the queue manager runs, 105 when some do, 100 when none does,
// 99 when the check failed, Home could not be resolved, the call's deadline passed during the walk,
// or a running process that may be the queue manager's could not be told apart. A process counts
// only as the program its own image is, when that image lies in the directory Home names (its
// final path) and the process runs as MQUser, as the agent's account or as the owner of its
// program file; the command line then names the queue manager. `pid` receives the last matching
// process's identifier. Starts a missing command server when the resource asks for one.
int ProcessCheck(CWebsphereMQAttrib& attrib, DWORD& pid);
// Terminates every process of the queue manager, found as the process check finds them over the
// kill's own programs (another account's process is never one), then waits 2000 ms: 0 when the
// walk ran to its end, 1 when the process table could not be walked, Home could not be resolved,
// the call's deadline passed during the walk, or a running process under Home could not be told
// apart, so that not everything is known to have ended.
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
// What a step reports of a command's run, in its own texts: the exit code always (trace), the
// timeout (trace, then message `timedOutId` at severity 1), the output (trace, then message
// `outputId` at severity 4 when `outputLog` is not null).
struct CommandReport {
  const wchar_t* exitCodeTrace;  // with the exit code, %u
  int timedOutId;
  const wchar_t* timedOutTrace;
  const wchar_t* timedOutLog;
  const wchar_t* outputTrace;  // with the output, %s
  int outputId;
  const wchar_t* outputLog;  // with the output, %s; null when the output is only traced
};
// Reports what one run gave back under `function`, in the step's own texts.
void ReportCommandOutcome(const char* function, const CommandOutcome& outcome, const CommandReport& report);

// The command line of one MQ program of the installation: `program` is its tail below Home, such
// as L"\\bin\\strmqm.exe", and `arguments` follow it (beginning with a blank). The program path
// is quoted when it holds a blank, so the line names only that program.
std::wstring MQCommandLine(const CWebsphereMQAttrib& attrib, const wchar_t* program, const std::wstring& arguments);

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
