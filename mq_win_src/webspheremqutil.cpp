// Attribute validation: required values, the MQ version, the log level, the installation
// directory and the MQ programs that each entry point runs; and the identification of one queue
// manager's processes in the process table.
#include "webspheremqutil.h"

#include <vector>

#include "LibAccessToken.h"
#include "LibProcess.h"
#include "LibProcessList.h"
#include "webspheremqlog.h"
#include "webspheremqstate.h"
#include "winplat/win32.h"
#include "winutil.h"

namespace {
const char kModule[] = "webspheremqutil";
const char kArgsValid[] = "ArgsValid";
const wchar_t kInvalidQueueManager[] =
    L"The QueueManager name [%s] is invalid, should be [1 to 48 characters of A-Z a-z 0-9 . _ / %%]";

// Reports a missing or unusable attribute; every check of a stage runs, so one call lists them all.
void ReportAttribute(const wchar_t* text) {
  MQ_TRACE(kArgsValid, text);
  MQ_LOG(MQ_SEV_FAILURE, kArgsValid, 20072, text);
}

// Whether a queue-manager name is one that MQ itself accepts: 1 to 48 characters, each a letter
// A-Z or a-z, a digit, or one of . _ / %. Anything else (a blank among them) would reach the MQ
// programs as something other than one name.
bool IsValidQueueManagerName(const std::wstring& name) {
  const size_t kLongestName = 48;
  if (name.empty() || name.size() > kLongestName) {
    return false;
  }
  for (wchar_t character : name) {
    const bool allowed = (character >= L'A' && character <= L'Z') || (character >= L'a' && character <= L'z') ||
                         (character >= L'0' && character <= L'9') || character == L'.' || character == L'_' ||
                         character == L'/' || character == L'%';
    if (!allowed) {
      return false;
    }
  }
  return true;
}

// Checks that one MQ program exists below Home: 0 when it does.
int CheckMQProgram(const CWebsphereMQAttrib& attrib, const wchar_t* tail) {
  std::wstring program = attrib.Home + tail;
  if (CheckProgramExists(program) == 0) {
    return 0;
  }
  MQ_TRACE(kArgsValid, L"Unable to validate existence of [%s].", program.c_str());
  MQ_LOG(MQ_SEV_FAILURE, kArgsValid, 20099, L"Unable to validate existence of [%s].", program.c_str());
  return 1;
}
}  // namespace

int ArgsValid(CWebsphereMQAttrib& attrib, const char* entryPoint) {
  const std::string name(entryPoint != NULL ? entryPoint : "");
  const bool online = name == "online";
  const bool offline = name == "offline";
  const bool monitor = name == "monitor";
  int result = 0;

  // Every entry point needs the installation and a queue-manager name that MQ accepts: the name
  // goes into every command line and into the matching of processes.
  if (attrib.Home.empty()) {
    ReportAttribute(L"Please specify value of HOME Attribute.");
    result = 1;
  }
  if (attrib.QueueManager.empty()) {
    ReportAttribute(L"Please specify value of QueueManager Attribute.");
    result = 1;
  } else if (!IsValidQueueManagerName(attrib.QueueManager)) {
    MQ_TRACE(kArgsValid, kInvalidQueueManager, attrib.QueueManager.c_str());
    MQ_LOG(MQ_SEV_FAILURE, kArgsValid, 20072, kInvalidQueueManager, attrib.QueueManager.c_str());
    result = 1;
  }

  // Entry points that run MQ programs or look deeper need the account and the version.
  if (online || offline || monitor) {
    if (attrib.MQDomain.empty()) {
      ReportAttribute(L"Please specify value of Domain Attribute.");
      result = 1;
    }
    if (attrib.MQUser.empty()) {
      ReportAttribute(L"Please specify value of User Attribute.");
      result = 1;
    }
    if (attrib.MQPassword.empty()) {
      // An account may have an empty password; the logon decides.
      MQ_TRACE(kArgsValid, L"Password Attribute is empty.");
    }
    if (attrib.MQVer.empty()) {
      ReportAttribute(L"Please specify value of MQVer Attribute.");
      result = 1;
    } else if (attrib.MQVer.find(L"6.0") != std::wstring::npos || attrib.MQVer.find(L"7.0") != std::wstring::npos) {
      MQ_TRACE(kArgsValid, L"The MQ Version [%s] is valid.", attrib.MQVer.c_str());
    } else {
      MQ_TRACE(kArgsValid, L"The MQ Version [%s] is invalid, should be [6.0 or 7.0]", attrib.MQVer.c_str());
      MQ_LOG(MQ_SEV_FAILURE, kArgsValid, 20072, L"The MQ Version [%s] is invalid, should be [6.0 or 7.0]",
             attrib.MQVer.c_str());
      result = 1;
    }
  }

  // Online fixes the log level for the rest of the call.
  if (online && attrib.ResLogLevel != L"INFO" && attrib.ResLogLevel != L"TRACE") {
    MQ_TRACE(kArgsValid, L"ResLogLevel attribute should have value either 'INFO' or 'TRACE'.");
    MQ_LOG(MQ_SEV_FAILURE, kArgsValid, 20086, L"ResLogLevel attribute should have value either 'INFO' or 'TRACE'. ");
    result = 1;
    MQ_TRACE(kArgsValid, L"Setting ResLogLevel to default Log Level 'INFO'. ");
    MQ_LOG(MQ_SEV_FAILURE, kArgsValid, 20086, L"Setting ResLogLevel to default Log Level 'INFO'. ");
    attrib.SetDefaultResLogLevel();
  }

  // The file system is consulted only for attributes that passed so far; then every check runs.
  if (result == 0) {
    if (online || offline) {
      bool isDirectory = false;
      IsDirectory(attrib.Home, isDirectory);
      if (!isDirectory) {
        MQ_TRACE(kArgsValid, L"HOME directory does not exist.");
        MQ_LOG(MQ_SEV_FAILURE, kArgsValid, 20087, L"HOME directory does not exist.");
        result = 1;
      }
    }
    if (online && CheckMQProgram(attrib, L"\\bin\\strmqm.exe") != 0) {
      result = 1;
    }
    if (offline && CheckMQProgram(attrib, L"\\bin\\endmqm.exe") != 0) {
      result = 1;
    }
    if ((online || monitor) && attrib.SecondLevelMonitor > 0 && CheckMQProgram(attrib, L"\\bin\\runmqsc.exe") != 0) {
      result = 1;
    }
  }

  MQ_TRACE(kArgsValid, L"ArgsValid::Exiting ArgsValid() with return code [%d].", result);
  return result;
}

