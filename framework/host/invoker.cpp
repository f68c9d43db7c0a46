// Loading the agent once per process and calling its entry points with argument lists built
// from the type file.
#include "invoker.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>

#include "agent_words.h"
#include "kivoapi_host.h"
#include "safe_open.h"
#include "winplat/win32.h"

namespace kivoagent {

namespace {

// KivoAgStartup runs once in a process, whichever subcommand asks.
std::atomic<bool> g_agentStarted{false};

// The timeout that budgets an entry point: "online" is budgeted by OnlineTimeout.
std::string BudgetAttribute(kivoagfw::EntryPoint entryPoint) {
  // Only the first letter is raised, so the entry point's name has to match the rest of the
  // attribute's spelling. The cast to unsigned char is needed because toupper is undefined for
  // negative values.
  std::string name = kivoagfw::EntryPointName(entryPoint);
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name + "Timeout";
}

}  // namespace

const char* StateWord(int64_t state) {
  // Every value but 0 and 1 reads as "unknown", including the -1 that Call reports when there was
  // no entry point to call.
  return state == kStateOnline ? "online" : state == kStateOffline ? "offline" : "unknown";
}

std::unique_ptr<AgentInvoker> AgentInvoker::Start(const ResourceType& type,
                                                  const std::vector<kivoagfw::EntryPoint>& needed,
                                                  std::string* error, int libraryFd) {
  // The exchange tests and claims in one step, so of two threads arriving together only one goes
  // on. The claim is given back on the failures before Startup, and kept from then on.
  if (g_agentStarted.exchange(true)) {
    *error = "an agent was already started in this process; " + type.agentPath + " is not loaded";
    return nullptr;
  }
  std::unique_ptr<AgentInvoker> invoker(new AgentInvoker());
  invoker->type_ = type.name;
  invoker->definition_ = type.definition;
  invoker->SetTimeouts(type);
  // The library runs inside the host, often as root: the file that is checked is the file that is
  // loaded, so swapping a link or a file at its path after the check changes nothing.
  int fd = libraryFd;
  if (fd < 0) {
    TrustedOpen how;
    how.flags = O_RDONLY;
    how.followLinks = true;
    const TrustedFile library = OpenTrusted(type.agentPath, how);
    if (library.fd < 0) {
      *error = library.refusal == TrustedRefusal::CannotOpen
                   ? "cannot load agent " + type.agentPath + ": " + library.why
                   : "agent " + type.agentPath + " is refused: it " + library.why;
      g_agentStarted = false;
      return nullptr;
    }
    fd = library.fd;
  }
  invoker->agent_ = kivoagfw::AgentLibrary::LoadFrom(fd, type.agentPath, error);
  // Closes only a descriptor opened above, whether or not the load succeeded; the caller's own
  // stays open.
  if (fd != libraryFd) {
    close(fd);
  }
  if (!invoker->agent_) {
    g_agentStarted = false;  // nothing was started: a later load may try again
    return nullptr;
  }
  // From here the process has had its agent: even when a needed entry point turns out to be
  // missing, the flag stays set and a further Start is refused.
  invoker->agent_->Startup();
  for (kivoagfw::EntryPoint entryPoint : needed) {
    if (!invoker->agent_->Has(entryPoint)) {
      *error = "agent " + type.agentPath + " registered no " + kivoagfw::EntryPointName(entryPoint) + " entry point";
      invoker->Shutdown();
      return nullptr;
    }
  }
  return invoker;
}

// Does not call Shutdown itself, so the owner calls it before letting the invoker go.
AgentInvoker::~AgentInvoker() = default;

const std::string& AgentInvoker::AgentPath() const { return agent_->Path(); }

bool AgentInvoker::Has(kivoagfw::EntryPoint entryPoint) const { return agent_->Has(entryPoint); }

std::vector<std::string> AgentInvoker::SetTimeouts(const ResourceType& type) {
  std::vector<std::string> changes;
  for (const auto& [attribute, seconds] : type.timeouts) {
    const std::optional<int32_t> current = kivoapi::TypeAttribute(type.name, attribute);
    // Equal values are passed over, so a reload with the same timeouts reports nothing and sets
    // nothing. An attribute without a value counts as changed and is listed as "OnlineTimeout
    // unset -> 300".
    if (current && *current == seconds) {
      continue;
    }
    changes.push_back(attribute + " " + (current ? std::to_string(*current) : "unset") + " -> " +
                      std::to_string(seconds));
    kivoapi::SetTypeAttribute(type.name, attribute, seconds);
  }
  return changes;
}

int64_t AgentInvoker::BudgetMs(kivoagfw::EntryPoint entryPoint) const {
  const std::optional<int32_t> seconds = kivoapi::TypeAttribute(type_, BudgetAttribute(entryPoint));
  // Widened before the multiplication: 3000000 seconds are 3000000000 ms, which does not fit in 32
  // bits.
  return seconds ? static_cast<int64_t>(*seconds) * 1000 : 0;
}

std::vector<std::string> AgentInvoker::Arguments(const TypeDefinition& type, const Resource& resource,
                                                 const HostValues& host) {
  std::vector<std::string> values;
  values.reserve(type.attributes.size());
  for (const TypeAttribute& attribute : type.attributes) {
    // The name alone is not enough: an attribute called State that the type does not mark as the
    // host's is filled from the configuration like any other.
    if (attribute.host && attribute.name == agent_words::kState) {
      values.push_back(host.state);
    } else if (attribute.host && attribute.name == agent_words::kIState) {
      values.push_back(host.internalState);
    } else {
      auto found = resource.values.find(attribute.name);
      // One value is pushed for each attribute, so positions match the type's order. A host
      // attribute other than the two above gets its default even when the resource carries a value
      // for it.
      values.push_back(found != resource.values.end() && !attribute.host ? found->second : attribute.defaultValue);
    }
  }
  return values;
}

CallOutcome AgentInvoker::Call(kivoagfw::EntryPoint entryPoint, const Resource& resource, const HostValues& host,
                               int cleanReason) {
  CallOutcome outcome;
  const uint64_t started = GetTickCount64();
  std::optional<int64_t> result =
      agent_->Call(entryPoint, resource.name, Arguments(*definition_, resource, host), cleanReason);
  outcome.elapsedMs = GetTickCount64() - started;
  outcome.called = result.has_value();
  // An entry point could return -1 too, so `called` is what tells a missing entry point from a
  // result.
  outcome.result = result.value_or(-1);
  return outcome;
}

void AgentInvoker::Shutdown() {
  if (!shutDown_) {
    // Set before the call, so that a Shutdown reached again from within the agent's own shutdown
    // returns at once.
    shutDown_ = true;
    agent_->Shutdown();
  }
}

}  // namespace kivoagent
