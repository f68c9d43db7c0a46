// The process-table readings that overlapping snapshot requests share, and the image paths the
// latest of them offers to the module queries.
#include <condition_variable>
#include <mutex>
#include <new>

#include "process_table.h"
#include "winplat/testing.h"

namespace winplat {
namespace {

// Readings are numbered as they begin. A request wants the first reading that begins after it:
// the one under way, if any, began before it and may miss a process started since. Whoever finds
// no reading under way begins the next one itself, and every request that came meanwhile takes
// the same one.
class TableReadings {
 public:
  std::shared_ptr<const ProcessTable> Take(DWORD* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t wanted = begun_ + 1;
    while (finished_ < wanted) {
      if (!reading_) {
        reading_ = true;
        ++begun_;
        lock.unlock();
        DWORD failure = ERROR_SUCCESS;
        std::shared_ptr<const ProcessTable> table = ReadNow(&failure);
        lock.lock();
        reading_ = false;
        finished_ = begun_;
        // Kept only for the waiters to copy, so that the table lives no longer than its handles.
        if (waiters_ > 0) {
          last_ = table;
          lastError_ = failure;
        }
        if (table) Publish(table);
        done_.notify_all();
        if (!table) *error = failure;
        return table;
      }
      ++waiters_;
      done_.wait(lock);
      --waiters_;
    }
    std::shared_ptr<const ProcessTable> table = last_;
    if (!table) *error = lastError_;
    if (waiters_ == 0) last_.reset();
    return table;
  }

  size_t Waiters() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiters_;
  }

  std::shared_ptr<const ProcessTable> Latest() {
    std::lock_guard<std::mutex> lock(latestMutex_);
    return latest_.lock();
  }

 private:
  static std::shared_ptr<const ProcessTable> ReadNow(DWORD* error) noexcept {
    try {
      return ReadProcessTable(true, error);
    } catch (const std::bad_alloc&) {
      *error = ERROR_NOT_ENOUGH_MEMORY;
      return nullptr;
    }
  }

  void Publish(const std::shared_ptr<const ProcessTable>& table) {
    std::lock_guard<std::mutex> lock(latestMutex_);
    latest_ = table;
  }

  std::mutex mutex_;
  std::condition_variable done_;
  uint64_t begun_ = 0;
  uint64_t finished_ = 0;
  bool reading_ = false;
  size_t waiters_ = 0;
  std::shared_ptr<const ProcessTable> last_;
  DWORD lastError_ = ERROR_SUCCESS;
  // The latest reading, for as long as a snapshot handle holds it: a table nobody walks any more
  // may be older than the process it would answer for (an exec changes the image, not the
  // identity).
  std::mutex latestMutex_;
  std::weak_ptr<const ProcessTable> latest_;
};

// Never destroyed: snapshot handles may outlive the static destructors.
TableReadings& Readings() {
  static TableReadings* readings = new TableReadings;
  return *readings;
}

}  // namespace

std::shared_ptr<const ProcessTable> SharedProcessTable(DWORD* error) { return Readings().Take(error); }

bool LatestImage(pid_t pid, int pidfd, std::string* path, DWORD* error) {
  std::shared_ptr<const ProcessTable> table = Readings().Latest();
  return table && table->images && table->images->Find(pid, pidfd, path, error);
}

std::shared_ptr<const ProcessImages> LatestImages() {
  std::shared_ptr<const ProcessTable> table = Readings().Latest();
  return table ? table->images : nullptr;
}

size_t testing::SnapshotWaiters() { return Readings().Waiters(); }

}  // namespace winplat
