// Tests of the configuration loader and the type file it checks a configuration against, called
// directly: each row a file of the test's making in a directory laid out like an installation
// (the agent's type file beside a stand-in for its library, found as the program's neighbour).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "host_fixtures.h"
#include "invoker.h"
#include "textfile.h"
#include "typefile.h"

namespace {

namespace fs = std::filesystem;
using kivoagent::LoadResult;

// A file that cannot be opened gives an empty string rather than an error, so a caller notices it
// when the text it searches for is not found.
std::string ReadAll(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The fixture lays out a directory of its own for the running test, which may therefore overwrite
// the type file or the configuration in it without touching the shipped ones.
class ConfigTest : public ::testing::Test {
 protected:
  // The type file is copied rather than linked to, because one test rewrites it. A failed copy
  // throws, which fails the test before its body runs.
  void SetUp() override {
    fs::create_directories(dir_ + "/bin");
    fs::copy_file(KIVO_TYPE_FILE, dir_ + "/bin/webspheremq.type.toml");
    std::ofstream(dir_ + "/bin/libwebspheremq.so");  // stands in for the agent: never loaded here
  }

  // Writes the configuration to one fixed path, replacing what an earlier row left there, and
  // returns that path. The mode is set by chmod after the write because the umask would cut down a
  // mode given at creation, and a file that already exists would keep its old one. The stream is a
  // temporary, so the text is flushed and closed before chmod runs.
  std::string Write(const std::string& text, mode_t mode = 0600) const {
    const std::string path = dir_ + "/agent.toml";
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  // The second argument is the path of the program, whose directory is where the type file and the
  // library are looked for. SetUp makes no such program: the path alone is enough.
  LoadResult Load(const std::string& path, kivoagent::Config* config, std::string* error) const {
    return kivoagent::LoadConfig(path, dir_ + "/bin/kivoagent", config, error);
  }

  // Must stay declared before dir_, which is initialised from it: members are built in the order
  // of their declaration.
  host_test::TempDir temp_{"config"};
  const std::string dir_ = temp_.Path();
};

// Eleven lines that end inside [resources.mq1]. A row that appends a key therefore sets it on that
// resource, on the twelfth line of the text, which is the number the expected messages carry.
const char kGood[] = R"([types.WebSphereMQ]
OnlineTimeout = 200

[resources.mq1]
type = "WebSphereMQ"
QueueManager = "QM1"
MQDomain = "."
MQUser = "mqm"
MQVer = "7.0"
Home = "/opt/mqm"
CommandServer = 1
)";

TEST_F(ConfigTest, ShippedTypeFileGivesTheAgentsArgumentOrderKindsAndTimeouts) {
  kivoagent::TypeDefinition type;
  std::string error;
  ASSERT_TRUE(kivoagent::ReadTypeFile(KIVO_TYPE_FILE, &type, &error)) << error;
  // The order of the attributes is the agent's argument order; the agent's tests hold it against
  // the agent's own table.
  EXPECT_EQ(type.name, "WebSphereMQ");
  EXPECT_TRUE(type.Attribute("State")->host && type.Attribute("IState")->host);
  EXPECT_TRUE(type.Attribute("SecondLevelMonitor")->integer);
  EXPECT_TRUE(type.Attribute("MQPassword")->secret);
  ASSERT_EQ(type.timeouts.size(), 4u);
  EXPECT_EQ(type.Timeout("MonitorTimeout")->defaultSeconds, 60);
  EXPECT_EQ(type.Attribute("ResLogLevel")->options, (std::vector<std::string>{"INFO", "TRACE"}));
  EXPECT_EQ(type.Attribute("QueueManager")->uniqueGroup, type.Attribute("Home")->uniqueGroup);
  EXPECT_EQ(type.advisedTimeouts, (std::map<std::string, int32_t>{{"start", 120}, {"stop", 180}, {"monitor", 60}}));

  // The argument list, laid out by the type file: configured values, defaults, and the host's own
  // values in their places.
  kivoagent::Config config;
  // Asserted, not merely expected: the at() calls below would throw on a configuration that was
  // not loaded.
  ASSERT_EQ(Load(Write(kGood), &config, &error), LoadResult::Loaded) << error;
  // State and IState are the host's to supply and a configuration may not set them, so their
  // values come in here and must turn up at those two attributes' places in the list.
  kivoagent::HostValues host;
  host.state = "1";
  host.internalState = "3";
  const std::vector<std::string> arguments =
      kivoagent::AgentInvoker::Arguments(*config.types.at("WebSphereMQ").definition, config.resources.at("mq1"), host);
  // What kGood and the host values set, as the agent is to receive it: the integer CommandServer =
  // 1 arrives as the text "1".
  const std::map<std::string, std::string> given = {{"State", "1"},        {"IState", "3"}, {"QueueManager", "QM1"},
                                                    {"CommandServer", "1"}, {"MQDomain", "."}, {"MQUser", "mqm"},
                                                    {"MQVer", "7.0"},       {"Home", "/opt/mqm"}};
  // Built in the order of the type file's attributes, with the default wherever nothing was given.
  // A value in the wrong place, or one left out, makes the lists differ.
  std::vector<std::string> expected;
  for (const kivoagent::TypeAttribute& attribute : type.attributes) {
    const auto found = given.find(attribute.name);
    expected.push_back(found != given.end() ? found->second : attribute.defaultValue);
  }
  EXPECT_EQ(arguments, expected);
  // The configured 200 wins over the type file's default, while CleanTimeout, which kGood does not
  // mention, still gets an entry, with 120.
  EXPECT_EQ(config.types.at("WebSphereMQ").timeouts.at("OnlineTimeout"), 200);
  EXPECT_EQ(config.types.at("WebSphereMQ").timeouts.at("CleanTimeout"), 120);
}

TEST_F(ConfigTest, TypeFilesThatCannotDescribeATypeAreRefused) {
  struct Row {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The head is one line and the attribute three, so text appended to both starts on the fifth
  // line. That is where "required" is reported, and a key under an appended [advised_timeouts]
  // header is on the sixth.
  const std::string head = "name = \"T\"\n";
  const std::string attribute = "[[attribute]]\nname = \"A\"\nkind = \"string\"\n";
  // The row with advised_timeouts = 5 puts it ahead of the attribute, because a key written after
  // [[attribute]] would belong to that attribute instead of the top level.
  const std::vector<Row> rows = {
      {"no name", "[[attribute]]\nname = \"A\"\nkind = \"string\"\n", "lacks \"name\""},
      {"no attributes", head, "no [[attribute]] entries"},
      {"unknown kind", head + "[[attribute]]\nname = \"A\"\nkind = \"float\"\n", "kind \"float\""},
      {"integer default not an integer", head + "[[attribute]]\nname = \"A\"\nkind = \"integer\"\ndefault = \"x\"\n",
       "\"A\" has a default that is not an integer"},
      {"flag not a boolean", head + attribute + "required = \"yes\"\n", "\"required\" (line 5) must be true or false"},
      {"attribute twice", head + attribute + attribute, "\"A\" is defined twice"},
      {"timeout of no time", head + attribute + "[[timeout]]\nname = \"T1\"\ndefault = 0\n", "positive number of seconds"},
      {"options not a list", head + attribute + "options = \"INFO\"\n", "\"A\" has \"options\" (line 5)"},
      {"empty options", head + attribute + "options = []\n", "that are not a list of its values"},
      {"integer option not an integer", head + "[[attribute]]\nname = \"A\"\nkind = \"integer\"\noptions = [\"x\"]\n",
       "that are not a list of its values"},
      {"default not among the options", head + attribute + "default = \"DEBUG\"\noptions = [\"INFO\"]\n",
       "a default that is not among its options"},
      {"advised timeout of no time", head + attribute + "[advised_timeouts]\nstart = 0\n",
       "advised_timeouts.start (line 6) must be a positive number of seconds"},
      {"advised timeouts not a table", head + "advised_timeouts = 5\n" + attribute, "must be a table of actions"},
      {"not TOML", "name = \n", "type.toml: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir_ + "/t.type.toml";
    std::ofstream(path, std::ios::trunc) << row.text;
    // Fresh for the row, as is the error, so nothing read from an earlier file can satisfy this
    // one.
    kivoagent::TypeDefinition type;
    std::string error;
    EXPECT_FALSE(kivoagent::ReadTypeFile(path, &type, &error));
    EXPECT_NE(error.find(row.expected), std::string::npos) << error;
  }
}

TEST_F(ConfigTest, ConfigsAreCheckedAgainstTheTypeFile) {
  struct Row {
    const char* name;
    std::string text;
    LoadResult result;
    std::string expected;
  };
  const std::string good = kGood;
  // Rows about timeouts and MonitorInterval start a text of their own instead of appending to the
  // good one: it already has a [types.WebSphereMQ] table, and TOML forbids defining a table twice.
  // The integer rows mark the limits: text such as "-3" is taken as a number, " 1" with its blank
  // is not, and 99999999999999 is beyond the 2147483647 that 32 bits hold.
  const std::vector<Row> rows = {
      {"integer attribute as words", good + "SecondLevelMonitor = \"abc\"\n", LoadResult::Refused,
       "[resources.mq1] key \"SecondLevelMonitor\" (line 12) is not an integer"},
      {"integer attribute past 32 bits", good + "SecondLevelMonitor = 99999999999999\n", LoadResult::Refused,
       "key \"SecondLevelMonitor\" (line 12) is out of range"},
      {"integer attribute with blanks", good + "SecondLevelMonitor = \" 1\"\n", LoadResult::Refused,
       "key \"SecondLevelMonitor\" (line 12) is not an integer"},
      {"integer attribute as decimal text", good + "SecondLevelMonitor = \"-3\"\n", LoadResult::Loaded, ""},
      {"zero timeout", "[types.WebSphereMQ]\nMonitorTimeout = 0\n", LoadResult::Refused,
       "key \"MonitorTimeout\" (line 2) must be a positive integer number of seconds"},
      {"negative timeout", "[types.WebSphereMQ]\nCleanTimeout = -5\n", LoadResult::Refused,
       "key \"CleanTimeout\" (line 2) must be a positive"},
      {"host's own attribute", good + "IState = 1\n", LoadResult::Refused, "\"IState\" (line 12) is kept by the host"},
      {"unknown attribute", good + "QueueManger = \"x\"\n", LoadResult::Refused, "unknown key [resources.mq1] key \"QueueManger\""},
      {"type without an agent", "[types.Other]\n", LoadResult::Refused, "unknown resource type \"Other\""},
      {"configured agent missing", "[types.WebSphereMQ]\nagent = \"gone/libwebspheremq.so\"\n", LoadResult::AgentMissing,
       "/gone/libwebspheremq.so"},
      {"AutoStart not a boolean", good + "AutoStart = \"no\"\n", LoadResult::Refused,
       "[resources.mq1] key \"AutoStart\" (line 12) must be true or false"},
      {"negative RestartLimit", good + "RestartLimit = -1\n", LoadResult::Refused,
       "\"RestartLimit\" (line 12) must be an integer of 0 or more"},
      {"zero MonitorInterval", "[types.WebSphereMQ]\nMonitorInterval = 0\n", LoadResult::Refused,
       "\"MonitorInterval\" (line 2) must be a positive integer"},
      {"not TOML", "[resources\n", LoadResult::Refused, "agent.toml: "},
      {"resource before its type in the file", "[resources.r]\ntype = \"WebSphereMQ\"\nHome = \"/x\"\n[types.WebSphereMQ]\n",
       LoadResult::Loaded, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kivoagent::Config config;
    std::string error;
    EXPECT_EQ(Load(Write(row.text), &config, &error), row.result) << error;
    EXPECT_NE(error.find(row.expected), std::string::npos) << error;
  }

  // A type file of another type beside the agent is refused.
  std::string text = ReadAll(KIVO_TYPE_FILE);
  // The 20 characters replaced are exactly name = "WebSphereMQ". If the type file spelled that
  // line differently, find would give npos and replace would throw.
  text.replace(text.find("name = \"WebSphereMQ\""), 20, "name = \"OtherType\"");
  // Done after the rows, which need the shipped type file in this place.
  std::ofstream(dir_ + "/bin/webspheremq.type.toml", std::ios::trunc) << text;
  kivoagent::Config config;
  std::string error;
  // The same text loads in the first test, so the refusal comes from the type file.
  EXPECT_EQ(Load(Write(kGood), &config, &error), LoadResult::Refused);
  EXPECT_NE(error.find("is of the type \"OtherType\""), std::string::npos) << error;
}

// Messages are compared whole here, not searched for a part, so a refusal for some other reason
// does not pass.
TEST_F(ConfigTest, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  const std::string fifo = dir_ + "/fifo.toml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir_ + "/big.toml";
  // A comment line ten bytes short of the limit, followed by kGood, which is far longer than ten
  // bytes. The content is valid TOML, so its size is the one thing to refuse it for.
  std::ofstream(big) << std::string(kivoagent::kLargestTextFile - 10, '#') << "\n" << kGood;
  struct Row {
    const char* name;
    std::string path;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"directory", dir_, dir_ + " is a directory"},
      {"endless device", "/dev/zero", "/dev/zero is a device"},
      {"FIFO without a writer", fifo, fifo + " is a FIFO"},  // returns at once rather than blocking
      {"larger than 1 MiB", big, big + " is larger than 1 MiB"},
      {"missing", dir_ + "/none.toml", dir_ + "/none.toml cannot be opened: No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kivoagent::Config config;
    std::string error;
    EXPECT_EQ(Load(row.path, &config, &error), LoadResult::Refused);
    EXPECT_EQ(error, row.expected);
  }
}

TEST_F(ConfigTest, APasswordInAFileOthersCanReadIsWarnedOfOnce) {
  // Two resources hold a password, yet the rows expect a single warning, since it concerns the
  // file and not the resource.
  const std::string withPassword = std::string(kGood) + "MQPassword = \"AbCd\"\n" +
                                   "[resources.mq2]\ntype = \"WebSphereMQ\"\nMQPassword = \"EfGh\"\n";
  struct Row {
    const char* name;
    std::string text;
    mode_t mode;
    std::vector<std::string> warnings;
  };
  const std::vector<std::string> none;
  // In the last two rows others can read the file, so it is the lack of a password to protect that
  // keeps them silent.
  const std::vector<Row> rows = {
      {"owner only", withPassword, 0600, none},
      {"group readable", withPassword, 0640, {dir_ + "/agent.toml holds MQPassword and is readable by group (mode 0640); make it mode 0600"}},
      {"world readable", withPassword, 0644,
       {dir_ + "/agent.toml holds MQPassword and is readable by group and others (mode 0644); make it mode 0600"}},
      {"no password", kGood, 0644, none},
      {"empty password", std::string(kGood) + "MQPassword = \"\"\n", 0604, none},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kivoagent::Config config;
    std::string error;
    // A readable password is a warning and not a refusal: the configuration must still load.
    ASSERT_EQ(Load(Write(row.text, row.mode), &config, &error), LoadResult::Loaded) << error;
    EXPECT_EQ(config.warnings, row.warnings);
  }
}

TEST(ManualPage, AttributeTableIsTheTypeFiles) {
  kivoagent::TypeDefinition type;
  std::string error;
  ASSERT_TRUE(kivoagent::ReadTypeFile(KIVO_TYPE_FILE, &type, &error)) << error;
  const std::string page = ReadAll(KIVO_MAN_PAGE);
  // In the page this reads .\" and the words, a roff comment that man does not show. The newline
  // is part of the marker, so the table starts on the line after it.
  const std::string begin = ".\\\" BEGIN ATTRIBUTE TABLE\n";
  const size_t from = page.find(begin);
  const size_t to = page.find(".\\\" END ATTRIBUTE TABLE\n");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  // Takes what lies strictly between the markers. With the 26-character opening marker at 1000 and
  // the closing one at 3000, that is 1974 characters from 1026. The comparison is exact, so even a
  // changed blank or a missing final newline fails.
  EXPECT_EQ(page.substr(from + begin.size(), to - from - begin.size()), kivoagent::ManualAttributeTable(type))
      << "regenerate the table with: kivoagent types --man";
}

}  // namespace
