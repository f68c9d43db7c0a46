// The agent's functions called directly: argument-list parsing and its trace, attribute
// validation against real directories, the file checks, the time guard, the wrappers' rules,
// and password decoding against the host's encoder.
#include <random>

#include "LibLogger.h"
#include "agent_log_fixture.h"
#include "password.h"
#include "passwordcode.h"
#include "webspheremqagent.h"
#include "webspheremqattrib.h"
#include "webspheremqlog.h"
#include "webspheremqutil.h"
#include "wide.h"
#include "winplat/testing.h"
#include "winplat/win32.h"
#include "winutil.h"

namespace {

// Traces reach the capture through the agent's own log implementation.
class AgentUnitTest : public AgentLogFixture {
 protected:
  // Parses the values as the framework would hand them over.
  int Parse(CWebsphereMQAttrib& attrib, const std::vector<std::string>& values, const char* name = "mq1") {
    // The list borrows each string's buffer, so the values must stay alive and unchanged until
    // ParseAttrib returns.
    std::vector<const char*> list;
    for (const std::string& value : values) {
      list.push_back(value.c_str());
    }
    // ParseAttrib gets no count. The null pointer is what ends the list, so it must follow the
    // last value even when there are no values.
    list.push_back(nullptr);
    return attrib.ParseAttrib(name, list.data());
  }

  // Returns the single trace that PrintAttrib writes. The sink is cleared first so that this trace
  // is the only one counted, which also drops earlier records: a test that cares about messages
  // from parsing has to check them before it calls this. The size check does not stop the test, so
  // an empty capture yields an empty string instead of an access past the end.
  std::string PrintedAttributes(CWebsphereMQAttrib& attrib) {
    sink->Clear();
    EXPECT_EQ(attrib.PrintAttrib(), 0);
    std::vector<std::string> traces = Texts(KIVOAG_TAG_TRACE);
    EXPECT_EQ(traces.size(), 1u);
    return traces.empty() ? std::string() : traces[0];
  }
};

// ---- Attribute record ----

TEST_F(AgentUnitTest, ParsedValuesLandInTheirFieldsAndPrintWithTheirLayout) {
  // The integers are given in untidy forms on purpose: " -4" has a leading blank and must become
  // -4, and "12abc" must stop at the first letter and become 12. The home and monitor program
  // values carry backslashes, blanks and quotes, which must come through unchanged.
  ArgValues values;
  values.state = "1";
  values.iState = " -4";
  values.commandServer = "12abc";
  values.domain = "CORP";
  values.user = "mqadmin";
  values.password = "hSecretPassword";
  values.secondLevelMonitor = "3";
  values.home = "C:\\Program Files\\MQ";
  values.monitorProgram = "\"/opt/check\" -q";
  CWebsphereMQAttrib attrib;
  ASSERT_EQ(Parse(attrib, values.List(), "Grüße-mq"), 0);
  // This has to come before PrintedAttributes, which empties the sink.
  EXPECT_TRUE(sink->Messages().empty());

  EXPECT_EQ(attrib.ResourceName, L"Grüße-mq");
  EXPECT_EQ(attrib.ResourceNameA, "Grüße-mq");
  EXPECT_EQ(attrib.MQDomain, L"CORP");
  EXPECT_EQ(attrib.MQUser, L"mqadmin");
  EXPECT_EQ(attrib.MQPasswordA, "hSecretPassword");
  EXPECT_EQ(attrib.HomeA, "C:\\Program Files\\MQ");
  EXPECT_EQ(attrib.State, 1);
  EXPECT_EQ(attrib.IState, -4);
  EXPECT_EQ(attrib.CommandServer, 12);
  EXPECT_EQ(attrib.SecondLevelMonitor, 3);

  // The trace is compared as a whole, so its blanks, tab and line breaks are part of what is fixed
  // here. The password must appear as eight asterisks, whatever its value.
  const std::string pad(24, ' ');
  EXPECT_EQ(PrintedAttributes(attrib),
            "Values of attributes are as follows: \n" + pad + "ResLogLevel = [INFO] State = [1] IState = [-4] \n" +
                pad + "QueueManager = [QM1] CommandServer = [12] MQUser = [mqadmin] \n" + pad +
                "MQDomain = [CORP]\tMQPassword = [********] \n" + pad +
                "MQVer = [7.0]  Home = [C:\\Program Files\\MQ] secondLevelMonitor = [3] \n" + pad +
                "MonitorProgram = [\"/opt/check\" -q] ");
}

// The agent reads its list by its own table; the host writes it by the type file. Both must name
// the same attributes in the same order with the same kinds, or values land in the wrong members.
TEST(AttributeTable, IsTheTypeFilesArgumentList) {
  const std::vector<kivoagent::TypeAttribute>& attributes = AgentType().attributes;
  // This check must stop the test, because the loop below indexes the type file's attributes up to
  // kArgListEntries and would run past the end of a shorter list.
  ASSERT_EQ(attributes.size(), static_cast<size_t>(kArgListEntries));
  for (int i = 0; i < kArgListEntries; ++i) {
    const CWebsphereMQAttrib::Field& field = CWebsphereMQAttrib::kFields[i];
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(attributes[i].name, field.name);
    EXPECT_EQ(attributes[i].integer, field.kind == CWebsphereMQAttrib::kInteger);
  }
}

// Each entry's value reaches the members its table row names and no other entry's, and the trace
// names every entry (the trace spells SecondLevelMonitor with a small s).
TEST_F(AgentUnitTest, EachEntryReachesItsOwnMembersAndTheTrace) {
  // Every value carries its own index, so a value in the wrong member shows at once: entry 3 is
  // "103" if the table calls it an integer and "value3" otherwise. Strings are later compared in
  // full, so "value1" cannot pass for "value10".
  std::vector<std::string> values;
  for (int i = 0; i < kArgListEntries; ++i) {
    values.push_back(CWebsphereMQAttrib::kFields[i].kind == CWebsphereMQAttrib::kInteger ? std::to_string(100 + i)
                                                                                         : "value" + std::to_string(i));
  }
  CWebsphereMQAttrib attrib;
  ASSERT_EQ(Parse(attrib, values), 0);
  std::string printed = PrintedAttributes(attrib);
  // Both the trace and the names are lowered, so that spelling differences in case do not matter.
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : printed) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (int i = 0; i < kArgListEntries; ++i) {
    const CWebsphereMQAttrib::Field& field = CWebsphereMQAttrib::kFields[i];
    SCOPED_TRACE(field.name);
    if (field.kind == CWebsphereMQAttrib::kInteger) {
      // The table row holds pointers to members, and its kind decides which are followed: one int
      // for an integer entry, a wide and a narrow string for the others. Both string copies must
      // hold the same value.
      EXPECT_EQ(attrib.*field.integer, 100 + i);
    } else {
      EXPECT_EQ(attrib.*field.wide, Wide(values[i]));
      EXPECT_EQ(attrib.*field.narrow, values[i]);
    }
    std::string name = field.name;
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    bool named = false;
    // One name can be the tail of another: "state = [" also occurs inside "istate = [". A hit
    // counts only if a blank or tab stands before it; otherwise the search goes on one character
    // further.
    for (size_t at = printed.find(name + " = ["); at != std::string::npos && !named;
         at = printed.find(name + " = [", at + 1)) {
      named = at > 0 && (printed[at - 1] == ' ' || printed[at - 1] == '\t');
    }
    EXPECT_TRUE(named) << printed;
  }
}

