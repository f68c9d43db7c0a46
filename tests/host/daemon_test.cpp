// Tests of the host as a root daemon: the files it writes (state file, log) never go through a
// planted link, its text log cannot be forged by a resource's texts, the log can be rotated and
// read by the journal, it passes none of its caller's environment on, and one config has one engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "../platform/account.h"
#include "engine_support.h"
#include "host_fixtures.h"
#include "password.h"

namespace {

using namespace std::chrono_literals;
using host_test::EngineProcess;

using host_test::kOfflineConfig;

// Each test gets a directory and a config of its own, so state, log and lock names cannot clash
// between tests. Start() runs the real host there, WaitExit() bounds its run, and Read() fetches
// what it wrote, by a name relative to that directory.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A fatal failure in SetUp keeps googletest from running the test body, so a test can count on
    // the config being there. ReplaceFile is itself under test in
    // StateFileIsNeverWrittenThroughAPlantedLink.
    ASSERT_TRUE(kivoagent::ReplaceFile(ConfigPath(), kOfflineConfig, 0600, &error)) << error;
  }
  // The children go here, before any member is destroyed, so none is still writing when the
  // directory goes.
  void TearDown() override {
    started_.clear();  // a child still running is killed and reaped by its Process
  }

  std::string ConfigPath() const { return dir_ + "/agent.toml"; }

  // Starts the host with these arguments and variables over the test's environment; its output
  // goes to `output` in the test's directory.
  harness::Process* Start(const std::vector<std::string>& arguments, const std::string& output,
                          const std::vector<std::string>& environment = {}) {
    harness::SpawnOptions options;
    options.argv = {KIVOAGENT_PATH};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment = host_test::HostEnvironment();
    // The extra variables are added behind the time scale and the stepping clock, so a caller that
    // passes none still gets those two.
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    options.outputPath = dir_ + "/" + output;
    std::string error;
    std::unique_ptr<harness::Process> process = harness::Process::Spawn(options, &error);
    // A function that returns a value cannot use ASSERT_TRUE, so a failed spawn is only recorded
    // here and a null pointer is stored and returned. That is why callers check the result with
    // ASSERT_TRUE before they use it.
    EXPECT_TRUE(process) << error;
    // The vector owns the process and the caller borrows it. Growing the vector moves the
    // unique_ptrs and not the processes, so earlier pointers stay valid while a test holds several
    // hosts. They end with TearDown.
    started_.push_back(std::move(process));
    return started_.back().get();
  }
  // The exit code of a started host once it has ended within the timeout.
  std::optional<int> WaitExit(harness::Process* process, std::chrono::milliseconds timeout = 60s) {
    return process->Wait(timeout);
  }
  std::string Read(const std::string& name) const { return host_test::ReadAll(dir_ + "/" + name); }

  // The order of these members matters: dir_ is initialised from temp_, and destruction runs
  // backwards, so started_ goes before temp_.
  host_test::TempDir temp_{"daemon"};
  const std::string dir_ = temp_.Path();
  std::vector<std::unique_ptr<harness::Process>> started_;
};

