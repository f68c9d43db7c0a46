// The attribute record: defaults, decoding of the framework's argument list, and its trace.
#include "webspheremqattrib.h"

#include <cstdlib>

#include "webspheremqlog.h"
#include "winplat/win32.h"
#include "winutil.h"

namespace {
const char kModule[] = "webspheremqattrib";
const char kParse[] = "CWebsphereMQAttrib::ParseAttrib";

// Stores one text attribute in wide form and its narrow copy.
void StoreText(const wchar_t* value, std::wstring& wide, std::string& narrow) {
  wide.assign(value);
  WideToAnsi(wide.c_str(), narrow);
}

typedef CWebsphereMQAttrib Attrib;
}  // namespace

const CWebsphereMQAttrib::Field CWebsphereMQAttrib::kFields[] = {
    {"ResLogLevel", kText, &Attrib::ResLogLevel, &Attrib::ResLogLevelA, NULL, "INFO"},
    {"State", kInteger, NULL, NULL, &Attrib::State, "0"},
    {"IState", kInteger, NULL, NULL, &Attrib::IState, "0"},
    {"QueueManager", kText, &Attrib::QueueManager, &Attrib::QueueManagerA, NULL, ""},
    {"CommandServer", kInteger, NULL, NULL, &Attrib::CommandServer, "0"},
    {"MQDomain", kText, &Attrib::MQDomain, &Attrib::MQDomainA, NULL, ""},
    {"MQUser", kText, &Attrib::MQUser, &Attrib::MQUserA, NULL, ""},
    {"MQPassword", kText, &Attrib::MQPassword, &Attrib::MQPasswordA, NULL, ""},
    {"MQVer", kText, &Attrib::MQVer, &Attrib::MQVerA, NULL, "6.0"},
    {"Home", kText, &Attrib::Home, &Attrib::HomeA, NULL, ""},
    {"SecondLevelMonitor", kInteger, NULL, NULL, &Attrib::SecondLevelMonitor, "1"},
    {"MonitorProgram", kText, &Attrib::MonitorProgram, &Attrib::MonitorProgramA, NULL, ""},
};

extern const int kArgListEntries =
    static_cast<int>(sizeof CWebsphereMQAttrib::kFields / sizeof CWebsphereMQAttrib::kFields[0]);

// The initial values are ASCII: each is widened character by character, with no call into the
// platform, so that a record may be made before the agent is set up.
CWebsphereMQAttrib::CWebsphereMQAttrib() : Deadline(0) {
  for (int i = 0; i < kArgListEntries; ++i) {
    const Field& field = kFields[i];
    const std::string initial(field.initial);
    if (field.kind == kInteger) {
      this->*field.integer = atoi(field.initial);
    } else {
      this->*field.narrow = initial;
      (this->*field.wide).assign(initial.begin(), initial.end());
    }
  }
}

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
  if (KivoAgEncodeString(0, resourceName, static_cast<unsigned int>(strlen(resourceName) + 1), 1, &wideName,
                         &wideLength) != 0) {
    MQ_TRACE(kParse, L"Failed to convert(encode) resource name.");
    MQ_LOG(MQ_SEV_FAILURE, kParse, 20199, L"Failed to convert(encode) resource name.");
    result = 1;
  } else {
    StoreText(wideName, ResourceName, ResourceNameA);
    if (KivoAgGetEncodedArgList(0, argList, 1, &values) != 0) {
      MQ_TRACE(kParse, L"Failed to convert(encode) the argument list.");
      MQ_LOG(MQ_SEV_FAILURE, kParse, 20200, L"Failed to convert(encode) the argument list.");
      result = 1;
    } else {
      // A list that stops short would be read past its end: it counts as one that cannot be converted.
      int count = 0;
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
        for (int i = 0; i < kArgListEntries; ++i) {
          const Field& field = kFields[i];
          if (field.kind == kInteger) {
            this->*field.integer = _wtoi(values[i]);
          } else {
            StoreText(values[i], this->*field.wide, this->*field.narrow);
          }
        }
      }
    }
  }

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
  // The documented layout, in its own order (MQUser before MQDomain): an entry added to kFields is
  // added here by hand. The password is never shown, whatever it holds.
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