// Leading blanks and a sign are accepted, and reading stops at the first character that is not a
// digit. Text without a leading number gives 0, and 99999999999 is held at the largest int,
// 2147483647.
TEST_F(AgentUnitTest, IntegersConvertLikeWtoi) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"3", 3}, {"x1", 0}, {"12abc", 12}, {"  +7", 7}, {"-2", -2}, {"", 0}, {"99999999999", 2147483647}};
  for (const auto& [text, expected] : cases) {
    ArgValues values;
    values.secondLevelMonitor = text;
    CWebsphereMQAttrib attrib;
    ASSERT_EQ(Parse(attrib, values.List()), 0);
    EXPECT_EQ(attrib.SecondLevelMonitor, expected) << "\"" << text << "\"";
  }
}

// No list is parsed here, so what is printed comes from the record's constructor. The password
// mask is shown even though no password was supplied.
TEST_F(AgentUnitTest, UnparsedRecordPrintsItsDefaults) {
  CWebsphereMQAttrib attrib;
  const std::string printed = PrintedAttributes(attrib);
  EXPECT_NE(printed.find("ResLogLevel = [INFO]"), std::string::npos);
  EXPECT_NE(printed.find("MQVer = [6.0]"), std::string::npos);
  EXPECT_NE(printed.find("secondLevelMonitor = [1]"), std::string::npos);
  EXPECT_NE(printed.find("MQPassword = [********]"), std::string::npos);
}