// This needs no host process: it calls FormatText directly. Each row is checked twice, once for
// the escaped form it expects and once for any control character left raw anywhere in the line,
// whichever field it came from.
TEST(DaemonLog, TextLogFieldsEscapeControlCharacters) {
  struct Row {
    const char* name;
    std::string resource, function, text;
    std::string expected;  // what the line must hold instead
  };
  // Some literals are split because a hex escape takes every hex digit that follows it: "\x7fb"
  // would be one escape and not DEL followed by "b", and "\x9b31m" would swallow the 3 and the 1.
  // The doubled backslashes in the expected texts stand for one printed backslash.
  const std::vector<Row> rows = {
      {"line feed in the resource name forging a record", "mq1\n2024-05-01T12:00:00.000Z [mq2] FAILURE(1) 0", "Call",
       "ok", "[mq1\\n2024-05-01T12:00:00.000Z [mq2] FAILURE(1) 0]"},
      {"escape sequence in the text", "mq1", "Call", "before \x1b[2J\x1b]0;owned\x07 after",
       "before \\x1b[2J\\x1b]0;owned\\x07 after"},
      {"carriage return and tab", "mq1", "Call", "one\rtwo\tthree", "one\\rtwo\\tthree"},
      {"delete and a C1 control in UTF-8", "mq1", "Call", std::string("a\x7f") + "b\xc2\x9b" + "31m",
       "a\\x7fb\\xc2\\x9b31m"},
      {"control character in the function name", "mq1", "Fu\x1bnc", "ok", "Fu\\x1bnc"},
      {"printable UTF-8 stays as it is", "mq\xc3\xa9", "Call", "caf\xc3\xa9 \\ back", "[mq\xc3\xa9] "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kivoagfw::LogRecord record;
    record.timestampMs = 1714564800123;
    record.resource = row.resource;
    record.kind = kivoagfw::RecordKind::Message;
    record.severity = 4;
    record.function = row.function;
    record.file = "kivoagent";
    record.line = 7;
    record.text = row.text;
    const std::string line = kivoagent::FormatText(record);
    EXPECT_NE(line.find(row.expected), std::string::npos) << line;
    for (size_t i = 0; i < line.size(); ++i) {
      // Plain char may be signed. Without the cast the lead byte 0xc2 would be -62, which is below
      // 0x20, and printable UTF-8 would count as a control character.
      const unsigned char byte = static_cast<unsigned char>(line[i]);
      // A line feed fails this too, so FormatText has to return the record without a line end.
      EXPECT_FALSE(byte < 0x20 || byte == 0x7f) << "raw control " << int(byte) << " in " << line;
      // UTF-8 encodes the C1 controls U+0080 to U+009F as 0xc2 followed by 0x80 to 0x9f. Other
      // pairs pass: the é of the last row is 0xc3 0xa9. The length test keeps the look-ahead
      // inside the line.
      if (byte == 0xc2 && i + 1 < line.size()) {
        const unsigned char next = static_cast<unsigned char>(line[i + 1]);
        EXPECT_FALSE(next >= 0x80 && next <= 0x9f) << line;
      }
    }
  }
}

TEST_F(DaemonTest, TextsOnStandardErrorAndExitReasonsAreEscapedAsTheLogIs) {
  // A user's text with a terminal's escape sequence (ESC ... BEL) in each place that prints it.
  const std::string controls = "\x1b]0;owned\x07\x1b[2J";
  // The same text as it must be printed: each ESC or BEL byte becomes four visible characters, a
  // backslash, an x and two hex digits, while the printable rest stays unchanged.
  const std::string shown = "\\x1b]0;owned\\x07\\x1b[2J";
  struct Row {
    const char* name;
    std::vector<std::string> arguments, environment;
    std::string expected;
  };
  // The rows reach the output by different routes: a variable, an action name, a file name that
  // does not exist and an option value. The last one expects only the escaped text, so the wording
  // around it is free to change.
  const std::vector<Row> rows = {
      {"exit reason of an OCF action", {"ocf", "monitor"}, {"OCF_RESKEY_agent=lib" + controls},
       "ocf-exit-reason:agent lib" + shown + " is not an absolute path"},
      {"an OCF action that is not supported", {"ocf", "act" + controls}, {},
       "kivoagent: action \"act" + shown + "\" is not supported"},
      {"the engine's start-up error", {"run", "--config", dir_ + "/no" + controls + ".toml", "--run-dir", dir_}, {},
       "kivoagent: " + dir_ + "/no" + shown + ".toml cannot be opened"},
      {"a refused command line", {"call", "monitor", "-c", ConfigPath(), "-r", "mq1", "--log-format", controls}, {},
       shown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    harness::Process* host = Start(row.arguments, "out", row.environment);
    ASSERT_TRUE(host);
    EXPECT_NE(WaitExit(host), std::optional<int>(0));
    const std::string output = Read("out");
    EXPECT_NE(output.find(row.expected), std::string::npos) << output;
    // The output holds several lines, so line feeds are allowed here, unlike in the FormatText
    // test. The test for byte >= 0 leaves out UTF-8 bytes, which are negative where char is
    // signed.
    const auto raw = std::count_if(output.begin(), output.end(), [](char byte) {
      return (byte >= 0 && byte < 0x20 && byte != '\n') || byte == 0x7f;
    });
    EXPECT_EQ(raw, 0) << output;
  }
}

// The writer has to put a new file in place of whatever has the state path, and leave the links
// and their target alone. The five entries counted at the end are the victim, the two planted
// links, agent.toml and state.json, so a temporary left behind would make six.
TEST_F(DaemonTest, StateFileIsNeverWrittenThroughAPlantedLink) {
  // Another user's link where the old code put its temporary (PATH.tmpPID) and at the state path
  // itself, both aimed at a root-only file.
  const std::string victim = dir_ + "/victim";
  const std::string state = dir_ + "/state.json";
  std::string error;
  ASSERT_TRUE(kivoagent::ReplaceFile(victim, "secret", 0600, &error)) << error;
  // ReplaceFile runs in the test's own process here, so getpid() gives the very id that a name
  // built from the writer's pid would carry.
  ASSERT_EQ(symlink(victim.c_str(), (state + ".tmp" + std::to_string(getpid())).c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (state + ".tmp-XXXXXX").c_str()), 0);  // the template's own name
  // The first round creates the state file and the second replaces an existing one. Both must
  // succeed although the planted names are taken.
  for (const char* text : {"{\"first\":1}\n", "{\"second\":2}\n"}) {
    EXPECT_TRUE(kivoagent::ReplaceFile(state, text, 0644, &error)) << error;
    EXPECT_EQ(host_test::ReadAll(state), text);
  }
  // The rounds above left a regular file, and symlink() fails on a name that exists, so the file
  // has to go first.
  ASSERT_EQ(unlink(state.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), state.c_str()), 0);
  EXPECT_TRUE(kivoagent::ReplaceFile(state, "{\"third\":3}\n", 0644, &error)) << error;

  struct stat info;
  ASSERT_EQ(stat(victim.c_str(), &info), 0);
  // The victim was made 0600 and the state file is asked for as 0644, so a mode change that
  // followed the link would show here even if the contents were intact.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(host_test::ReadAll(victim), "secret");
  // lstat looks at the name itself. With stat a link still in place would be followed, and its
  // regular target would pass the next check.
  ASSERT_EQ(lstat(state.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));  // the link itself was replaced by the new file
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(host_test::ReadAll(state), "{\"third\":3}\n");
  // Nothing but the planted names, the victim, the config and the state file are left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 5);
}

TEST_F(DaemonTest, LogPathsThatAreNoPlainFileAreRefusedWithTheReason) {
  const std::string victim = dir_ + "/hostname";
  std::string error;
  ASSERT_TRUE(kivoagent::ReplaceFile(victim, "host\n", 0644, &error)) << error;
  ASSERT_EQ(symlink(victim.c_str(), (dir_ + "/link.log").c_str()), 0);
  // The target does not exist, so an open that creates files and follows links would make it. The
  // last check of the test looks for exactly that file.
  ASSERT_EQ(symlink((dir_ + "/created-through-link").c_str(), (dir_ + "/dangling.log").c_str()), 0);
  // A plain write-only open of a FIFO blocks until a reader comes, and there is none here. A host
  // that got stuck on it would run into WaitExit's timeout and not give the expected code 2.
  ASSERT_EQ(mkfifo((dir_ + "/fifo.log").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir_ + "/directory.log").c_str(), 0700), 0);
  struct Row {
    const char* name;
    std::string log;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"link to another file", "link.log", "it is a symbolic link"},
      {"dangling link", "dangling.log", "it is a symbolic link"},
      {"FIFO", "fifo.log", "it is not a regular file"},
      {"directory", "directory.log", "Is a directory"},
  };
  for (const Row& row : rows) {
    // Both the long-running engine and a single call take a log path, so each of the four paths is
    // tried with both commands, eight runs in all. The log option is added to a copy of the
    // command.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"run", "--config", ConfigPath(), "--state", dir_ + "/state.json", "--run-dir", dir_},
          std::vector<std::string>{"call", "monitor", "-c", ConfigPath(), "-r", "mq1"}}) {
      SCOPED_TRACE(std::string(row.name) + ", " + command[0]);
      std::vector<std::string> arguments = command;
      arguments.insert(arguments.end(), {"--log", dir_ + "/" + row.log});
      harness::Process* engine = Start(arguments, "out");
      ASSERT_TRUE(engine);
      EXPECT_EQ(WaitExit(engine), std::optional<int>(2));
      const std::string output = Read("out");
      EXPECT_NE(output.find("cannot open the log " + dir_ + "/" + row.log + ": " + row.reason), std::string::npos)
          << output;
    }
  }
  EXPECT_EQ(host_test::ReadAll(victim), "host\n");
  // This asks for the target's own path and not for dangling.log, because exists() follows links
  // and would report a dangling one as missing either way.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/created-through-link"));
}