int ArgsValidSecondLevelMonitor(CWebsphereMQAttrib& attrib) {
  // The same text begins the second-level monitor's command line; the file lookup ignores the blank.
  std::wstring program = attrib.Home + L"\\bin\\runmqsc.exe ";
  if (attrib.Home.empty()) {
    MQ_TRACE("ArgsValidSecondLevelMonitor", L"Please specify value of HOME attribute.");
    MQ_LOG(MQ_SEV_FAILURE, "ArgsValidSecondLevelMonitor", 20034, L"Please specify value of HOME attribute.");
    return 1;
  }
  if (CheckProgramExists(program) != 0) {
    MQ_TRACE("ArgsValidSecondLevelMonitor", L"Unable to validate existence of [%s].", program.c_str());
    MQ_LOG(MQ_SEV_FAILURE, "ArgsValidSecondLevelMonitor", 20099, L"Unable to validate existence of [%s].",
           program.c_str());
    return 1;
  }
  return 0;
}

// ---- Process identification ----

namespace {

const char kMatch[] = "MatchWebsphereMQProcess";
const char kCheck[] = "ProcessCheck";
const char kKill[] = "ProcessKill";

// The programs whose processes make up a running queue manager, with the bit each sets.
struct CheckedProgram {
  const wchar_t* name;
  DWORD bit;
};
const CheckedProgram kCheckedPrograms[] = {
    {L"amqzxma0.exe", 1}, {L"amqzmuc0.exe", 4}, {L"amqzmur0.exe", 8},   {L"amqrrmfa.exe", 16},
    {L"amqzdmaa.exe", 32}, {L"runmqchi.exe", 64}, {L"amqpcsea.exe", 128},
};
const DWORD kCoreSet = 125;  // every program but the command server
const DWORD kFullSet = 253;

// Every program of an installation that may run for a queue manager, as the kill looks for them.
// The last three follow the original fourteen: the channel initiator, which the process check
// counts, and the authority manager and listeners, which hold the queue manager; without them a
// clean could leave a process that the check still sees, and the queue manager never reads as
// offline again.
const wchar_t* const kKilledPrograms[] = {
    L"amqzmuc0.exe", L"amqzxma0.exe", L"amqzlaa0.exe", L"amqzlsa0.exe", L"amqzmgr0.exe",
    L"amqzmur0.exe", L"amqrmppa.exe", L"amqrrmfa.exe", L"amqzdmaa.exe", L"amqpcsea.exe",
    L"amqxssvn.exe", L"amqztrcn.exe", L"runmqsc.exe",  L"amqzllp0.exe",
    L"runmqchi.exe", L"amqzfuma.exe", L"runmqlsr.exe",
};

const int kCommandServerStartMs = 5000;
const DWORD kAfterKillWaitMs = 2000;

std::wstring Lowered(const std::wstring& text) {
  std::wstring copy = text;
  if (!copy.empty()) {
    _wcslwr(&copy[0]);
  }
  return copy;
}

bool IsPathSeparator(wchar_t character) {
  return character == L'\\' || character == L'/';
}

// Whether the text that continues Home at `next` stays inside the installation: an installation
// directory is a directory, so /x/mq claims /x/mq/bin/... but never /x/mq2/bin/....
bool ContinuesInsideHome(const std::wstring& home, wchar_t next) {
  return home.empty() || IsPathSeparator(home[home.size() - 1]) || IsPathSeparator(next);
}

// Whether `path` lies under the directory `home`: it begins with `home`, compared exactly (the
// file system tells /x/mq from /x/MQ), and a path separator follows it.
bool LiesUnder(const wchar_t* path, const std::wstring& home) {
  if (path == NULL || wcslen(path) < home.size() || wmemcmp(path, home.c_str(), home.size()) != 0) {
    return false;
  }
  return ContinuesInsideHome(home, path[home.size()]);
}

// The file name of a program: what follows the last path separator of its path.
const wchar_t* FileNameOf(const wchar_t* path) {
  const wchar_t* name = path;
  for (const wchar_t* at = path; *at != L'\0'; ++at) {
    if (IsPathSeparator(*at)) {
      name = at + 1;
    }
  }
  return name;
}

// The table's spelling of a program that the process check counts, or null.
const wchar_t* CheckedProgramNamed(const wchar_t* fileName) {
  for (const CheckedProgram& program : kCheckedPrograms) {
    if (wcscmp(program.name, fileName) == 0) {
      return program.name;
    }
  }
  return NULL;
}

// The table's spelling of a program that the kill ends, or null.
const wchar_t* KilledProgramNamed(const wchar_t* fileName) {
  for (const wchar_t* program : kKilledPrograms) {
    if (wcscmp(program, fileName) == 0) {
      return program;
    }
  }
  return NULL;
}

DWORD BitOf(const wchar_t* program) {
  for (const CheckedProgram& checked : kCheckedPrograms) {
    if (wcscmp(checked.name, program) == 0) {
      return checked.bit;
    }
  }
  return 0;
}

// The System process is 8 on version 5.0 and 4 on every other version; it and the idle process
// 0 are never looked at.
DWORD SystemProcessId() {
  OSVERSIONINFOW version;
  ZeroMemory(&version, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;
  if (GetVersionExW(&version) && version.dwMajorVersion == 5 && version.dwMinorVersion == 0) {
    return 8;
  }
  return 4;
}

// Whether process `pid` still runs. Only a process that is known to have ended answers false: one
// that cannot even be opened for the question (for want of descriptors, say) may still run.
bool StillRuns(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == NULL) {
    return GetLastError() != ERROR_INVALID_PARAMETER;
  }
  const bool runs = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return runs;
}

// The texts of one walk of the process table, each step's own, under the walker's function name,
// and the programs the walker looks for.
struct WalkTexts {
  const char* function;
  const wchar_t* opening;  // traced before the table is opened; null for none
  int openFailedId;
  const wchar_t* iterating;
  const wchar_t* gettingExeName;
  const wchar_t* checkingExeName;
  const wchar_t* gettingCommandLine;
  const wchar_t* commandLineIs;
  const wchar_t* unreadable;
  const wchar_t* exeNameUnreadable;
  const wchar_t* homeIs;          // with Home as given and its final path
  const wchar_t* homeUnresolved;  // with Home and the error
  const wchar_t* accountUnknown;  // with the account's name and the error
  const wchar_t* notAProgram;     // with the program's file name and the identifier
  const wchar_t* otherOwner;      // with the identifier and the account
  const wchar_t* ownerUnreadable;
  const wchar_t* ranOut;
  const wchar_t* (*programNamed)(const wchar_t* fileName);
  bool readsThroughHandle;  // the command line is read through the walker's handle, which goes on
                            // to `visit`; else by identifier
};

const WalkTexts kCheckWalk = {
    kCheck,
    NULL,
    20101,
    L"ProcessCheck::Iterating through Process table.",
    L"ProcessCheck::Getting ExeName for process with pid [%u].",
    L"ProcessCheck::Checking ExeName [%s].",
    L"ProcessCheck::Getting command line for process with pid [%u].",
    L"ProcessCheck::Command line for process with pid [%u] is [%s].",
    L"ProcessCheck::Command line for process with pid [%u] could not be read; the state is undetermined.",
    L"ProcessCheck::ExeName for process with pid [%u] could not be read for want of resources; the state is "
    L"undetermined.",
    L"ProcessCheck::HOME [%s] is the directory [%s].",
    L"ProcessCheck::HOME [%s] could not be resolved to its directory, error [%u]; the state is undetermined.",
    L"ProcessCheck::The account [%s] could not be looked up, error [%u]; its processes are not counted.",
    L"ProcessCheck::Program [%s] of process with pid [%u] is none that the check counts.",
    L"ProcessCheck::Process with pid [%u] runs as [%s], which is neither the MQ account, the agent's account nor "
    L"the owner of its program; it is not counted.",
    L"ProcessCheck::The account of process with pid [%u] could not be read; the state is undetermined.",
    L"ProcessCheck::The time of the call ran out during the walk of the process table; the state is undetermined.",
    CheckedProgramNamed,
    false,
};

const WalkTexts kKillWalk = {
    kKill,
    L"ProcessKill::Opening Process table.",
    20105,
    L"ProcessKill::Iterating through Process table.",
    L"ProcessKill::Getting ExeName for process with pid [%u].",
    L"ProcessKill::Checking ExeName [%s].",
    L"ProcessKill::Getting command line for process with pid [%u].",
    L"ProcessKill::Command line for process with pid [%u] is [%s].",
    L"ProcessKill::Command line for process with pid [%u] could not be read; it is not counted as ended.",
    L"ProcessKill::ExeName for process with pid [%u] could not be read for want of resources; it is not counted as "
    L"ended.",
    L"ProcessKill::HOME [%s] is the directory [%s].",
    L"ProcessKill::HOME [%s] could not be resolved to its directory, error [%u]; nothing is known to have ended.",
    L"ProcessKill::The account [%s] could not be looked up, error [%u]; its processes are left alone.",
    L"ProcessKill::Program [%s] of process with pid [%u] is none that the kill ends.",
    L"ProcessKill::Process with pid [%u] runs as [%s], which is neither the MQ account, the agent's account nor "
    L"the owner of its program; it is left alone.",
    L"ProcessKill::The account of process with pid [%u] could not be read; it is not counted as ended.",
    L"ProcessKill::The time of the call ran out during the walk of the process table; not everything is known to "
    L"have ended.",
    KilledProgramNamed,
    true,
};

// Whether a failure is the system's want of descriptors or memory: it says nothing about the
// process that was asked about.
bool IsShortage(const KLibResult& failure) {
  const DWORD code = failure.GetCode();
  return failure.GetKind() == KLIB_KIND_WIN32 &&
         (code == ERROR_TOO_MANY_OPEN_FILES || code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_OUTOFMEMORY);
}

// What one walk works out before it looks at any process: the installation directory as the file
// system names it, the accounts whose processes may be the queue manager's, and when the call ends.
struct WalkScope {
  WalkScope() : homeExists(false), deadline(0) {}
  bool homeExists;            // false: Home names nothing, so no process lies under it
  std::wstring home;          // the final path of Home
  std::vector<BYTE> mqUser;   // the SID of MQUser; empty when it is not known
  std::vector<BYTE> agent;    // the SID of the account the agent runs as
  ULONGLONG deadline;         // 0: the call sets no end
};

std::vector<BYTE> CopyOfSid(PSID sid) {
  std::vector<BYTE> copy;
  if (sid != NULL && IsValidSid(sid)) {
    copy.resize(GetLengthSid(sid));
    if (!CopySid(static_cast<DWORD>(copy.size()), &copy[0], sid)) {
      copy.clear();
    }
  }
  return copy;
}

bool SameAccount(PSID sid, std::vector<BYTE>& account) {
  return !account.empty() && EqualSid(sid, &account[0]);
}

// Resolves Home, once per walk, to the directory it names: the final path of the directory, with
// every link, "." and doubled separator resolved, so that Home through a link or in any spelling
// claims the programs that lie in that directory and nothing else. A Home that names nothing
// leaves the scope without a directory (the validation has its own words for that); false when
// Home exists but could not be resolved, so that nothing under it can be told (reported).
bool ResolveHome(const CWebsphereMQAttrib& attrib, const WalkTexts& texts, WalkScope& scope) {
  HANDLE directory = CreateFileW(attrib.Home.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, NULL);
  DWORD error = ERROR_SUCCESS;
  DWORD length = 0;
  std::vector<wchar_t> path(MAX_PATH);
  if (directory == INVALID_HANDLE_VALUE) {
    error = GetLastError();
  } else {
    for (;;) {
      length = GetFinalPathNameByHandleW(directory, &path[0], static_cast<DWORD>(path.size()),
                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (length < path.size()) {
        break;
      }
      path.resize(length);  // the size needed, with the terminator
    }
    if (length == 0) {
      error = GetLastError();
    }
    CloseHandle(directory);
  }
  if (length == 0) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
        error == ERROR_BAD_PATHNAME || error == ERROR_DIRECTORY) {
      return true;
    }
    MQ_TRACE(texts.function, texts.homeUnresolved, attrib.Home.c_str(), error);
    return false;
  }
  std::wstring home(&path[0], length);
  // A final path of a drive carries the "\\?\" prefix, one of a share "\\?\UNC\"; image paths
  // carry neither.
  if (home.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
    home = L"\\" + home.substr(7);
  } else if (home.compare(0, 4, L"\\\\?\\") == 0) {
    home = home.substr(4);
  }
  scope.home = home;
  scope.homeExists = true;
  MQ_TRACE(texts.function, texts.homeIs, attrib.Home.c_str(), scope.home.c_str());
  return true;
}

