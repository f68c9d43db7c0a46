// Windows helpers of the agent: text conversions, the clock and the elapsed-time guard, the file
// checks of attribute validation, the decoding of the stored password, the command runner and
// the command lines of other processes.
#include "winutil.h"

#include <new>
#include <vector>

#include "LibLogonSession.h"
#include "passwordcode.h"
#include "webspheremqlog.h"

namespace {
// Converts text between the ANSI code page and wide characters, checks files and program paths,
// turns a stored password into clear text and runs commands under another account. The helpers
// keep no state between calls: results go back through reference or pointer arguments, and several
// leave those untouched on failure, so a caller sets them beforehand. The command runner is the
// longest path: logon, profile, environment, pipes, input text, process, timed wait and output
// follow in that order, each relying on the ones before. Command lines of other processes come
// from a WMI query by process identifier.
const char kModule[] = "winutil";
}  // namespace

// ---- Text ----

void WideToAnsi(const wchar_t* wide, std::string& narrow) {
  // On a null pointer, a failed conversion or a failed buffer allocation the target keeps its old
  // content, so a caller that must notice failure clears it first and tests for empty afterwards.
  if (wide == NULL) {
    return;
  }
  // The first call only measures. With -1 as the length the terminator is counted too, so L"mq1"
  // gives 4 bytes when each character takes one, and even an empty text gives 1; zero therefore
  // means failure.
  int bytes = WideCharToMultiByte(CP_ACP, 0, wide, -1, NULL, 0, NULL, NULL);
  if (bytes <= 0) {
    return;
  }
  std::vector<char> buffer;
  try {
    buffer.resize(static_cast<size_t>(bytes));
  } catch (...) {
    return;
  }
  if (WideCharToMultiByte(CP_ACP, 0, wide, -1, buffer.data(), bytes, NULL, NULL) <= 0) {
    return;
  }
  buffer[static_cast<size_t>(bytes) - 1] = '\0';
  narrow.assign(buffer.data());
}

// The mirror of WideToAnsi, with the same two passes and the same rule that any failure leaves the
// target as it was. The count is in characters, terminator included, and can be smaller than the
// byte count when the code page uses several bytes for one character.
void AnsiToWide(const char* narrow, std::wstring& wide) {
  if (narrow == NULL) {
    return;
  }
  int characters = MultiByteToWideChar(CP_ACP, 0, narrow, -1, NULL, 0);
  if (characters <= 0) {
    return;
  }
  std::vector<wchar_t> buffer;
  try {
    buffer.resize(static_cast<size_t>(characters));
  } catch (...) {
    return;
  }
  if (MultiByteToWideChar(CP_ACP, 0, narrow, -1, buffer.data(), characters) <= 0) {
    return;
  }
  buffer[static_cast<size_t>(characters) - 1] = L'\0';
  wide.assign(buffer.data());
}

// ---- Time ----

ULONGLONG GetCurrentTimeMs() {
  // Counts from system start and ignores changes to the wall clock, so the value serves for
  // differences and deadlines but not as a time of day.
  return GetTickCount64();
}

// The limit itself already counts as too long, since only a smaller value passes. Nothing is
// stopped here: the caller must act on the 1.
int TimeCheck(LONGLONG elapsed) {
  if (elapsed < kElapsedLimitMs) {
    return 0;
  }
  MQ_LOG(MQ_SEV_FAILURE, "TimeCheck", 20195, L"Too much time elapsed, Time Elapsed = [%I64d] ms.", elapsed);
  MQ_TRACE("TimeCheck", L"Too much time elapsed, Time Elapsed = [%I64d] ms.", elapsed);
  return 1;
}

// Saturates instead of letting the cast wrap: 3000000000 becomes 2147483647, where a plain cast
// would give a negative number. The lower bound is written as a subtraction because 2147483648
// does not fit an int, so its negation cannot be written as a plain int literal.
int ClampToInt32(LONGLONG value) {
  if (value > 2147483647LL) {
    return 2147483647;
  }
  if (value < -2147483647LL - 1) {
    return -2147483647 - 1;
  }
  return static_cast<int>(value);
}

// The product is formed in 64 bits before it is clamped. 30 seconds give 30000; 2147484 seconds
// would give 2147484000, which exceeds an int, and become 2147483647. A negative number of seconds
// stays negative.
int TimeoutToMilliseconds(int seconds) {
  return ClampToInt32(static_cast<LONGLONG>(seconds) * 1000);
}

// ---- Files ----

