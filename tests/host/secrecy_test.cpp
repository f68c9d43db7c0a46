// The clear passwords never leave the host: the engine's scenarios (online, the deeper monitors, a
// fault with its clean and restart, a reload, offline at shutdown, a logon with a wrong password)
// and `kivoagent call` of each entry point, run with ResLogLevel TRACE and --debug in both log
// formats, and every log line, dump, state file and program output scanned for the clear texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "../platform/account.h"
#include "engine_support.h"
#include "password.h"

namespace {

using namespace std::chrono_literals;

// Where a clear text turns up in what the host wrote: empty when it does not.
struct Finding {
  std::string where;
  std::string line;
};

// The forms a leaked text could take in a file: its bytes, and the bytes of its UTF-16 and UTF-32
// forms (a wide string written out as it stands in memory).
std::vector<std::string> Forms(const std::string& clear) {
  std::string utf16, utf32;
  for (char c : clear) {
    utf16 += c;
    utf16 += '\0';
    utf32 += c;
    utf32 += std::string(3, '\0');
  }
  return {clear, utf16, utf32};
}

class SecrecyTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    account_ = LoadTestAccount();
    if (!account_) GTEST_SKIP() << "no test account (the suite does not run as root)";
    clear_ = std::string(account_->password.begin(), account_->password.end());
    // Not the account's password: its logon fails, and the failure paths log what they know.
    // Quotes and a backslash, so that a leak escaped by the JSON writer is found too.
    wrong_ = "Wr0ng\"pa\\ss-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}() % 100000);
    ASSERT_TRUE(kivoagent::CheckClearPassword(wrong_).empty());
    mqsim_test::Installation::Options options;
    options.time_scale = host_test::kTimeScale;
    mq_ = std::make_unique<mqsim_test::Installation>(options);
    for (const char* qm : {"QM1", "QM2"}) ASSERT_EQ(mq_->CreateQm(qm).exit_code, 0);
    const std::string chown =
        "chown -R " + account_->narrowUser + " '" + mq_->home() + "' && chmod 755 '" + mq_->home() + "'";
    ASSERT_EQ(std::system(chown.c_str()), 0);
    char pattern[] = "/tmp/kivoagent-secrecy-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    engine_.reset();  // killed and reaped if it still runs
    mq_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  std::string Format() const { return GetParam(); }
  std::string ConfigPath() const { return dir_ + "/agent.toml"; }
  std::string LogPath() const { return dir_ + "/agent.log"; }
  std::string StatePath() const { return dir_ + "/state.json"; }
  std::string OutputPath() const { return dir_ + "/engine.out"; }
  // The end of the engine's log, for a failure message: the lines that say what it was doing.
  std::string LogTail() const {
    const std::string log = host_test::ReadAll(LogPath());
    return "\n--- end of the log ---\n" + log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
  }

  // mq1 runs with the account's password, the ping on every `level`-th monitor and a monitor
  // program; mq2 has a password the account does not have and no restart.
  std::string Config(char key, int level) const {
    // Budgets no start or stop can use up on a loaded machine: the case is about what is written,
    // not time. The monitor's and the clean's stay small (the engine runs on the stepping clock,
    // where real work costs no platform time, and a ping still gets some 5 s of real time): a
    // monitor whose ping fails after the kill retries every 5 s until its budget ends, and must
    // end for the fault to be seen.
    std::string text = "[types.WebSphereMQ]\nOnlineTimeout = 3600\nOfflineTimeout = 3600\nCleanTimeout = 120\n";
    text += "MonitorTimeout = 120\nMonitorInterval = 10\nOfflineMonitorInterval = 30\n";
    auto resource = [&](const std::string& name, const std::string& qm, const std::string& encoded, int limit,
                        const std::string& extra) {
      text += "\n[resources." + name + "]\ntype = \"WebSphereMQ\"\nResLogLevel = \"TRACE\"\n";
      text += "QueueManager = \"" + qm + "\"\nCommandServer = 1\nMQDomain = \".\"\n";
      text += "MQUser = \"" + account_->narrowUser + "\"\nMQPassword = \"" + encoded + "\"\n";
      text += "MQVer = \"7.0\"\nHome = \"" + mq_->home() + "\"\nRestartLimit = " + std::to_string(limit) + "\n" + extra;
    };
    resource("mq1", "QM1", kivoagent::EncodePassword(clear_, key), 1,
             "SecondLevelMonitor = " + std::to_string(level) + "\nMonitorProgram = '/bin/sh -c \"exit 110\"'\n");
    resource("mq2", "QM2", kivoagent::EncodePassword(wrong_, key), 0, "SecondLevelMonitor = 1\n");
    return text;
  }
  void WriteConfig(const std::string& text) const {
    std::string error;
    ASSERT_TRUE(kivoagent::ReplaceFile(ConfigPath(), text, 0600, &error)) << error;
  }

