// Attribute validation: required values, the MQ version, the log level, the installation
// directory and the MQ programs that each entry point runs; and the identification of one queue
// manager's processes in the process table.
#include "webspheremqutil.h"

#include <vector>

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
const wchar_t* const kKilledPrograms[] = {
    L"amqzmuc0.exe", L"amqzxma0.exe", L"amqzlaa0.exe", L"amqzlsa0.exe", L"amqzmgr0.exe",
    L"amqzmur0.exe", L"amqrmppa.exe", L"amqrrmfa.exe", L"amqzdmaa.exe", L"amqpcsea.exe",
    L"amqxssvn.exe", L"amqztrcn.exe", L"runmqsc.exe",  L"amqzllp0.exe",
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

// The texts of one walk of the process table, each step's own, under the walker's function name.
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
  bool opensProcess;  // the walker opens each process itself and hands its query handle on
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
    true,
};

// Whether a failure is the system's want of descriptors or memory: it says nothing about the
// process that was asked about.
bool IsShortage(const KLibResult& failure) {
  const DWORD code = failure.GetCode();
  return failure.GetKind() == KLIB_KIND_WIN32 &&
         (code == ERROR_TOO_MANY_OPEN_FILES || code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_OUTOFMEMORY);
}

enum class Placement { kOutside, kUnderHome, kUnknown };

// Where the executable of `pid` lies. A process whose path cannot be read is outside (the library
// traced why: it ended, or it is no process the agent may look into), unless only a shortage kept
// the path from being read: then it is unknown.
Placement ExecutablePlacement(const WalkTexts& texts, DWORD pid, const CWebsphereMQAttrib& attrib) {
  LPWSTR path = NULL;
  KLibResult exe = KLibProcess::GetExeName(pid, &path);
  if (exe.Failed() || path == NULL) {
    return exe.Failed() && IsShortage(exe) ? Placement::kUnknown : Placement::kOutside;
  }
  MQ_TRACE(texts.function, texts.checkingExeName, path);
  const int outside = CheckBEAExeName(path, attrib);
  HeapFree(GetProcessHeap(), 0, path);
  return outside == 0 ? Placement::kUnderHome : Placement::kOutside;
}

// The walk that the process check and the kill share: opens the table and hands every process
// whose program lies under Home to `visit(pid, process, commandLine)`, which answers whether the
// walk goes on. `process` is the query handle when the walker opened the process itself; `visit`
// keeps it by setting it to null. A running process that may be one of the queue manager's but
// cannot be told apart (its command line cannot be read, or a shortage kept its path from being
// read) is handed on with a null command line. One that has ended meanwhile is passed over. False
// when the table could not be opened (reported).
template <class Visit>
bool WalkProcessesUnderHome(KLibProcessList& list, const CWebsphereMQAttrib& attrib, const WalkTexts& texts,
                            Visit visit) {
  const DWORD systemProcess = SystemProcessId();
  if (texts.opening != NULL) {
    MQ_TRACE(texts.function, texts.opening);
  }
  KLibResult opened = list.Open();
  if (opened.Failed()) {
    MQ_TRACE(texts.function, L"KLibProcessList::Open Fails with error code [%u]", opened.GetCode());
    MQ_LOG(MQ_SEV_FAILURE, texts.function, texts.openFailedId, L"KLibProcessList::Open Fails with error code [%u]",
           opened.GetCode());
    return false;
  }
  MQ_TRACE(texts.function, texts.iterating);
  bool goOn = true;
  DWORD current = 0;
  for (KLibResult step = list.GetFirst(current); step.Succeeded() && goOn; step = list.GetNext(current)) {
    if (current == 0 || current == systemProcess) {
      continue;
    }
    MQ_TRACE(texts.function, texts.gettingExeName, current);
    const Placement placement = ExecutablePlacement(texts, current, attrib);
    if (placement == Placement::kUnknown && StillRuns(current)) {
      MQ_TRACE(texts.function, texts.exeNameUnreadable, current);
      HANDLE none = NULL;
      goOn = visit(current, none, static_cast<const wchar_t*>(NULL));
    }
    if (placement != Placement::kUnderHome) {
      continue;
    }
    MQ_TRACE(texts.function, texts.gettingCommandLine, current);
    HANDLE process = NULL;
    LPWSTR commandLine = NULL;
    bool read = false;
    if (texts.opensProcess) {
      process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, current);
      if (process == NULL) {
        MQ_TRACE(texts.function, L"OpenProcess failed for process [%u] with code [%u].\n", current, GetLastError());
      } else {
        read = GetCmdLine(process, current, &commandLine).Succeeded() && commandLine != NULL;
      }
    } else {
      read = GetCmdLine(current, &commandLine).Succeeded() && commandLine != NULL;
    }
    if (read) {
      MQ_TRACE(texts.function, texts.commandLineIs, current, commandLine);
      goOn = visit(current, process, static_cast<const wchar_t*>(commandLine));
    } else if (StillRuns(current)) {
      MQ_TRACE(texts.function, texts.unreadable, current);
      goOn = visit(current, process, static_cast<const wchar_t*>(NULL));
    }
    if (commandLine != NULL) {
      HeapFree(GetProcessHeap(), 0, commandLine);
    }
    if (process != NULL) {
      CloseHandle(process);
    }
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

}  // namespace

