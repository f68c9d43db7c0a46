// The log implementations, the per-thread trace queues and the global logger that feeds them.
#include "LibLogger.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "LibSingleLock.h"
#include "kivoagfw.h"

// Keeps a bounded history of trace messages for each thread that asked for one, and forwards
// messages to a replaceable output. StartThreadLog must come first on a thread, since LogV looks
// its queue up by thread identifier and drops the message without one. The text is queued before
// it is forwarded, so DumpThreadLog can later write even lines that a disabled implementation did
// not get; EndThreadLog discards them instead. The map of queues is shared under a mutex, while a
// thread fills and empties its own queue without it.
KLibLogger g_KLibLogger;

namespace {

const char kModule[] = "LibLogger";
const char kDumpFunction[] = "KLibThreadLogQueue::Dump";
// The markers carry the logger's own place, fixed so that every dump looks the same.
const int kDumpStartLine = 206;
const int kDumpDroppedLine = 207;
const int kDumpEndLine = 217;
const wchar_t kDumpStart[] = L"*** Start of debug information dump for troubleshooting ***";
const wchar_t kDumpEnd[] = L"*** End of debug information dump for troubleshooting ***";
const wchar_t kFormatFailure[] = L"Unknown error (_vsnwprintf is not able to put the message)";

// Set while this thread is inside the logger's map access. The lock's own failure traces come
// back into Log; they are dropped there instead of recursing without end.
thread_local int t_insideLogger = 0;

// The queues this thread found on the last few loggers it used, by their serials; serials start
// at 1, so an unused place matches no logger.
struct KnownQueue {
  unsigned long serial;
  KLibThreadLogQueue* queue;
};
const int kKnownQueues = 4;
struct KnownQueues {
  KnownQueue places[kKnownQueues];
  int next;  // the place the next logger takes, round the places in turn
};
thread_local KnownQueues t_known = {};

KnownQueue* FindKnown(unsigned long serial) {
  for (KnownQueue& place : t_known.places) {
    if (place.serial == serial) {
      return &place;
    }
  }
  return nullptr;
}

void Remember(unsigned long serial, KLibThreadLogQueue* queue) {
  KnownQueue* place = FindKnown(serial);
  if (place == nullptr) {
    place = &t_known.places[t_known.next];
    t_known.next = (t_known.next + 1) % kKnownQueues;
  }
  place->serial = serial;
  place->queue = queue;
}

std::atomic<unsigned long> g_loggerSerials(0);

unsigned long NextLoggerSerial() {
  return g_loggerSerials.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Entries start at multiples of this, which suits their header and their wide texts.
const size_t kEntryAlignment = 8;

// Raises the count for one scope. The methods declare it ahead of the lock, so it is destroyed
// after the lock, and a trace from a failing release still finds the count above 0 and is dropped.
class InsideLogger {
 public:
  InsideLogger() { ++t_insideLogger; }
  ~InsideLogger() { --t_insideLogger; }
  InsideLogger(const InsideLogger&) = delete;
  InsideLogger& operator=(const InsideLogger&) = delete;
};

// The length of a formatted wide text, through the runtime's counting formatter.
int FormattedLength(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  int length = _vscwprintf(format, args);
  va_end(args);
  return length;
}

// Prints one line of the default implementation on standard output, in the ANSI code page.
// The wide line is formatted first because the C library's wide printf reads %s and %S otherwise.
int PrintLine(const char* file, int line, const char* function, const wchar_t* message) {
  static const wchar_t kLineFormat[] = L"\nMod: %S Line: %d Func: %S Msg: %s";
  try {
    int length = FormattedLength(kLineFormat, file, line, function, message);
    if (length <= 0) {
      return 0;
    }
    std::vector<wchar_t> wide(static_cast<size_t>(length) + 1);
    _snwprintf(wide.data(), wide.size(), kLineFormat, file, line, function, message);
    wide[static_cast<size_t>(length)] = L'\0';

    // Passing the length keeps the terminator out of the output. This first call only measures,
    // because one wide character can take several bytes in the code page.
    int bytes = WideCharToMultiByte(CP_ACP, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
      return 0;
    }
    std::vector<char> narrow(static_cast<size_t>(bytes));
    bytes = WideCharToMultiByte(CP_ACP, 0, wide.data(), length, narrow.data(), bytes, nullptr, nullptr);
    if (bytes <= 0) {
      return 0;
    }
    fwrite(narrow.data(), 1, static_cast<size_t>(bytes), stdout);
    fflush(stdout);
    return 1;
  } catch (...) {
    return 0;
  }
}

}  // namespace

// ---- KLibLogImpl ----

KLibLogImpl::KLibLogImpl() : enabled(false) {}

int KLibLogImpl::Write(const char* file, int line, const char* function, const wchar_t* message) {
  if (!IsEnabled()) {
    return 0;
  }
  return PrintLine(file, line, function, message);
}

int KLibLogImpl::WriteAlways(const char* file, int line, const char* function, const wchar_t* message) {
  return PrintLine(file, line, function, message);
}

int KLibLogImpl::WriteEx(const char* file, int line, const char* function, const wchar_t* message, int first,
                         int second) {
  return 0;
}

// ---- KLibLogAgfwImpl ----

KLibLogAgfwImpl::KLibLogAgfwImpl(int dumpTagValue, int traceTagValue)
    : dumpTag(dumpTagValue), traceTag(traceTagValue) {
  SetEnabled(true);
}

int KLibLogAgfwImpl::Write(const char* file, int line, const char* function, const wchar_t* message) {
  if (!IsEnabled()) {
    return 0;
  }
  KivoAgResLogMsg2(traceTag, function, file, line, 0, message);
  return 1;
}

int KLibLogAgfwImpl::WriteAlways(const char* file, int line, const char* function, const wchar_t* message) {
  KivoAgResLogMsg2(dumpTag, function, file, line, 512, message);
  return 1;
}

int KLibLogAgfwImpl::WriteEx(const char* file, int line, const char* function, const wchar_t* message, int first,
                             int second) {
  return 0;
}

// ---- KLibLogEntry ----

size_t KLibLogEntry::SizeFor(size_t fileLength, size_t functionLength, size_t messageLength) {
  size_t bytes = sizeof(KLibLogEntry) + (messageLength + 1) * sizeof(wchar_t) + fileLength + 1 + functionLength + 1;
  return (bytes + kEntryAlignment - 1) & ~(kEntryAlignment - 1);
}

// ---- KLibThreadLogQueue ----

struct KLibLogChunk {
  KLibLogChunk* next;
  size_t size;  // bytes of storage after the header
  size_t used;
  size_t live;  // entries placed here and not yet dropped

