// Tests of a resource's state machine and of reload planning, without processes: a fake agent
// answers each monitor from a script and records every call, so that restart limits, faults,
// adoption and the shutdown can be followed call by call.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "reload_plan.h"
#include "resource_machine.h"

namespace {

using kivoagfw::EntryPoint;
using kivoagent::Phase;
using kivoagent::ResourceMachine;

// Monitor results come from the script (unknown once it runs out); online, offline and clean
// return 0. Each call is recorded as "monitor", "online", "clean(2)" ... with the State and
// IState it was given.
class FakeAgent : public kivoagent::ResourceAgent {
 public:
  // Takes the script by value and moves it in, so a row's table stays untouched and each row
  // starts with a script of its own.
  explicit FakeAgent(std::deque<int64_t> monitors) : monitors_(std::move(monitors)) {}

  // Records the call and its host values before anything else, so the two lists stay index for
  // index in step and a call that triggers a stop, or finds its entry point missing, still shows
  // up in them.
  kivoagent::CallOutcome Call(EntryPoint entryPoint, const kivoagent::Resource& resource,
                              const kivoagent::HostValues& host, int cleanReason) override {
    std::string call = kivoagfw::EntryPointName(entryPoint);
    // The reason is part of the recorded name, which lets the expected strings tell the clean
    // after a fault, "clean(2)", from the one after a failed offline, "clean(1)".
    if (entryPoint == EntryPoint::Clean) call += "(" + std::to_string(cleanReason) + ")";
    calls.push_back(call);
    hostValues.push_back(host.state + "/" + host.internalState);
    // The stop arrives on the same thread, from inside the machine's own step. RequestStop must
    // therefore work while Start or Monitor is still running; waiting there for the step to finish
    // would hang the test.
    if (call == stopAfter && machine != nullptr) machine->RequestStop();
    kivoagent::CallOutcome outcome;
    outcome.called = entryPoint != missing;
    // A missing monitor uses up no scripted result, and its outcome keeps the default result.
    if (entryPoint == EntryPoint::Monitor && outcome.called) {
      // The emptiness check has to come first, because front() and pop_front() on an empty deque
      // are undefined.
      outcome.result = monitors_.empty() ? kivoagent::kStateUnknown : monitors_.front();
      if (!monitors_.empty()) monitors_.pop_front();
    }
    return outcome;
  }
  int64_t BudgetMs(EntryPoint) override { return 1000; }
  // Keeps the text alone; resource, severity and the numeric argument are dropped, so no test here
  // can check them.
  void Event(const std::string& resource, int severity, const char*, int, const std::string& text) override {
    events.push_back(text);
  }

  std::vector<std::string> calls;
  std::vector<std::string> hostValues;
  std::vector<std::string> events;
  std::string stopAfter;  // the machine is asked to stop during this call
  // The default stands for "nothing is missing": none of the call sequences expected here contains
  // a shutdown, so it matches no call.
  EntryPoint missing = EntryPoint::Shutdown;  // an entry point the agent lacks
  // Not owned, and set after construction because the machine itself needs the agent's address
  // first. While it is null, stopAfter has no effect.
  ResourceMachine* machine = nullptr;

 private:
  std::deque<int64_t> monitors_;
};

const int64_t ON = kivoagent::kStateOnline;
const int64_t OFF = kivoagent::kStateOffline;
const int64_t UNKNOWN = kivoagent::kStateUnknown;

kivoagent::Resource MakeResource(bool autoStart, int restartLimit) {
  kivoagent::Resource resource;
  resource.name = "mq1";
  resource.type = "WebSphereMQ";
  resource.autoStart = autoStart;
  resource.restartLimit = restartLimit;
  return resource;
}

// An empty list gives "", which is how a row states that no call at all is expected.
std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : " ") + part;
  return text;
}

// The last of the machine's own lines, past the lines that report each call's result.
std::string LastDecision(const std::vector<std::string>& events) {
  // Searches from the newest line back. Only a line that starts with "monitor: " is skipped, so
  // "the monitor could not tell the state; monitoring again" still counts as a decision.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->rfind("monitor: ", 0) != 0 && it->find(" returned ") == std::string::npos) return *it;
  }
  return "";
}

