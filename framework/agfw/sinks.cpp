// The framework's sinks: the registry that every message and debug line passes through, the
// capture sink that tests read, and the calling thread's current resource.
#include <algorithm>

#include "dispatch.h"
#include "kivoagfw_host.h"

namespace kivoagfw {

namespace {

struct SinkRegistry {
  std::mutex mutex;
  std::vector<std::shared_ptr<Sink>> sinks;
};

// Never destroyed: agents and the class library may still log while globals are torn down.
SinkRegistry& Registry() {
  static SinkRegistry* registry = new SinkRegistry;
  return *registry;
}

thread_local std::string t_currentResource;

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
  registry.sinks.push_back(std::move(sink));
}

void RemoveSink(const std::shared_ptr<Sink>& sink) {
  SinkRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.sinks.erase(std::remove(registry.sinks.begin(), registry.sinks.end(), sink), registry.sinks.end());
}

void RemoveAllSinks() {
  SinkRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.sinks.clear();
}

void SetCurrentResource(const std::string& resource) {
  t_currentResource = resource;
}

std::string CurrentResource() {
  return t_currentResource;
}

namespace detail {

void Dispatch(const LogRecord& record) {
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    SinkRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    sinks = registry.sinks;
  }
  for (const std::shared_ptr<Sink>& sink : sinks) {
    sink->Write(record);
  }
}

}  // namespace detail

}  // namespace kivoagfw