// The open descriptors of a process that name the path.
std::vector<int> DescriptorsOf(pid_t pid, const std::string& path) {
  std::vector<int> found;
  std::error_code ignored;
  // Each entry of /proc/PID/fd is a link to what that descriptor has open. If the directory cannot
  // be opened, the error code makes the iterator an end iterator, and the result is empty with no
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    std::error_code error;
    // A descriptor closed after it was listed can no longer be read. The link then comes back as
    // an empty path, which matches nothing.
    if (std::filesystem::read_symlink(entry.path(), error).string() == path)
      found.push_back(std::stoi(entry.path().filename().string()));
  }
  return found;
}

TEST_F(DaemonTest, LogFileIsCreatedOwnerAndGroupOnlyAndClosedOnExec) {
  const std::string log = dir_ + "/agent.log";
  // The child inherits this mask, so the result does not depend on the caller's. Under 022 a file
  // created with 0666 would end up 0644, hence the 0640 found below shows that the host asks for
  // the narrower mode. The test's own mask is put back at once.
  const mode_t saved = umask(022);
  harness::Process* engine =
      Start({"run", "--config", ConfigPath(), "--log", log, "--state", dir_ + "/state.json", "--run-dir", dir_}, "out");
  umask(saved);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(
      mqsim_test::WaitFor([&] { return host_test::ReadAll(log).find("running 1 resource") != std::string::npos; }));
  struct stat info;
  ASSERT_EQ(stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  const std::vector<int> descriptors = DescriptorsOf(engine->Pid(), log);
  // Exactly one descriptor is required before the first is used: none would leave nothing to
  // inspect, and a second could have other flags.
  ASSERT_EQ(descriptors.size(), 1u);
  const std::string fdinfo =
      host_test::ReadAll("/proc/" + std::to_string(engine->Pid()) + "/fdinfo/" + std::to_string(descriptors[0]));
  const size_t flags = fdinfo.find("flags:");
  ASSERT_NE(flags, std::string::npos) << fdinfo;
  // The value follows the six characters of "flags:" and is octal, so the base must be 8; stoul
  // skips the white space between. On x86-64 Linux, for example, 02002001 holds O_CLOEXEC
  // (02000000), O_APPEND (02000) and write-only (01).
  const unsigned long value = std::stoul(fdinfo.substr(flags + 6), nullptr, 8);
  EXPECT_NE(value & O_CLOEXEC, 0u) << fdinfo;
  EXPECT_NE(value & O_APPEND, 0u) << fdinfo;
  engine->Signal(SIGTERM);
  EXPECT_EQ(WaitExit(engine), std::optional<int>(0)) << Read("out");
}

TEST_F(DaemonTest, ASecondEngineOnTheSameConfigExitsNamingTheFirst) {
  const std::vector<std::string> first = {"run",     "--config",         ConfigPath(), "--log", dir_ + "/one.log",
                                          "--state", dir_ + "/one.json", "--run-dir",  dir_};
  harness::Process* one = Start(first, "one.out");
  ASSERT_TRUE(one);
  ASSERT_TRUE(mqsim_test::WaitFor([&] { return Read("one.log").find("running 1 resource") != std::string::npos; }));
  // The same config by other names, each engine with a state file and log of its own.
  ASSERT_EQ(link(ConfigPath().c_str(), (dir_ + "/hard.toml").c_str()), 0);
  ASSERT_EQ(symlink(ConfigPath().c_str(), (dir_ + "/soft.toml").c_str()), 0);
  struct Row {
    const char* name;
    std::string config;
    std::string named;  // the path the refusal names: the canonical one of the name given
  };
  // Resolving a path removes "./" and symbolic links, so the first and third rows are refused
  // under agent.toml. A hard link is a full name of its own with nothing to resolve, so hard.toml
  // is named as given, yet it must still be recognised as the same file.
  for (const Row& row : {Row{"another spelling of its path", dir_ + "/./agent.toml", ConfigPath()},
                         Row{"a hard link", dir_ + "/hard.toml", dir_ + "/hard.toml"},
                         Row{"a symbolic link", dir_ + "/soft.toml", ConfigPath()}}) {
    SCOPED_TRACE(row.name);
    harness::Process* two = Start(
        {"run", "--config", row.config, "--log", dir_ + "/two.log", "--state", dir_ + "/two.json", "--run-dir", dir_},
        "two.out");
    ASSERT_TRUE(two);
    EXPECT_EQ(WaitExit(two), std::optional<int>(2));
    EXPECT_NE(Read("two.out").find("another engine (pid " + std::to_string(one->Pid()) + ") runs the configuration " +
                                       row.named),
              std::string::npos)
        << Read("two.out");
    EXPECT_EQ(Read("two.log").find("running"), std::string::npos);  // it never started a resource
  }
  // The first engine must have ended, and not just been signalled, before the third starts, or the
  // third would be refused like the others.
  one->Signal(SIGTERM);
  EXPECT_EQ(WaitExit(one), std::optional<int>(0)) << Read("one.out");
  // Once the first has ended, an engine starts again on the config. It logs into the first one's
  // log, and may have been given the first one's id: only what it adds counts.
  const size_t mark = Read("one.log").size();
  harness::Process* three = Start(first, "three.out");
  ASSERT_TRUE(three);
  EXPECT_TRUE(mqsim_test::WaitFor([&] {
    // The search starts at the mark, so lines of the first engine cannot match even with the same
    // id. The closing parenthesis keeps pid 12 from matching 123.
    return Read("one.log").find("(pid " + std::to_string(three->Pid()) + ")", mark) != std::string::npos;
  })) << Read("three.out");
  three->Signal(SIGTERM);
  EXPECT_EQ(WaitExit(three), std::optional<int>(0)) << Read("three.out");
}

TEST_F(DaemonTest, Sigusr1ReopensTheLogAfterARotation) {
  const std::string log = dir_ + "/agent.log";
  harness::Process* engine =
      Start({"run", "--config", ConfigPath(), "--log", log, "--state", dir_ + "/state.json", "--run-dir", dir_}, "out");
  ASSERT_TRUE(engine);
  ASSERT_TRUE(
      mqsim_test::WaitFor([&] { return host_test::ReadAll(log).find("running 1 resource") != std::string::npos; }));
  // What logrotate does: move the file away, then signal.
  ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
  // A rename does not touch open descriptors: until this signal the engine goes on writing to
  // agent.log.1, and nothing has the name agent.log. Text found under that name afterwards must
  // therefore come from a file the engine opened anew.
  engine->Signal(SIGUSR1);
  ASSERT_TRUE(mqsim_test::WaitFor([&] {
    return host_test::ReadAll(log).find("SIGUSR1: log reopened") != std::string::npos;
  })) << Read("out");
  // The monitors go on in the new file; the old one ends before the reopening.
  ASSERT_TRUE(
      mqsim_test::WaitFor([&] { return host_test::ReadAll(log).find("monitor: offline") != std::string::npos; }));
  EXPECT_EQ(host_test::ReadAll(log + ".1").find("reopened"), std::string::npos);
  struct stat info;
  ASSERT_EQ(stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  // The kernel shows a descriptor under its file's present name, so one still open on the rotated
  // file would appear as agent.log.1 and not as agent.log.
  EXPECT_EQ(DescriptorsOf(engine->Pid(), log + ".1").size(), 0u);  // the old file is let go
  engine->Signal(SIGTERM);
  EXPECT_EQ(WaitExit(engine), std::optional<int>(0)) << Read("out");
}

TEST_F(DaemonTest, UnderSystemdTheLogOnStandardErrorCarriesSyslogPriorities) {
  struct Row {
    const char* name;
    bool journalIsStandardError;
  };
  for (const Row row :
       {Row{"standard error is the journal", true}, Row{"JOURNAL_STREAM names another stream", false}}) {
    SCOPED_TRACE(row.name);
    // The output file exists first, so that its device and inode are known before the engine
    // opens it as its standard error (the open truncates it and keeps the inode).
    const std::string output = dir_ + "/journal.out";
    std::ofstream(output).close();
    struct stat info;
    ASSERT_EQ(stat(output.c_str(), &info), 0);
    // The second row keeps the right device and is off by one in the inode, so a host that
    // compared only the device, or only looked whether the variable is set, would fail it.
    const unsigned long long inode = row.journalIsStandardError ? info.st_ino : info.st_ino + 1;
    const std::string stream = "JOURNAL_STREAM=" + std::to_string(info.st_dev) + ":" + std::to_string(inode);
    harness::Process* engine =
        Start({"run", "--config", ConfigPath(), "--state", dir_ + "/state.json", "--run-dir", dir_}, "journal.out",
              {stream, "INVOCATION_ID=0123456789abcdef0123456789abcdef"});
    ASSERT_TRUE(engine);
    ASSERT_TRUE(mqsim_test::WaitFor([&] { return Read("journal.out").find("monitor: offline") != std::string::npos; }));
    engine->Signal(SIGTERM);
    EXPECT_EQ(WaitExit(engine), std::optional<int>(0)) << Read("journal.out");
    // The output is read only after the engine has exited, so no half-written line is judged.
    std::istringstream lines(Read("journal.out"));
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line)) {
      ++count;
      if (row.journalIsStandardError) {
        // Notices (the engine's own lines) are priority 5.
        EXPECT_TRUE(line.rfind("<5>", 0) == 0 || line.rfind("<3>", 0) == 0 || line.rfind("<4>", 0) == 0 ||
                    line.rfind("<6>", 0) == 0 || line.rfind("<7>", 0) == 0)
            << line;
        if (line.find("monitor: offline") != std::string::npos) {
          // rfind with position 0 can match only at the start of the line, so a "<5>" further
          // inside does not count.
          EXPECT_EQ(line.rfind("<5>", 0), 0u) << line;
        }
      } else {
        EXPECT_NE(line.front(), '<') << line;
      }
    }
    // Without a lower bound an empty output would pass, because the loop would have checked
    // nothing.
    EXPECT_GE(count, 3u);
  }
}

