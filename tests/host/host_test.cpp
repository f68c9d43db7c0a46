// Tests of the host's pieces that need no second account: the JSON log read back as records,
// the state file's atomic replacement, the engine's start-up errors, and its live status lines
// on a real terminal.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>

#include "agent_words.h"
#include "engine_support.h"
#include "host_fixtures.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using host_test::EngineProcess;

TEST(HostPieces, JsonLogLinesReadBackAsTheirRecords) {
  kivoagfw::LogRecord record;
  record.timestampMs = 1714564800123;
  record.resource = "mq \"one\"";
  record.kind = kivoagfw::RecordKind::Debug;
  record.tag = 20;
  record.flags = 512;
  record.category = 55020;
  record.function = "Monitor";
  record.file = "webspheremq";
  record.line = 42;
  record.text = std::string("line one\nline\ttwo \\ \x01 \xc3\xa9 end");
  std::optional<kivoagfw::LogRecord> back = kivoagent::ParseJsonRecord(kivoagent::FormatJson(record));
  ASSERT_TRUE(back);
  EXPECT_EQ(kivoagent::FormatJson(*back), kivoagent::FormatJson(record));
  EXPECT_EQ(back->text, record.text);
  EXPECT_EQ(back->timestampMs, record.timestampMs);

  // A torn or foreign line is refused, never half-read.
  const std::string line = kivoagent::FormatJson(record);
  for (const std::string& bad : {line.substr(0, line.size() / 2), std::string("{\"ts\":\"x\",\"kind\":\"msg\"}"),
                                 std::string("[1,2]"), line + "}", std::string("")}) {
    EXPECT_FALSE(kivoagent::ParseJsonRecord(bad)) << bad;
  }
}

TEST(HostPieces, ProcessCheckEvidenceIsOnlyItsOwnExitTrace) {
  // Each row: the debug lines of one call, and what the agent's process check is taken to have
  // found. Only the check's own exit line under the trace tag, with one of its four states, counts.
  using Seen = kivoagent::agent_words::AgentReport::Processes;
  auto line = [](int tag, const std::string& function, const std::string& text) {
    kivoagfw::LogRecord record;
    record.kind = kivoagfw::RecordKind::Debug;
    record.tag = tag;
    record.function = function;
    record.text = text;
    return record;
  };
  auto exit = [&](const std::string& code) {
    return line(KIVOAG_TAG_TRACE, "ProcessCheck", "ProcessCheck::Exiting ProcessCheck() with return code [" + code + "].");
  };
  struct Row {
    const char* name;
    std::vector<kivoagfw::LogRecord> records;
    Seen seen;
  };
  const std::vector<Row> rows = {
      {"nothing runs", {exit("100")}, Seen::kNone},
      {"partly running", {exit("105")}, Seen::kSome},
      {"running", {exit("110")}, Seen::kSome},
      {"the check could not tell", {exit("99")}, Seen::kUndetermined},
      {"a later check found some", {exit("100"), exit("105")}, Seen::kSome},
      {"no process check", {}, Seen::kUnrecognised},
      {"a state the check never gives", {exit("42")}, Seen::kUnrecognised},
      {"a state that is no number", {exit("none")}, Seen::kUnrecognised},
      {"more after the state", {exit("100] and more")}, Seen::kUnrecognised},
      {"another function's line", {line(KIVOAG_TAG_TRACE, "Monitor", exit("100").text)}, Seen::kUnrecognised},
      {"the line replayed in a dump", {line(KIVOAG_TAG_DUMP, "ProcessCheck", exit("100").text)}, Seen::kUnrecognised},
      {"a claim without the exit line",
       {line(KIVOAG_TAG_TRACE, "ProcessCheck", "ProcessCheck::Found matching WebsphereMQ process. [amqzxma0.exe]")},
       Seen::kUnrecognised},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(kivoagent::agent_words::AgentReport(row.records).Seen(), row.seen);
  }
}

