// The agent's words as the host reads them back: its message ids and functions, its helper module,
// and the process check's exit trace with the state code it carries.
#include "agent_words.h"

#include <cstdlib>

#include "kivoagfw.h"

namespace kivoagent::agent_words {

namespace {

// Messages that say the agent refused the attributes it was given: the umbrellas of a monitor and
// of an online, each from its own entry point, and an argument list it could not parse.
const int kMonitorArgumentsInvalid = 20134;
const char kMonitorFunction[] = "Monitor";
const int kOnlineArgumentsInvalid = 20117;
const char kOnlineFunction[] = "Online";
const int kArgumentsUnparsed = 20015;
// The reasons under those umbrellas: a value no node can use, or an installation this node lacks.
const int kAttributeRefused = 20072;
const int kHomeMissing = 20087;
const int kProgramMissing = 20099;
// The message holding the start command's own output.
const int kStartCommandOutputMessage = 20140;
// The agent's module of helpers (files, processes, the clock) under its operations.
const char kHelperModule[] = "winutil";

// The process check ends every run with this trace line (tag 19, which the framework always
// hands to its sinks), carrying the state it decided on.
const char kCheckFunction[] = "ProcessCheck";
const char kCheckExitText[] = "ProcessCheck::Exiting ProcessCheck() with return code [";
const char kCheckExitEnd[] = "].";
// The states the process check decides on.
const int kCheckOnline = 110;
const int kCheckPartial = 105;
const int kCheckOffline = 100;
const int kCheckUnknown = 99;

// The state code of a process check's exit trace; false when the record is none, or its code is
// not a whole number followed by the line's end.
bool CheckExitCode(const kivoagfw::LogRecord& record, int* code) {
  const std::string prefix = kCheckExitText;
  if (record.kind != kivoagfw::RecordKind::Debug || record.tag != KIVOAG_TAG_TRACE ||
      record.function != kCheckFunction || record.text.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  const char* digits = record.text.c_str() + prefix.size();
  char* end = nullptr;
  const long value = strtol(digits, &end, 10);
  if (end == digits || std::string(end) != kCheckExitEnd || value < INT32_MIN || value > INT32_MAX) {
    return false;
  }
  *code = static_cast<int>(value);
  return true;
}

}  // namespace

const std::vector<std::string>& AlwaysRunPrograms() {
  static const std::vector<std::string> programs = {"strmqm.exe", "endmqm.exe"};
  return programs;
}

const std::map<std::string, std::string>& ProcessCheckOnly() {
  static const std::map<std::string, std::string> replaced = {
      {kSecondLevelMonitor, "0"}, {kMonitorProgram, ""}, {kCommandServer, "0"}};
  return replaced;
}

std::string AgentReport::FirstMessage(int severity) const {
  std::string helper;
  for (const kivoagfw::LogRecord& record : records_) {
    if (record.kind != kivoagfw::RecordKind::Message || record.severity != severity) {
      continue;
    }
    if (record.file != kHelperModule) {
      return record.text;
    }
    if (helper.empty()) {
      helper = record.text;
    }
  }
  return helper;
}

std::string AgentReport::Failure() const { return FirstMessage(KIVOAG_SEV_FAILURE); }

std::string AgentReport::Explanation() const {
  const std::string failure = Failure();
  return failure.empty() ? FirstMessage(KIVOAG_SEV_WARNING) : failure;
}

std::string AgentReport::StartCommandOutput() const {
  for (const kivoagfw::LogRecord& record : records_) {
    if (record.kind == kivoagfw::RecordKind::Message && record.messageId == kStartCommandOutputMessage) {
      return record.text;
    }
  }
  return std::string();
}

bool AgentReport::Logged(int messageId) const {
  for (const kivoagfw::LogRecord& record : records_) {
    if (record.kind == kivoagfw::RecordKind::Message && record.messageId == messageId) {
      return true;
    }
  }
  return false;
}

bool AgentReport::LoggedBy(int messageId, const char* function) const {
  for (const kivoagfw::LogRecord& record : records_) {
    if (record.kind == kivoagfw::RecordKind::Message && record.messageId == messageId && record.function == function) {
      return true;
    }
  }
  return false;
}

AgentReport::Refusal AgentReport::Refused() const {
  if (Logged(kArgumentsUnparsed)) {
    return Refusal::kValues;
  }
  // The entry point's own refusal: its id alone is not enough, since the agent's command-line
  // reader logs its failures (a process that ended during the query) under Online's id too.
  if (!LoggedBy(kMonitorArgumentsInvalid, kMonitorFunction) && !LoggedBy(kOnlineArgumentsInvalid, kOnlineFunction)) {
    return Refusal::kNone;
  }
  if (Logged(kAttributeRefused)) {
    return Refusal::kValues;
  }
  return Logged(kHomeMissing) || Logged(kProgramMissing) ? Refusal::kInstallation : Refusal::kValues;
}

bool AgentReport::MonitorRefusedItsArguments() const {
  return LoggedBy(kMonitorArgumentsInvalid, kMonitorFunction);
}

// Only a check that said so in its own words, with a state it can give, counts: any processes
// seen by any check of the call outweigh the others, and a call without a recognised exit trace
// (or with one whose state is none of the four) proves nothing.
AgentReport::Processes AgentReport::Seen() const {
  bool checked = false;
  bool some = false;
  bool undetermined = false;
  for (const kivoagfw::LogRecord& record : records_) {
    int code = 0;
    if (!CheckExitCode(record, &code)) {
      continue;
    }
    if (code == kCheckOnline || code == kCheckPartial) {
      some = true;
    } else if (code == kCheckUnknown) {
      undetermined = true;
    } else if (code != kCheckOffline) {
      return Processes::kUnrecognised;
    }
    checked = true;
  }
  if (!checked) {
    return Processes::kUnrecognised;
  }
  return some ? Processes::kSome : undetermined ? Processes::kUndetermined : Processes::kNone;
}

}  // namespace kivoagent::agent_words