// A list is taken completely or not at all. Each row must produce exactly one message, the same
// text as a trace, and a record that still holds its defaults. A list with too few entries is
// reported with the same id and text as a failed conversion of the list.
TEST_F(AgentUnitTest, ListsThatCannotBeParsedAreReported) {
  struct Row {
    const char* name;
    bool nullName;
    bool nullList;
    const char* failingCall;
    size_t entries;
    int id;
    const char* text;
  };
  const std::vector<Row> rows = {
      {"null name", true, false, nullptr, 12, 20198,
       "Resource name or the argument list received from the engine is empty."},
      {"null list", false, true, nullptr, 12, 20198,
       "Resource name or the argument list received from the engine is empty."},
      {"name conversion", false, false, "KivoAgEncodeString", 12, 20199, "Failed to convert(encode) resource name."},
      {"list conversion", false, false, "KivoAgGetEncodedArgList", 12, 20200,
       "Failed to convert(encode) the argument list."},
      {"eleven entries", false, false, nullptr, 11, 20200, "Failed to convert(encode) the argument list."},
      {"no entries", false, false, nullptr, 0, 20200, "Failed to convert(encode) the argument list."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sink->Clear();
    // Nothing in the loop clears an injected fault, so the expected ids also rely on a fault not
    // outlasting its row: if the one for the name conversion stayed, the next row would report
    // 20199 instead of 20200.
    if (row.failingCall != nullptr) {
      kivoagfw::testing::FailCall(row.failingCall);
    }
    std::vector<std::string> values = ArgValues().List();
    // Entries are cut from the end. Eleven drops only the last attribute, and zero leaves a list
    // that holds nothing but the closing null pointer.
    values.resize(row.entries);
    std::vector<const char*> list;
    for (const std::string& value : values) {
      list.push_back(value.c_str());
    }
    list.push_back(nullptr);
    CWebsphereMQAttrib attrib;
    EXPECT_EQ(attrib.ParseAttrib(row.nullName ? nullptr : "mq1", row.nullList ? nullptr : list.data()), 1);
    EXPECT_EQ(MessageIds(), std::vector<int>({row.id}));
    EXPECT_EQ(MessageTexts(), std::vector<std::string>({row.text}));
    EXPECT_TRUE(HasTrace(row.text));
    EXPECT_EQ(sink->Messages()[0].function, "CWebsphereMQAttrib::ParseAttrib");
    // Nothing of the list was taken: the defaults stand.
    EXPECT_EQ(attrib.QueueManager, L"");
    EXPECT_EQ(attrib.MQVer, L"6.0");
    EXPECT_EQ(attrib.SecondLevelMonitor, 1);
  }
}

// ---- Validation ----

class ValidationTest : public AgentUnitTest {
 protected:
  // Parses the values and then empties the sink, so that the checks that follow see only what
  // validation itself writes.
  void Fill(CWebsphereMQAttrib& attrib, const ArgValues& values) {
    EXPECT_EQ(Parse(attrib, values.List()), 0);
    sink->Clear();
  }
  // Recognises file checks by what they leave in the log: the entry trace of CheckProgramExists,
  // id 20194 from a failed FindFirstFile, or id 20196 from a program that was not found.
  bool LookedAtFiles() const {
    return HasTrace("CheckProgramExists::Inside CheckProgramExists") || CountId(20194) > 0 || CountId(20196) > 0;
  }

  TempInstallation mq{{"strmqm.exe", "endmqm.exe", "runmqsc.exe"}};
};

// The cases fit a search for the text "6.0" or "7.0" anywhere in the value, not a comparison of
// numbers: "V7.0" and "16.0" pass because they contain one of them, while "7.5" and a bare "6" do
// not.
TEST_F(ValidationTest, VersionMustNameSixOrSeven) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"6.0.2.3", true}, {"V7.0", true}, {"16.0", true}, {"7.5", false}, {"6", false}};
  for (const auto& [version, valid] : cases) {
    SCOPED_TRACE(version);
    ArgValues values;
    values.version = version;
    values.home = mq.Root();
    CWebsphereMQAttrib attrib;
    Fill(attrib, values);
    EXPECT_EQ(ArgsValid(attrib, "monitor"), valid ? 0 : 1);
    if (valid) {
      EXPECT_TRUE(sink->Messages().empty());
      EXPECT_TRUE(HasTrace("The MQ Version [" + version + "] is valid."));
    } else {
      EXPECT_EQ(MessageTexts(),
                std::vector<std::string>({"The MQ Version [" + version + "] is invalid, should be [6.0 or 7.0]"}));
      EXPECT_EQ(MessageIds(), std::vector<int>({20072}));
    }
  }
}

