// Windows helpers of the agent: text conversions, the millisecond clock and the elapsed-time
// guard with the budget amounts, file checks, the decoding of the stored password, the command
// runner and the reading of another process's command line.
#pragma once

#include <string>

#include "LibWin32Object.h"
#include "winplat/win32.h"

// ---- Text ----

// Wide text to the ANSI code page; the destination keeps its value when no buffer can be had.
void WideToAnsi(const wchar_t* wide, std::string& narrow);
// ANSI-code-page text to wide text; the destination keeps its value when no buffer can be had.
void AnsiToWide(const char* narrow, std::wstring& wide);

// ---- Time ----

// Amounts of the time budget, in milliseconds.
const int kCleanupReserveMs = 5000;        // kept back from every command allotment
const int kOsKillReserveMs = 10000;        // kept back, in addition, by Clean for its kill step
const int kStateWaitMarginMs = 15000;      // Online and Offline wait for a state change only with this much left
const int kMonitorRecheckMarginMs = 10000; // added to the last monitoring cycle before Monitor waits again
const int kPollIntervalMs = 5000;          // sleep between two checks of a waiting loop
const LONGLONG kElapsedLimitMs = 2147483647; // TimeCheck refuses an elapsed time from this value on

// Milliseconds on the system's monotonic clock: a change of the system time neither enlarges nor
// shrinks a budget measured with it.
ULONGLONG GetCurrentTimeMs();
// 0 when the elapsed milliseconds fit the budget arithmetic (negative values included), else 1
// after reporting the value.
int TimeCheck(LONGLONG elapsed);
// A 64-bit amount held to the 32-bit range: budgets and allotments are computed wide so that a
// large elapsed time can never wrap them round to a positive value, and handed on or printed as
// 32-bit numbers.
int ClampToInt32(LONGLONG value);
// A timeout in seconds as milliseconds; a value beyond the 32-bit range is held at its end.
int TimeoutToMilliseconds(int seconds);

// ---- Files ----

// 0 when the program that the command line would run exists, 1 otherwise.
int CheckProgramExists(const std::wstring& commandLine);
// Whether the first match of the path as a search pattern is a directory.
void IsDirectory(const std::wstring& path, bool& isDirectory);
// 0 when the file or directory exists, 1 otherwise.
int CheckFile(const std::wstring& fileName);

// ---- Password ----

// Turns the encoded MQPassword text into the clear password. On failure the result holds the
// encoded text (or, for a text too long to decode, what it held before).
void DecryptPassword(std::string encoded, std::string& clearText);
// Decodes the zero-terminated encoded text in place: 0 decoded, -2 invalid password.
int DecodePassword(char* buffer);

// ---- Command runner ----

// The command line that runs `program` with `arguments` (which begin with a blank): the program
// path in double quotes when it holds a blank or a tab, so that the runner can read it only one
// way and never finds a shorter program in a prefix of the path.
std::wstring CommandLineOf(const std::wstring& program, const std::wstring& arguments);

// Runs `commandLine` as the account (domain, user, clear password) with standard output and
// standard error captured together, `input` (when not null) on standard input, and `timeout`
// milliseconds for the child to finish, after which it is killed. The logon may take that
// timeout, or when more is left of the entry-point call the run belongs to, until `callDeadline`
// (a tick count; 0 for none) less the cleanup reserve: a logon that has not answered by then (a
// PAM stack that hangs) is cancelled and fails the run. The child's wait never passes
// `callDeadline`. `inJob` runs it in a job that
// ends everything it started at the deadline and when the run is over; a command whose
// processes must outlive it (the start command's queue manager) runs outside one. Returns 0
// when the child was started and waited for, 1 when it could not be run or its result not
// collected. The output buffer is allocated with new[] and freed by the caller with delete[].
int ACECreateProcess(const wchar_t* commandLine, const char* input, int inputLength, char** output,
                     DWORD& outputSize, DWORD& exitCode, int timeout, bool& timedOut, const wchar_t* domain,
                     const wchar_t* user, const wchar_t* password, bool inJob = false,
                     ULONGLONG callDeadline = 0);
// Logs the system's description of a Win32 error code (message 20197), when it has one.
void PrintError(DWORD error);

// ---- Process command lines ----

// The command line of process `pid` through WMI, as a process-heap text in `*text` (written only
// when a text is produced; an empty command line gives an empty text). `process` is an open
// handle of the process; the query goes by identifier.
KLibResult GetCmdLine(HANDLE process, DWORD pid, LPWSTR* text);
// The same, opening the process for query and memory-read access first: a process that cannot
// be opened is not asked about (kind 1, code 1).
KLibResult GetCmdLine(DWORD pid, LPWSTR* text);