int CheckFile(const std::wstring& fileName) {
  // Whatever has attributes passes, a directory as well as a file; a caller that needs to tell
  // them apart uses IsDirectory.
  if (GetFileAttributesW(fileName.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return 0;
  }
  // The error code is fetched before tracing and logging, whose own system calls could replace it.
  DWORD error = GetLastError();
  MQ_TRACE("CheckFile", L"GetFileAttributes() returned error [%u].", error);
  MQ_LOG(MQ_SEV_FAILURE, "CheckFile", 20196, L"GetFileAttributes() returned error [%u].", error);
  return 1;
}

// Searches for the path as a pattern and looks at the first match, so the path should not end in a
// backslash, for which the search finds nothing. A path that is not found is logged as a failure
// and reported as not being a directory.
void IsDirectory(const std::wstring& path, bool& isDirectory) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    MQ_LOG(MQ_SEV_FAILURE, "IsDirectory", 20194, L"FindFirstFile failed with Win32 error [%u]", error);
    MQ_TRACE("IsDirectory", L"FindFirstFile failed with Win32 error [%u]", error);
    isDirectory = false;
    return;
  }
  isDirectory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  FindClose(search);
}

// Returns 0 when the program named by the command line is found, else 1. A quoted program ends at
// the second quote, and what follows it is ignored.
int CheckProgramExists(const std::wstring& commandLine) {
  MQ_TRACE("CheckProgramExists", L"CheckProgramExists::Inside CheckProgramExists");
  int result = 1;
  if (commandLine.empty()) {
    MQ_TRACE("CheckProgramExists", L"Program cmdline length is zero.");
    MQ_LOG(MQ_SEV_FAILURE, "CheckProgramExists", 20114, L"Program cmdline length is zero.");
  } else if (commandLine[0] == L'"') {
    MQ_TRACE("CheckProgramExists", L"Program cmdline first character is a doublequote.");
    size_t closing = commandLine.find(L'"', 1);
    if (closing == std::wstring::npos) {
      MQ_TRACE("CheckProgramExists", L"Unable to find matching doublequote for first doublequote.");
      MQ_LOG(MQ_SEV_FAILURE, "CheckProgramExists", 20115,
             L"Unable to find matching doublequote for first doublequote.");
    } else {
      // For "C:\a b\x.exe" -v the closing quote is at index 13, so 12 characters are taken from
      // index 1, giving C:\a b\x.exe without quotes or arguments.
      std::wstring program = commandLine.substr(1, closing - 1);
      MQ_TRACE("CheckProgramExists", L"Checking if file [%s] exists.", program.c_str());
      result = CheckFile(program);
    }
  } else {
    // Without quotes the whole line, arguments included, names the file.
    result = CheckFile(commandLine);
  }
  MQ_TRACE("CheckProgramExists", L"Exiting CheckProgramExists with return code [%d].", result);
  return result;
}

// ---- Password ----

int DecodePassword(char* buffer) {
  // Decodes in place: the first character is the key, and each following pair of characters yields
  // one byte. Returns 0 on success and -2 for text that cannot be decoded. The shortest valid text
  // is a key and one pair, hence the minimum of 3.
  size_t length = strlen(buffer);
  if (length < 3) {
    return -2;
  }
  // The characters after the key, with their terminator, must fit the work areas.
  if (length - 1 > static_cast<size_t>(kPasswordWorkAreaBytes) - 1) {
    return -2;
  }
  // Undoes the case change directly in the caller's buffer, skipping positions that are multiples
  // of the period. The key at position 0 lies outside the loop and is swapped on its own below.
  // After a failure the buffer therefore holds altered text, not the original.
  for (size_t position = 1; position < length; ++position) {
    if (position % kPasswordCasePeriod != 0) {
      buffer[position] = PasswordSwapCase(buffer[position]);
    }
  }
  const int key = static_cast<signed char>(PasswordSwapCase(buffer[0]));

  char pairs[kPasswordWorkAreaBytes];
  char decoded[kPasswordWorkAreaBytes];
  memcpy(pairs, buffer + 1, length - 1);
  pairs[length - 1] = '\0';

  size_t count = 0;
  int status = 0;
  // Five characters in all leave four after the key, so two pairs and two bytes. Four in all leave
  // three: one pair is decoded, then the lone third ends the loop with -2.
  for (size_t position = 0; pairs[position] != '\0'; position += 2) {
    if (pairs[position + 1] == '\0') {
      status = -2;  // a lone last character carries no byte
      break;
    }
    const int first = static_cast<signed char>(pairs[position]);
    const int second = static_cast<signed char>(pairs[position + 1]);
    // The differences are made unsigned before the shift so that a negative one has a defined
    // result, and only the low 8 bits are kept. A second difference of -1 sets all bits, so the
    // byte is -1 whatever the first character was; the range test below then decides on it.
    const unsigned int bits =
        (static_cast<unsigned int>(first - key) << kPasswordShiftWidth) | static_cast<unsigned int>(second - key);
    const int byte = static_cast<signed char>(bits & 0xFF);
    if (byte < kPasswordLowestByte || byte > kPasswordHighestByte) {
      status = -2;
      break;
    }
    decoded[count++] = static_cast<char>(byte);
  }
  // The result is copied back only when every pair was valid, so no partly decoded text gets out.
  // It fits, because each byte took two characters of the source.
  if (status == 0) {
    decoded[count] = '\0';
    memcpy(buffer, decoded, count + 1);
  }
  return status;
}