// The engine with a queue manager that it brings online as the test account.
class DaemonAccountTest : public DaemonTest {
 protected:
  // GTEST_SKIP returns at once, before anything is set up, but googletest still calls TearDown.
  // That works because there are no children to clear then and resetting a null mq_ does nothing.
  void SetUp() override {
    account_ = LoadTestAccount();
    if (!account_) GTEST_SKIP() << "no test account (the suite does not run as root)";
    DaemonTest::SetUp();
    mqsim_test::Installation::Options options;
    // The installation gets the same scale that HostEnvironment hands to the engine, so both agree
    // on how fast time runs.
    options.time_scale = host_test::kTimeScale;
    mq_ = std::make_unique<mqsim_test::Installation>(options);
    ASSERT_EQ(mq_->CreateQm("QM1").exit_code, 0);
    // The queue manager was created by the test's process but is started as the test account,
    // which therefore needs to own the files. Mode 755 lets other users enter the directory too.
    // The && makes a failure of either command show in the status.
    const std::string chown =
        "chown -R " + account_->narrowUser + " '" + mq_->home() + "' && chmod 755 '" + mq_->home() + "'";
    ASSERT_EQ(std::system(chown.c_str()), 0);
    const std::string encoded =
        kivoagent::EncodePassword(std::string(account_->password.begin(), account_->password.end()));
    std::string config = "[types.WebSphereMQ]\nOnlineTimeout = 3600\nOfflineTimeout = 3600\nCleanTimeout = 120\n";
    config += "MonitorTimeout = 3600\nMonitorInterval = 10\nOfflineMonitorInterval = 30\n";
    config += "\n[resources.mq1]\ntype = \"WebSphereMQ\"\nQueueManager = \"QM1\"\nCommandServer = 1\n";
    config += "MQDomain = \".\"\nMQUser = \"" + account_->narrowUser + "\"\nMQPassword = \"" + encoded + "\"\n";
    config += "MQVer = \"7.0\"\nHome = \"" + mq_->home() + "\"\nSecondLevelMonitor = 1\nRestartLimit = 1\n";
    std::string error;
    // This replaces the offline config that DaemonTest::SetUp has just written. Its mode stays
    // 0600 because the file now holds the account's encoded password.
    ASSERT_TRUE(kivoagent::ReplaceFile(ConfigPath(), config, 0600, &error)) << error;
  }
  void TearDown() override {
    // The engine must be gone before the installation it manages is taken away, so the order of
    // these two steps matters.
    DaemonTest::TearDown();
    mq_.reset();
  }