  void StartEngine() {
    std::vector<std::string> argv = {KIVOAGENT_PATH, "run",    "--config", ConfigPath(), "--log", LogPath(),
                                     "--log-format", Format(), "--debug",  "--state",     StatePath(),
                                     "--run-dir",    dir_};
    engine_ = host_test::SpawnWithTimeScale(argv, OutputPath(), host_test::kTimeScale);
    ASSERT_TRUE(engine_);
  }
  host_test::StateFile State() const { return host_test::StateFile(StatePath()); }
  // The log's text from byte `from` on holds `text`.
  bool Logged(const std::string& text, size_t from = 0) const {
    const std::string log = host_test::ReadAll(LogPath());
    return log.size() > from && log.find(text, from) != std::string::npos;
  }

  // One `kivoagent call`, its log on standard error (or in `logFile`), kept for the scan.
  mqsim_test::RunResult CallEntryPoint(const std::string& entryPoint, const std::string& resource,
                                       const std::string& logFile = "", const std::string& reason = "") {
    std::vector<std::string> args = {"call", entryPoint, "-c", ConfigPath(), "-r", resource, "--log-format", Format(),
                                     "--debug"};
    if (!logFile.empty()) args.insert(args.end(), {"--log", logFile});
    if (!reason.empty()) args.insert(args.end(), {"--reason", reason});
    mqsim_test::RunResult result =
        mqsim_test::RunProgram(KIVOAGENT_PATH, args, std::nullopt, 120s, mq_->Env({"WINPLAT_CLOCK=step"}));
    outputs_.push_back({"kivoagent call " + entryPoint + " -r " + resource, result.output});
    return result;
  }

  // One `kivoagent ocf ACTION` as Pacemaker runs it: the resource's parameters in OCF_RESKEY_*,
  // its messages, dumps and exit reason on standard error, kept for the scan. Its timeout is one
  // no action can use up on a loaded machine, on the stepping clock like the engine's.
  mqsim_test::RunResult OcfAction(const std::string& action, const std::string& qm, const std::string& encoded,
                                  std::vector<std::string> env = {}) {
    env.insert(env.end(), {"WINPLAT_CLOCK=step", "OCF_RESOURCE_INSTANCE=" + qm, "OCF_RESKEY_CRM_meta_timeout=3600000",
                           "OCF_RESKEY_CRM_meta_interval=10000", "HA_RSCTMP=" + dir_, "OCF_RESKEY_ResLogLevel=TRACE",
                           "OCF_RESKEY_QueueManager=" + qm, "OCF_RESKEY_Home=" + mq_->home(),
                           "OCF_RESKEY_MQVer=7.0", "OCF_RESKEY_MQDomain=.", "OCF_RESKEY_MQUser=" + account_->narrowUser,
                           "OCF_RESKEY_MQPassword=" + encoded, "OCF_RESKEY_SecondLevelMonitor=1",
                           "OCF_RESKEY_MonitorProgram=/bin/sh -c \"exit 110\""});
    mqsim_test::RunResult result = mqsim_test::RunProgram(KIVOAGENT_PATH, {"ocf", action}, std::nullopt, 120s,
                                                          mq_->Env(env));
    outputs_.push_back({"kivoagent ocf " + action + " of " + qm, result.output});
    return result;
  }

