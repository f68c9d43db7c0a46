// kivoagent: the host program that plays the cluster's agent process for the queue-manager agent.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <climits>
#include <cstdio>
#include <exception>
#include <sstream>
#include <string>

#include "commands.h"
#include "engine_lock.h"
#include "environment.h"
#include "logsinks.h"
#include "ocf.h"

namespace {

// Asks the kernel which file is running rather than believing argv[0], which the caller sets
// freely and which may be a bare name. The result matters beyond display: the ocf action passes it
// to DefaultAgentPath when no agent parameter is given. Only when the link cannot be read does
// argv[0] stand in.
std::string ProgramPath(const char* argv0) {
  char path[PATH_MAX];
  // readlink writes no terminating zero, so one byte is held back for it: with a PATH_MAX of 4096
  // at most 4095 bytes arrive, and path[4095] is still inside the array.
  ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) {
    return argv0;
  }
  path[length] = '\0';
  return path;
}

}  // namespace

// Declares the options, parses, then runs the one subcommand named and returns its code as the
// exit status. The options are bound by reference to the structs and strings below, so these must
// live in this scope until the parse and the dispatch are done.
int main(int argc, char** argv) {
  // Nothing of the caller's environment but the locale, the time zone and the platform's
  // settings reaches the agent and the programs it starts as the MQ account.
  const bool journal = kivoagent::StandardErrorIsJournal();
  // The journal question is asked before this, while the caller's environment is still whole. The
  // OCF actions read their parameters later through OcfVariable, not from the environment left
  // here.
  kivoagent::ResetEnvironment();

  CLI::App app{"Host of the cluster agent for MQ queue managers"};
  app.require_subcommand(1);

  kivoagent::CallOptions call;
  // Set before the other option structs copy it; moved below them, they would copy an empty path.
  call.programPath = ProgramPath(argv[0]);
  CLI::App* callCommand = app.add_subcommand("call", "Make one entry-point call: start-up, the call, shutdown");
  callCommand->add_option("entrypoint", call.entryPoint, "online, offline, monitor or clean")
      ->required()
      ->check(CLI::IsMember({"online", "offline", "monitor", "clean"}));
  callCommand->add_option("-c,--config", call.configPath, "Configuration file (TOML)")->required();
  callCommand->add_option("-r,--resource", call.resource, "Resource to call the entry point for")->required();
  callCommand->add_option("--reason", call.reason, "Clean reason passed to the clean entry point");
  callCommand->add_option("--log", call.logPath, "Append the log to this file instead of standard error");
  callCommand->add_option("--log-format", call.logFormat, "text or json")
      ->check(CLI::IsMember({"text", "json"}));
  callCommand->add_flag("--debug", call.debug, "Also log the trace lines (debug tag 19)");

  kivoagent::RunOptions run;
  run.programPath = call.programPath;
  run.journal = journal;
  CLI::App* runCommand = app.add_subcommand(
      "run", "Run the engine: bring the resources online and keep them so; SIGHUP reloads, SIGTERM stops");
  runCommand->add_option("-c,--config", run.configPath, "Configuration file (TOML)")->required();
  runCommand->add_option("--log", run.logPath, "Append the log to this file instead of standard error");
  runCommand->add_option("--log-format", run.logFormat, "text or json")->check(CLI::IsMember({"text", "json"}));
  runCommand->add_option("--state", run.statePath, "Keep the resources' state in this JSON file");
  runCommand->add_option("--run-dir", run.runDirectory,
                         std::string("Keep the lock that allows one engine per configuration here (default ") +
                             kivoagent::kDefaultRunDirectory + ")");
  runCommand->add_flag("--debug", run.debug, "Also log the trace lines (debug tag 19)");

  kivoagent::DemoOptions demo;
  demo.programPath = call.programPath;
  CLI::App* demoCommand = app.add_subcommand(
      "demo", "Run the whole lifecycle against a fresh simulated MQ installation");
  demoCommand->add_option("--keep", demo.keepDirectory,
                          "Work in this new directory and keep it, and the demo account, afterwards");

  kivoagent::TypesOptions types;
  types.programPath = call.programPath;
  CLI::App* typesCommand = app.add_subcommand(
      "types", "Describe the resource types: attributes in argument order, kinds, defaults, timeouts");
  typesCommand->add_option("-c,--config", types.configPath,
                           "The types of this configuration (default: every type file beside the agents)");
  typesCommand->add_flag("--long", types.withLongTexts, "Also print the long descriptions");
  typesCommand->add_flag("--man", types.manual, "Print the attribute table of the manual page, in roff");

  CLI::App* encodeCommand =
      app.add_subcommand("encode-password", "Encode a password read from standard input for MQPassword");

  std::string ocfAction;
  CLI::App* ocfCommand = app.add_subcommand(
      "ocf", "Act as the OCF resource agent ocf:kivo:WebSphereMQ (parameters from OCF_RESKEY_*)");
  // Neither required nor checked against a list, so that RunOcf answers with OCF codes: a missing
  // action stays empty and gives kOcfErrArgs, an unknown one kOcfErrUnimplemented.
  ocfCommand->add_option("action", ocfAction, "start, stop, monitor, validate-all, reload-agent, meta-data or usage");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    // CallForHelp derives from ParseError, so it must be caught first; otherwise a request for
    // help would end as a configuration error on standard error.
    return app.exit(help);
  } catch (const CLI::ParseError& failure) {
    // The complaint quotes the arguments it refused: each line escaped as the log escapes it.
    std::ostringstream said;
    // The library's own exit code is dropped in favour of kExitConfig; only its text is wanted,
    // from both streams.
    app.exit(failure, said, said);
    std::istringstream lines(said.str());
    // Split first, escape second: EscapeControls turns a line feed into \n, so escaping the whole
    // text would run its lines together.
    for (std::string line; std::getline(lines, line);) {
      fprintf(stderr, "%s\n", kivoagent::EscapeControls(line).c_str());
    }
    return kivoagent::kExitConfig;
  }

  // Failures travel as exit codes; an exception that escapes a subcommand is reported as one
  // rather than aborting the program.
  try {
    if (callCommand->parsed()) {
      return kivoagent::RunCall(call, stdout, stderr);
    }
    if (runCommand->parsed()) {
      // Held until the engine has taken its resources offline and returns.
      kivoagent::EngineLock lock;
      std::string error;
      // Taken before RunEngine starts, so a refused lock ends the program with no resource
      // touched. An empty --run-dir means the default directory.
      if (!lock.Acquire(run.runDirectory.empty() ? kivoagent::kDefaultRunDirectory : run.runDirectory,
                        run.configPath, &error)) {
        fprintf(stderr, "kivoagent: %s\n", kivoagent::EscapeControls(error).c_str());
        return kivoagent::kExitConfig;
      }
      return kivoagent::RunEngine(run, stderr);
    }
    if (demoCommand->parsed()) {
      return kivoagent::RunDemo(demo, stdout, stderr);
    }
    if (typesCommand->parsed()) {
      return kivoagent::RunTypes(types, stdout, stderr);
    }
    if (ocfCommand->parsed()) {
      return kivoagent::RunOcf(ocfAction, call.programPath, stdout, stderr);
    }
    if (encodeCommand->parsed()) {
      return kivoagent::RunEncodePassword(stdin, stdout, stderr);
    }
  } catch (const std::exception& failure) {
    // Escaped whole, so even a message of several lines takes one line here.
    fprintf(stderr, "kivoagent: %s\n", kivoagent::EscapeControls(failure.what()).c_str());
  }
  // Reached after an exception was reported; otherwise the branch of the parsed subcommand has
  // already returned.
  return kivoagent::kExitConfig;
}
