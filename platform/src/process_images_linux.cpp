// The image paths of one table reading, read by a few long-lived threads of the platform so that a
// caller walking the table finds them read instead of reading each exe link in turn itself, and
// the pidfds they were read through, kept for the callers' OpenProcess.
#include "process_images.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "pidfd.h"
#include "proc_files.h"
#include "winplat/testing.h"

namespace winplat {
namespace {

// The pidfds all readings keep at once, and how many they may: a quarter of the descriptors the
// process may open, so that a large table never starves the rest of the program of descriptors.
std::atomic<size_t> g_keptPidfds{0};
std::atomic<size_t> g_keepLimit{0};
std::atomic<bool> g_keep{true};

void SetKeepLimit() noexcept {
  struct rlimit limit {};
  size_t keep = 0;
  if (g_keep.load(std::memory_order_relaxed) && getrlimit(RLIMIT_NOFILE, &limit) == 0)
    keep = limit.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(limit.rlim_cur / 4);
  g_keepLimit.store(keep, std::memory_order_relaxed);
}

bool TakeKeep() noexcept {
  if (g_keptPidfds.fetch_add(1, std::memory_order_relaxed) < g_keepLimit.load(std::memory_order_relaxed)) return true;
  g_keptPidfds.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

// Reads one image. A pidfd opened first names the process, and what was read belongs to it only
// if it still runs afterwards: until it ends, no other process can hold its identifier. A kernel
// thread, as the table's stat line showed it, is confirmed by its own stat line (the table's may
// have been another process's by now) and has no exe link to read.
void ReadImage(ProcessImages::Slot& slot) noexcept {
  int pidfd = -1;
  try {
    pidfd = pidfd::OpenUninjected(slot.pid);
    uint64_t identity = pidfd::Identity(pidfd);
    if (identity != 0 && slot.kernelThread) {
      ProcStat stat;
      if (ReadProcStat(slot.pid, &stat) && IsKernelThread(stat)) {
        slot.error = ERROR_PARTIAL_COPY;
      } else {
        identity = 0;
      }
    } else if (identity != 0) {
      if (const int failure = ReadExeLinkOnly(slot.pid, &slot.path)) {
        slot.error = ErrorOfExeLink(failure, true);  // it still runs if the check below holds
        slot.path.clear();
      }
    }
    if (identity != 0 && !pidfd::Ended(pidfd)) slot.identity = identity;
    if (slot.identity != 0 && TakeKeep()) {
      slot.pidfd.store(pidfd, std::memory_order_relaxed);  // published by the state's release below
      pidfd = -1;
    }
  } catch (const std::bad_alloc&) {
    slot.identity = 0;  // the caller reads it itself
  }
  if (pidfd >= 0) close(pidfd);
  slot.state.store(ProcessImages::kRead, std::memory_order_release);
  slot.state.notify_all();
}

constexpr unsigned kMaxImageThreads = 4;
constexpr size_t kClaim = 16;  // slots a thread claims at a time

// The image threads: started on first use and kept, each taking the readings handed to it in
// order. They belong to the process that started them: a forked child has none of them.
class ImageThreads {
 public:
  static ImageThreads& Get() {
    static ImageThreads* threads = new ImageThreads;  // never destroyed: they outlive static destructors
    return *threads;
  }

  // Has an image thread destroy `images` (closing the pidfds it kept); destroys it here when
  // there is none.
  void Dispose(ProcessImages* images) noexcept {
    if (owner_ == getpid() && started_ > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      try {
        disposals_.push_back(images);
        ready_.notify_one();
        return;
      } catch (const std::bad_alloc&) {
      }
    }
    delete images;
  }

  // Hands `images` to every thread; false when there is none to hand it to.
  bool Give(const std::shared_ptr<ProcessImages>& images) {
    if (owner_ != getpid()) return false;  // asked before the lock, which a fork may have left taken
    std::lock_guard<std::mutex> lock(mutex_);
    size_t given = 0;
    try {
      for (; given < started_; ++given) work_.push_back(images);
    } catch (const std::bad_alloc&) {
      // Fewer threads take it; any one of them reads it all.
    }
    ready_.notify_all();
    return given > 0;
  }

 private:
  ImageThreads() : owner_(getpid()) {
    const unsigned wanted = std::min(kMaxImageThreads, std::max(1u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < wanted; ++i) {
      try {
        std::thread([this] { Run(); }).detach();
        ++started_;
      } catch (...) {  // std::system_error from the thread, std::bad_alloc from its state
        break;
      }
    }
  }

  void Run() {
    for (;;) {
      std::shared_ptr<ProcessImages> images;
      ProcessImages* ended = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !work_.empty() || !disposals_.empty(); });
        if (!work_.empty()) {
          images = std::move(work_.front());
          work_.pop_front();
        } else {
          ended = disposals_.front();
          disposals_.pop_front();
        }
      }
      if (images) images->Work();
      delete ended;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<ProcessImages>> work_;
  std::deque<ProcessImages*> disposals_;
  size_t started_ = 0;
  const pid_t owner_;
};

}  // namespace

ProcessImages::ProcessImages(size_t count) : slots_(new Slot[count]), count_(count) {}

ProcessImages::~ProcessImages() {
  for (size_t i = 0; i < count_; ++i) {
    const int pidfd = slots_[i].pidfd.load(std::memory_order_relaxed);
    if (pidfd < 0) continue;
    close(pidfd);
    g_keptPidfds.fetch_sub(1, std::memory_order_relaxed);
  }
}

std::shared_ptr<ProcessImages> ProcessImages::Read(const std::vector<Seed>& seeds) {
  SetKeepLimit();
  // Should the control block fail to allocate, the deleter still disposes of the reading.
  std::shared_ptr<ProcessImages> images(new ProcessImages(seeds.size()),
                                        [](ProcessImages* ended) { ImageThreads::Get().Dispose(ended); });
  for (size_t i = 0; i < seeds.size(); ++i) {
    images->slots_[i].pid = seeds[i].pid;
    images->slots_[i].kernelThread = seeds[i].kernelThread;
  }
  if (!ImageThreads::Get().Give(images)) images->Work();
  return images;
}

void ProcessImages::Work() noexcept {
  for (;;) {
    const size_t begin = next_.fetch_add(kClaim, std::memory_order_relaxed);
    if (begin >= count_) return;
    const size_t end = std::min(count_, begin + kClaim);
    for (size_t i = begin; i < end; ++i) ReadImage(slots_[i]);
  }
}

void ProcessImages::AwaitRead(const Slot& slot) {
  for (uint8_t state; (state = slot.state.load(std::memory_order_acquire)) == kPending;) slot.state.wait(state);
}

const ProcessImages::Slot* ProcessImages::ReadSlot(pid_t pid) const {
  const Slot* begin = slots_.get();
  const Slot* end = begin + count_;
  const Slot* slot = std::lower_bound(begin, end, pid, [](const Slot& s, pid_t wanted) { return s.pid < wanted; });
  if (slot == end || slot->pid != pid) return nullptr;
  AwaitRead(*slot);
  return slot;
}

bool ProcessImages::Find(pid_t pid, int pidfd, std::string* path, DWORD* error) const {
  const Slot* slot = ReadSlot(pid);
  if (!slot || slot->identity == 0 || slot->identity != pidfd::Identity(pidfd)) return false;
  *path = slot->path;
  *error = slot->error;
  return true;
}

int ProcessImages::Borrow(pid_t pid, size_t* slot) const {
  const Slot* read = ReadSlot(pid);
  if (!read || read->identity == 0) return -1;
  *slot = static_cast<size_t>(read - slots_.get());
  return read->pidfd.exchange(-1, std::memory_order_acquire);
}

void ProcessImages::Return(size_t slot, int pidfd) const { slots_[slot].pidfd.store(pidfd, std::memory_order_release); }

bool ProcessImages::Image(size_t index, std::string* path, DWORD* error) const {
  if (index >= count_) return false;
  const Slot& slot = slots_[index];
  AwaitRead(slot);
  if (slot.identity == 0) return false;
  *path = slot.path;
  *error = slot.error;
  return true;
}

void ProcessImages::ImageOf(size_t slot, std::string* path, DWORD* error) const {
  *path = slots_[slot].path;
  *error = slots_[slot].error;
}

void testing::KeepSnapshotPidfds(bool keep) { g_keep.store(keep, std::memory_order_relaxed); }

}  // namespace winplat