  // Every place a clear password shows, in every file and output of the run.
  std::vector<Finding> Scan(size_t* lines) const {
    std::vector<std::pair<std::string, std::string>> sources = outputs_;
    for (const std::string& path : {LogPath(), dir_ + "/call.log", StatePath(), OutputPath()})
      sources.push_back({path, host_test::ReadAll(path)});
    std::vector<std::string> needles;
    for (const std::string& secret : {clear_, wrong_})
      for (const std::string& form : Forms(secret)) needles.push_back(form);
    std::vector<Finding> found;
    *lines = 0;
    for (const auto& [where, content] : sources) {
      std::istringstream in(content);
      std::string line;
      while (std::getline(in, line)) {
        ++*lines;
        std::vector<std::string> views = {line};
        // A JSON line decoded too: the writer's escapes must not hide a leak.
        if (Format() == "json" && !line.empty() && line[0] == '{') {
          if (std::optional<kivoagfw::LogRecord> record = kivoagent::ParseJsonRecord(line))
            views.insert(views.end(), {record->text, record->function, record->file, record->resource});
          else if (std::optional<kivoagent::JsonValue> value = kivoagent::ParseJson(line))
            for (const auto& [name, member] : value->members) views.push_back(member.text);
        }
        bool hit = false;
        for (const std::string& view : views)
          for (const std::string& needle : needles) hit = hit || view.find(needle) != std::string::npos;
        if (hit) found.push_back({where, Masked(line).substr(0, 300)});
      }
    }
    return found;
  }

  // The line as the report may show it: the test's own output is a log too.
  std::string Masked(std::string line) const {
    for (const std::string& secret : {clear_, wrong_, kivoagent::JsonQuote(wrong_)}) {
      const std::string bare = secret.front() == '"' ? secret.substr(1, secret.size() - 2) : secret;
      for (size_t at; (at = line.find(bare)) != std::string::npos;) line.replace(at, bare.size(), "<clear password>");
    }
    return line;
  }

  std::optional<TestAccount> account_;
  std::string clear_, wrong_;
  std::unique_ptr<mqsim_test::Installation> mq_;
  std::string dir_;
  std::unique_ptr<harness::Process> engine_;
  std::vector<std::pair<std::string, std::string>> outputs_;
};