// A text too long for the work buffer returns early and leaves the target untouched. Otherwise the
// target first receives the encoded text and is replaced only after decoding succeeds, so on
// failure the caller gets the encoded text back and must not take a filled target as proof of
// success.
void DecryptPassword(std::string encoded, std::string& clearText) {
  if (encoded.size() >= static_cast<size_t>(kPasswordBufferBytes)) {
    MQ_TRACE("DecryptPassword", L"Password size > 9999 is too long and cannot be decrypted.");
    MQ_LOG(MQ_SEV_FAILURE, "DecryptPassword", 20190, L"Password size > 9999 is too long and cannot be decrypted.");
    return;
  }
  clearText = encoded;
  if (encoded.empty()) {
    MQ_TRACE("DecryptPassword", L"Password attribute is empty.");
  } else {
    std::vector<char> buffer(static_cast<size_t>(kPasswordBufferBytes), '\0');
    // The size test above kept one byte free, so the copied terminator still fits.
    memcpy(buffer.data(), encoded.c_str(), encoded.size() + 1);
    int status = DecodePassword(buffer.data());
    if (status == 0) {
      clearText.assign(buffer.data());
    } else if (status == -1) {
      MQ_TRACE("DecryptPassword", L"Invalid usage of the decryption algorithm.");
      MQ_LOG(MQ_SEV_FAILURE, "DecryptPassword", 20191, L"Invalid usage of the decryption algorithm.");
    } else if (status == -2) {
      MQ_TRACE("DecryptPassword", L"Invalid password.");
      MQ_LOG(MQ_SEV_FAILURE, "DecryptPassword", 20192, L"Invalid password.");
    } else {
      MQ_TRACE("DecryptPassword", L"Problem in decrypting the password, retcode = [%d].", status);
      MQ_LOG(MQ_SEV_FAILURE, "DecryptPassword", 20193, L"Problem in decrypting the password, retcode = [%d].",
             status);
    }
  }
  MQ_TRACE("DecryptPassword", L"DecryptPassword::Exiting DecryptPassword().");
}

// ---- Command runner ----

std::wstring CommandLineOf(const std::wstring& program, const std::wstring& arguments) {
  // Quotes are added only when the path holds a blank or tab, because Windows would otherwise have
  // to guess where the program name ends. C:\mq\x.exe with " QM1" gives C:\mq\x.exe QM1, while
  // C:\my mq\x.exe gives "C:\my mq\x.exe" QM1. The arguments are appended as they are and must
  // bring their own leading blank.
  if (program.find_first_of(L" \t") == std::wstring::npos) {
    return program + arguments;
  }
  return L"\"" + program + L"\"" + arguments;
}

namespace {

// Also the upper bound for the input text, which is written in one go before a reader exists. Pipe
// size, input check and output cap must change together.
const DWORD kPipeBytes = 50000;      // each pipe's buffer, and the most output handed back
// A child that fills the pipe stands still until the current slice ends, so a longer slice slows
// down talkative commands, while a shorter one wakes this thread more often.
const DWORD kDrainSliceMs = 20;      // how often the output pipe is emptied while the child runs

// Moves what waits in the output pipe into `output`, keeping the first kPipeBytes bytes and
// dropping the rest, so a child that writes more than the pipe holds is never blocked by it.
// Returns false (with the error in `error`) when the pipe cannot be asked or read.
bool DrainOutput(HANDLE pipe, std::string& output, DWORD& error) {
  for (;;) {
    // Asks how much is waiting before reading, because a read from an empty pipe blocks as long as
    // some process holds a write end, and the runner itself holds one while the child runs.
    DWORD waiting = GetFileSize(pipe, nullptr);
    // INVALID_FILE_SIZE can also be a genuine low half of a size, so only the last error tells a
    // failure from a value.
    if (waiting == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
      error = GetLastError();
      return false;
    }
    if (waiting == 0) return true;
    char chunk[4096];
    DWORD wanted = waiting < sizeof chunk ? waiting : static_cast<DWORD>(sizeof chunk);
    DWORD got = 0;
    if (!ReadFile(pipe, chunk, wanted, &got, nullptr)) {
      error = GetLastError();
      // A broken pipe means that every writer has gone, which is the normal end of output, so it
      // counts as success.
      return error == ERROR_BROKEN_PIPE;
    }
    // With 49000 bytes kept and 4096 just read, only 1000 are appended and the rest is dropped.
    // The loop still goes on reading, since emptying the pipe is what keeps the child moving.
    if (output.size() < kPipeBytes) output.append(chunk, got < kPipeBytes - output.size() ? got : kPipeBytes - output.size());
  }
}

// A job that ends its processes when its handle closes, in `job`; false (traced) when it cannot
// be made.
bool CreateKillingJob(KLibWin32Object& job) {
  HANDLE raw = CreateJobObjectW(nullptr, nullptr);
  if (raw == nullptr) {
    MQ_TRACE("ACECreateProcess", L"CreateJobObject failed with Win32 error [%u].", GetLastError());
    return false;
  }
  job.Attach(raw);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  ZeroMemory(&limits, sizeof limits);
  // The limit covers everything in the job, including processes the command started itself. A
  // command meant to leave processes running must therefore not be run in the job.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(raw, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    MQ_TRACE("ACECreateProcess", L"SetInformationJobObject failed with Win32 error [%u].", GetLastError());
    return false;
  }
  return true;
}

}  // namespace

