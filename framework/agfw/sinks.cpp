// The framework's sinks: the registry that every message and debug line passes through, the
// capture sink that tests read, and the calling thread's current resource.
#include <algorithm>
#include <atomic>
#include <set>

#include "dispatch.h"
#include "kivoagfw_host.h"

namespace kivoagfw {

namespace {

struct SinkRegistry {
  std::mutex mutex;
  // Replaced whole on every change, so a message takes one pointer copy, not a copy of the list.
  std::shared_ptr<const std::vector<std::shared_ptr<Sink>>> sinks =
      std::make_shared<const std::vector<std::shared_ptr<Sink>>>();
  std::atomic<size_t> count{0};
};

// Never destroyed: agents and the class library may still log while globals are torn down.
SinkRegistry& Registry() {
  static SinkRegistry* registry = new SinkRegistry;
  return *registry;
}

// A thread's current resource points into a set of every name ever set, which is never destroyed:
// the thread-local slot is a plain pointer with nothing to destroy when the thread ends (a
// thread-local object with a destructor is freed before its destructor runs in mingw-w64's
// static programs, which the Windows build of the class library's tests is). Resource names
// are the configuration's, few and long-lived.
thread_local const std::string* t_currentResource = nullptr;

const std::string* InternedResource(const std::string& resource) {
  static std::mutex* mutex = new std::mutex;
  static std::set<std::string>* names = new std::set<std::string>;
  std::lock_guard<std::mutex> lock(*mutex);
  return &*names->insert(resource).first;
}

}  // namespace

void CaptureSink::Write(const LogRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back(record);
}

std::vector<LogRecord> CaptureSink::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<LogRecord> CaptureSink::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LogRecord> messages;
  for (const LogRecord& record : records_) {
    if (record.kind == RecordKind::Message) {
      messages.push_back(record);
    }
  }
  return messages;
}

std::vector<LogRecord> CaptureSink::DebugLines(int tag) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LogRecord> lines;
  for (const LogRecord& record : records_) {
    if (record.kind == RecordKind::Debug && record.tag == tag) {
      lines.push_back(record);
    }
  }
  return lines;
}

void CaptureSink::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

void AddSink(std::shared_ptr<Sink> sink) {
  if (!sink) {
    return;
  }
  SinkRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto next = std::make_shared<std::vector<std::shared_ptr<Sink>>>(*registry.sinks);
  next->push_back(std::move(sink));
  registry.count.store(next->size());
  registry.sinks = std::move(next);
}

void RemoveSink(const std::shared_ptr<Sink>& sink) {
  SinkRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto next = std::make_shared<std::vector<std::shared_ptr<Sink>>>(*registry.sinks);
  next->erase(std::remove(next->begin(), next->end(), sink), next->end());
  registry.count.store(next->size());
  registry.sinks = std::move(next);
}

void RemoveAllSinks() {
  SinkRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.sinks = std::make_shared<const std::vector<std::shared_ptr<Sink>>>();
  registry.count.store(0);
}

void SetCurrentResource(const std::string& resource) {
  t_currentResource = resource.empty() ? nullptr : InternedResource(resource);
}

std::string CurrentResource() {
  return t_currentResource != nullptr ? *t_currentResource : std::string();
}

namespace detail {

bool AnySinks() { return Registry().count.load(std::memory_order_relaxed) > 0; }

void Dispatch(const LogRecord& record) {
  std::shared_ptr<const std::vector<std::shared_ptr<Sink>>> sinks;
  {
    SinkRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    sinks = registry.sinks;
  }
  for (const std::shared_ptr<Sink>& sink : *sinks) {
    sink->Write(record);
  }
}

}  // namespace detail

}  // namespace kivoagfw
