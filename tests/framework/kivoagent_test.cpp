// Tests of the kivoagent program as a user runs it: one entry-point call from a configuration,
// its output, exit codes and log lines, and the encoding of a password.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// An exitCode of -1 means that no normal exit was seen.
struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as empty text, so callers cannot tell a missing file from an
// empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Makes one shell word of any argument. Inside single quotes only the quote itself is special, so
// it is written by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string Quote(const std::string& argument) {
  std::string quoted = "'";
  for (char character : argument) {
    quoted += character == '\'' ? std::string("'\\''") : std::string(1, character);
  }
  return quoted + "'";
}

// Gives each test its own temporary directory for the configuration, the log and the captured
// streams, so tests running side by side do not share files.
class KivoagentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so the pattern must be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/kivoagent-test-XXXXXX";
    dir = mkdtemp(pattern);
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a failed clean-up cannot fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Runs the program with the arguments, the given standard input, and captures the rest.
  Outcome Run(const std::vector<std::string>& arguments, const std::string& input = "") {
    // The temporary stream closes at the end of this statement, so the input is on disk before the
    // command starts. Without input the file is empty and the program reads end of file instead of
    // waiting on a terminal.
    std::ofstream(dir + "/stdin") << input;
    std::string command = Quote(KIVOAGENT_PATH);
    for (const std::string& argument : arguments) {
      command += " " + Quote(argument);
    }
    command += " <" + Quote(dir + "/stdin") + " >" + Quote(dir + "/stdout") + " 2>" + Quote(dir + "/stderr");
    // The command passes through a shell, which is why every argument and path above is quoted.
    const int status = std::system(command.c_str());
    Outcome outcome;
    // The status packs more than the exit code, and WEXITSTATUS has meaning only after a normal
    // exit.
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = ReadFile(dir + "/stdout");
    outcome.err = ReadFile(dir + "/stderr");
    return outcome;
  }

  // Every call writes the same path, so a second configuration replaces the first within a test.
  std::string WriteConfig(const std::string& text) {
    const std::string path = dir + "/agent.toml";
    std::ofstream(path) << text;
    return path;
  }

  std::string dir;
};

const char kGoodConfig[] = R"([types.WebSphereMQ]
OnlineTimeout = 300
MonitorTimeout = 60

[resources.mq1]
type = "WebSphereMQ"
QueueManager = "QM1"
CommandServer = 1
MQDomain = "."
MQUser = "mqm"
MQVer = "7.0"
Home = "/nonexistent/mq"
SecondLevelMonitor = 0
)";

