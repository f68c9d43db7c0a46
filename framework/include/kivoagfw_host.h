// The host side of the agent framework: loading an agent and calling its entry points, where
// numbered messages and debug lines go (sinks, one of which captures them for tests), which
// resource the calling thread is working for, and the cookie store.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kivoagfw.h"

namespace kivoagfw {

enum class RecordKind { Message, Debug };

// One message or debug line as it reached the framework. Texts are UTF-8.
struct LogRecord {
  uint64_t timestampMs = 0;  // wall clock, milliseconds since the Unix epoch
  std::string resource;      // the calling thread's current resource, empty when none
  RecordKind kind = RecordKind::Message;
  int severity = 0;          // messages
  int messageId = 0;         // messages
  int tag = 0;               // debug lines
  unsigned int flags = 0;    // debug lines
  int category = 0;          // the category set by KivoAgSetLogCategory
  std::string function;
  std::string file;
  int line = 0;
  std::string text;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called on the thread that logged; sinks guard their own state.
  virtual void Write(const LogRecord& record) = 0;
};

// Keeps every record for tests to inspect.
class CaptureSink : public Sink {
 public:
  void Write(const LogRecord& record) override;
  std::vector<LogRecord> Records() const;
  std::vector<LogRecord> Messages() const;           // numbered messages only
  std::vector<LogRecord> DebugLines(int tag) const;  // debug lines of one tag
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

void AddSink(std::shared_ptr<Sink> sink);
void RemoveSink(const std::shared_ptr<Sink>& sink);
void RemoveAllSinks();

// The resource the calling thread works for; every record it logs carries this name.
void SetCurrentResource(const std::string& resource);
std::string CurrentResource();

// The category last set by the agent.
int LogCategory();

// ---- Agents and their entry points ----

enum class EntryPoint { Monitor, Online, Offline, Clean, Shutdown };

// "monitor", "online", "offline", "clean", "shutdown".
const char* EntryPointName(EntryPoint entryPoint);
std::optional<EntryPoint> ParseEntryPoint(const std::string& name);

// The table the agent handed to KivoAgRegisterEPStruct (a copy), if it registered one.
std::optional<KivoAgEPStruct> RegisteredEntryPoints();
// Forgets the registered table, as when its agent is unloaded.
void ForgetEntryPoints();

// One agent library, loaded with dlopen and unloaded when the object goes. One agent is loaded in a
// process at a time: the entry-point table it registers is the framework's one table.
class AgentLibrary {
 public:
  // Loads the library; null, with the reason in *error, when it cannot be loaded or does not
  // export KivoAgStartup.
  static std::unique_ptr<AgentLibrary> Load(const std::string& path, std::string* error);
  // Loads the library open at `fd` (the caller has checked that file through it, and closes it
  // afterwards), so that what is loaded is the file checked, even if its path names another one
  // by now; `path` is the name it goes by in messages and Path().
  static std::unique_ptr<AgentLibrary> LoadFrom(int fd, const std::string& path, std::string* error);
  ~AgentLibrary();
  AgentLibrary(const AgentLibrary&) = delete;
  AgentLibrary& operator=(const AgentLibrary&) = delete;

  const std::string& Path() const { return path_; }

  // Calls KivoAgStartup on the calling thread.
  void Startup();
  // Whether the agent registered a function in the entry point's slot.
  bool Has(EntryPoint entryPoint) const;
  // Calls an entry point for a resource on the calling thread, with the resource's attribute
  // values (UTF-8, in the resource type's order) as its argument list and the thread's current
  // resource set to it for the call. Returns the entry point's result, or nothing when the agent
  // registered no such entry point. Monitor calls of one resource never overlap: a second one
  // waits for the first. The clean reason is passed to clean only.
  std::optional<int64_t> Call(EntryPoint entryPoint, const std::string& resource,
                              const std::vector<std::string>& values, int cleanReason = 0);
  // Calls the shutdown entry point; false when the agent registered none.
  bool Shutdown();

 private:
  AgentLibrary(std::string path, void* handle, void (*startup)());
  static std::unique_ptr<AgentLibrary> Open(const std::string& name, const std::string& path, std::string* error);

  std::string path_;
  void* handle_;
  void (*startup_)();
  std::mutex locksMutex_;
  std::map<std::string, std::shared_ptr<std::mutex>> monitorLocks_;
};

// ---- The cookie store, as the host and tests see it ----

// The pointer stored under the name, null when none.
void* Cookie(const std::string& name);
size_t CookieCount();
// Forgets every cookie without freeing anything: the agent owns what they point to.
void ForgetCookies();

namespace testing {
// The next `times` calls of the named framework function ("KivoAgEncodeString",
// "KivoAgGetEncodedArgList", "KivoAgRegisterEPStruct") fail; times < 0 until ClearFaults.
void FailCall(const std::string& function, int times = 1);
void ClearFaults();
}  // namespace testing

}  // namespace kivoagfw