// Looks up the accounts whose processes may be the queue manager's: the MQ account and the
// agent's own (root: the cluster runs its agents as root). One that cannot be looked up is left
// out (traced).
void LookUpAccounts(const CWebsphereMQAttrib& attrib, const WalkTexts& texts, WalkScope& scope) {
  KLibProcessToken token(GetCurrentProcess(), TOKEN_QUERY);
  PVOID information = NULL;
  if (token.IsValid() && token.GetInformation(TokenUser, &information).Succeeded() && information != NULL) {
    scope.agent = CopyOfSid(static_cast<TOKEN_USER*>(information)->User.Sid);
    HeapFree(GetProcessHeap(), 0, information);
  }
  if (attrib.MQUser.empty()) {
    return;
  }
  // The logon's own rule: "." is the local system.
  const std::wstring name =
      attrib.MQDomain.empty() || attrib.MQDomain == L"." ? attrib.MQUser : attrib.MQDomain + L"\\" + attrib.MQUser;
  DWORD sidSize = 0;
  DWORD domainSize = 0;
  SID_NAME_USE use;
  LookupAccountNameW(NULL, name.c_str(), NULL, &sidSize, NULL, &domainSize, &use);
  DWORD error = GetLastError();
  if (error == ERROR_INSUFFICIENT_BUFFER && sidSize > 0) {
    std::vector<BYTE> sid(sidSize);
    std::vector<wchar_t> domain(domainSize + 1);
    domainSize = static_cast<DWORD>(domain.size());
    if (LookupAccountNameW(NULL, name.c_str(), &sid[0], &sidSize, &domain[0], &domainSize, &use)) {
      scope.mqUser = CopyOfSid(&sid[0]);
      return;
    }
    error = GetLastError();
  }
  MQ_TRACE(texts.function, texts.accountUnknown, name.c_str(), error);
}

