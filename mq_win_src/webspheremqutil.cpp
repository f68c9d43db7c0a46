// Attribute validation: required values, the MQ version, the log level, the installation
// directory and the MQ programs that each entry point runs; and the identification of one queue
// manager's processes in the process table.
#include "webspheremqutil.h"

#include <vector>

#include "LibProcess.h"
#include "LibProcessList.h"
#include "webspheremq.h"

#include "webspheremqlog.h"
#include "winplat/win32.h"
#include "winutil.h"

namespace {
const char kModule[] = "webspheremqutil";
const char kArgsValid[] = "ArgsValid";

// Reports a missing or unusable attribute; every check of a stage runs, so one call lists them all.
void ReportAttribute(const wchar_t* text) {
  MQ_TRACE(kArgsValid, text);
  MQ_LOG(MQ_SEV_FAILURE, kArgsValid, 20072, text);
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

  // Every entry point needs the installation and the queue manager.
  if (attrib.Home.empty()) {
    ReportAttribute(L"Please specify value of HOME Attribute.");
    result = 1;
  }
  if (attrib.QueueManager.empty()) {
    ReportAttribute(L"Please specify value of QueueManager Attribute.");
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

// The executable path of `pid` when it lies under Home; false when the process is not of this
// installation or cannot be read (the library traced why).
bool IsUnderHome(const char* function, DWORD pid, const CWebsphereMQAttrib& attrib) {
  LPWSTR path = NULL;
  KLibResult exe = KLibProcess::GetExeName(pid, &path);
  if (exe.Failed() || path == NULL) {
    return false;
  }
  if (function == kCheck) {
    MQ_TRACE(function, L"ProcessCheck::Checking ExeName [%s].", path);
  } else {
    MQ_TRACE(function, L"ProcessKill::Checking ExeName [%s].", path);
  }
  const int outside = CheckBEAExeName(path, attrib);
  HeapFree(GetProcessHeap(), 0, path);
  return outside == 0;
}

// Starts the command server of a queue manager whose other programs all run.
void StartCommandServer(CWebsphereMQAttrib& attrib) {
  const std::wstring command = attrib.Home + L"\\bin\\strmqcsv.exe " + attrib.QueueManager;
  MQ_TRACE(kCheck, L"ProcessCheck::Command server not running for [%s], attempting to restart it.",
           attrib.QueueManager.c_str());
  MQ_LOG(MQ_SEV_WARNING, kCheck, 20123, L"Command server not running for [%s], attempting to restart it.",
         attrib.QueueManager.c_str());
  MQ_TRACE(kCheck, L"ProcessCheck::Command server start command is \n [%s] ", command.c_str());
  std::string clearPassword;
  DecryptPassword(attrib.MQPasswordA, clearPassword);
  std::wstring password;
  AnsiToWide(clearPassword.c_str(), password);
  SecureZeroMemory(&clearPassword[0], clearPassword.size());
  char* output = NULL;
  DWORD outputSize = 0;
  DWORD exitCode = 0;
  bool timedOut = false;
  const int status = ACECreateProcess(command.c_str(), NULL, 0, &output, outputSize, exitCode, kCommandServerStartMs,
                                      timedOut, attrib.MQDomain.c_str(), attrib.MQUser.c_str(), password.c_str());
  SecureZeroMemory(&password[0], password.size() * sizeof(wchar_t));
  if (status != 0) {
    MQ_TRACE(kCheck, L"Error while executing Command Server start command [%s].", command.c_str());
    MQ_LOG(MQ_SEV_FAILURE, kCheck, 20123, L"Error while executing Command Server start command [%s].",
           command.c_str());
  }
  MQ_TRACE(kCheck, L"Exit code of the WebsphereMQ Command Server start command = [%u] ", exitCode);
  if (timedOut) {
    MQ_TRACE(kCheck, L"Command server start command timed out.");
    MQ_LOG(MQ_SEV_FAILURE, kCheck, 20124, L"Command server start command timed out.");
  }
  if (output != NULL) {
    std::wstring text;
    AnsiToWide(output, text);
    MQ_TRACE(kCheck, L"Output of the WebsphereMQ Command server start command = [%s] ", text.c_str());
    delete[] output;
  }
}

}  // namespace

int CheckBEAExeName(const wchar_t* path, const CWebsphereMQAttrib& attrib) {
  if (path == NULL) {
    return 1;
  }
  const std::wstring lowerPath = Lowered(path);
  const std::wstring lowerHome = Lowered(attrib.Home);
  return lowerPath.compare(0, lowerHome.size(), lowerHome) == 0 ? 0 : 1;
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
    if (!(at == 0 || (at == 1 && lowered[0] == L'"'))) {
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
    // as MQ that also stands inside Home (".../WebSphere MQ") is still found.
    const wchar_t* afterHome = lowered + at + home.size();
    const std::wstring spaced = Lowered(L" " + attrib.QueueManager);
    const std::wstring dashed = Lowered(L" -m" + attrib.QueueManager);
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
  const DWORD systemProcess = SystemProcessId();
  KLibProcessList list(false);
  KLibResult opened = list.Open();
  if (opened.Failed()) {
    MQ_TRACE(kCheck, L"KLibProcessList::Open Fails with error code [%u]", opened.GetCode());
    MQ_LOG(MQ_SEV_FAILURE, kCheck, 20101, L"KLibProcessList::Open Fails with error code [%u]", opened.GetCode());
  } else {
    bool failed = false;
    MQ_TRACE(kCheck, L"ProcessCheck::Iterating through Process table.");
    DWORD current = 0;
    for (KLibResult step = list.GetFirst(current); step.Succeeded() && !failed; step = list.GetNext(current)) {
      if (current == 0 || current == systemProcess) {
        continue;
      }
      MQ_TRACE(kCheck, L"ProcessCheck::Getting ExeName for process with pid [%u].", current);
      if (!IsUnderHome(kCheck, current, attrib)) {
        continue;
      }
      MQ_TRACE(kCheck, L"ProcessCheck::Getting command line for process with pid [%u].", current);
      LPWSTR commandLine = NULL;
      KLibResult read = GetCmdLine(current, &commandLine);
      if (read.Failed() || commandLine == NULL) {
        continue;
      }
      MQ_TRACE(kCheck, L"ProcessCheck::Command line for process with pid [%u] is [%s].", current, commandLine);
      for (const CheckedProgram& program : kCheckedPrograms) {
        unsigned char matched = 0;
        if (MatchWebsphereMQProcess(commandLine, attrib, program.name, matched) != 0) {
          MQ_TRACE(kCheck, L"MatchWebsphereMQProcess failed.");
          MQ_LOG(MQ_SEV_FAILURE, kCheck, 20102, L"MatchWebsphereMQProcess failed.");
          failed = true;
          break;
        }
        if (matched == 1) {
          MQ_TRACE(kCheck, L"ProcessCheck::Found matching WebsphereMQ process. [%s] with pid [%d]", program.name,
                   static_cast<int>(current));
          pid = current;
          found |= program.bit;
        }
      }
      HeapFree(GetProcessHeap(), 0, commandLine);
    }
    if (!failed) {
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
  std::vector<DWORD> victims;
  std::vector<HANDLE> kept;  // the query handles keep each victim's identity until the kill
  const DWORD systemProcess = SystemProcessId();
  KLibProcessList list(false);
  MQ_TRACE(kKill, L"ProcessKill::Opening Process table.");
  KLibResult opened = list.Open();
  if (opened.Failed()) {
    MQ_TRACE(kKill, L"KLibProcessList::Open Fails with error code [%u]", opened.GetCode());
    MQ_LOG(MQ_SEV_FAILURE, kKill, 20105, L"KLibProcessList::Open Fails with error code [%u]", opened.GetCode());
    result = 1;
  } else {
    MQ_TRACE(kKill, L"ProcessKill::Iterating through Process table.");
    DWORD current = 0;
    for (KLibResult step = list.GetFirst(current); step.Succeeded() && result == 0; step = list.GetNext(current)) {
      if (current == 0 || current == systemProcess) {
        continue;
      }
      MQ_TRACE(kKill, L"ProcessKill::Getting ExeName for process with pid [%u].", current);
      if (!IsUnderHome(kKill, current, attrib)) {
        continue;
      }
      MQ_TRACE(kKill, L"ProcessKill::Getting command line for process with pid [%u].", current);
      HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, current);
      if (process == NULL) {
        MQ_TRACE(kKill, L"OpenProcess failed for process [%u] with code [%u].\n", current, GetLastError());
        continue;
      }
      LPWSTR commandLine = NULL;
      KLibResult read = GetCmdLine(process, current, &commandLine);
      if (read.Failed() || commandLine == NULL) {
        CloseHandle(process);
        continue;
      }
      MQ_TRACE(kKill, L"ProcessKill::Command line for process with pid [%u] is [%s].", current, commandLine);
      bool victim = false;
      for (const wchar_t* program : kKilledPrograms) {
        unsigned char matched = 0;
        if (MatchWebsphereMQProcess(commandLine, attrib, program, matched) != 0) {
          MQ_TRACE(kKill, L"MatchWebsphereMQProcess failed.");
          MQ_LOG(MQ_SEV_FAILURE, kKill, 20106, L"MatchWebsphereMQProcess failed.");
          result = 1;
          break;
        }
        if (matched == 1) {
          MQ_TRACE(kKill, L"ProcessKill::Found matching WebsphereMQ process with pid [%u].", current);
          victim = true;
          break;
        }
      }
      if (victim && result == 0) {
        kept.push_back(process);
        victims.push_back(current);
      } else {
        CloseHandle(process);
      }
      HeapFree(GetProcessHeap(), 0, commandLine);
    }
    if (result == 0) {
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
  const std::wstring command = attrib.Home + L"\\bin\\runmqsc.exe " + attrib.QueueManager;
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