  unsigned char* Storage() { return reinterpret_cast<unsigned char*>(this + 1); }
};

namespace {

static_assert(sizeof(KLibLogChunk) % kEntryAlignment == 0, "entries follow the block header aligned");

// Storage blocks of this size hold about a hundred typical trace lines each.
const size_t kChunkBytes = 64 * 1024;

KLibLogChunk* NewChunk(size_t size) {
  void* memory = ::operator new(sizeof(KLibLogChunk) + size, std::nothrow);
  if (memory == nullptr) {
    return nullptr;
  }
  KLibLogChunk* chunk = static_cast<KLibLogChunk*>(memory);
  chunk->next = nullptr;
  chunk->size = size;
  chunk->used = 0;
  chunk->live = 0;
  return chunk;
}

void FreeChunks(KLibLogChunk* chunk) {
  while (chunk != nullptr) {
    KLibLogChunk* next = chunk->next;
    ::operator delete(chunk);
    chunk = next;
  }
}

}  // namespace

KLibThreadLogQueue::KLibThreadLogQueue(size_t entryLimit)
    : enabled(true),
      slots(nullptr),
      limit(entryLimit > 0 ? entryLimit : 1),
      head(0),
      count(0),
      dropped(0),
      firstChunk(nullptr),
      lastChunk(nullptr),
      spareChunks(nullptr),
      blocksInUse(0),
      spareBlocks(0),
      peakBlocks(0) {
  slots = new (std::nothrow) KLibLogEntry*[limit];
}

KLibThreadLogQueue::~KLibThreadLogQueue() {
  FreeChunks(firstChunk);
  FreeChunks(spareChunks);
  delete[] slots;
}

void* KLibThreadLogQueue::Reserve(size_t bytes) {
  if (lastChunk != nullptr && lastChunk->size - lastChunk->used >= bytes) {
    void* place = lastChunk->Storage() + lastChunk->used;
    lastChunk->used += bytes;
    ++lastChunk->live;
    return place;
  }
  // A last block without entries means the queue is empty: it goes back among the spares, so
  // that the first block always holds the oldest entry.
  if (lastChunk != nullptr && lastChunk->live == 0) {
    lastChunk->used = 0;
    lastChunk->next = spareChunks;
    spareChunks = lastChunk;
    firstChunk = lastChunk = nullptr;
    --blocksInUse;
    ++spareBlocks;
  }
  KLibLogChunk** link = &spareChunks;
  while (*link != nullptr && (*link)->size < bytes) {
    link = &(*link)->next;
  }
  KLibLogChunk* chunk = *link;
  if (chunk != nullptr) {
    *link = chunk->next;
    chunk->next = nullptr;
    --spareBlocks;
  } else {
    chunk = NewChunk(bytes > kChunkBytes ? bytes : kChunkBytes);
    if (chunk == nullptr) {
      return nullptr;
    }
  }
  if (lastChunk != nullptr) {
    lastChunk->next = chunk;
  } else {
    firstChunk = chunk;
  }
  lastChunk = chunk;
  chunk->used = bytes;
  chunk->live = 1;
  if (++blocksInUse > peakBlocks) {
    peakBlocks = blocksInUse;
  }
  return chunk->Storage();
}

void KLibThreadLogQueue::DropOldest() {
  head = (head + 1) % limit;
  --count;
  ++dropped;
  // Entries are placed in arrival order, so the oldest one lies in the first block.
  if (--firstChunk->live == 0) {
    if (firstChunk == lastChunk) {
      firstChunk->used = 0;
    } else {
      KLibLogChunk* chunk = firstChunk;
      firstChunk = chunk->next;
      chunk->used = 0;
      chunk->next = spareChunks;
      spareChunks = chunk;
      --blocksInUse;
      ++spareBlocks;
    }
  }
}

bool KLibThreadLogQueue::Add(const char* file, int line, const char* function, const wchar_t* message) {
  if (slots == nullptr) {
    return false;
  }
  if (file == nullptr) {
    file = "";
  } else if (const char* base = strrchr(file, '\\')) {
    file = base + 1;
  }
  if (function == nullptr) {
    function = "";
  }
  if (message == nullptr) {
    message = L"";
  }
  const size_t fileLength = strlen(file);
  const size_t functionLength = strlen(function);
  const size_t messageLength = wcslen(message);

  if (count == limit) {
    DropOldest();
  }
  void* place = Reserve(KLibLogEntry::SizeFor(fileLength, functionLength, messageLength));
  if (place == nullptr) {
    return false;
  }
  KLibLogEntry* entry = new (place) KLibLogEntry{line, static_cast<unsigned int>(fileLength),
                                                  static_cast<unsigned int>(functionLength),
                                                  static_cast<unsigned int>(messageLength)};
  memcpy(const_cast<wchar_t*>(entry->Message()), message, (messageLength + 1) * sizeof(wchar_t));
  memcpy(const_cast<char*>(entry->File()), file, fileLength + 1);
  memcpy(const_cast<char*>(entry->Function()), function, functionLength + 1);

  slots[(head + count) % limit] = entry;
  ++count;
  return true;
}

void KLibThreadLogQueue::Dump(KLibLogImpl* impl) {
  if (count > 0) {
    impl->WriteAlways(kModule, kDumpStartLine, kDumpFunction, kDumpStart);
    if (dropped > 0) {
      wchar_t note[200];
      _snwprintf(note, 199, L"*** %u older entries were dropped; the dump holds the latest %u ***",
                 static_cast<unsigned int>(dropped), static_cast<unsigned int>(limit));
      note[199] = L'\0';
      impl->WriteAlways(kModule, kDumpDroppedLine, kDumpFunction, note);
    }
    for (size_t i = 0; i < count; ++i) {
      const KLibLogEntry* entry = slots[(head + i) % limit];
      impl->WriteAlways(entry->File(), entry->line, entry->Function(), entry->Message());
    }
    impl->WriteAlways(kModule, kDumpEndLine, kDumpFunction, kDumpEnd);
  }
  Clear();
}

void KLibThreadLogQueue::Clear() {
  if (lastChunk != nullptr) {
    lastChunk->next = spareChunks;
    spareChunks = firstChunk;
    for (KLibLogChunk* chunk = firstChunk; chunk != lastChunk->next; chunk = chunk->next) {
      chunk->used = 0;
      chunk->live = 0;
    }
    firstChunk = lastChunk = nullptr;
    spareBlocks += blocksInUse;
    blocksInUse = 0;
  }
  // The next call most likely traces about as much as this one: the blocks this one needed stay,
  // those kept from a larger call before it go.
  while (spareBlocks > peakBlocks) {
    KLibLogChunk* chunk = spareChunks;
    spareChunks = chunk->next;
    ::operator delete(chunk);
    --spareBlocks;
  }
  peakBlocks = 0;
  head = 0;
  count = 0;
  dropped = 0;
}

// ---- KLibLogger ----

KLibLogger::KLibLogger(size_t limit)
    : currentImpl(&defaultImpl), queueLimit(limit), serial(NextLoggerSerial()), constructed(false) {
  queuesMutex.Create(FALSE, nullptr, nullptr, nullptr);
  constructed = true;
}

KLibLogger::~KLibLogger() {
  InsideLogger inside;
  // Cleared first, so that a message traced during the teardown no longer reaches the map being
  // emptied.
  constructed = false;
  if (queuesMutex.IsValid()) {
    KLibSingleLock lock(&queuesMutex, TRUE);
    queues.clear();
  } else {
    queues.clear();
  }
}

void KLibLogger::SetLogImpl(KLibLogImpl* impl) {
  if (impl != nullptr) {
    // The release pairs with the acquire loads: a thread that sees the new pointer also sees what
    // was written to the object before this call. The logger does not own impl, which must outlive
    // its use here.
    currentImpl.store(impl, std::memory_order_release);
  }
}

KLibLogImpl* KLibLogger::GetLogImpl() const {
  return currentImpl.load(std::memory_order_acquire);
}

KLibThreadLogQueue* KLibLogger::FindThreadQueue() {
  if (!constructed || t_insideLogger > 0) {
    return nullptr;
  }
  // Only the thread itself enters a queue under its identifier, and queues stay until the logger
  // goes, so what the thread found once (a queue or none) holds until its own StartThreadLog.
  if (const KnownQueue* known = FindKnown(serial)) {
    return known->queue;
  }
  if (!queuesMutex.IsValid()) {
    return nullptr;
  }
  InsideLogger inside;
  KLibSingleLock lock(&queuesMutex, FALSE);
  if (lock.Wait(INFINITE).Failed()) {
    return nullptr;
  }
  auto found = queues.find(GetCurrentThreadId());
  KLibThreadLogQueue* queue = found != queues.end() ? found->second.get() : nullptr;
  Remember(serial, queue);
  return queue;
}

void KLibLogger::StartThreadLog() {
  if (FindThreadQueue() != nullptr) {
    return;
  }
  if (!constructed || t_insideLogger > 0 || !queuesMutex.IsValid()) {
    return;
  }
  InsideLogger inside;
  KLibSingleLock lock(&queuesMutex, FALSE);
  if (lock.Wait(INFINITE).Failed()) {
    return;
  }
  try {
    std::unique_ptr<KLibThreadLogQueue>& queue = queues[GetCurrentThreadId()];
    if (queue == nullptr) {
      queue = std::make_unique<KLibThreadLogQueue>(queueLimit);
    }
    Remember(serial, queue.get());
  } catch (...) {
    // Without memory for a queue the thread's messages are lost, as for a thread without one.
  }
}

int KLibLogger::Log(const char* file, int line, const char* function, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  int result = LogV(file, line, function, format, args);
  va_end(args);
  return result;
}

int KLibLogger::LogV(const char* file, int line, const char* function, const wchar_t* format, va_list args) {
  KLibThreadLogQueue* queue = FindThreadQueue();
  if (queue == nullptr || !queue->enabled) {
    return 0;
  }

  wchar_t text[kMessageCharacters + 1];
  bool failed = false;
  try {
    errno = 0;
    _vsnwprintf(text, kMessageCharacters, format, args);
    // A message that is too long also gives -1, but only a bad format sets EINVAL.
    failed = errno == EINVAL;
  } catch (...) {
    failed = true;
  }
  text[kMessageCharacters] = L'\0';
  const wchar_t* message = failed ? kFormatFailure : text;

  if (!queue->Add(file, line, function, message)) {
    return 0;
  }

  KLibLogImpl* impl = currentImpl.load(std::memory_order_acquire);
  if (impl->IsEnabled()) {
    return impl->Write(file, line, function, message);
  }
  return 0;
}

void KLibLogger::DumpThreadLog() {
  KLibThreadLogQueue* queue = FindThreadQueue();
  if (queue == nullptr) {
    return;
  }
  queue->Dump(currentImpl.load(std::memory_order_acquire));
}

void KLibLogger::EndThreadLog() {
  KLibThreadLogQueue* queue = FindThreadQueue();
  if (queue == nullptr) {
    return;
  }
  queue->Clear();
}