TEST_F(ValidationTest, QueueManagerMustBeANameMQAccepts) {
  // 48 characters is the longest name accepted, so this one passes and the same name with one more
  // Q, 49 characters, is refused.
  const std::string longest(48, 'Q');
  // The refused names hold a blank, a quote, a hyphen, a semicolon, a tab or an accented letter.
  // In the last of these the escape takes exactly four hex digits, so the 1 after it is an
  // ordinary character of the name.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"QM1", true},        {"a.B_c/d%9", true},      {longest, true},   {longest + "Q", false},
      {"QM1 -p", false},    {"QM1\"", false},         {"QM-1", false},   {"QM\u00e91", false},
      {"QM1;rm", false},    {"Q\tM", false},
  };
  for (const auto& [name, valid] : cases) {
    SCOPED_TRACE(name);
    ArgValues values;
    values.queueManager = name;
    values.home = mq.Root();
    // Every entry point refuses it before anything runs: clean as well, whose stop and kill use it.
    for (const char* entryPoint : {"online", "offline", "monitor", "clean"}) {
      SCOPED_TRACE(entryPoint);
      CWebsphereMQAttrib attrib;
      Fill(attrib, values);
      EXPECT_EQ(ArgsValid(attrib, entryPoint), valid ? 0 : 1);
      if (valid) {
        EXPECT_TRUE(sink->Messages().empty());
        continue;
      }
      const std::string text = "The QueueManager name [" + attrib.QueueManagerA +
                               "] is invalid, should be [1 to 48 characters of A-Z a-z 0-9 . _ / %]";
      // This stops the test if there is no message, because the severity check below reads the
      // first one.
      ASSERT_EQ(MessageIds(), std::vector<int>({20072}));
      EXPECT_EQ(MessageTexts(), std::vector<std::string>({text}));
      EXPECT_EQ(sink->Messages()[0].severity, 1);
      EXPECT_TRUE(HasTrace(text));
      EXPECT_FALSE(LookedAtFiles());
    }
  }
  // An empty name keeps its own message, once.
  ArgValues values;
  values.queueManager = "";
  values.home = mq.Root();
  CWebsphereMQAttrib attrib;
  Fill(attrib, values);
  EXPECT_EQ(ArgsValid(attrib, "clean"), 1);
  EXPECT_EQ(MessageTexts(), std::vector<std::string>({"Please specify value of QueueManager Attribute."}));
}

// Validation collects all missing values in a fixed order instead of stopping at the first. The
// password is empty too, by the default in ArgValues, but that is only traced and adds no message,
// hence five messages and not six.
TEST_F(ValidationTest, MissingValuesAreAllListedWithoutTouchingTheFileSystem) {
  ArgValues values;
  values.home = "";
  values.queueManager = "";
  values.domain = "";
  values.user = "";
  values.version = "";
  CWebsphereMQAttrib attrib;
    Fill(attrib, values);
  EXPECT_EQ(ArgsValid(attrib, "online"), 1);
  EXPECT_EQ(MessageTexts(), std::vector<std::string>({
                                "Please specify value of HOME Attribute.",
                                "Please specify value of QueueManager Attribute.",
                                "Please specify value of Domain Attribute.",
                                "Please specify value of User Attribute.",
                                "Please specify value of MQVer Attribute.",
                            }));
  EXPECT_EQ(CountId(20072), 5u);
  EXPECT_TRUE(HasTrace("Password Attribute is empty."));
  // Once a required value is missing, the checks of directory and programs are skipped.
  EXPECT_FALSE(LookedAtFiles());
  EXPECT_TRUE(HasTrace("ArgsValid::Exiting ArgsValid() with return code [1]."));
}

// For online, "DEBUG" is replaced by INFO in both the wide and the narrow copy, yet the call still
// returns 1 and goes no further to the files. Offline accepts the same value without a message and
// leaves it in the record.
TEST_F(ValidationTest, OnlineResetsAnUnusableLogLevelAndOfflineLeavesIt) {
  ArgValues values;
  values.home = mq.Root();
  values.resLogLevel = "DEBUG";
  CWebsphereMQAttrib online;
    Fill(online, values);
  EXPECT_EQ(ArgsValid(online, "online"), 1);
  EXPECT_EQ(MessageTexts(), std::vector<std::string>({"ResLogLevel attribute should have value either 'INFO' or 'TRACE'. ",
                                                      "Setting ResLogLevel to default Log Level 'INFO'. "}));
  EXPECT_EQ(CountId(20086), 2u);
  EXPECT_EQ(online.ResLogLevel, L"INFO");
  EXPECT_EQ(online.ResLogLevelA, "INFO");
  EXPECT_FALSE(LookedAtFiles());

  // A second record is needed because the online call has already changed the level in the first
  // one.
  CWebsphereMQAttrib offline;
    Fill(offline, values);
  EXPECT_EQ(ArgsValid(offline, "offline"), 0);
  EXPECT_TRUE(sink->Messages().empty());
  EXPECT_EQ(offline.ResLogLevel, L"DEBUG");
}