// An account as a trace names it: DOMAIN\name, or its SID when it has no name.
std::wstring AccountText(PSID sid) {
  DWORD nameLength = 0;
  DWORD domainLength = 0;
  SID_NAME_USE use;
  LookupAccountSidW(NULL, sid, NULL, &nameLength, NULL, &domainLength, &use);
  if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && nameLength > 0 && domainLength > 0) {
    std::vector<wchar_t> name(nameLength);
    std::vector<wchar_t> domain(domainLength);
    if (LookupAccountSidW(NULL, sid, &name[0], &nameLength, &domain[0], &domainLength, &use)) {
      return std::wstring(&domain[0]) + L"\\" + std::wstring(&name[0]);
    }
  }
  LPWSTR text = NULL;
  std::wstring result = L"?";
  if (ConvertSidToStringSidW(sid, &text) && text != NULL) {
    result = text;
    LocalFree(text);
  }
  return result;
}

enum class Placement { kOutside, kUnderHome, kUnknown };

// Opens process `pid` and tells where its executable lies; `*path` receives the path (freed by the
// caller with HeapFree). A process that cannot be opened or whose path cannot be read is outside
// (the library traced why: it ended, or it is no process the agent may look into), unless only a
// shortage kept it from being read: then it is unknown. The image path that the system reports is
// the file's final path, so it is compared with Home's final path as it stands.
Placement ExecutablePlacement(const WalkTexts& texts, DWORD pid, const WalkScope& scope, KLibProcess& process,
                              LPWSTR* path) {
  *path = NULL;
  KLibResult opened = process.Open(pid, FALSE, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
  if (opened.Failed()) {
    return IsShortage(opened) ? Placement::kUnknown : Placement::kOutside;
  }
  KLibResult exe = process.GetExeName(path);
  if (exe.Failed() || *path == NULL) {
    return exe.Failed() && IsShortage(exe) ? Placement::kUnknown : Placement::kOutside;
  }
  MQ_TRACE(texts.function, texts.checkingExeName, *path);
  return scope.homeExists && LiesUnder(*path, scope.home) ? Placement::kUnderHome : Placement::kOutside;
}

enum class Owner { kCounted, kOther, kGone, kUnknown };

// Whether a process runs as an account whose processes may be the queue manager's: the MQ
// account, the agent's own, or the owner of the program file it runs (an installation's daemons
// may run as the installation's own account). The installation's programs can be run by anyone,
// so any other account's process is no part of the queue manager, whatever its command line says.
Owner OwnerOf(const WalkTexts& texts, KLibProcess& process, DWORD pid, const wchar_t* path, WalkScope& scope) {
  PSID sid = NULL;
  if (process.GetUserSid(&sid).Failed() || sid == NULL) {
    return StillRuns(pid) ? Owner::kUnknown : Owner::kGone;
  }
  bool counted = SameAccount(sid, scope.mqUser) || SameAccount(sid, scope.agent);
  if (!counted) {
    PSID fileOwner = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &fileOwner, NULL, NULL, NULL,
                              &descriptor) == ERROR_SUCCESS) {
      counted = fileOwner != NULL && EqualSid(sid, fileOwner);
      LocalFree(descriptor);
    }
  }
  if (!counted) {
    MQ_TRACE(texts.function, texts.otherOwner, pid, AccountText(sid).c_str());
  }
  HeapFree(GetProcessHeap(), 0, sid);
  return counted ? Owner::kCounted : Owner::kOther;
}