TEST_F(KivoagentTest, ConfigurationErrorsNameTheirKeyAndExitTwo) {
  struct Row {
    const char* name;
    std::string config;
    std::string resource;
    std::string expected;  // a part of the error text
  };
  const std::string good = kGoodConfig;
  const std::vector<Row> rows = {
      {"unknown resource key", good + "QueueManger = \"QM2\"\n", "mq1", "unknown key [resources.mq1] key \"QueueManger\""},
      {"unknown type key", "[types.WebSphereMQ]\nOnlineTimout = 3\n", "mq1", "\"OnlineTimout\""},
      {"unknown top-level key", good + "[other]\n", "mq1", "unknown key \"other\""},
      {"misspelled attribute", good + "CommandServer2 = 1\n", "mq1", "\"CommandServer2\""},
      {"boolean value", std::string(kGoodConfig).replace(good.find("SecondLevelMonitor = 0"), 22,
                                                          "SecondLevelMonitor = true"),
       "mq1", "key \"SecondLevelMonitor\" (line 13) must be a string or an integer"},
      {"string timeout", "[types.WebSphereMQ]\nOnlineTimeout = \"300\"\n", "mq1",
       "key \"OnlineTimeout\" (line 2) must be an integer"},
      {"host's own attribute", good + "State = 1\n", "mq1", "\"State\" (line 14) is kept by the host"},
      {"unknown type", "[types.Other]\n", "mq1", "unknown resource type \"Other\""},
      {"resource of a missing type", "[resources.mq1]\ntype = \"WebSphereMQ\"\n", "mq1", "no [types.WebSphereMQ]"},
      {"unknown resource", good, "mq9", "unknown resource \"mq9\""},
      {"not TOML", "[types\n", "mq1", "agent.toml"},
      // A character the TOML library would mis-handle is refused before parsing.
      {"presentation form", good + "\xef\xb9\xb0 = 2\n", "mq1", "between U+FC66 and U+FEFE, which a configuration cannot hold (line 14)"},
  };
  for (const Row& row : rows) {
    // Adds the row's name to any failure below, since all rows share the same checks.
    SCOPED_TRACE(row.name);
    const std::string config = WriteConfig(row.config);
    Outcome outcome = Run({"call", "monitor", "--config", config, "--resource", row.resource});
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_NE(outcome.err.find(row.expected), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
}

TEST_F(KivoagentTest, ConfigThatIsNoRegularFileExitsTwoWithTheReason) {
  // /dev/zero never reaches its end, so the refusal has to come from the kind of file and not from
  // reading it.
  for (const auto& [path, reason] : {std::pair<std::string, std::string>{dir, " is a directory"},
                                     {"/dev/zero", " is a device"}}) {
    Outcome outcome = Run({"call", "monitor", "-c", path, "-r", "mq1"});
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.err, "kivoagent: " + path + reason + "\n");
  }
}

TEST_F(KivoagentTest, TypesAreDescribedFromTheTypeFileBesideTheAgent) {
  Outcome outcome = Run({"types"});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(outcome.out.rfind("WebSphereMQ 1.0: ", 0), 0u) << outcome.out;
  // In the agent's argument order, with kinds and defaults.
  size_t at = 0;
  // Each search starts where the previous line was found, so the lines must appear in this order,
  // though others may stand between them. After a miss the position stays, and the remaining lines
  // are still checked.
  for (const char* line : {"  ResLogLevel (string, default INFO)\n", "  State (integer, default 0, kept by the host)\n",
                           "  QueueManager (string, required, unique in group installation)\n", "  MonitorProgram (string)\n",
                           "  OnlineTimeout (default 300)\n", "  CleanTimeout (default 120)\n"}) {
    const size_t found = outcome.out.find(line, at);
    EXPECT_NE(found, std::string::npos) << line;
    at = found == std::string::npos ? at : found;
  }
  EXPECT_EQ(Run({"types", "-c", WriteConfig("[types.Other]\n")}).exitCode, 2);
}

TEST_F(KivoagentTest, UsageErrorsExitTwo) {
  // The configuration is valid, so each exit code 2 below comes from the command line: an unknown
  // entry point, no configuration, an unknown log format, no arguments.
  const std::string config = WriteConfig(kGoodConfig);
  EXPECT_EQ(Run({"call", "restart", "-c", config, "-r", "mq1"}).exitCode, 2);
  EXPECT_EQ(Run({"call", "monitor", "-r", "mq1"}).exitCode, 2);
  EXPECT_EQ(Run({"call", "monitor", "-c", config, "-r", "mq1", "--log-format", "xml"}).exitCode, 2);
  EXPECT_EQ(Run({}).exitCode, 2);
}

TEST_F(KivoagentTest, AgentThatCannotBeLoadedExitsThree) {
  std::string config = kGoodConfig;
  // Inserted before the first OnlineTimeout, the key lands in [types.WebSphereMQ]. Its relative
  // path is resolved against the configuration's directory, as the path in the error text shows.
  config.insert(config.find("OnlineTimeout"), "agent = \"missing/libwebspheremq.so\"\n");
  Outcome outcome = Run({"call", "online", "-c", WriteConfig(config), "-r", "mq1"});
  EXPECT_EQ(outcome.exitCode, 3);
  EXPECT_NE(outcome.err.find(dir + "/missing/libwebspheremq.so"), std::string::npos) << outcome.err;
}

TEST_F(KivoagentTest, MonitorCallPrintsStateAndResultAndLogsJsonLines) {
  // An MQ version the agent does not know is refused with a numbered message, and the call then dumps.
  std::string text = kGoodConfig;
  // 13 is the length of the text MQVer = "7.0", quotes included.
  text.replace(text.find("MQVer = \"7.0\""), 13, "MQVer = \"5.0\"");
  const std::string config = WriteConfig(text);
  const std::string log = dir + "/agent.log";
  Outcome outcome = Run({"call", "monitor", "-c", config, "-r", "mq1", "--log", log, "--log-format", "json"});
  // The program exits 0 because the call itself was carried out; the agent's verdict is in the
  // output, as an unknown state and result 2.
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "state: unknown\nresult: 2\n");
  EXPECT_EQ(outcome.err, "");

  // Kept whole, because the second run must leave exactly this text at the start of the log.
  const std::string lines = ReadFile(log);
  std::istringstream stream(lines);
  std::string line;
  int messages = 0;
  int dumps = 0;
  int traces = 0;
  while (std::getline(stream, line)) {
    // Each record must fill one line from brace to brace, so a raw line break inside a text would
    // fail here.
    ASSERT_EQ(line.front(), '{');
    ASSERT_EQ(line.back(), '}');
    for (const char* key : {"\"ts\":", "\"resource\":", "\"kind\":", "\"category\":55020", "\"function\":",
                            "\"file\":", "\"line\":", "\"text\":"}) {
      EXPECT_NE(line.find(key), std::string::npos) << key << " in " << line;
    }
    // There are two kinds of record: messages carry a severity and an id, debug records carry
    // flags and a tag. Tag 20 counts as a dump and 19 as a trace, the numbers the readable format
    // prints as DUMP(20) and TRACE(19).
    if (line.find("\"kind\":\"msg\"") != std::string::npos) {
      ++messages;
      EXPECT_NE(line.find("\"severity\":"), std::string::npos);
      EXPECT_NE(line.find("\"id\":"), std::string::npos);
    } else {
      EXPECT_NE(line.find("\"kind\":\"debug\""), std::string::npos);
      EXPECT_NE(line.find("\"flags\":"), std::string::npos);
      dumps += line.find("\"tag\":20") != std::string::npos ? 1 : 0;
      traces += line.find("\"tag\":19") != std::string::npos ? 1 : 0;
    }
  }
  EXPECT_GE(messages, 1);
  EXPECT_GT(dumps, 2);   // the failed call dumps its trace
  EXPECT_EQ(traces, 0);  // trace lines only with --debug
  EXPECT_NE(lines.find("\"resource\":\"mq1\""), std::string::npos);
  // A multi-line text stays on its line.
  EXPECT_NE(lines.find("Values of attributes are as follows: \\n"), std::string::npos);

  // Appended, with trace lines this time, as readable text; at TRACE a call that succeeds dumps too.
  const std::string traced = WriteConfig(text + "ResLogLevel = \"TRACE\"\n");
  // No --log-format is given, so this run writes readable text after the JSON lines in the same
  // file.
  outcome = Run({"call", "clean", "-c", traced, "-r", "mq1", "--reason", "2", "--log", log, "--debug"});
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.out, "result: 0\n");
  const std::string both = ReadFile(log);
  // Compares only the first lines.size() characters, which shows that the second run appended and
  // did not rewrite.
  EXPECT_EQ(both.compare(0, lines.size(), lines), 0);
  EXPECT_NE(both.find("TRACE(19) WebsphereMQClean webspheremqagent:"), std::string::npos);
  EXPECT_NE(both.find("[mq1] DUMP(20) Clean webspheremqlog:"), std::string::npos);
}

TEST_F(KivoagentTest, EncodePasswordRefusesWhatCannotBeEncoded) {
  Outcome outcome = Run({"encode-password"}, "Secr3t!pw\n");
  EXPECT_EQ(outcome.exitCode, 0);
  // Nine password characters give two output characters each, plus one more character and the
  // newline: 20 in all. The newline ending the input is not encoded.
  ASSERT_EQ(outcome.out.size(), 1 + 2 * 9 + 1) << outcome.out;
  EXPECT_EQ(outcome.out.back(), '\n');
  EXPECT_EQ(outcome.out.find("Secr3t"), std::string::npos);

  // Refused inputs are a blank, a tab, a character outside ASCII, an empty line, no input at all
  // and a text of 3000 characters.
  for (const std::string& bad : {std::string("with blank\n"), std::string("tab\there\n"), std::string("é\n"),
                                 std::string("\n"), std::string(""), std::string(3000, 'x') + "\n"}) {
    outcome = Run({"encode-password"}, bad);
    EXPECT_EQ(outcome.exitCode, 2) << bad;
    // Nothing goes to standard output on refusal, so a script capturing it cannot take an error
    // text for an encoded password.
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("kivoagent: "), std::string::npos);
  }
}

}  // namespace