TEST_F(ValidationTest, EachEntryPointChecksItsOwnPrograms) {
  struct Row {
    const char* entryPoint;
    std::vector<std::string> programs;  // present in bin
    std::string secondLevelMonitor;
    int result;
    std::vector<std::string> missing;   // reported program tails
  };
  // The rows show what decides the checks. Online needs strmqm.exe, and runmqsc.exe as well when
  // SecondLevelMonitor is 1 but not when it is 0. Offline needs endmqm.exe alone. Monitor needs
  // runmqsc.exe only when second-level monitoring is on, and clean needs no program even with the
  // value 5.
  const std::vector<Row> rows = {
      {"online", {"strmqm.exe", "runmqsc.exe"}, "1", 0, {}},
      {"online", {"runmqsc.exe"}, "1", 1, {"\\bin\\strmqm.exe"}},
      {"online", {}, "1", 1, {"\\bin\\strmqm.exe", "\\bin\\runmqsc.exe"}},
      {"online", {"strmqm.exe"}, "0", 0, {}},
      {"offline", {"endmqm.exe"}, "1", 0, {}},
      {"offline", {"strmqm.exe", "runmqsc.exe"}, "1", 1, {"\\bin\\endmqm.exe"}},
      {"monitor", {}, "0", 0, {}},
      {"monitor", {}, "2", 1, {"\\bin\\runmqsc.exe"}},
      {"clean", {}, "5", 0, {}},
  };
  for (const Row& row : rows) {
    TempInstallation installation(row.programs);
    SCOPED_TRACE(std::string(row.entryPoint) + " with SecondLevelMonitor " + row.secondLevelMonitor + " in " +
                 installation.Root());
    ArgValues values;
    values.home = installation.Root();
    values.secondLevelMonitor = row.secondLevelMonitor;
    CWebsphereMQAttrib attrib;
    Fill(attrib, values);
    EXPECT_EQ(ArgsValid(attrib, row.entryPoint), row.result);
    // Each missing program gives two messages, the system error first and then the path. The error
    // is 2, file not found, because TempInstallation creates the bin directory even for an empty
    // program list; a missing directory would give 3. With nothing installed, online reports both
    // programs, so four messages are expected.
    std::vector<std::string> expected;
    for (const std::string& tail : row.missing) {
      expected.push_back("GetFileAttributes() returned error [2].");
      expected.push_back("Unable to validate existence of [" + installation.Root() + tail + "].");
    }
    EXPECT_EQ(MessageTexts(), expected);
  }
}

TEST_F(ValidationTest, CleanNeedsOnlyHomeAndQueueManager) {
  ArgValues values;
  values.domain = "";
  values.user = "";
  values.version = "5.3";
  values.resLogLevel = "nonsense";
  // A directory that does not exist makes the last check meaningful: a search for it would fail
  // and leave message 20194, which LookedAtFiles would find.
  values.home = "/nonexistent/mq";
  CWebsphereMQAttrib attrib;
    Fill(attrib, values);
  EXPECT_EQ(ArgsValid(attrib, "clean"), 0);
  EXPECT_TRUE(sink->Messages().empty());
  EXPECT_FALSE(LookedAtFiles());
}

// The failed directory search makes the result 1 but does not end validation, so the trace of
// CheckProgramExists must still appear after messages 20194 and 20087.
TEST_F(ValidationTest, HomeEndingInABackslashIsNoDirectoryButItsProgramsAreStillChecked) {
  ArgValues values;
  values.home = mq.Root() + "\\";
  values.secondLevelMonitor = "1";
  for (const char* entryPoint : {"online", "offline"}) {
    SCOPED_TRACE(entryPoint);
    CWebsphereMQAttrib attrib;
    Fill(attrib, values);
    EXPECT_EQ(ArgsValid(attrib, entryPoint), 1);
    ASSERT_GE(MessageIds().size(), 2u);
    EXPECT_EQ(MessageIds()[0], 20194);
    EXPECT_EQ(MessageTexts()[0], "FindFirstFile failed with Win32 error [2]");
    EXPECT_EQ(MessageIds()[1], 20087);
    EXPECT_TRUE(HasTrace("CheckProgramExists::Inside CheckProgramExists"));
  }
  // Monitor does not search for the directory; its runmqsc path has a doubled separator.
  CWebsphereMQAttrib attrib;
    // With a home that ends in a backslash, adding "\bin\runmqsc.exe" gives two separators in a
    // row, and the program must still be found. SecondLevelMonitor is 1 here, as otherwise monitor
    // would check no program at all.
    Fill(attrib, values);
  EXPECT_EQ(ArgsValid(attrib, "monitor"), 0);
  EXPECT_TRUE(sink->Messages().empty());
  EXPECT_TRUE(HasTrace("Exiting CheckProgramExists with return code [0]."));
}