void PrintError(DWORD error) {
  LPWSTR text = nullptr;
  // Inserts are ignored because no arguments are supplied for placeholders in the system's text.
  // The buffer is allocated by the system and must go back through LocalFree. An error without a
  // text is passed over silently.
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
  if (FormatMessageW(flags, nullptr, error, 0x400, reinterpret_cast<LPWSTR>(&text), 0, nullptr) && text) {
    MQ_TRACE("PrintError", L"The Error Description for error [%u] is [%s].", error, text);
    MQ_LOG(MQ_SEV_FAILURE, "PrintError", 20197, L"The Error Description for error [%u] is [%s].", error, text);
    LocalFree(text);
  }
}

namespace {

// The pipes of a run: the child's standard output and error share one, its standard input (when
// the run has input) is the other. Each end is owned; the child's ends are inherited by it.
struct RunPipes {
  KLibWin32Object outRead;
  KLibWin32Object outWrite;
  KLibWin32Object inRead;
  KLibWin32Object inWrite;
};

// The child of a run: its process and thread handles, owned, and its identifier.
struct RunChild {
  KLibWin32Object process;
  KLibWin32Object thread;
  DWORD id;
};

// What is left until `deadline` (a tick count); nothing once it has passed.
ULONGLONG LeftUntil(ULONGLONG deadline) {
  const ULONGLONG now = GetTickCount64();
  return now >= deadline ? 0 : deadline - now;
}

// Closes an owned handle whose failure to close is reported, giving up ownership first so that it
// is never closed twice: false, with the error in `error`, when it fails.
bool CloseOwned(KLibWin32Object& owned, DWORD& error) {
  if (!CloseHandle(owned.Detach())) {
    error = GetLastError();
    return false;
  }
  return true;
}

// The logon, the profile and the environment block of the account. A logon has no time limit of
// its own. It may take the run's timeout, or what the call has left before its cleanup reserve
// (all that any of its commands may take) when that is more: a logon that hangs ends the run in
// time, while one that is merely slow on a busy machine still gets through.
bool LogOnForRun(KLibLogonSession& session, const wchar_t* domain, const wchar_t* user, const wchar_t* password,
                 ULONGLONG runTimeout, ULONGLONG callDeadline) {
  const std::wstring userText = user ? user : L"";
  const std::wstring domainText = domain ? domain : L"";
  ULONGLONG logonLimit = runTimeout;
  if (callDeadline > static_cast<ULONGLONG>(kCleanupReserveMs)) {
    const ULONGLONG room = LeftUntil(callDeadline - kCleanupReserveMs);
    if (room > logonLimit) logonLimit = room;
  }
  if (!session.LogOn(domain, user, password,
                     static_cast<DWORD>(logonLimit < INFINITE - 1 ? logonLimit : INFINITE - 1))) {
    MQ_TRACE("ACECreateProcess", L"LogonUser failed for User=[%s], Domain=[%s] with Win32 error [%u]. ",
             userText.c_str(), domainText.c_str(), GetLastError());
    return false;
  }
  MQ_TRACE("ACECreateProcess", L"LogonUser Succeed from ACECreateProcess.");

  if (!session.LoadProfile(userText.c_str())) {
    MQ_TRACE("ACECreateProcess", L"LoadUserProfileW failed. User=[%s], Domain=[%s] with Win32 error [%u].",
             userText.c_str(), domainText.c_str(), GetLastError());
    return false;
  }
  MQ_TRACE("ACECreateProcess", L"LoadUserProfileW Succeed from ACECreateProcess.");

  if (!session.CreateEnvironment(TRUE)) {
    MQ_TRACE("ACECreateProcess", L"CreateEnvBlock failed. User=[%s], Domain = [%s] with Win32 error [%u].",
             userText.c_str(), domainText.c_str(), GetLastError());
    return false;
  }
  MQ_TRACE("ACECreateProcess", L"CreateEnvironmentBlock Succeed from ACECreateProcess.");
  return true;
}

// One inheritable pipe; the end on this side (the read end when `oursIsRead`, else the write end)
// is kept from the child.
bool CreateChildPipe(KLibWin32Object& readEnd, KLibWin32Object& writeEnd, bool oursIsRead) {
  SECURITY_ATTRIBUTES inheritable;
  inheritable.nLength = sizeof inheritable;
  inheritable.lpSecurityDescriptor = nullptr;
  inheritable.bInheritHandle = TRUE;
  HANDLE read = INVALID_HANDLE_VALUE, write = INVALID_HANDLE_VALUE;
  if (!CreatePipe(&read, &write, &inheritable, kPipeBytes)) return false;
  readEnd.Attach(read);
  writeEnd.Attach(write);
  return SetHandleInformation(oursIsRead ? read : write, HANDLE_FLAG_INHERIT, 0) != FALSE;
}

// The output pipe, and the input pipe when the run has input, with the input written into it.
bool CreateRunPipes(RunPipes& pipes, const char* input, int inputLength) {
  MQ_TRACE("ACECreateProcess", L"ACECreateProcess::Creating Pipe for child process's stdout.");
  if (!CreateChildPipe(pipes.outRead, pipes.outWrite, true)) {
    DWORD error = GetLastError();
    MQ_TRACE("ACECreateProcess", L"Stdout pipe creation failed with Win32 error [%u].", error);
    MQ_LOG(MQ_SEV_FAILURE, "ACECreateProcess", 20178, L"Stdout pipe creation failed with Win32 error [%u].", error);
    return false;
  }
  if (!input) return true;
  MQ_TRACE("ACECreateProcess", L"ACECreateProcess::Creating Pipe for child process's stdin.");
  if (!CreateChildPipe(pipes.inRead, pipes.inWrite, false)) {
    DWORD error = GetLastError();
    MQ_TRACE("ACECreateProcess", L"Stdin pipe creation failed with Win32 error [%u].", error);
    MQ_LOG(MQ_SEV_FAILURE, "ACECreateProcess", 20179, L"Stdin pipe creation failed with Win32 error [%u].", error);
    return false;
  }
  // The text is written before the child exists, so it must fit the pipe: a longer one would
  // block this thread for good.
  DWORD written = 0;
  const bool fits = inputLength >= 0 && static_cast<DWORD>(inputLength) <= kPipeBytes;
  if (!fits) SetLastError(ERROR_INVALID_PARAMETER);
  if (!fits || !WriteFile(pipes.inWrite.GetHandle(), input, static_cast<DWORD>(inputLength), &written, nullptr)) {
    DWORD error = GetLastError();
    MQ_TRACE("ACECreateProcess", L"WriteFile to stdin failed with Win32 error [%u].", error);
    MQ_LOG(MQ_SEV_FAILURE, "ACECreateProcess", 20180, L"WriteFile to stdin failed with Win32 error [%u].", error);
    return false;
  }
  return true;
}

// Starts the child as the account on the pipes. A child run in a job is created suspended and
// joins the job before it can start anything, so that ending the job at the deadline ends
// everything it started. Once it runs, this side's end of its input is closed.
bool StartChild(const KLibLogonSession& session, const wchar_t* commandLine, RunPipes& pipes, bool withInput,
                bool inJob, KLibWin32Object& job, RunChild& child) {
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  startup.hStdOutput = pipes.outWrite.GetHandle();
  startup.hStdError = pipes.outWrite.GetHandle();
  startup.hStdInput = withInput ? pipes.inRead.GetHandle() : INVALID_HANDLE_VALUE;
  startup.dwFlags = STARTF_USESTDHANDLES;

  if (inJob && !CreateKillingJob(job)) {
    return false;
  }
  MQ_TRACE("ACECreateProcess", L"ACECreateProcess::Going to execute CreateProcess() with command line [%s].",
           commandLine);
  std::wstring writable = commandLine ? commandLine : L"";
  PROCESS_INFORMATION created;
  ZeroMemory(&created, sizeof created);
  if (!CreateProcessAsUserW(session.Token(), nullptr, &writable[0], nullptr, nullptr, TRUE,
                            CREATE_UNICODE_ENVIRONMENT | (inJob ? CREATE_SUSPENDED : 0), session.Environment(),
                            nullptr, &startup, &created)) {
    DWORD error = GetLastError();
    MQ_TRACE("ACECreateProcess", L"CreateProcess() failed with error [%u].", error);
    PrintError(error);
    MQ_LOG(MQ_SEV_FAILURE, "ACECreateProcess", 20181, L"CreateProcess() failed with Win32 error [%u].", error);
    return false;
  }
  child.process.Attach(created.hProcess);
  child.thread.Attach(created.hThread);
  child.id = created.dwProcessId;
  if (inJob && (!AssignProcessToJobObject(job.GetHandle(), created.hProcess) ||
                ResumeThread(created.hThread) == static_cast<DWORD>(-1))) {
    MQ_TRACE("ACECreateProcess", L"Placing the process in a job failed with Win32 error [%u].", GetLastError());
    TerminateProcess(created.hProcess, 1);
    return false;
  }

  if (withInput) {
    MQ_TRACE("ACECreateProcess", L"ACECreateProcess::Process Created. Now closing Input Pipe.");
    DWORD error = 0;
    if (!CloseOwned(pipes.inWrite, error)) {
      MQ_TRACE("ACECreateProcess", L"hChildStdinWr CloseHandle failed with Win32 error [%u].", error);
      MQ_LOG(MQ_SEV_FAILURE, "ACECreateProcess", 20182, L"hChildStdinWr CloseHandle failed with Win32 error [%u].",
             error);
      return false;
    }
  }
  return true;
}

// What the output pipe gave while the child ran: what was kept of it, and whether it can still be
// read (when not, the error that stopped it).
struct Drained {
  std::string captured;
  bool draining;
  DWORD error;
};

// Waits for the child in short slices, emptying the output pipe between them; the remaining time
// is recomputed on each pass from the monotonic clock. The child has its timeout, but never past
// the call's deadline (a slow logon shortens it). True when the child ended in time.
bool WaitDraining(const RunChild& child, const RunPipes& pipes, ULONGLONG runTimeout, ULONGLONG callDeadline,
                  Drained& drained) {
  const ULONGLONG waitStart = GetTickCount64();
  ULONGLONG limit = runTimeout;
  if (callDeadline != 0 && LeftUntil(callDeadline) < limit) limit = LeftUntil(callDeadline);
  DWORD waited = WAIT_TIMEOUT;
  for (;;) {
    const ULONGLONG spent = GetTickCount64() - waitStart;
    const DWORD left = spent >= limit ? 0 : static_cast<DWORD>(limit - spent);
    waited = WaitForSingleObject(child.process.GetHandle(), left < kDrainSliceMs ? left : kDrainSliceMs);
    if (drained.draining) drained.draining = DrainOutput(pipes.outRead.GetHandle(), drained.captured, drained.error);
    if (waited != WAIT_TIMEOUT || left == 0) break;
  }
  return waited != WAIT_TIMEOUT;
}

// Kills a child that ran out of time, and in a job whatever it started. False when the child could
// not be opened or terminated: the run then ends as it is, its exit code and output not collected.
bool KillTimedOutChild(const RunChild& child, bool inJob, const KLibWin32Object& job) {
  MQ_TRACE("ACECreateProcess", L"Process has timed out. Now killing the process with pid [%u].", child.id);
  MQ_LOG(MQ_SEV_FAILURE, "ACECreateProcess", 20183, L"Process has timed out. Now killing the process with pid [%u].",
         child.id);
  HANDLE opened = OpenProcess(PROCESS_TERMINATE, FALSE, child.id);
  if (!opened) {
    DWORD error = GetLastError();
    MQ_TRACE("ACECreateProcess", L"OpenProcess() for pid [%u] failed with error [%u].", child.id, error);
    MQ_LOG(MQ_SEV_FAILURE, "ACECreateProcess", 20184, L"OpenProcess() for pid [%u] failed with error [%u].",
           child.id, error);
    return false;
  }
  KLibWin32Object victim(opened);
  if (!TerminateProcess(victim.GetHandle(), 1)) {
    DWORD error = GetLastError();
    MQ_TRACE("ACECreateProcess", L"TerminateProcess() for pid [%u] failed with error [%u].", child.id, error);
    MQ_LOG(MQ_SEV_FAILURE, "ACECreateProcess", 20185, L"TerminateProcess() for pid [%u] failed with error [%u].",
           child.id, error);
    return false;
  }
  if (inJob) TerminateJobObject(job.GetHandle(), 1);  // and whatever it started
  MQ_TRACE("ACECreateProcess", L"TerminateProcess() for pid [%u] succeeded.", child.id);
  MQ_LOG(MQ_SEV_NOTICE, "ACECreateProcess", 20186, L"TerminateProcess() for pid [%u] succeeded.", child.id);
  victim.Close();
  // Termination is complete once the process has ended; its exit code is then the kill's.
  WaitForSingleObject(child.process.GetHandle(), kPollIntervalMs);
  return true;
}

// What the ended child leaves: its exit code, and its output, for which this side's copy of the
// child's write end is closed, the rest of the pipe read, and the first kPipeBytes bytes handed
// back in a new[] buffer. Returns the run's status (0 also when the last read failed: the buffer
// then holds what came before).
int CollectResult(const RunChild& child, RunPipes& pipes, Drained& drained, DWORD& exitCode, char** output,
                  DWORD& outputSize) {
  GetExitCodeProcess(child.process.GetHandle(), &exitCode);

  MQ_TRACE("ACECreateProcess", L"ACECreateProcess::Closing output pipe.");
  DWORD error = 0;
  if (!CloseOwned(pipes.outWrite, error)) {
    MQ_TRACE("ACECreateProcess", L"ACECreateProcess::  hChildStdoutWr CloseHandle failed with Win32 error [%u].",
             error);
    MQ_LOG(MQ_SEV_FAILURE, "ACECreateProcess", 20187,
           L"ACECreateProcess::hChildStdoutWr CloseHandle failed with Win32 error [%u].", error);
    return 1;
  }

  const DWORD pending = GetFileSize(pipes.outRead.GetHandle(), nullptr);
  if (pending == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
    error = GetLastError();
    outputSize = INVALID_FILE_SIZE;
    MQ_TRACE("ACECreateProcess", L"GetFileSize failed with Win32 error [%u].", error);
    MQ_LOG(MQ_SEV_FAILURE, "ACECreateProcess", 20188, L"GetFileSize failed with Win32 error [%u].", error);
    return 1;
  }
  std::string& captured = drained.captured;
  const DWORD room = kPipeBytes - static_cast<DWORD>(captured.size());
  outputSize = static_cast<DWORD>(captured.size()) + (pending > room ? room : pending);
  char* buffer = new (std::nothrow) char[outputSize + 1];
  if (!buffer) {
    return 1;
  }
  buffer[0] = '\0';
  *output = buffer;
  MQ_TRACE("ACECreateProcess", L"ACECreateProcess::Reading process output. Size of output = [%u].", outputSize);
  if (drained.draining && !DrainOutput(pipes.outRead.GetHandle(), captured, drained.error)) drained.draining = false;
  if (!drained.draining && drained.error != ERROR_BROKEN_PIPE) {
    MQ_LOG(MQ_SEV_FAILURE, "ACECreateProcess", 20189,
           L"ACECreateProcess::ReadFile() for reading process output failed with error [%u].", drained.error);
    MQ_TRACE("ACECreateProcess", L"ACECreateProcess::ReadFile() for reading process output failed with error [%u].",
             drained.error);
    return 0;
  }
  const DWORD bytesRead = static_cast<DWORD>(captured.size() < outputSize ? captured.size() : outputSize);
  memcpy(buffer, captured.data(), bytesRead);
  buffer[bytesRead] = '\0';
  MQ_TRACE("ACECreateProcess", L"ACECreateProcess::Completed reading process output. Bytes Read=[%u].", bytesRead);
  return 0;
}

}  // namespace