TEST_P(SecrecyTest, NoClearPasswordInAnyLogDumpStateOrOutput) {
  WriteConfig(Config('C', 1));
  StartEngine();

  // Online with the deeper monitors on every monitor, and the monitor program deciding.
  ASSERT_TRUE(mqsim_test::WaitFor([&] { return State().Phase("mq1") == "online"; }, 60s)) << host_test::ReadAll(OutputPath());
  ASSERT_TRUE(mqsim_test::WaitFor(
      [&] {
        return State().Count("mq1", "monitors") >= 3 && Logged("Monitor::Performing SecondLevelMonitor check.") &&
               Logged("MonitorProgram::Going to execute MonitorProgram in a separate process.");
      },
      60s));
  // The wrong password: the logon fails, the start fails, the fault is cleaned and reported.
  ASSERT_TRUE(mqsim_test::WaitFor([&] { return State().Phase("mq2") == "faulted"; }, 60s)) << host_test::ReadAll(LogPath());

  // A fault: the queue manager's main process dies; cleaned, then brought online again.
  const std::optional<harness::ProcessIdentity> main = host_test::MainProcess(*mq_, "QM1");
  ASSERT_TRUE(main);
  ASSERT_TRUE(harness::Signal(*main, SIGKILL));
  ASSERT_TRUE(mqsim_test::WaitFor(
      [&] { return State().Count("mq1", "restarts") == 1 && State().Phase("mq1") == "online"; }, 180s))
      << host_test::ReadAll(OutputPath()) << LogTail();

  // A reload that changes the stored form of the password and the monitor's level.
  const size_t mark = host_test::ReadAll(LogPath()).size();
  WriteConfig(Config('H', 2));
  ASSERT_TRUE(engine_->Signal(SIGHUP));
  ASSERT_TRUE(mqsim_test::WaitFor([&] { return State().Top("reloads") == 1; }));
  EXPECT_TRUE(Logged("changed from the next call: MQPassword, SecondLevelMonitor", mark)) << host_test::ReadAll(LogPath());
  const int64_t monitors = State().Count("mq1", "monitors");
  ASSERT_TRUE(mqsim_test::WaitFor([&] { return State().Count("mq1", "monitors") >= monitors + 3; }, 60s));

  // Offline at shutdown.
  ASSERT_TRUE(engine_->Signal(SIGTERM));
  EXPECT_EQ(engine_->Wait(90s), std::optional<int>(0)) << host_test::ReadAll(OutputPath());
  engine_.reset();
  EXPECT_TRUE(Logged("taken offline"));

  // Each entry point through `kivoagent call`, on standard error and into a log file.
  EXPECT_EQ(CallEntryPoint("online", "mq1").exit_code, 0);
  EXPECT_NE(CallEntryPoint("monitor", "mq1", dir_ + "/call.log").output.find("state: online"), std::string::npos);
  EXPECT_EQ(CallEntryPoint("clean", "mq1", "", "2").exit_code, 0);
  EXPECT_TRUE(mqsim_test::WaitFor([&] { return mq_->Processes("QM1").empty(); }, 10s));
  EXPECT_EQ(CallEntryPoint("online", "mq1", dir_ + "/call.log").exit_code, 0);
  EXPECT_EQ(CallEntryPoint("offline", "mq1").exit_code, 0);
  EXPECT_EQ(CallEntryPoint("online", "mq2", dir_ + "/call.log").exit_code, 0);
  EXPECT_EQ(CallEntryPoint("clean", "mq2", "", "0").exit_code, 0);

  // The OCF actions: start, monitors at both levels and stop with the right password, also read
  // from a password file; a start with the wrong one fails with an exit reason.
  EXPECT_EQ(OcfAction("start", "QM1", kivoagent::EncodePassword(clear_, 'E')).exit_code, 0);
  EXPECT_EQ(OcfAction("monitor", "QM1", kivoagent::EncodePassword(clear_, 'E')).exit_code, 0);
  EXPECT_EQ(OcfAction("monitor", "QM1", kivoagent::EncodePassword(clear_, 'E'), {"OCF_CHECK_LEVEL=10"}).exit_code, 0);
  EXPECT_EQ(OcfAction("stop", "QM1", kivoagent::EncodePassword(clear_, 'E')).exit_code, 0);
  const std::string passwordFile = dir_ + "/password";
  std::string error;
  ASSERT_TRUE(kivoagent::ReplaceFile(passwordFile, kivoagent::EncodePassword(clear_, 'F') + "\n", 0600, &error))
      << error;
  EXPECT_EQ(OcfAction("start", "QM1", "", {"OCF_RESKEY_MQPasswordFile=" + passwordFile}).exit_code, 0);
  EXPECT_EQ(OcfAction("stop", "QM1", "", {"OCF_RESKEY_MQPasswordFile=" + passwordFile}).exit_code, 0);
  const mqsim_test::RunResult refused = OcfAction("start", "QM2", kivoagent::EncodePassword(wrong_, 'G'));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.output.find("ocf-exit-reason:"), std::string::npos) << refused.output;
  EXPECT_NE(refused.output.find("Start of debug information dump"), std::string::npos) << refused.output;
  EXPECT_EQ(OcfAction("stop", "QM2", kivoagent::EncodePassword(wrong_, 'G')).exit_code, 0);

  // The scan looks at what it should: traces and dumps of every step, the account named, the
  // password masked where the attributes are listed.
  const std::string everything = host_test::ReadAll(LogPath()) + host_test::ReadAll(dir_ + "/call.log");
  for (const char* expected : {"Online::Exiting Online() with return code [0].", "MQPassword = [********]",
                               "Start of debug information dump", "fault: the monitor reported offline",
                               "Clean::", "Offline::", "configuration reloaded"})
    EXPECT_NE(everything.find(expected), std::string::npos) << expected;
  EXPECT_NE(everything.find("MQUser = [" + account_->narrowUser + "]"), std::string::npos);
  size_t calls = 0;
  for (const auto& [where, output] : outputs_)
    calls += output.find("MQPassword = [********]") != std::string::npos ? 1 : 0;
  EXPECT_GE(calls, 4u) << "the calls that log on standard error show their attribute dumps";

  size_t lines = 0;
  const std::vector<Finding> found = Scan(&lines);
  EXPECT_GT(lines, 1000u);
  for (const Finding& finding : found) ADD_FAILURE() << "a clear password in " << finding.where << ": " << finding.line;
  EXPECT_TRUE(found.empty()) << found.size() << " lines with a clear password, of " << lines;
}

INSTANTIATE_TEST_SUITE_P(Formats, SecrecyTest, ::testing::Values("text", "json"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
