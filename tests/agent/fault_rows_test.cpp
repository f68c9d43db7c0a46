// Failure rows of the agent reached with its functions called directly: each row provokes one
// failure (an injected platform, framework or cluster fault, a missing file, a clock moved past the
// elapsed limit, a budget too small) and checks every numbered message that follows, with its
// identifier, severity, function and text.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "../platform/account.h"
#include "agent_log_fixture.h"
#include "kivoapi_host.h"
#include "mqsim_fixture.h"
#include "webspheremq.h"
#include "webspheremqagent.h"
#include "webspheremqattrib.h"
#include "webspheremqlog.h"
#include "webspheremqutil.h"
#include "wide.h"
#include "winplat/testing.h"
#include "winplat/win32.h"
#include "winutil.h"

namespace {

// The resource type under which the rows store the four timeout attributes before KivoAgStartup
// runs. It has to be the type the agent queries at start-up, because the rows that leave an
// attribute out show that an unknown one is reported as an error.
const char kType[] = "WebSphereMQ";
// Time runs this many times faster for the agent and the programs it starts.
const int kTimeScale = 20;

// One numbered message as a row expects it. A text ending in '*' is matched as a prefix.
struct Msg {
  // The four fields are compared one by one in ExpectMessages, so a row fails on a changed
  // severity or function name even when the text is still right.
  int id;
  int severity;
  std::string function;
  std::string text;
};

// The first number in brackets in a text, or -1.
long long FirstNumber(const std::string& text) {
  // Only a whole integer between brackets counts, so "for pid [4321] failed with error [5]." gives
  // 4321 and a text holding just "[7.5]" gives -1. A caller that wants the process id therefore
  // depends on the id being the first bracketed number of the message.
  std::smatch match;
  if (std::regex_search(text, match, std::regex(R"(\[(-?\d+)\])"))) return std::stoll(match[1].str());
  return -1;
}

// Runs an action when a record whose text starts with a prefix reaches the framework, on the
// agent's thread: a row uses it to inject a fault at an exact step of a call.
class HookSink : public kivoagfw::Sink {
 public:
  // A hook with `once` set goes quiet after its first match, while one without it runs on each
  // matching record. `fired` is state kept by Write and starts false in At.
  struct Hook {
    std::string prefix;
    std::function<void()> action;
    bool once;
    bool fired;
  };
  void Write(const kivoagfw::LogRecord& record) override {
    // Hooks run in the order they were added, and several may fire on the same record. The loop
    // holds references into the vector, so an action must not add or clear hooks; it may arm
    // faults, move the clock or read lastText.
    for (Hook& hook : hooks) {
      // Searching backwards from position 0 can only match at the start of the text, which makes
      // this a starts-with test. An empty prefix would match each record.
      if ((hook.once && hook.fired) || record.text.rfind(hook.prefix, 0) != 0) continue;
      hook.fired = true;
      // Stored before the action runs because actions read the process id out of it. A later hook
      // overwrites it, so it is reliable only inside the action itself.
      lastText = record.text;
      hook.action();
    }
  }
  std::vector<Hook> hooks;
  std::string lastText;  // the text of the record that fired the last hook
};

// Base of the suites below. A row clears old state with ResetRow or starts in a fresh process,
// arms its fault either at once or through At, makes one call into the agent, and compares what
// the sink collected with ExpectMessages and the trace helpers.
class FaultRowsTest : public AgentLogFixture {
 protected:
  void SetUp() override {
    AgentLogFixture::SetUp();
    // A new hook sink per test, so hooks armed by one test cannot fire in the next.
    hooks_ = std::make_shared<HookSink>();
    kivoagfw::AddSink(hooks_);
  }
  void TearDown() override {
    // Removed before the base fixture is torn down, so that records logged during the tear-down no
    // longer run actions that capture a finished test's local variables.
    kivoagfw::RemoveSink(hooks_);
    AgentLogFixture::TearDown();
  }

  // Arms `action` for the first record that starts with `prefix` (every one when `once` is false).
  void At(const std::string& prefix, std::function<void()> action, bool once = true) {
    // The action is kept until ResetRow or the end of the test, so whatever it captures by
    // reference has to live that long or the hook must not fire again. The last value sets `fired`
    // to false.
    hooks_->hooks.push_back({prefix, std::move(action), once, false});
  }
  // Makes the rows of one test independent of each other. A fault that a row armed but never
  // reached would otherwise hit the next row, and old messages would be counted with the new ones.
  // It has to run before the row's own arming, since it would wipe that out too.
  void ResetRow() {
    sink->Clear();
    hooks_->hooks.clear();
    winplat::testing::ClearFaults();
    kivoagfw::testing::ClearFaults();
    kivoapi::ClearFaults();
  }