// How a walk of the process table ended.
enum class WalkEnd { kNotOpened, kCompleted, kRanOut };

// The walk that the process check and the kill share: opens the table and hands every process
// whose image lies under Home, is one of the walker's programs and runs as an account that counts
// to `visit(pid, process, program, commandLine)`, which answers whether the walk goes on.
// `process` holds the walker's query handle; `visit` keeps it by detaching it. A running process
// that may be one of the queue manager's but cannot be told apart (its command line or account
// cannot be read, or a shortage kept its path from being read) is handed on with a null command
// line. One that has ended meanwhile is passed over; another account's is passed over before its
// command line is read. The walk stops at the call's deadline.
template <class Visit>
WalkEnd WalkProcessesUnderHome(KLibProcessList& list, WalkScope& scope, const WalkTexts& texts, Visit visit) {
  const DWORD systemProcess = SystemProcessId();
  if (texts.opening != NULL) {
    MQ_TRACE(texts.function, texts.opening);
  }
  KLibResult opened = list.Open();
  if (opened.Failed()) {
    MQ_TRACE(texts.function, L"KLibProcessList::Open Fails with error code [%u]", opened.GetCode());
    MQ_LOG(MQ_SEV_FAILURE, texts.function, texts.openFailedId, L"KLibProcessList::Open Fails with error code [%u]",
           opened.GetCode());
    return WalkEnd::kNotOpened;
  }
  MQ_TRACE(texts.function, texts.iterating);
  bool goOn = true;
  DWORD current = 0;
  for (KLibResult step = list.GetFirst(current); step.Succeeded() && goOn; step = list.GetNext(current)) {
    if (current == 0 || current == systemProcess) {
      continue;
    }
    if (scope.deadline != 0 && GetCurrentTimeMs() >= scope.deadline) {
      MQ_TRACE(texts.function, texts.ranOut);
      return WalkEnd::kRanOut;
    }
    MQ_TRACE(texts.function, texts.gettingExeName, current);
    KLibProcess process;
    LPWSTR path = NULL;
    const Placement placement = ExecutablePlacement(texts, current, scope, process, &path);
    if (placement == Placement::kUnknown && StillRuns(current)) {
      MQ_TRACE(texts.function, texts.exeNameUnreadable, current);
      goOn = visit(current, process, static_cast<const wchar_t*>(NULL), static_cast<const wchar_t*>(NULL));
    }
    if (placement != Placement::kUnderHome) {
      if (path != NULL) {
        HeapFree(GetProcessHeap(), 0, path);
      }
      continue;
    }
    // A process counts as the program its own image is; a name in its arguments says nothing.
    const wchar_t* program = texts.programNamed(FileNameOf(path));
    Owner owner = Owner::kOther;
    if (program == NULL) {
      MQ_TRACE(texts.function, texts.notAProgram, FileNameOf(path), current);
    } else {
      owner = OwnerOf(texts, process, current, path, scope);
    }
    HeapFree(GetProcessHeap(), 0, path);
    if (owner == Owner::kUnknown) {
      MQ_TRACE(texts.function, texts.ownerUnreadable, current);
      goOn = visit(current, process, program, static_cast<const wchar_t*>(NULL));
      continue;
    }
    if (owner != Owner::kCounted) {
      continue;
    }
    MQ_TRACE(texts.function, texts.gettingCommandLine, current);
    LPWSTR commandLine = NULL;
    bool read = false;
    if (texts.readsThroughHandle) {
      read = GetCmdLine(process.GetHandle(), current, &commandLine).Succeeded() && commandLine != NULL;
    } else {
      read = GetCmdLine(current, &commandLine).Succeeded() && commandLine != NULL;
    }
    if (read) {
      MQ_TRACE(texts.function, texts.commandLineIs, current, commandLine);
      goOn = visit(current, process, program, static_cast<const wchar_t*>(commandLine));
    } else if (StillRuns(current)) {
      MQ_TRACE(texts.function, texts.unreadable, current);
      goOn = visit(current, process, program, static_cast<const wchar_t*>(NULL));
    }
    if (commandLine != NULL) {
      HeapFree(GetProcessHeap(), 0, commandLine);
    }
  }
  return WalkEnd::kCompleted;
}

// What a walk needs before it starts: Home resolved (false when it could not be), and the
// accounts when Home names a directory.
bool PrepareWalk(const CWebsphereMQAttrib& attrib, const WalkTexts& texts, WalkScope& scope) {
  scope.deadline = attrib.Deadline;
  if (!ResolveHome(attrib, texts, scope)) {
    return false;
  }
  if (scope.homeExists) {
    LookUpAccounts(attrib, texts, scope);
  }
  return true;
}