// In a quoted command line the program is the text between the quotes and the rest is ignored.
// Without quotes the whole line is taken as the name. An empty line gives 20114, a quote that is
// never closed gives 20115, and a name that does not exist gives 20196.
TEST_F(ValidationTest, CommandLinesFindTheirProgram) {
  const std::string strmqm = mq.Root() + "/bin/strmqm.exe";
  struct Row {
    std::string commandLine;
    int result;
    std::vector<int> ids;
  };
  const std::vector<Row> rows = {
      {"\"" + strmqm + "\" QM1 -x", 0, {}},
      {strmqm, 0, {}},
      {strmqm + " QM1", 1, {20196}},  // unquoted: the arguments are part of the name
      {"\"" + strmqm + " QM1", 1, {20115}},
      {"", 1, {20114}},
      {"\"" + mq.Root() + "/bin/absent.exe\" QM1", 1, {20196}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.commandLine);
    sink->Clear();
    EXPECT_EQ(CheckProgramExists(Wide(row.commandLine)), row.result);
    EXPECT_EQ(MessageIds(), row.ids);
    EXPECT_TRUE(HasTrace("Exiting CheckProgramExists with return code [" + std::to_string(row.result) + "]."));
  }
  sink->Clear();
  CheckProgramExists(Wide("\"" + strmqm + "\" QM1"));
  EXPECT_TRUE(HasTrace("Program cmdline first character is a doublequote."));
  EXPECT_TRUE(HasTrace("Checking if file [" + strmqm + "] exists."));
}

TEST_F(ValidationTest, FileChecksReportTheSystemError) {
  // The flag starts as true so that the expected false proves that IsDirectory writes its result
  // for an ordinary file.
  bool isDirectory = true;
  IsDirectory(Wide(mq.Root() + "/bin/strmqm.exe"), isDirectory);
  EXPECT_FALSE(isDirectory);
  IsDirectory(Wide(mq.Root() + "/b?n"), isDirectory);  // a pattern: the first match decides
  EXPECT_TRUE(isDirectory);
  EXPECT_TRUE(sink->Messages().empty());

  // The flag is still true from the search before, so a failing search must set it to false and
  // not just leave it. The injected ERROR_ACCESS_DENIED is 5, the number expected in the message.
  winplat::testing::FailCall("FindFirstFileW", ERROR_ACCESS_DENIED);
  IsDirectory(Wide(mq.Root()), isDirectory);
  EXPECT_FALSE(isDirectory);
  EXPECT_EQ(MessageTexts(), std::vector<std::string>({"FindFirstFile failed with Win32 error [5]"}));

  sink->Clear();
  // CheckFile asks only whether the path exists, so a directory passes. The second path lies in a
  // directory that is itself missing, which gives error 3, path not found, and not 2.
  EXPECT_EQ(CheckFile(Wide(mq.Root() + "/bin")), 0);
  EXPECT_EQ(CheckFile(Wide(mq.Root() + "/nothing/here")), 1);
  EXPECT_EQ(MessageTexts(), std::vector<std::string>({"GetFileAttributes() returned error [3]."}));
}

TEST_F(ValidationTest, SecondLevelMonitorNeedsTheInterpreter) {
  ArgValues values;
  values.home = "";
  CWebsphereMQAttrib noHome;
    Fill(noHome, values);
  EXPECT_EQ(ArgsValidSecondLevelMonitor(noHome), 1);
  EXPECT_EQ(MessageIds(), std::vector<int>({20034}));
  EXPECT_EQ(MessageTexts(), std::vector<std::string>({"Please specify value of HOME attribute."}));

  TempInstallation empty({});
  values.home = empty.Root();
  CWebsphereMQAttrib missing;
  Fill(missing, values);
  EXPECT_EQ(ArgsValidSecondLevelMonitor(missing), 1);
  EXPECT_EQ(MessageIds(), std::vector<int>({20196, 20099}));
  EXPECT_EQ(MessageTexts()[1], "Unable to validate existence of [" + empty.Root() + "\\bin\\runmqsc.exe ].");

  values.home = mq.Root();
  CWebsphereMQAttrib present;
  Fill(present, values);
  EXPECT_EQ(ArgsValidSecondLevelMonitor(present), 0);
  EXPECT_TRUE(sink->Messages().empty());
}

// ---- Time ----

TEST_F(AgentUnitTest, TimeCheckRefusesElapsedTimesThatDoNotFit) {
  // The largest int, 2147483647, is already refused, so 2147483646 is the highest time accepted.
  // Negative times pass.
  const std::vector<std::pair<LONGLONG, int>> cases = {
      {0, 0}, {-5000, 0}, {2147483646, 0}, {2147483647, 1}, {9223372036854775807LL, 1}};
  for (const auto& [elapsed, result] : cases) {
    SCOPED_TRACE(elapsed);
    sink->Clear();
    EXPECT_EQ(TimeCheck(elapsed), result);
    if (result == 0) {
      // All records are looked at here, not just messages: an accepted time must leave no trace
      // either.
      EXPECT_TRUE(sink->Records().empty());
    } else {
      const std::string text = "Too much time elapsed, Time Elapsed = [" + std::to_string(elapsed) + "] ms.";
      EXPECT_EQ(MessageTexts(), std::vector<std::string>({text}));
      EXPECT_EQ(MessageIds(), std::vector<int>({20195}));
      EXPECT_EQ(sink->Messages()[0].function, "TimeCheck");
      EXPECT_TRUE(HasTrace(text));
    }
  }
}