  // The state file is read afresh on each call, so WaitFor can poll this for a change of phase.
  std::string Phase(const std::string& resource) const {
    return host_test::StateFile(dir_ + "/state.json").Phase(resource);
  }

  std::optional<TestAccount> account_;
  std::unique_ptr<mqsim_test::Installation> mq_;
};

// The variables of a process's environment, as the kernel shows them.
std::map<std::string, std::string> EnvironmentOf(pid_t pid) {
  std::map<std::string, std::string> variables;
  std::istringstream entries(host_test::ReadAll("/proc/" + std::to_string(pid) + "/environ"));
  std::string entry;
  // The entries end in NUL bytes and not in line feeds, so a value with a line feed in it stays
  // whole.
  while (std::getline(entries, entry, '\0')) {
    // Only the first equals sign separates name and value: "A=b=c" gives A the value "b=c". An
    // entry without one is left out.
    const size_t equals = entry.find('=');
    if (equals != std::string::npos) variables[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return variables;
}

TEST_F(DaemonAccountTest, NothingOfTheCallersEnvironmentReachesTheQueueManagersButLocaleAndTimeZone) {
  const std::string token = "SECRET_ENGINE_TOKEN=t0ken-" + std::to_string(getpid());
  harness::Process* engine = Start({"run", "--config", ConfigPath(), "--log", dir_ + "/agent.log", "--state",
                                    dir_ + "/state.json", "--run-dir", dir_},
                                   "out",
                                   {token, "LD_LIBRARY_PATH=/tmp/evil", "PATH=/tmp/evil:/usr/bin:/bin",
                                    "TZ=Europe/Paris", "LANG=C.UTF-8", "LC_TIME=C"});
  ASSERT_TRUE(engine);
  ASSERT_TRUE(mqsim_test::WaitFor([&] { return Phase("mq1") == "online"; }, 90s)) << Read("out");
  // Online once the core runs; the command server may come a little later.
  ASSERT_TRUE(mqsim_test::WaitFor([&] { return mq_->Processes("QM1").size() == mqsim_test::QmPrograms().size(); }));
  const std::map<std::string, pid_t> processes = mq_->Processes("QM1");
  for (const auto& [program, process] : processes) {
    SCOPED_TRACE(program);
    std::map<std::string, std::string> variables = EnvironmentOf(process);
    // An environment that could not be read comes back empty, and the checks for absent names
    // below would then pass without having seen anything.
    ASSERT_FALSE(variables.empty());
    // count() is used for names that must be absent because operator[] would insert them, and the
    // loop below would then report them. The names read with operator[] are all on its list of
    // expected ones, so inserting them does no harm.
    EXPECT_EQ(variables.count("SECRET_ENGINE_TOKEN"), 0u);
    EXPECT_EQ(variables.count("LD_LIBRARY_PATH"), 0u);
    EXPECT_EQ(variables["PATH"].find("/tmp/evil"), std::string::npos) << variables["PATH"];
    EXPECT_EQ(variables["TZ"], "Europe/Paris");
    EXPECT_EQ(variables["LANG"], "C.UTF-8");
    EXPECT_EQ(variables["LC_TIME"], "C");
    EXPECT_EQ(variables["WINPLAT_TIME_SCALE"], std::to_string(host_test::kTimeScale));
    EXPECT_EQ(variables["USER"], account_->narrowUser);
    // The checks above cover known names; this one lists what may be there, so any other variable
    // that gets through fails by name. WINPLAT_CLOCK passes by its prefix, and sanitizer settings
    // such as ASAN_OPTIONS by the part they share.
    for (const auto& [name, value] : variables) {
      const bool expected = name == "PATH" || name == "TZ" || name == "LANG" || name.rfind("LC_", 0) == 0 ||
                            name.rfind("WINPLAT_", 0) == 0 || name == "HOME" || name == "USER" || name == "LOGNAME" ||
                            name == "SHELL" || name.find("SAN_OPTIONS") != std::string::npos ||
                            name == "MQSIM_INSTANCE";  // mqsim's own: which agent or pool a process is
      EXPECT_TRUE(expected) << name << "=" << value;
    }
  }
  engine->Signal(SIGTERM);
  EXPECT_EQ(WaitExit(engine, 90s), std::optional<int>(0)) << Read("out");
}

}  // namespace
