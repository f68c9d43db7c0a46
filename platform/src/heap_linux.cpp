// The process heap (one heap, blocks with a small header so HeapSize and HeapFree can check what
// they are given), local memory blocks (checked the same way by LocalFree) and pages over mmap.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "errors.h"
#include "faults.h"
#include "winplat/handles.h"
#include "winplat/heap.h"

using winplat::Fail;

namespace {

constexpr uint64_t kBlockMagic = 0x4b49564f48454150ull;  // marks a live heap block
constexpr uint64_t kFreedMagic = 0x4b49564f46524545ull;  // marks a freed one
// Checked before the header size is added to a request, so that the sum cannot wrap round to a
// small allocation.
constexpr SIZE_T kMaxBlock = SIZE_T(1) << 40;

// Sixteen bytes long and aligned to sixteen, so the caller's memory, which starts right behind it,
// is aligned to sixteen as well.
struct alignas(16) BlockHeader {
  uint64_t magic;
  uint64_t size;
};

HANDLE ProcessHeap() {
  static int heapTag;
  return &heapTag;  // a stable address, distinct from every handle-table value
}

// Steps back one header without any check: callers rule out null first and compare the magic
// before they rely on the size.
BlockHeader* HeaderOf(LPCVOID memory) {
  return const_cast<BlockHeader*>(static_cast<const BlockHeader*>(memory) - 1);
}

// Guards g_regions, which maps the base address of each mmap region to its length, since munmap
// has to be told the length. The map is never destroyed, so pages can still be freed during static
// teardown.
std::mutex g_regionsMutex;
std::map<void*, SIZE_T>* g_regions = new std::map<void*, SIZE_T>;

}  // namespace

namespace {

// Local memory blocks carry a header so LocalFree can refuse what is not one of them.
constexpr uint64_t kLocalMagic = 0x4c4f43414c4d454dull;
constexpr uint64_t kLocalFreed = 0x4c4f43414c465245ull;
struct alignas(16) LocalHeader {
  uint64_t magic;
  uint64_t size;
};

}  // namespace

extern "C" {

HANDLE WINAPI GetProcessHeap(void) { return ProcessHeap(); }

LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  WINPLAT_INJECT("HeapAlloc", nullptr);
  if (heap != ProcessHeap()) return Fail(ERROR_INVALID_HANDLE, nullptr);
  if (bytes > kMaxBlock) return Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  void* raw = (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, sizeof(BlockHeader) + bytes)
                                        : std::malloc(sizeof(BlockHeader) + bytes);
  if (!raw) return Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  auto* header = static_cast<BlockHeader*>(raw);
  header->magic = kBlockMagic;
  // The caller's count without the header, as HeapSize reports it; a request for 0 bytes still
  // yields a non-null block of size 0.
  header->size = bytes;
  return header + 1;
}

// Always moves the block: allocates anew, copies the smaller of the two sizes and frees the old
// one. Growing 40 bytes to 100 copies 40, and the other 60 are zero only with HEAP_ZERO_MEMORY.
LPVOID WINAPI HeapReAlloc(HANDLE heap, DWORD flags, LPVOID memory, SIZE_T bytes) {
  WINPLAT_INJECT("HeapReAlloc", nullptr);
  if (heap != ProcessHeap() || !memory || HeaderOf(memory)->magic != kBlockMagic)
    return Fail(ERROR_INVALID_PARAMETER, nullptr);
  SIZE_T old = HeaderOf(memory)->size;
  LPVOID fresh = HeapAlloc(heap, flags, bytes);
  // The old block is untouched here and still belongs to the caller.
  if (!fresh) return nullptr;
  std::memcpy(fresh, memory, old < bytes ? old : bytes);
  HeapFree(heap, 0, memory);
  return fresh;
}

BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID memory) {
  if (heap != ProcessHeap()) return Fail(ERROR_INVALID_HANDLE);
  if (!memory) return TRUE;
  BlockHeader* header = HeaderOf(memory);
  if (header->magic != kBlockMagic) {
    SetLastError(ERROR_INVALID_PARAMETER);  // not a live block of this heap (or freed twice)
    return FALSE;
  }
  header->magic = kFreedMagic;
  std::free(header);
  return TRUE;
}