// Starts the command server of a queue manager whose other programs all run.
void StartCommandServer(CWebsphereMQAttrib& attrib) {
  const std::wstring command = MQCommandLine(attrib, L"\\bin\\strmqcsv.exe", L" " + attrib.QueueManager);
  MQ_TRACE(kCheck, L"ProcessCheck::Command server not running for [%s], attempting to restart it.",
           attrib.QueueManager.c_str());
  MQ_LOG(MQ_SEV_WARNING, kCheck, 20123, L"Command server not running for [%s], attempting to restart it.",
         attrib.QueueManager.c_str());
  MQ_TRACE(kCheck, L"ProcessCheck::Command server start command is \n [%s] ", command.c_str());
  std::wstring password;
  DecodeAccountPassword(attrib, password);
  CommandOutcome outcome;
  RunAsAccount(attrib, command, NULL, 0, kCommandServerStartMs, password, outcome);
  WipePassword(password);
  if (outcome.status != 0) {
    MQ_TRACE(kCheck, L"Error while executing Command Server start command [%s].", command.c_str());
    MQ_LOG(MQ_SEV_FAILURE, kCheck, 20123, L"Error while executing Command Server start command [%s].",
           command.c_str());
  }
  const CommandReport report = {
      L"Exit code of the WebsphereMQ Command Server start command = [%u] ",
      20124,
      L"Command server start command timed out.",
      L"Command server start command timed out.",
      L"Output of the WebsphereMQ Command server start command = [%s] ",
      0,
      NULL,
  };
  ReportCommandOutcome(kCheck, outcome, report);
}

// Whether the command line is `programName` of the installation in `home` run for this queue
// manager; MatchWebsphereMQProcess with Home given.
int MatchCommandLine(const wchar_t* commandLine, const std::wstring& home, const CWebsphereMQAttrib& attrib,
                     const wchar_t* programName, unsigned char& matched) {
  MQ_TRACE(kMatch, L"MatchWebsphereMQProcess::Inside MatchWebsphereMQProcess()");
  int result = 0;
  matched = 1;
  const size_t length = wcslen(commandLine);
  LPWSTR lowered = static_cast<LPWSTR>(HeapAlloc(GetProcessHeap(), 0, (length + 1) * sizeof(wchar_t)));
  if (lowered == NULL) {
    MQ_TRACE(kMatch, L"Unable to allocate memory for lwrCmdLine.");
    MQ_LOG(MQ_SEV_FAILURE, kMatch, 20104, L"Unable to allocate memory for lwrCmdLine.");
    matched = 0;
    return 1;
  }
  wmemcpy(lowered, commandLine, length);
  lowered[length] = L'\0';
  _wcslwr(lowered);

  do {
    // The command line's own spelling of Home only marks where the arguments begin: which
    // installation a process belongs to was decided by its image's final path, exactly.
    const std::wstring lowerHome = Lowered(home);
    const wchar_t* found = wcsstr(lowered, lowerHome.c_str());
    if (found == NULL) {
      matched = 0;
      break;
    }
    MQ_TRACE(kMatch, L"MatchWebsphereMQProcess::Found <HOME>.");
    const size_t at = static_cast<size_t>(found - lowered);
    if (!(at == 0 || (at == 1 && lowered[0] == L'"')) || !ContinuesInsideHome(home, found[lowerHome.size()])) {
      matched = 0;
      break;
    }
    MQ_TRACE(kMatch, L"MatchWebsphereMQProcess::Found <HOME> at beginning of command line.");
    // The program name as the caller's table spells it, in the command line as it stands.
    const size_t start = lowerHome.size() < length ? lowerHome.size() : length;
    if (wcsstr(commandLine + start, programName) == NULL) {
      matched = 0;
      MQ_TRACE(kMatch, L"MatchWebsphereMQProcess::Not found filter [%s].", programName);
      break;
    }
    MQ_TRACE(kMatch, L"MatchWebsphereMQProcess::Found filter [%s].", programName);
    // The queue manager is looked for only after the installation directory, so that a name such
    // as MQ that also stands inside Home (".../WebSphere MQ") is still found; and with its case,
    // as MQ names are case-sensitive: QM1 and qm1 are two queue managers.
    const wchar_t* afterHome = commandLine + at + lowerHome.size();
    const std::wstring spaced = L" " + attrib.QueueManager;
    const std::wstring dashed = L" -m" + attrib.QueueManager;
    const wchar_t* name = wcsstr(afterHome, spaced.c_str());
    const wchar_t* end = NULL;
    if (name != NULL) {
      MQ_TRACE(kMatch, L"MatchWebsphereMQProcess::Found Queue Manager [%s] string.", spaced.c_str());
      end = name + spaced.size();
    } else {
      name = wcsstr(afterHome, dashed.c_str());
      if (name == NULL) {
        matched = 0;
        break;
      }
      MQ_TRACE(kMatch, L"MatchWebsphereMQProcess::Found Queue Manager [%s] string.", dashed.c_str());
      end = name + dashed.size();
    }
    if (*end != L'\0' && *end != L' ') {
      matched = 0;
      MQ_TRACE(kMatch,
               L"MatchWebsphereMQProcess::Queue Manager [%s] not at end of command line and not followed by space.",
               spaced.c_str());
    }
  } while (false);

  HeapFree(GetProcessHeap(), 0, lowered);
  return result;
}

}  // namespace

int CheckBEAExeName(const wchar_t* path, const CWebsphereMQAttrib& attrib) {
  return LiesUnder(path, attrib.Home) ? 0 : 1;
}

int MatchWebsphereMQProcess(const wchar_t* commandLine, const CWebsphereMQAttrib& attrib, const wchar_t* programName,
                            unsigned char& matched) {
  return MatchCommandLine(commandLine, attrib.Home, attrib, programName, matched);
}

