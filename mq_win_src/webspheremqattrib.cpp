// The attribute record: defaults, decoding of the framework's argument list, and its trace.
#include "webspheremqattrib.h"

#include "webspheremqlog.h"
#include "winplat/win32.h"
#include "winutil.h"

namespace {
const char kModule[] = "webspheremqattrib";
const char kParse[] = "CWebsphereMQAttrib::ParseAttrib";

// Stores one text attribute in wide form and its narrow copy.
void StoreText(const wchar_t* value, std::wstring& wide, std::string& narrow) {
  // `value` must not be null. ParseAttrib checks all the entries it needs before it stores the
  // first of them.
  wide.assign(value);
  WideToAnsi(wide.c_str(), narrow);
}
}  // namespace

// The defaults matter when parsing fails, since the wrappers still consult ResLogLevel afterwards.
// Texts not listed here start empty, and the wide and narrow defaults must agree.
CWebsphereMQAttrib::CWebsphereMQAttrib()
    : ResLogLevelA("INFO"),
      MQVerA("6.0"),
      ResLogLevel(L"INFO"),
      MQVer(L"6.0"),
      CommandServer(0),
      SecondLevelMonitor(1),
      State(0),
      IState(0),
      Deadline(0) {}

CWebsphereMQAttrib::~CWebsphereMQAttrib() {}

// Used by ArgsValid when an online call carries a level other than INFO or TRACE. Both forms
// change together so that they cannot differ.
void CWebsphereMQAttrib::SetDefaultResLogLevel() {
  ResLogLevel.assign(L"INFO");
  ResLogLevelA.assign("INFO");
}

int CWebsphereMQAttrib::ParseAttrib(const char* resourceName, KivoAgArgList argList) {
  if (resourceName == NULL || argList == NULL) {
    MQ_LOG(MQ_SEV_FAILURE, kParse, 20198, L"Resource name or the argument list received from the engine is empty.");
    MQ_TRACE(kParse, L"Resource name or the argument list received from the engine is empty.");
    return 1;
  }

  int result = 0;
  wchar_t* wideName = NULL;
  wchar_t** values = NULL;
  unsigned int wideLength = 0;
  // The length includes the terminating NUL, so the converted name is terminated too and can be
  // stored as a plain string.
  if (KivoAgEncodeString(0, resourceName, static_cast<unsigned int>(strlen(resourceName) + 1), 1, &wideName,
                         &wideLength) != 0) {
    MQ_TRACE(kParse, L"Failed to convert(encode) resource name.");
    MQ_LOG(MQ_SEV_FAILURE, kParse, 20199, L"Failed to convert(encode) resource name.");
    result = 1;
  } else {
    // Stored before the list is converted, so the record knows its resource even when a later step
    // fails.
    StoreText(wideName, ResourceName, ResourceNameA);
    if (KivoAgGetEncodedArgList(0, argList, 1, &values) != 0) {
      MQ_TRACE(kParse, L"Failed to convert(encode) the argument list.");
      MQ_LOG(MQ_SEV_FAILURE, kParse, 20200, L"Failed to convert(encode) the argument list.");
      result = 1;
    } else {
      // A list that stops short would be read past its end: it counts as one that cannot be converted.
      int count = 0;
      // The bound is tested before the entry, so no more than twelve entries are looked at and
      // further ones are ignored. A list of 11 stops with `count` at 11 and is refused before any
      // attribute is stored.
      while (count < kArgListEntries && values[count] != NULL) {
        ++count;
      }
      if (count < kArgListEntries) {
        MQ_TRACE(kParse, L"CWebsphereMQAttrib::ParseAttrib::The argument list holds [%d] entries, [%d] are needed.",
                 count, kArgListEntries);
        MQ_TRACE(kParse, L"Failed to convert(encode) the argument list.");
        MQ_LOG(MQ_SEV_FAILURE, kParse, 20200, L"Failed to convert(encode) the argument list.");
        result = 1;
      } else {
        StoreText(values[0], ResLogLevel, ResLogLevelA);
        // _wtoi gives 0 for text that is no number. An unreadable SecondLevelMonitor thus becomes
        // 0, not its default of 1.
        State = _wtoi(values[1]);
        IState = _wtoi(values[2]);
        StoreText(values[3], QueueManager, QueueManagerA);
        CommandServer = _wtoi(values[4]);
        StoreText(values[5], MQDomain, MQDomainA);
        StoreText(values[6], MQUser, MQUserA);
        StoreText(values[7], MQPassword, MQPasswordA);
        StoreText(values[8], MQVer, MQVerA);
        StoreText(values[9], Home, HomeA);
        SecondLevelMonitor = _wtoi(values[10]);
        StoreText(values[11], MonitorProgram, MonitorProgramA);
      }
    }
  }

  // Both pointers start as NULL, so this one exit serves each outcome and releases just what was
  // obtained. The fields hold their own copies by now.
  if (wideName != NULL) {
    KivoAgDeleteMem(wideName);
  }
  if (values != NULL) {
    KivoAgDelEncodedArgList(values);
  }
  return result;
}

// The values must follow the order of the format, which differs from that of the argument list:
// here MQUser comes before MQDomain.
int CWebsphereMQAttrib::PrintAttrib() {
  // The password is never shown, whatever it holds.
  MQ_TRACE("CWebsphereMQAttrib::PrintAttrib",
           L"Values of attributes are as follows: \n"
           L"                        ResLogLevel = [%s] State = [%d] IState = [%d] \n"
           L"                        QueueManager = [%s] CommandServer = [%d] MQUser = [%s] \n"
           L"                        MQDomain = [%s]\tMQPassword = [%s] \n"
           L"                        MQVer = [%s]  Home = [%s] secondLevelMonitor = [%d] \n"
           L"                        MonitorProgram = [%s] ",
           ResLogLevel.c_str(), State, IState, QueueManager.c_str(), CommandServer, MQUser.c_str(), MQDomain.c_str(),
           L"********", MQVer.c_str(), Home.c_str(), SecondLevelMonitor, MonitorProgram.c_str());
  return 0;
}
