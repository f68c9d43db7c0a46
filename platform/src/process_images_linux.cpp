// The image paths of one table reading, read by a few long-lived threads of the platform so that a
// caller walking the table finds them read instead of reading each exe link in turn itself.
#include "process_images.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "pidfd.h"
#include "proc_files.h"

namespace winplat {
namespace {

// Reads one image. A pidfd opened first names the process, and what was read belongs to it only
// if it still runs afterwards: until it ends, no other process can hold its identifier. A kernel
// thread, as the table's stat line showed it, is confirmed by its own stat line (the table's may
// have been another process's by now) and has no exe link to read.
void ReadImage(ProcessImages::Slot& slot) noexcept {
  try {
    const int pidfd = pidfd::OpenUninjected(slot.pid);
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
    if (pidfd >= 0) close(pidfd);
  } catch (const std::bad_alloc&) {
    slot.identity = 0;  // the caller reads it itself
  }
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
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !work_.empty(); });
        images = std::move(work_.front());
        work_.pop_front();
      }
      images->Work();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<ProcessImages>> work_;
  size_t started_ = 0;
  const pid_t owner_;
};

}  // namespace

ProcessImages::ProcessImages(size_t count) : slots_(new Slot[count]), count_(count) {}

std::shared_ptr<ProcessImages> ProcessImages::Read(const std::vector<Seed>& seeds) {
  auto images = std::make_shared<ProcessImages>(seeds.size());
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

bool ProcessImages::Find(pid_t pid, int pidfd, std::string* path, DWORD* error) const {
  const Slot* begin = slots_.get();
  const Slot* end = begin + count_;
  const Slot* slot = std::lower_bound(begin, end, pid, [](const Slot& s, pid_t wanted) { return s.pid < wanted; });
  if (slot == end || slot->pid != pid) return false;
  for (uint8_t state; (state = slot->state.load(std::memory_order_acquire)) == kPending;) slot->state.wait(state);
  if (slot->identity == 0 || slot->identity != pidfd::Identity(pidfd)) return false;
  *path = slot->path;
  *error = slot->error;
  return true;
}

}  // namespace winplat