// Seconds are multiplied by 1000 and held within the range of int: 2147484 seconds would be
// 2147484000 ms, which is above 2147483647. The lowest int is written as a subtraction because
// 2147483648 by itself does not fit an int.
TEST_F(AgentUnitTest, TimeoutsBecomeMillisecondsWithinRange) {
  EXPECT_EQ(TimeoutToMilliseconds(300), 300000);
  EXPECT_EQ(TimeoutToMilliseconds(-5), -5000);
  EXPECT_EQ(TimeoutToMilliseconds(2147484), 2147483647);
  EXPECT_EQ(TimeoutToMilliseconds(-2147484), -2147483647 - 1);
}

TEST_F(AgentUnitTest, TheClockIsTheMonotonicOne) {
  // With the clock frozen, both reads must give the same number and the difference is exactly the
  // 4321 ms added. The checks before the unfreeze do not leave the test on failure, so the clock
  // is always released for the tests that follow in this process.
  winplat::testing::FreezeClock();
  const ULONGLONG before = GetCurrentTimeMs();
  EXPECT_EQ(before, GetTickCount64());
  winplat::testing::AdvanceClock(4321);
  EXPECT_EQ(GetCurrentTimeMs() - before, 4321u);
  winplat::testing::UnfreezeClock();
}

// ---- Wrappers' rules ----

TEST(WrapperRulesTest, MonitorResultsMapToFrameworkStates) {
  // Results are mapped, not passed through: 0 gives state 1 and 1 gives state 0. Only 110, 0, 100
  // and 1 have a state of their own here; 105, though it lies between 100 and 110, gives 2 like 99
  // and -1.
  const std::vector<std::pair<int, int>> cases = {{110, 1}, {0, 1}, {100, 0}, {1, 0}, {99, 2}, {105, 2}, {-1, 2}};
  for (const auto& [result, state] : cases) {
    EXPECT_EQ(ResourceStateOf(result), state) << result;
  }
}

// The level must match "TRACE" including case, but a true second argument causes the dump whatever
// the level says.
TEST(WrapperRulesTest, OnlyExactTraceOrAFailureDumps) {
  EXPECT_TRUE(ShouldDumpTrace(L"TRACE", false));
  EXPECT_FALSE(ShouldDumpTrace(L"trace", false));
  EXPECT_FALSE(ShouldDumpTrace(L"Trace", false));
  EXPECT_FALSE(ShouldDumpTrace(L"INFO", false));
  EXPECT_TRUE(ShouldDumpTrace(L"trace", true));
}

// ---- Password ----