int CheckBEAExeName(const wchar_t* path, const CWebsphereMQAttrib& attrib) {
  if (path == NULL) {
    return 1;
  }
  const std::wstring lowerPath = Lowered(path);
  const std::wstring lowerHome = Lowered(attrib.Home);
  if (lowerPath.compare(0, lowerHome.size(), lowerHome) != 0) {
    return 1;
  }
  return ContinuesInsideHome(attrib.Home, path[lowerHome.size()]) ? 0 : 1;
}

int MatchWebsphereMQProcess(const wchar_t* commandLine, const CWebsphereMQAttrib& attrib, const wchar_t* programName,
                            unsigned char& matched) {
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
    const std::wstring home = Lowered(attrib.Home);
    const wchar_t* found = wcsstr(lowered, home.c_str());
    if (found == NULL) {
      matched = 0;
      break;
    }
    MQ_TRACE(kMatch, L"MatchWebsphereMQProcess::Found <HOME>.");
    const size_t at = static_cast<size_t>(found - lowered);
    if (!(at == 0 || (at == 1 && lowered[0] == L'"')) || !ContinuesInsideHome(attrib.Home, found[home.size()])) {
      matched = 0;
      break;
    }
    MQ_TRACE(kMatch, L"MatchWebsphereMQProcess::Found <HOME> at beginning of command line.");
    // The program name as the caller's table spells it, in the command line as it stands.
    const size_t start = home.size() < length ? home.size() : length;
    if (wcsstr(commandLine + start, programName) == NULL) {
      matched = 0;
      MQ_TRACE(kMatch, L"MatchWebsphereMQProcess::Not found filter [%s].", programName);
      break;
    }
    MQ_TRACE(kMatch, L"MatchWebsphereMQProcess::Found filter [%s].", programName);
    // The queue manager is looked for only after the installation directory, so that a name such
    // as MQ that also stands inside Home (".../WebSphere MQ") is still found; and with its case,
    // as MQ names are case-sensitive: QM1 and qm1 are two queue managers.
    const wchar_t* afterHome = commandLine + at + home.size();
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

int ProcessCheck(CWebsphereMQAttrib& attrib, DWORD& pid) {
  int result = MQ_STATE_UNKNOWN;
  DWORD found = 0;
  bool failed = false;
  bool undetermined = false;
  KLibProcessList list(false);
  const bool walked = WalkProcessesUnderHome(
      list, attrib, kCheckWalk, [&](DWORD current, HANDLE&, const wchar_t* commandLine) {
        if (commandLine == NULL) {
          // It may be one of the queue manager's: offline cannot be told.
          undetermined = true;
          return false;
        }
        for (const CheckedProgram& program : kCheckedPrograms) {
          unsigned char matched = 0;
          if (MatchWebsphereMQProcess(commandLine, attrib, program.name, matched) != 0) {
            MQ_TRACE(kCheck, L"MatchWebsphereMQProcess failed.");
            MQ_LOG(MQ_SEV_FAILURE, kCheck, 20102, L"MatchWebsphereMQProcess failed.");
            failed = true;
            return false;
          }
          if (matched == 1) {
            MQ_TRACE(kCheck, L"ProcessCheck::Found matching WebsphereMQ process. [%s] with pid [%d]", program.name,
                     static_cast<int>(current));
            pid = current;
            found |= program.bit;
          }
        }
        return true;
      });
  if (walked && !failed && !undetermined) {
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
  const bool walked = WalkProcessesUnderHome(
      list, attrib, kKillWalk, [&](DWORD current, HANDLE& process, const wchar_t* commandLine) {
        if (commandLine == NULL) {
          // It may be one of the queue manager's and is left running: the kill cannot report
          // everything ended. Every victim that can be told still goes.
          undetermined = true;
          return true;
        }
        for (const wchar_t* program : kKilledPrograms) {
          unsigned char matched = 0;
          if (MatchWebsphereMQProcess(commandLine, attrib, program, matched) != 0) {
            MQ_TRACE(kKill, L"MatchWebsphereMQProcess failed.");
            MQ_LOG(MQ_SEV_FAILURE, kKill, 20106, L"MatchWebsphereMQProcess failed.");
            result = 1;
            return false;
          }
          if (matched == 1) {
            MQ_TRACE(kKill, L"ProcessKill::Found matching WebsphereMQ process with pid [%u].", current);
            kept.push_back(process);
            process = NULL;
            victims.push_back(current);
            return true;
          }
        }
        return true;
      });
  if (!walked) {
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
    if (undetermined) {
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
                                    password.c_str(), inJob);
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