int ACECreateProcess(const wchar_t* commandLine, const char* input, int inputLength, char** output,
                     DWORD& outputSize, DWORD& exitCode, int timeout, bool& timedOut, const wchar_t* domain,
                     const wchar_t* user, const wchar_t* password, bool inJob, ULONGLONG callDeadline) {
  timedOut = false;
  // The job outlives the session, the pipes and the child's handles: closing it ends whatever is
  // left in it once the run is over.
  KLibWin32Object job;
  // The logon, the profile and the environment block, released when the runner returns.
  KLibLogonSession session;
  const ULONGLONG runTimeout = timeout > 0 ? static_cast<ULONGLONG>(timeout) : 0;
  int status = 1;
  if (LogOnForRun(session, domain, user, password, runTimeout, callDeadline)) {
    // The pipes and the child's handles are closed at the end of this block.
    RunPipes pipes;
    RunChild child;
    child.id = 0;
    if (CreateRunPipes(pipes, input, inputLength) &&
        StartChild(session, commandLine, pipes, input != nullptr, inJob, job, child)) {
      MQ_TRACE("ACECreateProcess", L"ACECreateProcess::Waiting for process to exit, timeout is [%d] ms.", timeout);
      Drained drained;
      drained.draining = true;
      drained.error = 0;
      const bool ended = WaitDraining(child, pipes, runTimeout, callDeadline, drained);
      timedOut = !ended;
      // A child out of time that cannot be killed ends the run as it is, nothing collected.
      status = ended || KillTimedOutChild(child, inJob, job)
                   ? CollectResult(child, pipes, drained, exitCode, output, outputSize)
                   : 0;
    }
  }
  MQ_TRACE("ACECreateProcess", L"ACECreateProcess::Exiting ACECreateProcess with return code [%d].", status);
  return status;
}