int ProcessCheck(CWebsphereMQAttrib& attrib, DWORD& pid) {
  int result = MQ_STATE_UNKNOWN;
  DWORD found = 0;
  bool failed = false;
  bool undetermined = false;
  KLibProcessList list(false);
  WalkScope scope;
  if (PrepareWalk(attrib, kCheckWalk, scope)) {
    const WalkEnd end = WalkProcessesUnderHome(
        list, scope, kCheckWalk,
        [&](DWORD current, KLibProcess&, const wchar_t* program, const wchar_t* commandLine) {
          if (commandLine == NULL) {
            // It may be one of the queue manager's: offline cannot be told.
            undetermined = true;
            return false;
          }
          unsigned char matched = 0;
          if (MatchCommandLine(commandLine, scope.home, attrib, program, matched) != 0) {
            MQ_TRACE(kCheck, L"MatchWebsphereMQProcess failed.");
            MQ_LOG(MQ_SEV_FAILURE, kCheck, 20102, L"MatchWebsphereMQProcess failed.");
            failed = true;
            return false;
          }
          if (matched == 1) {
            MQ_TRACE(kCheck, L"ProcessCheck::Found matching WebsphereMQ process. [%s] with pid [%d]", program,
                     static_cast<int>(current));
            pid = current;
            found |= BitOf(program);
          }
          return true;
        });
    if (end == WalkEnd::kCompleted && !failed && !undetermined) {
      if (found == kCoreSet || found == kFullSet) {
        if (found == kCoreSet && attrib.CommandServer > 0) {
          StartCommandServer(attrib);
        } else {
          MQ_TRACE(kCheck, L"ProcessCheck::Command server is running for queue manager [%s].",
                   attrib.QueueManager.c_str());
        }
        result = MQ_STATE_ONLINE;
      } else if (found == 0) {
        result = MQ_STATE_OFFLINE;
      } else {
        result = MQ_STATE_PARTIAL;
      }
    }
  }
  list.Close();
  MQ_TRACE(kCheck, L"ProcessCheck::Exiting ProcessCheck() with return code [%d].", result);
  return result;
}

int ProcessKill(CWebsphereMQAttrib& attrib) {
  int result = 0;
  bool undetermined = false;
  std::vector<DWORD> victims;
  std::vector<HANDLE> kept;  // the query handles keep each victim's identity until the kill
  KLibProcessList list(false);
  WalkScope scope;
  WalkEnd end = WalkEnd::kNotOpened;
  if (PrepareWalk(attrib, kKillWalk, scope)) {
    end = WalkProcessesUnderHome(
        list, scope, kKillWalk,
        [&](DWORD current, KLibProcess& process, const wchar_t* program, const wchar_t* commandLine) {
          if (commandLine == NULL) {
            // It may be one of the queue manager's and is left running: the kill cannot report
            // everything ended. Every victim that can be told still goes.
            undetermined = true;
            return true;
          }
          unsigned char matched = 0;
          if (MatchCommandLine(commandLine, scope.home, attrib, program, matched) != 0) {
            MQ_TRACE(kKill, L"MatchWebsphereMQProcess failed.");
            MQ_LOG(MQ_SEV_FAILURE, kKill, 20106, L"MatchWebsphereMQProcess failed.");
            result = 1;
            return false;
          }
          if (matched == 1) {
            MQ_TRACE(kKill, L"ProcessKill::Found matching WebsphereMQ process with pid [%u].", current);
            kept.push_back(process.Detach());
            victims.push_back(current);
          }
          return true;
        });
  }
  if (end == WalkEnd::kNotOpened) {
    result = 1;
  } else if (result == 0) {
    for (DWORD victim : victims) {
      MQ_TRACE(kKill, L"ProcessKill::Going to terminate WebsphereMQ process which has the pid [%u].", victim);
      HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, victim);
      if (process == NULL) {
        const DWORD error = GetLastError();
        MQ_TRACE(kKill, L"OpenProcess() for process [%u] failed with error [%u].", victim, error);
        MQ_LOG(MQ_SEV_FAILURE, kKill, 20108, L"OpenProcess() for process [%u] failed with error [%u].", victim,
               error);
        continue;
      }
      if (TerminateProcess(process, 0xFFFFFFFF)) {
        MQ_TRACE(kKill, L"TerminateProcess() for process [%u] succeeded.", victim);
        MQ_LOG(MQ_SEV_NOTICE, kKill, 20110, L"TerminateProcess() for process [%u] succeeded.", victim);
      } else {
        const DWORD error = GetLastError();
        MQ_TRACE(kKill, L"TerminateProcess() for process [%u] failed with error [%u].", victim, error);
        MQ_LOG(MQ_SEV_FAILURE, kKill, 20109, L"TerminateProcess() for process [%u] failed with error [%u].", victim,
               error);
      }
      CloseHandle(process);
    }
    Sleep(kAfterKillWaitMs);
    if (undetermined || end == WalkEnd::kRanOut) {
      result = 1;
    }
  }
  for (HANDLE handle : kept) {
    CloseHandle(handle);
  }
  list.Close();
  victims.clear();
  MQ_TRACE(kKill, L"Exiting ProcessKill() with return code [%d].", result);
  return result;
}

// ---- Commands as the resource's account ----

std::wstring MQCommandLine(const CWebsphereMQAttrib& attrib, const wchar_t* program, const std::wstring& arguments) {
  return CommandLineOf(attrib.Home + program, arguments);
}

void ReportCommandOutcome(const char* function, const CommandOutcome& outcome, const CommandReport& report) {
  MQ_TRACE(function, report.exitCodeTrace, outcome.exitCode);
  if (outcome.timedOut) {
    MQ_TRACE(function, report.timedOutTrace);
    MQ_LOG(MQ_SEV_FAILURE, function, report.timedOutId, report.timedOutLog);
  }
  if (outcome.hasOutput) {
    MQ_TRACE(function, report.outputTrace, outcome.output.c_str());
    if (report.outputLog != NULL) {
      MQ_LOG(MQ_SEV_NOTICE, function, report.outputId, report.outputLog, outcome.output.c_str());
    }
  }
}