TEST(HostPieces, ReplaceFileSetsItsModeAndLeavesNoTemporary) {
  char pattern[] = "/tmp/kivoagent-host-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/agent.toml";
  const mode_t saved = umask(0);  // a permissive umask must not widen the file's mode
  std::string error;
  EXPECT_TRUE(kivoagent::ReplaceFile(path, "old", 0600, &error)) << error;
  EXPECT_TRUE(kivoagent::ReplaceFile(path, "new text", 0600, &error)) << error;
  umask(saved);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(host_test::ReadAll(path), "new text");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(pattern), std::filesystem::directory_iterator()), 1);
  EXPECT_FALSE(kivoagent::ReplaceFile(std::string(pattern) + "/missing/dir/file", "x", 0600, &error));
  EXPECT_NE(error.find("missing/dir"), std::string::npos);
  std::filesystem::remove_all(pattern);
}

TEST(HostPieces, EncodePasswordReadsABoundedLine) {
  // Standard input that never ends a line, and lines around the bound (2048 bytes, line feed
  // included); the longest password the agent decodes (2047 bytes) fits.
  struct Row {
    const char* name;
    std::string command;
    int exitCode;
    std::string expected;
  };
  const std::string kivoagent = KIVOAGENT_PATH;
  const std::string refused = "the input holds no line within 2048 bytes";
  const std::vector<Row> rows = {
      // 64 MB without a line feed: a reader that takes it all before looking fails otherwise
      // (an address-space bound would do, but a sanitizer's shadow memory cannot live under one).
      {"a long input that never ends a line", "head -c 64000000 /dev/zero | '" + kivoagent + "' encode-password", 2,
       refused},
      {"2048 bytes before the line feed",
       "head -c 2048 /dev/zero | tr '\\0' a | { cat; echo; } | '" + kivoagent + "' encode-password", 2, refused},
      {"the longest password",
       "head -c 2047 /dev/zero | tr '\\0' a | { cat; echo; } | '" + kivoagent + "' encode-password", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const mqsim_test::RunResult run = mqsim_test::RunProgram("/bin/sh", {"-c", row.command}, std::nullopt, 60s);
    EXPECT_EQ(run.exit_code, row.exitCode) << run.output;
    EXPECT_NE(run.output.find(row.expected), std::string::npos) << run.output;
    if (row.exitCode == 0) {
      EXPECT_EQ(run.output.size(), 1u + 2 * 2047 + 1);  // the key, two characters a byte, the line feed
    }
  }
}

using host_test::kOfflineConfig;

class EngineStartTest : public ::testing::Test {
 protected:
  host_test::TempDir temp_{"host"};
  const std::string dir_ = temp_.Path();
};

TEST_F(EngineStartTest, ConfigsThatCannotRunAreRefusedAtStart) {
  // The loader's checks are tested on the loader (config_test.cpp); here, the engine's exit codes.
  struct Row {
    const char* name;
    std::string config;
    int exitCode;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"not TOML", "[resources\n", 2, "agent.toml: "},
      {"agent missing", "[types.WebSphereMQ]\nagent = \"nowhere/libagent.so\"\n", 3, "nowhere/libagent.so"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineProcess engine(dir_);
    engine.WriteConfig(row.config);
    engine.Start();
    EXPECT_EQ(engine.WaitExit(30s), std::optional<int>(row.exitCode));
    EXPECT_NE(engine.Output().find(row.expected), std::string::npos) << engine.Output();
  }
}

TEST_F(EngineStartTest, FirstLogLineSaysHowPlatformTimeRuns) {
  // Each row: the clock settings the engine is given, and its first log line about them (empty:
  // the first line is another, since the clock runs as the real one does).
  struct Row {
    const char* name;
    std::vector<std::string> environment;
    std::string first;
  };
  const std::string scaled = "platform time runs 20 times as fast as real time (WINPLAT_TIME_SCALE)";
  const std::string stepping = "moves only by the waits that run out (stepping clock, WINPLAT_CLOCK=step)";
  const std::vector<Row> rows = {
      {"the real clock", {"WINPLAT_TIME_SCALE=", "WINPLAT_CLOCK="}, ""},
      {"a time scale", {"WINPLAT_TIME_SCALE=20", "WINPLAT_CLOCK="}, scaled},
      {"the stepping clock", {"WINPLAT_TIME_SCALE=", "WINPLAT_CLOCK=step"}, "platform time " + stepping},
      {"both", {"WINPLAT_TIME_SCALE=20", "WINPLAT_CLOCK=step"}, scaled + "; it " + stepping},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A directory of its own: the log is appended to, and the run directory holds the lock.
    const std::string dir = dir_ + "/" + std::to_string(&row - rows.data());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    EngineProcess engine(dir);
    engine.WriteConfig(kOfflineConfig);
    harness::SpawnOptions options;
    options.argv = {KIVOAGENT_PATH, "run",      "--config",   engine.ConfigPath(), "--log", engine.LogPath(),
                    "--log-format",  "json",     "--run-dir",  dir};
    options.environment = row.environment;
    options.outputPath = engine.OutputPath();
    std::string error;
    std::unique_ptr<harness::Process> process = harness::Process::Spawn(options, &error);
    ASSERT_TRUE(process) << error;
    ASSERT_TRUE(mqsim_test::WaitFor([&] {
      for (const kivoagfw::LogRecord& record : engine.Records())
        if (record.text.find("running 1 resource") != std::string::npos) return true;
      return false;
    }, 60s)) << engine.Output();
    ASSERT_TRUE(process->Signal(SIGTERM));
    EXPECT_EQ(process->Wait(60s), std::optional<int>(0));
    const std::vector<kivoagfw::LogRecord>& records = engine.Records();
    ASSERT_FALSE(records.empty());
    if (row.first.empty()) {
      EXPECT_EQ(records.front().text.find("platform time"), std::string::npos) << records.front().text;
    } else {
      EXPECT_EQ(records.front().text, row.first);
    }
  }
}

TEST_F(EngineStartTest, TerminalShowsLiveStatusLinesBelowTheLog) {
  std::ofstream(dir_ + "/agent.toml") << kOfflineConfig;
  // Everything the child needs is made before it: a child of this threaded process may not
  // allocate before it runs its program.
  const std::string config = dir_ + "/agent.toml";
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::string(*e).rfind("WINPLAT_TIME_SCALE=", 0) != 0 && std::string(*e).rfind("WINPLAT_CLOCK=", 0) != 0)
      env.emplace_back(*e);
  for (const std::string& variable : host_test::HostEnvironment()) env.push_back(variable);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    execle(KIVOAGENT_PATH, KIVOAGENT_PATH, "run", "--config", config.c_str(), "--run-dir", dir_.c_str(),
           static_cast<char*>(nullptr), envp.data());
    _exit(127);
  }
  std::string screen;
  auto readFor = [&](const std::function<bool()>& done) {
    return mqsim_test::WaitFor(
        [&] {
          struct pollfd wait = {master, POLLIN, 0};
          while (poll(&wait, 1, 10) > 0) {
            char buffer[4096];
            const ssize_t got = read(master, buffer, sizeof(buffer));
            if (got <= 0) break;
            screen.append(buffer, static_cast<size_t>(got));
          }
          return done();
        },
        30s);
  };
  // The log goes to the terminal as text, and a status line per resource is drawn, erased and
  // drawn again below it as monitors go by.
  EXPECT_TRUE(readFor([&] { return screen.find("monitors 2, faults 0, restarts 0/1") != std::string::npos; })) << screen;
  EXPECT_NE(screen.find("[mq1] NOTICE(4) 0 Call kivoagent:"), std::string::npos);
  EXPECT_NE(screen.find("monitor: offline"), std::string::npos);
  EXPECT_NE(screen.find("mq1          offline"), std::string::npos);
  EXPECT_NE(screen.find("\x1b[1A\x1b[2K"), std::string::npos);
  kill(child, SIGTERM);
  EXPECT_TRUE(readFor([&] { return screen.find("shut down") != std::string::npos; })) << screen;
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(master);
}

}  // namespace