// Start takes the first scripted result as its probe, and each further monitor takes the next one.
// The whole call sequence is compared, so a superfluous call fails a row just as a lacking one
// does.
TEST(ResourceMachine, FollowsEachResultWithTheRightCalls) {
  struct Row {
    const char* name;
    bool autoStart;
    int restartLimit;
    std::deque<int64_t> monitors;  // the agent's monitor results, in order
    int laterMonitors;             // monitors at the interval after the start
    std::string calls;
    Phase phase;
    int faults;
    int restarts;
    std::string lastEvent;
  };
  // Faults and restarts count differently. With limit 2 and four OFF results, the probe leads to
  // the first online, which is no restart. The second OFF is fault 1 and allows restart 1, the
  // third is fault 2 and allows restart 2, and the fourth is fault 3 with no restart left: 3
  // faults, 2 restarts, and a last clean without an online after it.
  const std::vector<Row> rows = {
      {"offline at start is brought online", true, 1, {OFF, ON}, 0, "monitor online monitor", Phase::Online, 0, 0,
       "online"},
      {"offline without AutoStart is left alone", false, 1, {OFF, OFF}, 1, "monitor monitor", Phase::Offline, 0, 0,
       "offline"},
      {"found online is adopted", true, 1, {ON, ON}, 1, "monitor monitor", Phase::Online, 0, 0,
       "found online; monitoring it as online"},
      {"an adopted resource that goes offline is a fault, restarted", true, 1, {ON, OFF, ON}, 1,
       "monitor monitor clean(2) online monitor", Phase::Online, 1, 1, "online"},
      {"a failed restart is a fault of its own, until the limit", true, 2, {OFF, OFF, OFF, OFF}, 0,
       "monitor online monitor clean(2) online monitor clean(2) online monitor clean(2)", Phase::Faulted, 3, 2,
       "faulted: the restart limit of 2 is used up; the resource stays offline until the host is restarted"},
      {"limit 0: faulted at the first fault", true, 0, {ON, OFF}, 1, "monitor monitor clean(2)", Phase::Faulted, 1, 0,
       "faulted: the restart limit of 0 is used up; the resource stays offline until the host is restarted"},
      {"unknown is monitored again, never a fault", true, 1, {ON, UNKNOWN, ON}, 2, "monitor monitor monitor",
       Phase::Online, 0, 0, "online"},
      {"unknown after the online call is no fault either", true, 1, {OFF, UNKNOWN}, 0, "monitor online monitor",
       Phase::Unknown, 0, 0, "the monitor could not tell the state; monitoring again"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeAgent agent(row.monitors);
    ResourceMachine machine(MakeResource(row.autoStart, row.restartLimit), &agent);
    machine.Start();
    for (int i = 0; i < row.laterMonitors; ++i) machine.Monitor();
    EXPECT_EQ(Joined(agent.calls), row.calls);
    const kivoagent::ResourceStatus status = machine.Status();
    // Compared by name so that a failure prints the phases as words.
    EXPECT_STREQ(kivoagent::PhaseName(status.phase), kivoagent::PhaseName(row.phase));
    EXPECT_EQ(status.faults, row.faults);
    EXPECT_EQ(status.restarts, row.restarts);
    // The machine's own count must agree with the calls the agent saw, including the probe and the
    // monitors that follow an online.
    EXPECT_EQ(status.monitors, std::count(agent.calls.begin(), agent.calls.end(), std::string("monitor")));
    EXPECT_EQ(LastDecision(agent.events), row.lastEvent);
    EXPECT_EQ(machine.Faulted(), row.phase == Phase::Faulted);
  }
}

// Whether the agent is called at all depends on what the machine last knew: a resource it saw
// online gets an offline call and a monitor to confirm it, and one that was never online gets
// neither.
TEST(ResourceMachine, TakesOfflineOnlyWhatItBroughtOnlineOrFoundSo) {
  struct Row {
    const char* name;
    std::deque<int64_t> monitors;
    bool autoStart;
    std::string calls;  // after the start
    std::string lastEvent;
  };
  const std::vector<Row> rows = {
      {"online, and offline afterwards", {ON, OFF}, true, "offline monitor", "taken offline"},
      {"still online after the offline call is cleaned", {ON, ON}, true, "offline monitor clean(1)", "taken offline"},
      {"never online: nothing to do", {OFF}, false, "", "stopped"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeAgent agent(row.monitors);
    ResourceMachine machine(MakeResource(row.autoStart, 1), &agent);
    machine.Start();
    // Drops the calls of the start, leaving those of TakeOffline. The events may stay, since only
    // the last decision is looked at.
    agent.calls.clear();
    machine.TakeOffline();
    EXPECT_EQ(Joined(agent.calls), row.calls);
    EXPECT_EQ(machine.Status().phase, Phase::Stopped);
    EXPECT_FALSE(machine.WantOnline());
    EXPECT_EQ(LastDecision(agent.events), row.lastEvent);
  }
}

// The values are those at the moment of each call. The monitor right after the online still sees
// State 0, because only its result confirms the resource as online; the clean already sees 0,
// because the monitor before it found the resource offline.
TEST(ResourceMachine, PassesItsStateAndWhatItIsDoingToTheAgent) {
  FakeAgent agent({OFF, ON, OFF, ON});
  ResourceMachine machine(MakeResource(true, 1), &agent);
  machine.Start();    // monitor (offline), online, monitor (online)
  machine.Monitor();  // offline: a fault, clean, online, monitor
  EXPECT_EQ(Joined(agent.calls), "monitor online monitor monitor clean(2) online monitor");
  // State: 1 while online; IState: 1 going online, 3 cleaning, 0 otherwise.
  EXPECT_EQ(Joined(agent.hostValues), "0/0 0/1 0/0 1/0 0/3 0/1 0/0");
}

TEST(ResourceMachine, AStopDuringAStepEndsItAfterTheCallInProgress) {
  struct Row {
    const char* name;
    std::deque<int64_t> monitors;
    std::string stopAfter;
    bool viaMonitor;  // the stop comes during a later monitor rather than the start
    std::string calls;
  };
  // Each row stops where the machine would otherwise go on: to the confirming monitor after the
  // online, to the restart that limit 1 still allows after the clean, and to the online that
  // AutoStart asks for after an offline probe.
  const std::vector<Row> rows = {
      {"during the online call", {OFF}, "online", false, "monitor online"},
      {"during the clean after a fault", {ON, OFF}, "clean(2)", true, "monitor monitor clean(2)"},
      {"during the probe", {OFF}, "monitor", false, "monitor"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeAgent agent(row.monitors);
    ResourceMachine machine(MakeResource(true, 1), &agent);
    agent.machine = &machine;
    // Armed before the start or only after it, so that in the later-monitor case the start runs
    // through undisturbed.
    if (!row.viaMonitor) agent.stopAfter = row.stopAfter;
    machine.Start();
    if (row.viaMonitor) {
      agent.stopAfter = row.stopAfter;
      machine.Monitor();
    }
    EXPECT_EQ(Joined(agent.calls), row.calls);
    EXPECT_TRUE(machine.StopRequested());
  }
}

// AutoStart is on, yet no online follows: without a monitor result the machine does not take the
// resource for offline. The last result reads -1, as no monitor was ever carried out.
TEST(ResourceMachine, AMissingEntryPointIsReportedAndLeavesTheStateUnknown) {
  FakeAgent agent({});
  agent.missing = EntryPoint::Monitor;
  ResourceMachine machine(MakeResource(true, 1), &agent);
  machine.Start();
  EXPECT_EQ(Joined(agent.calls), "monitor");
  EXPECT_EQ(agent.events.front(), "the agent has no monitor entry point");
  EXPECT_EQ(machine.Status().phase, Phase::Unknown);
  EXPECT_EQ(machine.Status().lastResult, -1);
}

// The start runs under limit 1, which would allow a restart after the fault. The new limit 0
// forbids it, so the third scripted result stays unused; an "online monitor" at the end would mean
// that the old limit was still in force.
TEST(ResourceMachine, ARestartLimitFromAReloadAppliesToTheNextFault) {
  FakeAgent agent({ON, OFF, OFF});
  ResourceMachine machine(MakeResource(true, 1), &agent);
  machine.Start();
  machine.Reconfigure(MakeResource(true, 0));
  machine.Monitor();
  EXPECT_EQ(Joined(agent.calls), "monitor monitor clean(2)");
  EXPECT_TRUE(machine.Faulted());
  EXPECT_EQ(machine.Status().restartLimit, 0);
}

// ---- Reload planning ----

kivoagent::Config PlanConfig() {
  // The definition supplies what the planner needs besides the values: the default that stands in
  // for an unset attribute, and which attribute is secret.
  auto definition = std::make_shared<kivoagent::TypeDefinition>();
  definition->name = "WebSphereMQ";
  for (const char* name : {"QueueManager", "MQPassword", "SecondLevelMonitor"}) {
    kivoagent::TypeAttribute attribute;
    attribute.name = name;
    attribute.integer = std::string(name) == "SecondLevelMonitor";
    attribute.defaultValue = attribute.integer ? "0" : "";
    attribute.secret = std::string(name) == "MQPassword";
    definition->attributes.push_back(attribute);
  }
  kivoagent::Config config;
  kivoagent::ResourceType type;
  type.name = "WebSphereMQ";
  type.agentPath = "/lib/libwebspheremq.so";
  type.definition = definition;
  type.timeouts = {{"MonitorTimeout", 60}, {"OnlineTimeout", 300}};
  config.types["WebSphereMQ"] = type;
  for (const char* name : {"mq1", "mq2", "mq3"}) {
    kivoagent::Resource resource = MakeResource(true, 1);
    resource.name = name;
    // SecondLevelMonitor is left unset on purpose, so that a test can set it to its default and
    // expect no change.
    resource.values = {{"QueueManager", std::string("QM") + name}, {"MQPassword", "AbCdEf"}};
    config.resources[name] = resource;
  }
  return config;
}

TEST(PlanReload, SaysWhatChangedWithoutShowingASecret) {
  const kivoagent::Config previous = PlanConfig();
  // Starts as a copy, so the edits below are the only differences the plan can find.
  kivoagent::Config next = previous;
  next.types["WebSphereMQ"].timeouts["MonitorTimeout"] = 45;
  next.types["WebSphereMQ"].monitorInterval = 5;
  next.types["WebSphereMQ"].agentPath = "/other/libwebspheremq.so";
  next.resources.erase("mq2");
  // The map key and the name field are separate, so a copied entry needs its name set as well.
  next.resources["mq0"] = next.resources["mq1"];
  next.resources["mq0"].name = "mq0";
  next.resources["mq1"].values["MQPassword"] = "GhIjKl";
  next.resources["mq1"].values["SecondLevelMonitor"] = "0";  // the default: no change
  next.resources["mq1"].restartLimit = 3;
  // Removing a value means falling back to the default, here the empty string, so the plan shows
  // "QMmq3" -> "" as a change.
  next.resources["mq3"].values.erase("QueueManager");
  next.resources["mq3"].autoStart = false;

  const kivoagent::ReloadPlan plan = kivoagent::PlanReload(previous, next);
  EXPECT_EQ(plan.timeoutChanges, std::vector<std::string>{"WebSphereMQ MonitorTimeout 60 -> 45"});
  // A change of one interval reports both: 5 was set above, while 300 is the value the
  // configuration had already.
  EXPECT_EQ(plan.intervalChanges,
            std::vector<std::string>{"WebSphereMQ MonitorInterval 5, OfflineMonitorInterval 300"});
  EXPECT_EQ(plan.agentPathChanges, std::vector<std::string>{"WebSphereMQ"});
  std::vector<std::string> resources;
  for (const kivoagent::ResourcePlan& entry : plan.resources) {
    const char* kind = entry.kind == kivoagent::ResourcePlan::Kind::Removed ? "removed"
                       : entry.kind == kivoagent::ResourcePlan::Kind::Added ? "added"
                                                                            : "kept";
    // Several changes of one resource are joined by a space, so "MQPassword RestartLimit 1 -> 3"
    // is two entries: the secret by its name alone, and the limit with its old and new value.
    resources.push_back(entry.name + " " + kind + ": " + Joined(entry.changes));
  }
  // The order is checked too: the removed mq2 comes first, then the added mq0, then the kept ones,
  // although mq0 and mq1 sort before mq2.
  EXPECT_EQ(resources, (std::vector<std::string>{"mq2 removed: ", "mq0 added: ",
                                                 "mq1 kept: MQPassword RestartLimit 1 -> 3",
                                                 "mq3 kept: QueueManager \"QMmq3\" -> \"\" AutoStart false"}));

  // The same configuration again: nothing to do.
  const kivoagent::ReloadPlan same = kivoagent::PlanReload(previous, previous);
  EXPECT_TRUE(same.timeoutChanges.empty() && same.intervalChanges.empty() && same.agentPathChanges.empty());
  // Entries for kept resources are allowed here; what counts is that none of them carries a
  // change.
  for (const kivoagent::ResourcePlan& entry : same.resources) EXPECT_TRUE(entry.changes.empty()) << entry.name;
}

}  // namespace