void DecodeAccountPassword(const CWebsphereMQAttrib& attrib, std::wstring& password) {
  std::string clearText;
  DecryptPassword(attrib.MQPasswordA, clearText);
  AnsiToWide(clearText.c_str(), password);
  if (!clearText.empty()) {
    SecureZeroMemory(&clearText[0], clearText.size());
  }
}

void WipePassword(std::wstring& password) {
  if (!password.empty()) {
    SecureZeroMemory(&password[0], password.size() * sizeof(wchar_t));
  }
  password.clear();
}

void RunAsAccount(const CWebsphereMQAttrib& attrib, const std::wstring& commandLine, const char* input,
                  int inputLength, int timeout, const std::wstring& password, CommandOutcome& outcome,
                  bool inJob) {
  char* output = NULL;
  DWORD outputSize = 0;
  outcome.status = ACECreateProcess(commandLine.c_str(), input, inputLength, &output, outputSize, outcome.exitCode,
                                    timeout, outcome.timedOut, attrib.MQDomain.c_str(), attrib.MQUser.c_str(),
                                    password.c_str(), inJob, attrib.Deadline);
  if (output != NULL) {
    outcome.hasOutput = true;
    AnsiToWide(output, outcome.output);
    delete[] output;
  }
}

// ---- Deeper monitors ----

namespace {
const char kSecondLevel[] = "SecondLevelMonitor";
const char kMonitorProgram[] = "MonitorProgram";

// What the command interpreter is fed: each line keeps its blank before the line feed, and no
// terminating NUL is sent.
const char kPingInput[] = "ping qmgr \nend \n";
const int kPingInputLength = sizeof kPingInput - 1;
}  // namespace

int SecondLevelMonitor(CWebsphereMQAttrib& attrib, int allotment) {
  int result = MQ_STATE_UNKNOWN;
  const std::wstring command = MQCommandLine(attrib, L"\\bin\\runmqsc.exe", L" " + attrib.QueueManager);
  std::wstring password;
  do {
    if (ArgsValidSecondLevelMonitor(attrib) != 0) {
      MQ_TRACE(kSecondLevel, L"Attributes required for SecondLevelMonitor could not be validated.");
      MQ_LOG(MQ_SEV_FAILURE, kSecondLevel, 20042, L"Attributes required for SecondLevelMonitor could not be validated.");
      break;
    }
    DecodeAccountPassword(attrib, password);
    MQ_TRACE(kSecondLevel,
             L"SecondLevelMonitor::Going to execute Second Level monitoring command in a separate process.");
    CommandOutcome outcome;
    RunAsAccount(attrib, command, kPingInput, kPingInputLength, allotment, password, outcome, true);
    if (outcome.status != 0) {
      MQ_TRACE(kSecondLevel, L"Error while Executing command [%s] for SecondLevelMonitor.", command.c_str());
      MQ_LOG(MQ_SEV_FAILURE, kSecondLevel, 20045, L"Error while Executing WebSphereMQ command [%s] for SecondLevelMonitor.",
             command.c_str());
      break;
    }
    if (outcome.timedOut) {
      MQ_TRACE(kSecondLevel, L"SecondLevelMonitor command timed out.");
      MQ_LOG(MQ_SEV_FAILURE, kSecondLevel, 20046, L"SecondLevelMonitor monitor command timed out.");
      break;
    }
    // The interpreter's exit code alone decides; what it printed is only traced.
    if (outcome.hasOutput) {
      MQ_TRACE(kSecondLevel, L"Output of the WebsphereMQ Second level monitor command = [%s] ",
               outcome.output.c_str());
    }
    if (outcome.exitCode == 0) {
      result = MQ_STATE_ONLINE;
      MQ_TRACE(kSecondLevel, L"Second Level Monitor executed successfully with return code [%u]", outcome.exitCode);
    } else {
      result = MQ_STATE_OFFLINE;
      MQ_LOG(MQ_SEV_NOTICE, kSecondLevel, 20047, L"Second Level Monitor failed with return code [%u]",
             outcome.exitCode);
      MQ_TRACE(kSecondLevel, L"Second Level Monitor failed with return code [%u]", outcome.exitCode);
    }
  } while (false);
  WipePassword(password);
  MQ_TRACE(kSecondLevel, L"SecondLevelMonitor::Exiting with return code [%d].", result);
  return result;
}

int MonitorProgram(CWebsphereMQAttrib& attrib, int allotment) {
  int result = MQ_STATE_UNKNOWN;
  std::wstring password;
  DecodeAccountPassword(attrib, password);
  MQ_TRACE(kMonitorProgram, L"MonitorProgram::Going to execute MonitorProgram in a separate process.");
  // The program is the user's own: its command line runs as written.
  CommandOutcome outcome;
  RunAsAccount(attrib, attrib.MonitorProgram, NULL, 0, allotment, password, outcome, true);
  WipePassword(password);
  if (outcome.status != 0) {
    MQ_TRACE(kMonitorProgram, L"Error while Executing MonitorProgram [%s].", attrib.MonitorProgram.c_str());
    MQ_LOG(MQ_SEV_FAILURE, kMonitorProgram, 20032, L"Error while Executing MonitorProgram [%s].",
           attrib.MonitorProgram.c_str());
  } else if (outcome.timedOut) {
    MQ_TRACE(kMonitorProgram, L"MonitorProgram [%s] timed out.", attrib.MonitorProgram.c_str());
    MQ_LOG(MQ_SEV_FAILURE, kMonitorProgram, 20033, L"MonitorProgram [%s] timed out.", attrib.MonitorProgram.c_str());
  } else {
    result = static_cast<int>(outcome.exitCode);
  }
  MQ_TRACE(kMonitorProgram, L"MonitorProgram::Exiting with return code [%d].", result);
  return result;
}