  // The numbered messages are exactly these, in this order.
  void ExpectMessages(const std::vector<Msg>& expected) const {
    const std::vector<kivoagfw::LogRecord> got = sink->Messages();
    // A wrong count does not stop the comparison. The loop still checks the messages both lists
    // have, and the full listing in the failure text shows which one is extra or absent.
    EXPECT_EQ(got.size(), expected.size()) << "messages: " << Listed(got);
    for (size_t i = 0; i < got.size() && i < expected.size(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i) + ": " + got[i].text);
      EXPECT_EQ(got[i].messageId, expected[i].id);
      EXPECT_EQ(got[i].severity, expected[i].severity);
      EXPECT_EQ(got[i].function, expected[i].function);
      const std::string& text = expected[i].text;
      // With "Too much time elapsed, Time Elapsed = [*" the star is dropped and the remaining text
      // must open the message, which suits values that vary from run to run. The empty() test
      // comes first because back() on an empty string is undefined.
      if (!text.empty() && text.back() == '*') {
        EXPECT_EQ(got[i].text.rfind(text.substr(0, text.size() - 1), 0), 0u) << "expected to start with " << text;
      } else {
        EXPECT_EQ(got[i].text, text);
      }
    }
  }
  // Gives each record a line such as "20072/1 Please specify value of HOME Attribute.", identifier
  // and severity first, for use in failure output.
  static std::string Listed(const std::vector<kivoagfw::LogRecord>& records) {
    std::string all;
    for (const kivoagfw::LogRecord& record : records)
      all += "\n  " + std::to_string(record.messageId) + "/" + std::to_string(record.severity) + " " + record.text;
    return all;
  }
  // The numbers of the first trace line that matches the pattern (one group per number).
  std::vector<long long> TraceNumbers(const std::string& pattern) const {
    // The expression has to match the complete trace line, not a part of it, so callers spell out
    // the whole text and escape its brackets and full stops. Each group must capture an integer,
    // since std::stoll throws on anything else.
    const std::regex expression(pattern);
    for (const std::string& line : Texts(KIVOAG_TAG_TRACE)) {
      std::smatch match;
      if (!std::regex_match(line, match, expression)) continue;
      std::vector<long long> numbers;
      for (size_t i = 1; i < match.size(); ++i) numbers.push_back(std::stoll(match[i].str()));
      return numbers;
    }
    // Recorded as a failure here, so that a caller which gets an empty list and carries on still
    // fails the test.
    ADD_FAILURE() << "no trace matches " << pattern;
    return {};
  }
  // Whether the first trace that starts with the prefix came before the first message of the id
  // (false when either is missing).
  bool TraceBeforeMessage(const std::string& prefix, int id) const {
    // Positions are counted over all records, traces and messages together, because their relative
    // order is what is asked. A value of -1 means not found yet, and the tests for it below keep
    // the first hit when there are several.
    int trace = -1, message = -1, at = 0;
    for (const kivoagfw::LogRecord& record : sink->Records()) {
      if (trace < 0 && record.kind == kivoagfw::RecordKind::Debug && record.tag == KIVOAG_TAG_TRACE &&
          record.text.rfind(prefix, 0) == 0)
        trace = at;
      if (message < 0 && record.kind == kivoagfw::RecordKind::Message && record.messageId == id) message = at;
      ++at;
    }
    // Absence is reported as a failure of its own. Some callers expect false, meaning that the
    // message came first, and without this check they would also pass when either record was not
    // written at all.
    EXPECT_TRUE(trace >= 0 && message >= 0) << "trace " << prefix << " or message " << id << " missing";
    return trace >= 0 && message >= 0 && trace < message;
  }
  // Mostly used to prove that something did not happen: no trace starting with
  // "ACECreateProcess::" means the command runner was not entered.
  bool TraceStartsWith(const std::string& prefix) const {
    for (const std::string& line : Texts(KIVOAG_TAG_TRACE))
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // Shared with the framework, which holds its own reference between AddSink and RemoveSink.
  std::shared_ptr<HookSink> hooks_;
};

// A resource's attributes as the operations receive them.
void Fill(CWebsphereMQAttrib& attrib, const std::string& home, const std::string& queueManager = "QM1") {
  // These values pass ArgsValid as long as `home` holds the needed programs, so a row changes just
  // the attribute it is about. Passing an empty home is the short way to a refused validation,
  // with HOME as the single missing value.
  attrib.ResourceName = L"mq-row";
  attrib.ResourceNameA = "mq-row";
  attrib.ResLogLevel = L"INFO";
  attrib.QueueManager = Wide(queueManager);
  attrib.MQDomain = L".";
  attrib.MQUser = L"mqm";
  attrib.MQVer = L"7.0";
  // Home and the resource name are held in a wide and a narrow form, and both forms must carry the
  // same value.
  attrib.Home = Wide(home);
  attrib.HomeA = home;
  // Zero switches off the second-level check and the command server check. Rows that need one of
  // these paths set it to 1 after calling Fill.
  attrib.SecondLevelMonitor = 0;
  attrib.CommandServer = 0;
}

// ---- Argument lists and the wrappers ----

TEST_F(FaultRowsTest, ArgumentListsThatCannotBeParsed) {
  // The pointers collected in `full` refer to the characters of these strings, so this vector must
  // stay alive and unchanged until the last row has run.
  std::vector<std::string> values = ArgValues().List();
  std::vector<const char*> full;
  for (const std::string& value : values) full.push_back(value.c_str());
  full.push_back(nullptr);
  // Leaving out the last two entries drops the null terminator and the final value; the terminator
  // is then put back. The result is a well-formed list that is one value short, which tests the
  // count check rather than a run past the end.
  std::vector<const char*> shortList(full.begin(), full.end() - 2);
  shortList.push_back(nullptr);
  const std::string parse = "CWebsphereMQAttrib::ParseAttrib";
  const std::string failed = "Failed to parse ArgList values.";
  struct Row {
    const char* name;
    std::function<void()> arm;
    std::function<long long()> call;
    long long result;
    std::vector<Msg> messages;
  };
  // Each row expects a pair of messages: first the parser says what it could not read, then the
  // entry point that called it gives up under its own identifier. The monitor answers 2 on such a
  // failure, while the other three entry points answer 0.
  const std::vector<Row> rows = {
      {"online, eleven entries", [] {},
       [&] { return static_cast<long long>(WebsphereMQOnline("mq1", shortList.data())); }, 0,
       {{20200, 1, parse, "Failed to convert(encode) the argument list."}, {20012, 1, "WebsphereMQOnline", failed}}},
      {"offline, name not converted", [] { kivoagfw::testing::FailCall("KivoAgEncodeString"); },
       [&] { return static_cast<long long>(WebsphereMQOffline("mq1", full.data())); }, 0,
       {{20199, 1, parse, "Failed to convert(encode) resource name."}, {20013, 1, "WebsphereMQOffline", failed}}},
      {"clean, no list", [] {}, [&] { return static_cast<long long>(WebsphereMQClean("mq1", 2, nullptr)); }, 0,
       {{20198, 1, parse, "Resource name or the argument list received from the engine is empty."},
        {20014, 1, "WebsphereMQClean", failed}}},
      {"monitor, list not converted", [] { kivoagfw::testing::FailCall("KivoAgGetEncodedArgList"); },
       [&] { return static_cast<long long>(WebsphereMQMonitor("mq1", full.data())); }, 2,
       {{20200, 1, parse, "Failed to convert(encode) the argument list."}, {20015, 1, "WebsphereMQMonitor", failed}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetRow();
    // The fault is armed after the reset and right before the call, so nothing in between can use
    // it up.
    row.arm();
    EXPECT_EQ(row.call(), row.result);
    ExpectMessages(row.messages);
  }
}

// ---- Validation, password decoding and the time guard ----

TEST_F(FaultRowsTest, ValidationDecodingAndTimeGuard) {
  // Three directory trees that differ in which programs exist: all of them, the command
  // interpreter alone, and none. They let a row fail on a missing file and not on a missing Home.
  TempInstallation all({"strmqm.exe", "endmqm.exe", "runmqsc.exe"});
  TempInstallation onlyInterpreter({"runmqsc.exe"});
  TempInstallation empty({});
  const std::string argsValid = "ArgsValid";
  struct Row {
    const char* name;
    std::function<int()> call;
    int result;
    std::vector<Msg> messages;
  };
  // Turns a change to the attributes into a call that builds a fresh object, applies the change
  // and validates for the given entry point. The captures are by value because the returned
  // function is stored in the table and runs long after this lambda has returned.
  auto validate = [](std::function<void(CWebsphereMQAttrib&)> change, const char* entryPoint) {
    return [change, entryPoint] {
      CWebsphereMQAttrib attrib;
      change(attrib);
      return ArgsValid(attrib, entryPoint);
    };
  };
  // The expected messages also show how far validation goes. The first row gets five messages,
  // HOME through MQVer, so a missing value does not end the search for others. Where a helper such
  // as CheckFile or IsDirectory fails, its own message comes before that of the validation that
  // called it.
  const std::vector<Row> rows = {
      {"required values missing",
       validate(
           [](CWebsphereMQAttrib& a) {
             // Home is left empty and the other four required values are cleared one by one, so
             // that a single call reports all five.
             Fill(a, "");
             a.QueueManager.clear();
             a.MQDomain.clear();
             a.MQUser.clear();
             a.MQVer.clear();
           },
           "online"),
       1,
       {{20072, 1, argsValid, "Please specify value of HOME Attribute."},
        {20072, 1, argsValid, "Please specify value of QueueManager Attribute."},
        {20072, 1, argsValid, "Please specify value of Domain Attribute."},
        {20072, 1, argsValid, "Please specify value of User Attribute."},
        {20072, 1, argsValid, "Please specify value of MQVer Attribute."}}},
      {"unsupported version",
       validate(
           [&](CWebsphereMQAttrib& a) {
             Fill(a, all.Root());
             a.MQVer = L"7.5";
           },
           "monitor"),
       1, {{20072, 1, argsValid, "The MQ Version [7.5] is invalid, should be [6.0 or 7.0]"}}},
      {"unusable log level",
       validate(
           [&](CWebsphereMQAttrib& a) {
             Fill(a, all.Root());
             a.ResLogLevel = L"DEBUG";
           },
           "online"),
       1,
       {{20086, 1, argsValid, "ResLogLevel attribute should have value either 'INFO' or 'TRACE'. "},
        {20086, 1, argsValid, "Setting ResLogLevel to default Log Level 'INFO'. "}}},
      {"directory search refused",
       [&] {
         // The directory does exist here; only the search for it is refused. ERROR_ACCESS_DENIED
         // is 5, the number in the first message, and the validation then treats the directory as
         // not existing.
         winplat::testing::FailCall("FindFirstFileW", ERROR_ACCESS_DENIED);
         CWebsphereMQAttrib attrib;
         Fill(attrib, all.Root());
         return ArgsValid(attrib, "offline");
       },
       1,
       {{20194, 1, "IsDirectory", "FindFirstFile failed with Win32 error [5]"},
        {20087, 1, argsValid, "HOME directory does not exist."}}},
      {"start program missing",
       validate(
           [&](CWebsphereMQAttrib& a) {
             // This tree contains runmqsc.exe, so the one program missing for the "online" entry
             // point is strmqm.exe. That is why just one pair of messages is expected although the
             // second-level monitor is switched on.
             Fill(a, onlyInterpreter.Root());
             a.SecondLevelMonitor = 1;
           },
           "online"),
       1,
       {{20196, 1, "CheckFile", "GetFileAttributes() returned error [2]."},
        {20099, 1, argsValid, "Unable to validate existence of [" + onlyInterpreter.Root() + "\\bin\\strmqm.exe]."}}},
      {"second-level monitor without Home",
       [] {
         CWebsphereMQAttrib attrib;
         Fill(attrib, "");
         return ArgsValidSecondLevelMonitor(attrib);
       },
       1, {{20034, 1, "ArgsValidSecondLevelMonitor", "Please specify value of HOME attribute."}}},
      {"second-level monitor without its interpreter",
       [&] {
         CWebsphereMQAttrib attrib;
         Fill(attrib, empty.Root());
         return ArgsValidSecondLevelMonitor(attrib);
       },
       1,
       {{20196, 1, "CheckFile", "GetFileAttributes() returned error [2]."},
        {20099, 1, "ArgsValidSecondLevelMonitor",
         "Unable to validate existence of [" + empty.Root() + "\\bin\\runmqsc.exe ]."}}},
      {"second-level monitor refused",
       [] {
         // SecondLevelMonitor validates its attributes itself before running anything, so calling
         // it directly with an empty Home gives the validation message followed by its own
         // refusal, and the state stays undetermined.
         CWebsphereMQAttrib attrib;
         Fill(attrib, "");
         return SecondLevelMonitor(attrib, 10000);
       },
       MQ_STATE_UNKNOWN,
       {{20034, 1, "ArgsValidSecondLevelMonitor", "Please specify value of HOME attribute."},
        {20042, 1, "SecondLevelMonitor", "Attributes required for SecondLevelMonitor could not be validated."}}},
      {"empty command line", [] { return CheckProgramExists(L""); }, 1,
       {{20114, 1, "CheckProgramExists", "Program cmdline length is zero."}}},
      {"unmatched quote", [&] { return CheckProgramExists(Wide("\"" + all.Root() + "/bin/strmqm.exe QM1")); }, 1,
       {{20115, 1, "CheckProgramExists", "Unable to find matching doublequote for first doublequote."}}},
      {"password too long",
       [] {
         // 10000 characters is the first length beyond the 9999 that the message allows. The start
         // value "before" must survive, which proves that the output is left untouched on this
         // path.
         std::string result = "before";
         DecryptPassword(std::string(10000, 'A'), result);
         return result == "before" ? 0 : 1;
       },
       0, {{20190, 1, "DecryptPassword", "Password size > 9999 is too long and cannot be decrypted."}}},
      {"password invalid",
       [] {
         // Unlike the overlong password, an invalid one does reach the output: the result starts
         // empty and must end as the input text "a".
         std::string result;
         DecryptPassword("a", result);
         return result == "a" ? 0 : 1;
       },
       0, {{20192, 1, "DecryptPassword", "Invalid password."}}},
      {"elapsed time beyond the limit", [] { return TimeCheck(2147483647LL); }, 1,
       {{20195, 1, "TimeCheck", "Too much time elapsed, Time Elapsed = [2147483647] ms."}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetRow();
    EXPECT_EQ(row.call(), row.result);
    ExpectMessages(row.messages);
  }
}

// ---- The command runner ----

class RunnerRowsTest : public FaultRowsTest {
 protected:
  // The account is loaded after the base set-up, so the sinks exist even when the test is skipped
  // here. A skip in SetUp keeps the test body from running, which is what allows the body to
  // dereference account_ without testing it again.
  void SetUp() override {
    FaultRowsTest::SetUp();
    account_ = LoadTestAccount();
    if (!account_) GTEST_SKIP() << "no test account (the suite does not run as root)";
  }
  std::optional<TestAccount> account_;
};

TEST_F(RunnerRowsTest, EveryFailureOfARun) {
  const std::string runner = "ACECreateProcess";
  const std::string user = account_->narrowUser;
  struct Row {
    const char* name;
    std::string commandLine;
    const char* input;  // null: no standard input
    int timeout;
    std::function<void()> arm;
    int status;
    // "%PID%" in a text stands for the identifier of the child that timed out.
    std::vector<Msg> messages;
    std::string trace;  // a trace line the run writes, for the rows that log nothing
  };
  // Time a child that ends of its own is given: ten minutes at the time scale is 30 s of real
  // time, which no real run of /bin/echo uses up however busy the machine is.
  const int kAmpleMs = 600000;
  // Arms the failure immediately, for calls whose first use in the run is the one that should
  // fail. The captures are copies because the function runs later, from the table.
  auto fail = [](const char* call, DWORD error) { return [=] { winplat::testing::FailCall(call, error); }; };
  // Arms the failure only when the agent writes the given trace, for calls that a run makes more
  // than once. For the input pipe, CreatePipe must first succeed for the output; the trace about
  // the child's stdin comes between the two calls, so the second one is hit.
  auto failAt = [this](const std::string& prefix, const char* call, DWORD error) {
    return [=, this] { At(prefix, [=] { winplat::testing::FailCall(call, error); }); };
  };
  // A child that must time out gets 200 ms: its logon runs on a frozen clock first, so that it
  // answers however long a real logon takes on a busy machine, and leaves the child all of them.
  auto loggedOnOffTheClock = [this](std::function<void()> arm) {
    // The clock is frozen before the runner starts and released by the hook on its logon trace.
    // The fault of the wrapped function is armed last, and its own hook waits for the timeout
    // message, long after the clock runs again.
    return [=, this] {
      winplat::testing::FreezeClock();
      At("LogonUser Succeed from ACECreateProcess.", [] { winplat::testing::UnfreezeClock(); });
      arm();
    };
  };
  // Status and messages do not go hand in hand. A profile or environment that cannot be loaded
  // gives status 1 with just a trace, while unread output and all three timeouts give status 0
  // with an error message. A caller therefore learns of a timeout from the timedOut flag and not
  // from the returned status.
  const std::vector<Row> rows = {
      {"profile not loaded", "/bin/echo hello", nullptr, kAmpleMs, fail("LoadUserProfileW", ERROR_ACCESS_DENIED), 1, {},
       "LoadUserProfileW failed. User=[" + user + "], Domain=[.] with Win32 error [5]."},
      {"environment not built", "/bin/echo hello", nullptr, kAmpleMs,
       fail("CreateEnvironmentBlock", ERROR_NOT_ENOUGH_MEMORY), 1, {},
       "CreateEnvBlock failed. User=[" + user + "], Domain = [.] with Win32 error [8]."},
      {"output pipe", "/bin/echo hello", nullptr, kAmpleMs, fail("CreatePipe", ERROR_NOT_ENOUGH_MEMORY), 1,
       {{20178, 1, runner, "Stdout pipe creation failed with Win32 error [8]."}}, ""},
      {"input pipe", "/bin/true", "ping\n", kAmpleMs,
       failAt("ACECreateProcess::Creating Pipe for child process's stdin.", "CreatePipe", ERROR_NOT_ENOUGH_MEMORY), 1,
       {{20179, 1, runner, "Stdin pipe creation failed with Win32 error [8]."}}, ""},
      {"input not written", "/bin/true", "ping\n", kAmpleMs,
       failAt("ACECreateProcess::Creating Pipe for child process's stdin.", "WriteFile", ERROR_NO_DATA), 1,
       {{20180, 1, runner, "WriteFile to stdin failed with Win32 error [232]."}}, ""},
      {"child not created", "/bin/echo hello", nullptr, kAmpleMs, fail("CreateProcessAsUserW", ERROR_FILE_NOT_FOUND), 1,
       {{20197, 1, "PrintError", "The Error Description for error [2] is [*"},
        {20181, 1, runner, "CreateProcess() failed with Win32 error [2]."}},
       ""},
      {"input write end not closed", "/bin/true", "ping\n", kAmpleMs,
       failAt("ACECreateProcess::Process Created. Now closing Input Pipe.", "CloseHandle", ERROR_INVALID_HANDLE), 1,
       {{20182, 1, runner, "hChildStdinWr CloseHandle failed with Win32 error [6]."}}, ""},
      {"output write end not closed", "/bin/echo hello", nullptr, kAmpleMs,
       failAt("ACECreateProcess::Closing output pipe.", "CloseHandle", ERROR_INVALID_HANDLE), 1,
       {{20187, 1, runner, "ACECreateProcess::hChildStdoutWr CloseHandle failed with Win32 error [6]."}}, ""},
      {"pending output size unknown", "/bin/echo hello", nullptr, kAmpleMs,
       failAt("ACECreateProcess::Closing output pipe.", "GetFileSize", ERROR_ACCESS_DENIED), 1,
       {{20188, 1, runner, "GetFileSize failed with Win32 error [5]."}}, ""},
      {"output not read", "/bin/echo hello", nullptr, kAmpleMs,
       failAt("ACECreateProcess::Waiting for process to exit", "ReadFile", ERROR_ACCESS_DENIED), 0,
       {{20189, 1, runner, "ACECreateProcess::ReadFile() for reading process output failed with error [5]."}}, ""},
      {"timed out and killed", "/bin/sleep 600", nullptr, 200, loggedOnOffTheClock([] {}), 0,
       {{20183, 1, runner, "Process has timed out. Now killing the process with pid [%PID%]."},
        {20186, 4, runner, "TerminateProcess() for pid [%PID%] succeeded."}},
       ""},
      {"timed out, not opened", "/bin/sleep 600", nullptr, 200,
       loggedOnOffTheClock(failAt("Process has timed out.", "OpenProcess", ERROR_ACCESS_DENIED)), 0,
       {{20183, 1, runner, "Process has timed out. Now killing the process with pid [%PID%]."},
        {20184, 1, runner, "OpenProcess() for pid [%PID%] failed with error [5]."}},
       ""},
      {"timed out, not terminated", "/bin/sleep 600", nullptr, 200,
       loggedOnOffTheClock(failAt("Process has timed out.", "TerminateProcess", ERROR_ACCESS_DENIED)), 0,
       {{20183, 1, runner, "Process has timed out. Now killing the process with pid [%PID%]."},
        {20185, 1, runner, "TerminateProcess() for pid [%PID%] failed with error [5]."}},
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetRow();
    row.arm();
    // The child that times out, pinned while it still runs (the agent is about to end it), so
    // that what becomes of it is asked of that process and not of whatever has its id later.
    std::optional<harness::ProcessIdentity> timedOutChild;
    // Added after row.arm(), so in the rows that make OpenProcess or TerminateProcess fail at the
    // same message, the failure is armed first and the child is identified second. Both happen
    // while the message is being written, before the runner goes on to end the child.
    At("Process has timed out.",
       [&] { timedOutChild = harness::Identify(static_cast<pid_t>(FirstNumber(hooks_->lastText))); });
    char* output = nullptr;
    // A start value that no row expects. In the row where the pending size is unknown the result
    // must be INVALID_FILE_SIZE, which can then only have come from the runner.
    DWORD outputSize = 12345;
    DWORD exitCode = 12345;
    bool timedOut = false;
    const std::wstring line = Wide(row.commandLine);
    // A null input is passed with length 0, which means no standard input; "ping\n" is passed with
    // length 5, without its terminator. The runner allocates the output and leaves it to the
    // caller.
    const int status =
        ACECreateProcess(line.c_str(), row.input, row.input ? static_cast<int>(strlen(row.input)) : 0, &output,
                         outputSize, exitCode, row.timeout, timedOut, L".", account_->user.c_str(),
                         account_->password.c_str());
    winplat::testing::UnfreezeClock();  // should the logon have failed on the frozen clock
    EXPECT_EQ(status, row.status);
    if (row.name == std::string("pending output size unknown")) {
      EXPECT_EQ(outputSize, INVALID_FILE_SIZE);
    }
    if (row.name == std::string("output not read")) {
      // A failed read still hands back a buffer, and it must be an empty string. The pointer is
      // asserted first because the text comparison that follows is meant for a real buffer.
      ASSERT_NE(output, nullptr);
      EXPECT_STREQ(output, "");
    }
    // The buffer belongs to the caller and needs the array form of delete. Rows that fail before
    // any output exists leave the pointer null, for which delete does nothing.
    delete[] output;

    // The child that timed out is named by the first message: the one that was terminated ends,
    // one that could not be is left running and ended here.
    std::string pid;
    // The size test protects the access to the first message in rows that log none. Outside the
    // three timeout rows `pid` stays empty, and no expected text there contains the placeholder.
    if (!sink->Messages().empty() && sink->Messages()[0].messageId == 20183) {
      EXPECT_TRUE(timedOut);
      pid = std::to_string(FirstNumber(sink->Messages()[0].text));
      ASSERT_TRUE(timedOutChild) << "the child " << pid << " did not run when it timed out";
      // The last message tells which way the run ended. Termination takes effect some time after
      // the call returns, so the end of the child is polled for and not checked once.
      if (sink->Messages().back().messageId == 20186) {
        EXPECT_TRUE(mqsim_test::WaitFor([&] { return !harness::Alive(*timedOutChild); })) << *timedOutChild;
      } else {
        EXPECT_TRUE(harness::Alive(*timedOutChild)) << *timedOutChild;
        // In the two rows where the agent could not end it, the child would go on sleeping for up
        // to 600 seconds, so the test kills it once it has been seen alive.
        harness::Signal(*timedOutChild, SIGKILL);
      }
    }
    // Works on a copy since the table is const. With a child of id 4321, "pid [%PID%] succeeded."
    // becomes "pid [4321] succeeded."; the inner loop ends because the digits put in never form
    // the placeholder again.
    std::vector<Msg> expected = row.messages;
    for (Msg& msg : expected) {
      for (size_t at; (at = msg.text.find("%PID%")) != std::string::npos;) msg.text.replace(at, 5, pid);
    }
    ExpectMessages(expected);
    if (!row.trace.empty()) {
      EXPECT_TRUE(HasTrace(row.trace)) << row.trace;
    }
    // Whatever went wrong, the runner must leave through its common exit, whose trace repeats the
    // returned status. This catches an early return that skips the steps at the end.
    EXPECT_TRUE(HasTrace("ACECreateProcess::Exiting ACECreateProcess with return code [" +
                         std::to_string(row.status) + "]."));
  }
}

// ---- Command lines through WMI ----

TEST_F(FaultRowsTest, CommandLineQueryFailures) {
  // The test asks for the command line of its own process, which is certain to exist and to be
  // readable, so the one thing that can fail in a row is the injected call.
  const DWORD self = static_cast<DWORD>(getpid());
  const std::string query = "GetCmdLine";
  struct Row {
    const char* name;
    const char* failingCall;
    DWORD error;
    const char* armAt;  // the trace after which the call fails, null for at once
    LONG kind;
    DWORD code;
    std::vector<Msg> messages;
    std::string trace;
  };
  // The rows follow the query from start to end. The kind tells failures apart: 0 for COM
  // initialisation, 1 for a process that cannot be opened, 2 for the remaining steps, whose code
  // is that of the failing call. The locator row shows the same code twice, as 2147746132 and as
  // its hexadecimal form 80040154.
  const std::vector<Row> rows = {
      {"COM not initialized", "CoInitializeEx", static_cast<DWORD>(RPC_E_CHANGED_MODE), nullptr, 0, 0,
       {{20117, 1, query, "Failed to initialize COM library for Monitor Entry Point."}}, ""},
      {"no locator", "CoCreateInstance", static_cast<DWORD>(REGDB_E_CLASSNOTREG), nullptr, 2, 0x80040154u,
       {{20117, 1, query, "Failed to create IWbemLocator object with code [2147746132] hres=[80040154]."}}, ""},
      {"no connection", "IWbemLocator::ConnectServer", 0x80041003u, nullptr, 2, 0x80041003u,
       {{20117, 1, query, "Could not connect."}}, ""},
      {"no proxy blanket", "CoSetProxyBlanket", 0x80070005u, nullptr, 2, 0x80070005u,
       {{20117, 1, query, "Could not set proxy blanket."}}, ""},
      {"query refused", "IWbemServices::ExecQuery", 0x80041017u, nullptr, 2, 0x80041017u,
       {{20117, 1, query, "Query for process id failed."}}, ""},
      {"no object", "IEnumWbemClassObject::Next", 0x80041001u, nullptr, 2, 0x80041001u,
       {{20117, 1, query, " pEnumerator->Next failed."}}, ""},
      {"no property", "IWbemClassObject::Get", 0x80041002u, nullptr, 2, 0x80041002u,
       {{20117, 1, query, " pclsObj->Get failed."}}, ""},
      {"text not allocated", "HeapAlloc", ERROR_NOT_ENOUGH_MEMORY, "Connected to ROOT\\CIMV2 WMI namespace.", 2,
       ERROR_NOT_ENOUGH_MEMORY, {},
       "HeapAlloc to get command line for process [" + std::to_string(self) + "] failed.\n"},
      {"process not opened", "OpenProcess", ERROR_ACCESS_DENIED, nullptr, 1, 1, {},
       "OpenProcess failed for process [" + std::to_string(self) + "] \n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetRow();
    // HeapAlloc is a general call that earlier steps may use too, so its failure waits for the
    // trace saying that the connection stands. The other calls fail on their first use and are
    // armed directly.
    if (row.armAt) {
      At(row.armAt, [&] { winplat::testing::FailCall(row.failingCall, row.error); });
    } else {
      winplat::testing::FailCall(row.failingCall, row.error);
    }
    LPWSTR text = nullptr;
    KLibResult result = GetCmdLine(self, &text);
    EXPECT_EQ(result.GetKind(), row.kind);
    // For kind 0 the code is not compared, so the zero in that row is only a filler.
    if (row.kind != 0) {
      EXPECT_EQ(result.GetCode(), row.code);
    }
    EXPECT_EQ(text, nullptr);
    // Reached with a non-null pointer only when the expectation above has already failed; the text
    // is then released so that one failing row does not leak into the rest.
    if (text) HeapFree(GetProcessHeap(), 0, text);
    ExpectMessages(row.messages);
    if (!row.trace.empty()) {
      EXPECT_TRUE(HasTrace(row.trace)) << row.trace;
    }
  }
  // Nothing stays armed: the next query reads the command line.
  ResetRow();
  // This success also fixes who owns the text: it comes from the process heap and the caller
  // returns it there with HeapFree.
  LPWSTR text = nullptr;
  EXPECT_TRUE(GetCmdLine(self, &text).Succeeded());
  ASSERT_NE(text, nullptr);
  HeapFree(GetProcessHeap(), 0, text);
}

// ---- Process identification against real queue managers ----

// QM1 runs whole and QM2 without its command server, in one installation shared by the rows.
class QueueManagerRowsTest : public FaultRowsTest {
 protected:
  static void SetUpTestSuite() {
    // gtest runs this once for each suite that inherits it, so the operation rows further down get
    // an installation of their own and not the one used by the process rows.
    mq_ = new mqsim_test::Installation();
    ASSERT_EQ(mq_->CreateQm("QM1").exit_code, 0);
    ASSERT_EQ(mq_->CreateQm("QM2").exit_code, 0);
    ASSERT_EQ(mq_->StartQm("QM1").exit_code, 0);
    // Written between creating and starting QM2, because the start has to find the setting already
    // there to leave the command server out.
    mq_->WriteSettings("QM2", "skip = [\"amqpcsea.exe\"]\n");
    ASSERT_EQ(mq_->StartQm("QM2").exit_code, 0);
  }
  static void TearDownTestSuite() {
    delete mq_;
    // Cleared so that a later suite whose set-up fails meets a null pointer in SetUp and not the
    // address of a deleted installation.
    mq_ = nullptr;
  }
  void SetUp() override {
    FaultRowsTest::SetUp();
    ASSERT_NE(mq_, nullptr);
    // Checked before each test because the tests share QM1. If one of them ends a process by
    // mistake, the next one fails here with a clear text and not later on a confusing state.
    ASSERT_EQ(mq_->Processes("QM1").size(), mqsim_test::QmPrograms().size()) << "QM1 is not running whole";
  }
  static mqsim_test::Installation* mq_;
};
mqsim_test::Installation* QueueManagerRowsTest::mq_ = nullptr;

TEST_F(QueueManagerRowsTest, ProcessCheckAndKillFailures) {
  const std::string home = mq_->home();
  // The trace with the command line comes after that line was read, so the allocation that fails
  // is the working copy made in MatchWebsphereMQProcess and not one needed to get the line in the
  // first place.
  auto noMemoryAt = [this](const std::string& prefix) {
    At(prefix, [] { winplat::testing::FailCall("HeapAlloc", ERROR_NOT_ENOUGH_MEMORY); });
  };
  struct Row {
    const char* name;
    std::function<void()> arm;
    std::string queueManager;
    int commandServer;
    bool kill;  // ProcessKill instead of ProcessCheck
    int result;
    std::vector<Msg> messages;
  };
  // A table that cannot be opened or a failed match makes the check answer unknown and the kill
  // answer 1. The command server row differs: its restart fails, with a warning first and an error
  // after it, both under 20123, yet the queue manager itself still counts as online.
  const std::vector<Row> rows = {
      {"check: no process table", [] { winplat::testing::FailCall("CreateToolhelp32Snapshot", ERROR_NOT_ENOUGH_MEMORY); },
       "QM1", 0, false, MQ_STATE_UNKNOWN,
       {{20101, 1, "ProcessCheck", "KLibProcessList::Open Fails with error code [8]"}}},
      {"check: no working copy of a command line",
       [&] { noMemoryAt("ProcessCheck::Command line for process with pid ["); }, "QM1", 0, false, MQ_STATE_UNKNOWN,
       {{20104, 1, "MatchWebsphereMQProcess", "Unable to allocate memory for lwrCmdLine."},
        {20102, 1, "ProcessCheck", "MatchWebsphereMQProcess failed."}}},
      {"check: command server not started", [] { winplat::testing::FailCall("LogonUserW", ERROR_LOGON_FAILURE); },
       "QM2", 1, false, MQ_STATE_ONLINE,
       {{20123, 2, "ProcessCheck", "Command server not running for [QM2], attempting to restart it."},
        {20123, 1, "ProcessCheck", "Error while executing Command Server start command [" + home +
                                       "\\bin\\strmqcsv.exe QM2]."}}},
      {"kill: no process table",
       [] { winplat::testing::FailCall("CreateToolhelp32Snapshot", ERROR_NOT_ENOUGH_MEMORY); }, "QM1", 0, true, 1,
       {{20105, 1, "ProcessKill", "KLibProcessList::Open Fails with error code [8]"}}},
      {"kill: no working copy of a command line",
       [&] { noMemoryAt("ProcessKill::Command line for process with pid ["); }, "QM1", 0, true, 1,
       {{20104, 1, "MatchWebsphereMQProcess", "Unable to allocate memory for lwrCmdLine."},
        {20106, 1, "ProcessKill", "MatchWebsphereMQProcess failed."}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetRow();
    row.arm();
    CWebsphereMQAttrib attrib;
    Fill(attrib, home, row.queueManager);
    attrib.CommandServer = row.commandServer;
    DWORD pid = 0;
    // Both functions report through the same message list, so one table serves the two of them.
    // `pid` is only an output the check requires; its value is not examined.
    EXPECT_EQ(row.kill ? ProcessKill(attrib) : ProcessCheck(attrib, pid), row.result);
    ExpectMessages(row.messages);
  }
  // A kill that failed terminated nothing.
  EXPECT_EQ(mq_->Processes("QM1").size(), mqsim_test::QmPrograms().size());
}

TEST_F(QueueManagerRowsTest, VictimsThatCannotBeOpenedOrTerminated) {
  // The kill really ends processes here, so the test brings its own queue manager and leaves the
  // shared QM1 whole for the other tests.
  mqsim_test::Installation own;
  ASSERT_EQ(own.CreateQm("QK").exit_code, 0);
  ASSERT_EQ(own.StartQm("QK").exit_code, 0);
  // The first victim cannot be opened for termination, the second cannot be terminated, the rest go.
  // Each victim is pinned while the agent is about to terminate it, so that its end is asked of
  // that process and not of another one that gets its id afterwards.
  std::vector<std::string> victims;
  std::vector<std::optional<harness::ProcessIdentity>> pinned;
  // Registered with `once` off, since the action must see each victim and count them. Each fault
  // hits a single call: the second victim gets past OpenProcess although the first did not.
  At("ProcessKill::Going to terminate WebsphereMQ process which has the pid [",
     [&] {
       victims.push_back(std::to_string(FirstNumber(hooks_->lastText)));
       pinned.push_back(harness::Identify(static_cast<pid_t>(FirstNumber(hooks_->lastText)), own.home() + "/bin/"));
       if (victims.size() == 1) winplat::testing::FailCall("OpenProcess", ERROR_ACCESS_DENIED);
       if (victims.size() == 2) winplat::testing::FailCall("TerminateProcess", ERROR_ACCESS_DENIED);
     },
     false);
  CWebsphereMQAttrib attrib;
  Fill(attrib, own.home(), "QK");
  // Two victims survive and the result is still 0. Trouble with a single process is logged and the
  // kill moves on to the next, whereas a process table that cannot be opened makes the whole kill
  // return 1.
  EXPECT_EQ(ProcessKill(attrib), 0);
  // Needed before indexing: two victims are used up by the faults, and at least one more must
  // remain to show that the kill carried on after them.
  ASSERT_GE(victims.size(), 3u);
  // Built after the call because the process ids are known only then. The messages come in the
  // order in which the victims were reached, so victims[0] and victims[1] are the spared ones and
  // the rest report success with severity 4.
  std::vector<Msg> expected = {
      {20108, 1, "ProcessKill", "OpenProcess() for process [" + victims[0] + "] failed with error [5]."},
      {20109, 1, "ProcessKill", "TerminateProcess() for process [" + victims[1] + "] failed with error [5]."}};
  for (size_t i = 2; i < victims.size(); ++i)
    expected.push_back({20110, 4, "ProcessKill", "TerminateProcess() for process [" + victims[i] + "] succeeded."});
  ExpectMessages(expected);
  // The others end; the two spared victims still run.
  EXPECT_TRUE(mqsim_test::WaitFor([&] {
    // An entry without identity is skipped, as that process was already gone when the kill came to
    // it.
    for (size_t i = 2; i < pinned.size(); ++i)
      if (pinned[i] && mqsim_test::Alive(*pinned[i])) return false;
    return true;
  }));
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(pinned[i]) << "victim " << victims[i] << " did not run when the kill came to it";
    EXPECT_TRUE(mqsim_test::Alive(*pinned[i])) << *pinned[i];
  }
}

// ---- Start-up and shutdown (each row in a fresh process: COM security is set once per process) ----

TEST_F(FaultRowsTest, StartupAndShutdownFailures) {
  const std::string startup = "KivoAgStartup";
  const std::string shutdown = "WebsphereMQshutDown";
  struct Row {
    const char* name;
    const char* missingAttribute;  // the cluster does not know it
    const char* failingCall;
    int times;
    int skip;
    bool atShutdown;
    std::vector<Msg> messages;
  };
  // `skip` lets that many calls succeed before the failing ones. The registrations run in the
  // order online, offline, monitor, clean, so skip 1 hits OfflineTimeout and skip 3 hits
  // CleanTimeout. The row with 4 failures shows that shutdown tries all four releases and does not
  // stop at the first error.
  const std::vector<Row> rows = {
      {"OfflineTimeout unknown", "OfflineTimeout", nullptr, 0, 0, false,
       {{20005, 1, startup, "KivoObjGetAttribute() for OfflineTimeout failed with error [-1,4B490004]."}}},
      {"CleanTimeout unknown", "CleanTimeout", nullptr, 0, 0, false,
       {{20007, 1, startup, "KivoObjGetAttribute() for CleanTimeout failed with error [-1,4B490004]."}}},
      {"OfflineTimeout not watched", nullptr, "KivoObjRegister", 1, 1, false,
       {{20009, 1, startup, "KivoObjRegister() for OfflineTimeout failed with error [-1,4B4900FF]."}}},
      {"MonitorTimeout not watched", nullptr, "KivoObjRegister", 1, 2, false,
       {{20010, 1, startup, "KivoObjRegister() for MonitorTimeout failed with error [-1,4B4900FF]."}}},
      {"CleanTimeout not watched", nullptr, "KivoObjRegister", 1, 3, false,
       {{20011, 1, startup, "KivoObjRegister() for CleanTimeout failed with error [-1,4B4900FF]."}}},
      {"no registration released", nullptr, "KivoObjUnRegister", 4, 0, true,
       {{20017, 1, shutdown, "KivoObjUnRegister() for OnlineTimeout failed with error [-1,4B4900FF]."},
        {20018, 1, shutdown, "KivoObjUnRegister() for OfflineTimeout failed with error [-1,4B4900FF]."},
        {20019, 1, shutdown, "KivoObjUnRegister() for MonitorTimeout failed with error [-1,4B4900FF]."},
        {20020, 1, shutdown, "KivoObjUnRegister() for CleanTimeout failed with error [-1,4B4900FF]."}}},
      {"cluster not closed", nullptr, "KivoClusterClose", 1, 0, true,
       {{20021, 1, shutdown, "KivoClusterClose() failed with error [-1, 0x4B4900FF]."}}},
      {"cluster API not left", nullptr, "KivoApiExit", 1, 0, true,
       {{20022, 1, shutdown, "KivoApiExit() failed with error [-1,4B4900FF]."}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InFreshProcess([&] {
      g_KLibLogger.StartThreadLog();  // the fresh process's thread has an identifier of its own
      kivoapi::Reset();
      // The attribute a row names is simply not set, so the lookup itself fails and no fault needs
      // to be injected. The comparison with null comes first because a std::string must not be
      // built from a null pointer.
      for (const char* attribute : {"OnlineTimeout", "OfflineTimeout", "MonitorTimeout", "CleanTimeout"}) {
        if (row.missingAttribute == nullptr || std::string(row.missingAttribute) != attribute)
          kivoapi::SetTypeAttribute(kType, attribute, 100);
      }
      // A fault meant for start-up must be armed before KivoAgStartup. One meant for shutdown
      // waits until start-up is over and has proved silent, so that the messages checked at the
      // end are those of the shutdown alone.
      if (row.failingCall && !row.atShutdown) kivoapi::FailCall(row.failingCall, 0x4B4900FFu, row.times, row.skip);
      KivoAgStartup();
      if (row.atShutdown) {
        ExpectMessages({});
        sink->Clear();
        kivoapi::FailCall(row.failingCall, 0x4B4900FFu, row.times, row.skip);
      }
      // Also called in the rows whose start-up failed. Their lists hold just the start-up message,
      // so shutting down after an incomplete start must not log an error of its own.
      WebsphereMQshutDown();
      ExpectMessages(row.messages);
    });
  }
}

// ---- The operations (each row in a fresh process, with the agent started and the row's timeouts) ----

class OperationRowsTest : public QueueManagerRowsTest {
 protected:
  // Runs the row's body in a fresh process in which the agent was started with these timeouts.
  template <class Body>
  void WithTimeouts(int online, int offline, int monitor, int clean, Body body) {
    // The values are in seconds and have to be set before KivoAgStartup, which reads them. The
    // fresh process gives each call its own start-up, so one row's timeouts and clock changes do
    // not reach the next.
    InFreshProcess([&] {
      g_KLibLogger.StartThreadLog();  // the fresh process's thread has an identifier of its own
      kivoapi::Reset();
      kivoapi::SetTypeAttribute(kType, "OnlineTimeout", online);
      kivoapi::SetTypeAttribute(kType, "OfflineTimeout", offline);
      kivoapi::SetTypeAttribute(kType, "MonitorTimeout", monitor);
      kivoapi::SetTypeAttribute(kType, "CleanTimeout", clean);
      KivoAgStartup();
      // Any message here means that the agent did not start properly and the row's result would
      // say nothing. The assertion leaves the lambda, so the body is not run in that case.
      ASSERT_TRUE(sink->Messages().empty()) << Listed(sink->Messages());
      // Drops the traces of the start-up, so that the body's searches find only what the operation
      // wrote.
      sink->Clear();
      body();
    });
  }
  // Makes the process check answer unknown. Offline and Clean need this with a directory that has
  // no running queue manager: a clear "stopped" would end them at their first check, and the later
  // steps would not be reached.
  static void NoProcessTable() { winplat::testing::FailCall("CreateToolhelp32Snapshot", ERROR_NOT_ENOUGH_MEMORY); }
  // The runner logs on before it creates a child, so this makes any command fail to launch while
  // the agent can still build its command line.
  static void NoLogon() { winplat::testing::FailCall("LogonUserW", ERROR_LOGON_FAILURE); }
  // Moves the clock past the elapsed limit when the trace comes.
  void PastTheLimitAt(const std::string& prefix) {
    // The jump alone equals the value that TimeCheck refuses in the validation rows, so whatever
    // time has passed before it only adds to an elapsed time that is already too large.
    At(prefix, [] { winplat::testing::AdvanceClock(2147483647ull); });
  }
};

TEST_F(OperationRowsTest, BudgetsNotPositive) {
  struct Row {
    const char* name;
    int online, offline, monitor, clean;
    std::function<int(CWebsphereMQAttrib&)> call;
    int result;
    std::vector<Msg> messages;
  };
  // The operation under test gets a budget of zero or less and the others stay usable, so a mix-up
  // between the timeouts would show. The monitor answers unknown where the others answer 1, and
  // the negative row proves that the test is not for zero alone.
  const std::vector<Row> rows = {
      {"offline", 300, 0, 60, 120, [](CWebsphereMQAttrib& a) { return Offline(a); }, 1,
       {{20126, 1, "Offline", "Offline::Obtained negative/zero value of OfflineTimeout, [0] secs."}}},
      {"monitor", 300, 300, -3, 120, [](CWebsphereMQAttrib& a) { return Monitor(a); }, MQ_STATE_UNKNOWN,
       {{20133, 1, "Monitor", "Monitor::Obtained negative/zero value of MonitorTimeout, [-3] secs."}}},
      {"clean", 300, 300, 60, 0, [](CWebsphereMQAttrib& a) { return Clean(a, 2); }, 1,
       {{20138, 1, "Clean", "Clean::Obtained negative/zero value of CleanTimeout, [0] secs."}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WithTimeouts(row.online, row.offline, row.monitor, row.clean, [&] {
      CWebsphereMQAttrib attrib;
      Fill(attrib, mq_->home());
      EXPECT_EQ(row.call(attrib), row.result);
      ExpectMessages(row.messages);
      // The budget is tested before the processes are looked at, so not even the first check may
      // leave a trace.
      EXPECT_FALSE(TraceStartsWith("ProcessCheck::"));
    });
  }
}

TEST_F(OperationRowsTest, AttributesRefused) {
  const Msg noHome = {20072, 1, "ArgsValid", "Please specify value of HOME Attribute."};
  struct Row {
    const char* name;
    std::function<int(CWebsphereMQAttrib&)> call;
    int result;
    Msg refused;
  };
  // All four operations receive the same unusable attributes, so the validation message is shared
  // and the table keeps only the refusal that each operation adds after it.
  const std::vector<Row> rows = {
      {"online", [](CWebsphereMQAttrib& a) { return Online(a); }, 1,
       {20117, 1, "Online", "Arguments could not be validated for Online Entry Point."}},
      {"offline", [](CWebsphereMQAttrib& a) { return Offline(a); }, 1,
       {20127, 1, "Offline", "Arguments could not be validated for Offline Entry Point."}},
      {"monitor", [](CWebsphereMQAttrib& a) { return Monitor(a); }, MQ_STATE_UNKNOWN,
       {20134, 1, "Monitor", "Arguments could not be validated for Monitor Entry Point."}},
      {"clean", [](CWebsphereMQAttrib& a) { return Clean(a, 2); }, 1,
       {20139, 1, "Clean", "Arguments could not be validated for Clean Entry Point"}},
  };
  // One process is enough for all the rows, since a refused call stops before it runs or changes
  // anything; clearing the sink between them is all the separation they need.
  WithTimeouts(300, 300, 60, 120, [&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      sink->Clear();
      CWebsphereMQAttrib attrib;
      Fill(attrib, "");
      EXPECT_EQ(row.call(attrib), row.result);
      ExpectMessages({noHome, row.refused});
    }
  });
}

// Every operation opens with its budget, its argument check and its first process check, each in
// its own texts: the traces and messages of the operation itself come in exactly this order (a
// message as "id/severity text", a trace as its text).
TEST_F(OperationRowsTest, OpeningsInTheirOwnTextsAndOrder) {
  // Files without processes: the programs satisfy the argument check, while the process check
  // finds nothing running, so the state is a definite "stopped" and no fault has to be injected.
  TempInstallation stopped({"strmqm.exe", "endmqm.exe", "runmqsc.exe"});
  struct Row {
    const char* name;
    int online, offline, monitor, clean;
    std::string home;
    std::function<int(CWebsphereMQAttrib&)> call;
    std::string function;
    int result;
    std::vector<std::string> records;
  };
  auto online = [](CWebsphereMQAttrib& a) { return Online(a); };
  auto offline = [](CWebsphereMQAttrib& a) { return Offline(a); };
  auto monitor = [](CWebsphereMQAttrib& a) { return Monitor(a); };
  auto clean = [](CWebsphereMQAttrib& a) { return Clean(a, 2); };
  // Order and wording differ between operations and are fixed here on purpose. A refused Online
  // writes the trace before the message, a refused Clean the message first. Traces give
  // milliseconds where messages give seconds, as in [-3000] ms and [-3] secs. An operation with
  // nothing left to do returns 1 from Online and Offline, but 0 from Clean.
  const std::vector<Row> rows = {
      {"online, no budget", 0, 300, 60, 120, stopped.Root(), online, "Online", 1,
       {"Online::Obtained OnlineTimeout value of [0] ms.",
        "20116/1 Online::Obtained negative/zero value of OnlineTimeout, [0] secs.",
        "Online::Obtained negative/zero value of OnlineTimeout, [0] ms.",
        "Online::Exiting Online() with return code [1]."}},
      {"monitor, no budget", 300, 300, -3, 120, stopped.Root(), monitor, "Monitor", MQ_STATE_UNKNOWN,
       {"Monitor::Obtained MonitorTimeout value of [-3000] ms.",
        "20133/1 Monitor::Obtained negative/zero value of MonitorTimeout, [-3] secs.",
        "Monitor::Obtained negative/zero value of MonitorTimeout, [-3000] ms.",
        "Monitor::Exiting Monitor() with return code [99]."}},
      {"online, arguments refused", 300, 300, 60, 120, "", online, "Online", 1,
       {"Online::Obtained OnlineTimeout value of [300000] ms.", "Online::Validating arguments.",
        "Arguments could not be validated for Online Entry Point.",
        "20117/1 Arguments could not be validated for Online Entry Point.",
        "Online::Exiting Online() with return code [1]."}},
      {"offline, arguments refused", 300, 300, 60, 120, "", offline, "Offline", 1,
       {"Offline::Obtained OfflineTimeout value of [300000] ms.", "Offline::Validating Arguments.",
        "Arguments could not be validated for Offline Entry Point.",
        "20127/1 Arguments could not be validated for Offline Entry Point.",
        "Offline::Exiting Offline() with return code [1]."}},
      {"monitor, arguments refused", 300, 300, 60, 120, "", monitor, "Monitor", MQ_STATE_UNKNOWN,
       {"Monitor::Obtained MonitorTimeout value of [60000] ms.", "Monitor::Validating Arguments.",
        "Arguments could not be validated for Monitor Entry Point.",
        "20134/1 Arguments could not be validated for Monitor Entry Point.",
        "Monitor::Exiting Monitor() with return code [99]."}},
      {"clean, arguments refused", 300, 300, 60, 120, "", clean, "Clean", 1,
       {"Clean::Obtained CleanTimeout value of [120000] ms.", "Clean::Validating Arguments.",
        "20139/1 Arguments could not be validated for Clean Entry Point",
        "Arguments could not be validated for Clean Entry Point.", "Clean::Exiting Clean() with return code [1]."}},
      {"online, already running", 300, 300, 60, 120, mq_->home(), online, "Online", 1,
       {"Online::Obtained OnlineTimeout value of [300000] ms.", "Online::Validating arguments.",
        "Online::Check whether resource process is already running.",
        "Process for WebsphereMQ resource already running.",
        "20118/2 Process for WebsphereMQ resource already running.",
        "Online::Exiting Online() with return code [1]."}},
      {"offline, already stopped", 300, 300, 60, 120, stopped.Root(), offline, "Offline", 1,
       {"Offline::Obtained OfflineTimeout value of [300000] ms.", "Offline::Validating Arguments.",
        "Offline::Check whether resource process is already not running.",
        "Process for WebsphereMQ resource already not running.",
        "20128/2 Process for WebsphereMQ resource already not running.",
        "Offline::Exiting Offline() with return code [1]."}},
      {"monitor, stopped", 300, 300, 60, 120, stopped.Root(), monitor, "Monitor", MQ_STATE_OFFLINE,
       {"Monitor::Obtained MonitorTimeout value of [60000] ms.", "Monitor::Validating Arguments.",
        "Monitor::Performing Process Check.", "Monitor::Exiting Monitor() with return code [100]."}},
      {"clean, already stopped", 300, 300, 60, 120, stopped.Root(), clean, "Clean", 0,
       {"Clean::Obtained CleanTimeout value of [120000] ms.", "Clean::Validating Arguments.",
        "Clean::Check whether resource process is already not running.",
        "20140/4 Process for WebsphereMQ resource already not running.",
        "Process for WebsphereMQ resource already not running.", "Clean::Exiting Clean() with return code [0]."}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WithTimeouts(row.online, row.offline, row.monitor, row.clean, [&] {
      CWebsphereMQAttrib attrib;
      Fill(attrib, row.home);
      EXPECT_EQ(row.call(attrib), row.result);
      std::vector<std::string> records;
      for (const kivoagfw::LogRecord& record : sink->Records()) {
        // Records of the functions called on the way, such as ArgsValid and ProcessCheck, are
        // dropped. That is why the refused rows do not list the message about HOME, although it is
        // logged.
        if (record.function != row.function) continue;
        if (record.kind == kivoagfw::RecordKind::Message) {
          // Gives "20118/2 Process for WebsphereMQ resource already running." for a message. The
          // number in front keeps it apart from a trace with the same text, so swapping the two is
          // noticed.
          records.push_back(std::to_string(record.messageId) + "/" + std::to_string(record.severity) + " " +
                            record.text);
        } else if (record.tag == KIVOAG_TAG_TRACE) {
          records.push_back(record.text);
        }
      }
      // Comparing the whole lists makes an added, missing or moved record fail the row, which
      // separate searches for single texts would not do.
      EXPECT_EQ(records, row.records);
    });
  }
}

TEST_F(OperationRowsTest, NoTimeLeftForAStep) {
  TempInstallation stopped({"strmqm.exe", "endmqm.exe", "runmqsc.exe"});
  // The milliseconds variant of a shortage gives the values that its seconds variant shows.
  auto seconds = [this](const std::string& tracePattern) {
    std::vector<long long> numbers = TraceNumbers(tracePattern);
    return numbers.size() < 2 ? std::string("?") : std::to_string(numbers[1] / 1000);
  };
  // Online, 5 s: the start command has nothing after the cleanup reserve.
  WithTimeouts(5, 300, 60, 120, [&] {
    // The budget of 5 s equals the reserve of 5 s kept for cleanup, so nothing is left for the
    // command however little time has passed. The start program exists, which shows that the
    // shortage alone stops it.
    CWebsphereMQAttrib attrib;
    Fill(attrib, stopped.Root());
    EXPECT_EQ(Online(attrib), 1);
    const std::string elapsed = seconds(
        R"(No time available for WebsphereMQ start command after considering \[(\d+)\] ms for cleanup\.Time Elapsed = \[(-?\d+)\] ms, Total Time = \[5000\] ms\.)");
    ExpectMessages({{20122, 1, "Online",
                     "No time available for WebsphereMQ start command after considering [5] secs for cleanup.Time "
                     "Elapsed = [" + elapsed + "] secs, Total Time = [5] secs."}});
    EXPECT_TRUE(TraceBeforeMessage("No time available for WebsphereMQ start command", 20122));
    EXPECT_FALSE(TraceStartsWith("ACECreateProcess::"));
  });
  // Offline, 5 s, with a state that could not be determined: the immediate stop has nothing.
  WithTimeouts(300, 5, 60, 120, [&] {
    // Without this the check would find the queue manager stopped and Offline would return before
    // it worked out any time for the stop command.
    NoProcessTable();
    CWebsphereMQAttrib attrib;
    Fill(attrib, stopped.Root());
    EXPECT_EQ(Offline(attrib), 1);
    const std::string elapsed = seconds(
        R"(No time available for WebSphere MQ stop command after considering \[(\d+)\] ms for cleanup\.Time Elapsed = \[(-?\d+)\] ms, Total Time = \[5000\] ms\.)");
    ExpectMessages({{20101, 1, "ProcessCheck", "KLibProcessList::Open Fails with error code [8]"},
                    {20130, 1, "Offline",
                     "No time available for WebSphere MQ stop command after considering [5] secs for cleanup.Time "
                     "Elapsed = [" + elapsed + "] secs, Total Time = [5] secs."}});
    EXPECT_TRUE(TraceBeforeMessage("No time available for WebSphere MQ stop command", 20130));
    EXPECT_FALSE(TraceStartsWith("ACECreateProcess::"));
  });
  // Monitor, 5 s, of a running queue manager: neither deeper level has time. On the stepping
  // clock, so that a slow walk of the table on a busy machine cannot reach the 5 s (250 ms at the
  // rows' time scale) and end the monitor before its refusals.
  WithTimeouts(300, 300, 5, 120, [&] {
    winplat::testing::StepClock();
    CWebsphereMQAttrib attrib;
    Fill(attrib, mq_->home());
    // With this level on, the monitor needs time beyond its process check. The queue manager does
    // run, but a check that was asked for and could not be made turns the answer into unknown and
    // not online.
    attrib.SecondLevelMonitor = 1;
    EXPECT_EQ(Monitor(attrib), MQ_STATE_UNKNOWN);
    const std::string elapsed = seconds(
        R"(Not enough time to run 2nd level monitor after considering \[(\d+)\] ms for cleanup\.Time Elapsed = \[(-?\d+)\] ms, Total Time = \[5000\] ms\.)");
    ExpectMessages({{20136, 1, "Monitor",
                     "Not enough time to run 2nd level monitor after considering [5] secs for cleanup.Time Elapsed = "
                     "[" + elapsed + "] secs, Total Time = [5] secs."}});
    EXPECT_FALSE(TraceBeforeMessage("Not enough time to run 2nd level monitor", 20136));  // the message first

    // The second case starts with a clean sink, since TraceNumbers takes the first matching line
    // and ExpectMessages counts everything collected. Here the second level stays off, so the
    // shortage is met at the monitor program.
    sink->Clear();
    CWebsphereMQAttrib program;
    Fill(program, mq_->home());
    program.MonitorProgram = L"/bin/true";
    EXPECT_EQ(Monitor(program), MQ_STATE_UNKNOWN);
    const std::string programElapsed = seconds(
        R"(Not enough time to run MonitorProgram after considering \[(\d+)\] ms for cleanup\.Time Elapsed = \[(-?\d+)\] ms, Total Time = \[5000\] ms\.)");
    ExpectMessages({{20137, 1, "Monitor",
                     "Not enough time to run MonitorProgram after considering [5] secs for cleanup.Time Elapsed = [" +
                         programElapsed + "] secs, Total Time = [5] secs."}});
    EXPECT_FALSE(TraceBeforeMessage("Not enough time to run MonitorProgram", 20137));
    EXPECT_FALSE(TraceStartsWith("ACECreateProcess::"));
  });
}

TEST_F(OperationRowsTest, CommandsThatCannotBeLaunched) {
  TempInstallation stopped({"strmqm.exe", "endmqm.exe", "runmqsc.exe"});
  const Msg noTable = {20101, 1, "ProcessCheck", "KLibProcessList::Open Fails with error code [8]"};
  WithTimeouts(300, 300, 60, 120, [&] {
    // Online of a stopped queue manager.
    NoLogon();
    // The stopped installation lets Online pass its first check and reach the launch. The failed
    // logon then surfaces as one message that carries the complete command line.
    CWebsphereMQAttrib online;
    Fill(online, stopped.Root());
    EXPECT_EQ(Online(online), 1);
    ExpectMessages({{20123, 1, "Online",
                     "Error while Executing WebsphereMQ start command [" + stopped.Root() + "\\bin\\strmqm.exe QM1]."}});

    // Offline of a queue manager whose state could not be determined: the preemptive stop is not tried.
    sink->Clear();
    // Two faults are needed together: the first gets Offline past its process check, the second
    // makes the stop command fail to launch. One launch error is expected, for the immediate stop
    // with -i, and no exit code may be traced because no command ran.
    NoProcessTable();
    NoLogon();
    CWebsphereMQAttrib offline;
    Fill(offline, stopped.Root());
    EXPECT_EQ(Offline(offline), 1);
    ExpectMessages({noTable, {20131, 1, "Offline",
                              "Error while Executing WebSphere MQ stop command [" + stopped.Root() +
                                  "\\bin\\endmqm.exe -i QM1]."}});
    EXPECT_FALSE(TraceStartsWith("Exit code of the WebsphereMQ Stop"));

    // Clean: the kill step follows at once, without waiting for the stop.
    sink->Clear();
    // The faults are armed again because the Offline call above has used up its own. The table
    // failure hits the first check alone; the later kill step opens the table normally, so no kill
    // error is expected.
    NoProcessTable();
    NoLogon();
    CWebsphereMQAttrib clean;
    Fill(clean, stopped.Root());
    // A stop command that cannot be launched does not make Clean fail: the kill step follows and
    // decides, and the result is 0.
    EXPECT_EQ(Clean(clean, 2), 0);
    const std::vector<long long> graceful = TraceNumbers(
        R"(Time Elapsed = \[(-?\d+)\] ms, Total Time = \[120000\] ms, Time allotted for graceful stop of WebSphereMQ Queue Manager is \[(-?\d+)\] ms\.)");
    // Asserted before the two values are used below: graceful[0] is the elapsed time and
    // graceful[1] the time allotted to the stop, both in milliseconds. Dividing by 1000 gives the
    // whole seconds that the message shows.
    ASSERT_EQ(graceful.size(), 2u);
    ExpectMessages({noTable,
                    {20141, 4, "Clean",
                     "Time Elapsed = [" + std::to_string(graceful[0] / 1000) +
                         "] secs, Total Time = [120] secs,Time allotted for graceful stop of WebSphereMQ Queue "
                         "Manageris [" + std::to_string(graceful[1] / 1000) + "] secs."},
                    {20144, 1, "Clean",
                     "Error while Executing WebSphere MQ stop command [" + stopped.Root() + "\\bin\\endmqm.exe -p QM1]."}});
    EXPECT_TRUE(HasTrace("Clean::Going to perform OS kill step for the Websphere MQ resource."));
    EXPECT_TRUE(HasTrace("Clean::Exiting Clean() with return code [0]."));

    // Monitor of a running queue manager: neither deeper level can be run. The monitor's budget
    // is small and these calls wait for nothing, so they run on the stepping clock: a busy
    // machine's slow process walk must not spend the budget before the logon is tried.
    winplat::testing::StepClock();
    sink->Clear();
    // Armed anew for each call, after the sink is cleared, since the previous failure is spent.
    // The process check needs no logon and still finds QM1 running, so the fault lands on the
    // deeper check.
    NoLogon();
    CWebsphereMQAttrib ping;
    Fill(ping, mq_->home());
    ping.SecondLevelMonitor = 1;
    EXPECT_EQ(Monitor(ping), MQ_STATE_UNKNOWN);
    ExpectMessages({{20045, 1, "SecondLevelMonitor",
                     "Error while Executing WebSphereMQ command [" + mq_->home() +
                         "\\bin\\runmqsc.exe QM1] for SecondLevelMonitor."}});

    sink->Clear();
    NoLogon();
    CWebsphereMQAttrib program;
    Fill(program, mq_->home());
    // The program itself exists and could run, so the error comes from the logon and not from the
    // path.
    program.MonitorProgram = L"/bin/true";
    EXPECT_EQ(Monitor(program), MQ_STATE_UNKNOWN);
    ExpectMessages({{20032, 1, "MonitorProgram", "Error while Executing MonitorProgram [/bin/true]."}});

    // A monitor whose process check failed.
    sink->Clear();
    // With the check itself failing there is no state to examine further: the monitor returns
    // unknown, and the message of ProcessCheck is the only one.
    NoProcessTable();
    CWebsphereMQAttrib check;
    Fill(check, mq_->home());
    EXPECT_EQ(Monitor(check), MQ_STATE_UNKNOWN);
    ExpectMessages({noTable});
  });
}

TEST_F(OperationRowsTest, ElapsedTimeRefusedAtAGuard) {
  TempInstallation stopped({"strmqm.exe", "endmqm.exe", "runmqsc.exe"});
  const Msg noTable = {20101, 1, "ProcessCheck", "KLibProcessList::Open Fails with error code [8]"};
  // The star leaves the number open, because the time that passes before the jump is added to it
  // and varies. The lower bound is checked separately at the end of each row.
  const Msg refused = {20195, 1, "TimeCheck", "Too much time elapsed, Time Elapsed = [*"};
  struct Row {
    const char* name;
    std::string home;
    bool noTable;     // the process check cannot open the table, so the state is undetermined
    std::string at;   // the trace after which the clock jumps past the limit
    std::function<int(CWebsphereMQAttrib&)> call;
    int result;
  };
  // Each trace in the table is written shortly before a time guard, so the jump falls between the
  // earlier checks and the step named in the row. A jump placed sooner could be caught by another
  // guard and would prove nothing about this one.
  const std::vector<Row> rows = {
      {"online, before the start command", stopped.Root(), false, "Online:: Start command is",
       [](CWebsphereMQAttrib& a) { return Online(a); }, 1},
      {"offline, before the immediate stop", stopped.Root(), true, "Offline::Stop command is",
       [](CWebsphereMQAttrib& a) { return Offline(a); }, 1},
      {"monitor, before the second-level monitor", mq_->home(), false, "Monitor::Performing SecondLevelMonitor check.",
       [](CWebsphereMQAttrib& a) { return Monitor(a); }, MQ_STATE_UNKNOWN},
      {"clean, before the graceful stop", stopped.Root(), true, "Clean::Going to clean the Websphere MQ resource.",
       [](CWebsphereMQAttrib& a) { return Clean(a, 2); }, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WithTimeouts(300, 300, 60, 120, [&] {
      // Needed for Offline and Clean on the stopped installation, which would otherwise return at
      // their first check without writing the trace that moves the clock.
      if (row.noTable) NoProcessTable();
      PastTheLimitAt(row.at);
      CWebsphereMQAttrib attrib;
      Fill(attrib, row.home);
      // Set for all rows but needed by the monitor row, whose trace belongs to the second-level
      // check. It does no harm to the others, as both installations contain runmqsc.exe.
      attrib.SecondLevelMonitor = 1;
      EXPECT_EQ(row.call(attrib), row.result);
      if (row.noTable) {
        ExpectMessages({noTable, refused});
      } else {
        ExpectMessages({refused});
      }
      const std::vector<kivoagfw::LogRecord> messages = sink->Messages();
      ASSERT_FALSE(messages.empty());
      // The refusal is the last message in either case. Its number must be at least the size of
      // the jump, which shows that the guard measured the moved clock.
      EXPECT_GE(FirstNumber(messages.back().text), 2147483647LL);
      // Nothing runs after the refusal, not even a kill.
      EXPECT_FALSE(TraceStartsWith("ACECreateProcess::"));
      // This differs from a failed launch in Clean, where the kill step still follows: once the
      // elapsed time is refused, Clean returns 1 and leaves the processes alone.
      EXPECT_FALSE(TraceStartsWith("ProcessKill::"));
    });
  }
}

}  // namespace

// The scale is put into the environment with overwriting on, so a value already set outside does
// not change the timing of the rows. At 20 times the speed, a budget of 5 s lasts 250 ms of real
// time.
int main(int argc, char** argv) {
  // Before the platform's clock is first read; the programs the agent starts inherit it.
  setenv("WINPLAT_TIME_SCALE", std::to_string(kTimeScale).c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
