// Internal: the image paths of the processes of one table reading, read on the platform's image
// threads while the caller already walks the table, each tied to its process by a pidfd identity;
// the pidfds themselves are kept for the callers' OpenProcess while the reading lives.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "winplat/types.h"

namespace winplat {

class ProcessImages {
 public:
  // A process of the table as its stat line showed it.
  struct Seed {
    pid_t pid;
    bool kernelThread;
  };

  // Starts reading the image of every seed (given by identifier, ascending) on the image threads;
  // when none can be had, reads them all here before returning. Throws only std::bad_alloc.
  static std::shared_ptr<ProcessImages> Read(const std::vector<Seed>& seeds);

  // The image of the process behind `pidfd` (identifier `pid`), when this reading read it from
  // that same process: its path, or in *error why it has none (ERROR_PARTIAL_COPY for a kernel
  // thread). Waits for that one image when it is still being read.
  bool Find(pid_t pid, int pidfd, std::string* path, DWORD* error) const;

  // The pidfd that the image thread opened for `pid` and kept, handed over until Return, with in
  // *slot where it goes back: the process the image was read from, which an OpenProcess may take
  // instead of opening its own while it still runs. -1 when there is none (not kept, already
  // lent, or no such process). Waits for that one image when it is still being read.
  int Borrow(pid_t pid, size_t* slot) const;
  // Gives a borrowed pidfd back to its slot; it is closed with the reading.
  void Return(size_t slot, int pidfd) const;
  // The image of the `index`th seed, waiting for it when it is still being read: its path, or in
  // *error why it has none; false when nothing read belongs to that process.
  bool Image(size_t index, std::string* path, DWORD* error) const;
  // The image read for the process of `slot` (the one whose pidfd was lent from it).
  void ImageOf(size_t slot, std::string* path, DWORD* error) const;

  explicit ProcessImages(size_t count);
  // Closes the pidfds still kept (on an image thread: a reading ends when its caller closes its
  // snapshot, which must not pay a close for every process).
  ~ProcessImages();

  // One process's image. `state` says when the rest may be read (acquire) and was written (release).
  struct Slot {
    pid_t pid = 0;
    bool kernelThread = false;
    std::atomic<uint8_t> state{0};  // kPending, then kRead
    uint64_t identity = 0;          // 0: nothing read belongs to a known process
    mutable std::atomic<int> pidfd{-1};  // kept from the reading when the budget allowed; -1 while lent
    DWORD error = ERROR_SUCCESS;
    std::string path;
  };
  static constexpr uint8_t kPending = 0;
  static constexpr uint8_t kRead = 1;

  // Reads slots until none is left unclaimed; run by every image thread given this reading.
  void Work() noexcept;

 private:
  std::unique_ptr<Slot[]> slots_;
  size_t count_;
  std::atomic<size_t> next_{0};  // the first slot no thread has claimed

  // Returns once an image thread has read `slot`.
  static void AwaitRead(const Slot& slot);
  // The slot of `pid` once its image is read; null when the reading has none.
  const Slot* ReadSlot(pid_t pid) const;
};

}  // namespace winplat