// ---- Process command lines ----

namespace {

// Releases a COM interface when one was obtained.
template <typename T>
void ReleaseInterface(T*& pointer) {
  // Skips interfaces never obtained, so the cleanup can run after a failure at any step.
  if (pointer) {
    pointer->Release();
    pointer = nullptr;
  }
}

}  // namespace

// The flag `produce` lets each step run only if the earlier ones worked, while the releases at the
// end run in either case. The text is written only after a complete copy was made; it comes from
// the process heap, and the caller must return it there with HeapFree.
KLibResult GetCmdLine(HANDLE process, DWORD pid, LPWSTR* text) {
  KLibResult result;
  result.SetSuccess();
  std::wstring commandLine;
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  IEnumWbemClassObject* enumerator = nullptr;
  IWbemClassObject* object = nullptr;
  (void)process;  // the query goes by identifier; the open handle only proved access
  // A thread already initialized for the same model gets a success code too, and that call must
  // also be balanced, so CoUninitialize follows on every path past this test.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(init)) {
    MQ_LOG(MQ_SEV_FAILURE, "GetCmdLine", 20117, L"Failed to initialize COM library for Monitor Entry Point.");
    return result;
  }
  bool produce = true;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<LPVOID*>(&locator));
  if (FAILED(hr)) {
    result.Set(KLIB_KIND_WIN32, GetLastError());
    MQ_LOG(MQ_SEV_FAILURE, "GetCmdLine", 20117, L"Failed to create IWbemLocator object with code [%u] hres=[%x].",
           result.GetCode(), hr);
    produce = false;
  }
  if (produce) {
    BSTR space = SysAllocString(L"ROOT\\CIMV2");
    hr = locator->ConnectServer(space, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
    SysFreeString(space);
    if (FAILED(hr)) {
      MQ_LOG(MQ_SEV_FAILURE, "GetCmdLine", 20117, L"Could not connect.");
      result.Set(KLIB_KIND_WIN32, GetLastError());
      produce = false;
    } else {
      MQ_TRACE("GetCmdLine", L"Connected to ROOT\\CIMV2 WMI namespace.");
    }
  }
  if (produce) {
    // Lets WMI act with this caller's identity on calls through the proxy, so that what it may
    // read depends on the agent's own rights.
    hr = CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) {
      MQ_LOG(MQ_SEV_FAILURE, "GetCmdLine", 20117, L"Could not set proxy blanket.");
      result.Set(KLIB_KIND_WIN32, GetLastError());
      produce = false;
    }
  }
  if (produce) {
    wchar_t query[128];
    // The fixed text takes 46 characters and the number at most 11, so the query fits. The
    // terminator is set by hand because _snwprintf does not add one when the buffer is full.
    _snwprintf(query, 127, L"SELECT * from Win32_Process Where ProcessId = %d", static_cast<int>(pid));
    query[127] = L'\0';
    BSTR language = SysAllocString(L"WQL");
    BSTR queryText = SysAllocString(query);
    // Returns before the result is ready, so a query that finds nothing or fails later shows up
    // only at the call to Next.
    hr = services->ExecQuery(language, queryText, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                             &enumerator);
    SysFreeString(queryText);
    SysFreeString(language);
    if (FAILED(hr)) {
      MQ_LOG(MQ_SEV_FAILURE, "GetCmdLine", 20117, L"Query for process id failed.");
      result.Set(KLIB_KIND_WIN32, GetLastError());
      produce = false;
    }
  }
  if (produce && enumerator) {
    ULONG returned = 0;
    hr = enumerator->Next(WBEM_INFINITE, 1, &object, &returned);
    // No row means that no process has this identifier any more, for instance because it ended in
    // the meantime.
    if (FAILED(hr) || returned == 0 || !object) {
      MQ_LOG(MQ_SEV_FAILURE, "GetCmdLine", 20117, L" pEnumerator->Next failed.");
      result.Set(KLIB_KIND_WIN32, GetLastError());
      produce = false;
    } else {
      VARIANT value;
      VariantInit(&value);
      hr = object->Get(L"CommandLine", 0, &value, nullptr, nullptr);
      if (FAILED(hr)) {
        MQ_LOG(MQ_SEV_FAILURE, "GetCmdLine", 20117, L" pclsObj->Get failed.");
        result.Set(KLIB_KIND_WIN32, GetLastError());
        produce = false;
      } else {
        // WMI gives a null value when it cannot supply the command line. The text then stays empty
        // and is handed back as a success, so the caller must allow for an empty string.
        if (value.vt == VT_BSTR && value.bstrVal) commandLine = value.bstrVal;
        VariantClear(&value);
      }
    }
  }
  if (produce) {
    // Counts the terminator and converts to bytes: a two-character line needs 3 times 2, so 6
    // bytes.
    const SIZE_T bytes = (commandLine.size() + 1) * sizeof(wchar_t);
    auto* copy = static_cast<LPWSTR>(HeapAlloc(GetProcessHeap(), 0, bytes));
    if (!copy) {
      MQ_TRACE("GetCmdLine", L"HeapAlloc to get command line for process [%u] failed.\n", pid);
      result.Set(KLIB_KIND_WIN32, GetLastError());
    } else {
      wmemcpy(copy, commandLine.c_str(), commandLine.size() + 1);
      *text = copy;
    }
  }
  // All interfaces must be released before CoUninitialize, which may unload the code behind them.
  ReleaseInterface(services);
  ReleaseInterface(locator);
  ReleaseInterface(enumerator);
  ReleaseInterface(object);
  CoUninitialize();
  return result;
}

KLibResult GetCmdLine(DWORD pid, LPWSTR* text) {
  KLibResult result;
  result.SetSuccess();
  // Opening the process first means that one which has ended or denies access fails at once with
  // agent code 1, without the cost of a WMI query. The handle stays open during the query, so the
  // identifier cannot be reused meanwhile.
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!process) {
    MQ_TRACE("GetCmdLine", L"OpenProcess failed for process [%u] \n", pid);
    result.Set(KLIB_KIND_AGENT, 1);
    return result;
  }
  result = GetCmdLine(process, pid, text);
  CloseHandle(process);
  return result;
}