// Failure is the largest SIZE_T value, because 0 is the valid size of an empty block.
SIZE_T WINAPI HeapSize(HANDLE heap, DWORD flags, LPCVOID memory) {
  if (heap != ProcessHeap() || !memory || HeaderOf(memory)->magic != kBlockMagic)
    return Fail(ERROR_INVALID_PARAMETER, static_cast<SIZE_T>(-1));
  return HeaderOf(memory)->size;
}

LPVOID WINAPI VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) {
  WINPLAT_INJECT("VirtualAlloc", nullptr);
  if (size == 0 || address || !(allocationType & (MEM_COMMIT | MEM_RESERVE))) {
    SetLastError(ERROR_INVALID_PARAMETER);  // placing an allocation at an address is not offered
    return nullptr;
  }
  int prot = PROT_NONE;
  if (protect == PAGE_READONLY) prot = PROT_READ;
  else if (protect == PAGE_READWRITE) prot = PROT_READ | PROT_WRITE;
  else if (protect != PAGE_NOACCESS) {
    return Fail(ERROR_INVALID_PARAMETER, nullptr);
  }
  // Pages that are only reserved get no access, though `protect` must still be one of the accepted
  // values.
  if (!(allocationType & MEM_COMMIT)) prot = PROT_NONE;
  void* region = mmap(nullptr, size, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  std::lock_guard<std::mutex> lock(g_regionsMutex);
  (*g_regions)[region] = size;
  return region;
}

// Only the exact base address that VirtualAlloc returned is found; an address inside a region is
// refused.
BOOL WINAPI VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) {
  std::lock_guard<std::mutex> lock(g_regionsMutex);
  auto it = g_regions->find(address);
  if (it == g_regions->end()) return Fail(ERROR_INVALID_ADDRESS);
  if (freeType == MEM_RELEASE) {
    if (size != 0) {
      SetLastError(ERROR_INVALID_PARAMETER);  // a release always frees the whole region
      return FALSE;
    }
    // Unmapped and erased under one lock: mmap may give the same address to another thread at
    // once, and its new entry must not be the one erased.
    munmap(address, it->second);
    g_regions->erase(it);
    return TRUE;
  }
  if (freeType == MEM_DECOMMIT) {
    // Size 0 means the whole region. Decommitting 4096 bytes of an 8192-byte region takes its
    // first page only, and the entry stays, so a later release still unmaps all 8192.
    SIZE_T length = size == 0 ? it->second : size;
    if (length > it->second) return Fail(ERROR_INVALID_PARAMETER);
    // Drops the contents of the pages; the mprotect after it makes any further access fault.
    madvise(address, length, MADV_DONTNEED);
    mprotect(address, length, PROT_NONE);
    return TRUE;
  }
  return Fail(ERROR_INVALID_PARAMETER);
}

HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) {
  WINPLAT_INJECT("LocalAlloc", nullptr);
  if (bytes > (SIZE_T(1) << 40)) return Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  void* block = (flags & LMEM_ZEROINIT) ? std::calloc(1, sizeof(LocalHeader) + bytes)
                                        : std::malloc(sizeof(LocalHeader) + bytes);
  if (!block) return Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  auto* header = static_cast<LocalHeader*>(block);
  header->magic = kLocalMagic;
  header->size = bytes;
  return header + 1;
}

// Returns null on success and the given pointer on failure, the reverse of HeapFree's sense.
HLOCAL WINAPI LocalFree(HLOCAL memory) {
  if (!memory) return nullptr;
  auto* header = static_cast<LocalHeader*>(memory) - 1;
  // Alignment is tested first, so that a misaligned pointer is refused before its header is read.
  if (reinterpret_cast<uintptr_t>(memory) % alignof(LocalHeader) != 0 || header->magic != kLocalMagic)
    return Fail(ERROR_INVALID_HANDLE, memory);
  header->magic = kLocalFreed;
  std::free(header);
  return nullptr;
}

}  // extern "C"