class PasswordTest : public AgentUnitTest {
 protected:
  // Encodes any bytes with key 'A', valid or not, to build texts the encoder refuses to make.
  static std::string EncodeBytes(const std::vector<int>& bytes) {
    // The fixed key makes equal bytes encode to equal text, which the tables below rely on when
    // they build an input and its expected result by separate calls.
    std::string clear;
    for (int byte : bytes) {
      clear += static_cast<char>(byte);
    }
    return kivoagent::EncodePassword(clear, 'A');
  }
  // Searches every captured record, traces as well as messages.
  bool AnyRecordHolds(const std::string& secret) const {
    for (const kivoagfw::LogRecord& record : sink->Records()) {
      if (record.text.find(secret) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(PasswordTest, RandomPrintablePasswordsRoundTrip) {
  // The fixed seed repeats the same passwords on each run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 random(20240501);
  std::uniform_int_distribution<int> byte(kPasswordLowestByte, kPasswordHighestByte);
  std::uniform_int_distribution<int> length(1, 40);
  for (int i = 0; i < 2000; ++i) {
    std::string clear;
    // The first round uses the longest password allowed, a length that the random choice of 1 to
    // 40 is not sure to reach.
    const int size = i == 0 ? kPasswordLongestClearText : length(random);
    for (int n = 0; n < size; ++n) {
      clear += static_cast<char>(byte(random));
    }
    ASSERT_EQ(kivoagent::CheckClearPassword(clear), "");
    const std::string encoded = kivoagent::EncodePassword(clear);
    // Each clear byte becomes two characters, with one more for the whole text: a password of 5
    // bytes encodes to 11. A valid encoded text therefore has an odd length.
    ASSERT_EQ(encoded.size(), 1 + 2 * clear.size());
    // The marker makes a call that writes nothing fail the comparison.
    std::string decoded = "untouched";
    DecryptPassword(encoded, decoded);
    ASSERT_EQ(decoded, clear) << "encoded as " << encoded;
  }
  EXPECT_TRUE(sink->Messages().empty());
  EXPECT_TRUE(HasTrace("DecryptPassword::Exiting DecryptPassword()."));
}

TEST_F(PasswordTest, EveryPrintableByteEncodesToLettersWithEveryKey) {
  std::string all;
  for (int byte = kPasswordLowestByte; byte <= kPasswordHighestByte; ++byte) {
    all += static_cast<char>(byte);
  }
  for (char key = 'A'; key <= 'K'; ++key) {
    const std::string encoded = kivoagent::EncodePassword(all, key);
    for (char character : encoded) {
      ASSERT_TRUE((character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z')) << encoded;
    }
    // DecodePassword works in place, so it gets a writable copy with its own terminator, and the
    // clear text is read back from the same buffer.
    std::vector<char> buffer(encoded.begin(), encoded.end());
    buffer.push_back('\0');
    ASSERT_EQ(DecodePassword(buffer.data()), 0);
    EXPECT_EQ(std::string(buffer.data()), all);
  }
}

// Text that cannot be decoded is handed back still encoded. The lone last character makes 5
// characters into 6, leaving one without a partner. Bytes 32, 7, 127 and 200 pair up correctly but
// decode to values outside the allowed range. The work areas hold the longest password and not one
// pair more. At 10000 characters the call gives up earlier, with its own message, and leaves the
// result string as it was.
TEST_F(PasswordTest, InvalidTextsAreReportedAndLeaveTheEncodedText) {
  const std::string longest = EncodeBytes(std::vector<int>(kPasswordLongestClearText, 'x'));
  struct Row {
    const char* name;
    std::string encoded;
    std::vector<std::string> messages;
    std::string result;  // the result string afterwards, which starts as "before"
  };
  const std::vector<Row> rows = {
      {"empty", "", {}, ""},
      {"one character", "a", {"Invalid password."}, "a"},
      {"two characters", "aB", {"Invalid password."}, "aB"},
      {"lone last character", EncodeBytes({'p', 'w'}) + "A", {"Invalid password."}, EncodeBytes({'p', 'w'}) + "A"},
      {"blank", EncodeBytes({'a', 32}), {"Invalid password."}, EncodeBytes({'a', 32})},
      {"control character", EncodeBytes({7}), {"Invalid password."}, EncodeBytes({7})},
      {"DEL", EncodeBytes({127}), {"Invalid password."}, EncodeBytes({127})},
      {"above 127", EncodeBytes({'a', 200}), {"Invalid password."}, EncodeBytes({'a', 200})},
      {"longest that fits", longest, {}, std::string(kPasswordLongestClearText, 'x')},
      {"longer than the work areas", longest + "AB", {"Invalid password."}, longest + "AB"},
      {"9999 characters", std::string(9999, 'A'), {"Invalid password."}, std::string(9999, 'A')},
      {"10000 characters", std::string(10000, 'A'), {"Password size > 9999 is too long and cannot be decrypted."},
       "before"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sink->Clear();
    std::string result = "before";
    DecryptPassword(row.encoded, result);
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(MessageTexts(), row.messages);
    for (const kivoagfw::LogRecord& record : sink->Messages()) {
      EXPECT_EQ(record.function, "DecryptPassword");
      EXPECT_EQ(record.file, "winutil");
      EXPECT_EQ(record.messageId, record.text == "Invalid password." ? 20192 : 20190);
    }
  }
  sink->Clear();
  std::string result;
  // An empty password is a normal case: it is traced, gives an empty result and causes no message.
  DecryptPassword("", result);
  EXPECT_EQ(Texts(KIVOAG_TAG_TRACE),
            std::vector<std::string>({"Password attribute is empty.", "DecryptPassword::Exiting DecryptPassword()."}));
}

TEST_F(PasswordTest, NoLogLineHoldsTheClearPassword) {
  const std::string clear = "Tr0ub4dor&3xyz";
  ArgValues values;
  values.password = kivoagent::EncodePassword(clear);
  // The empty home makes online validation fail, so the search below also covers the messages of a
  // failing call.
  values.home = "";
  CWebsphereMQAttrib attrib;
  ASSERT_EQ(Parse(attrib, values.List()), 0);
  // PrintAttrib is called directly because PrintedAttributes would clear the sink and with it the
  // records written while parsing.
  attrib.PrintAttrib();
  ArgsValid(attrib, "online");
  std::string decoded;
  DecryptPassword(attrib.MQPasswordA, decoded);
  EXPECT_EQ(decoded, clear);
  // The log of this thread, started in SetUp, is dumped before the search so that its lines are
  // searched as well.
  g_KLibLogger.DumpThreadLog();
  // Without this check an empty capture would pass the two searches that follow.
  EXPECT_FALSE(sink->Records().empty());
  EXPECT_FALSE(AnyRecordHolds(clear));
  EXPECT_FALSE(AnyRecordHolds(values.password));  // not even the encoded form is shown
}

}  // namespace
