// The host's side of an agent library: loading it, its start-up, and calls of its registered
// entry points with a resource's name and attribute values.
#include <dlfcn.h>

#include "kivoagfw.h"
#include "kivoagfw_host.h"

namespace kivoagfw {

namespace {

// Sets the calling thread's current resource for the length of one call, then puts back the old.
class CurrentResourceScope {
 public:
  // The initializer saves the old name before the body replaces it, so scopes can nest: each puts
  // back what it found when it ends.
  explicit CurrentResourceScope(const std::string& resource) : previous_(CurrentResource()) {
    SetCurrentResource(resource);
  }
  ~CurrentResourceScope() { SetCurrentResource(previous_); }
  CurrentResourceScope(const CurrentResourceScope&) = delete;
  CurrentResourceScope& operator=(const CurrentResourceScope&) = delete;

 private:
  std::string previous_;
};

}  // namespace

// ParseEntryPoint compares against these strings, so a changed spelling here also changes what
// that function accepts.
const char* EntryPointName(EntryPoint entryPoint) {
  switch (entryPoint) {
    case EntryPoint::Monitor:
      return "monitor";
    case EntryPoint::Online:
      return "online";
    case EntryPoint::Offline:
      return "offline";
    case EntryPoint::Clean:
      return "clean";
    case EntryPoint::Shutdown:
      return "shutdown";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

// Matches the whole name with case, so "clean" gives Clean while "Clean" or "unknown" gives
// nullopt. A new entry point must also be added to the list below, or its name will not parse.
std::optional<EntryPoint> ParseEntryPoint(const std::string& name) {
  for (EntryPoint entryPoint :
       {EntryPoint::Monitor, EntryPoint::Online, EntryPoint::Offline, EntryPoint::Clean, EntryPoint::Shutdown}) {
    if (name == EntryPointName(entryPoint)) {
      return entryPoint;
    }
  }
  return std::nullopt;
}

std::unique_ptr<AgentLibrary> AgentLibrary::Load(const std::string& path, std::string* error) {
  return Open(path, path, error);
}

std::unique_ptr<AgentLibrary> AgentLibrary::LoadFrom(int fd, const std::string& path, std::string* error) {
  // The descriptor's own file, whatever stands at its path now: the kernel resolves the name to
  // the open file itself.
  return Open("/proc/self/fd/" + std::to_string(fd), path, error);
}

// The name is what dlopen receives; the path serves error texts and the finished object, so a load
// by descriptor still reports the real path. On failure the result is null and the reason goes to
// error, which may be null.
std::unique_ptr<AgentLibrary> AgentLibrary::Open(const std::string& name, const std::string& path,
                                                 std::string* error) {
  // Clears any older error, so that the text read after a failed dlopen belongs to this load.
  dlerror();
  // RTLD_NOW makes an unresolved function fail the load here instead of in the middle of a later
  // call. RTLD_LOCAL keeps the agent's symbols from resolving references in libraries loaded
  // afterwards.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    if (error != nullptr) {
      *error = "cannot load agent " + path + ": " + (reason != nullptr ? reason : "unknown reason");
    }
    return nullptr;
  }
  // The symbol is only looked up here; the agent's code behind it runs when Startup() is called.
  void* startup = dlsym(handle, "KivoAgStartup");
  if (startup == nullptr) {
    if (error != nullptr) {
      *error = "agent " + path + " does not export KivoAgStartup";
    }
    // No AgentLibrary owns the handle yet, so it is closed by hand.
    dlclose(handle);
    return nullptr;
  }
  return std::unique_ptr<AgentLibrary>(new AgentLibrary(path, handle, reinterpret_cast<void (*)()>(startup)));
}

AgentLibrary::AgentLibrary(std::string path, void* handle, void (*startup)())
    : path_(std::move(path)), handle_(handle), startup_(startup) {}

AgentLibrary::~AgentLibrary() {
  // The table points into the library: it goes with it.
  ForgetEntryPoints();
  dlclose(handle_);
}

void AgentLibrary::Startup() {
  startup_();
}

// Reads the process-wide table, which is empty until an agent registers one, so before that each
// entry point counts as absent.
bool AgentLibrary::Has(EntryPoint entryPoint) const {
  std::optional<KivoAgEPStruct> table = RegisteredEntryPoints();
  if (!table) {
    return false;
  }
  switch (entryPoint) {
    case EntryPoint::Monitor:
      return table->monitor != nullptr;
    case EntryPoint::Online:
      return table->online != nullptr;
    case EntryPoint::Offline:
      return table->offline != nullptr;
    case EntryPoint::Clean:
      return table->clean != nullptr;
    case EntryPoint::Shutdown:
      return table->shutdown != nullptr;
  }
  return false;
}

// An empty result means the entry point was not called because it is not registered; any number, 0
// included, comes from a call that was made. The cleanReason reaches only the clean entry point.
std::optional<int64_t> AgentLibrary::Call(EntryPoint entryPoint, const std::string& resource,
                                          const std::vector<std::string>& values, int cleanReason) {
  std::optional<KivoAgEPStruct> table = RegisteredEntryPoints();
  if (!table || !Has(entryPoint)) {
    return std::nullopt;
  }
  // Shutdown takes no resource or arguments, so it runs before the list is built and leaves the
  // thread's current resource alone. Its 0 says only that the call was made.
  if (entryPoint == EntryPoint::Shutdown) {
    table->shutdown();
    return 0;
  }

  // The pointers borrow the strings in values, which must stay unchanged during the call. The
  // closing null marks the end for the agent: two values give three pointers.
  std::vector<const char*> argList;
  argList.reserve(values.size() + 1);
  for (const std::string& value : values) {
    argList.push_back(value.c_str());
  }
  argList.push_back(nullptr);
  KivoAgArgList opaque = const_cast<const char**>(argList.data());

  CurrentResourceScope scope(resource);
  switch (entryPoint) {
    case EntryPoint::Monitor: {
      // The agent keeps per-resource monitor state that it changes without a lock.
      std::shared_ptr<std::mutex> monitorLock;
      {
        // This lock covers just the map lookup and is released before the agent runs, so a slow
        // monitor of one resource does not hold up another.
        std::lock_guard<std::mutex> lock(locksMutex_);
        std::shared_ptr<std::mutex>& slot = monitorLocks_[resource];
        if (!slot) {
          slot = std::make_shared<std::mutex>();
        }
        monitorLock = slot;
      }
      // Monitor calls for the same resource wait for each other here; online, offline and clean
      // take no such lock and can overlap a monitor.
      std::lock_guard<std::mutex> serial(*monitorLock);
      return table->monitor(resource.c_str(), opaque);
    }
    case EntryPoint::Online:
      return table->online(resource.c_str(), opaque);
    case EntryPoint::Offline:
      return table->offline(resource.c_str(), opaque);
    case EntryPoint::Clean:
      return table->clean(resource.c_str(), cleanReason, opaque);
    case EntryPoint::Shutdown:
      break;
  }
  return std::nullopt;
}

bool AgentLibrary::Shutdown() {
  return Call(EntryPoint::Shutdown, std::string(), {}).has_value();
}

}  // namespace kivoagfw
