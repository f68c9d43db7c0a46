// Attribute validation: required values, the MQ version, the log level, the installation
// directory and the MQ programs that each entry point runs.
#include "webspheremqutil.h"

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
